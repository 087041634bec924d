#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 60), seeded with KiCad's demo sheets and their drawings. A crash fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQUOR_FUZZ=ON >/dev/null
ninja -C build-fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sheets" "$work/svg" "$work/out"
# Demo sheets of different projects share names: keep them apart by number.
n=0
while IFS= read -r f; do
  n=$((n + 1))
  cp "$f" "$work/sheets/$n-$(basename "$f")"
done < <(find /usr/share/kicad/demos -name '*.kicad_sch' -size -300k | sort)
cp fuzz/seeds/*.svg "$work/svg/" 2>/dev/null || true
for f in $(ls "$work/sheets" | head -5); do
  kicad-cli sch export svg --pages 1 -o "$work/out" "$work/sheets/$f" >/dev/null 2>&1 || true
done
# Drawings are large: seed the tagger with slices of them.
for f in "$work"/out/*.svg; do
  [ -f "$f" ] && head -c 60000 "$f" >"$work/svg/$(basename "$f")"
done

opts=(-max_total_time="$seconds" -rss_limit_mb=4096 -timeout=30 -print_final_stats=1)
(cd "$work" && "$OLDPWD/build-fuzz/fuzz/parse_schematic_fuzz" "${opts[@]}" -max_len=1500000 "$work/sheets")
(cd "$work" && "$OLDPWD/build-fuzz/fuzz/tag_drawing_fuzz" "${opts[@]}" -max_len=100000 "$work/svg")

#!/usr/bin/env bash
# Every test: sets up the machine, then builds and runs
#   1. the unit, process, loopback, real-KiCad and browser (headless
#      Chromium) tests, warnings as errors;
#   2. the unit, process and loopback tests again under ASan + UBSan;
#   3. bounded libFuzzer runs of the parser and the drawing tagger;
#   4. the benchmarks as smoke runs (they print figures, assert nothing).
# FUZZ_SECONDS (default 60) bounds each fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step says how long the one before it took, and the run ends with the
# list of them all.
step_name=""
step_start=$SECONDS
run_start=$SECONDS
timings=()
end_step() {
  if [ -n "$step_name" ]; then
    local took=$((SECONDS - step_start))
    printf '== %s took %d s\n' "$step_name" "$took"
    timings+=("$(printf '%6d s  %s' "$took" "$step_name")")
  fi
}
step() {
  end_step
  step_name="$*"
  step_start=$SECONDS
  printf '\n== %s\n' "$*"
}

step "set-up"
bash scripts/setup.sh
step "build"
bash scripts/build.sh build
step "tests"
# One export service for the whole run, with a disk cache of its own: a
# sheet, design or netlist is exported once, whichever test asks first, and
# read from the cache after that (tests of the service itself start their
# own).
run_dir=$(mktemp -d)
shared_pid=""
trap '[ -n "$shared_pid" ] && kill "$shared_pid" 2>/dev/null; rm -rf "$run_dir"' EXIT
build/src/export_service/quor-sheet-export --port 0 --cache-dir "$run_dir" --queue 256 --cache-bytes 2147483648 \
  2>"$run_dir/service.log" &
shared_pid=$!
for _ in $(seq 300); do
  grep -q 'listening on http://' "$run_dir/service.log" && break
  kill -0 "$shared_pid" 2>/dev/null || { cat "$run_dir/service.log" >&2; exit 1; }
  sleep 0.1
done
QUOR_EXPORT_SERVICE=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$run_dir/service.log" | head -1)
[ -n "$QUOR_EXPORT_SERVICE" ] || { cat "$run_dir/service.log" >&2; exit 1; }
export QUOR_EXPORT_SERVICE
ctest --test-dir build --output-on-failure -j2 --timeout 900

step "sanitizer build (ASan + UBSan)"
bash scripts/build.sh build-asan -DQUOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DQUOR_BENCH=OFF -DQUOR_KICAD_TESTS=OFF
step "tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j2 --timeout 900 -LE 'kicad|browser'

step "fuzzing"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"

step "benchmarks (figures only)"
build/bench/parse_bench
build/bench/hierarchy_bench /usr/share/kicad/demos/vme-wren/vme-wren.kicad_sch 3
build/bench/compose_bench
build/bench/server_bench
build/bench/flood_bench 1000
build/bench/export_bench 1
build/bench/design_export_bench 1
build/bench/answer_bench "" 3
build/bench/body_budget_bench 16
QUOR_BUILD_DIR="$PWD/build" node bench/viewer_bench.mjs --runs 1 --moves 10 --steps 4
QUOR_BUILD_DIR="$PWD/build" node bench/follow_bench.mjs --pages 2 --loads 4 --idle 5
QUOR_BUILD_DIR="$PWD/build" node bench/design_bench.mjs --runs 2 --switches 10
QUOR_BUILD_DIR="$PWD/build" node bench/served_bench.mjs --starts 2 --opens 5
QUOR_BUILD_DIR="$PWD/build" node bench/nets_bench.mjs --runs 5
QUOR_BUILD_DIR="$PWD/build" node bench/diff_bench.mjs --runs 2
end_step
if [ -n "$shared_pid" ]; then
  echo "shared export service: $(curl -fsS "$QUOR_EXPORT_SERVICE/health" || echo "no answer")"
fi
printf '\n== time of each step\n'
printf '%s\n' "${timings[@]}"
printf '%6d s  in all\n' "$((SECONDS - run_start))"

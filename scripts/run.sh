#!/usr/bin/env bash
# The main job: sets up the machine, builds, starts the local KiCad export
# service and renders a KiCad demo sheet into out/ (composed SVG + meta file).
#   scripts/run.sh [SHEET.kicad_sch]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build

sheet=${1:-/usr/share/kicad/demos/pic_programmer/pic_programmer.kicad_sch}
port=${QUOR_EXPORT_PORT:-8786}
mkdir -p out
log=out/quor-sheet-export.log

# Reuse a service already answering on the port, else start one for this run.
service_pid=""
if ! curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1; then
  build/src/export_service/quor-sheet-export --port "$port" 2>"$log" &
  service_pid=$!
  trap '[ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null' EXIT
  for _ in $(seq 100); do
    curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
    sleep 0.1
  done
fi

name=$(basename "$sheet" .kicad_sch)
KICAD_SERVICE_API="http://127.0.0.1:$port" \
  build/src/main/quor-schematic-viewer render --file "$sheet" --out "out/$name.svg" --meta
echo "wrote out/$name.svg and out/$name.meta.json"

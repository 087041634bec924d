#!/usr/bin/env bash
# The main job: sets up the machine, builds, starts the local KiCad export
# service, writes a KiCad demo sheet's composed SVG, meta file and
# self-contained page into out/, then runs the live viewer on that sheet
# until it is stopped (Ctrl-C, or POST /shutdown).
#   scripts/run.sh [SHEET.kicad_sch]
# Live stock and price come from the stand-in catalogue and wiki tools in
# tools/stand-ins, which answer sample figures from a local file, not live
# data. QUOR_PORT (default 8785) and QUOR_EXPORT_PORT (default 8786) choose
# the ports.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -- quor-schematic-viewer quor-sheet-export quor-confine

sheet=${1:-/usr/share/kicad/demos/royalblue54L_feather/sch/nRF54L15.kicad_sch}
port=${QUOR_PORT:-8785}
export_port=${QUOR_EXPORT_PORT:-8786}
mkdir -p out
log=out/quor-sheet-export.log

# Reuse a service already answering on the port, else start one for this run.
service_pid=""
trap '[ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null; true' EXIT
if ! curl -fsS "http://127.0.0.1:$export_port/health" >/dev/null 2>&1; then
  build/src/export_service/quor-sheet-export --port "$export_port" 2>"$log" &
  service_pid=$!
  for _ in $(seq 100); do
    curl -fsS "http://127.0.0.1:$export_port/health" >/dev/null 2>&1 && break
    sleep 0.1
  done
fi

export KICAD_SERVICE_API="http://127.0.0.1:$export_port"
export PATH="$PWD/tools/stand-ins:$PATH"
viewer=build/src/main/quor-schematic-viewer
name=$(basename "$sheet" .kicad_sch)
"$viewer" render --file "$sheet" --out "out/$name.svg" --meta
"$viewer" embed --file "$sheet" --out "out/$name.schview.html"

echo "open http://127.0.0.1:$port/ (stop with Ctrl-C or: curl -X POST -d '' http://127.0.0.1:$port/shutdown)"
"$viewer" serve --file "$sheet" --port "$port"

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
bash scripts/setup.sh

step() { printf '\n== %s\n' "$*"; }

step "build"
bash scripts/build.sh build
step "tests"
ctest --test-dir build --output-on-failure -j2 --timeout 900

step "sanitizer build (ASan + UBSan)"
bash scripts/build.sh build-asan -DQUOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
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

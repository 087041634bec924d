#!/usr/bin/env bash
# The quick loop while working: builds the tree (only what a change touched
# is rebuilt) and runs the `unit` tier: pure tests without child processes,
# servers or KiCad, and the viewer's modules under Node. Assumes the set-up
# has run once (scripts/setup.sh, or scripts/test.sh).
#   scripts/check.sh [ctest options...]     e.g. scripts/check.sh -R Bom
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j"$(nproc)" -L unit "$@"
echo "check: $((SECONDS - start)) s"

#!/usr/bin/env bash
# Builds everything and runs every test suite: native (Linux), page (Chromium),
# the real window under Xvfb, and the Windows build under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

scripts/install-deps.sh native shell shell-test page-test windows
scripts/page-deps.sh

echo "== Linux build and tests"
cmake -S . -B build/linux -DCMAKE_BUILD_TYPE=Release
cmake --build build/linux -j"$jobs"
ctest --test-dir build/linux --output-on-failure -j"$jobs"

echo "== Fuzz targets, a few seconds each"
scripts/fuzz.sh "${FUZZ_SECONDS:-10}"

echo "== Page tests"
(cd page && npm test)

echo "== Windows build and tests under Wine"
scripts/test-windows.sh

echo "All tests passed."

#!/usr/bin/env bash
# Builds everything and runs every test suite: native (Linux), page (Chromium),
# the real window under Xvfb, and the Windows build under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

scripts/install-deps.sh native shell shell-test page-test windows packaging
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

echo "== Release packages: built, checked, installed, started and removed"
scripts/package.sh
tests/packaging/deb_checks.sh dist/corvessa_1.0.0_*.deb
tests/packaging/deb_install.sh dist/corvessa_1.0.0_*.deb
if command -v dotnet >/dev/null; then
  tests/packaging/windows_installer.py dist --prefix build/package-wine --screenshot build/package-windows/installed-error-dialog.png
else
  echo "Windows installer test skipped: no dotnet, so no Windows program (see above)"
fi

echo "All tests passed."

#!/usr/bin/env bash
# Builds everything and runs every test suite: native (Linux), page (Chromium),
# the real window under Xvfb, the Windows build under Wine, and the release
# packages. Suites that do not share a build run side by side (this machine
# has 2 cores, and most suites wait on a window, Wine or a browser); each
# side's output is kept in build/test-logs/ and shown when it ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
logs="$root/build/test-logs"
# The compressed engine module does not change with the checkout: every
# clone on this machine shares it (it is made again only for a new module).
export CORVESSA_ENGINE_CACHE=${CORVESSA_ENGINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvessa-build/engine}

started=$SECONDS
stage() { echo "== $1 ($((SECONDS - started)) s since the start)"; }

scripts/install-deps.sh native shell shell-test page-test windows packaging
# The fuzz targets are skipped where clang-19 cannot be had (scripts/fuzz.sh).
scripts/install-deps.sh fuzz || true
scripts/page-deps.sh
# Compiled objects are kept between runs and checkouts (paths taken relative
# to the checkout), so an unchanged file is not compiled again; every build
# below, native, Windows and fuzz, goes through it.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$root" CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/corvessa-build/ccache}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-2G}
  ccache --zero-stats >/dev/null
fi
rm -rf "$logs"
mkdir -p "$logs"

stage "Linux build"
cmake -S . -B build/linux -DCMAKE_BUILD_TYPE=Release
cmake --build build/linux -j"$jobs"

# Beside the Linux suites: the Windows build and its tests under Wine, then
# the Windows installer; the Debian package's build, then the fuzz targets;
# the page's tests.
# Wine's own suites run later, on a quiet machine: under the load of the
# other sides Wine has failed to start a process now and then.
stage "Windows build, then the Windows packages (beside the rest; log: $logs/windows.log)"
(scripts/build-windows.sh --tests && scripts/package.sh windows) >"$logs/windows.log" 2>&1 &
windows_pid=$!
stage "Debian package, then the fuzz targets (beside the rest; log: $logs/deb-fuzz.log)"
(scripts/package.sh deb && scripts/fuzz.sh "${FUZZ_SECONDS:-10}") >"$logs/deb-fuzz.log" 2>&1 &
deb_fuzz_pid=$!
# The page's tests drive Chromium; the Linux tests mostly wait on windows and
# converters, so the two share the machine well.
stage "Page tests (beside the rest; log: $logs/page.log)"
(cd page && npm test) >"$logs/page.log" 2>&1 &
page_pid=$!
trap 'kill "$windows_pid" "$deb_fuzz_pid" "$page_pid" 2>/dev/null || true' EXIT

status=0
stage "Linux tests"
ctest --test-dir build/linux --output-on-failure -j"$jobs" || status=1

# The exit status of a side, its log shown whole on failure, its tail otherwise.
finish_side() {
  local pid=$1 log=$2 name=$3
  if wait "$pid"; then
    tail -n 40 "$log"
    echo "$name: passed"
  else
    cat "$log"
    echo "$name: FAILED"
    status=1
  fi
}
stage "Waiting for the page tests"
finish_side "$page_pid" "$logs/page.log" "Page tests"
stage "Waiting for the Windows side"
finish_side "$windows_pid" "$logs/windows.log" "Windows build and packages"
stage "Waiting for the Debian package and the fuzz targets"
finish_side "$deb_fuzz_pid" "$logs/deb-fuzz.log" "Debian package and fuzz targets"
trap - EXIT
((status == 0)) || { echo "Some tests failed (see above)."; exit 1; }

stage "Windows tests under Wine"
scripts/test-windows.sh

stage "Release packages: checked, installed, started and removed"
tests/packaging/deb_checks.sh dist/corvessa_1.0.0_*.deb
tests/packaging/deb_install.sh dist/corvessa_1.0.0_*.deb
if command -v dotnet >/dev/null; then
  tests/packaging/windows_installer.py dist --prefix build/package-wine --screenshot build/package-windows/installed-error-dialog.png
else
  echo "Windows installer test skipped: no dotnet, so no Windows program (see above)"
fi

stage "done"
if command -v ccache >/dev/null; then
  ccache --show-stats | grep -iE "hits|misses" || true
fi
echo "All tests passed."

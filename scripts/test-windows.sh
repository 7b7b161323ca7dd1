#!/usr/bin/env bash
# Cross-builds the conversion service for Windows with mingw-w64 and runs its
# test suite under Wine, in a Wine prefix made fresh for this run. Works
# without a display. The exit status is the test executable's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh windows native

build="$root/build/windows"
echo "== Windows cross build (mingw-w64)"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --target conversion_win32_tests -j"${CORVESSA_WINDOWS_JOBS:-2}"

# Quiet Wine: no debug channels, no Mono or Gecko installers, no window.
export WINEPREFIX="$build/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Wine stores Windows names through the locale's character set; without a
# UTF-8 locale (a bare CI shell) non-ASCII file names cannot be created.
export LC_ALL=C.UTF-8

# A fresh prefix per run: nothing a former run left (for example below
# C:\Program Files) can change what the tests find.
if [[ -d "$WINEPREFIX" ]]; then
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
fi
echo "== Creating the Wine prefix"
wineboot -i >/dev/null 2>&1
wineserver -w

echo "== Windows tests under Wine"
start=$SECONDS
status=0
wine "$build/tests/windows/conversion_win32_tests.exe" "$@" || status=$?
wineserver -w
echo "Windows tests: exit status $status after $((SECONDS - start)) s under Wine"
exit "$status"

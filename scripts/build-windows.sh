#!/usr/bin/env bash
# Cross-builds the Windows program with mingw-w64 and leaves it ready to run
# in build/windows/dist/: corvessa.exe and the WebView2 loader beside it.
# Needs dotnet (for the WebView2 SDK from NuGet) and Debian's package sources.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh windows native
scripts/page-deps.sh

build="$root/build/windows"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release
if [[ ! -d "$build/src/main/CMakeFiles/corvessa.dir" ]]; then
  echo "build-windows: corvessa.exe cannot be built here (see the cmake warning above)" >&2
  exit 1
fi
cmake --build "$build" --target corvessa -j"${CORVESSA_WINDOWS_JOBS:-2}"
echo "The Windows program: $build/dist/ (corvessa.exe, WebView2Loader.dll)"

#!/usr/bin/env bash
# Cross-builds the Windows program with mingw-w64 and leaves it ready to run
# in build/windows/dist/: corvessa.exe and the WebView2 loader beside it.
# Needs dotnet (for the WebView2 SDK from NuGet) and Debian's package sources.
#   --tests   also builds the Windows test suites (scripts/test-windows.sh);
#             without the program's SDK it then builds the conversion suite
#             alone and says so, instead of failing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
with_tests=false
[[ "${1:-}" == --tests ]] && with_tests=true

scripts/install-deps.sh windows native
scripts/page-deps.sh

build="$root/build/windows"
echo "== Windows cross build (mingw-w64)"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release
targets=()
$with_tests && targets+=(conversion_win32_tests)
# Present when the WebView2 SDK and the brotli sources could be fetched.
if [[ -d "$build/src/main/CMakeFiles/corvessa.dir" ]]; then
  targets+=(corvessa)
  $with_tests && targets+=(app_win32_tests engine_jobs_win32_tests standin_webview_tests)
elif ! $with_tests; then
  echo "build-windows: corvessa.exe cannot be built here (see the cmake warning above)" >&2
  exit 1
fi
cmake --build "$build" --target "${targets[@]}" -j"${CORVESSA_WINDOWS_JOBS:-2}"
if [[ -f "$build/dist/corvessa.exe" ]]; then
  echo "The Windows program: $build/dist/ (corvessa.exe, WebView2Loader.dll)"
fi

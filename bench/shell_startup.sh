#!/usr/bin/env bash
# Start-up time, idle memory and executable size of the window, side by side
# with WebKitGTK's MiniBrowser showing the same built page.
#   bench/shell_startup.sh [build folder]   (default build/linux; built when missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/linux}
if [[ ! -x "$build/src/main/corvessa_probe" || ! -x "$build/src/main/corvessa" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
  cmake --build "$build" -j"$(nproc)" --target corvessa corvessa_probe
fi
# Timed through the test build (its probe reports the page's progress); the
# size is the shipped program's.
exec python3 "$root/bench/shell_startup.py" --app "$build/src/main/corvessa_probe" \
  --shipped "$build/src/main/corvessa" \
  --page "$build/src/main/page-dist" --runs "${RUNS:-7}"

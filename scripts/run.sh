#!/usr/bin/env bash
# Builds the program (page included) and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh native shell
scripts/page-deps.sh
cmake -S . -B build/app -DCMAKE_BUILD_TYPE=Release -DCORVESSA_BUILD_TESTS=OFF -DCORVESSA_BUILD_BENCH=OFF
cmake --build build/app -j"$(nproc)"

app=build/app/src/main/corvessa
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "Built $app, but this machine has no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot open." >&2
  exit 1
fi
exec "$app"

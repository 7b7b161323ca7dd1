#!/usr/bin/env bash
# Builds the benchmarks and prints their figures; nothing is asserted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# shell: WebKitGTK for the PDF printer; shell-test: Xvfb to run it on.
scripts/install-deps.sh native shell shell-test

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release \
  -DCORVESSA_BUILD_SHELL=OFF -DCORVESSA_BUILD_TESTS=OFF -DCORVESSA_BUILD_BENCH=ON
cmake --build build/bench -j"$(nproc)"

echo "== convert_file around a converter that exits at once"
build/bench/bench/conversion_overhead_bench
echo
echo "== draining a converter that floods both streams"
build/bench/bench/conversion_drain_bench
echo
echo "== convert_file around a converter that writes 1 GiB to each stream"
build/bench/bench/conversion_bounded_bench

echo "== the bridge on the largest messages it accepts"
build/bench/bench/bridge_parse_bench

echo
echo "== HTML to PDF: the web engine's printer beside wkhtmltopdf, on Xvfb"
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" build/bench/bench/pdf_print_bench

echo
echo "== the built-in engine beside the installed Pandoc, on Xvfb, with the installed converters hidden"
# The engine needs the window's code and the engine page: a build with the shell.
scripts/page-deps.sh
cmake -S . -B build/bench-engine -DCMAKE_BUILD_TYPE=Release -DCORVESSA_BUILD_TESTS=OFF -DCORVESSA_BUILD_BENCH=ON
cmake --build build/bench-engine -j"$(nproc)" --target builtin_engine_bench
echo "-- every JIT tier on (as the program starts the engine's process)"
tests/shell/without_converters.sh build/bench-engine/bench/builtin_engine_bench
# The program always starts the engine's process with the JIT on, since the
# module does not compile without it; fewer tiers trade speed for memory.
echo "-- WebAssembly's optimizing tier and JavaScript's upper tiers off"
JSC_useOMGJIT=false JSC_useDFGJIT=false JSC_useFTLJIT=false \
  tests/shell/without_converters.sh build/bench-engine/bench/builtin_engine_bench

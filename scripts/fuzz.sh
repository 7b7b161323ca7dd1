#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 and runs each for a short time
# from its seed corpus in fuzz/corpus/<target> (new inputs go to a scratch
# folder, the committed corpus stays as it is).
#   scripts/fuzz.sh [seconds per target]   (default 10)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-${FUZZ_SECONDS:-10}}

if ! command -v clang++-19 >/dev/null; then
  scripts/install-deps.sh fuzz || true
fi
if ! command -v clang++-19 >/dev/null; then
  echo "clang++-19 is not installed and could not be installed (packages clang-19," \
       "libclang-rt-19-dev): fuzz targets skipped" >&2
  exit 0
fi

cmake -S fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build build/fuzz -j"${JOBS:-2}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The targets make their folders there too.
export TMPDIR=$scratch
for target in bridge convert_request utf8 confine_path; do
  echo "== fuzz_$target for ${seconds} s"
  mkdir -p "$scratch/$target"
  build/fuzz/fuzz_$target -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$scratch/$target-" \
    "$scratch/$target" "fuzz/corpus/$target" 2>"$scratch/$target.log" || {
      tail -n 60 "$scratch/$target.log" >&2
      for crash in "$scratch/$target"-*; do
        [[ -e "$crash" ]] && echo "failing input ($crash):" >&2 && od -c "$crash" | head -20 >&2
      done
      exit 1
    }
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$scratch/$target.log" | tr '\n' ' '
  echo
done

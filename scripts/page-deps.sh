#!/usr/bin/env bash
# npm ci in page/ unless node_modules already matches package-lock.json.
set -euo pipefail
cd "$(dirname "$0")/../page"
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund
fi

#!/usr/bin/env bash
# Starting without any display must fail cleanly: status 101 and a message.
set -u
app=$1
err=$(mktemp)
trap 'rm -f "$err"' EXIT
"$app" 2>"$err" >/dev/null
status=$?
if [[ $status -ne 101 ]]; then
  echo "expected exit status 101, got $status" >&2
  cat "$err" >&2
  exit 1
fi
if ! grep -q "^error while running application: " "$err"; then
  echo "expected 'error while running application: ...' on stderr, got:" >&2
  cat "$err" >&2
  exit 1
fi
if [[ -n $(find . -maxdepth 1 -name 'core*' -newer "$err" 2>/dev/null) ]]; then
  echo "a core dump was written" >&2
  exit 1
fi
echo "ok: $(head -1 "$err")"

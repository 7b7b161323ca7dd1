#!/usr/bin/env bash
# Installs the Debian packages named in scripts/deps/<list>.txt that are missing.
# Usage: scripts/install-deps.sh native shell ...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wanted=()
for list in "$@"; do
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    wanted+=("$pkg")
  done <"$here/deps/$list.txt"
done
# Another install (a fresh machine's automatic updates at boot) holds the
# package manager's lock for a while: wait for it rather than fail.
apt_wait=(-o DPkg::Lock::Timeout=600)
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get "${apt_wait[@]}" update -qq
  apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Installing: nodejs npm"
  apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

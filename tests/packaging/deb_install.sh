#!/usr/bin/env bash
# Installs, starts and removes the Debian package (deb_user_steps.sh) in a
# throwaway root: a copy-on-write overlay of this machine's own file system,
# mounted in a private mount namespace. apt sees the machine's real package
# database and libraries, so nothing is downloaded, and every write lands in a
# RAM layer that vanishes with the namespace: the test machine stays unchanged.
# Afterwards that layer shows exactly what install + removal left behind.
# Usage: deb_install.sh dist/corvessa_1.0.0_amd64.deb [SCREENSHOT.png]   (as root)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ "${1:-}" != --in-namespace ]]; then
  deb=$(realpath "$1")
  shot=$(realpath -m "${2:-$(dirname "$deb")/../build/package-linux/installed-window.png}")
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "FAIL: no private mount namespace here (needs root with CAP_SYS_ADMIN)" >&2
    exit 1
  fi
  work=$(mktemp -d /tmp/corvessa-deb-root.XXXXXX)
  status=0
  unshare --mount --propagation private "$0" --in-namespace "$deb" "$work" "$shot" || status=$?
  rmdir "$work"
  exit "$status"
fi

deb=$2 work=$3 shot=$4
# Never mount onto the machine's own tree.
[[ $(readlink /proc/self/ns/mnt) != $(readlink /proc/1/ns/mnt) ]] || { echo "not in a private mount namespace" >&2; exit 1; }

mount -t tmpfs -o size=1g,mode=0755 corvessa-test "$work"
mkdir "$work"/{lower,upper,overlay-work,root}
mount --bind / "$work/lower"
mount -t overlay overlay \
  -o "lowerdir=$work/lower,upperdir=$work/upper,workdir=$work/overlay-work" "$work/root"
root=$work/root
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount -t tmpfs -o mode=1777 tmp "$root/tmp"
mount -t tmpfs -o mode=0755 run "$root/run"
mkdir -m 1777 "$root/run/lock"

cp "$deb" "$here/deb_user_steps.sh" "$root/tmp/"
chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 TERM=dumb CORVESSA_WINDOW_SHOT=/tmp/window.png \
  bash /tmp/deb_user_steps.sh "/tmp/$(basename "$deb")"
mkdir -p "$(dirname "$shot")"
cp "$root/tmp/window.png" "$shot"
echo "screenshot of the installed program's window: $shot"

# Everything install and removal wrote on the machine. Logs and dpkg's own
# backups may name the package; no file of it may remain, and neither may
# its entry in dpkg's database.
cd "$work/upper"
echo "== left in the throwaway root after removal"
find . -mindepth 1 \( -type f -o -type l -o -type c \) -printf '%P\n' | sort | sed 's/^/  /'
leftover=$(find . -iname '*corvessa*' -printf '%P\n')
if [[ -n "$leftover" ]]; then
  echo "FAIL: removal left these behind:" >&2
  echo "$leftover" >&2
  exit 1
fi
if [[ -f var/lib/dpkg/status ]] && grep -qx 'Package: corvessa' var/lib/dpkg/status; then
  echo "FAIL: dpkg still lists corvessa" >&2
  exit 1
fi
echo "ok: nothing of corvessa left (throwaway overlay root of this machine)"

#!/bin/sh
# Runs a command where no wkhtmltopdf can be found: its known places and every
# PATH folder holding one are hidden in a private mount namespace. The first
# argument is --display (a fresh Xvfb), --no-display, or --own-display (the
# command starts its own).
set -eu

if [ "${CORVESSA_IN_PRIVATE_MOUNTS:-}" != 1 ]; then
    export CORVESSA_IN_PRIVATE_MOUNTS=1
    if [ "$(id -u)" = 0 ]; then
        exec unshare --mount --propagation private "$0" "$@"
    fi
    exec unshare --mount --map-root-user --propagation private "$0" "$@"
fi

mode=$1
shift

work=$(mktemp -d)
cleanup() {
    if [ -n "${xvfb:-}" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
    umount "$work" 2>/dev/null || true
    rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
mount -t tmpfs corvessa-hidden "$work"

# A whiteout in an overlay over the folder hides the one file.
n=0
for place in /usr/bin/wkhtmltopdf /usr/local/bin/wkhtmltopdf $(which -a wkhtmltopdf 2>/dev/null || true); do
    [ -e "$place" ] || continue
    dir=$(dirname "$place")
    n=$((n + 1))
    mkdir -p "$work/$n/upper" "$work/$n/work"
    mknod "$work/$n/upper/$(basename "$place")" c 0 0
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$work/$n/upper,workdir=$work/$n/work" "$dir"
done
if command -v wkhtmltopdf >/dev/null 2>&1 || [ -e /usr/bin/wkhtmltopdf ]; then
    echo "wkhtmltopdf could not be hidden" >&2
    exit 1
fi

case "$mode" in
--display)
    . "$(dirname "$0")/fresh_xvfb.sh"
    start_xvfb
    ;;
--no-display)
    unset DISPLAY WAYLAND_DISPLAY
    ;;
--own-display) ;;
*)
    echo "usage: $0 --display|--no-display|--own-display command..." >&2
    exit 2
    ;;
esac

"$@"

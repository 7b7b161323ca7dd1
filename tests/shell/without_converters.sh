#!/bin/sh
# Runs a command on a fresh Xvfb where neither Pandoc nor wkhtmltopdf can be
# found: every known place and PATH folder holding one is hidden in a private
# mount namespace. The installed Pandoc stays reachable for reading results
# back, at the path in CORVESSA_TEST_PANDOC. Exits 77 where no mount
# namespace can be made.
set -eu

if [ "${CORVESSA_IN_PRIVATE_MOUNTS:-}" != 1 ]; then
    export CORVESSA_IN_PRIVATE_MOUNTS=1
    if [ "$(id -u)" = 0 ]; then
        unshare --mount --propagation private true 2>/dev/null || { echo "SKIP: no mount namespace"; exit 77; }
        exec unshare --mount --propagation private "$0" "$@"
    fi
    unshare --mount --map-root-user --propagation private true 2>/dev/null ||
        { echo "SKIP: no mount namespace"; exit 77; }
    exec unshare --mount --map-root-user --propagation private "$0" "$@"
fi

work=$(mktemp -d)
cleanup() {
    if [ -n "${xvfb:-}" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
    umount -R "$work" 2>/dev/null || true
    rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
mount -t tmpfs corvessa-hidden "$work"

if [ -x /usr/bin/pandoc ]; then
    touch "$work/pandoc"
    mount --bind /usr/bin/pandoc "$work/pandoc"
    export CORVESSA_TEST_PANDOC="$work/pandoc"
fi

# A whiteout in an overlay over the folder hides the one file; a folder
# holding both gets one overlay.
n=0
for place in /usr/bin/pandoc /usr/local/bin/pandoc /usr/bin/wkhtmltopdf /usr/local/bin/wkhtmltopdf \
    $(which -a pandoc wkhtmltopdf 2>/dev/null || true); do
    [ -e "$place" ] || continue
    dir=$(dirname "$place")
    n=$((n + 1))
    mkdir -p "$work/$n/upper" "$work/$n/work"
    for name in pandoc wkhtmltopdf; do
        if [ -e "$dir/$name" ]; then mknod "$work/$n/upper/$name" c 0 0; fi
    done
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$work/$n/upper,workdir=$work/$n/work" "$dir"
done
for name in pandoc wkhtmltopdf; do
    if command -v "$name" >/dev/null 2>&1 || [ -e "/usr/bin/$name" ] || [ -e "/usr/local/bin/$name" ]; then
        echo "$name could not be hidden" >&2
        exit 1
    fi
done

. "$(dirname "$0")/fresh_xvfb.sh"
start_xvfb

"$@"

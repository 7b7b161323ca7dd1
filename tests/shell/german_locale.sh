#!/bin/sh
# Runs a command under a German locale (LANGUAGE=de, LANG=de_DE.UTF-8). The
# locale is compiled into a temporary folder when the system has none, so no
# root is needed; it needs Debian's locales package and GTK's German texts.
set -eu

if ! [ -f /usr/share/locale/de/LC_MESSAGES/gtk30.mo ]; then
    echo "GTK's German translation (gtk30.mo) is missing" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf-\?8'; then
    # localedef warns (and may exit 1) about the definition's own details;
    # the compiled locale is what counts.
    localedef -i de_DE -f UTF-8 "$work/de_DE.UTF-8" >/dev/null 2>&1 || true
    if ! [ -f "$work/de_DE.UTF-8/LC_CTYPE" ]; then
        echo "the de_DE.UTF-8 locale could not be made (localedef from the locales package)" >&2
        exit 1
    fi
    export LOCPATH="$work"
fi
unset LC_ALL LC_MESSAGES
export LANGUAGE=de LANG=de_DE.UTF-8
"$@"

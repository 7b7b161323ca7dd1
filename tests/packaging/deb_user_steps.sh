#!/usr/bin/env bash
# What a user does with the Debian package: install it with apt, start the
# program by the command its menu entry runs, see its window, convert with
# the built-in engine on a machine without Pandoc, remove it.
# Runs as root on the system under test (deb_install.sh gives it a throwaway root).
# Usage: deb_user_steps.sh /path/to/corvessa_1.0.0_amd64.deb
set -euo pipefail
deb=$1
id=app.corvessa.converter
title="Corvessa 万能文档转换"
export DEBIAN_FRONTEND=noninteractive
tmp=$(mktemp -d)
xvfb_pid= app_pid=
cleanup() {
  local pid
  for pid in $app_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
status_of() { dpkg-query -W -f='${db:Status-Abbrev}' corvessa 2>/dev/null || echo "unknown"; }

[[ $(status_of) == unknown || $(status_of) == "un " ]] || fail "corvessa is already known to dpkg here: '$(status_of)'"

echo "== apt-get install $deb"
start=$SECONDS
apt-get -o DPkg::Lock::Timeout=600 install -y -q "$deb" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "apt-get install"; }
echo "installed in $((SECONDS - start)) s"
[[ $(status_of) == "ii " ]] || fail "after install dpkg says '$(status_of)', not 'ii '"
dpkg -L corvessa | sort >"$tmp/owned"
while read -r path; do
  [[ -d "$path" ]] && continue
  [[ -e "$path" ]] || fail "installed file missing: $path"
done <"$tmp/owned"

# The menu runs the desktop entry's Exec line; it must be found on PATH.
entry=/usr/share/applications/$id.desktop
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[[ "$exec_line" == corvessa ]] || fail "the desktop entry runs '$exec_line'"
[[ $(command -v "$exec_line") == /usr/bin/corvessa ]] || fail "corvessa on PATH is '$(command -v corvessa)'"
wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
[[ -f /usr/share/icons/hicolor/48x48/apps/$id.png ]] || fail "no menu icon"

echo "== corvessa from PATH under Xvfb"
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 30 -u "$display_fd" display_number || fail "Xvfb did not start"
exec {display_fd}<&-
export DISPLAY=:$display_number
# A home of its own: what the web view keeps per user is the user's, not the package's.
mkdir "$tmp/home"
(cd "$tmp/home" && exec env -u WAYLAND_DISPLAY HOME="$tmp/home" "$exec_line" >"$tmp/app.log" 2>&1) &
app_pid=$!
window=
for _ in $(seq 120); do
  window=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -1) && [[ -n "$window" ]] && break
  kill -0 "$app_pid" 2>/dev/null || { cat "$tmp/app.log" >&2; fail "corvessa exited before showing its window"; }
  sleep 0.5
done
[[ -n "$window" ]] || { cat "$tmp/app.log" >&2; fail "no visible window titled '$title' within 60 s"; }
[[ $(xdotool getwindowname "$window") == "$title" ]] || fail "window title is '$(xdotool getwindowname "$window")'"
size=$(xwininfo -id "$window" | awk '/^  Width:/ { w = $2 } /^  Height:/ { h = $2 } END { print w "x" h }')
[[ "$size" == 600x834 ]] || fail "window inner size is $size, expected 600x834"
# The desktop matches the window to its menu entry by WM_CLASS.
xprop -id "$window" WM_CLASS | grep -q "\"$wm_class\"" || fail "WM_CLASS $(xprop -id "$window" WM_CLASS) does not name '$wm_class'"
# The embedded page is drawn: a blank window has a handful of colours, the page hundreds.
shot=${CORVESSA_WINDOW_SHOT:-$tmp/window.png}
colours=0
for _ in $(seq 60); do
  kill -0 "$app_pid" 2>/dev/null || { cat "$tmp/app.log" >&2; fail "corvessa exited after showing its window"; }
  import -window "$window" "$shot"
  colours=$(identify -format %k "$shot")
  ((colours > 200)) && break
  sleep 0.5
done
((colours > 200)) || { cat "$tmp/app.log" >&2; fail "the window shows no page within 30 s ($colours colours in $shot)"; }
sleep 1
kill -0 "$app_pid" 2>/dev/null || { cat "$tmp/app.log" >&2; fail "corvessa exited after drawing its page"; }
echo "window '$title' $size, WM_CLASS $wm_class, page drawn ($colours colours)"
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=

echo "== the installed program converts through its built-in engine, with no Pandoc to be found"
# The engine page the package installed, where the program looks for it.
engine=/usr/share/corvessa/engine
[[ -f $engine/engine.html ]] || fail "no $engine/engine.html"
compgen -G "$engine/assets/pandoc-*.wasm.br" >/dev/null || fail "no compressed module in $engine/assets"
compgen -G "$engine/assets/*.wasm" >/dev/null && fail "an uncompressed module is installed too"
# Markdown with Chinese to docx, through the installed program's command
# line (the window's conversion service; the engine needs the display). The
# program runs in a mount namespace in which /usr/local/bin is empty and
# /usr/bin holds nothing but the program itself, so no Pandoc is found on
# PATH or in its known places; the program needs nothing else from there.
mkdir "$tmp/文档" "$tmp/bin"
printf '# 内置引擎\n\n这是一段中文，*强调*与 **加粗**。\n\n- 第一项\n- 第二项\n' >"$tmp/文档/说明.md"
cp -p /usr/bin/corvessa "$tmp/bin/"
start=$SECONDS
status=0
(cd "$tmp/home" && exec env -u WAYLAND_DISPLAY HOME="$tmp/home" PATH=/usr/bin \
  timeout 300 unshare --mount --propagation private /usr/bin/bash -c \
  'mount -t tmpfs none /usr/local/bin && mount --bind "$1" /usr/bin &&
   for p in /usr/bin/pandoc /usr/local/bin/pandoc "$HOME/.local/bin/pandoc"; do [[ ! -e $p ]] || exit 99; done &&
   exec /usr/bin/corvessa convert "$2" "$3"' _ "$tmp/bin" "$tmp/文档/说明.md" "$tmp/文档/说明.docx" \
  >"$tmp/engine.log" 2>"$tmp/engine.err") || status=$?
((status == 0)) || { cat "$tmp/engine.log" "$tmp/engine.err" >&2; fail "the built-in conversion exited with $status"; }
[[ "$(cat "$tmp/engine.log")" == "✅ 转换成功: $tmp/文档/说明.docx" ]] ||
  fail "the built-in conversion answered $(cat "$tmp/engine.log")"
# Read back by the machine's own Pandoc, outside the namespace.
text=$(pandoc "$tmp/文档/说明.docx" -t plain)
for expected in 内置引擎 这是一段中文 第二项; do
  [[ "$text" == *"$expected"* ]] || fail "'$expected' missing from the docx read back: $text"
done
echo "Markdown with Chinese to docx through the built-in engine in $((SECONDS - start)) s (start included)"

echo "== apt-get remove corvessa"
start=$SECONDS
apt-get -o DPkg::Lock::Timeout=600 remove -y -q corvessa >"$tmp/remove.log" 2>&1 || { cat "$tmp/remove.log" >&2; fail "apt-get remove"; }
echo "removed in $((SECONDS - start)) s"
# No configuration files: removing leaves nothing for a purge to do.
[[ $(status_of) == unknown || $(status_of) == "un " ]] || fail "after removal dpkg says '$(status_of)'"
left=0
while read -r path; do
  if [[ -d "$path" ]]; then
    # A folder stays only when another package also uses it.
    [[ -n $(dpkg -S "$path" 2>/dev/null) ]] || { echo "left behind: $path/" >&2; left=1; }
  elif [[ -e "$path" || -L "$path" ]]; then
    echo "left behind: $path" >&2
    left=1
  fi
done <"$tmp/owned"
((left == 0)) || fail "removal left files behind"
[[ -z $(command -v corvessa) ]] || fail "corvessa is still on PATH"
echo "ok: installed, started from PATH and removed"

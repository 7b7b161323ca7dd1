#!/usr/bin/env bash
# Cross-builds the conversion service and the Windows program for Windows with
# mingw-w64 and runs their test suites under Wine, in a Wine prefix made fresh
# for this run: the conversion service without a display, the program's
# window, dialog and resources on a private Xvfb display. When the WebView2
# SDK cannot be fetched (no dotnet), the program and its suite are left out
# with one line saying so. The exit status is that of the first suite that failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/build-windows.sh --tests
build="$root/build/windows"
with_program=false
[[ -f "$build/tests/windows/app_win32_tests.exe" && -f "$build/tests/windows/standin/standin_webview_tests.exe" &&
   -d "$build/src/main/CMakeFiles/corvessa.dir" ]] &&
  with_program=true

# Quiet Wine: no debug channels, no Mono or Gecko installers, no window.
export WINEPREFIX="$build/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Wine stores Windows names through the locale's character set; without a
# UTF-8 locale (a bare CI shell) non-ASCII file names cannot be created.
export LC_ALL=C.UTF-8

# A fresh prefix per run: nothing a former run left (for example below
# C:\Program Files) can change what the tests find.
if [[ -d "$WINEPREFIX" ]]; then
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
fi
echo "== Creating the Wine prefix"
wineboot -i >/dev/null 2>&1
wineserver -w

echo "== Windows tests under Wine"
start=$SECONDS
status=0
wine "$build/tests/windows/conversion_win32_tests.exe" "$@" || status=$?
wineserver -w
echo "Windows conversion tests: exit status $status after $((SECONDS - start)) s under Wine"
# The built-in engine's job queue, before the display is set: under Wine on
# the virtual desktop its stand-in view's waits never end (not yet understood).
if $with_program; then
  wine "$build/tests/windows/engine_jobs_win32_tests.exe" || status=$?
  wineserver -w
fi

if ! $with_program; then
  echo "Windows program tests skipped: corvessa.exe was not built (see the cmake warning above)"
  exit "$status"
fi

echo "== Windows program tests under Wine on Xvfb"
start=$SECONDS
artifacts="$build/artifacts"
mkdir -p "$artifacts"
rm -f "$artifacts/missing-runtime.bmp" "$artifacts/missing-runtime.png"
# A display of our own, large enough for the window at 150 %.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 2560x2048x24 -nolisten tcp >"$artifacts/xvfb.log" 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
read -r -t 30 display_number <&"$display_fd"
export DISPLAY=":$display_number"
# Wine draws the frames itself on a virtual desktop of the display's size, so
# the screenshot shows the dialog's title bar too.
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 2560x2048 /f >/dev/null
wineserver -w
export CORVESSA_EXE=$(winepath -w "$build/dist/corvessa.exe")
export CORVESSA_SCREENSHOT=$(winepath -w "$artifacts/missing-runtime.bmp")
app_status=0
wine "$build/tests/windows/app_win32_tests.exe" || app_status=$?
if [[ -f "$artifacts/missing-runtime.bmp" ]]; then
  python3 "$root/tests/windows/app/bmp_to_png.py" "$artifacts/missing-runtime.bmp" "$artifacts/missing-runtime.png"
  echo "Screenshot of the missing-runtime dialog: $artifacts/missing-runtime.png"
fi
# The program's web view against the stand-in runtime (tests/windows/standin/),
# which sits beside this suite only.
wine "$build/tests/windows/standin/standin_webview_tests.exe" || app_status=$?
wineserver -w
# Wine finds the host's /usr/bin/wkhtmltopdf, with which the converter would
# print: the command line's own PDF printing runs again with it hidden in a
# private mount namespace, a Wine server of its own inside (skipped, 77,
# where no namespace can be made).
hidden_status=0
tests/shell/without_converters.sh sh -c 'wine "$1" --gtest_filter="StandInWebView.CommandLine*"; s=$?; wineserver -w; exit $s' \
  sh "$build/tests/windows/standin/standin_webview_tests.exe" || hidden_status=$?
if ((hidden_status == 77)); then
  echo "Command-line PDF tests with wkhtmltopdf hidden: skipped, no mount namespace here"
elif ((hidden_status != 0)); then
  app_status=$hidden_status
fi
# The same window code at 150 % (Wine takes the DPI from LogPixels).
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null
wineserver -w
CORVESSA_EXPECT_DPI=144 wine "$build/tests/windows/app_win32_tests.exe" --gtest_filter='MainWindow*' ||
  app_status=$?
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null
wineserver -w
echo "Windows program tests: exit status $app_status after $((SECONDS - start)) s under Wine"
((status == 0)) && status=$app_status
exit "$status"

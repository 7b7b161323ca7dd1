#!/usr/bin/env bash
# Packs a built Windows program folder (corvessa.exe and what it needs beside
# it) into the NSIS installer and the portable zip.
# Usage: make-installer.sh APP_FOLDER DIST_FOLDER VERSION
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
app=$(realpath "$1")
dist=$(realpath "$2")
version=$3
work="$root/build/package-windows"
rm -rf "$work"
mkdir -p "$work"

[[ -f "$app/corvessa.exe" ]] || { echo "no corvessa.exe in $app" >&2; exit 1; }
# One flat folder: every file in it is installed, listed for the uninstaller, and zipped.
if [[ -n $(find "$app" -mindepth 1 ! -type f -print -quit) ]]; then
  echo "$app holds more than plain files; the installer takes one flat folder" >&2
  exit 1
fi
mapfile -t files < <(find "$app" -maxdepth 1 -type f -printf '%f\n' | LC_ALL=C sort)
for name in "${files[@]}"; do
  [[ "$name" =~ ^[A-Za-z0-9._-]+$ ]] || { echo "unexpected file name in $app: $name" >&2; exit 1; }
  [[ "$name" != uninstall.exe ]] || { echo "$app must not hold uninstall.exe" >&2; exit 1; }
done
# The folder as shipped: the program without its debugging symbols. Other
# files (the WebView2 loader is signed by its maker) stay byte for byte.
stage="$work/Corvessa"
mkdir "$stage"
cp -p "${files[@]/#/$app/}" "$stage/"
x86_64-w64-mingw32-strip --strip-all "$stage/corvessa.exe"

for name in "${files[@]}"; do echo "File \"$stage/$name\""; done >"$work/files.nsh"
for name in "${files[@]}"; do echo "Delete \"\$INSTDIR\\$name\""; done >"$work/unfiles.nsh"

python3 "$root/icons/make-ico.py" "$work/corvessa.ico" "$root"/icons/icon-{16,32,48,256}.png

setup="$dist/Corvessa-$version-setup.exe"
portable="$dist/Corvessa-$version-portable.zip"
rm -f "$setup" "$portable"
makensis -V2 -INPUTCHARSET UTF8 -WX \
  -DVERSION="$version" -DAPP_FILES="$work/files.nsh" -DAPP_UNFILES="$work/unfiles.nsh" \
  -DICON="$work/corvessa.ico" -DOUTFILE="$setup" "$here/corvessa.nsi"

# The same files in a folder named for the program, to unpack anywhere and run.
(cd "$work" && zip -q -X -r -9 "$portable" Corvessa)
echo "wrote $setup"
echo "wrote $portable"

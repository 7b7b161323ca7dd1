#!/usr/bin/env bash
# Packs a built Windows program folder (corvessa.exe and what it needs beside
# it, and the built-in engine's page in engine\) into the NSIS installer and
# the portable zip.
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
# Plain files and folders only (the built-in engine's page is in engine\): every
# file in it is installed, listed for the uninstaller, and zipped.
if [[ -n $(find "$app" -mindepth 1 ! -type f ! -type d -print -quit) ]]; then
  echo "$app holds more than plain files and folders" >&2
  exit 1
fi
mapfile -t files < <(cd "$app" && find . -mindepth 1 -type f -printf '%P\n' | LC_ALL=C sort)
mapfile -t folders < <(cd "$app" && find . -mindepth 1 -type d -printf '%P\n' | LC_ALL=C sort)
for name in "${files[@]}" "${folders[@]}"; do
  [[ "$name" =~ ^[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)*$ ]] || { echo "unexpected name in $app: $name" >&2; exit 1; }
  [[ "$name" != uninstall.exe ]] || { echo "$app must not hold uninstall.exe" >&2; exit 1; }
done
# The folder as shipped: the program without its debugging symbols. Other
# files (the WebView2 loader is signed by its maker) stay byte for byte.
stage="$work/Corvessa"
mkdir "$stage"
cp -pR "$app/." "$stage/"
x86_64-w64-mingw32-strip --strip-all "$stage/corvessa.exe"

# Each file into its own folder under $INSTDIR; the uninstaller removes exactly
# these files, then the folders deepest first if nothing else is left in them.
{
  current=.
  for name in "${files[@]}"; do
    folder=$(dirname "$name")
    if [[ "$folder" != "$current" ]]; then
      if [[ "$folder" == . ]]; then echo 'SetOutPath "$INSTDIR"'; else echo "SetOutPath \"\$INSTDIR\\${folder//\//\\}\""; fi
      current=$folder
    fi
    echo "File \"$stage/$name\""
  done
  [[ "$current" == . ]] || echo 'SetOutPath "$INSTDIR"'
} >"$work/files.nsh"
{
  for name in "${files[@]}"; do echo "Delete \"\$INSTDIR\\${name//\//\\}\""; done
  for ((i = ${#folders[@]} - 1; i >= 0; i--)); do echo "RMDir \"\$INSTDIR\\${folders[i]//\//\\}\""; done
} >"$work/unfiles.nsh"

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

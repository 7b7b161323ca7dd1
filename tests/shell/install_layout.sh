#!/usr/bin/env bash
# cmake --install puts the program, its desktop entry and its icons where a
# Linux desktop looks for them.
set -euo pipefail
build=$1
id=app.corvessa.converter
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component Unspecified >/dev/null
expect() { [[ -e "$prefix/$1" ]] || { echo "missing after install: $1" >&2; exit 1; }; }
expect bin/corvessa
[[ -x "$prefix/bin/corvessa" ]] || { echo "bin/corvessa is not executable" >&2; exit 1; }
expect "share/applications/$id.desktop"
expect "share/metainfo/$id.metainfo.xml"
expect share/man/man1/corvessa.1.gz
for n in 16 32 48 256; do
  expect "share/icons/hicolor/${n}x${n}/apps/$id.png"
done
# The built-in engine's page, when this build packs it: the module compressed only.
if [[ -f "$build/src/main/engine/engine.html" ]]; then
  expect share/corvessa/engine/engine.html
  compgen -G "$prefix/share/corvessa/engine/assets/pandoc-*.wasm.br" >/dev/null ||
    { echo "missing after install: the compressed engine module" >&2; exit 1; }
  ! compgen -G "$prefix/share/corvessa/engine/assets/*.wasm" >/dev/null ||
    { echo "the engine module is installed uncompressed" >&2; exit 1; }
fi
desktop="$prefix/share/applications/$id.desktop"
grep -qx 'Exec=corvessa' "$desktop"
grep -qx "Icon=$id" "$desktop"
grep -qx 'Name=Corvessa 万能文档转换' "$desktop"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop"
fi
echo "ok: installed layout under $prefix"

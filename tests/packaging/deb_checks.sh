#!/usr/bin/env bash
# The Debian package as a user's system sees it before installing: control
# fields, the exact file list, a stripped program, lintian, and the desktop
# entry and AppStream metadata through their validators.
# Usage: deb_checks.sh dist/corvessa_1.0.0_amd64.deb
set -euo pipefail
deb=$(realpath "$1")
id=app.corvessa.converter
version=1.0.0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# --- Control fields -------------------------------------------------------------------
dpkg-deb --info "$deb" >"$tmp/info"
field() { dpkg-deb --field "$deb" "$1"; }
expect_field() {
  local got
  got=$(field "$1")
  [[ "$got" == "$2" ]] || fail "$1 is '$got', expected '$2'"
}
expect_field Package corvessa
expect_field Version "$version"
expect_field Architecture "$(dpkg --print-architecture)"
expect_field Section text
expect_field Priority optional
expect_field Recommends pandoc
expect_field Suggests wkhtmltopdf
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer is not 'Name <address>': $(field Maintainer)"
[[ -z $(field Homepage) ]] || fail "Homepage names a page that does not exist: $(field Homepage)"
# Depends comes from the program's shared libraries, not from a hand-written list.
depends=$(field Depends)
depends_names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
for lib in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libbrotli1 libqpdf29 libharfbuzz-subset0; do
  grep -qxF "$lib" <<<"$depends_names" || fail "Depends lacks $lib: $depends"
done
[[ ",$depends," != *pandoc* ]] || fail "Pandoc must be recommended, not required: $depends"
description=$(field Description)
synopsis=$(head -1 <<<"$description")
[[ -n "$synopsis" && ${#synopsis} -le 80 ]] || fail "synopsis missing or longer than 80 characters: '$synopsis'"
(($(wc -l <<<"$description") >= 4)) || fail "the long description is missing"
grep -q 'Pandoc' <<<"$description" || fail "the description does not say that Pandoc does the conversion"
installed_kib=$(field Installed-Size)
((installed_kib > 0)) || fail "Installed-Size is '$installed_kib'"

# --- Files: exactly these, owned by root --------------------------------------------
dpkg-deb --contents "$deb" >"$tmp/contents"
# The engine page's file names carry content hashes: compared as "<name>-*"
# (the converter's and the PDF reader's workers are both "worker-*"); the PDF
# reader's character maps as one "*.bcmap", counted apart.
awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' "$tmp/contents" |
  sed -E -e 's#^(/usr/share/corvessa/engine/assets/[a-z.]+)-[A-Za-z0-9_-]+\.(js|wasm\.br)$#\1-*.\2#' \
    -e 's#^/usr/share/corvessa/engine/assets/[^/]+\.bcmap$#/usr/share/corvessa/engine/assets/*.bcmap#' |
  sort -u >"$tmp/files"
cmaps=$(grep -c '\.bcmap$' "$tmp/contents" || true)
((cmaps >= 70)) || fail "the PDF reader's character maps are missing ($cmaps packaged)"
sort >"$tmp/expected" <<EOF
/usr/bin/corvessa
/usr/share/corvessa/engine/engine.html
/usr/share/corvessa/engine/assets/*.bcmap
/usr/share/corvessa/engine/assets/engine-*.js
/usr/share/corvessa/engine/assets/pandoc-*.wasm.br
/usr/share/corvessa/engine/assets/pdf.worker-*.js
/usr/share/corvessa/engine/assets/worker-*.js
/usr/share/applications/$id.desktop
/usr/share/doc/corvessa/changelog.gz
/usr/share/doc/corvessa/copyright
/usr/share/icons/hicolor/16x16/apps/$id.png
/usr/share/icons/hicolor/32x32/apps/$id.png
/usr/share/icons/hicolor/48x48/apps/$id.png
/usr/share/icons/hicolor/256x256/apps/$id.png
/usr/share/man/man1/corvessa.1.gz
/usr/share/metainfo/$id.metainfo.xml
EOF
diff -u "$tmp/expected" "$tmp/files" >&2 || fail "the package's files differ from the expected list (- expected, + packaged)"
awk '$2 != "root/root" { print }' "$tmp/contents" | grep . >&2 && fail "files not owned by root/root"
grep -q '^-rwxr-xr-x .* \./usr/bin/corvessa$' "$tmp/contents" || fail "usr/bin/corvessa is not mode 0755"

dpkg-deb --extract "$deb" "$tmp/root"
program="$tmp/root/usr/bin/corvessa"
if readelf -S --wide "$program" | grep -qE ' \.(symtab|debug_[a-z]+) '; then
  fail "usr/bin/corvessa is not stripped"
fi
# Debian's hardening: full RELRO and a position-independent executable.
readelf -d "$program" | grep -q 'BIND_NOW' || fail "usr/bin/corvessa lacks BIND_NOW (full RELRO)"
readelf -h "$program" | grep -q 'Type:.*DYN' || fail "usr/bin/corvessa is not position independent"

# --- Validators ---------------------------------------------------------------------------
desktop-file-validate "$tmp/root/usr/share/applications/$id.desktop" >"$tmp/desktop" 2>&1 || fail "desktop-file-validate"
# Hints too: a second main category, for one, lists the program twice in the menu.
[[ ! -s "$tmp/desktop" ]] || { cat "$tmp/desktop" >&2; fail "desktop-file-validate has remarks"; }
metainfo="$tmp/root/usr/share/metainfo/$id.metainfo.xml"
appstreamcli validate --no-net --pedantic "$metainfo" >"$tmp/appstream" 2>&1 || { cat "$tmp/appstream" >&2; fail "appstreamcli validate"; }
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "metainfo does not launch $id.desktop"
grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo has no release $version"
grep -q '<caption>' "$metainfo" || fail "metainfo's screenshot has no caption"
grep -q '<content_rating type="oars-1.1"' "$metainfo" || fail "metainfo has no content rating"
# Corvessa's own code is MIT; the package also carries Pandoc's WebAssembly build (GPL).
grep -q '<project_license>MIT AND GPL-2.0-or-later</project_license>' "$metainfo" ||
  fail "metainfo does not give the MIT licence and the engine's GPL"
copyright="$tmp/root/usr/share/doc/corvessa/copyright"
grep -q '^License: Expat$' "$copyright" || fail "the copyright file does not give the MIT (Expat) licence"
grep -q 'Niels Lohmann' "$copyright" || fail "the copyright file lacks the notice of the JSON library compiled in"
# The engine's notices name the very versions the lockfile installs, and where their source is.
node_modules=$(cd "$(dirname "$0")/../.." && pwd)/page/node_modules
pandoc_version=$(tr -d '[:space:]' <"$node_modules/pandoc-wasm/pandoc-version.txt")
wasm_version=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' "$node_modules/pandoc-wasm/package.json")
shim_version=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' "$node_modules/@bjorn3/browser_wasi_shim/package.json")
grep -qx 'Files: usr/share/corvessa/engine/assets/pandoc-\*.wasm.br' "$copyright" || fail "the copyright file has no stanza for the engine module"
grep -qx 'License: GPL-2+' "$copyright" || fail "the copyright file does not give Pandoc's GPL"
for text in "Pandoc $pandoc_version compiled to WebAssembly" "https://github.com/jgm/pandoc/tree/$pandoc_version" \
            "https://registry.npmjs.org/pandoc-wasm/-/pandoc-wasm-$wasm_version.tgz" \
            "@bjorn3/browser_wasi_shim $shim_version" "/usr/share/common-licenses/GPL-2"; do
  grep -qF "$text" "$copyright" || fail "the copyright file lacks '$text'"
done
gzip -t "$tmp/root/usr/share/man/man1/corvessa.1.gz" || fail "the manual page is not gzip"
man --warnings -l "$tmp/root/usr/share/man/man1/corvessa.1.gz" 2>"$tmp/man" >/dev/null
[[ ! -s "$tmp/man" ]] || { cat "$tmp/man" >&2; fail "the manual page has formatting warnings"; }

# --- lintian: no error and no warning (information tags are printed, not failed) --------
lintian --display-info "$deb" 2>/dev/null >"$tmp/lintian" || true
cat "$tmp/lintian"
if grep -qE '^(E|W): ' "$tmp/lintian"; then
  fail "lintian reports errors or warnings"
fi

if ((failures)); then
  echo "deb checks: $failures failure(s)" >&2
  exit 1
fi
echo "ok: $(basename "$deb"): fields, $(wc -l <"$tmp/files") files, stripped, lintian, desktop entry, AppStream"

#!/usr/bin/env bash
# Renders every picture made from corvessa.svg. The outputs are committed: run this by hand
# after changing the drawing (Debian packages: scripts/deps/icons.txt).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
public="$here/../page/public"
src="$here/corvessa.svg"
# ImageMagick by its full path, so a wrapper earlier on PATH cannot flatten the alpha channel.
magick=/usr/bin/convert

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Executable icon images: 32-bit RGBA PNG.
for size in 16 32 48 256; do
  rsvg-convert --width "$size" --height "$size" "$src" --output "$tmp/raw-$size.png"
  "$magick" "$tmp/raw-$size.png" -strip -depth 8 "PNG32:$here/icon-$size.png"
done

# Window icon: raw RGBA, 16 x 16 x 4 bytes, straight alpha, rows from the top.
"$magick" "$here/icon-16.png" -depth 8 "rgba:$here/window-icon-16.rgba"
bytes=$(stat -c %s "$here/window-icon-16.rgba")
[[ "$bytes" == 1024 ]] || { echo "window-icon-16.rgba has $bytes bytes, not 1024" >&2; exit 1; }

# Brand picture of the page: 474 x 474 lossy WebP.
rsvg-convert --width 474 --height 474 "$src" --output "$tmp/brand.png"
cwebp -quiet -q 90 -alpha_q 100 -metadata none "$tmp/brand.png" -o "$public/icon.webp"

# Page icon: the same drawing in a 48 x 46 box (scaled to 46 high, centred across).
{
  echo '<svg xmlns="http://www.w3.org/2000/svg" width="48" height="46" viewBox="0 0 48 46">'
  echo '<g transform="translate(1 0) scale(0.08984375)">'
  sed '1d;$d' "$src"
  echo '</g>'
  echo '</svg>'
} >"$public/favicon.svg"

echo "icons written"

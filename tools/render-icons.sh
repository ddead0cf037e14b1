#!/bin/sh
# Renders the application icon's PNG sizes from the hand-drawn SVGs in data/icons/.
# The PNGs are committed, so the build needs no SVG renderer; run this after
# changing an SVG.  16 and 24 px have drawings of their own, fitted to the pixel grid.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -eu
cd "$(dirname "$0")/../data/icons"

if ! command -v rsvg-convert >/dev/null 2>&1; then
    echo "render-icons.sh: rsvg-convert is missing (apt-get install librsvg2-bin)" >&2
    exit 1
fi

for size in 16 24 48 64 128 256; do
    src=morcelor.svg
    [ -f "morcelor-$size.svg" ] && src="morcelor-$size.svg"
    rsvg-convert --width "$size" --height "$size" --keep-aspect-ratio \
        --output "morcelor-$size.png" "$src"
    echo "morcelor-$size.png  <-  $src"
done

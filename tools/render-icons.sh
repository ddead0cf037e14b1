#!/bin/sh
# Renders the PNGs of the hand-drawn SVGs: the application icon's sizes (data/icons/),
# the buttons' pictures for screens at 2x (src/images/; at 1x they are the hand-drawn
# XPMs) and the drive list's own pictures at 1x and 2x (platform/forms/images/).
# The PNGs are committed, so the build needs no SVG renderer; run this after
# changing an SVG.  16 and 24 px have drawings of their own, fitted to the pixel grid.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root/data/icons"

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

# The drive list's pictures: 16 px, and 32 px for screens at 2x.
cd "$root/platform/forms/images"
for svg in drive-*.svg; do
    name=${svg%.svg}
    rsvg-convert --width 16 --height 16 --output "$name.png" "$svg"
    rsvg-convert --width 32 --height 32 --output "$name@2x.png" "$svg"
    echo "$name.png $name@2x.png  <-  $svg"
done

# The buttons' pictures at 2x: twice the XPM's size.
cd "$root/src/images"
for svg in *.svg; do
    name=${svg%.svg}
    size=$(head -4 "$name.xpm" | sed -n 's/^"\([0-9]*\) \([0-9]*\) .*/\1 \2/p')
    width=${size% *}
    height=${size#* }
    rsvg-convert --width $((width * 2)) --height $((height * 2)) --output "$name@2x.png" "$svg"
    echo "$name@2x.png  <-  $svg"
done

#!/usr/bin/env bash
# Remakes the showcase's light map: a warm key light baked into one corner of
# the panel, fading to a cool fill, over a faint tile pattern so that the
# lookup's orientation shows. Run from anywhere; writes next to this script.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
oiiotool --pattern fill:topleft=1,0.8,0.55:topright=0.55,0.45,0.35:bottomleft=0.4,0.35,0.35:bottomright=0.06,0.07,0.12 128x128 3 \
         --pattern checker:width=16:height=16:color1=1,1,1:color2=0.8,0.8,0.8 128x128 3 \
         --mul -d uint8 -o "$tmp/lightmap.tif"
maketx -d uint8 --compression zip "$tmp/lightmap.tif" -o "$here/lightmap_lightmapped_panel.tx"

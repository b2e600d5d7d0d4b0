#!/usr/bin/env bash
# Pulls one name's ID matte out of a render with oiiotool and writes it as
# a picture: the matte in white over the beauty darkened.
# Usage: scripts/id_matte.sh RENDER.exr LAYER NAME OUT.png
#   e.g. scripts/id_matte.sh out/showcase.exr crypto_object mixed_sphere docs/showcase_matte.png
set -euo pipefail
exr="$1" layer="$2" name="$3" out="$4"
# The layer's manifest gives the name's ID as the hex of the float's bits.
key=$(iinfo -v "$exr" | sed -n "s|^ *cryptomatte/\([0-9a-f]*\)/name: \"$layer\"$|\1|p")
hex=$(iinfo -v "$exr" | sed -n "s|^ *cryptomatte/$key/manifest: ||p" |
      grep -o "\\\\\"$name\\\\\":\\\\\"[0-9a-f]\{8\}" | grep -o '[0-9a-f]\{8\}$')
[ -n "$hex" ] || { echo "no '$name' in $layer's manifest" >&2; exit 1; }
id=$(python3 -c "import struct,sys; print(repr(struct.unpack('>f', bytes.fromhex(sys.argv[1]))[0]))" "$hex")
# Each rank: its coverage where its ID is the name's (relative difference
# of the IDs zero), summed over the ranks.
layers=$(iinfo -v "$exr" | grep -o "${layer}[0-9][0-9]\.R" | sort -u)
args=() n=0
for l in $layers; do
  base=${l%.R}
  for pair in "R G" "B A"; do
    set -- $pair
    args+=("$exr" --ch "$base.$1" --subc "$id" --divc "$id" --abs --mulc 1e6 --clamp:min=0:max=1
           --subc 1 --abs "$exr" --ch "$base.$2" --mul)
    [ $n -gt 0 ] && args+=(--add)
    n=$((n + 1))
  done
done
oiiotool "${args[@]}" --ch 0,0,0 -o /tmp/.id_matte.$$.exr
oiiotool "$exr" --ch R,G,B --mulc 0.25 /tmp/.id_matte.$$.exr --mulc 0.75 --add --colorconvert linear sRGB -d uint8 -o "$out"
rm -f /tmp/.id_matte.$$.exr

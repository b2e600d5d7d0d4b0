#!/usr/bin/env bash
# Renders the showcase, the bake example and the light scenes with two
# builds of the renderer and counts, per scene, the pixels whose values
# differ at all (any channel, any bit). Used to check that a change to the
# way rays are traced leaves images as they were.
#
#   scripts/compare_renders.sh OLD_BUILD_DIR NEW_BUILD_DIR [OUT_DIR]
set -euo pipefail
old="$1" new="$2" out="${3:-$(mktemp -d)}"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
mkdir -p "$out"
scenes=(showcase bake_example lights_distant lights_point lights_quad lights_skydome mirror_sphere)
for s in "${scenes[@]}"; do
  extra=()
  [ "$s" = bake_example ] && extra=(--dilate 4)
  for side in old new; do
    dir="$old"; [ "$side" = new ] && dir="$new"
    "$dir/bin/ombrix-render" "scenes/$s.ass" -q "${extra[@]}" -o "$out/$s.$side.exr"
  done
  # The pixels where any channel differs by anything.
  /usr/bin/python3 - "$out/$s.old.exr" "$out/$s.new.exr" "$s" <<'PY'
import sys
import OpenImageIO as oiio
import numpy as np
a = oiio.ImageBuf(sys.argv[1]); b = oiio.ImageBuf(sys.argv[2])
pa = a.get_pixels(oiio.FLOAT); pb = b.get_pixels(oiio.FLOAT)
if pa.shape != pb.shape:
    print(f"{sys.argv[3]}: sizes differ {pa.shape} {pb.shape}"); sys.exit(0)
same = (pa == pb) | (np.isnan(pa) & np.isnan(pb))
diff = ~same.all(axis=-1)
print(f"{sys.argv[3]}: {int(diff.sum())} of {diff.size} pixels differ; channels {pa.shape[-1]}")
PY
done

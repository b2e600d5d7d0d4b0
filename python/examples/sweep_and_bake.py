#!/usr/bin/env python3
"""Two pipeline jobs from Python, run from the repository root:

  1. a roughness sweep of an ombrix_uber sphere, rendered five times and
     pasted into one contact sheet with NumPy (out/roughness_sheet.exr/.png);
  2. a bake of the example cube's lighting into its UV layout, every tile
     its UVs cover (out/bake_example.1001.exr ...).

    PYTHONPATH=build/python /usr/bin/python3 python/examples/sweep_and_bake.py
"""
import logging
import os

import numpy as np

import ombrix

SWEEP = """
options { xres 160 yres 160 AA_samples 3 camera "cam" background sky }
persp_camera { name cam position 0 0.2 3 look_at 0 0 0 fov 40 }
flat { name sky color 0.18 0.22 0.3 }
distant_light { name key direction -0.5 -0.6 -1 intensity 3 }
skydome_light { name fill color 0.6 0.7 0.9 intensity 0.3 }
ombrix_uber { name look d_color 0.7 0.15 0.1 r_scale 0.8 r_direct 1 r_indirect 1 r_roughness 0.1 }
sphere { name ball radius 1 shader look }
"""


def roughness_sweep(values=(0.05, 0.15, 0.3, 0.5, 0.8)):
    with ombrix.Session() as s:
        s.load_string(SWEEP, name="<sweep>")
        look = s.node("look")
        info = s.node_type("ombrix_uber").params["r_roughness"]
        print("r_roughness: %s (default %g, min %s, max %s)" %
              (info.desc or "no description", info.default, info.min, info.max))
        frames = []
        for value in values:
            look["r_roughness"] = value
            frames.append(s.render(channels=[])["RGBA"])
            print("  r_roughness %.2f rendered" % value)
        # One row of frames with a 4-pixel gutter, as a contact sheet.
        gutter = np.zeros((frames[0].shape[0], 4, 4), np.float32)
        row = [p for f in frames for p in (f, gutter)][:-1]
        sheet = {"RGBA": np.ascontiguousarray(np.concatenate(row, axis=1))}
        ombrix.write("out/roughness_sheet.exr", sheet)
        ombrix.write("out/roughness_sheet.png", sheet)
        print("wrote out/roughness_sheet.exr and .png (%d x %d)" %
              (sheet["RGBA"].shape[1], sheet["RGBA"].shape[0]))


def bake_example():
    with ombrix.Session() as s:
        s.load("scenes/bake_example.ass")
        for tile, image in s.bake_tiles(channels=[]).items():
            covered = float((image["RGBA"][..., 3] > 0).mean())
            path = "out/bake_example.%d.exr" % tile
            ombrix.write(path, image)
            print("wrote %s: %.0f %% of the texels covered" % (path, 100 * covered))


if __name__ == "__main__":
    logging.basicConfig(level=logging.WARNING, format="%(name)s %(levelname)s %(message)s")
    os.makedirs("out", exist_ok=True)
    roughness_sweep()
    bake_example()

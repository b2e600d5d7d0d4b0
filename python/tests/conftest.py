import os
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
BUILD = os.environ.get("OMBRIX_BUILD_DIR", os.path.join(ROOT, "build"))
RENDER = os.path.join(BUILD, "bin", "ombrix-render")


@pytest.fixture
def session():
    import ombrix
    with ombrix.Session() as s:
        yield s


def cli(*args, check=True):
    """Runs the command-line renderer from the repository root."""
    r = subprocess.run([RENDER, *args], cwd=ROOT, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise AssertionError("ombrix-render %s failed (%d): %s" % (args, r.returncode, r.stderr))
    return r


def read_exr(path):
    """{plane: array} of an EXR file as the command line writes it."""
    oiio = pytest.importorskip("OpenImageIO")
    import numpy as np
    inp = oiio.ImageInput.open(path)
    assert inp, oiio.geterror()
    spec = inp.spec()
    pixels = inp.read_image(oiio.FLOAT)
    inp.close()
    names = list(spec.channelnames)
    planes = {"RGBA": np.stack([pixels[..., names.index(c)] for c in "RGBA"], axis=-1)}
    for n in names:
        if n.endswith(".R"):
            base = n[:-2]
            planes[base] = np.stack([pixels[..., names.index(base + "." + c)] for c in "RGB"],
                                    axis=-1)
    return planes, spec

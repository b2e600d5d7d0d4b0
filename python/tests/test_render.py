"""Renders from Python against the command line, regions, channels,
progress, interrupts and the errors that stop a render."""
import os
import signal
import threading
import time

import numpy as np
import pytest

import ombrix
from conftest import cli, read_exr

SHOWCASE = "scenes/showcase.ass"
SMALL = ["--set", "options.xres=96", "--set", "options.yres=54", "--set", "options.AA_samples=2"]


def small_showcase(s):
    s.load(SHOWCASE)
    s.options["xres"], s.options["yres"], s.options["AA_samples"] = 96, 54, 2


def test_render_equals_command_line_bit_for_bit(session, tmp_path):
    out = str(tmp_path / "cli.exr")
    cli(SHOWCASE, *SMALL, "-o", out)
    expected, _ = read_exr(out)
    small_showcase(session)
    image = session.render()
    assert sorted(image) == sorted(expected)
    for name, plane in expected.items():
        assert image[name].dtype == np.float32
        assert image[name].shape == plane.shape, name
        assert np.array_equal(image[name], plane), name
    # Written through the renderer's writer, the file holds the same pixels.
    mine = str(tmp_path / "py.exr")
    ombrix.write(mine, image)
    written, _ = read_exr(mine)
    for name, plane in expected.items():
        assert np.array_equal(written[name], plane), name


def test_bake_and_udim_tiles_equal_command_line(session, tmp_path):
    out = str(tmp_path / "bake.<UDIM>.exr")
    cli("scenes/bake_example.ass", "-r", "64", "64", "-o", out)
    session.load("scenes/bake_example.ass")
    session.options["xres"] = session.options["yres"] = 64
    assert session.udim_tiles() == [1001]
    tiles = session.bake_tiles(channels=[])
    assert list(tiles) == [1001]
    expected, _ = read_exr(str(tmp_path / "bake.1001.exr"))
    assert np.array_equal(tiles[1001]["RGBA"], expected["RGBA"])
    assert (tiles[1001]["RGBA"][..., 3] > 0).any()
    assert np.array_equal(session.render(udim=1001, channels=[])["RGBA"], expected["RGBA"])


def test_udim_needs_a_bake_camera(session):
    small_showcase(session)
    with pytest.raises(ombrix.Error, match="bake camera"):
        session.render(udim=1002)


def test_region_equals_the_full_frames_pixels(session):
    small_showcase(session)
    full = session.render()
    part = session.render(region=(17, 5, 60, 40))
    assert part.window == (17, 5, 96, 54)
    for name in full:
        assert np.array_equal(part[name], full[name][5:41, 17:61]), name
    # The region applies to that render only.
    assert session.options["region_min_x"] == -1
    assert session.render(threads=1)["RGBA"].shape == (54, 96, 4)


def test_region_out_of_the_frame_raises(session):
    small_showcase(session)
    with pytest.raises(ombrix.Error, match="region"):
        session.render(region=(0, 0, 200, 10))


def test_channels_kept_and_unknown_channel(session):
    small_showcase(session)
    image = session.render(channels=["Ombrix_Depth"])
    assert sorted(image) == ["Ombrix_Depth", "RGBA"]
    assert image["Ombrix_Depth"].shape == (54, 96, 3)
    with pytest.raises(ombrix.Error, match="no output channel named 'Depth'.*Ombrix_Depth"):
        session.render(channels=["Depth"])


def test_pixels_are_not_copied(session):
    small_showcase(session)
    image = session.render(channels=[])
    rgba = image["RGBA"]
    # The array owns no copy: its memory belongs to the renderer's buffer
    # (a capsule), and it is writable and C-contiguous.
    assert not rgba.flags.owndata and rgba.base is not None
    assert rgba.flags.c_contiguous and rgba.flags.writeable


def test_progress_reaches_one_from_the_render(session):
    small_showcase(session)
    seen = []
    session.render(progress=lambda f: seen.append((f, threading.get_ident())))
    fractions = [f for f, _ in seen]
    assert fractions and fractions[-1] == 1.0
    assert fractions == sorted(fractions)
    assert threading.get_ident() not in {t for _, t in seen}


def slow_render(s):
    small_showcase(s)
    s.options["xres"], s.options["yres"], s.options["AA_samples"] = 320, 180, 4
    s.options["bucket_size"] = 16


def test_keyboard_interrupt_from_progress_keeps_finished_buckets(session):
    slow_render(session)

    def progress(f):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt) as caught:
        session.render(progress=progress, threads=2)
    partial = caught.value.image
    assert partial.interrupted and 0 < partial.buckets_done < partial.buckets
    # Finished buckets hold colour (the sky's at least), the others none.
    rendered = partial["RGBA"][..., :3].any(axis=-1)
    assert rendered.any() and not rendered.all()
    # The session renders on afterwards.
    session.options["xres"], session.options["yres"] = 32, 18
    assert not session.render().interrupted


def test_sigint_stops_the_render(session):
    slow_render(session)
    sent = []
    # Python's own handler, also where the test runs with SIGINT ignored
    # (started in the background).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)

    def progress(f):
        if not sent:  # from a render thread, as Ctrl-C comes from outside
            sent.append(f)
            os.kill(os.getpid(), signal.SIGINT)
            # Holds this render thread (not the GIL) until the interpreter
            # has run the handler, so that the render cannot end first.
            time.sleep(0.5)

    try:
        with pytest.raises(KeyboardInterrupt) as caught:
            session.render(progress=progress, threads=2)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert caught.value.image.interrupted


def test_other_exceptions_from_progress_stop_and_propagate(session):
    small_showcase(session)

    def progress(f):
        raise ValueError("no more")

    with pytest.raises(ValueError, match="no more"):
        session.render(progress=progress)


def test_render_error_raises_the_first_error(session):
    session.load_string("""
options { xres 8 yres 8 camera "cam" }
persp_camera { name cam position 0 0 3 look_at 0 0 0 }
image { name tex filename "missing_texture.png" }
sphere { name ball shader tex }
""")
    with pytest.raises(ombrix.Error, match=r"\[image 'tex'\].*missing_texture\.png"):
        session.render()
    # With abort_on_error off, the same render returns an image.
    session.options["abort_on_error"] = False
    assert session.render()["RGBA"].shape == (8, 8, 4)


def test_render_without_camera_raises(session):
    with pytest.raises(ombrix.Error, match="camera"):
        session.render()


def test_write_formats_and_errors(session, tmp_path):
    small_showcase(session)
    image = session.render(channels=["Ombrix_Depth"])
    ombrix.write(tmp_path / "half.exr", image, half=True, compression="piz")
    planes, spec = read_exr(str(tmp_path / "half.exr"))
    assert spec.format == "half" or "half" in str(spec.channelformats)
    assert np.allclose(planes["Ombrix_Depth"], image["Ombrix_Depth"], rtol=1e-3, atol=1e-3)
    ombrix.write(tmp_path / "beauty.png", image)
    assert os.path.getsize(tmp_path / "beauty.png") > 0
    with pytest.raises(ombrix.Error, match="compression"):
        ombrix.write(tmp_path / "x.exr", image, compression="zap")
    with pytest.raises(ombrix.Error, match="RGBA"):
        ombrix.write(tmp_path / "x.exr", {"Z": image["Ombrix_Depth"]})
    with pytest.raises(ombrix.Error, match="height x width x 3"):
        ombrix.write(tmp_path / "x.exr", {"RGBA": image["RGBA"], "Z": np.zeros((54, 96))})
    with pytest.raises(ombrix.Error, match="x.xyz"):
        ombrix.write(tmp_path / "x.xyz", image)
    with pytest.raises(ombrix.Error, match="no/such/dir"):
        ombrix.write(tmp_path / "no/such/dir/x.exr", image)


def test_region_image_written_keeps_its_window(session, tmp_path):
    small_showcase(session)
    part = session.render(region=(10, 20, 49, 39), channels=[])
    ombrix.write(tmp_path / "part.exr", part)
    _, spec = read_exr(str(tmp_path / "part.exr"))
    assert (spec.x, spec.y, spec.width, spec.height) == (10, 20, 40, 20)
    assert (spec.full_width, spec.full_height) == (96, 54)

"""Parameter values of every type, links, and scenes written back."""
import numpy as np
import pytest

import ombrix

SCENE = """
options { xres 16 yres 12 camera "cam" background sky }
persp_camera { name cam position 0 0 4 look_at 0 0 0 }
ortho_camera { name ortho }
flat { name sky color 0.1 0.2 0.3 }
flat { name red color 1 0 0 }
image { name tex }
lambert { name paint }
sphere { name ball shader paint }
polymesh { name quad nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3
  vlist 4 1 POINT -1 0 -1 1 0 -1 1 0 1 -1 0 1 shader red }
quad_light { name panel }
"""


@pytest.fixture
def scene(session):
    session.load_string(SCENE)
    return session


# node, parameter, value set, value read back
ROUND_TRIPS = [
    ("options", "xres", 640, 640),
    ("options", "preserve_scene_data", True, True),
    ("options", "abort_on_error", np.bool_(False), False),
    ("options", "filter", "gaussian", "gaussian"),
    ("options", "filter", 0, "box"),
    ("options", "filter_width", 1.25, 1.25),
    ("options", "texture_searchpath", "maps:textures", "maps:textures"),
    ("cam", "fov", np.float32(35.5), 35.5),
    ("cam", "position", (1, 2.5, -3), (1.0, 2.5, -3.0)),
    ("cam", "up", np.array([0.0, 0.0, 1.0]), (0.0, 0.0, 1.0)),
    ("ortho", "screen_window_min", [-2, -1.5], (-2.0, -1.5)),
    ("red", "color", np.array([0.25, 0.5, 0.75], dtype=np.float32), (0.25, 0.5, 0.75)),
    ("tex", "swrap", "mirror", "mirror"),
    ("tex", "sflip", 1, True),
    ("ball", "visibility", 3, 3),
    ("ball", "shader", "red", "red"),
    ("options", "background", None, None),
]


@pytest.mark.parametrize("node,param,value,expected", ROUND_TRIPS)
def test_parameter_round_trips(scene, node, param, value, expected):
    n = scene.node(node)
    n[param] = value
    got = n[param]
    if isinstance(got, ombrix.Node):
        got = got.name
    assert got == expected


def test_node_references_take_nodes_and_names(scene):
    ball = scene.node("ball")
    ball["shader"] = scene.node("red")
    assert ball["shader"] == scene.node("red")
    with pytest.raises(ombrix.Error, match="no node named 'nothing'"):
        ball["shader"] = "nothing"
    with pytest.raises(ombrix.Error, match="'cam' is a camera.*not a shader"):
        ball["shader"] = "cam"
    assert ball["shader"] == scene.node("red")


def test_user_parameters_of_every_declared_type(scene):
    ball = scene.node("ball")
    values = {
        "BOOL": (True, True), "INT": (-7, -7), "UINT": (4000000000, 4000000000),
        "BYTE": (200, 200), "FLOAT": (0.5, 0.5), "RGB": ((1, 2, 3), (1.0, 2.0, 3.0)),
        "RGBA": ((0.1, 0.2, 0.3, 0.4), tuple(np.float32([0.1, 0.2, 0.3, 0.4]).tolist())),
        "VECTOR": ((0, 1, 0), (0.0, 1.0, 0.0)), "POINT": ((5, 6, 7), (5.0, 6.0, 7.0)),
        "POINT2": ((0.5, 0.25), (0.5, 0.25)), "STRING": ("hello", "hello"),
    }
    for type_name, (value, expected) in values.items():
        name = "u_" + type_name.lower()
        ball.declare(name, "constant " + type_name)
        ball[name] = value
        assert ball[name] == expected, type_name
        assert ball.param_type(name) == type_name
    assert "u_rgba" in ball.params() and "u_rgba" in ball


def test_arrays_as_lists_and_numpy_arrays(scene):
    quad = scene.node("quad")
    vlist = quad["vlist"]
    assert vlist.dtype == np.float32 and vlist.shape == (4, 3)
    quad["vlist"] = vlist * 2
    assert np.array_equal(quad["vlist"], vlist * 2)
    quad["uvlist"] = [[0, 0], [1, 0], [1, 1], [0, 1]]
    assert quad["uvlist"].shape == (4, 2) and quad.param_type("uvlist") == "ARRAY POINT2"
    quad["vidxs"] = np.array([3, 2, 1, 0], dtype=np.int64)
    assert quad["vidxs"].tolist() == [3, 2, 1, 0] and quad["vidxs"].dtype == np.uint32
    m = np.arange(16, dtype=np.float32).reshape(4, 4)
    quad["matrix"] = m  # one matrix, as a 4 x 4 array
    assert quad["matrix"].shape == (1, 4, 4) and np.array_equal(quad["matrix"][0], m)
    quad["matrix"] = np.stack([m, np.eye(4)])[None]  # keys x elements x 4 x 4: two keys
    assert quad["matrix"].shape == (1, 2, 4, 4) or quad["matrix"].shape == (2, 4, 4)
    panel = scene.node("panel")
    panel["vertices"] = np.zeros((4, 3))
    assert not panel["vertices"].any()


BAD_VALUES = [
    ("options", "xres", "640", "takes an integer, not str"),
    ("options", "xres", 1.5, "takes an integer, not float"),
    ("options", "xres", True, "takes an integer, not bool"),
    ("options", "xres", 2 ** 40, "out of range"),
    ("ball", "visibility", [1], "takes an integer"),
    ("options", "filter_width", "wide", "takes a number, not str"),
    ("options", "filter", "lanczos", "'lanczos' is not one of box, gaussian"),
    ("options", "filter", 2, "out of range"),
    ("options", "preserve_scene_data", "yes", "takes an integer"),
    ("cam", "position", (1, 2), "takes 3 numbers"),
    ("cam", "position", "abc", "takes 3 numbers, not str"),
    ("red", "color", None, "takes 3 numbers"),
    ("options", "texture_searchpath", 3, "takes a string, not int"),
    ("quad", "vidxs", [-1, 0, 1, 2], "out of range"),
    ("quad", "vidxs", [0.5, 1, 2, 3], "takes an array of UINT"),
    ("quad", "vlist", np.zeros(7), "7 values do not make whole elements of 3"),
    ("quad", "vlist", "points", "takes an array of POINT"),
    ("quad", "matrix", np.zeros(15), "do not make whole elements of 16"),
    ("ball", "shader", 3, "takes a node or a node name"),
]


@pytest.mark.parametrize("node,param,value,message", BAD_VALUES)
def test_wrong_types_raise_naming_node_and_parameter(scene, node, param, value, message):
    n = scene.node(node)
    before = n[param]
    with pytest.raises(ombrix.Error) as caught:
        n[param] = value
    text = str(caught.value)
    assert "'%s'" % node in text and "'%s'" % param in text and message in text
    after = n[param]
    assert np.array_equal(after, before) if isinstance(before, np.ndarray) else after == before


def test_unknown_parameter_raises(scene):
    with pytest.raises(ombrix.Error, match=r"node 'red' \(flat\) has no parameter 'colr'"):
        scene.node("red")["colr"]
    with pytest.raises(ombrix.Error, match="has no parameter 'colr'"):
        scene.node("red")["colr"] = 1


def test_links(scene):
    paint, tex, sky = scene.node("paint"), scene.node("tex"), scene.node("sky")
    paint.link("Kd_color", tex)
    assert paint.link_of("Kd_color") == (tex, None)
    paint.link("Kd", "sky", output="g")
    assert paint.link_of("Kd") == (sky, "g")
    paint.unlink("Kd")
    assert paint.link_of("Kd") is None
    cases = [
        (lambda: paint.link("Kd", sky, output="q"), "no output component 'q'"),
        (lambda: paint.link("Kd", "cam"), "not a shader and cannot drive 'paint.Kd'"),
        (lambda: scene.node("ball").link("visibility", sky), "'ball' (sphere) is not a shader"),
        (lambda: tex.link("filename", sky), "'filename' is of type STRING and cannot be linked"),
        (lambda: tex.link("multiply", paint), None),  # paint <- tex <- paint
        (lambda: paint.link("Kd", "nowhere"), "no node named 'nowhere'"),
        (lambda: paint.link("Kdd", sky), "has no parameter 'Kdd'"),
    ]
    for call, message in cases:
        with pytest.raises(ombrix.Error) as caught:
            call()
        assert message is None and "cycle" in str(caught.value) or message in str(caught.value)
    # Links render: the linked flat colour reaches the lambert, no error logged.
    scene.options["background"] = None
    assert scene.render()["RGBA"].shape == (12, 16, 4)


def test_written_scene_loads_back_with_the_same_values(scene, tmp_path):
    quad = scene.node("quad")
    quad["uvlist"] = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], dtype=np.float32) / 3
    scene.node("paint").link("Kd_color", "tex")
    scene.node("paint").link("Kd", "sky", output="b")
    scene.node("red")["color"] = (0.1, 1 / 3, 2e-9)
    scene.node("tex")["filename"] = 'odd "name" \\ here.png'
    scene.options["abort_on_error"] = False  # the texture is missing
    scene.node("ball").declare("tag", "constant STRING")
    scene.node("ball")["tag"] = "hero"
    scene.create("flat", "spaced name")["color"] = (0, 1, 0)
    path = tmp_path / "written.ass"
    scene.write_scene(path)
    before = {(n.name, p): n[p] for n in scene.nodes() for p in n.params()
              if n.param_type(p) != "POINTER"}
    before = {k: v.name if isinstance(v, ombrix.Node) else v for k, v in before.items()}
    links = {(n.name, p): n.link_of(p) for n in scene.nodes() for p in n.params()}
    links = {k: (v[0].name, v[1]) for k, v in links.items() if v}
    first = scene.render()
    scene.close()
    with ombrix.Session() as again:
        again.load(path)
        for (name, p), value in before.items():
            got = again.node(name)[p]
            if isinstance(got, ombrix.Node):
                assert got.name == value, (name, p)
            elif isinstance(value, np.ndarray):
                assert np.array_equal(got, value), (name, p)
            else:
                assert got == value, (name, p)
        got_links = {(n.name, p): n.link_of(p) for n in again.nodes() for p in n.params()}
        assert {k: (v[0].name, v[1]) for k, v in got_links.items() if v} == links
        second = again.render()
        assert np.array_equal(first["RGBA"], second["RGBA"])


def test_scene_that_cannot_be_written_says_what_and_writes_nothing(session, tmp_path):
    # A node left without a name gets one ("flat#1") that a link cannot spell.
    session.load_string("lambert { name paint }\nflat { color 1 0 0 }")
    unnamed = [n for n in session.nodes("flat")][0]
    session.node("paint").link("Kd_color", unnamed)
    path = tmp_path / "out.ass"
    with pytest.raises(ombrix.Error, match="'Kd_color': it is linked to '%s'" % unnamed.name):
        session.write_scene(path)
    assert not list(tmp_path.iterdir())

"""Sessions, plug-ins, scene loading, node look-ups, node types and the
messages of the renderer."""
import logging

import pytest

import ombrix


def test_second_session_raises_until_the_first_closes():
    with ombrix.Session() as first:
        with pytest.raises(ombrix.Error, match="a session is open already"):
            ombrix.Session()
        node = first.options
    assert not first.is_open
    with pytest.raises(ombrix.Error, match="session is closed"):
        node["xres"]
    with pytest.raises(ombrix.Error, match="session is closed"):
        first.node("options")
    with ombrix.Session() as second:  # a new one opens once the first is closed
        assert second.options["xres"] == 320
        with pytest.raises(ombrix.Error, match="session is closed"):
            node["xres"] = 3  # a node of the old session stays refused


def test_plugins_from_the_build_the_path_and_the_argument(monkeypatch, tmp_path):
    with ombrix.Session() as s:
        assert s.node_type("ombrix_uber").source.endswith("ombrix_shaders.so")
    with ombrix.Session(default_plugins=False) as s:
        assert "ombrix_uber" not in s.node_types()
    lib = ombrix.default_plugin_dir()
    monkeypatch.setenv("OMBRIX_PLUGIN_PATH", lib)
    with ombrix.Session(default_plugins=False) as s:
        assert "ombrix_bake" in s.node_types()
    monkeypatch.delenv("OMBRIX_PLUGIN_PATH")
    with ombrix.Session(default_plugins=False, plugins=[lib + "/ombrix_shaders.so"]) as s:
        assert "ombrix_mix" in s.node_types()
    bad = tmp_path / "not_a_plugin.so"
    bad.write_text("nothing")
    with pytest.raises(ombrix.Error, match="not_a_plugin.so"):
        ombrix.Session(plugins=[bad])
    assert not ombrix._ombrix.session_open()


def test_load_errors_name_file_and_line(session, tmp_path):
    scene = tmp_path / "broken.ass"
    scene.write_text("options { xres 4 }\nflat { name a color 1 1 }\n}\n")
    with pytest.raises(ombrix.Error, match=r"broken\.ass.*3"):
        session.load(scene)
    with pytest.raises(ombrix.Error, match="missing.ass"):
        session.load(tmp_path / "missing.ass")
    with pytest.raises(ombrix.Error, match="<mine>"):
        session.load_string("flat { name b color }}", name="<mine>")


def test_nodes_lookup_create_and_iterate(session):
    session.load_string("flat { name red color 1 0 0 }\nlambert { name l }\n"
                        "sphere { name ball shader red }")
    red = session.node("red")
    assert (red.name, red.type, red.kind) == ("red", "flat", "shader")
    assert session["red"] == red and "red" in session and "blue" not in session
    with pytest.raises(ombrix.Error, match="no node named 'blue'"):
        session.node("blue")
    made = session.create("lambert", "made one")
    assert session.node("made one") == made and made["Kd"] == pytest.approx(0.8)
    with pytest.raises(ombrix.Error, match="exists already"):
        session.create("flat", "red")
    with pytest.raises(ombrix.Error, match="no node type named 'flatt'"):
        session.create("flatt", "x")
    assert {n.name for n in session.nodes("lambert")} == {"l", "made one"}
    assert {n.name for n in session.nodes("shader")} == {"red", "l", "made one"}
    assert "options" in {n.type for n in session.nodes()}
    assert session.node("ball")["shader"] == red


def test_node_types_carry_defaults_ranges_and_descriptions(session):
    types = session.node_types()
    assert {"options", "flat", "ombrix_uber", "ombrix_bake"} <= set(types)
    options = types["options"]
    assert options.kind == "options" and options.desc == "render options"
    assert options.params["xres"].default == 320 and options.params["xres"].min == 1
    assert options.params["filter"].choices == ["box", "gaussian"]
    uber = session.node_type("ombrix_uber")
    assert uber.kind == "shader" and uber.output == "RGBA"
    d_scale = uber.params["d_scale"]
    assert d_scale.type == "FLOAT" and d_scale.default == pytest.approx(0.8)
    assert d_scale.min == 0 and d_scale.softmax == 1
    mesh = types["polymesh"]
    assert mesh.params["vlist"].array_type == "POINT"
    with pytest.raises(ombrix.Error, match="no node type named"):
        session.node_type("nothing")


def test_messages_go_to_logging_or_a_callback(caplog):
    with caplog.at_level(logging.INFO, logger="ombrix"):
        with ombrix.Session() as s:
            s.load_string("flat { name a colr 1 0 0 }")
    warnings = [r for r in caplog.records if r.name == "ombrix" and r.levelno == logging.WARNING]
    assert any("did you mean 'color'" in r.getMessage() for r in warnings)
    assert any("loaded" in r.getMessage() for r in caplog.records if r.levelno == logging.INFO)

    got = []
    previous = ombrix.set_message_callback(lambda severity, text: got.append((severity, text)))
    try:
        with ombrix.Session() as s:
            s.load_string("flat { name a colr 1 0 0 }")
    finally:
        ombrix.set_message_callback(previous)
    assert (ombrix.WARNING, ) == tuple({sev for sev, t in got if "colr" in t})


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_failing_message_callback_does_not_break_the_session():
    def boom(severity, text):
        raise RuntimeError("callback broke")

    previous = ombrix.set_message_callback(boom)
    try:
        with ombrix.Session() as s:
            s.load_string("flat { name a colr 1 0 0 }")
            assert s.node("a").type == "flat"
    finally:
        ombrix.set_message_callback(previous)

"""Scenes, renders and bakes of the ombrix renderer from Python.

    import ombrix
    with ombrix.Session() as s:
        s.load("scenes/showcase.ass")
        s.node("options")["AA_samples"] = 2
        image = s.render()                 # {"RGBA": h x w x 4 float32, channel: h x w x 3}
        ombrix.write("out/showcase.exr", image)

Only one session is open at a time (the renderer holds one scene); a second
one raises ombrix.Error until the first is closed.
"""
import os
import tempfile

from . import _ombrix
from ._ombrix import (DEBUG, ERROR, INFO, WARNING, Error, Node, set_message_callback,
                      set_message_level)

__all__ = ["Session", "Node", "Image", "NodeType", "ParamInfo", "Error", "write",
           "set_message_callback", "set_message_level", "default_plugin_dir",
           "DEBUG", "INFO", "WARNING", "ERROR"]


def default_plugin_dir():
    """The plug-in folder of the build or install this package belongs to: in
    a build, the lib/ folder two levels above the package (build/python/ombrix
    -> build/lib); installed, the lib/ folder the package sits in
    (PREFIX/lib/python/ombrix -> PREFIX/lib)."""
    here = os.path.dirname(os.path.abspath(__file__))
    up = os.path.normpath(os.path.join(here, os.pardir, os.pardir))
    if os.path.basename(up) == "lib" and os.path.exists(os.path.join(up, "libombrix_render.so")):
        return up
    return os.path.join(up, "lib")


class Image(dict):
    """A rendered image: channel name -> float32 array (height x width x
    components), "RGBA" for the beauty. The pixels held are a rectangle of the
    full frame: `x`, `y` give its corner, `full_width`, `full_height` the frame."""

    def __init__(self, planes=(), x=0, y=0, full_width=None, full_height=None,
                 interrupted=False, buckets_done=0, buckets=0, dropped_samples=0,
                 seconds=0.0, header=None):
        super().__init__(planes)
        height, width = self["RGBA"].shape[:2] if "RGBA" in self else (0, 0)
        self.x, self.y = x, y
        self.full_width = width if full_width is None else full_width
        self.full_height = height if full_height is None else full_height
        self.interrupted = interrupted
        self.buckets_done, self.buckets = buckets_done, buckets
        self.dropped_samples = dropped_samples
        self.seconds = seconds
        self.header = dict(header or {})

    @property
    def window(self):
        """(x, y, full_width, full_height)."""
        return (self.x, self.y, self.full_width, self.full_height)


def _meta_value(text):
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        return text[1:-1]
    if text in ("true", "false"):
        return text == "true"
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


class ParamInfo:
    """A parameter that a node type declares: its type, default, choices
    (enums) and metadata (`desc`, `min`, `max`, `softmin`, `softmax`, `page`...)."""

    def __init__(self, d):
        self.name = d["name"]
        self.type = d["type"]
        self.index = d["index"]
        self.default = d["default"]
        self.default_text = d["default_text"]
        self.array_type = d.get("array_type")
        self.choices = list(d["choices"])
        self.metadata = {k: _meta_value(v) for k, v in d["metadata"]}

    desc = property(lambda self: self.metadata.get("desc"))
    min = property(lambda self: self.metadata.get("min"))
    max = property(lambda self: self.metadata.get("max"))
    softmin = property(lambda self: self.metadata.get("softmin"))
    softmax = property(lambda self: self.metadata.get("softmax"))
    page = property(lambda self: self.metadata.get("page"))

    def __repr__(self):
        return "<ombrix.ParamInfo %s %s = %r>" % (self.type, self.name, self.default)


class NodeType:
    """A registered node type: `kind` ("shader", "camera"...), `output` type,
    `source` ("built-in" or the plug-in's path), `metadata` and `params`
    (name -> ParamInfo, in declaration order)."""

    def __init__(self, d):
        self.name = d["name"]
        self.kind = d["kind"]
        self.output = d["output"]
        self.source = d["source"]
        self.metadata = {k: _meta_value(v) for k, v in d["metadata"]}
        self.params = {p["name"]: ParamInfo(p) for p in d["params"]}

    desc = property(lambda self: self.metadata.get("desc"))

    def __repr__(self):
        return "<ombrix.NodeType %s '%s'>" % (self.kind, self.name)


class Session(_ombrix._Session):
    """The renderer's universe: the node types (built-in and plug-ins) and one
    scene. Plug-ins come from the build's lib/ folder, then OMBRIX_PLUGIN_PATH
    (':'-separated), then `plugins` (libraries or folders), as for the
    command-line renderer. Use it in a with block, or call close()."""

    def __init__(self, plugins=None, default_plugins=True):
        folder = default_plugin_dir() if default_plugins else ""
        if folder and not os.path.isdir(folder):
            folder = ""
        super().__init__(folder, [os.fspath(p) for p in (plugins or [])])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def load(self, path):
        """Loads a scene file into the session (more than one may be loaded)."""
        super().load(os.fspath(path))

    def write_scene(self, path):
        """Writes the scene as a scene file: every node with the parameters that
        differ from their defaults, links as node names. Raises ombrix.Error,
        writing nothing, when a value has no scene-file form (a pointer...)."""
        text = self.scene_text()
        path = os.fspath(path)
        folder = os.path.dirname(os.path.abspath(path))
        fd, tmp = tempfile.mkstemp(prefix=".ombrix-", suffix=".ass", dir=folder)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(text)
            os.replace(tmp, path)
        except BaseException:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise

    def render(self, channels=None, region=None, threads=None, progress=None, udim=None):
        """Renders through the options' camera and returns an Image.

        channels: the output channels to keep (None: all registered ones; an
        unknown name raises). region: (x0, y0, x1, y1), inclusive pixel bounds
        of the full frame. threads: render threads for this render (0: all).
        progress: progress(fraction) called from the render thread that
        reports. udim: the UV tile a bake camera bakes. Ctrl-C (or progress
        raising KeyboardInterrupt) stops handing out buckets; the running ones
        finish, then KeyboardInterrupt is raised with the finished buckets as
        its `image` attribute."""
        try:
            planes, meta = self._render(channels, region, threads, progress, udim)
        except KeyboardInterrupt as e:
            partial = getattr(e, "ombrix_partial", None)
            if partial is not None:
                e.image = Image(partial[0], **partial[1])
                del e.ombrix_partial
            raise
        return Image(planes, **meta)

    def bake_tiles(self, **render_args):
        """Bakes every UV tile (1001...) that the bake camera's mesh covers:
        {tile: Image}, one render per tile, as `-o name.<UDIM>.exr` does."""
        tiles = self.udim_tiles()
        if not tiles:
            camera = self.options["camera"]
            raise Error("the bake camera's mesh '%s' has no UVs in any tile (1001 to 9999); "
                        "nothing to bake" % (camera["input_object"] if camera else ""))
        return {tile: self.render(udim=tile, **render_args) for tile in tiles}

    def node_types(self):
        """Every registered node type: name -> NodeType."""
        return {d["name"]: NodeType(d) for d in self._node_types()}

    def node_type(self, name):
        return NodeType(self._node_type(name))

    def __getitem__(self, name):
        return self.node(name)

    def __contains__(self, name):
        return self.has_node(name)


def write(path, image, half=False, compression="zip", channels=None):
    """Writes an image (an Image or a dict of planes with "RGBA") through the
    renderer's writers, in the format of the extension: EXR holds every
    channel (or `channels`), in half floats with `half`; other formats the
    beauty."""
    x, y = getattr(image, "x", 0), getattr(image, "y", 0)
    fw, fh = getattr(image, "full_width", 0), getattr(image, "full_height", 0)
    header = getattr(image, "header", {})
    _ombrix._write(os.fspath(path), dict(image), x, y, fw, fh, bool(half), compression,
                   list(channels or []), dict(header))

#!/usr/bin/env python3
"""Checks the node metadata files against the node types a build declares.

    scripts/check_mtd.py [build/bin/ombrix-render]

Reads source/ombrix_shaders.mtd (the plug-in's node types) and
renderer/builtin_nodes.mtd (the renderer's built-in ones), checks their
syntax, and holds them against `ombrix-render --info`: every node type of
each kind must have a [node] section with a desc, every parameter an [attr]
with a desc, and no section may name a type or parameter that does not
exist. label.N is allowed on INT parameters only, linkable on shader
parameters only. Prints every problem and exits 1 if there is any.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FILES = {
    "plug-in": os.path.join(ROOT, "source", "ombrix_shaders.mtd"),
    "built-in": os.path.join(ROOT, "renderer", "builtin_nodes.mtd"),
}

STRING = re.compile(r'^"((?:[^"\\]|\\.)*)"$')
NUMBER = re.compile(r"^-?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?$")
KEYS = {"desc": "string", "page": "string", "softmin": "number", "softmax": "number",
        "linkable": "bool"}
LABEL = re.compile(r"^label\.(-?\d+)$")
NODE_ONLY_KEYS = {"desc"}


def parse(path, problems):
    """{node: {"keys": {...}, "attrs": {attr: {...}}}} in file order."""
    nodes = {}
    node = attr = None
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.strip()
            where = f"{os.path.relpath(path, ROOT)}:{lineno}"
            if not line or line.startswith("#"):
                continue
            m = re.match(r"^\[(node|attr) ([A-Za-z_][A-Za-z0-9_]*)\]$", line)
            if m:
                kind, name = m.groups()
                if kind == "node":
                    if name in nodes:
                        problems.append(f"{where}: node {name} appears twice")
                    node, attr = name, None
                    nodes[name] = {"keys": {}, "attrs": {}, "line": where}
                else:
                    if node is None:
                        problems.append(f"{where}: [attr {name}] before any [node]")
                        continue
                    if name in nodes[node]["attrs"]:
                        problems.append(f"{where}: {node}.{name} appears twice")
                    attr = name
                    nodes[node]["attrs"][name] = {"line": where}
                continue
            if node is None:
                problems.append(f"{where}: a line before any [node]: {line}")
                continue
            parts = line.split(None, 1)
            if len(parts) != 2:
                problems.append(f"{where}: expected 'key value': {line}")
                continue
            key, value = parts
            label = LABEL.match(key)
            kind = "string" if label else KEYS.get(key)
            if kind is None:
                problems.append(f"{where}: unknown key {key}")
                continue
            if attr is None and key not in NODE_ONLY_KEYS:
                problems.append(f"{where}: key {key} on a node; it belongs to a parameter")
                continue
            if kind == "string":
                m = STRING.match(value)
                if not m:
                    problems.append(f"{where}: {key} wants a quoted string: {value}")
                    continue
                parsed = re.sub(r"\\(.)", r"\1", m.group(1))
                if not parsed.strip():
                    problems.append(f"{where}: {key} is empty")
            elif kind == "number":
                if not NUMBER.match(value):
                    problems.append(f"{where}: {key} wants a number: {value}")
                    continue
                parsed = float(value)
            else:
                if value not in ("true", "false"):
                    problems.append(f"{where}: {key} wants true or false: {value}")
                    continue
                parsed = value == "true"
            target = nodes[node]["attrs"][attr] if attr else nodes[node]["keys"]
            if key in target:
                problems.append(f"{where}: {key} given twice")
            target[key] = parsed
    return nodes


def info(renderer, *args):
    out = subprocess.run([renderer, "--info", *args], capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


def node_types(renderer):
    """{name: (kind, source)} where source is "built-in" or "plug-in"."""
    types = {}
    for line in info(renderer)[1:]:
        cols = line.split()
        if len(cols) >= 4:
            types[cols[0]] = (cols[1], "built-in" if cols[3] == "built-in" else "plug-in")
    return types


def parameters(renderer, name):
    """{param: (type, {"min": x, "max": y, ...})} from --info NAME."""
    params = {}
    for line in info(renderer, name):
        # A parameter's row: its index right-aligned in the column after two
        # spaces (descriptions and labels below it are indented further).
        m = re.match(r"^  [ \d]{4}\d  (\S+) +(\S+)", line)
        if m:
            ranges = {k: float(v) for k, v in re.findall(r"\b(min|max|softmax)=(\S+)", line)}
            params[m.group(2)] = (m.group(1), ranges)
    return params


def main():
    renderer = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin",
                                                                   "ombrix-render")
    problems = []
    types = node_types(renderer)
    for source, path in FILES.items():
        nodes = parse(path, problems)
        wanted = {n for n, (_, s) in types.items() if s == source}
        for name in sorted(wanted - nodes.keys()):
            problems.append(f"{os.path.relpath(path, ROOT)}: no [node {name}]")
        for name in sorted(nodes.keys() - wanted):
            problems.append(f"{nodes[name]['line']}: {name} is not a {source} node type")
        for name in sorted(wanted & nodes.keys()):
            node = nodes[name]
            if "desc" not in node["keys"]:
                problems.append(f"{node['line']}: node {name} has no desc")
            params = parameters(renderer, name)
            for p in params:
                if p not in node["attrs"]:
                    problems.append(f"{node['line']}: no [attr {p}] for {name}")
            for p, keys in node["attrs"].items():
                where = keys["line"]
                if p not in params:
                    problems.append(f"{where}: {name} has no parameter {p}")
                    continue
                if "desc" not in keys:
                    problems.append(f"{where}: {name}.{p} has no desc")
                ptype, declared = params[p]
                if any(LABEL.match(k) for k in keys) and ptype != "INT":
                    problems.append(f"{where}: labels on {name}.{p}, which is {ptype}")
                if "linkable" in keys and types[name][0] != "shader":
                    problems.append(f"{where}: linkable on {name}.{p}, not a shader parameter")
                lo, hi = keys.get("softmin"), keys.get("softmax")
                if lo is not None and hi is not None and not lo < hi:
                    problems.append(f"{where}: softmin {lo} is not below softmax {hi}")
                # A slider reaches no further than the hard range the node declares.
                for v in (lo, hi):
                    if v is None:
                        continue
                    if "min" in declared and v < declared["min"] or \
                            "max" in declared and v > declared["max"]:
                        problems.append(f"{where}: slider bound {v:g} lies outside the declared "
                                        f"range of {name}.{p}")
    for p in problems:
        print(p)
    if not problems:
        print("node metadata: every node type and parameter is described")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

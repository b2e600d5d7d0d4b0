#!/usr/bin/env python3
"""Renders the showcase from Python and with the command line, alternately,
in one run, and compares the times side by side.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_python.py [--reps N] [--build build]

Each repetition runs both in fresh processes, the order alternating: the
command line as `ombrix-render scenes/showcase.ass -o OUT.exr`, Python as a
script that opens a session, loads the scene, renders and writes the same
EXR. Both are timed from outside (process start to exit, the interpreter's
start-up and NumPy's import included), and inside: the render alone (the
command line's "render: ... N s" line; Python's Image.seconds).
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir))

PY_SCRIPT = r"""
import sys, ombrix
with ombrix.Session() as s:
    s.load(sys.argv[1])
    image = s.render()
    ombrix.write(sys.argv[2], image)
    print("render-seconds", image.seconds)
"""


def run(cmd, env):
    start = time.perf_counter()
    r = subprocess.run(cmd, cwd=ROOT, env=env, capture_output=True, text=True)
    wall = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), r.stderr))
    return wall, r.stdout + r.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=6)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--scene", default="scenes/showcase.ass")
    args = ap.parse_args()
    env = dict(os.environ, PYTHONPATH=os.path.join(args.build, "python"))
    out = tempfile.mkdtemp(prefix="bench_python.")
    cli_cmd = [os.path.join(args.build, "bin", "ombrix-render"), args.scene, "-o",
               os.path.join(out, "cli.exr")]
    py_cmd = ["/usr/bin/python3", "-c", PY_SCRIPT, args.scene, os.path.join(out, "py.exr")]
    walls = {"cli": [], "python": []}
    renders = {"cli": [], "python": []}
    for rep in range(args.reps):
        order = ["cli", "python"] if rep % 2 == 0 else ["python", "cli"]
        for which in order:
            wall, text = run(cli_cmd if which == "cli" else py_cmd, env)
            walls[which].append(wall)
            if which == "cli":
                m = re.search(r"render: \d+x\d+ pixels.* ([\d.]+) s", text)
            else:
                m = re.search(r"render-seconds ([\d.]+)", text)
            renders[which].append(float(m.group(1)) if m else float("nan"))
    print("%-28s %12s %12s %8s" % ("showcase, %d repetitions" % args.reps, "command line",
                                      "Python", "ratio"))
    for label, data in (("process, median s", walls), ("render alone, median s", renders)):
        c, p = statistics.median(data["cli"]), statistics.median(data["python"])
        print("%-28s %12.3f %12.3f %8.3f" % (label, c, p, p / c))
    for label, data in (("process, min s", walls), ("render alone, min s", renders)):
        c, p = min(data["cli"]), min(data["python"])
        print("%-28s %12.3f %12.3f %8.3f" % (label, c, p, p / c))


if __name__ == "__main__":
    main()

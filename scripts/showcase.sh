#!/usr/bin/env bash
# Installs, builds and renders the showcase scene to out/showcase.exr and .png.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" "$root/build"
mkdir -p "$root/out"
cd "$root"
build/bin/ombrix-render scenes/showcase.ass -o out/showcase.exr -o out/showcase.png "$@"

#!/usr/bin/env bash
# Writes the node reference, docs/nodes/: one page per node type
# (TYPE.md) and an index (README.md), from what a build's ombrix-render
# lists with --format markdown: the built-in types and the plug-in's, with
# their metadata files.
#
#   scripts/node_docs.sh [BUILD_DIR]           rewrite docs/nodes/
#   scripts/node_docs.sh --check [BUILD_DIR]   exit 1 when docs/nodes/ differs
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
check=0
if [[ "${1:-}" == "--check" ]]; then
  check=1
  shift
fi
build="${1:-$root/build}"
render="$build/bin/ombrix-render"
[[ -x "$render" ]] || { echo "node_docs: no $render (build first)" >&2; exit 2; }

# Only the build's own plug-ins: the lib folder beside its bin folder.
unset OMBRIX_PLUGIN_PATH
info() { "$render" -v 1 --info "$@"; }

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
info --format markdown > "$out/README.md"
info | awk 'NR > 1 { print $1 }' | while read -r type; do
  info "$type" --format markdown > "$out/$type.md"
done

docs="$root/docs/nodes"
if (( check )); then
  if ! diff -ru "$docs" "$out" > "$out.diff" 2>&1; then
    cat "$out.diff"
    rm -f "$out.diff"
    echo "docs/nodes/ is not what the node metadata gives: run scripts/node_docs.sh" >&2
    exit 1
  fi
  rm -f "$out.diff"
  echo "docs/nodes/ is up to date"
  exit 0
fi
rm -rf "$docs"
mkdir -p "$docs"
cp "$out"/*.md "$docs/"
echo "wrote $(ls "$docs" | wc -l) pages to docs/nodes/"

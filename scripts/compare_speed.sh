#!/usr/bin/env bash
# Times the tracing of a scene with two builds of the renderer, taking
# turns (old, new, old, new, ...) so that both see the same machine load,
# and prints each run's trace time, the medians and their ratio.
#
#   scripts/compare_speed.sh OLD_BUILD_DIR NEW_BUILD_DIR SCENE [RUNS] [-- RENDER_ARGS...]
set -euo pipefail
old="$1" new="$2" scene="$3" runs="${4:-5}"
shift $(( $# < 4 ? $# : 4 ))
[ "${1:-}" = "--" ] && shift
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
traced() {  # the "traced in X s" figure of one render with build $1
  local dir="$1"
  shift
  "$dir/bin/ombrix-render" "$scene" -v 3 -o "$out/image.exr" "$@" 2>&1 |
    sed -n 's/.*statistics: .*traced in \([0-9.]*\) s.*/\1/p' | head -1
}
olds=() news=()
for ((i = 0; i < runs; ++i)); do
  olds+=("$(traced "$old" "$@")")
  news+=("$(traced "$new" "$@")")
  echo "run $((i + 1)): old ${olds[-1]} s, new ${news[-1]} s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
mo=$(median "${olds[@]}") mn=$(median "${news[@]}")
echo "median: old $mo s, new $mn s, old / new = $(awk -v a="$mo" -v b="$mn" 'BEGIN {printf "%.2f", a / b}')"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

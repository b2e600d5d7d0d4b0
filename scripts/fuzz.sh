#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each on its saved corpus for a
# bounded time. A crash, a leak, a timeout or an input that takes more than
# the memory limit stops the run with a non-zero exit; the input is saved in
# build-fuzz/findings/ and belongs in fuzz/regressions/HARNESS/ once mended.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_HARNESS] [HARNESS...]
#   HARNESS: scene, obj, texture (default: all three), 60 s each by default.
# Environment: FUZZ_JOBS, parallel fuzzing processes per harness (default 1);
#   FUZZ_SEED, the mutations' seed (default: a new one each run; CI fixes it
#   so that a run tries the same inputs every time); FUZZ_RUNS, at most this
#   many inputs per harness (default: as many as the time allows);
#   FUZZ_BUILD, the build folder (default build-fuzz).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(scene obj texture)
jobs="${FUZZ_JOBS:-1}"
build="${FUZZ_BUILD:-$root/build-fuzz}"

"$root/scripts/setup.sh"
# clang and its runtimes (libFuzzer, the sanitizers).
missing=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOMBRIX_BUILD_FUZZERS=ON -DOMBRIX_BUILD_TESTS=OFF -DOMBRIX_BUILD_BENCH=OFF >/dev/null
mkdir -p "$build"
if ! cmake --build "$build" -j "$(nproc)" --target fuzz_scene fuzz_obj fuzz_texture >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log" >&2
  exit 1
fi

# The runtime is a shared library loaded with the program's own (so that the
# renderer library and the plug-in share it), not ahead of every other one.
# intercept_tls_get_addr=0: see .ci/run (a thread-local block of a dlopen'ed
# library is otherwise misread by the leak check at exit).
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1}:detect_leaks=1:verify_asan_link_order=0:intercept_tls_get_addr=0"
export LSAN_OPTIONS="suppressions=$root/.ci/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

declare -A maxlen=([scene]=8192 [obj]=8192 [texture]=65536)
declare -A dict=([scene]=scene.dict [obj]=obj.dict [texture]=)
status=0
for h in "${harnesses[@]}"; do
  exe="$build/bin/fuzz_$h"
  [ -x "$exe" ] || { echo "fuzz.sh: no harness '$h'" >&2; exit 2; }
  # New inputs go to the build's copy of the corpus; the saved corpus and
  # the regression cases are read only.
  work="$build/corpus/$h"
  logs="$build/logs/$h"
  mkdir -p "$work" "$logs" "$build/findings"
  args=(-max_total_time="$seconds" -timeout=120 -rss_limit_mb=2048 -max_len="${maxlen[$h]}"
        -print_final_stats=1 -artifact_prefix="$build/findings/$h-")
  [ -z "${dict[$h]}" ] || args+=(-dict="$root/fuzz/${dict[$h]}")
  [ -z "${FUZZ_SEED:-}" ] || args+=(-seed="$FUZZ_SEED")
  [ -z "${FUZZ_RUNS:-}" ] || args+=(-runs="$FUZZ_RUNS")
  # The image library's PNG reader leaks its error text when libpng gives up
  # on a damaged file (a jump past the string); that is not the renderer's
  # to mend, and the stacks of such leaks are too short to suppress. Neither
  # libFuzzer nor the sanitizer at exit looks for leaks in this harness.
  asan="$ASAN_OPTIONS"
  [ "$h" != texture ] || { args+=(-detect_leaks=0); asan="$ASAN_OPTIONS:detect_leaks=0"; }
  # Plain images up to 4096 x 4096 have MIP levels made in memory, and the
  # sanitizer holds freed memory for a while: the texture harness may grow
  # past 2 GB in all, while no single allocation may pass 2 GB.
  [ "$h" != texture ] || args+=(-rss_limit_mb=4096 -malloc_limit_mb=2048)
  if [ "$jobs" -gt 1 ]; then
    args+=(-jobs="$jobs" -workers="$jobs")
  fi
  echo "== fuzz_$h: ${seconds} s, $jobs process(es)"
  if (cd "$logs" && ASAN_OPTIONS="$asan" "$exe" "${args[@]}" "$work" "$root/fuzz/corpus/$h" "$root/fuzz/regressions/$h" \
        >"$logs/main.log" 2>&1); then
    :
  else
    status=1
    echo "fuzz_$h: FOUND A FAILURE (see $logs and $build/findings)" >&2
    tail -n 60 "$logs"/*.log >&2 || true
  fi
  # The closing statistics of every process: executions and coverage.
  grep -h -E 'stat::number_of_executed_units|stat::peak_rss_mb|DONE|cov:' "$logs"/*.log | tail -n 8 || true
done
exit $status

#!/usr/bin/env bash
# A ThreadSanitizer run: oneTBB built with ThreadSanitizer from Debian's
# source package of the installed version (so that the sanitizer sees the
# synchronisation inside the scheduler), the renderer, the plug-in and the
# tests built with clang and ThreadSanitizer against it, then the tests that
# render on many threads. Embree and OpenImageIO stay Debian's builds; the
# races reported inside them alone are left out (.ci/tsan.supp).
#
# Usage: scripts/tsan.sh [CTEST_REGEX]   (default: the multi-threaded tests)
# On the 15-core development machine, loaded by other work: oneTBB builds in
# about a minute, the project in several, the default tests run in one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TSAN_BUILD:-$root/build-tsan}"
tests="${1:-Render|Determinism|Threads|Thread|Parallel|Region|Cli|Bake|Textures|Sss|Subsurface|Memory}"

"$root/scripts/setup.sh"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
missing=()
for p in clang libclang-rt-14-dev dpkg-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ---- oneTBB with ThreadSanitizer, from the source of the installed version
tbb_version="$(dpkg-query -W -f='${Version}' libtbb-dev)"
tbb_prefix="$build/onetbb-install"
if [ ! -f "$tbb_prefix/.built-$tbb_version" ]; then
  src="$build/onetbb-source"
  rm -rf "$src"
  mkdir -p "$src"
  if ! (cd "$src" && apt-get source --download-only "onetbb=$tbb_version" >/dev/null 2>&1); then
    # The source indexes are not configured by default: add them for the
    # same archives as the binary packages.
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      sed 's/^Types: deb$/Types: deb-src/' "$f" | $sudo tee "/etc/apt/sources.list.d/ombrix-src-$(basename "$f")" >/dev/null
    done
    $sudo apt-get update -qq
    (cd "$src" && apt-get source --download-only "onetbb=$tbb_version" >/dev/null)
  fi
  (cd "$src" && dpkg-source -x --no-check ./*.dsc tree >/dev/null)
  CC=clang CXX=clang++ cmake -S "$src/tree" -B "$build/onetbb-build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTBB_SANITIZE=thread -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBB_STRICT=OFF \
    -DCMAKE_INSTALL_PREFIX="$tbb_prefix" >/dev/null
  cmake --build "$build/onetbb-build" -j "$(nproc)" >/dev/null
  cmake --install "$build/onetbb-build" >/dev/null
  touch "$tbb_prefix/.built-$tbb_version"
fi

# ---- the project with ThreadSanitizer, against that oneTBB
# The programs and libraries find the instrumented libtbb by their own run
# path; Embree and OpenImageIO, which load libtbb by its soname, then share
# it. (On the library path it would also reach uninstrumented programs
# that the tests run, such as maketx, which cannot load it.)
CC=clang CXX=clang++ cmake -S "$root" -B "$build/project" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOMBRIX_BUILD_BENCH=OFF -DOMBRIX_TSAN=ON -DCMAKE_PREFIX_PATH="$tbb_prefix" \
  -DTBB_DIR="$tbb_prefix/lib/cmake/TBB" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-rpath,$tbb_prefix/lib" \
  -DCMAKE_SHARED_LINKER_FLAGS="-Wl,-rpath,$tbb_prefix/lib" \
  -DCMAKE_MODULE_LINKER_FLAGS="-Wl,-rpath,$tbb_prefix/lib" >/dev/null
cmake --build "$build/project" -j "$(nproc)" >/dev/null

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/.ci/tsan.supp"
# Left out: the plug-in boundary test reads gcc's wording of a missing
# header; the interrupt test's second signal is re-raised by the sanitizer's
# own handler, which does not end the program the same way.
ctest --test-dir "$build/project" --output-on-failure -j "$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))" \
  -R "$tests" -E 'PluginSeesOnlyTheRendererInterface|Cli.InterruptWritesTheFinishedBuckets' \
  --timeout 3000

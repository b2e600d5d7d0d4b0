// The cost of the renderer's own outputs: the showcase rendered and
// streamed to an EXR file with its registered channels, and again with
// Z, N, P and the three ID mattes as well, the two renders alternated
// within each iteration so that both see the same machine load. Reports the
// seconds of each and their ratio.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "render_api.h"
#include "render_host.h"

namespace {

// One render of the loaded scene streamed to `path`, keeping `names`; its
// seconds.
double renderTo(const std::string& path, const std::vector<std::string>& names) {
  const auto start = std::chrono::steady_clock::now();
  host::Image shape;
  std::unique_ptr<host::ImageStream> st;
  host::RenderControl control;
  control.channels = &names;
  control.rows = [&](const host::Image& rows) {
    if (!st) st = std::make_unique<host::ImageStream>(path, shape);
    return st->write(rows);
  };
  if (!host::render(&shape, nullptr, control) || !st || !st->finish(&shape.header)) return -1.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ShowcaseOutputs(benchmark::State& state) {
  if (::chdir(OMBRIX_SOURCE_DIR) != 0) {  // the light map's path is relative to it
    state.SkipWithError("cannot enter the source folder");
    return;
  }
  host::setMessageLevel(AI_SEVERITY_WARNING);
  AiBegin();
  host::loadPlugins(OMBRIX_PLUGIN_FILE);
  if (!host::loadScene("scenes/showcase.ass") || !host::prepareScene()) {
    state.SkipWithError("cannot load the showcase");
    AiEnd();
    return;
  }
  const std::vector<std::string> plain = host::registeredChannels();
  std::vector<std::string> all = plain;
  for (const char* n : {"Z", "N", "P", "crypto_object", "crypto_material", "crypto_asset"})
    all.push_back(n);
  char path[] = "/tmp/ombrix_bench_outputs_XXXXXX.exr";
  const int fd = ::mkstemps(path, 4);
  if (fd >= 0) ::close(fd);
  renderTo(path, all);  // warms the caches and the threads
  double plainSeconds = 0.0, allSeconds = 0.0;
  for (auto _ : state) {
    plainSeconds += renderTo(path, plain);
    allSeconds += renderTo(path, all);
  }
  std::remove(path);
  AiEnd();
  const double n = static_cast<double>(state.iterations());
  state.counters["without_s"] = plainSeconds / n;
  state.counters["with_s"] = allSeconds / n;
  state.counters["ratio"] = allSeconds / plainSeconds;
}
BENCHMARK(BM_ShowcaseOutputs)->Unit(benchmark::kSecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();

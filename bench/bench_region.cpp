// What splitting a frame into tiles costs: the showcase scene at 160 x 90
// (3 x 3 samples, gaussian filter, buckets of 32), rendered whole and as
// N x N region tiles in the same iteration, on one thread so that the
// figures count work rather than how well a small tile fills the cores.
//
// BM_TilesOverFull/N: "ratio" is the tracing time of all N x N tiles over
// that of the whole frame, and "rays_ratio" the same for the rays traced
// (camera, bounce and shadow rays: the work, free of the machine's load). Tile borders off the bucket grid split buckets,
// and each part traces the filter margin that the whole bucket traced once.
// Scene preparation is left out of both sides.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>

#include "render_api.h"
#include "render_host.h"

namespace {

class Showcase {
 public:
  Showcase() {
    // The scene names its light maps relative to the source tree.
    ok_ = ::chdir(OMBRIX_SOURCE_DIR) == 0;
    AiBegin();
    host::setMessageLevel(AI_SEVERITY_WARNING);
    host::loadPlugins(OMBRIX_PLUGIN_FILE);
    ok_ = ok_ && host::loadScene("scenes/showcase.ass");
    AtNode* o = AiUniverseGetOptions();
    AiNodeSetInt(o, "xres", 160);
    AiNodeSetInt(o, "yres", 90);
    AiNodeSetInt(o, "threads", 1);
    AiNodeSetInt(o, "bucket_size", 32);
    ok_ = ok_ && host::render(&image_);  // the first render builds the scene
  }
  ~Showcase() { AiEnd(); }
  Showcase(const Showcase&) = delete;
  Showcase& operator=(const Showcase&) = delete;

  bool ok() const { return ok_; }

  // Tracing seconds of the region (inclusive bounds; -1 for the whole
  // frame); adds the rays it traced to `rays`.
  double render(int x0, int y0, int x1, int y1, double* rays) {
    AtNode* o = AiUniverseGetOptions();
    AiNodeSetInt(o, "region_min_x", x0);
    AiNodeSetInt(o, "region_min_y", y0);
    AiNodeSetInt(o, "region_max_x", x1);
    AiNodeSetInt(o, "region_max_y", y1);
    host::RenderStats stats;
    if (!host::render(&image_, &stats)) ok_ = false;
    *rays += static_cast<double>(stats.tracedRays + stats.shadowRays);
    return stats.renderSeconds;
  }

 private:
  bool ok_ = false;
  host::Image image_;
};

void BM_TilesOverFull(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Showcase scene;
  if (!scene.ok()) {
    state.SkipWithError("the showcase did not render");
    return;
  }
  double full = 0.0, tiles = 0.0, fullRays = 0.0, tileRays = 0.0;
  for (auto _ : state) {
    full += scene.render(-1, -1, -1, -1, &fullRays);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        tiles += scene.render(160 * i / n, 90 * j / n, 160 * (i + 1) / n - 1,
                              90 * (j + 1) / n - 1, &tileRays);
  }
  if (!scene.ok()) state.SkipWithError("a render failed");
  const double iters = static_cast<double>(state.iterations());
  state.counters["full_s"] = full / iters;
  state.counters["tiles_s"] = tiles / iters;
  state.counters["ratio"] = tiles / full;
  state.counters["rays_ratio"] = tileRays / fullRays;
}

}  // namespace

BENCHMARK(BM_TilesOverFull)->Arg(2)->Arg(3)->Arg(5)->Unit(benchmark::kSecond)->Iterations(3);

BENCHMARK_MAIN();

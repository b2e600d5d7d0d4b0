// The film and the EXR writer: memory held and time taken for N output
// channels of a 2048 x 2048 render, the image held whole and written after
// the render (as with --dilate) against the rows streamed to the file as
// they render (the default), side by side in one run.
//
// The scene is one quad filling an orthographic view, shaded by an
// ombrix_uber with its diffuse layer only and no light (cheap shading, so
// that the film and the writer dominate); the shader registers all of its
// channels, of which the first N are kept and written. "held" is the
// largest heap in use while the render and the write run, above the heap
// before the render.
#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "render_api.h"
#include "render_host.h"

namespace {

size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The largest heap in use between construction and stop(), sampled every
// millisecond.
class HeapPeak {
 public:
  HeapPeak() : base_(heapInUse()), peak_(base_), thread_([this] {
    while (!done_) {
      peak_ = std::max(peak_.load(), heapInUse());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {}
  double stopGB() {
    done_ = true;
    thread_.join();
    peak_ = std::max(peak_.load(), heapInUse());
    return static_cast<double>(peak_ - std::min(peak_.load(), base_)) / 1e9;
  }

 private:
  size_t base_;
  std::atomic<size_t> peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

constexpr int kSize = 2048;

struct Scene {
  Scene() {
    AiBegin();
    host::setMessageLevel(AI_SEVERITY_WARNING);
    host::loadPlugins(OMBRIX_PLUGIN_FILE);
    const std::string text =
        "options { xres " + std::to_string(kSize) + " yres " + std::to_string(kSize) +
        " camera cam AA_samples 1 }\n"
        "ortho_camera { name cam position 0 0 5 look_at 0 0 0 }\n"
        "polymesh { name quad nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3\n"
        "  vlist 4 1 POINT -1 -1 0  1 -1 0  1 1 0  -1 1 0 shader surf }\n"
        "ombrix_uber { name surf r_scale 0 }\n";
    host::loadSceneString(text, "film.ass");
    host::prepareScene();
    channels = host::registeredChannels();
    path = "/tmp/ombrix_bench_film_" + std::to_string(::getpid()) + ".exr";
  }
  ~Scene() {
    std::remove(path.c_str());
    AiEnd();
  }
  std::vector<std::string> channels;
  std::string path;
};

Scene& scene() {
  static Scene s;
  return s;
}

void report(benchmark::State& state, size_t n, double held, double render, double write) {
  state.counters["channels"] = static_cast<double>(n);
  state.counters["held_GB"] = held;
  state.counters["render_s"] = render;
  state.counters["write_s"] = write;
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Arg: the number of channels kept and written.
void BM_FilmWholeThenWrite(benchmark::State& state) {
  Scene& s = scene();
  const size_t n = std::min(static_cast<size_t>(state.range(0)), s.channels.size());
  const std::vector<std::string> keep(s.channels.begin(), s.channels.begin() + n);
  for (auto _ : state) {
    HeapPeak peak;
    const auto t0 = std::chrono::steady_clock::now();
    double render = 0.0;
    {
      host::Image image;
      host::RenderControl control;
      control.channels = &keep;
      if (!host::render(&image, nullptr, control)) state.SkipWithError("render failed");
      render = since(t0);
      if (!host::writeImage(image, s.path, keep)) state.SkipWithError("write failed");
    }
    const double total = since(t0);
    report(state, n, peak.stopGB(), render, total - render);
  }
}

void BM_FilmStreamed(benchmark::State& state) {
  Scene& s = scene();
  const size_t n = std::min(static_cast<size_t>(state.range(0)), s.channels.size());
  const std::vector<std::string> keep(s.channels.begin(), s.channels.begin() + n);
  host::WriteOptions options;
  options.channels = keep;
  for (auto _ : state) {
    HeapPeak peak;
    const auto t0 = std::chrono::steady_clock::now();
    {
      host::Image image;
      std::unique_ptr<host::ImageStream> stream;
      host::RenderControl control;
      control.channels = &keep;
      control.rows = [&](const host::Image& rows) {
        if (!stream) stream.reset(new host::ImageStream(s.path, image, options));
        return stream->write(rows);
      };
      if (!host::render(&image, nullptr, control) || !stream || !stream->finish())
        state.SkipWithError("streamed render failed");
    }
    // Render and write overlap: the total is what a user waits for.
    report(state, n, peak.stopGB(), since(t0), 0.0);
  }
}

// Rendering alone with the same channels traced and none kept, for the
// render time that the two above are compared with.
void BM_FilmRenderOnly(benchmark::State& state) {
  Scene& s = scene();
  static const std::vector<std::string> none;
  for (auto _ : state) {
    HeapPeak peak;
    const auto t0 = std::chrono::steady_clock::now();
    {
      host::Image image;
      host::RenderControl control;
      control.channels = &none;
      if (!host::render(&image, nullptr, control)) state.SkipWithError("render failed");
    }
    report(state, 0, peak.stopGB(), since(t0), 0.0);
  }
  (void)s;
}

}  // namespace

BENCHMARK(BM_FilmRenderOnly)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FilmWholeThenWrite)->Arg(0)->Arg(1)->Arg(8)->Arg(28)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FilmStreamed)->Arg(0)->Arg(1)->Arg(8)->Arg(28)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();

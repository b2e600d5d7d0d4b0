// Texture lookups through AiTextureAccess on one thread: a point lookup (the
// "closest" filter, finest level) against lookups filtered over a footprint,
// round and long (as at a grazing angle), on a mip-mapped 2048 x 2048
// texture. The lookups walk the texture the way neighbouring pixels do, so
// that the texture system's tile cache behaves as in a render. The texture
// is 8-bit sRGB: read through a colour conversion ("auto"), its tiles are
// converted once as the cache reads them, and a lookup should cost what it
// costs unconverted.
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "render_api.h"
#include "render_host.h"

namespace {

constexpr int kSize = 2048;
constexpr int kLookups = 1 << 16;

// The texture, written once per run into a temporary folder that goes at exit.
struct TempTexture {
  std::string dir, path;
  TempTexture() {
    char tmpl[] = "/tmp/ombrix_bench_tex_XXXXXX";
    const char* d = mkdtemp(tmpl);
    dir = d ? d : "";
    path = (d ? dir : std::string("/tmp")) + "/ombrix_bench_checker.tx";
    OIIO::ImageBuf buf(OIIO::ImageSpec(kSize, kSize, 3, OIIO::TypeDesc::UINT8));
    const float dark[] = {0.1f, 0.2f, 0.3f}, light[] = {0.9f, 0.8f, 0.7f};
    OIIO::ImageBufAlgo::checker(buf, 16, 16, 1, dark, light);
    OIIO::ImageBufAlgo::noise(buf, "uniform", 0.0f, 0.1f, false);
    OIIO::ImageSpec config;
    OIIO::ImageBufAlgo::make_texture(OIIO::ImageBufAlgo::MakeTxTexture, buf, path, config);
  }
  ~TempTexture() {
    unlink(path.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
};

const std::string& texturePath() {
  static const TempTexture texture;
  return texture.path;
}

enum Footprint { kPoint, kRound, kLong, kLongBilinear };

// Runs every lookup of one pass; the footprint is four texels across
// (round) or one by sixteen (long, as at a grazing angle), filtered with
// smart bicubic or, the last, bilinear interpolation.
// `space`, when given, is the colour space the texture is read from.
float lookUpAll(host::ShadingPoint& sp, Footprint f, const char* space = nullptr) {
  AtTextureParams tp;
  AiTextureParamsSetDefaults(&tp);
  tp.filter = f == kPoint ? AI_TEXTURE_CLOSEST
                          : f == kLongBilinear ? AI_TEXTURE_BILINEAR : AI_TEXTURE_SMART_BICUBIC;
  const float step = 1.0f / kSize;
  AtShaderGlobals& sg = sp.sg;
  sg.dudx = sg.dudy = sg.dvdx = sg.dvdy = 0.0f;
  if (f == kRound) sg.dudx = sg.dvdy = 4.0f * step;
  if (f == kLong || f == kLongBilinear) {
    sg.dudx = step;
    sg.dvdy = 16.0f * step;
  }
  const char* file = texturePath().c_str();
  float sum = 0.0f;
  for (int i = 0; i < kLookups; ++i) {
    // Rows of 256 pixel steps, one row after another.
    sg.u = 0.1f + static_cast<float>(i % 256) * 3.0f * step;
    sg.v = 0.1f + static_cast<float>(i / 256) * 3.0f * step;
    sum += space ? AiTextureAccessColorSpace(&sg, file, space, &tp, nullptr).r
                 : AiTextureAccess(&sg, file, &tp, nullptr).r;
  }
  return sum;
}

void BM_TextureLookup(benchmark::State& state) {
  AiBegin();
  {
    host::ShadingPoint sp;
    const Footprint f = static_cast<Footprint>(state.range(0));
    lookUpAll(sp, f);  // opens the file and warms the cache
    for (auto _ : state) benchmark::DoNotOptimize(lookUpAll(sp, f));
    state.counters["lookups_per_s"] = benchmark::Counter(
        static_cast<double>(kLookups) * state.iterations(), benchmark::Counter::kIsRate);
  }
  AiEnd();
}

// Point and filtered passes alternating in one loop, so that both see the
// same load: the ratios reported in the README.
void BM_FilteredOverPointRatio(benchmark::State& state) {
  AiBegin();
  {
    host::ShadingPoint sp;
    const Footprint all[] = {kPoint, kRound, kLong, kLongBilinear};
    for (Footprint f : all) lookUpAll(sp, f);
    double seconds[4] = {0.0, 0.0, 0.0, 0.0};
    for (auto _ : state) {
      for (Footprint f : all) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(lookUpAll(sp, f));
        seconds[f] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      }
    }
    const double n = static_cast<double>(kLookups) * state.iterations();
    state.counters["point_ns"] = 1e9 * seconds[kPoint] / n;
    state.counters["round_ns"] = 1e9 * seconds[kRound] / n;
    state.counters["long_ns"] = 1e9 * seconds[kLong] / n;
    state.counters["round_over_point"] = seconds[kRound] / seconds[kPoint];
    state.counters["long_over_point"] = seconds[kLong] / seconds[kPoint];
    state.counters["long_bilinear_ns"] = 1e9 * seconds[kLongBilinear] / n;
    state.counters["long_bilinear_over_point"] = seconds[kLongBilinear] / seconds[kPoint];
  }
  AiEnd();
}

// Filtered lookups of the texture as it is and converted from sRGB,
// alternating in one loop: the ratio reported in the README.
void BM_ConvertedOverPlainRatio(benchmark::State& state) {
  AiBegin();
  {
    host::ShadingPoint sp;
    const Footprint f = static_cast<Footprint>(state.range(0));
    lookUpAll(sp, f);
    lookUpAll(sp, f, "auto");
    double plain = 0.0, converted = 0.0;
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(lookUpAll(sp, f));
      auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(lookUpAll(sp, f, "auto"));
      auto t2 = std::chrono::steady_clock::now();
      plain += std::chrono::duration<double>(t1 - t0).count();
      converted += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(kLookups) * state.iterations();
    state.counters["plain_ns"] = 1e9 * plain / n;
    state.counters["converted_ns"] = 1e9 * converted / n;
    state.counters["converted_over_plain"] = converted / plain;
  }
  AiEnd();
}

BENCHMARK(BM_TextureLookup)
    ->Arg(kPoint)
    ->Arg(kRound)
    ->Arg(kLong)
    ->Arg(kLongBilinear)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilteredOverPointRatio)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_ConvertedOverPlainRatio)
    ->Arg(kRound)
    ->Arg(kLong)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

}  // namespace

BENCHMARK_MAIN();

// Camera rays through the host renderer against a bare Embree loop over the
// same mesh and the same rays, in one run.
//
// The mesh is a displaced grid of about one million triangles that fills the
// view; the host shades every hit with the built-in flat shader. Both sides
// use every core. The figure to read is the ratio of the two ray rates.
#include <embree3/rtcore.h>
#include <tbb/parallel_for.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "bench_support.h"
#include "render_api.h"
#include "render_host.h"

namespace {

constexpr int kGrid = 708;  // 2 * 708 * 708 = 1,002,528 triangles
constexpr int kWidth = 1024;
constexpr int kHeight = 1024;
constexpr float kFovDeg = 60.0f;
constexpr float kCamZ = 1.2f;

struct Mesh {
  std::vector<float> vertices;     // x, y, z
  std::vector<unsigned> indices;   // 3 per triangle
};

const Mesh& mesh() {
  static const Mesh m = [] {
    Mesh out;
    const int n = kGrid;
    out.vertices.reserve(static_cast<size_t>(n + 1) * (n + 1) * 3);
    for (int j = 0; j <= n; ++j)
      for (int i = 0; i <= n; ++i) {
        const float x = -1.0f + 2.0f * i / n, y = -1.0f + 2.0f * j / n;
        out.vertices.insert(out.vertices.end(),
                            {x, y, 0.05f * std::sin(17.0f * x) * std::cos(13.0f * y)});
      }
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const unsigned a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
        out.indices.insert(out.indices.end(), {a, b, d, a, d, c});
      }
    return out;
  }();
  return m;
}

// The pinhole camera of the host: screen x and y in [-1, 1], horizontal fov.
void cameraRay(int px, int py, float org[3], float dir[3]) {
  const float sx = -1.0f + 2.0f * (px + 0.5f) / kWidth;
  const float sy = 1.0f - 2.0f * (py + 0.5f) / kHeight;
  const float t = std::tan(0.5f * kFovDeg * AI_PI / 180.0f);
  const float aspect = static_cast<float>(kHeight) / kWidth;
  float d[3] = {sx * t, sy * t * aspect, -1.0f};
  const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  org[0] = 0.0f;
  org[1] = 0.0f;
  org[2] = kCamZ;
  for (int k = 0; k < 3; ++k) dir[k] = d[k] / len;
}

struct BareScene {
  RTCDevice device = nullptr;
  RTCScene scene = nullptr;
  BareScene();
  ~BareScene() {
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
  }
  void trace(std::vector<float>* image) const;
  // The same rays as 4 x 4 packets of neighbouring pixels, traced with the
  // coherent flag at 16 lanes.
  void tracePackets(std::vector<float>* image) const;
};

BareScene::BareScene() {
  const Mesh& m = mesh();
  device = rtcNewDevice(nullptr);
  scene = bench_support::makeBareTriangleScene(device, m.vertices, m.indices);
}

void BareScene::trace(std::vector<float>* out) const {
  std::vector<float>& image = *out;
  tbb::parallel_for(0, kHeight, [&](int py) {
      RTCIntersectContext ctx;
      rtcInitIntersectContext(&ctx);
      for (int px = 0; px < kWidth; ++px) {
        RTCRayHit rh{};
        float org[3], dir[3];
        cameraRay(px, py, org, dir);
        rh.ray.org_x = org[0];
        rh.ray.org_y = org[1];
        rh.ray.org_z = org[2];
        rh.ray.dir_x = dir[0];
        rh.ray.dir_y = dir[1];
        rh.ray.dir_z = dir[2];
        rh.ray.tnear = 0.0f;
        rh.ray.tfar = 1e30f;
        rh.ray.mask = 0xFFFFFFFFu;
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(scene, &ctx, &rh);
        image[static_cast<size_t>(py) * kWidth + px] =
            rh.hit.geomID == RTC_INVALID_GEOMETRY_ID ? 0.0f : rh.ray.tfar;
      }
  });
  benchmark::DoNotOptimize(image.data());
}

void BareScene::tracePackets(std::vector<float>* out) const {
  std::vector<float>& image = *out;
  tbb::parallel_for(0, kHeight / 4, [&](int by) {
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    ctx.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
    for (int bx = 0; bx < kWidth / 4; ++bx) {
      alignas(64) RTCRayHit16 rh;
      alignas(64) int valid[16];
      for (int k = 0; k < 16; ++k) {
        float org[3], dir[3];
        cameraRay(4 * bx + k % 4, 4 * by + k / 4, org, dir);
        valid[k] = -1;
        rh.ray.org_x[k] = org[0];
        rh.ray.org_y[k] = org[1];
        rh.ray.org_z[k] = org[2];
        rh.ray.dir_x[k] = dir[0];
        rh.ray.dir_y[k] = dir[1];
        rh.ray.dir_z[k] = dir[2];
        rh.ray.tnear[k] = 0.0f;
        rh.ray.tfar[k] = 1e30f;
        rh.ray.time[k] = 0.0f;
        rh.ray.mask[k] = 0xFFFFFFFFu;
        rh.ray.id[k] = static_cast<unsigned>(k);
        rh.ray.flags[k] = 0;
        rh.hit.geomID[k] = RTC_INVALID_GEOMETRY_ID;
      }
      rtcIntersect16(valid, scene, &ctx, &rh);
      for (int k = 0; k < 16; ++k)
        image[static_cast<size_t>(4 * by + k / 4) * kWidth + 4 * bx + k % 4] =
            rh.hit.geomID[k] == RTC_INVALID_GEOMETRY_ID ? 0.0f : rh.ray.tfar[k];
    }
  });
  benchmark::DoNotOptimize(image.data());
}

void BM_BareEmbreeCameraRays(benchmark::State& state) {
  BareScene bare;
  std::vector<float> image(static_cast<size_t>(kWidth) * kHeight);
  for (auto _ : state) bare.trace(&image);
  state.counters["rays_per_s"] = benchmark::Counter(
      static_cast<double>(kWidth) * kHeight * state.iterations(), benchmark::Counter::kIsRate);
}

// Starts a session holding the benchmark scene.
void beginHostScene() {
  const Mesh& m = mesh();
  AiBegin();
  host::setMessageLevel(AI_SEVERITY_WARNING);
  AtNode* options = AiUniverseGetOptions();
  AiNodeSetInt(options, "xres", kWidth);
  AiNodeSetInt(options, "yres", kHeight);
  AiNodeSetInt(options, "AA_samples", 1);

  AtNode* cam = AiNode("persp_camera");
  AiNodeSetPnt(cam, "position", 0.0f, 0.0f, kCamZ);
  AiNodeSetPnt(cam, "look_at", 0.0f, 0.0f, 0.0f);
  AiNodeSetFlt(cam, "fov", kFovDeg);
  AiNodeSetPtr(options, "camera", cam);

  AtNode* flat = AiNode("flat");
  bench_support::makeTriangleMesh(m.vertices, m.indices, flat);
}

void BM_HostCameraRays(benchmark::State& state) {
  beginHostScene();
  host::Image image;
  for (auto _ : state) {
    host::RenderStats stats;
    if (!host::render(&image, &stats)) {
      state.SkipWithError("render failed");
      break;
    }
    // Only the tracing and shading of the image count, not the scene build.
    state.SetIterationTime(stats.renderSeconds);
  }
  state.counters["rays_per_s"] = benchmark::Counter(
      static_cast<double>(kWidth) * kHeight * state.iterations(), benchmark::Counter::kIsRate);
  AiEnd();
}

// Both sides in one iteration, so that the ratio is measured under the same
// load: the figure reported in the README. The bare side traces the frame
// twice: one ray at a time (host_over_bare) and in 4 x 4 coherent packets
// (host_over_packets). The argument forces the renderer's packet width (0:
// the CPU's own, 16 here; 8 and 4 as on a CPU without the wider units; 1
// one ray at a time). The host renders each frame
// twice, with ray differentials (as it always does) and without them, so
// that their cost is measured under the same load too.
void BM_HostOverBareRatio(benchmark::State& state) {
  // The packet width the renderer uses: 0 the CPU's own, else as forced.
  host::setPacketWidth(static_cast<int>(state.range(0)));
  BareScene bare;
  std::vector<float> bareImage(static_cast<size_t>(kWidth) * kHeight);
  beginHostScene();
  host::Image image;
  host::RenderStats warm;
  host::render(&image, &warm);  // builds the scene once
  double bareSeconds = 0.0, packetSeconds = 0.0, hostSeconds = 0.0, plainSeconds = 0.0;
  int frame = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bare.trace(&bareImage);
    const auto t1 = std::chrono::steady_clock::now();
    bare.tracePackets(&bareImage);
    bareSeconds += std::chrono::duration<double>(t1 - t0).count();
    packetSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    // With and without differentials in turn, each first every other frame.
    for (int k = 0; k < 2; ++k) {
      const bool with = (k == 0) == (frame % 2 == 0);
      host::RenderStats stats;
      host::setRayDifferentials(with);
      host::render(&image, &stats);
      (with ? hostSeconds : plainSeconds) += stats.renderSeconds;
    }
    ++frame;
  }
  host::setRayDifferentials(true);
  host::setPacketWidth(0);
  state.counters["bare_ms"] = 1e3 * bareSeconds / state.iterations();
  state.counters["host_ms"] = 1e3 * hostSeconds / state.iterations();
  state.counters["host_over_bare"] = bareSeconds / hostSeconds;
  state.counters["packets_ms"] = 1e3 * packetSeconds / state.iterations();
  state.counters["host_over_packets"] = packetSeconds / hostSeconds;
  state.counters["no_diff_ms"] = 1e3 * plainSeconds / state.iterations();
  state.counters["no_diff_over_bare"] = bareSeconds / plainSeconds;
  state.counters["diff_cost_pct"] = 100.0 * (hostSeconds / plainSeconds - 1.0);
  AiEnd();
}

BENCHMARK(BM_BareEmbreeCameraRays)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HostCameraRays)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_HostOverBareRatio)
    ->Arg(0)->Arg(8)->Arg(4)->Arg(1)
    ->ArgName("packet_width")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

}  // namespace

BENCHMARK_MAIN();

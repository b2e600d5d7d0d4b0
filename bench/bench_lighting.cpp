// Lighting through the host renderer.
//
// BM_LightLoop/N: one light loop (prepare, draw every sample, evaluate it
// with the Lambert lobe, shadow rays included) per shading point, over N
// point lights, on one thread. "loop" is the time of one loop.
//
// BM_IndirectDiffuseVsEmbree: indirect diffuse rays (AiIndirectDiffuse,
// 4 × 4 rays per point) from points on a displaced floor inside a closed
// room, against a bare Embree loop over the same rays (the directions the
// host drew, recorded in a first pass) in the same scene, both on every
// core, in one run. The figure to read is "ratio", host rays per second
// over Embree rays per second.
//
// BM_ShadowRaysVsEmbree: the shadow rays of the light loop (a quad light of
// 4 × 4 samples and a point light) at points on the floor of the room, with
// an opaque table and a shelf that shade part of it, against bare Embree
// loops over the same rays (recorded in a first pass): rtcIntersect1, the
// call the host's shadow rays once went through, and rtcOccluded1. All on
// every core, alternated in one run. "ratio" is host shadow rays per second
// over rtcIntersect1 rays per second, "ratio_occluded1" the same over
// rtcOccluded1 rays per second; "blocked" the share of rays that something
// blocks.
#include <embree3/rtcore.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "bench_support.h"
#include "render_api.h"
#include "render_host.h"

namespace {

// ---- the scene ---------------------------------------------------------------------

constexpr int kGrid = 400;  // floor: 2 × 400 × 400 = 320,000 triangles over [-1, 1]²
constexpr float kRoom = 1.0f;
constexpr float kHeight = 1.0f;

struct Mesh {
  std::vector<float> vertices;    // x, y, z
  std::vector<unsigned> indices;  // 3 per triangle
};

float floorHeight(float x, float y) { return 0.03f * std::sin(17.0f * x) * std::cos(13.0f * y); }

// The displaced floor and a closed box around it (walls and ceiling), so
// that every ray from the floor hits something.
const Mesh& mesh() {
  static const Mesh m = [] {
    Mesh out;
    const int n = kGrid;
    for (int j = 0; j <= n; ++j)
      for (int i = 0; i <= n; ++i) {
        const float x = -kRoom + 2.0f * kRoom * i / n, y = -kRoom + 2.0f * kRoom * j / n;
        out.vertices.insert(out.vertices.end(), {x, y, floorHeight(x, y)});
      }
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const unsigned a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
        out.indices.insert(out.indices.end(), {a, b, d, a, d, c});
      }
    const float r = kRoom * 1.001f, lo = -0.2f, hi = kHeight;
    const unsigned base = static_cast<unsigned>(out.vertices.size() / 3);
    const float corners[8][3] = {{-r, -r, lo}, {r, -r, lo}, {r, r, lo}, {-r, r, lo},
                                 {-r, -r, hi}, {r, -r, hi}, {r, r, hi}, {-r, r, hi}};
    for (const auto& c : corners) out.vertices.insert(out.vertices.end(), {c[0], c[1], c[2]});
    const unsigned faces[5][4] = {{4, 5, 6, 7}, {0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
    for (const auto& f : faces)
      out.indices.insert(out.indices.end(), {base + f[0], base + f[1], base + f[2], base + f[0],
                                             base + f[2], base + f[3]});
    return out;
  }();
  return m;
}

// The hit shader of the host side: a flat colour; while recording it also
// keeps every ray that reaches it.
struct Ray {
  AtPoint o;
  AtVector d;
};
std::atomic<bool> g_recording{false};
std::mutex g_recordMutex;
std::vector<Ray> g_recorded;

void recordParams(AtList*, AtMetaDataStore*) {}
void recordEvaluate(AtNode*, AtShaderGlobals* sg) {
  if (g_recording.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    g_recorded.push_back({sg->Ro, sg->Rd});
  }
  sg->out.RGB = AtRGB{0.5f, 0.5f, 0.5f};
}
void noInit(AtNode*, AtParamValue*) {}
void noFinish(AtNode*) {}
const AtCommonMethods kRecordCommon = {recordParams, noInit, noInit, noFinish};
const AtShaderNodeMethods kRecordShader = {recordEvaluate};
const AtNodeMethods kRecordMethods = {&kRecordCommon, &kRecordShader};

// A session with the room; `shader` names the type of the room's shader.
void beginRoom(const char* shader) {
  AiBegin();
  host::setMessageLevel(AI_SEVERITY_WARNING);
  AtNodeLib lib{};
  lib.node_type = AI_NODE_SHADER;
  lib.output_type = AI_TYPE_RGB;
  lib.name = "bench_record";
  lib.methods = &kRecordMethods;
  std::snprintf(lib.version, sizeof lib.version, "%s", AI_VERSION);
  host::registerNodeType(lib, "bench");

  const Mesh& m = mesh();
  AtNode* sh = AiNode(shader);
  bench_support::makeTriangleMesh(m.vertices, m.indices, sh);
}

// Shading point k of a grid of `side` × `side` over the floor, just above
// it, facing up, seen from straight above.
void floorPoint(AtShaderGlobals* sg, int k, int side) {
  const int i = k % side, j = k / side;
  const float x = -0.95f + 1.9f * (i + 0.5f) / side, y = -0.95f + 1.9f * (j + 0.5f) / side;
  sg->x = i;
  sg->y = j;
  sg->P = AtPoint{x, y, floorHeight(x, y) + 1e-3f};
  sg->N = sg->Nf = sg->Ng = sg->Ngf = sg->Ns = AtVector{0.0f, 0.0f, 1.0f};
  sg->Rd = AtVector{0.0f, 0.0f, -1.0f};
  sg->Rr = 0;
  sg->Rr_diff = 0;
}

// ---- the light loop -------------------------------------------------------------------

void BM_LightLoop(benchmark::State& state) {
  const int nlights = static_cast<int>(state.range(0));
  beginRoom("lambert");
  // Point lights spread under the ceiling.
  for (int l = 0; l < nlights; ++l) {
    AtNode* light = AiNode("point_light");
    const float a = AI_PITIMES2 * (l + 0.5f) / nlights;
    AiNodeSetPnt(light, "position", 0.6f * std::cos(a), 0.6f * std::sin(a), 0.8f);
    AiNodeSetFlt(light, "intensity", 1.0f / nlights);
  }
  if (!host::prepareScene()) {
    state.SkipWithError("scene preparation failed");
    AiEnd();
    return;
  }
  constexpr int kSide = 64;
  host::ShadingPoint sp;
  float sink = 0.0f;
  for (auto _ : state) {
    for (int k = 0; k < kSide * kSide; ++k) {
      sp.reset();
      floorPoint(&sp.sg, k, kSide);
      AiLightsPrepare(&sp.sg);
      const void* lobe = AiOrenNayarMISCreateData(&sp.sg, 0.0f);
      AtRGB direct{0.0f, 0.0f, 0.0f};
      while (AiLightsGetSample(&sp.sg))
        direct += AiEvaluateLightSample(&sp.sg, lobe, AiOrenNayarMISSample, AiOrenNayarMISBRDF,
                                        AiOrenNayarMISPDF) *
                  AiLightGetDiffuse(sp.sg.Lp);
      sink += direct.r;
    }
  }
  benchmark::DoNotOptimize(sink);
  const double loops = static_cast<double>(kSide) * kSide * state.iterations();
  state.counters["loop"] =
      benchmark::Counter(loops, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["per_light"] = benchmark::Counter(
      loops * nlights, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  AiEnd();
}

// ---- indirect diffuse against Embree ------------------------------------------------------

void BM_IndirectDiffuseVsEmbree(benchmark::State& state) {
  constexpr int kSide = 256;  // 65,536 points × 16 rays
  host::setPacketWidth(static_cast<int>(state.range(0)));  // 0: the CPU's own
  beginRoom("bench_record");
  AiNodeSetInt(AiUniverseGetOptions(), "GI_diffuse_samples", 4);
  if (!host::prepareScene()) {
    state.SkipWithError("scene preparation failed");
    host::setPacketWidth(0);
    AiEnd();
    return;
  }
  const AtVector up{0.0f, 0.0f, 1.0f};

  // The rays the host draws, recorded once on one thread.
  g_recorded.clear();
  g_recording = true;
  {
    host::ShadingPoint sp;
    for (int k = 0; k < kSide * kSide; ++k) {
      sp.reset();
      floorPoint(&sp.sg, k, kSide);
      AiIndirectDiffuse(&up, &sp.sg);
    }
  }
  g_recording = false;
  const std::vector<Ray> rays = g_recorded;
  if (rays.size() != static_cast<size_t>(kSide) * kSide * 16) {
    state.SkipWithError("not every ray hit the room");
    host::setPacketWidth(0);
    AiEnd();
    return;
  }

  // The same geometry in a bare Embree scene.
  const Mesh& m = mesh();
  RTCDevice device = rtcNewDevice(nullptr);
  RTCScene scene = bench_support::makeBareTriangleScene(device, m.vertices, m.indices);

  tbb::enumerable_thread_specific<host::ShadingPoint> points;
  std::vector<float> hostOut(static_cast<size_t>(kSide) * kSide);
  std::vector<float> bareOut(rays.size());
  double hostSeconds = 0.0, bareSeconds = 0.0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    tbb::parallel_for(0, kSide * kSide, [&](int k) {
      host::ShadingPoint& sp = points.local();
      sp.reset();
      floorPoint(&sp.sg, k, kSide);
      hostOut[k] = AiIndirectDiffuse(&up, &sp.sg).r;
    });
    const auto t1 = Clock::now();
    tbb::parallel_for(tbb::blocked_range<size_t>(0, rays.size(), 1024),
                      [&](const tbb::blocked_range<size_t>& r) {
                        RTCIntersectContext ctx;
                        rtcInitIntersectContext(&ctx);
                        for (size_t i = r.begin(); i < r.end(); ++i) {
                          RTCRayHit rh{};
                          rh.ray.org_x = rays[i].o.x;
                          rh.ray.org_y = rays[i].o.y;
                          rh.ray.org_z = rays[i].o.z;
                          rh.ray.dir_x = rays[i].d.x;
                          rh.ray.dir_y = rays[i].d.y;
                          rh.ray.dir_z = rays[i].d.z;
                          rh.ray.tnear = 0.0f;
                          rh.ray.tfar = 1e30f;
                          rh.ray.mask = 0xFFFFFFFFu;
                          rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                          rtcIntersect1(scene, &ctx, &rh);
                          bareOut[i] = rh.hit.geomID == RTC_INVALID_GEOMETRY_ID ? 0.0f : rh.ray.tfar;
                        }
                      });
    const auto t2 = Clock::now();
    hostSeconds += std::chrono::duration<double>(t1 - t0).count();
    bareSeconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  benchmark::DoNotOptimize(hostOut.data());
  benchmark::DoNotOptimize(bareOut.data());
  const double n = static_cast<double>(rays.size()) * state.iterations();
  state.counters["host_rays_per_s"] = n / hostSeconds;
  state.counters["embree_rays_per_s"] = n / bareSeconds;
  state.counters["ratio"] = bareSeconds / hostSeconds;
  rtcReleaseScene(scene);
  rtcReleaseDevice(device);
  points.clear();
  host::setPacketWidth(0);
  AiEnd();
}

// ---- shadow rays against Embree ----------------------------------------------------------

// The room with two opaque slabs inside: a table top and a shelf, each a
// box of 12 triangles.
const Mesh& litRoom() {
  static const Mesh m = [] {
    Mesh out = mesh();
    auto box = [&out](float x0, float y0, float z0, float x1, float y1, float z1) {
      const unsigned base = static_cast<unsigned>(out.vertices.size() / 3);
      for (int c = 0; c < 8; ++c)
        out.vertices.insert(out.vertices.end(),
                            {(c & 1) ? x1 : x0, (c & 2) ? y1 : y0, (c & 4) ? z1 : z0});
      const unsigned faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                    {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
      for (const auto& f : faces)
        out.indices.insert(out.indices.end(), {base + f[0], base + f[1], base + f[2],
                                               base + f[0], base + f[2], base + f[3]});
    };
    box(-0.6f, -0.45f, 0.32f, 0.1f, 0.35f, 0.36f);  // the table top
    box(0.35f, -0.9f, 0.55f, 0.9f, 0.2f, 0.58f);    // the shelf
    return out;
  }();
  return m;
}

struct ShadowSeg {
  AtPoint o;
  AtVector d;
  float tfar;
};

void BM_ShadowRaysVsEmbree(benchmark::State& state) {
  constexpr int kSide = 256;  // 65,536 points × 17 shadow rays
  AiBegin();
  host::setMessageLevel(AI_SEVERITY_WARNING);
  const Mesh& m = litRoom();
  bench_support::makeTriangleMesh(m.vertices, m.indices, AiNode("lambert"));
  // A 0.8 × 0.8 panel under the ceiling, shining down, and a point light.
  AtNode* panel = AiNode("quad_light");
  AtArray* v = AiArrayAllocate(4, 1, AI_TYPE_POINT);
  AiArraySetPnt(v, 0, AiVector(-0.4f, -0.4f, 0.9f));
  AiArraySetPnt(v, 1, AiVector(-0.4f, 0.4f, 0.9f));
  AiArraySetPnt(v, 2, AiVector(0.4f, 0.4f, 0.9f));
  AiArraySetPnt(v, 3, AiVector(0.4f, -0.4f, 0.9f));
  AiNodeSetArray(panel, "vertices", v);
  AiNodeSetInt(panel, "samples", 4);
  AiNodeSetFlt(panel, "intensity", 4.0f);
  AtNode* bulb = AiNode("point_light");
  AiNodeSetPnt(bulb, "position", -0.5f, 0.6f, 0.7f);
  if (!host::prepareScene()) {
    state.SkipWithError("scene preparation failed");
    AiEnd();
    return;
  }
  auto lightLoop = [](host::ShadingPoint& sp, int k, std::vector<ShadowSeg>* record) {
    sp.reset();
    floorPoint(&sp.sg, k, kSide);
    AiLightsPrepare(&sp.sg);
    float sum = 0.0f;
    while (AiLightsGetSample(&sp.sg)) {
      sum += sp.sg.Li.r;
      const AtRGB& u = sp.sg.Liu;
      if (record && (u.r != 0.0f || u.g != 0.0f || u.b != 0.0f))
        record->push_back({sp.sg.P, sp.sg.Ld, sp.sg.Ldist * (1.0f - 1e-5f)});
    }
    return sum;
  };

  // The shadow rays the host traces, recorded once on one thread.
  std::vector<ShadowSeg> rays;
  {
    host::ShadingPoint sp;
    for (int k = 0; k < kSide * kSide; ++k) lightLoop(sp, k, &rays);
  }

  const Mesh& bare = litRoom();
  RTCDevice device = rtcNewDevice(nullptr);
  RTCScene scene = bench_support::makeBareTriangleScene(device, bare.vertices, bare.indices);
  auto setRay = [](const ShadowSeg& r, RTCRay* ray) {
    ray->org_x = r.o.x;
    ray->org_y = r.o.y;
    ray->org_z = r.o.z;
    ray->dir_x = r.d.x;
    ray->dir_y = r.d.y;
    ray->dir_z = r.d.z;
    ray->tnear = 0.0f;
    ray->tfar = r.tfar;
    ray->time = 0.0f;
    ray->mask = 0xFFFFFFFFu;
    ray->id = 0;
    ray->flags = 0;
  };

  tbb::enumerable_thread_specific<host::ShadingPoint> points;
  std::vector<float> hostOut(static_cast<size_t>(kSide) * kSide);
  std::vector<unsigned char> hitOut(rays.size()), occludedOut(rays.size());
  double hostSeconds = 0.0, hitSeconds = 0.0, occludedSeconds = 0.0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    tbb::parallel_for(0, kSide * kSide,
                      [&](int k) { hostOut[k] = lightLoop(points.local(), k, nullptr); });
    const auto t1 = Clock::now();
    tbb::parallel_for(tbb::blocked_range<size_t>(0, rays.size(), 1024),
                      [&](const tbb::blocked_range<size_t>& r) {
                        RTCIntersectContext ctx;
                        rtcInitIntersectContext(&ctx);
                        for (size_t i = r.begin(); i < r.end(); ++i) {
                          RTCRayHit rh;
                          setRay(rays[i], &rh.ray);
                          rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                          rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
                          rtcIntersect1(scene, &ctx, &rh);
                          hitOut[i] = rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
                        }
                      });
    const auto t2 = Clock::now();
    tbb::parallel_for(tbb::blocked_range<size_t>(0, rays.size(), 1024),
                      [&](const tbb::blocked_range<size_t>& r) {
                        RTCIntersectContext ctx;
                        rtcInitIntersectContext(&ctx);
                        for (size_t i = r.begin(); i < r.end(); ++i) {
                          RTCRay ray;
                          setRay(rays[i], &ray);
                          rtcOccluded1(scene, &ctx, &ray);
                          occludedOut[i] = !(ray.tfar >= 0.0f);
                        }
                      });
    const auto t3 = Clock::now();
    hostSeconds += std::chrono::duration<double>(t1 - t0).count();
    hitSeconds += std::chrono::duration<double>(t2 - t1).count();
    occludedSeconds += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(std::chrono::duration<double>(t3 - t0).count());
  }
  benchmark::DoNotOptimize(hostOut.data());
  size_t blocked = 0;
  for (unsigned char b : occludedOut) blocked += b;
  const double n = static_cast<double>(rays.size()) * state.iterations();
  state.counters["host_rays_per_s"] = n / hostSeconds;
  state.counters["intersect1_rays_per_s"] = n / hitSeconds;
  state.counters["occluded1_rays_per_s"] = n / occludedSeconds;
  state.counters["ratio"] = hitSeconds / hostSeconds;
  state.counters["ratio_occluded1"] = occludedSeconds / hostSeconds;
  state.counters["blocked"] = static_cast<double>(blocked) / static_cast<double>(rays.size());
  rtcReleaseScene(scene);
  rtcReleaseDevice(device);
  points.clear();
  AiEnd();
}

BENCHMARK(BM_LightLoop)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_IndirectDiffuseVsEmbree)
    ->Arg(0)->Arg(8)->Arg(4)->Arg(1)
    ->ArgName("packet_width")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3.0);
BENCHMARK(BM_ShadowRaysVsEmbree)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();

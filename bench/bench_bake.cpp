// The bake camera: UV lookups per second with each lookup structure as the
// mesh grows, and a whole bake through the host renderer with the share of
// its time that the camera takes.
//
// Meshes are sheets of n x n quads (two triangles each) with jittered
// interior corners; their UVs fill most of the unit square in one shell.
// Lookups are at random UVs, so that no run profits from coherent queries
// (a bake queries in bucket order, which is kinder to the caches).
#include <tbb/blocked_range2d.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "OmbrixBaker.h"
#include "node_library.h"
#include "ombrix_bake.h"
#include "render_api.h"
#include "render_host.h"

namespace {

using ombrix::COmbrixBaker;
using ombrix::MeshLists;
using ombrix::UVAccel;

// A sheet of n x n quads, positions in [-1, 1]^2 with a bump, UVs in
// [0.01, 0.99]^2.
MeshLists sheet(int n) {
  MeshLists m;
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> jitter(-0.3f, 0.3f);
  m.vlist.reserve(static_cast<size_t>(n + 1) * (n + 1));
  m.uvlist.reserve(m.vlist.capacity());
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) {
      const bool inner = i > 0 && j > 0 && i < n && j < n;
      const float x = (static_cast<float>(i) + (inner ? jitter(rng) : 0.0f)) / n;
      const float y = (static_cast<float>(j) + (inner ? jitter(rng) : 0.0f)) / n;
      m.vlist.push_back({2.0f * x - 1.0f, 2.0f * y - 1.0f,
                         0.1f * std::sin(9.0f * x) * std::cos(7.0f * y)});
      m.uvlist.push_back({0.01f + 0.98f * x, 0.01f + 0.98f * y});
    }
  m.nsides.assign(static_cast<size_t>(n) * n, 4);
  m.vidxs.reserve(static_cast<size_t>(n) * n * 4);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const unsigned a = static_cast<unsigned>(j * (n + 1) + i);
      m.vidxs.insert(m.vidxs.end(), {a, a + 1, a + n + 2, a + n + 1});
    }
  m.uvidxs = m.vidxs;
  return m;
}

// Quads per side for about `triangles` triangles.
int sideFor(long triangles) {
  return static_cast<int>(std::lround(std::sqrt(static_cast<double>(triangles) / 2.0)));
}

// The texel centres of a 2048 x 2048 bake in the order the renderer visits
// them: 32 x 32 buckets, row by row within each.
const std::vector<AtPoint2>& bakeOrder() {
  static const std::vector<AtPoint2> q = [] {
    const int size = 2048, bucket = 32;
    std::vector<AtPoint2> out;
    out.reserve(static_cast<size_t>(size) * size);
    for (int by = 0; by < size; by += bucket)
      for (int bx = 0; bx < size; bx += bucket)
        for (int y = by; y < by + bucket; ++y)
          for (int x = bx; x < bx + bucket; ++x)
            out.push_back({(x + 0.5f) / size, 1.0f - (y + 0.5f) / size});
    return out;
  }();
  return q;
}

// 2^22 random UVs.
const std::vector<AtPoint2>& randomOrder() {
  static const std::vector<AtPoint2> q = [] {
    std::vector<AtPoint2> out(size_t(1) << 22);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uni(0.0f, 1.0f);
    for (AtPoint2& p : out) p = {uni(rng), uni(rng)};
    return out;
  }();
  return q;
}

// Arguments: acc_type, triangles, query order (0 bake order, 1 random).
void BM_UVLookup(benchmark::State& state) {
  const auto accel = static_cast<UVAccel>(state.range(0));
  const MeshLists mesh = sheet(sideFor(state.range(1)));
  std::unique_ptr<COmbrixBaker> baker(new COmbrixBaker(mesh, 16, accel));
  const std::vector<AtPoint2>& queries = state.range(2) ? randomOrder() : bakeOrder();

  size_t k = 0, hits = 0;
  for (auto _ : state) {
    const AtPoint2 q = queries[k++ & (queries.size() - 1)];
    AtPoint p;
    AtVector n;
    hits += baker->getPositionAndNormal(q, p, n);
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(n);
  }
  state.counters["triangles"] = baker->triangleCount;
  state.counters["resolution"] = baker->grid ? baker->grid->getResolution() : 0;
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(k);
  state.counters["lookups_per_s"] =
      benchmark::Counter(static_cast<double>(k), benchmark::Counter::kIsRate);
}

void lookupArgs(benchmark::internal::Benchmark* b) {
  for (int order : {0, 1})
    for (int accel : {1, 2, 0})
      for (long tris : {1000L, 10000L, 100000L, 1000000L}) b->Args({accel, tris, order});
}

// ---- building the lookup ------------------------------------------------------------

// n quads with UVs filling the whole square, stacked (overlapping 1) or each
// in its own cell of a near-square layout (overlapping 0).
MeshLists quads(int n, bool overlapping) {
  MeshLists m;
  const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  m.vlist.reserve(4 * static_cast<size_t>(n));
  m.uvlist.reserve(4 * static_cast<size_t>(n));
  for (int q = 0; q < n; ++q) {
    float u0 = 0.0f, v0 = 0.0f, s = 1.0f;
    if (!overlapping) {
      s = 1.0f / static_cast<float>(side);
      u0 = static_cast<float>(q % side) * s;
      v0 = static_cast<float>(q / side) * s;
    }
    const unsigned a = static_cast<unsigned>(m.vlist.size());
    const float z = 0.01f * static_cast<float>(q);
    m.vlist.insert(m.vlist.end(), {{0, 0, z}, {1, 0, z}, {1, 1, z}, {0, 1, z}});
    m.uvlist.insert(m.uvlist.end(), {{u0, v0}, {u0 + s, v0}, {u0 + s, v0 + s}, {u0, v0 + s}});
    m.nsides.push_back(4);
    m.vidxs.insert(m.vidxs.end(), {a, a + 1, a + 2, a + 3});
  }
  m.uvidxs = m.vidxs;
  return m;
}

// Arguments: quads, overlapping. The time is the Adaptive lookup's build
// (the baker's construction with the mesh lists already read).
void BM_AdaptiveBuild(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const MeshLists mesh = quads(n, state.range(1) != 0);
  size_t bytes = 0;
  unsigned resolution = 0;
  for (auto _ : state) {
    std::unique_ptr<COmbrixBaker> baker(new COmbrixBaker(mesh, 16, UVAccel::Adaptive));
    bytes = baker->grid->memoryBytes();
    resolution = baker->grid->getResolution();
    benchmark::DoNotOptimize(baker.get());
  }
  state.counters["lookup_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["resolution"] = resolution;
  state.counters["triangles"] = 2.0 * n;
}

// The count of texels on more than one triangle that the camera logs before
// a bake, on the 250k-triangle sheet. Arguments: texture size, threads (0:
// one per core).
void BM_CountOverlaps(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const MeshLists mesh = sheet(sideFor(250000));
  std::unique_ptr<COmbrixBaker> baker(new COmbrixBaker(mesh, 16, UVAccel::Adaptive));
  uint64_t n = 0;
  for (auto _ : state) n = baker->countOverlappedTexels(size, size, threads);
  state.counters["overlapped"] = static_cast<double>(n);
  state.counters["ns_per_texel"] = benchmark::Counter(
      static_cast<double>(size) * size * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ---- a whole bake -------------------------------------------------------------------------

constexpr int kBakeSize = 2048;
constexpr long kBakeTriangles = 250000;

bool registerBakeCamera() {
  AtNodeLib lib{};
  lib.node_type = AI_NODE_CAMERA;
  lib.output_type = AI_TYPE_NONE;
  lib.name = "ombrix_bake";
  lib.methods = ombrix::OmbrixBakeMethods;
  std::snprintf(lib.version, sizeof lib.version, "%s", AI_VERSION);
  return host::registerNodeType(lib, "bench_bake");
}

AtArray* uintArray(const std::vector<unsigned>& v) {
  AtArray* a = AiArrayAllocate(static_cast<unsigned>(v.size()), 1, AI_TYPE_UINT);
  for (unsigned i = 0; i < v.size(); ++i) AiArraySetUInt(a, i, v[i]);
  return a;
}

// A polymesh node holding the lists of `m`.
AtNode* polymesh(const MeshLists& m) {
  AtNode* shape = AiNode("polymesh");
  AtArray* vlist = AiArrayAllocate(static_cast<unsigned>(m.vlist.size()), 1, AI_TYPE_POINT);
  for (unsigned i = 0; i < m.vlist.size(); ++i) AiArraySetPnt(vlist, i, m.vlist[i]);
  AtArray* uvlist = AiArrayAllocate(static_cast<unsigned>(m.uvlist.size()), 1, AI_TYPE_POINT2);
  for (unsigned i = 0; i < m.uvlist.size(); ++i) AiArraySetPnt2(uvlist, i, m.uvlist[i]);
  AiNodeSetArray(shape, "nsides", uintArray(m.nsides));
  AiNodeSetArray(shape, "vidxs", uintArray(m.vidxs));
  AiNodeSetArray(shape, "uvidxs", uintArray(m.uvidxs));
  AiNodeSetArray(shape, "vlist", vlist);
  AiNodeSetArray(shape, "uvlist", uvlist);
  if (!m.nlist.empty()) {
    AtArray* nlist = AiArrayAllocate(static_cast<unsigned>(m.nlist.size()), 1, AI_TYPE_VECTOR);
    for (unsigned i = 0; i < m.nlist.size(); ++i) AiArraySetVec(nlist, i, m.nlist[i]);
    AiNodeSetArray(shape, "nlist", nlist);
    AiNodeSetArray(shape, "nidxs", uintArray(m.nidxs));
  }
  return shape;
}

// The time that CreateRay alone takes for every sample of the image, on
// `threads` threads split into rows as the renderer's buckets are.
double cameraSeconds(const AtNode* cam, int threads) {
  const auto createRay =
      static_cast<const AtCameraNodeMethods*>(ombrix::OmbrixBakeMethods->dmethods)->CreateRay;
  const float ds = 2.0f / kBakeSize;
  tbb::task_arena arena(threads);
  const auto start = std::chrono::steady_clock::now();
  const double weight = arena.execute([&] {
    return tbb::parallel_reduce(
        tbb::blocked_range2d<int>(0, kBakeSize, 32, 0, kBakeSize, 32), 0.0,
        [&](const tbb::blocked_range2d<int>& r, double sum) {
          for (int y = r.rows().begin(); y < r.rows().end(); ++y)
            for (int x = r.cols().begin(); x < r.cols().end(); ++x) {
              AtCameraInput in{};
              in.sx = -1.0f + (static_cast<float>(x) + 0.5f) * ds;
              in.sy = 1.0f - (static_cast<float>(y) + 0.5f) * ds;
              in.dsx = in.dsy = ds;
              AtCameraOutput out{};
              createRay(cam, &in, &out, 0);
              sum += out.weight + 1e-9 * out.origin.x;
            }
          return sum;
        },
        [](double a, double b) { return a + b; });
  });
  benchmark::DoNotOptimize(weight);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A camera that hands out rays recorded beforehand, one per texel: the same
// bake with (nearly) free camera rays.
std::vector<AtCameraOutput> g_recorded;

void replayRay(const AtNode*, const AtCameraInput* in, AtCameraOutput* out, int) {
  const int x = static_cast<int>((in->sx + 1.0f) * (0.5f * kBakeSize));
  const int y = static_cast<int>((1.0f - in->sy) * (0.5f * kBakeSize));
  *out = g_recorded[static_cast<size_t>(y) * kBakeSize + x];
}

bool registerReplayCamera() {
  static const AtCommonMethods common = {
      [](AtList*, AtMetaDataStore*) {}, [](AtNode* n, AtParamValue*) { AiCameraInitialize(n, nullptr); },
      [](AtNode*, AtParamValue*) {}, [](AtNode* n) { AiCameraDestroy(n); }};
  static const AtCameraNodeMethods camera = {replayRay};
  static const AtNodeMethods methods = {&common, &camera};
  AtNodeLib lib{};
  lib.node_type = AI_NODE_CAMERA;
  lib.output_type = AI_TYPE_NONE;
  lib.name = "bench_replay";
  lib.methods = &methods;
  std::snprintf(lib.version, sizeof lib.version, "%s", AI_VERSION);
  return host::registerNodeType(lib, "bench_bake");
}

void recordRays(const AtNode* cam) {
  const auto createRay =
      static_cast<const AtCameraNodeMethods*>(ombrix::OmbrixBakeMethods->dmethods)->CreateRay;
  const float ds = 2.0f / kBakeSize;
  g_recorded.assign(static_cast<size_t>(kBakeSize) * kBakeSize, AtCameraOutput{});
  for (int y = 0; y < kBakeSize; ++y)
    for (int x = 0; x < kBakeSize; ++x) {
      AtCameraInput in{};
      in.sx = -1.0f + (static_cast<float>(x) + 0.5f) * ds;
      in.sy = 1.0f - (static_cast<float>(y) + 0.5f) * ds;
      AtCameraOutput& out = g_recorded[static_cast<size_t>(y) * kBakeSize + x];
      out.dir = AtVector{0.0f, 0.0f, -1.0f};
      out.weight = 1.0f;
      createRay(cam, &in, &out, 0);
    }
}

// Arguments: acc_type, render threads (0: all), shading (0: the shading
// state's normal, as cheap as shading gets, so the camera's share is at its
// largest; 1: a lambert surface under a distant light with shadows).
void BM_Bake(benchmark::State& state) {
  const int accel = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const bool lit = state.range(2) != 0;
  AiBegin();
  host::setMessageLevel(AI_SEVERITY_WARNING);
  if (!registerBakeCamera() || !registerReplayCamera()) {
    state.SkipWithError("cannot register the camera");
    AiEnd();
    return;
  }
  AtNode* options = AiUniverseGetOptions();
  AiNodeSetInt(options, "xres", kBakeSize);
  AiNodeSetInt(options, "yres", kBakeSize);
  AiNodeSetInt(options, "AA_samples", 1);
  AiNodeSetInt(options, "threads", threads);
  AiNodeSetBool(options, "preserve_scene_data", true);

  AtNode* shape = polymesh(sheet(sideFor(kBakeTriangles)));
  AtNode* shader = nullptr;
  if (lit) {
    shader = AiNode("lambert");
    AtNode* light = AiNode("distant_light");
    AiNodeSetVec(light, "direction", 0.3f, -0.4f, -1.0f);
  } else {
    shader = AiNode("shading_state");
    AiNodeSetStr(shader, "variable", "N");
  }
  AiNodeSetPtr(shape, "shader", shader);

  AtNode* cam = AiNode("ombrix_bake");
  AiNodeSetStr(cam, "input_object", AiNodeGetName(shape));
  AiNodeSetInt(cam, "acc_type", accel);
  AtNode* replay = AiNode("bench_replay");
  AiNodeSetPtr(options, "camera", cam);

  host::Image image;
  host::RenderStats stats;
  const auto start = std::chrono::steady_clock::now();
  if (!host::prepareScene()) {  // the baker and the ray-tracing structure
    state.SkipWithError("scene preparation failed");
    AiEnd();
    return;
  }
  const double prepare = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int used = threads > 0 ? threads : tbb::this_task_arena::max_concurrency();
  recordRays(cam);
  double render = 0.0, camera = 0.0, replayed = 0.0;
  for (auto _ : state) {
    AiNodeSetPtr(options, "camera", cam);
    if (!host::render(&image, &stats)) {
      state.SkipWithError("render failed");
      break;
    }
    state.SetIterationTime(stats.renderSeconds);
    render += stats.renderSeconds;
    camera += cameraSeconds(cam, used);
    host::Image again;
    host::RenderStats replayStats;
    AiNodeSetPtr(options, "camera", replay);
    if (!host::render(&again, &replayStats)) {
      state.SkipWithError("replayed render failed");
      break;
    }
    replayed += replayStats.renderSeconds;
  }
  double covered = 0.0;
  for (size_t i = 3; i < image.rgba.size(); i += 4) covered += image.rgba[i] > 0.0f;
  state.counters["texels_per_s"] = benchmark::Counter(
      static_cast<double>(kBakeSize) * kBakeSize * state.iterations(), benchmark::Counter::kIsRate);
  // CreateRay timed on its own, over the bake time...
  state.counters["camera_share"] = render > 0.0 ? camera / render : 0.0;
  // ...and what the bake saves when its rays come from memory instead.
  state.counters["saved_by_replay"] = render > 0.0 ? (render - replayed) / render : 0.0;
  const double rays = static_cast<double>(kBakeSize) * kBakeSize * state.iterations();
  state.counters["camera_ns_per_ray"] = 1e9 * camera * used / rays;
  state.counters["render_ns_per_texel"] = 1e9 * render * used / rays;
  state.counters["covered"] = covered / (static_cast<double>(kBakeSize) * kBakeSize);
  state.counters["prepare_s"] = prepare;
  state.counters["threads"] = used;
  AiEnd();
}

// ---- choosing normal_offset ---------------------------------------------------------

// A test head: a sphere 2.7 units wide of about 250,000 triangles with smooth
// normals, UVs over u in [0, 0.75], and two ears, curved patches of 8,192
// triangles each that stand 0.05 off its surface (a gap smaller than the
// default normal_offset), with UVs of their own in u [0.77, 0.99].
MeshLists testHead() {
  MeshLists m;
  const float radius = 1.35f;
  const int rows = 250, cols = 500;
  const float pi = 3.14159265f;
  auto addGrid = [&](int nu, int nv, auto point, float u0, float u1, float v0, float v1) {
    const unsigned base = static_cast<unsigned>(m.vlist.size());
    for (int j = 0; j <= nv; ++j)
      for (int i = 0; i <= nu; ++i) {
        const float s = static_cast<float>(i) / nu, t = static_cast<float>(j) / nv;
        const AtPoint p = point(s, t);
        m.vlist.push_back(p);
        m.nlist.push_back(AiV3Normalize(p));
        m.uvlist.push_back({u0 + (u1 - u0) * s, v0 + (v1 - v0) * t});
      }
    for (int j = 0; j < nv; ++j)
      for (int i = 0; i < nu; ++i) {
        const unsigned a = base + static_cast<unsigned>(j * (nu + 1) + i);
        m.nsides.push_back(4);
        m.vidxs.insert(m.vidxs.end(), {a, a + 1, a + nu + 2, a + nu + 1});
      }
  };
  addGrid(cols, rows,
          [&](float s, float t) {
            const float theta = pi * (1.0f - t), phi = 2.0f * pi * s;
            return AtPoint{radius * std::sin(theta) * std::cos(phi),
                           radius * std::sin(theta) * std::sin(phi), radius * std::cos(theta)};
          },
          0.0f, 0.75f, 0.0f, 1.0f);
  for (int side : {1, -1}) {
    const AtVector d = AiV3Normalize(AtVector{static_cast<float>(side), 0.0f, 0.2f});
    const AtVector e1 = AiV3Normalize(AiV3Cross(d, AtVector{0, 0, 1}));
    const AtVector e2 = AiV3Cross(d, e1);
    const float v0 = side > 0 ? 0.05f : 0.55f;
    addGrid(64, 64,
            [&](float s, float t) {
              const AtVector w = AiV3Normalize(d + e1 * (0.6f * s - 0.3f) + e2 * (0.6f * t - 0.3f));
              return AtPoint{w.x * (radius + 0.05f), w.y * (radius + 0.05f), w.z * (radius + 0.05f)};
            },
            0.77f, 0.99f, v0, v0 + 0.4f);
  }
  m.uvidxs = m.vidxs;
  m.nidxs = m.vidxs;
  return m;
}

// Bakes the surface position ("P") of the test head at 1024 x 1024 with
// normal_offset = argument / 1,000,000 and compares every baked texel with the
// point the camera aimed at: "elsewhere" is the share of covered texels
// shaded more than 0.01 away (the ray met other geometry first), "p99" the
// 99th percentile of the distance.
void BM_NormalOffset(benchmark::State& state) {
  const float offset = static_cast<float>(state.range(0)) * 1e-6f;
  const int size = 1024;
  AiBegin();
  host::setMessageLevel(AI_SEVERITY_ERROR);
  if (!registerBakeCamera()) {
    state.SkipWithError("cannot register the camera");
    AiEnd();
    return;
  }
  AtNode* options = AiUniverseGetOptions();
  AiNodeSetInt(options, "xres", size);
  AiNodeSetInt(options, "yres", size);
  AiNodeSetBool(options, "preserve_scene_data", true);
  const MeshLists head = testHead();
  AtNode* shape = polymesh(head);
  AtNode* shader = AiNode("shading_state");
  AiNodeSetStr(shader, "variable", "P");
  AiNodeSetPtr(shape, "shader", shader);
  AtNode* cam = AiNode("ombrix_bake");
  AiNodeSetStr(cam, "input_object", AiNodeGetName(shape));
  AiNodeSetInt(cam, "acc_type", 2);
  AiNodeSetFlt(cam, "normal_offset", offset);
  AiNodeSetPtr(options, "camera", cam);
  host::Image image;
  for (auto _ : state) {
    if (!host::render(&image)) {
      state.SkipWithError("render failed");
      break;
    }
  }
  const auto* data = static_cast<const ombrix::ombrix_bakeData*>(AiCameraGetLocalData(cam));
  if (!data || !data->baker) {
    state.SkipWithError("no baker");
    AiEnd();
    return;
  }
  std::vector<float> errors;
  size_t missed = 0;
  const float ds = 2.0f / size;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const float sx = -1.0f + (static_cast<float>(x) + 0.5f) * ds;
      const float sy = 1.0f - (static_cast<float>(y) + 0.5f) * ds;
      AtPoint p;
      AtVector n;
      if (!data->baker->getBakePoint({(sx + 1.0f) * 0.5f, (sy + 1.0f) * 0.5f}, p, n)) continue;
      const float* px = &image.rgba[(static_cast<size_t>(y) * size + x) * 4];
      if (px[3] != 1.0f) {
        ++missed;
        continue;
      }
      errors.push_back(AiV3Length(AtVector{px[0], px[1], px[2]} - p));
    }
  std::sort(errors.begin(), errors.end());
  const double n = static_cast<double>(errors.size());
  const size_t far =
      errors.end() - std::upper_bound(errors.begin(), errors.end(), 0.01f);
  state.counters["elsewhere_pct"] = n > 0 ? 100.0 * static_cast<double>(far) / n : 0.0;
  state.counters["p99"] = n > 0 ? errors[static_cast<size_t>(0.99 * (n - 1))] : 0.0;
  state.counters["p50"] = n > 0 ? errors[static_cast<size_t>(0.5 * (n - 1))] : 0.0;
  state.counters["missed"] = static_cast<double>(missed);
  state.counters["texels"] = n;
  state.counters["triangles"] = static_cast<double>(data->baker->triangleCount);
  AiEnd();
}

// ---- a lit bake of the test head ----------------------------------------------------

// The lighting of the test head (above) baked at 4096 x 4096, all threads:
// a lambert surface under a distant key light and a quad light of 3 x 3
// samples, both with shadows (the ears shadow the head), and one diffuse
// bounce of 2 x 2 rays (the defaults). "image_hash" is a
// hash of every bit of the baked texture, so that two builds can show they
// bake the same image.
void BM_LitHeadBake(benchmark::State& state) {
  constexpr int kSize = 4096;
  AiBegin();
  host::setMessageLevel(AI_SEVERITY_WARNING);
  if (!registerBakeCamera()) {
    state.SkipWithError("cannot register the camera");
    AiEnd();
    return;
  }
  AtNode* options = AiUniverseGetOptions();
  AiNodeSetInt(options, "xres", kSize);
  AiNodeSetInt(options, "yres", kSize);
  AiNodeSetInt(options, "AA_samples", 1);
  AiNodeSetBool(options, "preserve_scene_data", true);
  AtNode* shape = polymesh(testHead());
  AtNode* shader = AiNode("lambert");
  AiNodeSetPtr(shape, "shader", shader);
  AtNode* key = AiNode("distant_light");
  AiNodeSetVec(key, "direction", 0.3f, -0.4f, -1.0f);
  AtNode* fill = AiNode("quad_light");
  AtArray* verts = AiArrayAllocate(4, 1, AI_TYPE_POINT);
  const AtPoint corners[4] = {{-1.0f, -1.0f, 3.0f}, {1.0f, -1.0f, 3.0f}, {1.0f, 1.0f, 3.0f},
                              {-1.0f, 1.0f, 3.0f}};
  for (unsigned i = 0; i < 4; ++i) AiArraySetPnt(verts, i, corners[i]);
  AiNodeSetArray(fill, "vertices", verts);
  AiNodeSetInt(fill, "samples", 3);
  AiNodeSetFlt(fill, "intensity", 2.0f);
  AtNode* cam = AiNode("ombrix_bake");
  AiNodeSetStr(cam, "input_object", AiNodeGetName(shape));
  AiNodeSetInt(cam, "acc_type", 2);  // the grid sized from the mesh, as for a production mesh
  AiNodeSetPtr(options, "camera", cam);
  host::Image image;
  for (auto _ : state) {
    host::RenderStats stats;
    if (!host::render(&image, &stats)) {
      state.SkipWithError("render failed");
      break;
    }
    state.SetIterationTime(stats.renderSeconds);
  }
  // OMBRIX_BENCH_IMAGE names a file to keep the baked texture in.
  if (const char* keep = std::getenv("OMBRIX_BENCH_IMAGE")) host::writeImage(image, keep, host::WriteOptions{});
  uint64_t hash = 1469598103934665603ull;
  for (float f : image.rgba) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    hash = (hash ^ bits) * 1099511628211ull;
  }
  state.counters["image_hash"] = static_cast<double>(hash >> 12);
  state.counters["texels_per_s"] = benchmark::Counter(
      static_cast<double>(kSize) * kSize * state.iterations(), benchmark::Counter::kIsRate);
  AiEnd();
}

BENCHMARK(BM_UVLookup)->Apply(lookupArgs)->ArgNames({"acc_type", "triangles", "random"})->MinTime(0.5);
BENCHMARK(BM_AdaptiveBuild)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->ArgNames({"quads", "overlapping"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalOffset)
    ->Arg(100000)->Arg(10000)->Arg(1000)->Arg(10)
    ->ArgName("offset_millionths")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_CountOverlaps)
    ->ArgsProduct({{2048, 4096}, {1, 0}})
    ->ArgNames({"size", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LitHeadBake)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Bake)
    ->Args({2, 1, 0})
    ->Args({2, 0, 0})
    ->Args({2, 1, 1})
    ->Args({2, 0, 1})
    ->Args({1, 0, 0})
    ->ArgNames({"acc_type", "threads", "lit"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();

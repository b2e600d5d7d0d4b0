// Subsurface point clouds: per shape, points laid out over the surface,
// shaded once per render and looked up through the Gaussian point tree
// (AiSSSPointCloudLookupGaussian); sss.h describes the model.
#include "subsurface/sss.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <unordered_map>

#include "lighting/integrators.h"
#include "lighting/lights.h"
#include "trace/samplers.h"
#include "scene/scene_build.h"
#include "trace/shading.h"
#include "render_host.h"
#include "system/saturate.h"
#include "system/stack_guard.h"

bool AiShaderGlobalsFromSSS(const AtShaderGlobals* sg) {
  return sg && sg->ctx ? sg->ctx->fromSSS : false;
}
namespace host {

// ---------------------------------------------------------------------------
// Point clouds
// ---------------------------------------------------------------------------
namespace {

// Set while this thread shades the points of a cloud, including the rays
// those points trace: lookups then answer black instead of recursing.
thread_local int t_shadingCloud = 0;

struct ShadingCloudScope {
  ShadingCloudScope() { ++t_shadingCloud; }
  ~ShadingCloudScope() { --t_shadingCloud; }
  ShadingCloudScope(const ShadingCloudScope&) = delete;
  ShadingCloudScope& operator=(const ShadingCloudScope&) = delete;
};


// Where one point lies on its shape: the triangle and the barycentric
// weights of its second and third corners (Embree's u, v); spheres need
// only the position.
struct CloudSite {
  uint32_t prim = 0;
  float b1 = 0.0f, b2 = 0.0f;
};

struct Cloud {
  const ShapeData* shape = nullptr;
  const RenderContext* scene = nullptr;
  std::once_flag layoutOnce;
  float spacing = 0.0f;
  std::vector<CloudSite> sites;  // tree order
  std::vector<AtRGB> values;     // tree order
  sss::GaussianTree tree;

  // Shading: any thread that needs the cloud takes chunks of points until
  // none are left, then waits for the others to finish theirs.
  std::atomic<size_t> nextPoint{0};
  std::atomic<size_t> shadedPoints{0};
  std::atomic<bool> ready{false};
  std::mutex readyMutex;
  std::condition_variable readyCv;
};

struct CloudRegistry {
  std::shared_mutex mutex;
  std::unordered_map<const AtNode*, std::unique_ptr<Cloud>> clouds;
  std::atomic<uint64_t> serial{1};  // advances whenever the clouds are dropped
  const Universe* hooked = nullptr;
};
CloudRegistry g_clouds;

// The last cloud this thread used, so that the common case takes no lock.
struct CloudCache {
  uint64_t serial = 0;
  const AtNode* node = nullptr;
  Cloud* cloud = nullptr;
};
thread_local CloudCache t_cloudCache;

Cloud* findCloud(const RenderContext* hs, const AtNode* node) {
  const uint64_t serial = g_clouds.serial.load(std::memory_order_acquire);
  CloudCache& cache = t_cloudCache;
  if (cache.serial == serial && cache.node == node && cache.cloud && cache.cloud->scene == hs)
    return cache.cloud;
  Cloud* found = nullptr;
  {
    std::shared_lock<std::shared_mutex> lock(g_clouds.mutex);
    auto it = g_clouds.clouds.find(node);
    if (it != g_clouds.clouds.end()) found = it->second.get();
  }
  if (!found) {
    std::unique_lock<std::shared_mutex> lock(g_clouds.mutex);
    auto& slot = g_clouds.clouds[node];
    if (!slot) {
      slot = std::make_unique<Cloud>();
      slot->scene = hs;
      for (const auto& s : hs->shapes)
        if (s->node == node) slot->shape = s.get();
    }
    found = slot.get();
  }
  if (found->scene != hs) return nullptr;  // a lookup on a scene other than the one built
  cache = CloudCache{serial, node, found};
  return found;
}

std::atomic<size_t> g_maxCloudPoints{sss::kMaxCloudPoints};

float cloudSpacing(float setting, const AtNode* node, double area, size_t* count) {
  const size_t most = g_maxCloudPoints.load(std::memory_order_relaxed);
  float h = setting;
  if (!(h > 0.0f) || !std::isfinite(h)) {
    AiMsgWarning("sss_sample_spacing %g is not a positive number; the point cloud of '%s' uses 0.1",
                 static_cast<double>(h), node->name.c_str());
    h = 0.1f;
  }
  double n = area / (static_cast<double>(h) * h);
  if (n > static_cast<double>(most)) {
    const float coarse = static_cast<float>(std::sqrt(area / most));
    AiMsgWarning("the point cloud of '%s' would need %.0f points at sss_sample_spacing %g; it uses "
                 "%zu points, %g apart",
                 node->name.c_str(), n, static_cast<double>(h), most,
                 static_cast<double>(coarse));
    n = static_cast<double>(most);
    h = coarse;
  }
  *count = std::max<size_t>(1, static_cast<size_t>(std::llround(n)));
  return h;
}

// Places the points of a mesh: the triangles are taken in the order of a
// Hilbert curve through their centroids and laid end to end by area; point
// k stands at (k + ½) × (area / n) along them and is placed inside its
// triangle by its fraction of that triangle's share. Points are therefore
// stratified along a curve that keeps neighbours together, across small
// triangles and within large ones alike, and each stands for an equal
// share of the area.
void layoutMesh(const ShapeData& s, float setting, std::vector<AtPoint>* P,
                std::vector<float>* A, std::vector<CloudSite>* sites, float* spacing) {
  const size_t nt = s.triangleCount();
  std::vector<double> areas(nt, 0.0);
  std::vector<AtPoint> centroid(nt);
  double total = 0.0;
  float lo[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                 std::numeric_limits<float>::max()};
  float hi[3] = {-lo[0], -lo[1], -lo[2]};
  for (size_t t = 0; t < nt; ++t) {
    const AtPoint v0 = s.vertex(s.vtri[3 * t]), v1 = s.vertex(s.vtri[3 * t + 1]),
                  v2 = s.vertex(s.vtri[3 * t + 2]);
    const double a = 0.5 * AiV3Length(AiV3Cross(v1 - v0, v2 - v0));
    const AtPoint c = (v0 + v1 + v2) * (1.0f / 3.0f);
    if (!std::isfinite(a) || !AiIsFinite(c)) continue;
    areas[t] = a;
    total += a;
    centroid[t] = c;
    const float cv[3] = {c.x, c.y, c.z};
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], cv[k]);
      hi[k] = std::max(hi[k], cv[k]);
    }
  }
  if (!(total > 0.0)) return;
  size_t n = 0;
  *spacing = cloudSpacing(setting, s.node, total, &n);

  std::vector<std::pair<uint64_t, uint32_t>> order;
  order.reserve(nt);
  for (size_t t = 0; t < nt; ++t) {
    if (!(areas[t] > 0.0)) continue;
    const float cv[3] = {centroid[t].x, centroid[t].y, centroid[t].z};
    uint32_t q[3];
    for (int k = 0; k < 3; ++k) {
      const float ext = hi[k] - lo[k];
      const float u = ext > 0.0f ? (cv[k] - lo[k]) / ext : 0.0f;
      q[k] = static_cast<uint32_t>(std::min(1023.0f, std::max(0.0f, u * 1024.0f)));
    }
    order.emplace_back(sss::hilbertKey3(q, 10), static_cast<uint32_t>(t));
  }
  std::sort(order.begin(), order.end());

  std::vector<double> ordered(order.size());
  for (size_t i = 0; i < order.size(); ++i) ordered[i] = areas[order[i].second];
  const std::vector<uint32_t> counts = sss::pointsPerArea(ordered, n);
  const size_t placed = std::accumulate(counts.begin(), counts.end(), size_t(0));
  if (placed == 0) return;
  const double step = total / static_cast<double>(n);
  P->reserve(placed);
  sites->reserve(placed);
  double before = 0.0;  // area of the triangles before this one
  size_t k = 0;         // index of the next point
  for (size_t i = 0; i < order.size(); ++i) {
    const uint32_t t = order[i].second;
    const AtPoint v[3] = {s.vertex(s.vtri[3 * t]), s.vertex(s.vtri[3 * t + 1]),
                          s.vertex(s.vtri[3 * t + 2])};
    for (uint32_t j = 0; j < counts[i]; ++j, ++k) {
      double f = ((static_cast<double>(k) + 0.5) * step - before) / ordered[i];
      f = std::min(std::max(f, 0.0), 1.0 - 1e-12);
      float b[3];
      sss::triangleAtFraction(v, f, b);
      P->push_back(v[0] * b[0] + v[1] * b[1] + v[2] * b[2]);
      sites->push_back(CloudSite{t, b[1], b[2]});
    }
    before += ordered[i];
  }
  A->assign(P->size(), static_cast<float>(total / static_cast<double>(P->size())));
}

// Points sorted into cubic cells as wide as the reach of the repulsion, to
// find every point within that reach of another. A cell is keyed by its
// integer coordinates (21 bits each, wrapping); where each occupied cell
// starts in the sorted list is found by open addressing.
class PointCells {
 public:
  PointCells(size_t n, float reach)
      : n_(n), reach2_(reach * reach), inv_(1.0f / reach), cells_(n) {
    size_t cap = 64;
    while (cap < 2 * n) cap *= 2;
    slotKey_.resize(cap);
    slotFirst_.resize(cap);
    slotMask_ = cap - 1;
  }

  float inverseReach() const { return inv_; }
  float reach2() const { return reach2_; }

  // Sorts the points of P (n of them) into their cells.
  void sort(const std::vector<AtPoint>& P) {
    for (size_t i = 0; i < n_; ++i) cells_[i] = {cellOf(P[i]), static_cast<uint32_t>(i)};
    std::sort(cells_.begin(), cells_.end());
    std::fill(slotFirst_.begin(), slotFirst_.end(), ~0u);
    for (size_t k = 0; k < n_; ++k) {
      if (k > 0 && cells_[k].first == cells_[k - 1].first) continue;
      const size_t at = slotOf(cells_[k].first);
      slotKey_[at] = cells_[k].first;
      slotFirst_[at] = static_cast<uint32_t>(k);
    }
  }

  // visit(j, p - P[j], squared distance) for every point j other than
  // `self` within the reach of p, as sorted last.
  template <typename Visit>
  void forEachNeighbour(const std::vector<AtPoint>& P, const AtPoint& p, size_t self,
                        Visit&& visit) const {
    const int64_t cx = saturatedInt64(std::floor(p.x * inv_)),
                  cy = saturatedInt64(std::floor(p.y * inv_)),
                  cz = saturatedInt64(std::floor(p.z * inv_));
    for (int64_t dz = -1; dz <= 1; ++dz)
      for (int64_t dy = -1; dy <= 1; ++dy)
        for (int64_t dx = -1; dx <= 1; ++dx) {
          const uint64_t key = (static_cast<uint64_t>(cx + dx) & kMask) |
                               ((static_cast<uint64_t>(cy + dy) & kMask) << 21) |
                               ((static_cast<uint64_t>(cz + dz) & kMask) << 42);
          for (size_t k = firstOf(key); k < n_ && cells_[k].first == key; ++k) {
            const uint32_t j = cells_[k].second;
            if (j == self) continue;
            const AtVector d = p - P[j];
            const float d2 = AiV3Dot(d, d);
            if (d2 < reach2_ && d2 > 0.0f) visit(j, d, d2);
          }
        }
  }

 private:
  static constexpr uint64_t kMask = (1ull << 21) - 1;

  uint64_t cellOf(const AtPoint& p) const {
    const auto c = [&](float v) {
      return static_cast<uint64_t>(saturatedInt64(std::floor(v * inv_))) & kMask;
    };
    return c(p.x) | (c(p.y) << 21) | (c(p.z) << 42);
  }
  size_t slotOf(uint64_t key) const {
    size_t at = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & slotMask_;
    while (slotFirst_[at] != ~0u && slotKey_[at] != key) at = (at + 1) & slotMask_;
    return at;
  }
  size_t firstOf(uint64_t key) const {
    const size_t at = slotOf(key);
    return slotFirst_[at] == ~0u ? n_ : slotFirst_[at];
  }

  size_t n_;
  float reach2_, inv_;
  std::vector<std::pair<uint64_t, uint32_t>> cells_;  // (cell, point), sorted
  std::vector<uint64_t> slotKey_;
  std::vector<uint32_t> slotFirst_;
  size_t slotMask_ = 0;
};

// body(i) for i in [0, n) on the render threads. Isolated, so that the
// threads taking part take no other work (a render bucket) while this one
// holds the cloud's layout.
template <typename Body>
void parallelOverPoints(size_t n, Body&& body) {
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 256),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i != r.end(); ++i) body(i);
                      });
  });
}

// The pull of point i's neighbours: each pushes it away with a weight that
// falls to 0 at the reach.
AtVector repulsion(const PointCells& cells, const std::vector<AtPoint>& P, size_t i) {
  const float inv = cells.inverseReach();
  AtVector f{0.0f, 0.0f, 0.0f};
  cells.forEachNeighbour(P, P[i], i, [&](uint32_t, const AtVector& d, float d2) {
    const float dist = std::sqrt(d2);
    const float w = 1.0f - dist * inv;
    f += d * (w * w / dist);
  });
  return f;
}

// Points near an open edge have neighbours on one side only, and nothing
// beyond the edge pushes back: left free they would drift outwards and thin
// the inside out. They are found in the first layout, whose density is right
// everywhere, by holding fewer than kRelaxEdgeShare of the neighbours a full
// disc holds (1 marks them).
std::vector<uint8_t> edgePoints(const PointCells& cells, const std::vector<AtPoint>& P,
                                double area) {
  const size_t n = P.size();
  const double expected =
      AI_PI * static_cast<double>(cells.reach2()) * static_cast<double>(n) / area;
  std::vector<uint8_t> held(n, 0);
  parallelOverPoints(n, [&](size_t i) {
    size_t count = 0;
    cells.forEachNeighbour(P, P[i], i, [&](uint32_t, const AtVector&, float) { ++count; });
    held[i] = static_cast<double>(count) < sss::kRelaxEdgeShare * expected ? 1 : 0;
  });
  return held;
}

// Follows the normal `nrm` down from q (within 2h) onto the mesh geomID;
// false when the ray meets something else or nothing.
bool dropOntoMesh(const RenderContext& hs, unsigned geomID, const AtPoint& q, const AtVector& nrm,
                  float h, AtPoint* point, CloudSite* site) {
  RTCRayHit rh;
  rh.ray.org_x = q.x;
  rh.ray.org_y = q.y;
  rh.ray.org_z = q.z;
  rh.ray.dir_x = -nrm.x;
  rh.ray.dir_y = -nrm.y;
  rh.ray.dir_z = -nrm.z;
  rh.ray.tnear = 0.0f;
  rh.ray.tfar = 2.0f * h;
  rh.ray.time = 0.0f;
  rh.ray.mask = 0xFFFFFFFFu;
  rh.ray.id = 0;
  rh.ray.flags = 0;
  rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
  rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
  RTCIntersectContext ictx;
  rtcInitIntersectContext(&ictx);
  rtcIntersect1(hs.scene, &ictx, &rh);
  if (rh.hit.geomID != geomID) return false;
  *point = q - nrm * rh.ray.tfar;
  *site = CloudSite{rh.hit.primID, rh.hit.u, rh.hit.v};
  return true;
}

// Evens out a mesh's points: a few rounds of repulsion between neighbours
// less than kRelaxReach spacings apart, in the tangent plane, each point
// moved at most kRelaxStep spacings per round and put back on the surface
// by a short ray along its normal (a point that would leave the mesh stays
// where it was; so does a point near an open edge). Every round moves all
// points from the same positions, so the result does not depend on the
// order or on the threads.
void relaxMesh(const ShapeData& s, const RenderContext& hs, float h, double area,
               std::vector<AtPoint>* P, std::vector<CloudSite>* sites) {
  // 1. The mesh's geometry in the traced scene.
  const size_t n = P->size();
  if (n < 3) return;
  unsigned geomID = RTC_INVALID_GEOMETRY_ID;
  for (size_t g = 0; g < hs.byGeomID.size(); ++g)
    if (hs.byGeomID[g] == &s) geomID = static_cast<unsigned>(g);
  if (geomID == RTC_INVALID_GEOMETRY_ID) return;
  auto normalOf = [&s](const CloudSite& site) {
    const size_t k = 3 * static_cast<size_t>(site.prim);
    const AtPoint v0 = s.vertex(s.vtri[k]), v1 = s.vertex(s.vtri[k + 1]), v2 = s.vertex(s.vtri[k + 2]);
    return AiV3Normalize(AiV3Cross(v1 - v0, v2 - v0));
  };

  // 2. The points near open edges, which stay where they are.
  PointCells cells(n, sss::kRelaxReach * h);
  cells.sort(*P);
  const std::vector<uint8_t> held = edgePoints(cells, *P, area);

  // 3. The rounds: every free point pushed along the surface by its
  //    neighbours, the step capped, and dropped back onto the mesh.
  std::vector<AtPoint> next(n);
  std::vector<CloudSite> nextSites(n);
  for (int round = 0; round < sss::kRelaxRounds; ++round) {
    if (round > 0) cells.sort(*P);
    parallelOverPoints(n, [&](size_t i) {
      const AtPoint p = (*P)[i];
      const AtVector nrm = normalOf((*sites)[i]);
      next[i] = p;
      nextSites[i] = (*sites)[i];
      if (held[i]) return;
      AtVector force = repulsion(cells, *P, i);
      force -= nrm * AiV3Dot(force, nrm);  // along the surface
      AtVector step = force * (sss::kRelaxGain * h);
      const float len = AiV3Length(step), most = sss::kRelaxStep * h;
      if (len > most) step = step * (most / len);
      if (!(len > 0.0f) || !AiIsFinite(step)) return;
      dropOntoMesh(hs, geomID, p + step + nrm * h, nrm, h, &next[i], &nextSites[i]);
    });
    P->swap(next);
    sites->swap(nextSites);
  }
}

float determinant(const Affine& a) {
  const auto& m = a.m;
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Places the points of a sphere: a spherical Fibonacci set in object space,
// each point's area scaled by how the shape's matrix stretches the surface
// there (|det M| |M⁻ᵀ n|).
void layoutSphere(const ShapeData& s, float setting, std::vector<AtPoint>* P,
                  std::vector<float>* A, std::vector<CloudSite>* sites, float* spacing) {
  const float det = std::fabs(determinant(s.toWorld));
  auto stretch = [&](const AtVector& n) { return det * AiV3Length(s.normalToWorld.vector(n)); };
  constexpr uint32_t kProbe = 256;
  double mean = 0.0;
  for (uint32_t i = 0; i < kProbe; ++i) mean += stretch(sss::sphericalFibonacci(i, kProbe));
  mean /= kProbe;
  const double objectArea = 4.0 * AI_PI * static_cast<double>(s.radius) * s.radius;
  const double total = objectArea * mean;
  if (!(total > 0.0) || !std::isfinite(total)) return;
  size_t n = 0;
  *spacing = cloudSpacing(setting, s.node, total, &n);
  P->reserve(n);
  A->reserve(n);
  sites->assign(n, CloudSite{});
  const float each = static_cast<float>(objectArea / static_cast<double>(n));
  for (uint32_t i = 0; i < n; ++i) {
    const AtVector q = sss::sphericalFibonacci(i, static_cast<uint32_t>(n));
    P->push_back(s.toWorld.point(s.center + q * s.radius));
    A->push_back(each * stretch(q));
  }
}

void layoutCloud(Cloud& c) {
  if (!c.shape) return;
  const float setting = c.scene->settings.sssSampleSpacing;
  std::vector<AtPoint> P;
  std::vector<float> A;
  std::vector<CloudSite> sites;
  if (c.shape->kind == ShapeKind::Mesh) {
    layoutMesh(*c.shape, setting, &P, &A, &sites, &c.spacing);
    double area = 0.0;
    for (float a : A) area += a;
    relaxMesh(*c.shape, *c.scene, c.spacing, area, &P, &sites);
  } else {
    layoutSphere(*c.shape, setting, &P, &A, &sites, &c.spacing);
  }
  const std::vector<uint32_t> order = c.tree.build(P, A);
  c.sites.resize(order.size());
  for (size_t i = 0; i < order.size(); ++i) c.sites[i] = sites[order[i]];
  c.values.assign(order.size(), AtRGB{0.0f, 0.0f, 0.0f});
  AiMsgDebug("point cloud of '%s': %zu points, %g apart", c.shape->node->name.c_str(),
             order.size(), static_cast<double>(c.spacing));
}

// The shading point of cloud point i: on the surface, seen from the side
// of its shading normal.
void cloudGlobals(const Cloud& c, size_t i, int tid, AtShaderGlobals* sg) {
  const ShapeData& s = *c.shape;
  const AtPoint p = c.tree.point(i);
  std::memset(sg, 0, sizeof *sg);
  sg->x = static_cast<int>(i);
  sg->y = static_cast<int>(s.node->id);
  sg->tid = tid;
  sg->Rt = AI_RAY_SUBSURFACE;
  sg->Rr = 1;
  sg->we = 1.0f;
  sg->out.RGBA = AtRGBA{0.0f, 0.0f, 0.0f, 1.0f};
  sg->out_opacity = AtRGB{1.0f, 1.0f, 1.0f};
  RayHitInfo hit{&s, 1.0f, 0.0f, 0.0f, 0, AtVector{0.0f, 0.0f, 1.0f}};
  if (s.kind == ShapeKind::Mesh) {
    const CloudSite& site = c.sites[i];
    const size_t k = 3 * static_cast<size_t>(site.prim);
    const AtPoint v0 = s.vertex(s.vtri[k]), v1 = s.vertex(s.vtri[k + 1]), v2 = s.vertex(s.vtri[k + 2]);
    hit.ng = AiV3Cross(v1 - v0, v2 - v0);  // the orientation of the tracer's hits
    hit.u = site.b1;
    hit.v = site.b2;
    hit.prim = site.prim;
  } else {
    hit.ng = s.normalToWorld.vector(AiV3Normalize(s.toObject.point(p) - s.center));
  }
  const AtVector n0 = AiV3Normalize(hit.ng);
  sg->Rd = -n0;
  fillHitGeometry(hit, p + n0, sg);
  if (s.kind == ShapeKind::Mesh) {
    sg->P = p;
    sg->Po = s.identity ? p : s.toObject.point(p);
  }
  // Looked at along the shading normal; the facing normals follow the
  // tracer's rule (by the geometric side).
  sg->Rd = -sg->N;
  const bool back = AiV3Dot(sg->Ng, sg->Rd) > 0.0f;
  sg->Nf = back ? -sg->N : sg->N;
  sg->Ngf = back ? -sg->Ng : sg->Ng;
  sg->Ro = sg->P + sg->N;
  sg->Rl = 1.0;
}

void shadeCloudRange(Cloud& c, size_t begin, size_t end, int tid) {
  const ShapeData& s = *c.shape;
  ThreadState& ts = threadState();
  ShadingCloudScope guard;
  for (size_t i = begin; i < end; ++i) {
    AtRGB v{0.0f, 0.0f, 0.0f};
    if (s.shader) {
      // Each point is shaded as the hit of a ray of its own: its messages,
      // light loop and scratch memory are its own.
      FrameScope frame(ts);
      frame.frame().messages.clear();
      ArenaScope scratch(ts.arena);
      AtShadingContext ctx;
      ctx.messages = &frame.frame().messages;
      ctx.arena = &ts.arena;
      ctx.aovTable = &c.scene->aovTable;
      ctx.scene = c.scene;
      ctx.fromSSS = true;
      AtShaderGlobals sg;
      cloudGlobals(c, i, tid, &sg);
      sg.ctx = &ctx;
      shadeSurface(s.shader, &sg);
      v = resultColor(s.shader, sg.out);
      if (!AiIsFinite(v)) v = AtRGB{0.0f, 0.0f, 0.0f};
    }
    c.values[i] = v;
  }
}

void markReady(Cloud& c) {
  {
    std::lock_guard<std::mutex> lock(c.readyMutex);
    c.ready.store(true, std::memory_order_release);
  }
  c.readyCv.notify_all();
}

// Makes the cloud ready: placed once, then shaded by every thread that
// arrives while points are left.
void prepareCloud(Cloud& c, int tid) {
  if (c.ready.load(std::memory_order_acquire)) return;
  std::call_once(c.layoutOnce, [&c] {
    layoutCloud(c);
    if (c.tree.size() == 0) markReady(c);
  });
  const size_t n = c.tree.size();
  constexpr size_t kChunk = 32;
  for (;;) {
    const size_t begin = c.nextPoint.fetch_add(kChunk, std::memory_order_relaxed);
    if (begin >= n) break;
    const size_t end = std::min(n, begin + kChunk);
    shadeCloudRange(c, begin, end, tid);
    if (c.shadedPoints.fetch_add(end - begin, std::memory_order_acq_rel) + (end - begin) == n) {
      c.tree.setValues(c.values);
      markReady(c);
    }
  }
  std::unique_lock<std::mutex> lock(c.readyMutex);
  c.readyCv.wait(lock, [&c] { return c.ready.load(std::memory_order_acquire); });
}

}  // namespace

void setMaxCloudPoints(size_t points) {
  g_maxCloudPoints.store(points ? points : sss::kMaxCloudPoints, std::memory_order_relaxed);
}

void releaseSubsurfaceClouds() {
  std::unique_lock<std::shared_mutex> lock(g_clouds.mutex);
  g_clouds.clouds.clear();
  g_clouds.serial.fetch_add(1, std::memory_order_acq_rel);
  // The scene build runs outside rendering, so the session's end hook is
  // added while nothing else runs.
  Universe* u = universeOrNull();
  if (u && g_clouds.hooked != u) {
    g_clouds.hooked = u;
    u->endHooks.push_back([] {
      std::unique_lock<std::shared_mutex> l(g_clouds.mutex);
      g_clouds.clouds.clear();
      g_clouds.serial.fetch_add(1, std::memory_order_acq_rel);
      g_clouds.hooked = nullptr;
    });
  }
}

}  // namespace host

AtRGB AiSSSPointCloudLookupGaussian(const AtShaderGlobals* sg, const AtRGB& radius) {
  const AtRGB black{0.0f, 0.0f, 0.0f};
  if (!sg || !sg->Op || AiShaderGlobalsFromSSS(sg) || host::t_shadingCloud > 0) return black;
  const host::RenderContext* hs = host::contextOf(sg);
  if (!hs) return black;
  host::Cloud* cloud = host::findCloud(hs, sg->Op);
  if (!cloud || !cloud->shape) return black;
  const int tid = sg->tid >= 0 ? sg->tid : std::max(0, tbb::this_task_arena::current_thread_index());
  host::prepareCloud(*cloud, tid);
  if (cloud->tree.size() == 0) return black;
  const float floor = host::sss::kMinSigmaPerSpacing * cloud->spacing;
  const float r[3] = {radius.r, radius.g, radius.b};
  float sigma[3];
  for (int c = 0; c < 3; ++c) sigma[c] = std::isfinite(r[c]) && r[c] > floor ? r[c] : floor;
  return cloud->tree.lookup(sg->P, sigma);
}


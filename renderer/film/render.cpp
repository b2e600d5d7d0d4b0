// Rendering an image: camera samples per pixel, buckets in parallel, the
// pixel filter and the output planes.
//
// Determinism: every pixel's samples come from a generator seeded by the
// pixel and AA_seed, each bucket gathers the samples that reach its pixels
// in a fixed order (recomputing the samples of its margin when the filter is
// wider than a pixel), and no value is accumulated across threads. The image
// is therefore the same, bit for bit, whatever the number of threads.
//
// A region (options region_min_x .. region_max_y) renders the buckets of the
// full image that it touches, each cut down to the region, with the full
// image's pixel coordinates throughout: the seeds, the camera rays and the
// filter margins (which reach outside the region) are those of the full
// render, so its pixels equal the same pixels of the full image bit for bit.
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <new>
#include <thread>

#include "film/band_stream.h"
#include "film/builtin_outputs.h"
#include "film/film.h"
#include "film/image_header.h"
#include "scene/scene_build.h"
#include "trace/packets.h"
#include "trace/trace.h"
#include "render_host.h"
#include "system/stack_guard.h"
#include "trace/ray_range.h"
#include "scene/render_context.h"
#include "textures/color_management.h"

namespace host {

namespace {
std::atomic<bool> g_rayDifferentials{true};
}  // namespace

void setRayDifferentials(bool on) { g_rayDifferentials.store(on, std::memory_order_relaxed); }

bool prepareScene() {
  if (!AiUniverseIsActive()) {
    AiMsgError("cannot prepare the scene: no session is active (AiBegin)");
    return false;
  }
  boundOptions(AiUniverseGetOptions());
  checkColorSettings();
  initializeAndUpdateNodes();
  return buildRenderContext();
}

namespace {

// Small, fast generator (PCG32) seeded per pixel.
class PixelRandom {
 public:
  PixelRandom(int x, int y, int seed) {
    uint64_t h = static_cast<uint64_t>(static_cast<uint32_t>(x)) * 0x9E3779B97F4A7C15ull ^
                 static_cast<uint64_t>(static_cast<uint32_t>(y)) * 0xC2B2AE3D27D4EB4Full ^
                 static_cast<uint64_t>(static_cast<uint32_t>(seed)) * 0x165667B19E3779F9ull;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    state_ = h;
    next();
  }
  float next() {  // in [0, 1)
    const uint64_t old = state_;
    state_ = old * 6364136223846793005ull + 1442695040888963407ull;
    const uint32_t xs = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
    const uint32_t rot = static_cast<uint32_t>(old >> 59u);
    const uint32_t r = (xs >> rot) | (xs << ((32u - rot) & 31u));
    return static_cast<float>(r >> 8) * (1.0f / 16777216.0f);
  }

 private:
  uint64_t state_;
};

struct Setup {
  int xres = 0, yres = 0, aa = 1, seed = 0;
  int rx0 = 0, ry0 = 0, rx1 = 0, ry1 = 0;  // the pixels rendered: [rx0, rx1) x [ry0, ry1)
  float dsx = 0.0f, dsy = 0.0f;  // one pixel in screen units
  // Ray differentials span a camera sample's share of its pixel: 1 / AA
  // of the pixel, but no less than an eighth; 0 makes rays without them.
  float diffScale = 1.0f;
  float ddsx = 0.0f, ddsy = 0.0f;  // dsx, dsy times diffScale
  const AtNode* camera = nullptr;
  AtCreateRayMethod createRay = nullptr;
  const BuiltinCameraData* builtin = nullptr;  // rays made inline (built-in cameras)
  // A built-in perspective camera's direction steps per pixel (makeRay's
  // dvx, dvy for ddsx, ddsy), worked out once.
  bool perspective = false;
  AtVector dvx{0.0f, 0.0f, 0.0f}, dvy{0.0f, 0.0f, 0.0f};
  PixelFilterShape filter;
  size_t nch = 0;       // output channels
  int bucket = 0;       // pixels per side
  const BuiltinOutputs* builtins = nullptr;  // the renderer's own outputs; null: none
};

struct BucketCounts {
  long long dropped = 0;
  long long cameraRays = 0;
  long long tracedRays = 0;
  long long shadowRays = 0;
};

// The camera ray that a camera's output `out` gives the sample at screen
// position (sx, sy) of pixel (px, py): what AiMakeRay makes of it, field by
// field (clearing the record first costs more than the rest). False when
// the camera makes no ray there.
[[gnu::always_inline]] inline bool cameraRayFrom(const AtCameraOutput& out, int px, int py,
                                                 float sx, float sy, AtRay* ray) {
  if (!(out.weight > 0.0f) || AiV3IsZero(out.dir)) return false;
  ray->type = AI_RAY_CAMERA;
  ray->origin = out.origin;
  ray->dir = out.dir;
  ray->mindist = 0.0;
  ray->maxdist = AI_BIG;
  ray->psg = nullptr;
  ray->level = 0;
  ray->refl_bounces = ray->refr_bounces = ray->diff_bounces = ray->gloss_bounces = 0;
  ray->x = px;
  ray->y = py;
  ray->sx = sx;
  ray->sy = sy;
  ray->weight = out.weight;
  ray->dOdx = out.dOdx;
  ray->dOdy = out.dOdy;
  ray->dDdx = out.dDdx;
  ray->dDdy = out.dDdy;
  return true;
}

// The camera ray of the sample at film position (fx, fy) in pixels; false
// when the camera makes no ray there.
[[gnu::always_inline]] inline bool makeCameraRay(const Setup& rs, int px, int py, float fx,
                                                 float fy, int tid, AtRay* ray) {
  const float sx = -1.0f + fx * rs.dsx;
  const float sy = 1.0f - fy * rs.dsy;
  AtCameraOutput out;
  if (rs.perspective) {
    rs.builtin->perspectiveRay(sx, sy, rs.dvx, rs.dvy, &out);
  } else if (rs.builtin) {
    rs.builtin->makeRay(sx, sy, rs.ddsx, rs.ddsy, &out);
  } else {
    AtCameraInput in{};
    in.sx = sx;
    in.sy = sy;
    in.dsx = rs.dsx;
    in.dsy = rs.dsy;
    out = AtCameraOutput{};
    out.dir = AtVector{0.0f, 0.0f, -1.0f};
    out.weight = 1.0f;
    {
      NodeMessageScope named(rs.camera);
      rs.createRay(rs.camera, &in, &out, tid);
    }
    if (rs.diffScale != 1.0f) {
      out.dOdx *= rs.diffScale;
      out.dOdy *= rs.diffScale;
      out.dDdx *= rs.diffScale;
      out.dDdy *= rs.diffScale;
    }
  }
  return cameraRayFrom(out, px, py, sx, sy, ray);
}

// The values of a traced camera sample of weight w. Returns false when its
// colour or alpha is not finite.
inline bool sampleValues(const AtScrSample& s, float w, size_t nch, float* rgba, float* aovs) {
  rgba[0] = s.color.r * w;
  rgba[1] = s.color.g * w;
  rgba[2] = s.color.b * w;
  rgba[3] = s.alpha * w;
  if (w != 1.0f)
    for (size_t i = 0; i < 3 * nch; ++i) aovs[i] *= w;
  return std::isfinite(rgba[0]) && std::isfinite(rgba[1]) && std::isfinite(rgba[2]) &&
         std::isfinite(rgba[3]);
}

// Where camera sample (i, j) of aa x aa falls in its pixel: the centre for
// one sample, else a jittered point of its stratum (x drawn before y).
inline void sampleOffset(PixelRandom& rng, int i, int j, int aa, float invAA, float* ox,
                         float* oy) {
  *ox = 0.5f;
  *oy = 0.5f;
  if (aa > 1) {
    *ox = (static_cast<float>(i) + rng.next()) * invAA;
    *oy = (static_cast<float>(j) + rng.next()) * invAA;
  }
}

// The camera samples of a batch: a band of pixel rows (or, one row a band,
// a run of its pixels), made in the order they are shaded.
struct CameraSample {
  AtRay ray;
  float fx, fy;
  int px, py;
  bool made, traced, own;
};

struct CameraBatch {
  std::vector<CameraSample> samples;
  std::vector<RTCRayHit> hits;  // first segments, where traced
  std::vector<int> colStart, rowStart;  // traceBatch's index of the samples' grid
};

// Rows a band holds: enough for the samples of a band to stand at least
// four high, so that a packet covers 4 x 4 neighbouring samples.
inline int bandRows(int aa) { return aa >= 4 ? 1 : (4 + aa - 1) / aa; }
// Samples a batch holds at most when a band is one row: its pixels then go
// in runs, which keeps the batch in the processor's caches.
constexpr int kBatchSamples = 1024;

// Makes the camera rays of the pixels [x0, x0 + cols) x [y0, y0 + rows), in
// pixel order and within a pixel in sample order, the order they are then
// shaded in; a sample's `own` tells whether it lies in the bucket
// [bx0, bx1) x [by0, by1).
void makeBatch(const Setup& rs, int tid, int x0, int y0, int cols, int rows, int bx0, int by0,
               int bx1, int by1, CameraBatch* batch) {
  const int spp = rs.aa * rs.aa;
  const float invAA = 1.0f / static_cast<float>(rs.aa);
  const size_t n = static_cast<size_t>(cols) * rows * spp;
  batch->samples.resize(n);
  // 1. Where the samples fall.
  CameraSample* s = batch->samples.data();
  for (int py = y0; py < y0 + rows; ++py)
    for (int px = x0; px < x0 + cols; ++px) {
      const bool own = px >= bx0 && px < bx1 && py >= by0 && py < by1;
      if (rs.aa == 1) {  // one sample at the centre, nothing drawn
        s->fx = static_cast<float>(px) + 0.5f;
        s->fy = static_cast<float>(py) + 0.5f;
        s->px = px;
        s->py = py;
        s->own = own;
        s->traced = false;
        ++s;
        continue;
      }
      PixelRandom rng(px, py, rs.seed);
      for (int j = 0; j < rs.aa; ++j)
        for (int i = 0; i < rs.aa; ++i, ++s) {
          float ox, oy;
          sampleOffset(rng, i, j, rs.aa, invAA, &ox, &oy);
          s->fx = static_cast<float>(px) + ox;
          s->fy = static_cast<float>(py) + oy;
          s->px = px;
          s->py = py;
          s->own = own;
          s->traced = false;
        }
    }
  // 2. Their rays, in the same order.
  CameraSample* const c = batch->samples.data();
  size_t k = 0;
#ifdef OMBRIX_HAS_SSE_ESTIMATES
  if (rs.perspective) {  // four at a time
    for (; k + 4 <= n; k += 4) {
      alignas(16) float sx[4], sy[4];
      for (int l = 0; l < 4; ++l) {
        sx[l] = -1.0f + c[k + l].fx * rs.dsx;
        sy[l] = 1.0f - c[k + l].fy * rs.dsy;
      }
      AtVector dir[4], dDdx[4], dDdy[4];
      rs.builtin->perspectiveRays4(sx, sy, rs.dvx, rs.dvy, dir, dDdx, dDdy);
      for (int l = 0; l < 4; ++l) {
        AtCameraOutput out;
        out.origin = rs.builtin->position;
        out.dir = dir[l];
        out.dOdx = out.dOdy = AtVector{0.0f, 0.0f, 0.0f};
        out.dDdx = dDdx[l];
        out.dDdy = dDdy[l];
        out.weight = 1.0f;
        CameraSample& cs = c[k + l];
        cs.made = cameraRayFrom(out, cs.px, cs.py, sx[l], sy[l], &cs.ray);
      }
    }
  }
#endif
  for (; k < n; ++k) c[k].made = makeCameraRay(rs, c[k].px, c[k].py, c[k].fx, c[k].fy, tid, &c[k].ray);
}

// Traces the first segments of a batch's rays as packets, each of 4 x 4
// neighbouring samples of the batch's grid of samples (cols * aa wide,
// rows * aa high): rays that leave one camera close together, which the
// kernel traverses as one.
void traceBatch(const Setup& rs, const RenderContext* hs, int cols, int rows, CameraBatch* batch) {
  const int aa = rs.aa, spp = aa * aa;
  const int gw = cols * aa, gh = rows * aa;
  const int width = nativePacketWidth(hs->device);
  batch->hits.resize(batch->samples.size());
  // Where a column and a row of the grid start in the batch's order (one
  // division each, not one per ray): sample (i, j) of pixel (lx, ly) is
  // number (ly * cols + lx) * spp + j * aa + i.
  std::vector<int>& colStart = batch->colStart;
  std::vector<int>& rowStart = batch->rowStart;
  colStart.resize(static_cast<size_t>(gw));
  rowStart.resize(static_cast<size_t>(gh));
  for (int gx = 0; gx < gw; ++gx) colStart[static_cast<size_t>(gx)] = (gx / aa) * spp + gx % aa;
  for (int gy = 0; gy < gh; ++gy)
    rowStart[static_cast<size_t>(gy)] = (gy / aa) * cols * spp + (gy % aa) * aa;
  RayPacket packet;
  int slot[kPacketSize];
  for (int gy0 = 0; gy0 < gh; gy0 += 4)
    for (int gx0 = 0; gx0 < gw; gx0 += 4) {
      packet.clear();
      int lanes = 0;
      if (rs.perspective) {
        // The rays of a perspective camera differ in their direction only:
        // their segments are set up together.
        AtVector dirs[kPacketSize];
        int made[kPacketSize], nmade = 0;
        for (int gy = gy0; gy < std::min(gh, gy0 + 4); ++gy)
          for (int gx = gx0; gx < std::min(gw, gx0 + 4); ++gx) {
            const int k = rowStart[static_cast<size_t>(gy)] + colStart[static_cast<size_t>(gx)];
            const CameraSample& c = batch->samples[static_cast<size_t>(k)];
            if (!c.made) continue;
            dirs[nmade] = c.ray.dir;
            made[nmade++] = k;
          }
        if (nmade == 0) continue;
        packFirstSegments(batch->samples[static_cast<size_t>(made[0])].ray, dirs, nmade, hs,
                          &packet);
        // Lanes that cannot be traced are left out (traced() false).
        for (int l = 0; l < nmade; ++l) {
          CameraSample& c = batch->samples[static_cast<size_t>(made[l])];
          c.traced = packet.traced(l);
          slot[l] = made[l];
        }
        lanes = nmade;
      } else {
        for (int gy = gy0; gy < std::min(gh, gy0 + 4); ++gy)
          for (int gx = gx0; gx < std::min(gw, gx0 + 4); ++gx) {
            const int k = rowStart[static_cast<size_t>(gy)] + colStart[static_cast<size_t>(gx)];
            CameraSample& c = batch->samples[static_cast<size_t>(k)];
            if (c.made && packFirstSegment(hs, c.ray, &packet, lanes)) {
              c.traced = true;
              slot[lanes++] = k;
            }
          }
        if (lanes == 0) continue;
      }
      intersectPacket(hs->scene, width, true, &packet);
      for (int l = 0; l < lanes; ++l)
        if (packet.traced(l)) packet.get(l, &batch->hits[static_cast<size_t>(slot[l])]);
    }
}

// Shades a traced batch in its order and adds its samples to the film, with
// `record` what each ray met for the built-in outputs.
void shadeBatch(const Setup& rs, const RenderContext* hs, ThreadState& ts, int tid,
                CameraBatch* batch, float* values, SampleRecord* record, Film& film,
                BucketCounts* counts) {
  float* const rgba = values;
  float* const aovs = values + 4;
  for (size_t k = 0; k < batch->samples.size(); ++k) {
    const CameraSample& c = batch->samples[k];
    if (c.own) ++counts->cameraRays;
    if (record) record->clear();
    if (!c.made) {
      // A sample the camera does not make counts as empty: black, alpha 0.
      std::fill(rgba, rgba + 4, 0.0f);
      std::fill(aovs, aovs + 3 * rs.nch, 0.0f);
    } else {
      AtScrSample s;
      if (record) record->weight = c.ray.weight;
      traceRayOn(ts, c.ray, &s, aovs, rs.nch, hs, tid, c.traced ? &batch->hits[k] : nullptr,
                 record);
      if (!sampleValues(s, c.ray.weight, rs.nch, rgba, aovs)) {
        if (c.own) ++counts->dropped;
        continue;
      }
    }
    film.add(c.px, c.py, c.fx, c.fy, values, record);
  }
}

// The camera samples of the pixels whose samples reach the bucket
// [bx0, bx1) x [by0, by1) (its own, and under a wide filter those of its
// margin, recomputed), added to the film in pixel and sample order and
// resolved into `out`. The rays of a batch are all made (a plug-in
// camera's CreateRay runs for each) and their first segments traced
// before the first of them is shaded.
void renderBucket(const Setup& rs, const RenderContext* hs, int bx0, int by0, int bx1, int by1,
                  const PixelPlanes& out, BucketCounts* result) {
  // Counted locally: neighbouring buckets' counts share cache lines.
  BucketCounts counts;
  ThreadState& ts = threadState();
  const long long traced0 = ts.tracedRays, shadow0 = ts.shadowRays;
  const int tid = std::max(0, tbb::this_task_arena::current_thread_index());
  static thread_local Film film;  // reused from bucket to bucket
  film.begin(rs.filter, bx0, by0, bx1, by1, rs.nch, rs.builtins);
  static thread_local SampleRecord record;
  SampleRecord* const rec = rs.builtins ? &record : nullptr;
  static thread_local std::vector<float> values;
  values.resize(film.stride());
  static thread_local CameraBatch batch;
  const int m = rs.filter.margin;
  const int y0 = std::max(0, by0 - m), y1 = std::min(rs.yres, by1 + m);
  const int x0 = std::max(0, bx0 - m), x1 = std::min(rs.xres, bx1 + m);
  const int band = bandRows(rs.aa);
  // A band of several rows is shaded row after row, so it goes whole.
  const int run = band > 1 ? x1 - x0 : std::max(1, kBatchSamples / (rs.aa * rs.aa));
  for (int py = y0; py < y1; py += band) {
    const int rows = std::min(band, y1 - py);
    for (int px = x0; px < x1; px += run) {
      const int cols = std::min(run, x1 - px);
      makeBatch(rs, tid, px, py, cols, rows, bx0, by0, bx1, by1, &batch);
      traceBatch(rs, hs, cols, rows, &batch);
      shadeBatch(rs, hs, ts, tid, &batch, values.data(), rec, film, &counts);
    }
  }
  film.resolve(out);
  counts.tracedRays += ts.tracedRays - traced0;
  counts.shadowRays += ts.shadowRays - shadow0;
  *result = counts;
}

// The arena of the render threads, kept from render to render while the
// thread count stays the same (a new arena costs its workers a fresh start
// every frame). Held by each render that uses it, so that a render on
// another thread with another count cannot take it away mid-frame. The
// holder is never destroyed: the arena must not outlive the scheduler at
// exit.
std::shared_ptr<tbb::task_arena> renderArena(int threads) {
  static std::mutex* const mutex = new std::mutex;
  static std::shared_ptr<tbb::task_arena>* const held = new std::shared_ptr<tbb::task_arena>;
  std::lock_guard<std::mutex> lock(*mutex);
  reserveRenderThreadStacks();
  if (!*held || (*held)->max_concurrency() != threads)
    *held = std::make_shared<tbb::task_arena>(threads);
  return *held;
}

// Bytes of physical memory, 0 when unknown.
double physicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<double>(pages) * static_cast<double>(size) : 0.0;
}

// False, with an error naming the camera, when a ray that the camera makes
// at a corner or the centre of the image starts where no ray can be traced.
bool cameraRaysTraceable(const Setup& rs) {
  const float fx[] = {0.5f, static_cast<float>(rs.xres) - 0.5f, 0.5f * static_cast<float>(rs.xres)};
  const float fy[] = {0.5f, static_cast<float>(rs.yres) - 0.5f, 0.5f * static_cast<float>(rs.yres)};
  for (float x : fx)
    for (float y : fy) {
      AtRay ray;
      if (!makeCameraRay(rs, 0, 0, x, y, 0, &ray)) continue;
      if (!withinRayRange(ray.origin)) {
        AiMsgError("render: camera '%s' starts rays at (%g, %g, %g), beyond the range that can be "
                   "traced (coordinates up to %g); check its position and screen window",
                   rs.camera->name.c_str(), static_cast<double>(ray.origin.x),
                   static_cast<double>(ray.origin.y), static_cast<double>(ray.origin.z),
                   static_cast<double>(kMaxRayCoordinate));
        return false;
      }
    }
  return true;
}

}  // namespace

bool resolveRegion(int xres, int yres, const int bounds[4], int region[4], std::string* error) {
  const bool unset = bounds[0] == -1 && bounds[1] == -1 && bounds[2] == -1 && bounds[3] == -1;
  if (unset) {
    region[0] = 0;
    region[1] = 0;
    region[2] = xres - 1;
    region[3] = yres - 1;
    return true;
  }
  char text[256];
  if (bounds[0] < 0 || bounds[1] < 0 || bounds[2] < 0 || bounds[3] < 0) {
    std::snprintf(text, sizeof text,
                  "region %d %d %d %d: set all four bounds, or all four to -1 for the whole image",
                  bounds[0], bounds[1], bounds[2], bounds[3]);
    if (error) *error = text;
    return false;
  }
  if (bounds[0] > bounds[2] || bounds[1] > bounds[3] || bounds[2] >= xres || bounds[3] >= yres) {
    std::snprintf(text, sizeof text,
                  "region %d %d %d %d (min x, min y, max x, max y, inclusive) is not a "
                  "rectangle inside the %dx%d image",
                  bounds[0], bounds[1], bounds[2], bounds[3], xres, yres);
    if (error) *error = text;
    return false;
  }
  for (int i = 0; i < 4; ++i) region[i] = bounds[i];
  return true;
}

namespace {

// The render's set-up from its context: resolution and region, samples,
// ray differentials, camera, filter and bucket size. False (after logging
// why) when the render cannot run.
bool setupFromContext(const RenderContext& ctx, Setup* rs) {
  const RenderSettings& settings = ctx.settings;
  rs->xres = settings.xres;
  rs->yres = settings.yres;
  if (rs->xres < 1 || rs->yres < 1 || rs->xres > 65536 || rs->yres > 65536) {
    AiMsgError("render: resolution %dx%d is not usable", rs->xres, rs->yres);
    return false;
  }
  {
    int region[4];
    std::string why;
    if (!resolveRegion(rs->xres, rs->yres, settings.region, region, &why)) {
      AiMsgError("render: %s", why.c_str());
      return false;
    }
    rs->rx0 = region[0];
    rs->ry0 = region[1];
    rs->rx1 = region[2] + 1;
    rs->ry1 = region[3] + 1;
  }
  rs->dsx = 2.0f / static_cast<float>(rs->xres);
  rs->dsy = 2.0f / static_cast<float>(rs->yres);
  rs->aa = settings.aaSamples;
  rs->seed = settings.aaSeed;
  rs->diffScale = g_rayDifferentials.load(std::memory_order_relaxed)
                     ? std::max(0.125f, 1.0f / static_cast<float>(rs->aa))
                     : 0.0f;
  rs->ddsx = rs->dsx * rs->diffScale;
  rs->ddsy = rs->dsy * rs->diffScale;
  AtNode* camera = ctx.camera;
  if (!camera) {
    AiMsgError("%s", ctx.cameraError.c_str());
    return false;
  }
  rs->camera = camera;
  rs->createRay = camera->entry->createRay();
  rs->builtin = builtinCameraData(camera);
  if (rs->builtin && !rs->builtin->ortho) {
    rs->perspective = true;
    rs->dvx = rs->builtin->right * (rs->builtin->tanX * rs->ddsx);
    rs->dvy = rs->builtin->up * (-rs->builtin->tanY * rs->ddsy);
  }
  if (!rs->createRay) {
    AiMsgError("render: camera '%s' makes no rays", camera->name.c_str());
    return false;
  }
  if (settings.filter == PixelFilter::Gaussian) {
    rs->filter.gaussian = true;
    rs->filter.radius = 0.5f * std::min(settings.filterWidth, 64.0f);
    rs->filter.margin = static_cast<int>(std::ceil(rs->filter.radius - 0.5f));
  }
  rs->bucket = settings.bucketSize;
  return true;
}

// The output planes: beauty, then one RGB plane per registered channel that
// is kept (all of them unless `keep` names some), in registration order;
// (*plane)[c] is registered channel c's plane, or -1. Every registered
// channel is still traced: shaders may read back what they and the shaders
// before them wrote. A streamed image holds no planes of its own (its bands
// do). False (after logging why) when the planes do not fit in memory.
bool makePlanes(Image* image, const Setup& rs, const std::vector<AovChannel>& channels,
                const std::vector<std::string>* keep, bool streaming, std::vector<int>* plane) {
  plane->assign(channels.size(), -1);
  image->channelNames.clear();
  for (size_t c = 0; c < channels.size(); ++c) {
    if (keep && std::find(keep->begin(), keep->end(), channels[c].name) == keep->end()) continue;
    (*plane)[c] = static_cast<int>(image->channelNames.size());
    image->channelNames.push_back(channels[c].name);
  }
  const size_t nkept = image->channelNames.size();
  setBuiltinLayers(rs.builtins, image);
  const size_t extra = rs.builtins ? builtinFloatsPerPixel(*rs.builtins) : 0;
  // The planes hold the region; every pixel of every plane is written by its
  // bucket, so planes kept from an earlier render of the same size are not
  // cleared first.
  image->width = rs.rx1 - rs.rx0;
  image->height = rs.ry1 - rs.ry0;
  image->x = rs.rx0;
  image->y = rs.ry0;
  image->fullWidth = rs.xres;
  image->fullHeight = rs.yres;
  const size_t npix = static_cast<size_t>(image->width) * static_cast<size_t>(image->height);
  if (streaming) {
    std::vector<float>().swap(image->rgba);
    std::vector<std::vector<float>>().swap(image->channels);
  } else {
    // The planes, and as much again for the file being written.
    const double needed =
        2.0 * static_cast<double>(npix) * static_cast<double>(4 + 3 * nkept + extra) * 4.0;
    const double memory = physicalMemory();
    if (memory > 0.0 && needed > memory) {
      AiMsgError("render: a %dx%d image with %zu output channels needs %.1f GB, more than the "
                 "%.1f GB of memory of this machine; lower xres and yres or write fewer channels",
                 image->width, image->height, nkept, needed / 1e9, memory / 1e9);
      *image = Image{};
      return false;
    }
    try {
      image->rgba.resize(npix * 4);
      image->channels.resize(nkept);
      for (auto& c : image->channels) c.resize(npix * 3);
      for (auto& l : image->layers) l.pixels.resize(npix * l.channelNames.size());
    } catch (const std::bad_alloc&) {
      *image = Image{};
      AiMsgError("render: out of memory: a %dx%d image with %zu output channels needs %.1f GB",
                 rs.rx1 - rs.rx0, rs.ry1 - rs.ry0, nkept, needed / 2e9);
      return false;
    }
  }
  return true;
}

// After an interrupt: the buckets that never started (ran[b] 0, numbered
// from bucket bx0, by0 in rows of nbx) hold whatever the planes held before;
// they are made empty.
void clearBucketsNotRun(const Setup& rs, const PixelPlanes& whole, int bx0, int by0, int nbx,
                        const std::vector<uint8_t>& ran, Image* image) {
  for (size_t b = 0; b < ran.size(); ++b) {
    if (ran[b]) continue;
    const int bx = bx0 + static_cast<int>(b % nbx), by = by0 + static_cast<int>(b / nbx);
    const int x0 = std::max(rs.rx0, bx * rs.bucket), y0 = std::max(rs.ry0, by * rs.bucket);
    const int x1 = std::min(rs.rx1, bx * rs.bucket + rs.bucket);
    const int y1 = std::min(rs.ry1, by * rs.bucket + rs.bucket);
    for (int y = y0; y < y1; ++y) {
      const size_t first = whole.index(x0, y), end = whole.index(x1, y);
      std::fill(image->rgba.begin() + static_cast<std::ptrdiff_t>(first * 4),
                image->rgba.begin() + static_cast<std::ptrdiff_t>(end * 4), 0.0f);
      for (auto& c : image->channels)
        std::fill(c.begin() + static_cast<std::ptrdiff_t>(first * 3),
                  c.begin() + static_cast<std::ptrdiff_t>(end * 3), 0.0f);
      for (auto& l : image->layers) {
        const size_t n = l.channelNames.size();
        std::fill(l.pixels.begin() + static_cast<std::ptrdiff_t>(first * n),
                  l.pixels.begin() + static_cast<std::ptrdiff_t>(end * n), 0.0f);
      }
    }
  }
}

// Logs that `what` (a band of rows, a bucket's buffers) did not fit in
// memory, with the size it needs.
void outOfMemory(const char* what, int width, int height, size_t nkept, double bytes) {
  AiMsgError("render: out of memory: %s of %d x %d pixels with %zu output channels needs %.0f MB",
             what, width, height, nkept, bytes / 1e6);
}

// The end of a render: the bucket counts added up, the image header's
// record of the render and the caller's statistics, and the summary logged.
void recordRender(const Setup& rs, int threads, const std::vector<BucketCounts>& counts,
                  bool stopped, size_t done, std::chrono::steady_clock::time_point start,
                  std::chrono::steady_clock::time_point prepared, Image* image,
                  RenderStats* stats) {
  const size_t nbuckets = counts.size();
  BucketCounts total;
  for (const BucketCounts& c : counts) {
    total.dropped += c.dropped;
    total.cameraRays += c.cameraRays;
    total.tracedRays += c.tracedRays;
    total.shadowRays += c.shadowRays;
  }
  image->droppedSamples = total.dropped;
  if (total.dropped > 0)
    AiMsgWarning("render: %lld camera samples with a non-finite colour or alpha were left out",
                 total.dropped);

  const auto end = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(end - start).count();
  image->header.renderSeconds = seconds;
  image->header.interrupted = stopped;
  image->header.bucketsDone = static_cast<long long>(done);
  image->header.buckets = static_cast<long long>(nbuckets);
  if (stats) {
    stats->seconds = seconds;
    stats->prepareSeconds = std::chrono::duration<double>(prepared - start).count();
    stats->renderSeconds = std::chrono::duration<double>(end - prepared).count();
    stats->cameraRays = total.cameraRays;
    stats->tracedRays = total.tracedRays;
    stats->shadowRays = total.shadowRays;
    stats->interrupted = stopped;
    stats->bucketsDone = static_cast<long long>(done);
    stats->buckets = static_cast<long long>(nbuckets);
  }
  if (image->width != rs.xres || image->height != rs.yres)
    AiMsgInfo("render: region %d %d %d %d of the %dx%d image", rs.rx0, rs.ry0, rs.rx1 - 1,
              rs.ry1 - 1, rs.xres, rs.yres);
  AiMsgInfo("render: %dx%d pixels, %dx%d samples per pixel, %s filter, %d threads, %.3f s",
            image->width, image->height, rs.aa, rs.aa, rs.filter.gaussian ? "gaussian" : "box", threads,
            seconds);
}

// With options.abort_on_error on (the default), any error logged so far,
// while loading, preparing or rendering, ends the render before anything
// is written.
// Errors count from the end of the previous render, so that an error of
// one render does not stop the next.
std::atomic<int> g_errorsBefore{0};
int newErrors() {
  const int n = host::errorCount() - outputErrorCount();
  if (n < g_errorsBefore.load()) g_errorsBefore = 0;  // the counts were reset
  return n - g_errorsBefore.load();
}
struct ErrorsCountedAtEnd {
  ~ErrorsCountedAtEnd() { g_errorsBefore = host::errorCount() - outputErrorCount(); }
};

bool abortsOnError() { return readSettings(currentOptions()).abortOnError; }
bool stopForErrors(bool abort) {
  if (!abort || newErrors() == 0) return false;
  AiMsgInfo("render: stopped by an error; nothing is written (options.abort_on_error is on; "
            "--no-abort-on-error renders on)");
  return true;
}

}  // namespace

bool render(Image* image, RenderStats* stats, ProgressCallback progress) {
  RenderControl control;
  control.progress = std::move(progress);
  return render(image, stats, control);
}

bool render(Image* image, RenderStats* stats, const RenderControl& control) {
  const ProgressCallback& progress = control.progress;
  if (!image) {
    AiMsgError("render: no image to render into");
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  const ErrorsCountedAtEnd countedAtEnd;
  const bool abort = abortsOnError();
  if (stopForErrors(abort)) return false;
  if (!prepareScene()) return false;
  const RenderContext* hs = currentContext();
  if (control.beforeTracing && !control.beforeTracing()) return false;
  if (stopForErrors(abort)) return false;
  const auto prepared = std::chrono::steady_clock::now();

  // 1. The settings, from the options.
  Setup rs;
  if (!setupFromContext(*hs, &rs)) return false;
  if (!cameraRaysTraceable(rs)) return false;
  int threads = hs->settings.threads;
  if (threads <= 0) threads = tbb::info::default_concurrency();

  // 2. The output planes.
  const std::vector<AovChannel>& channels = hs->aovTable.channels();
  rs.nch = channels.size();
  BuiltinOutputs builtins;
  setupBuiltinOutputs(*hs, control.channels, channels, rs.builtin, hs->settings.cryptomatteDepth,
                      &builtins);
  if (builtins.any) rs.builtins = &builtins;
  const bool streaming = static_cast<bool>(control.rows);
  std::vector<int> plane;
  if (!makePlanes(image, rs, channels, control.channels, streaming, &plane)) return false;
  const size_t nkept = image->channelNames.size();
  image->droppedSamples = 0;
  // The pixel planes of `img`, which hold rows from `y0` of the region.
  auto planesOf = [plane, nch = channels.size(), builtins = rs.builtins](Image& img) {
    PixelPlanes f;
    f.rgba = img.rgba.data();
    f.channels.assign(nch, nullptr);
    for (size_t c = 0; c < nch; ++c)
      if (plane[c] >= 0) f.channels[c] = img.channels[static_cast<size_t>(plane[c])].data();
    f.x0 = img.x;
    f.y0 = img.y;
    f.width = static_cast<size_t>(img.width);
    if (builtins) f.builtin = builtinPlanes(*builtins, img);
    return f;
  };
  const PixelPlanes whole = streaming ? PixelPlanes() : planesOf(*image);
  fillImageHeader(&image->header, *hs);
  image->header.metadata.clear();
  if (rs.builtins) addBuiltinMetadata(*rs.builtins, &image->header);

  // 3. The buckets of the full image's grid that the region touches, in the
  //    full image's order.
  const int bx0 = rs.rx0 / rs.bucket, by0 = rs.ry0 / rs.bucket;
  const int nbx = (rs.rx1 - 1) / rs.bucket - bx0 + 1, nby = (rs.ry1 - 1) / rs.bucket - by0 + 1;
  const size_t nbuckets = static_cast<size_t>(nbx) * nby;
  std::vector<BucketCounts> counts;
  // Buckets that ran, for clearing the others after an interrupt.
  std::vector<uint8_t> ran;
  try {
    counts.resize(nbuckets);
    ran.assign(nbuckets, 0);
  } catch (const std::bad_alloc&) {
    AiMsgError("render: out of memory: the records of %zu buckets need %.0f MB", nbuckets,
               static_cast<double>(nbuckets) * (sizeof(BucketCounts) + 1) / 1e6);
    return false;
  }
  std::atomic<size_t> done{0};
  std::atomic<bool> stopped{false}, failed{false};
  // Progress is reported by whichever thread finishes a bucket, one at a
  // time; a thread that finds another reporting goes on (the next bucket
  // reports a newer count).
  std::mutex reporting;

  // 4. Streaming: the rows go to control.rows in bands (band_stream.h), each
  //    with rows enough for every writer thread to compress blocks of its
  //    own, within a gigabyte.
  std::unique_ptr<BandStream> stream;
  if (streaming) {
    BandLayout layout;
    layout.rx0 = rs.rx0;
    layout.ry0 = rs.ry0;
    layout.rx1 = rs.rx1;
    layout.ry1 = rs.ry1;
    layout.xres = rs.xres;
    layout.yres = rs.yres;
    layout.bucket = rs.bucket;
    layout.by0 = by0;
    layout.nbx = nbx;
    layout.nby = nby;
    layout.bandBuckets =
        bucketRowsPerBand(rs.bucket, control.rowsPerBand, image->width, nkept, threads,
                          rs.builtins ? builtinFloatsPerPixel(*rs.builtins) : 0);
    stream = std::make_unique<BandStream>(layout, *image, planesOf, control.rows,
                                          control.emptyRest);
  }
  // Ends the render: no bucket starts, and none waits for a band to go.
  auto fail = [&] {
    failed = true;
    if (stream) stream->fail();
  };

  // 5. The buckets, traced on the render threads until all are done, the
  //    caller stops the render or the receiver of the bands fails.
  takeStackExhaustion(nullptr);  // a record left by rays traced outside a render
  const std::shared_ptr<tbb::task_arena> arena = renderArena(threads);
  // One bucket; false once no further bucket may start.
  auto runBucket = [&](size_t b) {
    if (stopped.load(std::memory_order_relaxed) || failed.load(std::memory_order_relaxed) ||
        (stream && stream->failed()))
      return false;
    if (abort && newErrors() > 0) {
      fail();  // an error while tracing: the render stops, nothing is written
      return false;
    }
    if (control.stop && control.stop()) {
      stopped = true;
      return false;
    }
    const int bx = bx0 + static_cast<int>(b % nbx);
    const int by = by0 + static_cast<int>(b / nbx);
    const int x0 = bx * rs.bucket, y0 = by * rs.bucket;
    const size_t band = stream ? stream->bandOf(by) : 0;
    PixelPlanes planes = whole;
    if (stream && !stream->planes(band, &planes)) return false;
    const int x1 = std::min(rs.rx1, x0 + rs.bucket), y1 = std::min(rs.ry1, y0 + rs.bucket);
    try {
      renderBucket(rs, hs, std::max(rs.rx0, x0), std::max(rs.ry0, y0), x1, y1, planes, &counts[b]);
    } catch (const std::bad_alloc&) {
      // The largest of a bucket's own buffers: the filter's sums.
      const int w = x1 - std::max(rs.rx0, x0), h = y1 - std::max(rs.ry0, y0);
      outOfMemory("a bucket (its filter sums)", w, h, rs.nch,
                  static_cast<double>(w) * h * (5 + 3 * rs.nch) * sizeof(float));
      fail();
      return false;
    }
    ran[b] = 1;
    if (stream) stream->bucketDone(band);
    const size_t n = ++done;
    if (progress) {
      std::unique_lock<std::mutex> lock(reporting, std::try_to_lock);
      if (lock) progress(static_cast<double>(n) / static_cast<double>(nbuckets));
    }
    return true;
  };
  // The thread that starts the buckets, which works on them like the
  // others, has a stack as large as the workers', so that how deep rays
  // and links may nest does not depend on the thread that a pixel falls to.
  runWithRenderStack([&] { arena->execute([&] {
    if (streaming) {
      // Buckets start in raster order (see the bands above).
      std::atomic<size_t> next{0};
      tbb::parallel_for(
          tbb::blocked_range<int>(0, threads, 1),
          [&](const tbb::blocked_range<int>&) {
            for (size_t b = next++; b < nbuckets && runBucket(b); b = next++) {
            }
          },
          tbb::simple_partitioner());
    } else {
      // Each thread takes a run of neighbouring buckets, which share the
      // parts of the scene they see.
      tbb::parallel_for(tbb::blocked_range<size_t>(0, nbuckets, 1),
                        [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t b = r.begin(); b != r.end(); ++b)
                            if (!runBucket(b)) return;
                        });
    }
  }); });
  if (stopForErrors(abort)) return false;
  if (failed && !streaming) return false;  // out of memory, as logged
  // 6. After an interrupt, what never ran is empty (black, alpha 0).
  if (stopped && !streaming) clearBucketsNotRun(rs, whole, bx0, by0, nbx, ran, image);
  // Bands with buckets that never ran (an interrupt) go out with those
  // buckets empty; false when the receiver failed (it said why).
  if (stream && !stream->finish(stopped)) return false;
  if (!stopped && progress) progress(1.0);
  std::string deepest;
  if (takeStackExhaustion(&deepest)) {
    AiMsgError("render: rays or shader links nest deeper than the stack holds (at %s); lower the "
               "GI depths or shorten the chain of links",
               deepest.c_str());
    return false;
  }

  // 7. The counts, the header's render record and the statistics.
  recordRender(rs, threads, counts, stopped, done.load(), start, prepared, image, stats);
  return true;
}

}  // namespace host

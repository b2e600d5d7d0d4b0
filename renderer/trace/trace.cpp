// The ray calls: AiMakeRay, AiTrace,
// AiTraceBackground, shadow rays and the direction helpers.
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <type_traits>

#include "film/sample_record.h"
#include "orthonormal_basis.h"
#include "trace/differentials.h"
#include "trace/packets.h"
#include "scene/scene_build.h"
#include "trace/trace.h"
#include "system/stack_guard.h"
#include "trace/ray_range.h"
#include "trace/packets.h"

namespace host {

// ---------------------------------------------------------------------------
// Tracing
// ---------------------------------------------------------------------------
AtPoint offsetOrigin(const AtPoint& p, const AtVector& ngIn, const AtVector& dir, float reach) {
  // Moves the point a few hundred ulps along the normal (a fixed small step
  // near the origin, where ulps vanish): robust at every magnitude. A point
  // found at a distance along a ray carries an error of a few ulps of that
  // distance, which the second term covers.
  const AtVector n = AiV3Dot(ngIn, dir) < 0.0f ? -ngIn : ngIn;
  const float extra = 4e-6f * reach;
  constexpr float kOrigin = 1.0f / 32.0f, kFloatScale = 1.0f / 65536.0f, kIntScale = 256.0f;
  auto step = [&](float pc, float nc) {
    const int32_t oi = static_cast<int32_t>(kIntScale * nc);
    int32_t bits;
    std::memcpy(&bits, &pc, sizeof bits);
    bits += pc < 0.0f ? -oi : oi;
    float moved;
    std::memcpy(&moved, &bits, sizeof moved);
    return (std::fabs(pc) < kOrigin ? pc + kFloatScale * nc : moved) + extra * nc;
  };
  return {step(p.x, n.x), step(p.y, n.y), step(p.z, n.z)};
}

namespace {

constexpr int kMaxLayers = 256;          // surfaces one ray may pass through
constexpr float kMinTransmission = 1e-6f;

int threadIndex() {
  const int i = tbb::this_task_arena::current_thread_index();
  return i < 0 ? 0 : i;
}

// The ray mask of a ray of `type`: every shape that the type sees, opaque or
// not; a ray without a type sees every shape visible to any ray.
unsigned rayMask(unsigned type) {
  type &= 0xFFu;
  return type ? maskForAllShapes(type) : 0xFFFFFFFFu;
}

void setupRay(RTCRayHit* rh, const AtPoint& o, const AtVector& d, float tnear, float tfar,
              unsigned mask) {
  rh->ray.org_x = o.x;
  rh->ray.org_y = o.y;
  rh->ray.org_z = o.z;
  rh->ray.tnear = tnear;
  rh->ray.dir_x = d.x;
  rh->ray.dir_y = d.y;
  rh->ray.dir_z = d.z;
  rh->ray.time = 0.0f;
  rh->ray.tfar = tfar;
  rh->ray.mask = mask;
  rh->ray.id = 0;
  rh->ray.flags = 0;
  rh->hit.geomID = RTC_INVALID_GEOMETRY_ID;
  rh->hit.primID = RTC_INVALID_GEOMETRY_ID;
  rh->hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
}

// The hit that Embree wrote into `rh`. Embree stores the fields one by one;
// each is read on its own, because a wider load that spans two of those
// stores cannot be forwarded from them and waits until both have reached
// the cache, a stall on every hit.
inline RayHitInfo hitInfo(const ShapeData* s, const RTCRayHit& rh) {
  auto load = [](const auto& field) {
    return *static_cast<const volatile std::remove_reference_t<decltype(field)>*>(&field);
  };
  return RayHitInfo{s,
                    load(rh.ray.tfar),
                    load(rh.hit.u),
                    load(rh.hit.v),
                    load(rh.hit.primID),
                    AtVector{load(rh.hit.Ng_x), load(rh.hit.Ng_y), load(rh.hit.Ng_z)}};
}

void fillRayFields(AtShaderGlobals* sg, const AtRay& ray, const AtVector& dir, int tid) {
  sg->x = ray.x;
  sg->y = ray.y;
  sg->sx = ray.sx;
  sg->sy = ray.sy;
  sg->tid = tid;
  sg->Ro = ray.origin;
  sg->Rd = dir;
  sg->Rt = static_cast<uint8_t>(ray.type);
  sg->Rr = ray.level;
  sg->Rr_refl = ray.refl_bounces;
  sg->Rr_refr = ray.refr_bounces;
  sg->Rr_diff = ray.diff_bounces;
  sg->Rr_gloss = ray.gloss_bounces;
  sg->psg = ray.psg;
  sg->we = ray.psg ? ray.psg->we : ray.weight;
}

AtRGB clamp01(AtRGB c) {
  auto cl = [](float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); };
  return {cl(c.r), cl(c.g), cl(c.b)};
}

// Sets the fields of a hit's shader globals that neither fillRayFields nor
// fillHitGeometry sets (a full clear of the record is a measurable part of a
// camera ray). The size check makes a new field in the record fail the build
// until it is set here.
static_assert(sizeof(AtShaderGlobals) == 400, "set every field of AtShaderGlobals below");
inline void clearHitGlobals(AtShaderGlobals* sg) {
  const AtVector zero{0.0f, 0.0f, 0.0f};
  sg->dPdx = sg->dPdy = sg->dDdx = sg->dDdy = zero;
  sg->dudx = sg->dudy = sg->dvdx = sg->dvdy = 0.0f;
  sg->shader = nullptr;
  sg->Lp = nullptr;
  sg->Ld = zero;
  sg->Ldist = 0.0f;
  sg->Li = sg->Liu = sg->Lo = AtRGB{0.0f, 0.0f, 0.0f};
  sg->time = 0.0f;
  sg->out.RGBA = AtRGBA{0.0f, 0.0f, 0.0f, 1.0f};
  sg->out_opacity = AtRGB{1.0f, 1.0f, 1.0f};
  sg->ctx = nullptr;
  sg->Rl = 0.0;
}

// The hit's own shading; a shape without a shader shows a facing-ratio grey.
void shadeHit(const ShapeData* s, AtShaderGlobals* sg) {
  if (s->shader) {
    sg->out_opacity = AtRGB{1.0f, 1.0f, 1.0f};
    sg->out.RGBA = AtRGBA{0.0f, 0.0f, 0.0f, 1.0f};
    sg->shader = s->shader;
    if (s->shaderEval && !s->shaderLogs) {
      s->shaderEval(s->shader, sg);
    } else if (s->shaderEval) {
      host::NodeMessageScope named(s->shader);
      s->shaderEval(s->shader, sg);
    }
    sg->shader = nullptr;
  } else {
    const float f = std::fabs(AiV3Dot(sg->N, sg->Rd));
    sg->out.RGBA = AtRGBA{f, f, f, 1.0f};
    sg->out_opacity = AtRGB{1.0f, 1.0f, 1.0f};
  }
}

// The alpha that a hit's shader gives its coverage: the alpha of an RGBA
// result (a holdout returns alpha 0), else 1.
float resultAlpha(const AtNode* shader, const AtShaderValue& out) {
  if (!shader || !shader->entry) return 1.0f;
  const int t = shader->entry->outputType;
  return t == AI_TYPE_RGBA || t == AI_TYPE_NONE ? out.RGBA.a : 1.0f;
}

AtRGB evalBackground(const RenderContext* hs, const AtRay& ray, const AtPoint& origin,
                     const AtVector& dir, const AtShadingContext& rayCtx, int tid,
                     const RayDifferentials* diff) {
  if (hs->backgroundConstant) return hs->backgroundColor;
  AtShaderGlobals sg{};
  fillRayFields(&sg, ray, dir, tid);
  if (diff) {  // a background seen by direction has no point footprint
    sg.dDdx = diff->dDdx;
    sg.dDdy = diff->dDdy;
  }
  sg.P = origin;
  sg.N = sg.Nf = sg.Ng = sg.Ngf = sg.Ns = -dir;
  sg.Rl = AI_BIG;
  AtShadingContext ctx = rayCtx;
  ctx.aovs = nullptr;  // the background writes no channels
  sg.ctx = &ctx;
  ArenaScope scratch(*ctx.arena);
  shadeSurface(hs->background, &sg);
  return resultColor(hs->background, sg.out);
}

// The differentials of a ray traced from the shading point psg along the
// unit direction `dir`, when the ray brings none of its own: it starts with
// the footprint of the point; a reflected, glossy or diffuse ray turns like
// a mirror about the half vector of the incoming and outgoing directions
// (the glossy and diffuse cones then widen); any other ray keeps the spread
// of the ray that reached the point. A point without a footprint gives its
// rays none.
RayDifferentials secondaryDifferentials(const AtShaderGlobals* psg, unsigned type,
                                        const AtVector& dir) {
  RayDifferentials d{psg->dPdx, psg->dPdy, psg->dDdx, psg->dDdy};
  if (differentialsZero(d)) return d;  // a point without a footprint passes none on
  const bool glossy = (type & AI_RAY_GLOSSY) != 0, diffuse = (type & AI_RAY_DIFFUSE) != 0;
  AtVector n;
  if ((type & AI_RAY_REFLECTED) || glossy || diffuse) {
    if (mirrorNormal(psg->Rd, dir, &n)) {
      AtVector dNdx, dNdy;
      normalDifferentials(psg, &dNdx, &dNdy, n);
      d.dDdx = reflectDifferential(psg->Rd, n, psg->dDdx, dNdx);
      d.dDdy = reflectDifferential(psg->Rd, n, psg->dDdy, dNdy);
    }
    if (glossy || diffuse)
      widenCone(dir, diffuse ? kDiffuseConeWidening : kGlossyConeWidening, &d.dDdx, &d.dDdy);
  } else if (AiV3Dot(dir, psg->Rd) < 1.0f - 1e-6f) {
    widenCone(dir, 0.0f, &d.dDdx, &d.dDdy);  // bent: the same spread across the new direction
  }
  return d;
}

}  // namespace

bool traceRay(const AtRay* ray, AtScrSample* sample, float* aovs, size_t naovs,
              const RenderContext* hs, int tid) {
  if (!ray) {
    AtScrSample result{};
    result.z = AI_BIG;
    *sample = result;
    return false;
  }
  return traceRayOn(threadState(), *ray, sample, aovs, naovs, hs, tid);
}

// The unit direction a ray is traced along; false when the ray cannot be
// traced (no scene, past the depth cap, no usable direction, an origin that
// is not finite or lies beyond the range the tracing kernel accepts).
// Its two halves: what does not depend on the direction, and the direction.
inline bool traceableRay(const AtRay& ray, const RenderContext* hs) {
  return hs && hs->scene && ray.level <= hs->settings.totalDepth && finite3(ray.origin) &&
         withinRayRange(ray.origin);
}
inline bool usableDirection(const AtVector& d, AtVector* dir) {
  // Directions usually arrive unit length already.
  const float len2 = AiV3Dot(d, d);
  *dir = std::fabs(len2 - 1.0f) < 1e-6f ? d : unitVector(d);
  return !AiV3IsZero(*dir) && finite3(*dir);
}
inline bool traceableDirection(const AtRay& ray, const RenderContext* hs, AtVector* dir) {
  return usableDirection(ray.dir, dir) && traceableRay(ray, hs);
}

namespace {

// The shading globals of the hit `rh` of a segment that starts `base` along
// the ray, from `origin`; with the ray's differentials (`diff`) the hit's
// footprint too, measured from the ray's own origin, also behind surfaces
// it went through.
inline void hitGlobals(const ShapeData* s, const RTCRayHit& rh, const AtRay& ray,
                       const AtVector& dir, const AtPoint& origin, double base, int tid,
                       const RayDifferentials* diff, AtShadingContext* ctx, AtShaderGlobals* sg) {
  const RayHitInfo hit = hitInfo(s, rh);
  clearHitGlobals(sg);
  fillRayFields(sg, ray, dir, tid);
  fillHitGeometry(hit, origin, sg);
  sg->Rl = base + hit.t;
  if (diff) fillFootprint(*diff, dir, static_cast<float>(sg->Rl), sg);
  sg->ctx = ctx;
}

// Adds the channels one hit wrote to a camera ray's `aovs`, weighted by what
// reaches the camera from it (`w`) where the channel blends by opacity; a
// channel that does not shows the first hit's value. Channels the hit left
// alone are black there.
inline void addHitChannels(const AovTable& table, const AovValues& written, size_t nch,
                           const AtRGB& w, bool firstHit, float* aovs) {
  for (size_t i = 0; i < nch; ++i) {
    if (!written.written(static_cast<int>(i))) continue;
    const AtRGB v = written.value(static_cast<int>(i));
    float* dst = aovs + 3 * i;
    if (table.channels()[i].blend == AI_AOV_BLEND_OPACITY) {
      dst[0] += w.r * v.r;
      dst[1] += w.g * v.g;
      dst[2] += w.b * v.b;
    } else if (firstHit) {
      dst[0] = v.r;
      dst[1] = v.g;
      dst[2] = v.b;
    }
  }
}

// Where a ray's first segment starts: off its parent's surface, when it
// leaves from one.
// What of that depends on the point only, and the start along `dir`.
struct StartOff {
  AtPoint origin;
  bool offset;
  AtVector ng;
  float reach;
};
inline StartOff startOff(const AtPoint& origin, const AtShaderGlobals* psg) {
  if (!(psg && psg->Op)) return StartOff{origin, false, AtVector{0.0f, 0.0f, 0.0f}, 0.0f};
  return StartOff{origin, true, psg->Ng, reachOf(psg)};
}
inline AtPoint startAlong(const StartOff& s, const AtVector& dir) {
  return s.offset ? offsetOrigin(s.origin, s.ng, dir, s.reach) : s.origin;
}
inline AtPoint rayStart(const AtPoint& origin, const AtVector& dir, const AtShaderGlobals* psg) {
  return startAlong(startOff(origin, psg), dir);
}

// The span a ray is traced over: from mindist to maxdist, capped at AI_BIG.
inline float rayTnear(const AtRay& ray) { return static_cast<float>(std::max(0.0, ray.mindist)); }
inline double rayTmax(const AtRay& ray) {
  return ray.maxdist > 0.0 ? std::min(ray.maxdist, double(AI_BIG)) : AI_BIG;
}

// A ray's first segment: from its start (offset off a parent point's
// surface) along its unit direction, over its span; false when the ray is
// not traced. traceRayOn and the packets of secondary rays both set it up
// here, so that a segment traced in a packet is the one traceRayOn would
// have traced.
struct FirstSegmentSetup {
  AtPoint origin;
  AtVector dir;
  float tnear;
  float tfar;
  unsigned mask;
};
//
// The rays of one point differ in their direction only: what the segment
// takes from the rest of the ray (FirstSegmentBase) is worked out once for
// them all.
struct FirstSegmentBase {
  bool traceable;
  StartOff start;
  float tnear;
  float tfar;
  unsigned mask;
};
inline FirstSegmentBase firstSegmentBase(const AtRay& ray, const RenderContext* hs) {
  return FirstSegmentBase{traceableRay(ray, hs), startOff(ray.origin, ray.psg), rayTnear(ray),
                          static_cast<float>(rayTmax(ray) - 0.0), rayMask(ray.type)};
}
inline bool firstSegmentAlong(const FirstSegmentBase& base, const AtVector& d, FirstSegmentSetup* seg) {
  if (!usableDirection(d, &seg->dir) || !base.traceable) return false;
  seg->origin = startAlong(base.start, seg->dir);
  seg->tnear = base.tnear;
  seg->tfar = base.tfar;
  seg->mask = base.mask;
  return true;
}
inline bool setUpFirstSegment(const AtRay& ray, const RenderContext* hs, FirstSegmentSetup* seg) {
  return firstSegmentAlong(firstSegmentBase(ray, hs), ray.dir, seg);
}

// A ray's frame and shading context: the messages its parent point passes
// on, the thread's scratch memory and the context's channel table. Camera
// rays get channel storage as well (by the caller).
inline AtShadingContext beginRay(ThreadState& ts, TraceFrame& frame, const AtShaderGlobals* psg,
                                 const RenderContext* hs) {
  if (psg && psg->ctx && psg->ctx->messages && psg->ctx->messages->size())
    frame.messages.copyFrom(*psg->ctx->messages);
  else
    frame.messages.clear();
  AtShadingContext ctx;
  ctx.messages = &frame.messages;  // one store for every hit of this ray
  ctx.arena = &ts.arena;
  ctx.aovTable = &hs->aovTable;
  ctx.scene = hs;
  return ctx;
}

// The ray's differentials: its own, or those it takes from its point.
// A point without a footprint passes none on, which is known here without
// a call.
inline RayDifferentials rayDifferentials(const AtRay& ray, const AtVector& dir) {
  RayDifferentials diff{ray.dOdx, ray.dOdy, ray.dDdx, ray.dDdy};
  const AtShaderGlobals* psg = ray.psg;
  if (psg && differentialsZero(diff) &&
      !differentialsZero(RayDifferentials{psg->dPdx, psg->dPdy, psg->dDdx, psg->dDdy}))
    diff = secondaryDifferentials(psg, ray.type, dir);
  return diff;
}

// Walks a ray through the surfaces of `scene` it meets, from `origin` (offset already)
// along `dir` up to `tmax`: each segment is intersected (the first may come
// traced already), a miss calls miss(origin) and ends the walk, and a hit
// calls hit(rh, layer, origin, base), where `base` is the distance along the
// ray to the segment's origin; hit() returns false to stop, or the point and
// normal to go on behind (next, nextNg, nextReach) and the distance there
// (nextBase).
struct Behind {
  AtPoint p;
  AtVector ng;
  float reach;
  double base;
};
template <class Miss, class Hit>
inline void walkSegments(RTCScene scene, AtPoint origin, const AtVector& dir, float tnear,
                         double tmax, unsigned mask, const RTCRayHit* first, Miss&& miss,
                         Hit&& hit) {
  double base = 0.0;
  RTCIntersectContext ictx;  // set up once a segment is traced here
  bool ictxReady = false;
  for (int layer = 0; layer < kMaxLayers; ++layer) {
    RTCRayHit traced;
    const RTCRayHit& rh = layer == 0 && first ? *first : traced;
    if (&rh == &traced) {
      if (!ictxReady) {
        rtcInitIntersectContext(&ictx);
        ictxReady = true;
      }
      setupRay(&traced, origin, dir, tnear, static_cast<float>(tmax - base), mask);
      rtcIntersect1(scene, &ictx, &traced);
    }
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
      miss(origin);
      return;
    }
    Behind next;
    if (!hit(rh, layer, origin, base, &next)) return;
    origin = offsetOrigin(next.p, next.ng, dir, next.reach);
    base = next.base;
    tnear = 0.0f;
    if (!(tmax - base > 0.0)) return;
  }
}

}  // namespace

bool packFirstSegment(const RenderContext* hs, const AtRay& ray, RayPacket* p, int lane) {
  FirstSegmentSetup seg;
  if (ray.psg || !setUpFirstSegment(ray, hs, &seg)) return false;
  p->set(lane, seg.origin, seg.dir, seg.tnear, seg.tfar, seg.mask);
  return true;
}

void packFirstSegments(const AtRay& ray, const AtVector* dirs, int n, const RenderContext* hs,
                       RayPacket* p) {
  const FirstSegmentBase base = firstSegmentBase(ray, hs ? hs : contextOf(ray.psg));
  for (int i = 0; i < n; ++i) {
    FirstSegmentSetup seg;
    if (firstSegmentAlong(base, dirs[i], &seg)) p->set(i, seg.origin, seg.dir, seg.tnear, seg.tfar, seg.mask);
  }
}

bool traceRayOn(ThreadState& ts, const AtRay& ray, AtScrSample* sample, float* aovs,
                size_t naovs, const RenderContext* hs, int tid, const RTCRayHit* first,
                SampleRecord* cameraRecord) {
  // 1. Channels start black, also for a ray that is not traced at all; no
  //    usable direction (or no stack left for the shading) traces nothing.
  if (aovs) std::fill(aovs, aovs + 3 * naovs, 0.0f);
  if (!hs) hs = contextOf(ray.psg);
  AtVector dir;
  AtPoint origin;
  float tnear;
  const bool roomLeft = !stackBelow(ts.stackLimit);
  if (!roomLeft) noteStackExhausted("a ray at depth " + std::to_string(ray.level));
  FirstSegmentSetup seg;
  if (roomLeft && first) {
    // Checked, made unit length and offset off the parent's surface when the
    // first segment was set up for tracing.
    dir = AtVector{first->ray.dir_x, first->ray.dir_y, first->ray.dir_z};
    origin = AtPoint{first->ray.org_x, first->ray.org_y, first->ray.org_z};
    tnear = first->ray.tnear;
  } else if (roomLeft && setUpFirstSegment(ray, hs, &seg)) {
    dir = seg.dir;
    origin = seg.origin;
    tnear = seg.tnear;
  } else {
    AtScrSample none{};
    none.z = AI_BIG;
    *sample = none;
    return false;
  }

  // 2. This ray's frame: the messages its parent point passes on, the
  //    shading context, and channel storage for camera rays.
  const bool camera = (ray.type & AI_RAY_CAMERA) != 0;
  const bool shadow = (ray.type & AI_RAY_SHADOW) != 0;
  SampleRecord* const record = camera && !ray.psg ? cameraRecord : nullptr;
  ++ts.tracedRays;
  FrameScope frameScope(ts);
  TraceFrame& frame = frameScope.frame();
  const AtShaderGlobals* psg = ray.psg;
  AtShadingContext ctx = beginRay(ts, frame, psg, hs);
  const size_t nch = camera && aovs ? std::min(naovs, hs->aovTable.size()) : 0;
  if (camera) {
    ctx.aovs = &frame.aovs;
    frame.aovs.reserve(hs->aovTable.size());
  }

  // 3. The ray's differentials (its first segment is set up above).
  if (tid < 0) tid = psg ? psg->tid : threadIndex();
  const double tmax = rayTmax(ray);
  // Worked out when first needed: by a hit whose shading can read its
  // footprint, or a background that can. In a scene where no shading reads
  // a footprint, rays carry none.
  RayDifferentials diff{};
  bool footprint = false, diffReady = !hs->footprints;
  auto differentials = [&]() -> const RayDifferentials* {
    if (!diffReady) {
      diff = rayDifferentials(ray, dir);
      footprint = !differentialsZero(diff);
      diffReady = true;
    }
    return footprint ? &diff : nullptr;
  };

  AtRGB T{1.0f, 1.0f, 1.0f}, color{0.0f, 0.0f, 0.0f};
  float alpha = 0.0f, alphaT = 1.0f;
  double z = AI_BIG;
  AtPoint firstP{0.0f, 0.0f, 0.0f};
  const AtNode* firstObj = nullptr;
  bool hitAny = false;
  // 4. Segment by segment: a miss sees the background or the sky; a hit is
  //    shaded, adds its colour, alpha and channels by its opacity, and the
  //    ray goes on behind it while enough light passes through.
  auto miss = [&](const AtPoint& from) {
    if (shadow) return;
    if (hs->background && !hs->sky.lightsRays(ray.type))
      color += T * evalBackground(hs, ray, from, dir, ctx, tid,
                                  hs->backgroundFootprint ? differentials() : nullptr);
    else
      color += T * hs->sky.seenBy(ray.type);
  };
  auto hit = [&](const RTCRayHit& rh, int layer, const AtPoint& from, double base, Behind* next) {
    const ShapeData* s = hs->byGeomID[rh.hit.geomID];
    AtShaderGlobals sg;
    hitGlobals(s, rh, ray, dir, from, base, tid, s->footprint ? differentials() : nullptr, &ctx,
               &sg);
    const AtPoint hitP = sg.P;  // before shading moves it
    if (!hitAny) {
      z = sg.Rl;
      firstP = sg.P;
      firstObj = s->node;
      hitAny = true;
    }
    AtRGB op;
    {
      ArenaScope scratch(ts.arena);
      if (camera) frame.aovs.beginHit();
      *next = Behind{sg.P, sg.Ng, 0.0f, 0.0};
      shadeHit(s, &sg);
      op = s->opaque ? AtRGB{1.0f, 1.0f, 1.0f} : clamp01(sg.out_opacity);
      const AtRGB w = T * op;
      color += w * resultColor(s->shader, sg.out);
      const float opMean = (op.r + op.g + op.b) * (1.0f / 3.0f);
      const float coverage = alphaT * opMean * (s->shader ? resultAlpha(s->shader, sg.out) : 1.0f);
      alpha += coverage;
      alphaT *= 1.0f - opMean;
      if (record) record->add(rh.hit.geomID, opMean, coverage, sg.Rl, hitP, sg.N);
      addHitChannels(hs->aovTable, frame.aovs, nch, w, layer == 0, aovs);
    }
    T = T * (AtRGB{1.0f, 1.0f, 1.0f} - op);
    if (!(std::max(T.r, std::max(T.g, T.b)) > kMinTransmission)) return false;
    next->reach = reachOf(&sg);
    next->base = sg.Rl;
    return true;
  };
  walkSegments(hs->scene, origin, dir, tnear, tmax, rayMask(ray.type), first, miss, hit);

  // 5. The sample: what reached the ray, and its first hit.
  sample->color = color;
  sample->opacity = AtRGB{1.0f, 1.0f, 1.0f} - T;
  sample->alpha = hitAny ? alpha : 0.0f;
  sample->z = z;
  sample->point = firstP;
  sample->obj = firstObj;
  return hitAny;
}

}  // namespace host

// ---------------------------------------------------------------------------
// Public ray calls
// ---------------------------------------------------------------------------
void AiMakeRay(AtRay* ray, unsigned type, const AtPoint* origin, const AtVector* dir,
               double maxdist, const AtShaderGlobals* sg) {
  if (!ray) return;
  *ray = AtRay{};
  ray->type = type;
  if (origin) ray->origin = *origin;
  if (dir) ray->dir = *dir;
  ray->mindist = 0.0;
  ray->maxdist = maxdist > 0.0 ? maxdist : AI_BIG;
  ray->psg = sg;
  ray->weight = 1.0f;
  if (sg) {  // one level deeper than its point, with the point's pixel and bounces
    ray->level = sg->Rr + 1;
    ray->refl_bounces = sg->Rr_refl;
    ray->refr_bounces = sg->Rr_refr;
    ray->diff_bounces = sg->Rr_diff;
    ray->gloss_bounces = sg->Rr_gloss;
    ray->x = sg->x;
    ray->y = sg->y;
    ray->sx = sg->sx;
    ray->sy = sg->sy;
    ray->weight = sg->we;
  }
  auto advance = [](uint8_t& c) {
    if (c < 255) ++c;
  };
  if (type & AI_RAY_REFLECTED) advance(ray->refl_bounces);
  if (type & AI_RAY_REFRACTED) advance(ray->refr_bounces);
  if (type & AI_RAY_DIFFUSE) advance(ray->diff_bounces);
  if (type & AI_RAY_GLOSSY) advance(ray->gloss_bounces);
}

bool AiTrace(const AtRay* ray, AtScrSample* sample) {
  AtScrSample scratch;
  return host::traceRay(ray, sample ? sample : &scratch, nullptr, 0, nullptr, -1);
}

bool AiTraceBackground(const AtRay* ray, AtScrSample* sample) {
  AtScrSample result{};
  result.z = AI_BIG;
  if (sample) *sample = result;
  if (!ray) return false;
  const host::RenderContext* hs = host::contextOf(ray->psg);
  if (!hs || ray->level > hs->settings.totalDepth) return false;
  const AtVector dir = AiV3Normalize(ray->dir);
  if (AiV3IsZero(dir)) return false;
  if (!hs->background || hs->sky.lightsRays(ray->type)) {  // the skydome (lights.h)
    result.color = hs->sky.seenBy(ray->type);
    if (sample) *sample = result;
    return hs->sky.present;
  }
  host::ThreadState& ts = host::threadState();
  host::FrameScope frameScope(ts);
  const AtShadingContext ctx = host::beginRay(ts, frameScope.frame(), ray->psg, hs);
  const int tid = ray->psg ? ray->psg->tid : host::threadIndex();
  const host::RayDifferentials diff = host::rayDifferentials(*ray, dir);
  result.color = host::evalBackground(hs, *ray, ray->origin, dir, ctx, tid, &diff);
  if (sample) *sample = result;
  return true;
}

namespace host {

namespace {

// Whether a shadow ray is traced at all, before anything is intersected.
enum class ShadowStart { Unblocked, Dark, Traced };

// The shadow ray from `from` along the unit `dir` to a target `dist` away,
// leaving the point psg: Dark when it would leave an opaque surface through
// its far side, else Traced with the ray in *ray.
ShadowStart shadowRayAlong(const AtPoint& from, const AtVector& dir, float dist,
                           const AtShaderGlobals* psg, ShadowRay* ray) {
  // From an opaque surface a shadow ray below its geometric surface would
  // start on the far side: nothing arrives from there.
  if (onOpaqueShape(psg) && !aboveGeometricSurface(dir, psg->Ngf)) return ShadowStart::Dark;
  ray->from = from;
  ray->origin = rayStart(from, dir, psg);
  ray->dir = dir;
  ray->dist = dist;
  // Stop just short of the target, which often lies on a surface itself.
  ray->tmax = dist * (1.0 - 1e-5);
  return ShadowStart::Traced;
}

// The unit direction and the distance from `from` to `target`; false when
// there is no usable direction.
bool shadowDirection(const AtPoint& from, const AtPoint& target, AtVector* dir, float* dist) {
  *dir = target - from;
  *dist = AiV3Length(*dir);
  if (!(*dist > 0.0f) || !std::isfinite(*dist)) return false;
  *dir = *dir / *dist;
  return true;
}

// Sets up the shadow ray from `from` to `target` leaving the point psg:
// Unblocked (white) when it cannot be traced, else as shadowRayAlong.
ShadowStart setupShadowRay(const RenderContext* hs, const AtPoint& from, const AtPoint& target,
                           const AtShaderGlobals* psg, ShadowRay* ray) {
  if (!hs || !hs->scene) return ShadowStart::Unblocked;
  if (!withinRayRange(from) || !withinRayRange(target)) return ShadowStart::Unblocked;
  if (stackNearlyExhausted()) {
    noteStackExhausted("a shadow ray");
    return ShadowStart::Unblocked;
  }
  AtVector dir;
  float dist;
  if (!shadowDirection(from, target, &dir, &dist)) return ShadowStart::Unblocked;
  return shadowRayAlong(from, dir, dist, psg, ray);
}

bool opaqueBlocks(const RenderContext* hs, const ShadowRay& r) {
  RTCIntersectContext ictx;
  rtcInitIntersectContext(&ictx);
  RTCRay ray;
  ray.org_x = r.origin.x;
  ray.org_y = r.origin.y;
  ray.org_z = r.origin.z;
  ray.tnear = 0.0f;
  ray.dir_x = r.dir.x;
  ray.dir_y = r.dir.y;
  ray.dir_z = r.dir.z;
  ray.time = 0.0f;
  ray.tfar = static_cast<float>(r.tmax);
  ray.mask = maskForOpaqueShapes(AI_RAY_SHADOW);
  ray.id = 0;
  ray.flags = 0;
  rtcOccluded1(hs->scene, &ictx, &ray);
  return !(ray.tfar >= 0.0f);
}

// The transmission through the non-opaque shapes along a shadow ray that no
// opaque shape blocks, after running their shaders front to back.
AtRGB throughNonOpaque(const RenderContext* hs, const ShadowRay& r, const AtShaderGlobals* psg) {
  const AtRGB white{1.0f, 1.0f, 1.0f}, black{0.0f, 0.0f, 0.0f};
  if (!hs->shadowsCrossNonOpaque) return white;
  ThreadState& ts = threadState();
  FrameScope frameScope(ts);
  AtShadingContext ctx = beginRay(ts, frameScope.frame(), psg, hs);
  const AtVector dir = r.dir;
  const float dist = r.dist;
  AtRay ray;
  AiMakeRay(&ray, AI_RAY_SHADOW, &r.from, &dir, 0.0, psg);
  const int tid = psg ? psg->tid : threadIndex();
  AtRGB T = white;
  auto miss = [](const AtPoint&) {};
  auto hit = [&](const RTCRayHit& rh, int, const AtPoint& origin, double base, Behind* next) {
    const ShapeData* s = hs->byGeomID[rh.hit.geomID];
    if (s->opaque) {  // met only where the device tests no masks, or at an edge tie
      T = black;
      return false;
    }
    AtShaderGlobals sg;
    clearHitGlobals(&sg);
    fillRayFields(&sg, ray, dir, tid);
    fillHitGeometry(hitInfo(s, rh), origin, &sg);
    sg.Rl = base + rh.ray.tfar;
    if (psg && s->footprint) {
      // Towards a fixed target: the direction turns by the origin's shift
      // across it over the distance.
      RayDifferentials d{psg->dPdx, psg->dPdy, AtVector{0.0f, 0.0f, 0.0f},
                         AtVector{0.0f, 0.0f, 0.0f}};
      d.dDdx = (dir * AiV3Dot(dir, d.dOdx) - d.dOdx) / dist;
      d.dDdy = (dir * AiV3Dot(dir, d.dOdy) - d.dOdy) / dist;
      if (!differentialsZero(d)) fillFootprint(d, dir, static_cast<float>(sg.Rl), &sg);
    }
    sg.ctx = &ctx;
    *next = Behind{sg.P, sg.Ng, 0.0f, 0.0};
    {
      ArenaScope scratch(ts.arena);
      shadeHit(s, &sg);
    }
    T = T * (white - clamp01(sg.out_opacity));
    if (!(std::max(T.r, std::max(T.g, T.b)) > kMinTransmission)) {
      T = black;
      return false;
    }
    next->reach = reachOf(&sg);
    next->base = sg.Rl;
    return true;
  };
  walkSegments(hs->seeThrough ? hs->seeThrough : hs->scene, r.origin, dir, 0.0f, r.tmax,
               maskForNonOpaqueShapes(AI_RAY_SHADOW), nullptr, miss, hit);
  return T;
}

// Whether the rays of one light's samples go to the kernel as coherent
// packets: they all leave one point.
constexpr bool kCoherentShadows = true;

// What of the point psg the offset origin of its shadow rays depends on.
ShadowSource shadowSource(const AtShaderGlobals* psg) {
  const AtVector zero{0.0f, 0.0f, 0.0f};
  if (!psg) return ShadowSource{nullptr, zero, zero, zero, 0.0, nullptr};
  return ShadowSource{psg, psg->Ng, psg->Ngf, psg->Ro, psg->Rl, psg->Op};
}

template <class T>
bool sameBits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool sameSource(const ShadowSource& a, const ShadowSource& b) {
  return a.psg == b.psg && a.Op == b.Op && sameBits(a.Ng, b.Ng) && sameBits(a.Ngf, b.Ngf) &&
         sameBits(a.Ro, b.Ro) && sameBits(a.Rl, b.Rl);
}

}  // namespace

AtRGB shadowTransmission(const AtPoint& from, const AtPoint& target, const AtShaderGlobals* psg) {
  const RenderContext* hs = contextOf(psg);
  ShadowRay r;
  switch (setupShadowRay(hs, from, target, psg, &r)) {
    case ShadowStart::Unblocked: return AtRGB{1.0f, 1.0f, 1.0f};
    case ShadowStart::Dark: return AtRGB{0.0f, 0.0f, 0.0f};
    case ShadowStart::Traced: break;
  }
  ++threadState().shadowRays;
  if (opaqueBlocks(hs, r)) return AtRGB{0.0f, 0.0f, 0.0f};
  return throughNonOpaque(hs, r, psg);
}

void ShadowBatch::trace(const AtShaderGlobals* psg, const AtPoint& from, const Target* targets,
                        size_t n, bool converging) {
  hs_ = contextOf(psg);
  source_ = shadowSource(psg);
  from_ = from;
  if (rays_.size() < n) {
    rays_.resize(n);
    state_.resize(n);
  }
  // The checks of setupShadowRay, the same for every ray of the point but
  // the direction's.
  const bool scene = hs_ && hs_->scene, fromInRange = withinRayRange(from);
  const bool noStack = scene && fromInRange && stackNearlyExhausted();
  size_t traced = 0;
  for (size_t i = 0; i < n; ++i) {
    const Target& t = targets[i];
    state_[i] = kWhite;
    if (!t.wanted) {
      state_[i] = kNotWanted;
      continue;
    }
    if (!scene || !fromInRange || !withinRayRange(t.point)) continue;
    if (noStack) {
      noteStackExhausted("a shadow ray");
      continue;
    }
    AtVector dir = t.dir;
    float dist = t.dist;
    const bool given = dist > 0.0f && std::isfinite(dist);
    if (!given && !shadowDirection(from, t.point, &dir, &dist)) continue;
    if (shadowRayAlong(from, dir, dist, psg, &rays_[i]) == ShadowStart::Dark) {
      state_[i] = kBlack;
      continue;
    }
    state_[i] = kWalk;
    ++traced;
  }
  if (traced == 0) return;
  threadState().shadowRays += static_cast<long long>(traced);
  // A few rays, and rays spread over the sky, go faster one by one.
  constexpr size_t kMinPacketRays = 4;
  if (!converging || traced < kMinPacketRays) {
    for (size_t i = 0; i < n; ++i)
      if (state_[i] == kWalk && opaqueBlocks(hs_, rays_[i])) state_[i] = kBlack;
    return;
  }
  const int width = nativePacketWidth(hs_->device);
  ShadowPacket p;
  size_t i = 0;
  while (i < n) {
    p.clear();
    int lane = 0;
    size_t lanes[kPacketSize];
    for (; i < n && lane < kPacketSize; ++i) {
      if (state_[i] != kWalk) continue;
      const ShadowRay& r = rays_[i];
      p.set(lane, r.origin, r.dir, 0.0f, static_cast<float>(r.tmax),
            maskForOpaqueShapes(AI_RAY_SHADOW));
      lanes[lane++] = i;
    }
    if (lane == 0) break;
    occludedPacket(hs_->scene, width, kCoherentShadows, &p);
    for (int k = 0; k < lane; ++k)
      if (p.blocked(k)) state_[lanes[k]] = kBlack;
  }
}

AtRGB ShadowBatch::transmission(size_t i, const AtPoint& target, const AtShaderGlobals* psg) const {
  const AtRGB white{1.0f, 1.0f, 1.0f}, black{0.0f, 0.0f, 0.0f};
  if (state_[i] == kNotWanted) return white;
  // A shader that moved its point since the batch was traced gets its ray
  // traced afresh, from where the point is now.
  if (!sameSource(source_, shadowSource(psg))) return shadowTransmission(from_, target, psg);
  switch (state_[i]) {
    case kWhite: return white;
    case kBlack: return black;
    default: return throughNonOpaque(hs_, rays_[i], psg);
  }
}

}  // namespace host

// ---------------------------------------------------------------------------
// Directions
// ---------------------------------------------------------------------------
void AiReflect(const AtVector* I, const AtVector* N, AtVector* R) {
  *R = *I - *N * (2.0f * AiV3Dot(*I, *N));
}

void AiReflectSafe(const AtVector* I, const AtVector* N, const AtVector* Ng, AtVector* R) {
  AiReflect(I, N, R);
  // The geometric side the ray came from; a reflection must stay on it.
  const AtVector side = AiV3Dot(*Ng, *I) > 0.0f ? -*Ng : *Ng;
  constexpr float kAbove = 1e-3f;
  const float d = AiV3Dot(*R, side);
  if (d < kAbove) *R = AiV3Normalize(*R + side * (kAbove - d));
}

bool AiRefractRay(AtRay* ray, const AtVector* N, float n1, float n2, const AtShaderGlobals* sg) {
  const AtVector I = sg ? sg->Rd : ray->dir;
  AtVector n = *N;
  float cosi = -AiV3Dot(I, n);
  if (cosi < 0.0f) {  // the normal faces away from the incoming ray
    n = -n;
    cosi = -cosi;
  }
  const float eta = n2 != 0.0f ? n1 / n2 : 1.0f;
  const float k = 1.0f - eta * eta * (1.0f - cosi * cosi);
  const bool refracted = !(k < 0.0f);
  if (!refracted)
    AiReflect(&I, &n, &ray->dir);
  else
    ray->dir = AiV3Normalize(I * eta + n * (eta * cosi - std::sqrt(k)));
  // The ray's differentials from the point's footprint, by the derivative of
  // the formula above (curvature of the smooth normal included).
  if (sg) {
    const AtVector zero{0.0f, 0.0f, 0.0f};
    ray->dOdx = sg->dPdx;
    ray->dOdy = sg->dPdy;
    ray->dDdx = ray->dDdy = zero;
    if (!(AiV3IsZero(sg->dPdx) && AiV3IsZero(sg->dPdy) && AiV3IsZero(sg->dDdx) &&
          AiV3IsZero(sg->dDdy))) {
      AtVector dNdx, dNdy;
      const AtVector un = AiV3Normalize(n);
      host::normalDifferentials(sg, &dNdx, &dNdy, un);
      if (refracted) {
        ray->dDdx = host::refractDifferential(I, ray->dir, un, eta, sg->dDdx, dNdx);
        ray->dDdy = host::refractDifferential(I, ray->dir, un, eta, sg->dDdy, dNdy);
      } else {
        ray->dDdx = host::reflectDifferential(I, un, sg->dDdx, dNdx);
        ray->dDdy = host::reflectDifferential(I, un, sg->dDdy, dNdy);
      }
    }
  }
  return refracted;
}

void AiFaceForward(AtVector* n, const AtVector& v) {
  if (AiV3Dot(*n, v) > 0.0f) *n = -*n;
}

void AiBuildLocalFramePolar(AtVector* u, AtVector* v, const AtVector* n) {
  ombrix::orthonormalBasis(*n, u, v);
}

bool AiIsFinite(float f) { return std::isfinite(f); }
bool AiIsFinite(const AtRGB& c) {
  return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b);
}
bool AiIsFinite(const AtVector& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Building the traced scene, and the ray calls: AiMakeRay, AiTrace,
// AiTraceBackground, shadow rays and the direction helpers.
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <type_traits>

#include "differentials.h"
#include "guards.h"
#include "integrators.h"
#include "lights.h"
#include "scene_build.h"
#include "sample_record.h"
#include "sss.h"

namespace host {

// ---------------------------------------------------------------------------
// Options and node parameters
// ---------------------------------------------------------------------------
namespace {
const AtNode* optionsNode() {
  Universe* u = universeOrNull();
  return u ? u->options : nullptr;
}

int optionIndex(const char* name) {
  const AtNode* o = optionsNode();
  return o ? o->paramIndex(name) : -1;
}
}  // namespace

AtNode* nodeParameter(const AtNode* node, const char* name) {
  const int i = node ? node->paramIndex(name) : -1;
  if (i < 0) return nullptr;
  if (node->links[i].src) return node->links[i].src;
  switch (node->entry->params[i]->type) {
    case AI_TYPE_NODE:
    case AI_TYPE_POINTER: return static_cast<AtNode*>(node->values[i].PTR);
    case AI_TYPE_STRING: {
      const char* s = node->values[i].STR;
      return s && *s ? AiNodeLookUpByName(s) : nullptr;
    }
    default: return nullptr;
  }
}

int optionInt(const char* name, int fallback) {
  const int i = optionIndex(name);
  if (i < 0) return fallback;
  const AtNode* o = optionsNode();
  const AtParamValue& v = o->values[i];
  switch (o->entry->params[i]->type) {
    case AI_TYPE_INT:
    case AI_TYPE_ENUM: return v.INT;
    case AI_TYPE_UINT: return static_cast<int>(v.UINT);
    case AI_TYPE_BYTE: return v.BYTE;
    case AI_TYPE_BOOLEAN: return v.BOOL ? 1 : 0;
    case AI_TYPE_FLOAT: return saturatedInt(v.FLT);
    default: return fallback;
  }
}

float optionFlt(const char* name, float fallback) {
  const int i = optionIndex(name);
  if (i < 0) return fallback;
  const AtNode* o = optionsNode();
  switch (o->entry->params[i]->type) {
    case AI_TYPE_FLOAT: return o->values[i].FLT;
    case AI_TYPE_INT: return static_cast<float>(o->values[i].INT);
    default: return fallback;
  }
}

bool optionBool(const char* name, bool fallback) {
  const int i = optionIndex(name);
  if (i < 0) return fallback;
  const AtNode* o = optionsNode();
  switch (o->entry->params[i]->type) {
    case AI_TYPE_BOOLEAN: return o->values[i].BOOL;
    case AI_TYPE_INT: return o->values[i].INT != 0;
    default: return fallback;
  }
}

const char* optionStr(const char* name, const char* fallback) {
  const int i = optionIndex(name);
  if (i < 0) return fallback;
  const AtNode* o = optionsNode();
  const int type = o->entry->params[i]->type;
  if (type == AI_TYPE_STRING) return o->values[i].STR ? o->values[i].STR : fallback;
  if (type == AI_TYPE_ENUM) {
    const auto& names = o->entry->params[i]->enumNames;
    const int k = o->values[i].INT;
    if (k >= 0 && static_cast<size_t>(k) < names.size()) return names[k].c_str();
  }
  return fallback;
}

// ---------------------------------------------------------------------------
// Scene build
// ---------------------------------------------------------------------------
namespace {

void embreeError(void*, RTCError code, const char* text) {
  AiMsgError("ray tracing kernel error %d: %s", static_cast<int>(code), text ? text : "");
}

// One device for the process; every scene holds a reference of its own.
struct DeviceHolder {
  std::once_flag once;
  RTCDevice device = nullptr;
  bool maskSupported = false;
  ~DeviceHolder() {
    if (device) rtcReleaseDevice(device);
  }
  RTCDevice get() {
    std::call_once(once, [this] {
      // The device starts the worker threads that render later.
      reserveRenderThreadStacks();
      device = rtcNewDevice(nullptr);
      if (device) {
        rtcSetDeviceErrorFunction(device, embreeError, nullptr);
        maskSupported = rtcGetDeviceProperty(device, RTC_DEVICE_PROPERTY_RAY_MASK_SUPPORTED) != 0;
      }
    });
    return device;
  }
};
DeviceHolder g_device;

}  // namespace

HostScene::~HostScene() {
  // The scene goes first: its geometry shares the vertex and index buffers
  // of `shapes`.
  if (scene) rtcReleaseScene(scene);
  if (device) rtcReleaseDevice(device);
}

namespace {
void refreshSettings(HostScene* hs) {
  Universe& u = universe();
  hs->background = nodeParameter(u.options, "background");
  const int depth = optionInt("GI_total_depth", 10);
  hs->totalDepth = depth < 0 ? 0u : static_cast<unsigned>(depth);
  hs->samplingSeed = optionInt("AA_seed", 0);
  std::lock_guard<std::mutex> lock(u.aovMutex);
  hs->aovTable.build(u.aovs);
}
}  // namespace

bool buildScene() {
  Universe& u = universe();
  // Subsurface point clouds hold shading of the scene as it was.
  releaseSubsurfaceClouds();
  RTCDevice device = g_device.get();
  if (!device) {
    AiMsgError("cannot create the ray tracing device");
    return false;
  }

  std::vector<std::shared_ptr<ShapeData>> shapes;
  bool allReused = true;
  for (const auto& n : u.nodes) {
    if (!n->entry || n->entry->kind != AI_NODE_SHAPE) continue;
    bool reused = false;
    std::shared_ptr<ShapeData> s = prepareShape(n.get(), &reused);
    if (!s) continue;
    if (s->kind == ShapeKind::Mesh && s->triangleCount() == 0) continue;
    allReused = allReused && reused && s->attachedVisibility == s->visibility;
    shapes.push_back(std::move(s));
  }

  // Same shapes with the same geometry as last time: the acceleration
  // structure stands; only the settings read at shading time are renewed.
  auto* previous = static_cast<HostScene*>(u.scene);
  if (previous && allReused && shapes == previous->shapes) {
    refreshSettings(previous);
    u.prepared = true;
    return true;
  }

  auto hs = std::make_shared<HostScene>();
  rtcRetainDevice(device);
  hs->device = device;
  hs->scene = rtcNewScene(device);
  rtcSetSceneBuildQuality(hs->scene, RTC_BUILD_QUALITY_MEDIUM);
  for (const auto& s : shapes) {
    const unsigned id = attachShape(device, hs->scene, s.get(), g_device.maskSupported);
    if (hs->byGeomID.size() <= id) hs->byGeomID.resize(id + 1, nullptr);
    hs->byGeomID[id] = s.get();
  }
  hs->shapes = std::move(shapes);
  rtcCommitScene(hs->scene);
  if (rtcGetDeviceError(device) != RTC_ERROR_NONE) {
    AiMsgError("building the acceleration structure failed");
    return false;
  }

  // Without preserve_scene_data the nodes' mesh arrays are given back once
  // the acceleration structure exists: the world-space copy in each shape's
  // host data is what tracing and shading use from here on, and later
  // builds reuse it. Plug-ins that read mesh arrays (a baking camera) do so
  // in their Initialize, which runs before this, and ask for the option.
  if (!optionBool("preserve_scene_data", false))
    for (const auto& s : hs->shapes) releaseShapeArrays(s.get());

  refreshSettings(hs.get());
  // The options node owns the scene, so it lives as long as the universe;
  // the session's end releases it before the nodes go.
  if (!u.scene)
    u.endHooks.push_back([] {
      if (Universe* v = universeOrNull()) {
        v->scene = nullptr;
        v->prepared = false;
        if (v->options) v->options->hostData.reset();
      }
    });
  if (u.options) u.options->hostData = hs;
  u.scene = hs.get();
  u.prepared = true;
  return true;
}

const HostScene* currentScene() {
  Universe* u = universeOrNull();
  return u ? static_cast<const HostScene*>(u->scene) : nullptr;
}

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

// Scale of the error of a hit point: how far its ray reached.
float reachOf(const AtShaderGlobals* sg) {
  const float o = std::fabs(sg->Ro.x) + std::fabs(sg->Ro.y) + std::fabs(sg->Ro.z);
  return o + static_cast<float>(sg->Rl);
}

const HostScene* sceneFor(const AtShaderGlobals* psg) {
  if (psg && psg->ctx && psg->ctx->scene) return psg->ctx->scene;
  return currentScene();
}

unsigned rayMask(unsigned type) {
  type &= 0xFFu;
  return type ? type : 0xFFFFFFFFu;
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
    if (s->shaderEval) {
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

AtRGB evalBackground(const HostScene* hs, const AtRay& ray, const AtPoint& origin,
                     const AtVector& dir, const AtShadingContext& rayCtx, int tid,
                     const RayDifferentials* diff) {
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
              const HostScene* hs, int tid) {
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
inline bool traceableDirection(const AtRay& ray, const HostScene* hs, AtVector* dir) {
  // Directions usually arrive unit length already.
  const float len2 = AiV3Dot(ray.dir, ray.dir);
  *dir = std::fabs(len2 - 1.0f) < 1e-6f ? ray.dir : unitVector(ray.dir);
  return hs && hs->scene && ray.level <= hs->totalDepth && !AiV3IsZero(*dir) && finite3(*dir) &&
         finite3(ray.origin) && withinRayRange(ray.origin);
}

// The first segment of a ray without a parent shading point, set up as
// traceRayOn sets it up.
inline void firstSegment(const AtRay& ray, const AtVector& dir, RTCRayHit* rh) {
  const float tnear = static_cast<float>(std::max(0.0, ray.mindist));
  const double tmax = ray.maxdist > 0.0 ? std::min(ray.maxdist, double(AI_BIG)) : AI_BIG;
  setupRay(rh, ray.origin, dir, tnear, static_cast<float>(tmax - 0.0), rayMask(ray.type));
}

void intersectFirstSegments(const HostScene* hs, const AtRay* rays, size_t n, RTCRayHit* hits,
                            bool* traced) {
  RTCIntersectContext ictx;
  rtcInitIntersectContext(&ictx);
  for (size_t i = 0; i < n; ++i) {
    AtVector dir;
    traced[i] = traced[i] && !rays[i].psg && traceableDirection(rays[i], hs, &dir);
    if (!traced[i]) continue;
    firstSegment(rays[i], dir, &hits[i]);
    rtcIntersect1(hs->scene, &ictx, &hits[i]);
  }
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

}  // namespace

bool traceRayOn(ThreadState& ts, const AtRay& ray, AtScrSample* sample, float* aovs,
                size_t naovs, const HostScene* hs, int tid, const RTCRayHit* first) {
  // 1. Channels start black, also for a ray that is not traced at all; no
  //    usable direction (or no stack left for the shading) traces nothing.
  if (aovs) std::fill(aovs, aovs + 3 * naovs, 0.0f);
  if (!hs) hs = sceneFor(ray.psg);
  if (ray.psg) first = nullptr;  // its first segment leaves from the offset origin
  AtVector dir;
  const bool roomLeft = !stackNearlyExhausted();
  if (!roomLeft) noteStackExhausted("a ray at depth " + std::to_string(ray.level));
  if (roomLeft && first) {
    // Checked and made unit length when the first segment was traced.
    dir = AtVector{first->ray.dir_x, first->ray.dir_y, first->ray.dir_z};
  } else if (!roomLeft || !traceableDirection(ray, hs, &dir)) {
    AtScrSample none{};
    none.z = AI_BIG;
    *sample = none;
    return false;
  }

  // 2. This ray's frame: the messages its parent point passes on, the
  //    shading context, and channel storage for camera rays.
  const bool camera = (ray.type & AI_RAY_CAMERA) != 0;
  const bool shadow = (ray.type & AI_RAY_SHADOW) != 0;
  SampleRecord* const record = camera && !ray.psg ? takeSampleRecord() : nullptr;
  ++ts.tracedRays;
  FrameScope frameScope(ts);
  TraceFrame& frame = frameScope.frame();
  const AtShaderGlobals* psg = ray.psg;
  if (psg && psg->ctx && psg->ctx->messages)
    frame.messages.copyFrom(*psg->ctx->messages);
  else
    frame.messages.clear();

  AtShadingContext ctx;
  ctx.messages = &frame.messages;
  ctx.arena = &ts.arena;
  ctx.aovTable = &hs->aovTable;
  ctx.scene = hs;
  const size_t nch = camera && aovs ? std::min(naovs, hs->aovTable.size()) : 0;
  if (camera) {
    ctx.aovs = &frame.aovs;
    frame.aovs.reserve(hs->aovTable.size());
  }

  // 3. The first segment (from an origin offset off the parent's surface)
  //    and the ray's differentials.
  if (tid < 0) tid = psg ? psg->tid : threadIndex();
  AtPoint origin = ray.origin;
  if (psg && psg->Op) origin = offsetOrigin(origin, psg->Ng, dir, reachOf(psg));
  float tnear = static_cast<float>(std::max(0.0, ray.mindist));
  const double tmax = ray.maxdist > 0.0 ? std::min(ray.maxdist, double(AI_BIG)) : AI_BIG;
  const unsigned mask = rayMask(ray.type);
  double base = 0.0;  // distance from the ray's origin to the current segment's

  // The ray's differentials: its own, or those it takes from its point.
  RayDifferentials diff{ray.dOdx, ray.dOdy, ray.dDdx, ray.dDdy};
  if (psg && differentialsZero(diff)) diff = secondaryDifferentials(psg, ray.type, dir);
  const bool footprint = !differentialsZero(diff);

  AtRGB T{1.0f, 1.0f, 1.0f}, color{0.0f, 0.0f, 0.0f};
  float alpha = 0.0f, alphaT = 1.0f;
  double z = AI_BIG;
  AtPoint firstP{0.0f, 0.0f, 0.0f};
  const AtNode* firstObj = nullptr;
  bool hitAny = false;
  // 4. Segment by segment: a miss sees the background or the sky; a hit is
  //    shaded, adds its colour, alpha and channels by its opacity, and the
  //    ray goes on behind it while enough light passes through.
  RTCIntersectContext ictx;
  rtcInitIntersectContext(&ictx);
  for (int layer = 0; layer < kMaxLayers; ++layer) {
    RTCRayHit traced;
    const RTCRayHit& rh = layer == 0 && first ? *first : traced;
    if (&rh == &traced) {
      setupRay(&traced, origin, dir, tnear, static_cast<float>(tmax - base), mask);
      rtcIntersect1(hs->scene, &ictx, &traced);
    }
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
      if (!shadow) {
        if (hs->background && !skydomeLightsRays(ray.type))
          color += T * evalBackground(hs, ray, origin, dir, ctx, tid, &diff);
        else
          color += T * skydomeRadiance(dir, ray.type);  // lights.h
      }
      break;
    }
    const ShapeData* s = hs->byGeomID[rh.hit.geomID];
    AtShaderGlobals sg;
    hitGlobals(s, rh, ray, dir, origin, base, tid, footprint ? &diff : nullptr, &ctx, &sg);
    const AtPoint hitP = sg.P;
    const AtVector hitNg = sg.Ng;
    if (!hitAny) {
      z = sg.Rl;
      firstP = hitP;
      firstObj = s->node;
      hitAny = true;
    }

    AtRGB op;
    {
      ArenaScope scratch(ts.arena);
      if (camera) frame.aovs.beginHit();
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
    if (!(std::max(T.r, std::max(T.g, T.b)) > kMinTransmission)) break;
    // Go on behind the surface.
    origin = offsetOrigin(hitP, hitNg, dir, reachOf(&sg));
    base = sg.Rl;
    tnear = 0.0f;
    if (!(tmax - base > 0.0)) break;
  }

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
  if (sg) {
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
  const host::HostScene* hs = host::sceneFor(ray->psg);
  if (!hs || ray->level > hs->totalDepth) return false;
  const AtVector dir = AiV3Normalize(ray->dir);
  if (AiV3IsZero(dir)) return false;
  if (!hs->background || host::skydomeLightsRays(ray->type)) {  // the skydome (lights.h)
    result.color = host::skydomeRadiance(dir, ray->type);
    if (sample) *sample = result;
    return host::currentLights().hasSky;
  }
  host::ThreadState& ts = host::threadState();
  host::FrameScope frameScope(ts);
  host::TraceFrame& frame = frameScope.frame();
  if (ray->psg && ray->psg->ctx && ray->psg->ctx->messages)
    frame.messages.copyFrom(*ray->psg->ctx->messages);
  else
    frame.messages.clear();
  AtShadingContext ctx;
  ctx.messages = &frame.messages;
  ctx.arena = &ts.arena;
  ctx.aovTable = &hs->aovTable;
  ctx.scene = hs;
  const int tid = ray->psg ? ray->psg->tid : host::threadIndex();
  host::RayDifferentials diff{ray->dOdx, ray->dOdy, ray->dDdx, ray->dDdy};
  if (ray->psg && host::differentialsZero(diff))
    diff = host::secondaryDifferentials(ray->psg, ray->type, dir);
  result.color = host::evalBackground(hs, *ray, ray->origin, dir, ctx, tid, &diff);
  if (sample) *sample = result;
  return true;
}

namespace host {

AtRGB traceShadow(const AtPoint& from, const AtPoint& target, const AtShaderGlobals* psg) {
  const AtRGB white{1.0f, 1.0f, 1.0f}, black{0.0f, 0.0f, 0.0f};
  const HostScene* hs = sceneFor(psg);
  if (!hs || !hs->scene) return white;
  if (!withinRayRange(from) || !withinRayRange(target)) return white;
  if (stackNearlyExhausted()) {
    noteStackExhausted("a shadow ray");
    return white;
  }
  AtVector dir = target - from;
  const float dist = AiV3Length(dir);
  if (!(dist > 0.0f) || !std::isfinite(dist)) return white;
  dir = dir / dist;
  // From an opaque surface a shadow ray below its geometric surface would
  // start on the far side: nothing arrives from there.
  if (onOpaqueShape(psg) && !aboveGeometricSurface(dir, psg->Ngf)) return black;

  ThreadState& ts = threadState();
  ++ts.shadowRays;
  FrameScope frameScope(ts);
  TraceFrame& frame = frameScope.frame();
  if (psg && psg->ctx && psg->ctx->messages)
    frame.messages.copyFrom(*psg->ctx->messages);
  else
    frame.messages.clear();
  AtShadingContext ctx;
  ctx.messages = &frame.messages;  // one store for every hit of this ray
  ctx.arena = &ts.arena;
  ctx.aovTable = &hs->aovTable;
  ctx.scene = hs;

  AtRay ray{};
  ray.type = AI_RAY_SHADOW;
  ray.origin = from;
  ray.psg = psg;
  ray.weight = 1.0f;
  if (psg) {
    ray.level = psg->Rr + 1;
    ray.refl_bounces = psg->Rr_refl;
    ray.refr_bounces = psg->Rr_refr;
    ray.diff_bounces = psg->Rr_diff;
    ray.gloss_bounces = psg->Rr_gloss;
    ray.x = psg->x;
    ray.y = psg->y;
    ray.sx = psg->sx;
    ray.sy = psg->sy;
  }
  const int tid = psg ? psg->tid : threadIndex();
  AtPoint origin = psg && psg->Op ? offsetOrigin(from, psg->Ng, dir, reachOf(psg)) : from;
  // Stop just short of the target, which often lies on a surface itself.
  const double tmax = dist * (1.0 - 1e-5);
  double base = 0.0;
  AtRGB T = white;
  RTCIntersectContext ictx;
  rtcInitIntersectContext(&ictx);
  for (int layer = 0; layer < kMaxLayers; ++layer) {
    RTCRayHit rh;
    setupRay(&rh, origin, dir, 0.0f, static_cast<float>(tmax - base), AI_RAY_SHADOW);
    rtcIntersect1(hs->scene, &ictx, &rh);
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) return T;
    const ShapeData* s = hs->byGeomID[rh.hit.geomID];
    if (s->opaque) return black;
    AtShaderGlobals sg;
    clearHitGlobals(&sg);
    fillRayFields(&sg, ray, dir, tid);
    fillHitGeometry(RayHitInfo{s, rh.ray.tfar, rh.hit.u, rh.hit.v, rh.hit.primID,
                               AtVector{rh.hit.Ng_x, rh.hit.Ng_y, rh.hit.Ng_z}},
                    origin, &sg);
    sg.Rl = base + rh.ray.tfar;
    if (psg) {
      // Towards a fixed target: the direction turns by the origin's shift
      // across it over the distance.
      RayDifferentials d{psg->dPdx, psg->dPdy, AtVector{0.0f, 0.0f, 0.0f},
                         AtVector{0.0f, 0.0f, 0.0f}};
      d.dDdx = (dir * AiV3Dot(dir, d.dOdx) - d.dOdx) / dist;
      d.dDdy = (dir * AiV3Dot(dir, d.dOdy) - d.dOdy) / dist;
      if (!differentialsZero(d)) fillFootprint(d, dir, static_cast<float>(sg.Rl), &sg);
    }
    sg.ctx = &ctx;
    const AtPoint hitP = sg.P;
    const AtVector hitNg = sg.Ng;
    {
      ArenaScope scratch(ts.arena);
      shadeHit(s, &sg);
    }
    T = T * (white - clamp01(sg.out_opacity));
    if (!(std::max(T.r, std::max(T.g, T.b)) > kMinTransmission)) return black;
    origin = offsetOrigin(hitP, hitNg, dir, reachOf(&sg));
    base = sg.Rl;
    if (!(tmax - base > 0.0)) return T;
  }
  return T;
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
  // Branchless orthonormal basis; (u, v, n) is right-handed.
  const float sign = std::copysign(1.0f, n->z);
  const float a = -1.0f / (sign + n->z);
  const float b = n->x * n->y * a;
  *u = AtVector{1.0f + sign * n->x * n->x * a, sign * b, -sign * n->x};
  *v = AtVector{b, sign + n->y * n->y * a, -n->y};
}

bool AiIsFinite(float f) { return std::isfinite(f); }
bool AiIsFinite(const AtRGB& c) {
  return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b);
}
bool AiIsFinite(const AtVector& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Single scattering below a surface (AiSSSTraceSingleScatter): light
// refracted in at the lights' entry points and scattered once towards the
// viewer; sss.h describes the model.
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

// ---------------------------------------------------------------------------
// Single scattering
// ---------------------------------------------------------------------------
namespace host {
namespace {

// The lobe handed to the light loop at a light's entry point.
struct EntryLobe {
  AtVector n;         // shading normal, outwards
  AtVector ng;        // geometric normal, outwards
  AtVector toViewer;  // inside: the direction the scattered light leaves in
  float z;            // depth of the scattering point below the tangent plane
  float sigma[3];
  float g, eta;
  AtVector u, v;      // frame around n for the lobe's own samples
};

AtRGB entryEval(const void* data, const AtVector* w) {
  const auto* e = static_cast<const EntryLobe*>(data);
  if (!(AiV3Dot(*w, e->ng) > 0.0f)) return AtRGB{0.0f, 0.0f, 0.0f};
  return sss::entryLobe(*w, e->n, e->toViewer, e->z, e->sigma, e->g, e->eta);
}

AtVector entrySample(const void* data, float rx, float ry) {
  const auto* e = static_cast<const EntryLobe*>(data);
  return cosineHemisphere(e->n, e->u, e->v, rx, ry);
}

float entryPdf(const void* data, const AtVector* w) {
  const auto* e = static_cast<const EntryLobe*>(data);
  return cosineHemispherePdf(AiV3Dot(e->n, *w));
}

// The nearest surface along a ray, whatever its visibility: the medium's
// boundary is geometry, not something the ray type may skip.
bool nearestSurface(const RenderContext* hs, const AtPoint& o, const AtVector& d, float tfar,
                    RayHitInfo* hit) {
  RTCRayHit rh;
  rh.ray.org_x = o.x;
  rh.ray.org_y = o.y;
  rh.ray.org_z = o.z;
  rh.ray.tnear = 0.0f;
  rh.ray.dir_x = d.x;
  rh.ray.dir_y = d.y;
  rh.ray.dir_z = d.z;
  rh.ray.time = 0.0f;
  rh.ray.tfar = tfar;
  rh.ray.mask = 0xFFFFFFFFu;
  rh.ray.id = 0;
  rh.ray.flags = 0;
  rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
  rh.hit.primID = RTC_INVALID_GEOMETRY_ID;
  rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
  RTCIntersectContext ictx;
  rtcInitIntersectContext(&ictx);
  rtcIntersect1(hs->scene, &ictx, &rh);
  ++threadState().tracedRays;
  if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID || rh.hit.geomID >= hs->byGeomID.size()) return false;
  *hit = RayHitInfo{hs->byGeomID[rh.hit.geomID], rh.ray.tfar, rh.hit.u, rh.hit.v, rh.hit.primID,
                    AtVector{rh.hit.Ng_x, rh.hit.Ng_y, rh.hit.Ng_z}};
  return hit->shape != nullptr;
}

struct ScatterSetup {
  const AtShaderGlobals* sg;
  const RenderContext* hs;
  AtShadingContext* ctx;  // the context of the entry points' light loops
  AtVector toViewer;      // −T, the refracted view direction reversed
  AtVector viewSide;      // outward normal at the shading point
  float sigma[3];
  float g, eta;
};

// Light arriving at scattering point X from `light`, through the surface
// point where it enters, by the light loop there.
AtRGB lightAt(const ScatterSetup& s, const AtPoint& X, const LightData& light) {
  const AtRGB black{0.0f, 0.0f, 0.0f};
  AtVector dir;
  float far = std::numeric_limits<float>::infinity();
  switch (light.kind) {
    case LightKind::Point:
    case LightKind::Quad: {
      AtPoint target = light.position;
      if (light.kind == LightKind::Quad)
        target = (light.quad.tri[0][0] + light.quad.tri[0][1] + light.quad.tri[0][2] +
                  light.quad.tri[1][2]) * 0.25f;
      const AtVector to = target - X;
      far = AiV3Length(to);
      if (!(far > 0.0f)) return black;
      dir = to / far;
      break;
    }
    case LightKind::Distant: dir = light.toLight; break;
    default: dir = s.viewSide; break;  // a skydome: the sky above the shading point
  }
  RayHitInfo hit;
  if (!nearestSurface(s.hs, X, dir, far, &hit)) return black;  // no surface between: no entry
  if (s.sg->Op && hit.shape->node != s.sg->Op) return black;   // something inside the medium

  AtShaderGlobals e;
  std::memset(&e, 0, sizeof e);
  e.x = s.sg->x;
  e.y = s.sg->y;
  e.sx = s.sg->sx;
  e.sy = s.sg->sy;
  e.tid = s.sg->tid;
  e.Rt = AI_RAY_SUBSURFACE;
  // One level deeper than the shading point: the distance samples already
  // stratify the estimate, so area lights draw one sample here.
  e.Rr = s.sg->Rr + 1;
  e.Rr_refl = s.sg->Rr_refl;
  e.Rr_refr = s.sg->Rr_refr;
  e.Rr_diff = s.sg->Rr_diff;
  e.Rr_gloss = s.sg->Rr_gloss;
  e.psg = s.sg;
  e.we = s.sg->we;
  e.Rd = dir;
  fillHitGeometry(hit, X, &e);
  e.Ro = X;
  e.Rl = hit.t;
  const AtVector ngOut = AiV3Dot(e.Ng, dir) > 0.0f ? e.Ng : -e.Ng;
  const AtVector nOut = AiV3Dot(e.N, ngOut) > 0.0f ? e.N : -e.N;
  e.Rd = -ngOut;  // seen from outside, where the light comes from
  e.Nf = nOut;
  e.Ngf = ngOut;
  e.out.RGBA = AtRGBA{0.0f, 0.0f, 0.0f, 1.0f};
  e.out_opacity = AtRGB{1.0f, 1.0f, 1.0f};
  e.ctx = s.ctx;
  s.ctx->lightLoop = nullptr;

  EntryLobe lobe;
  lobe.n = nOut;
  lobe.ng = ngOut;
  lobe.toViewer = s.toViewer;
  lobe.z = hit.t * AiV3Dot(dir, ngOut);
  for (int c = 0; c < 3; ++c) lobe.sigma[c] = s.sigma[c];
  lobe.g = s.g;
  lobe.eta = s.eta;
  orthonormalFrame(nOut, &lobe.u, &lobe.v);

  AtRGB sum = black;
  AiLightsPrepare(&e);
  while (AiLightsGetSample(&e)) {
    if (e.Lp != light.node) continue;
    sum += AiEvaluateLightSample(&e, &lobe, entrySample, entryEval, entryPdf);
  }
  return sum * light.diffuse;
}

}  // namespace

}  // namespace host

AtRGB AiSSSTraceSingleScatter(AtShaderGlobals* sg, AtRGB scattering_color, AtRGB mfp, float g,
                              float ior) {
  using namespace host;
  const AtRGB black{0.0f, 0.0f, 0.0f};
  if (!sg) return black;
  const RenderContext* hs = contextOf(sg);
  if (!hs || !hs->scene) return black;
  // Shadow rays only ask for opacity; and the loops below trace shadow rays
  // that may cross this surface again, so the depth bounds the nesting.
  if ((sg->Rt & AI_RAY_SHADOW) || sg->Rr >= hs->settings.totalDepth) return black;
  const auto& lights = hs->lights;
  if (lights.empty()) return black;

  // The medium: per channel an extinction 1 / mfp and an albedo; a channel
  // without a positive mean free path or albedo does not scatter.
  const float albedo[3] = {scattering_color.r, scattering_color.g, scattering_color.b};
  const float path[3] = {mfp.r, mfp.g, mfp.b};
  ScatterSetup setup;
  int channels[3], m = 0;
  for (int c = 0; c < 3; ++c) {
    const bool scatters = std::isfinite(albedo[c]) && albedo[c] > 0.0f && std::isfinite(path[c]) &&
                          path[c] > 0.0f;
    setup.sigma[c] = scatters ? 1.0f / path[c] : 0.0f;
    if (scatters && std::isfinite(setup.sigma[c])) channels[m++] = c;
    else setup.sigma[c] = 0.0f;
  }
  if (m == 0) return black;
  setup.eta = std::isfinite(ior) && ior > 0.0f ? ior : 1.0f;
  setup.g = sss::clampAnisotropy(g);

  // Into the surface.
  AtVector n = AiV3Normalize(sg->Nf);
  const AtVector ngf = AiV3Normalize(sg->Ngf);
  if (AiV3IsZero(n)) n = ngf;
  const AtVector I = AiV3Normalize(sg->Rd);
  const float cosO = -AiV3Dot(I, n);
  if (!(cosO > 0.0f) || AiV3IsZero(ngf)) return black;
  AtVector T;
  if (!sss::refractInto(I, n, setup.eta, &T)) return black;
  // A bumped normal may bend the refracted ray back out; keep it inside.
  const float below = AiV3Dot(T, ngf);
  if (below > -1e-3f) T = AiV3Normalize(T - ngf * (below + 1e-3f));
  const float transmit = 1.0f - sss::fresnelDielectric(cosO, setup.eta);
  if (!(transmit > 0.0f)) return black;
  const AtPoint entry = offsetOrigin(sg->P, AiV3Normalize(sg->Ng), T, reachOf(sg));
  float dmax = std::numeric_limits<float>::infinity();
  RayHitInfo exitHit;
  if (nearestSurface(hs, entry, T, dmax, &exitHit)) dmax = exitHit.t;
  if (!(dmax > 0.0f)) return black;

  setup.sg = sg;
  setup.hs = hs;
  setup.toViewer = -T;
  setup.viewSide = n;

  // A frame of our own keeps the caller's light loop untouched by the loops
  // run here; scratch memory goes back when the trace returns.
  ThreadState& ts = threadState();
  FrameScope frame(ts);
  Arena& arena = sg->ctx && sg->ctx->arena ? *sg->ctx->arena : ts.arena;
  ArenaScope scratch(arena);
  AtShadingContext ctx;
  if (sg->ctx) ctx = *sg->ctx;
  ctx.arena = &arena;
  ctx.aovs = nullptr;
  ctx.lightLoop = nullptr;
  if (!ctx.messages) {
    frame.frame().messages.clear();
    ctx.messages = &frame.frame().messages;
  }
  setup.ctx = &ctx;

  const AtSampler sampler{std::max(1, hs->settings.giDiffuseSamples), 2};
  AtSamplerIterator* it = AiSamplerIterator(&sampler, sg);
  double u[2];
  double sum[3] = {0.0, 0.0, 0.0};
  int count = 0;
  while (AiSamplerGetSample(it, u)) {
    ++count;
    // One channel's distance distribution per sample, weighted against all
    // of them.
    const int pick = channels[std::min(m - 1, static_cast<int>(u[1] * m))];
    const float s = sss::sampleTruncatedExp(static_cast<float>(u[0]), setup.sigma[pick], dmax);
    if (!(s >= 0.0f) || !std::isfinite(s)) continue;
    float pdf = 0.0f;
    for (int k = 0; k < m; ++k) pdf += sss::truncatedExpPdf(s, setup.sigma[channels[k]], dmax);
    pdf /= static_cast<float>(m);
    if (!(pdf > 0.0f)) continue;
    float w[3];
    bool any = false;
    for (int c = 0; c < 3; ++c) {
      w[c] = setup.sigma[c] > 0.0f
                 ? albedo[c] * setup.sigma[c] * std::exp(-setup.sigma[c] * s) / pdf
                 : 0.0f;
      any = any || w[c] > 0.0f;
    }
    if (!any) continue;
    const AtPoint X = entry + T * s;
    AtRGB L = black;
    for (const auto& light : lights)
      if (light->diffuse != 0.0f) L += lightAt(setup, X, *light);
    sum[0] += static_cast<double>(w[0]) * L.r;
    sum[1] += static_cast<double>(w[1]) * L.g;
    sum[2] += static_cast<double>(w[2]) * L.b;
  }
  if (count == 0) return black;
  const double scale = transmit / (setup.eta * setup.eta) / count;
  const AtRGB result{static_cast<float>(sum[0] * scale), static_cast<float>(sum[1] * scale),
                     static_cast<float>(sum[2] * scale)};
  return AiIsFinite(result) ? result : black;
}

// Diffuse integrators (the Oren–Nayar lobe for the light loop, indirect
// diffuse light), Fresnel, and the built-in lambert shader.
//
// Indirect diffuse light: GI_diffuse_samples per axis, that is n × n rays of
// type AI_RAY_DIFFUSE at camera-ray hits and one ray at deeper hits (the
// sampler's rule), none once the ray's diffuse depth has reached
// GI_diffuse_depth. Rays are cosine-distributed about the given normal and
// weighted by the lobe over its density.
#include <algorithm>

#include "lighting/integrators.h"
#include "trace/samplers.h"
#include "scene/scene_build.h"
#include "trace/packets.h"
#include "trace/trace.h"

namespace host {
namespace {

// The diffuse samples and depth of the point's render: its context's
// settings, or for a point outside any prepared scene the options as they
// stand.
struct DiffuseSettings {
  int samples;
  int depth;
};

DiffuseSettings diffuseSettings(const AtShaderGlobals* sg) {
  if (const RenderContext* ctx = contextOf(sg))
    return {ctx->settings.giDiffuseSamples, ctx->settings.giDiffuseDepth};
  const RenderSettings s = readSettings(currentOptions());
  return {s.giDiffuseSamples, s.giDiffuseDepth};
}

// The point's indirect directions in sampling order, those that carry
// light only: cell by cell, row by row, skipping directions below an opaque
// surface and those the lobe gives no weight.
struct DiffuseRay {
  AtVector dir;
  float w;
};

class DiffuseDirections {
 public:
  DiffuseDirections(const AtSamplerIterator& it, const OrenNayarLobe& lobe, bool farSideDark,
                    const AtVector& ngf)
      : it_(it), lobe_(lobe), farSideDark_(farSideDark), ngf_(ngf),
        inv_(1.0f / static_cast<float>(it.strata)) {}

  bool next(DiffuseRay* out) {
    while (j_ < it_.strata) {
      const int i = i_, j = j_, k = k_;
      ++k_;
      if (++i_ == it_.strata) {
        i_ = 0;
        ++j_;
      }
      float r1, r2;
      stratifiedSampleF(it_.seed, k, i, j, inv_, &r1, &r2);
      const AtVector dir = cosineHemisphere(lobe_.n, lobe_.u, lobe_.v, r1, r2);
      if (farSideDark_ && !aboveGeometricSurface(dir, ngf_)) continue;
      // Lobe × cosine over the cosine density: Lambert's weight is 1.
      const float w = orenNayarFactor(lobe_, dir);
      if (!(w > 0.0f)) continue;
      *out = DiffuseRay{dir, w};
      return true;
    }
    return false;
  }

 private:
  const AtSamplerIterator& it_;
  const OrenNayarLobe& lobe_;
  const bool farSideDark_;
  const AtVector ngf_;
  const float inv_;
  int i_ = 0, j_ = 0, k_ = 0;
};

AtRGB integrateDiffuse(const AtVector* N, AtShaderGlobals* sg, float roughness) {
  const AtRGB black{0.0f, 0.0f, 0.0f};
  if (!N || !sg) return black;
  const DiffuseSettings set = diffuseSettings(sg);
  if (sg->Rr_diff >= set.depth) return black;
  AtSamplerIterator it;
  initSamplerIterator(&it, set.samples, 2, sg);
  if (it.count <= 0) return black;
  const AtVector n = AiV3Normalize(*N);
  if (AiV3IsZero(n) || !AiIsFinite(n)) return black;
  const OrenNayarLobe lobe = makeOrenNayarLobe(n, -sg->Rd, roughness);
  const RenderContext* hs = contextOf(sg);
  // Directions below the geometric surface of an opaque shape would leave
  // through its far side (a bent normal leans towards it).
  DiffuseDirections directions(it, lobe, onOpaqueShape(sg), sg->Ngf);

  AtRay ray;
  AiMakeRay(&ray, AI_RAY_DIFFUSE, &sg->P, nullptr, AI_BIG, sg);
  ThreadState& ts = threadState();
  AtRGB sum = black;
  AtScrSample s;
  DiffuseRay d;
  const int width = hs && hs->scene ? nativePacketWidth(hs->device) : 1;
  if (width == 1) {  // one ray at a time
    while (directions.next(&d)) {
      ray.dir = d.dir;
      traceRayOn(ts, ray, &s, nullptr, 0, hs, sg->tid);
      sum += s.color * d.w;
    }
    return sum * (1.0f / static_cast<float>(it.count));
  }
  // Packets of the first segments, then the rays shaded one by one in
  // sampling order, each from its traced segment.
  RayPacket p;
  DiffuseRay batch[kPacketSize];
  AtVector dirs[kPacketSize];
  for (int m = kPacketSize; m == kPacketSize;) {
    for (m = 0; m < kPacketSize && directions.next(&batch[m]); ++m) dirs[m] = batch[m].dir;
    if (m == 0) break;
    p.clear();
    packFirstSegments(ray, dirs, m, hs, &p);
    intersectPacket(hs->scene, width, /*coherent*/ false, &p);
    for (int i = 0; i < m; ++i) {
      ray.dir = batch[i].dir;
      if (p.traced(i)) {
        RTCRayHit first;
        p.get(i, &first);
        traceRayOn(ts, ray, &s, nullptr, 0, hs, sg->tid, &first);
      } else {  // not traceable: traced as before, which traces nothing
        traceRayOn(ts, ray, &s, nullptr, 0, hs, sg->tid);
      }
      sum += s.color * batch[i].w;
    }
  }
  return sum * (1.0f / static_cast<float>(it.count));
}

// ---- lambert ------------------------------------------------------------------
enum LambertParam { kKd, kKdColor, kOpacity };

void lambertParams(AtList* params, AtMetaDataStore*) {
  AiNodeParamFlt(params, -1, "Kd", 0.8f);
  AiNodeParamRGB(params, -1, "Kd_color", 1.0f, 1.0f, 1.0f);
  AiNodeParamRGB(params, -1, "opacity", 1.0f, 1.0f, 1.0f);
}

void lambertEvaluate(AtNode* node, AtShaderGlobals* sg) {
  const AtRGB opacity = AiShaderEvalParamFuncRGB(sg, node, kOpacity);
  sg->out_opacity = opacity;
  sg->out.RGB = AtRGB{0.0f, 0.0f, 0.0f};
  // Shadow rays only need the opacity; a fully transparent point shows nothing.
  if ((sg->Rt & AI_RAY_SHADOW) || AiColorMaxRGB(opacity) <= 0.0f) return;
  const AtRGB albedo =
      AiShaderEvalParamFuncRGB(sg, node, kKdColor) * AiShaderEvalParamFuncFlt(sg, node, kKd);
  if (albedo.r == 0.0f && albedo.g == 0.0f && albedo.b == 0.0f) return;

  AtRGB direct{0.0f, 0.0f, 0.0f};
  AiLightsPrepare(sg);
  const void* lobe = AiOrenNayarMISCreateData(sg, 0.0f);
  while (AiLightsGetSample(sg))
    direct += AiEvaluateLightSample(sg, lobe, AiOrenNayarMISSample, AiOrenNayarMISBRDF,
                                    AiOrenNayarMISPDF) *
              AiLightGetDiffuse(sg->Lp);
  const AtRGB indirect = AiIndirectDiffuse(&sg->Nf, sg);
  sg->out.RGB = albedo * (direct + indirect);
}

void noInitialize(AtNode*, AtParamValue*) {}
void noUpdate(AtNode*, AtParamValue*) {}
void noFinish(AtNode*) {}

const AtCommonMethods kLambertCommon = {lambertParams, noInitialize, noUpdate, noFinish};
const AtShaderNodeMethods kLambertShader = {lambertEvaluate};
const AtNodeMethods kLambertMethods = {&kLambertCommon, &kLambertShader};

}  // namespace

void registerIntegratorShaderTypes() {
  registerBuiltin("lambert", AI_NODE_SHADER, AI_TYPE_RGB, &kLambertMethods, lambertParams);
}

}  // namespace host

// ---------------------------------------------------------------------------
// Public calls
// ---------------------------------------------------------------------------
void* AiOrenNayarMISCreateData(const AtShaderGlobals* sg, float roughness) {
  auto* lobe = static_cast<host::OrenNayarLobe*>(
      AiShaderGlobalsQuickAlloc(sg, sizeof(host::OrenNayarLobe)));
  const AtVector n = sg ? sg->Nf : AtVector{0.0f, 0.0f, 1.0f};
  const AtVector view = sg ? -sg->Rd : n;
  *lobe = host::makeOrenNayarLobe(n, view, roughness);
  return lobe;
}

AtVector AiOrenNayarMISSample(const void* brdf_data, float rx, float ry) {
  if (!brdf_data) return AI_V3_ZERO;
  return host::orenNayarSample(*static_cast<const host::OrenNayarLobe*>(brdf_data), rx, ry);
}

AtRGB AiOrenNayarMISBRDF(const void* brdf_data, const AtVector* indir) {
  if (!brdf_data || !indir) return AI_RGB_BLACK;
  const float f = host::orenNayarBrdfCos(*static_cast<const host::OrenNayarLobe*>(brdf_data), *indir);
  return AtRGB{f, f, f};
}

float AiOrenNayarMISPDF(const void* brdf_data, const AtVector* indir) {
  if (!brdf_data || !indir) return 0.0f;
  return host::orenNayarPdf(*static_cast<const host::OrenNayarLobe*>(brdf_data), *indir);
}

AtRGB AiOrenNayarIntegrate(const AtVector* N, AtShaderGlobals* sg, float roughness) {
  return host::integrateDiffuse(N, sg, roughness);
}

AtRGB AiIndirectDiffuse(const AtVector* N, AtShaderGlobals* sg) {
  return host::integrateDiffuse(N, sg, 0.0f);
}

float AiFresnelWeight(AtVector N, AtVector Rd, float reflectance) {
  // The angle between the normal and the viewer, on whichever side N faces.
  const float c = std::fabs(AiV3Dot(AiV3Normalize(N), AiV3Normalize(Rd)));
  return host::schlickFresnel(c, reflectance);
}

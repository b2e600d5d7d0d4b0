// Light nodes and the light loop: AiLightsPrepare, AiLightsGetSample,
// AiEvaluateLightSample, AiLightGetDiffuse and AiLightGetSpecular.
//
// The loop visits the lights in creation order and, for each, its samples:
// one for point and distant lights, samples × samples for quad lights and
// skydomes at camera-ray hits and one at deeper hits (the sampler's rule,
// samplers.h). Each sample carries its shadow: a light's samples are drawn
// when it starts and their shadow rays tested against opaque shapes
// together (trace.h, ShadowBatch); a ray that none blocks is walked through
// the non-opaque shapes, running their shaders, when its sample is handed
// out. For quad lights and skydomes AiEvaluateLightSample combines the
// light's sample with one sample of the caller's lobe by multiple importance
// sampling (power heuristic) and divides by the number of samples, so that
// the sum over the loop is the estimate of the direct light; for point and
// distant lights it is the light term alone.
#include "lighting/lights.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "lighting/integrators.h"
#include "trace/samplers.h"
#include "scene/scene_build.h"
#include "trace/shading.h"
#include "trace/trace.h"

namespace host {
namespace {

// Shadow rays towards lights at infinity end this far away.
constexpr float kFar = 1e8f;

// ---------------------------------------------------------------------------
// Light nodes
// ---------------------------------------------------------------------------

void commonParams(AtList* p) {
  AiNodeParamRGB(p, -1, "color", 1.0f, 1.0f, 1.0f);
  AiNodeParamFlt(p, -1, "intensity", 1.0f);
  AiNodeParamFlt(p, -1, "exposure", 0.0f);
  AiNodeParamFlt(p, -1, "diffuse", 1.0f);
  AiNodeParamFlt(p, -1, "specular", 1.0f);
  AiNodeParamBool(p, -1, "cast_shadows", true);
}

void pointParams(AtList* p, AtMetaDataStore*) {
  commonParams(p);
  AiNodeParamPnt(p, -1, "position", 0.0f, 0.0f, 0.0f);
}

void distantParams(AtList* p, AtMetaDataStore*) {
  commonParams(p);
  // The direction the light travels in.
  AiNodeParamVec(p, -1, "direction", 0.0f, 0.0f, -1.0f);
}

void quadParams(AtList* p, AtMetaDataStore*) {
  commonParams(p);
  // A unit square in the plane y = 0 that shines downwards.
  AtArray* v = AiArrayAllocate(4, 1, AI_TYPE_POINT);
  AiArraySetPnt(v, 0, AiVector(-0.5f, 0.0f, -0.5f));
  AiArraySetPnt(v, 1, AiVector(0.5f, 0.0f, -0.5f));
  AiArraySetPnt(v, 2, AiVector(0.5f, 0.0f, 0.5f));
  AiArraySetPnt(v, 3, AiVector(-0.5f, 0.0f, 0.5f));
  AiNodeParamArray(p, -1, "vertices", v);
  AiNodeParamInt(p, -1, "samples", 1);
}

void skydomeParams(AtList* p, AtMetaDataStore*) {
  commonParams(p);
  AiNodeParamInt(p, -1, "samples", 1);
}

LightKind kindOf(const AtNode* node) {
  const std::string& n = node->entry->name;
  if (n == "distant_light") return LightKind::Distant;
  if (n == "quad_light") return LightKind::Quad;
  if (n == "skydome_light") return LightKind::Skydome;
  return LightKind::Point;
}

void lightInitialize(AtNode*, AtParamValue*) {}

// A quad light's or skydome's samples per axis, from 1 to the limit of the
// GI samples (each is a shadow ray at every camera hit), with a warning
// naming the light when its value is above it.
int boundedSamples(const AtNode* node) {
  const int v = AiNodeGetInt(node, "samples");
  if (v <= kMaxSampleCount) return std::max(v, 1);
  AiMsgWarning("%s '%s'.samples %d is above the limit of %d; using %d", node->entry->name.c_str(),
               node->name.c_str(), v, kMaxSampleCount, kMaxSampleCount);
  return kMaxSampleCount;
}

void lightUpdate(AtNode* node, AtParamValue*) {
  auto d = std::make_shared<LightData>();
  d->kind = kindOf(node);
  d->node = node;
  const AtRGB color = AiNodeGetRGB(node, "color");
  d->radiance = lightRadiance(color, AiNodeGetFlt(node, "intensity"), AiNodeGetFlt(node, "exposure"));
  d->diffuse = AiNodeGetFlt(node, "diffuse");
  d->specular = AiNodeGetFlt(node, "specular");
  d->castShadows = AiNodeGetBool(node, "cast_shadows");
  d->usable = AiIsFinite(d->radiance) &&
              (d->radiance.r != 0.0f || d->radiance.g != 0.0f || d->radiance.b != 0.0f);
  switch (d->kind) {
    case LightKind::Point:
      d->position = AiNodeGetPnt(node, "position");
      if (!AiIsFinite(d->position)) {
        AiMsgError("point_light '%s': position is not finite; the light is off", node->name.c_str());
        d->usable = false;
      }
      break;
    case LightKind::Distant: {
      const AtVector dir = AiNodeGetVec(node, "direction");
      if (AiV3IsZero(dir) || !AiIsFinite(dir)) {
        AiMsgError("distant_light '%s': direction has no length; the light is off",
                   node->name.c_str());
        d->usable = false;
      } else {
        d->toLight = -AiV3Normalize(dir);
      }
      break;
    }
    case LightKind::Quad: {
      d->samples = boundedSamples(node);
      const AtArray* a = AiNodeGetArray(node, "vertices");
      const unsigned n = a ? AiArrayGetNumElements(a) : 0;
      AtPoint v[4];
      bool ok = n == 4 && AiArrayGetType(a) == AI_TYPE_POINT;
      if (!ok) {
        AiMsgError("quad_light '%s': vertices must be 4 points (has %u); the light is off",
                   node->name.c_str(), n);
      } else {
        for (unsigned i = 0; i < 4; ++i) v[i] = AiArrayGetPnt(a, i);
        ok = makeQuadShape(v, &d->quad);
        if (!ok)
          AiMsgError("quad_light '%s': the vertices enclose no area; the light is off",
                     node->name.c_str());
      }
      d->usable = d->usable && ok;
      break;
    }
    case LightKind::Skydome:
      d->samples = boundedSamples(node);
      break;
  }
  node->hostData = d;
}

void lightFinish(AtNode*) {}

const AtCommonMethods kLightCommonPoint = {pointParams, lightInitialize, lightUpdate, lightFinish};
const AtCommonMethods kLightCommonDistant = {distantParams, lightInitialize, lightUpdate,
                                             lightFinish};
const AtCommonMethods kLightCommonQuad = {quadParams, lightInitialize, lightUpdate, lightFinish};
const AtCommonMethods kLightCommonSky = {skydomeParams, lightInitialize, lightUpdate, lightFinish};
const AtNodeMethods kPointMethods = {&kLightCommonPoint, nullptr};
const AtNodeMethods kDistantMethods = {&kLightCommonDistant, nullptr};
const AtNodeMethods kQuadMethods = {&kLightCommonQuad, nullptr};
const AtNodeMethods kSkyMethods = {&kLightCommonSky, nullptr};

bool isHostLight(const AtNode* node) {
  if (!node || !node->entry) return false;
  const AtNodeMethods* m = node->entry->methods;
  return m == &kPointMethods || m == &kDistantMethods || m == &kQuadMethods || m == &kSkyMethods;
}

const LightData* lightData(const AtNode* node) {
  return isHostLight(node) && node->hostData ? static_cast<const LightData*>(node->hostData.get())
                                             : nullptr;
}

}  // namespace

void collectLights(const Universe& u, std::vector<std::shared_ptr<const LightData>>* lights,
                   SkyDome* sky) {
  lights->clear();
  *sky = SkyDome();
  for (const auto& n : u.nodes) {
    if (!lightData(n.get())) continue;
    auto d = std::static_pointer_cast<const LightData>(n->hostData);
    if (!d->usable || (d->diffuse == 0.0f && d->specular == 0.0f)) continue;
    if (d->kind == LightKind::Skydome) {
      sky->radiance += d->radiance;
      sky->present = true;
      sky->diffuse = sky->diffuse || d->diffuse != 0.0f;
      sky->specular = sky->specular || d->specular != 0.0f;
    }
    lights->push_back(std::move(d));
  }
}

void registerLightTypes() {
  registerBuiltin("point_light", AI_NODE_LIGHT, AI_TYPE_NONE, &kPointMethods, pointParams);
  registerBuiltin("distant_light", AI_NODE_LIGHT, AI_TYPE_NONE, &kDistantMethods, distantParams);
  registerBuiltin("quad_light", AI_NODE_LIGHT, AI_TYPE_NONE, &kQuadMethods, quadParams);
  registerBuiltin("skydome_light", AI_NODE_LIGHT, AI_TYPE_NONE, &kSkyMethods, skydomeParams);
}

// ---------------------------------------------------------------------------
// The light loop
// ---------------------------------------------------------------------------
namespace {

struct LightLoop {
  // Owner: the loop answers only the point that prepared it.
  const AtShaderGlobals* sg = nullptr;
  const AtShadingContext* ctx = nullptr;
  bool active = false;

  const std::vector<std::shared_ptr<const LightData>>* lights = nullptr;
  size_t light = 0;   // index of the current light
  int sample = 0;     // samples of the current light drawn so far
  int count = -1;     // samples of the current light; -1 before it starts
  int strata = 1;
  float invCount = 1.0f;
  uint64_t seed = 0;

  AtPoint P{};
  AtVector Nf{}, Nu{}, Nv{};  // the point's face-forward normal and a frame about it
  AtVector Ngf{};             // its face-forward geometric normal, as prepared
  bool farSideDark = false;   // an opaque surface: nothing reaches it from below Ngf

  // The current light's samples, drawn when it starts, and their shadows.
  struct Drawn {
    AtVector Ld;
    float Ldist;
    float lightPdf;
    AtRGB Le, Liu;
  };
  std::vector<Drawn> drawn;
  std::vector<ShadowBatch::Target> targets;
  ShadowBatch shadows;

  // The current sample.
  const LightData* cur = nullptr;
  uint64_t lightSeed = 0;  // seed of the current light's samples
  int index = 0;           // index of the current sample
  float lightPdf = 0.0f;   // per solid angle; area lights only
  AtRGB Le{};              // emitted radiance of the sample (area lights)
  AtRGB Liu{};             // its unshadowed light term (as in sg->Liu)
  AtRGB T{};               // its shadow transmission
};

// Loops live per thread and per ray depth: a ray traced from inside a loop
// (a shadow ray, say) runs its hits' loops one level deeper, so nested loops
// never share a slot.
LightLoop& loopSlot() {
  static thread_local std::vector<std::unique_ptr<LightLoop>> slots;
  const size_t depth = threadState().depth;
  while (slots.size() <= depth) slots.push_back(std::make_unique<LightLoop>());
  return *slots[depth];
}

// The loop prepared for `sg`, or null. The context remembers its loop's slot
// (which lives as long as the thread), which saves the thread-local lookup.
LightLoop* ownLoop(const AtShaderGlobals* sg) {
  LightLoop* l = sg->ctx && sg->ctx->lightLoop ? static_cast<LightLoop*>(sg->ctx->lightLoop)
                                               : &loopSlot();
  return l->active && l->sg == sg && l->ctx == sg->ctx ? l : nullptr;
}

AtRGB shadowTo(const LightData& d, const AtShaderGlobals* sg, const AtPoint& from,
               const AtPoint& to) {
  return d.castShadows ? shadowTransmission(from, to, sg) : AtRGB{1.0f, 1.0f, 1.0f};
}

bool isBlack(const AtRGB& c) { return c.r == 0.0f && c.g == 0.0f && c.b == 0.0f; }

// Samples of light `d` at the loop's point; 0 skips the light.
int samplesFor(const LightLoop& l, const LightData& d, const AtShaderGlobals* sg) {
  switch (d.kind) {
    case LightKind::Quad:
      if (!quadFacesPoint(d.quad, l.P)) return 0;
      return samplesAtDepth(d.samples, sg->Rr);
    case LightKind::Skydome: return samplesAtDepth(d.samples, sg->Rr);
    default: return 1;
  }
}

// Sample `index` of light d at the loop's point: its direction, distance,
// density and unshadowed light term, and the target of its shadow ray.
LightLoop::Drawn drawLight(const LightLoop& l, const LightData& d, int index, AtPoint* target) {
  const AtRGB black{0.0f, 0.0f, 0.0f};
  LightLoop::Drawn s{AtVector{0.0f, 0.0f, 0.0f}, 0.0f, 0.0f, black, black};
  *target = l.P;
  switch (d.kind) {
    case LightKind::Point: {
      const AtVector to = d.position - l.P;
      const float d2 = AiV3Dot(to, to);
      const float dist = std::sqrt(d2);
      s.Ld = dist > 0.0f ? to / dist : AtVector{0.0f, 0.0f, 1.0f};
      s.Ldist = dist;
      if (d2 > 0.0f) s.Liu = d.radiance / d2;
      *target = d.position;
      break;
    }
    case LightKind::Distant:
      s.Ld = d.toLight;
      s.Ldist = AI_BIG;
      s.Liu = d.radiance;
      *target = l.P + d.toLight * kFar;
      break;
    case LightKind::Quad: {
      double r1, r2;
      stratifiedSample(l.lightSeed, index, l.strata, &r1, &r2);
      AtPoint p;
      AtVector n;
      sampleQuadShape(d.quad, static_cast<float>(r1), static_cast<float>(r2), &p, &n);
      const AtVector to = p - l.P;
      const float d2 = AiV3Dot(to, to);
      const float dist = std::sqrt(d2);
      s.Ld = dist > 0.0f ? to / dist : n;
      s.Ldist = dist;
      s.lightPdf = dist > 0.0f ? areaPdfToSolidAngle(d2, -AiV3Dot(n, s.Ld), d.quad.area) : 0.0f;
      if (s.lightPdf > 0.0f && std::isfinite(s.lightPdf)) {
        s.Le = d.radiance;
        s.Liu = d.radiance * (l.invCount / s.lightPdf);
      } else {
        s.lightPdf = 0.0f;
      }
      *target = p;
      break;
    }
    case LightKind::Skydome: {
      double r1, r2;
      stratifiedSample(l.lightSeed, index, l.strata, &r1, &r2);
      const AtVector dir = AiV3Normalize(
          cosineHemisphere(l.Nf, l.Nu, l.Nv, static_cast<float>(r1), static_cast<float>(r2)));
      s.Ld = dir;
      s.Ldist = AI_BIG;
      s.lightPdf = cosineHemispherePdf(AiV3Dot(l.Nf, dir));
      if (s.lightPdf > 0.0f) {
        s.Le = d.radiance;
        s.Liu = d.radiance * (l.invCount / s.lightPdf);
      }
      *target = l.P + dir * kFar;
      break;
    }
  }
  // A bent normal may face a light below the geometric surface; its shadow
  // ray would leave through the far side, so that light counts for nothing.
  if (l.farSideDark && !aboveGeometricSurface(s.Ld, l.Ngf)) s.Liu = black;
  return s;
}

// Draws every sample of the current light and traces their shadow rays'
// test against opaque shapes together.
void drawLightSamples(LightLoop& l, const LightData& d, const AtShaderGlobals* sg) {
  const size_t n = static_cast<size_t>(l.count);
  if (l.drawn.size() < n) {
    l.drawn.resize(n);
    l.targets.resize(n);
  }
  // Point and quad lights reach their target along Ld over Ldist, worked
  // out from the same difference as a shadow ray's own direction.
  const bool exact = d.kind == LightKind::Point || d.kind == LightKind::Quad;
  for (size_t i = 0; i < n; ++i) {
    ShadowBatch::Target& t = l.targets[i];
    const LightLoop::Drawn& s = l.drawn[i] = drawLight(l, d, static_cast<int>(i), &t.point);
    t.dir = s.Ld;
    t.dist = exact ? s.Ldist : 0.0f;
    t.wanted = d.castShadows && !isBlack(s.Liu);
  }
  l.shadows.trace(sg, l.P, l.targets.data(), n, d.kind != LightKind::Skydome);
}

// Sets the point's light fields to sample l.index of the current light,
// drawn already; a shadow ray that crosses non-opaque shapes runs their
// shaders now.
void drawSample(LightLoop& l, AtShaderGlobals* sg) {
  const LightData& d = *l.cur;
  const size_t i = static_cast<size_t>(l.index);
  const LightLoop::Drawn& s = l.drawn[i];
  sg->Ld = s.Ld;
  sg->Ldist = s.Ldist;
  l.lightPdf = s.lightPdf;
  l.Le = s.Le;
  l.T = isBlack(s.Liu) ? AtRGB{0.0f, 0.0f, 0.0f}
                       : l.shadows.transmission(i, l.targets[i].point, sg);
  l.Liu = s.Liu;
  sg->Lp = d.node;
  sg->Liu = s.Liu;
  sg->Lo = l.T;
  sg->Li = s.Liu * l.T;
}

}  // namespace
}  // namespace host

void AiLightsPrepare(AtShaderGlobals* sg) {
  if (!sg) return;
  host::LightLoop& l = host::loopSlot();
  l.sg = sg;
  l.ctx = sg->ctx;
  l.active = true;
  static const std::vector<std::shared_ptr<const host::LightData>> none;
  const host::RenderContext* ctx = host::contextOf(sg);
  l.lights = ctx ? &ctx->lights : &none;
  l.light = 0;
  l.sample = 0;
  l.count = -1;
  l.cur = nullptr;
  l.P = sg->P;
  l.Nf = AiV3Normalize(sg->Nf);
  host::orthonormalFrame(l.Nf, &l.Nu, &l.Nv);
  l.Ngf = sg->Ngf;
  l.farSideDark = host::onOpaqueShape(sg);
  l.seed = host::nextSamplingSeed(sg);
  if (sg->ctx) sg->ctx->lightLoop = &l;
  sg->Lp = nullptr;
}

bool AiLightsGetSample(AtShaderGlobals* sg) {
  if (!sg) return false;
  host::LightLoop* l = host::ownLoop(sg);
  if (!l) return false;
  const auto& lights = *l->lights;
  while (l->light < lights.size()) {
    const host::LightData& d = *lights[l->light];
    if (l->count < 0) {
      l->count = host::samplesFor(*l, d, sg);
      l->sample = 0;
      l->strata = l->count > 1 ? d.samples : 1;
      l->invCount = l->count > 0 ? 1.0f / static_cast<float>(l->count) : 0.0f;
      l->lightSeed = host::hashCombine(l->seed, l->light);
      if (l->count > 0) host::drawLightSamples(*l, d, sg);
    }
    if (l->sample < l->count) {
      l->cur = &d;
      l->index = l->sample++;
      host::drawSample(*l, sg);
      return true;
    }
    ++l->light;
    l->count = -1;
  }
  l->active = false;
  l->cur = nullptr;
  sg->Lp = nullptr;
  return false;
}

AtRGB AiEvaluateLightSample(AtShaderGlobals* sg, const void* brdf_data, AtBRDFEvalSampleFunc sample,
                            AtBRDFEvalBrdfFunc brdf, AtBRDFEvalPdfFunc pdf) {
  const AtRGB black{0.0f, 0.0f, 0.0f};
  if (!sg || !brdf) return black;
  host::LightLoop* l = host::ownLoop(sg);
  if (!l || !l->cur) return black;
  const host::LightData& d = *l->cur;
  const AtRGB Li = l->Liu * l->T;  // the shadowed light term of the sample

  if (d.kind == host::LightKind::Point || d.kind == host::LightKind::Distant) {
    if (host::isBlack(Li)) return black;
    const AtVector L = sg->Ld;
    return brdf(brdf_data, &L) * Li;
  }

  AtRGB result = black;
  // Without both a sampling and a density callback the lobe cannot be
  // sampled, and the light's samples stand alone.
  const bool lobeSampling = sample && pdf;
  // The light's sample, weighted against the lobe's density.
  if (l->lightPdf > 0.0f && !host::isBlack(Li)) {
    const AtVector L = sg->Ld;
    const AtRGB f = brdf(brdf_data, &L);
    if (!host::isBlack(f)) {
      const float pb = lobeSampling ? pdf(brdf_data, &L) : 0.0f;
      result += f * Li * host::powerHeuristic(l->lightPdf, pb >= 0.0f ? pb : 0.0f);
    }
  }
  // The lobe's sample, weighted against the light's density.
  if (lobeSampling) {
    double r1, r2;
    host::stratifiedSample(l->lightSeed ^ 0xA24BAED4963EE407ull, l->index, l->strata, &r1, &r2);
    AtVector wi = sample(brdf_data, host::sampleAsFloat(r1), host::sampleAsFloat(r2));
    wi = AiV3Normalize(wi);
    const bool reachable = !l->farSideDark || host::aboveGeometricSurface(wi, l->Ngf);
    if (reachable && !AiV3IsZero(wi) && AiIsFinite(wi)) {
      const float pb = pdf(brdf_data, &wi);
      if (pb > 0.0f && std::isfinite(pb)) {
        float pl = 0.0f;
        AtPoint target{};
        if (d.kind == host::LightKind::Quad) {
          float t;
          AtVector n;
          if (host::intersectQuadShape(d.quad, l->P, wi, &t, &n)) {
            pl = host::areaPdfToSolidAngle(t * t, -AiV3Dot(n, wi), d.quad.area);
            target = l->P + wi * t;
          }
        } else {
          // 0 below the hemisphere, which the light's own sampling never
          // draws: the lobe's sample then stands alone.
          pl = host::cosineHemispherePdf(AiV3Dot(l->Nf, wi));
          target = l->P + wi * host::kFar;
        }
        const bool reaches = d.kind != host::LightKind::Quad || pl > 0.0f;
        if (reaches && std::isfinite(pl)) {
          const AtRGB f = brdf(brdf_data, &wi);
          if (!host::isBlack(f)) {
            const AtRGB T = host::shadowTo(d, sg, l->P, target);
            if (!host::isBlack(T))
              result += f * d.radiance * T * (host::powerHeuristic(pb, pl) * l->invCount / pb);
          }
        }
      }
    }
  }
  return result;
}

float AiLightGetDiffuse(const AtNode* light) {
  if (const host::LightData* d = host::lightData(light)) return d->diffuse;
  return light && light->paramIndex("diffuse") >= 0 ? AiNodeGetFlt(light, "diffuse") : 0.0f;
}

float AiLightGetSpecular(const AtNode* light) {
  if (const host::LightData* d = host::lightData(light)) return d->specular;
  return light && light->paramIndex("specular") >= 0 ? AiNodeGetFlt(light, "specular") : 0.0f;
}

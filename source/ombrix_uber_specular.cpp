// Specular reflection (base layer and clear coat) and refraction of
// ombrix_uber: the light loop with the reflection models' callbacks, the
// mirror ray and the sampled glossy loops, the depth limits with their exit
// colours, the path-roughness messages, smooth and rough refraction and
// absorption inside the medium.
#include "ombrix_uber_specular.h"

#include <algorithm>

#include "ombrix_uber_params.h"
#include "specular_models.h"
#include "uber_messages.h"
#include "uber_param_reads.h"

namespace ombrix {
namespace uber {
namespace {

const AtRGB kBlack{0.0f, 0.0f, 0.0f};

// What differs between the base layer and the clear coat (the lobe
// parameters themselves are the setups' business).
struct LayerParams {
  int model, depthSwitch, useEnv, exitColor;
};
const LayerParams kLayerParams[2] = {
    {p_r_brdf, p_rays_reflect, p_r_useEnv, p_r_exitCol},
    {p_r_brdf_cc, p_rays_reflect_cc, p_r_useEnv_cc, p_r_exitCol_cc},
};

bool trace(const AtRay& ray, bool backgroundOnly, AtScrSample* sample) {
  return backgroundOnly ? AiTraceBackground(&ray, sample) : AiTrace(&ray, sample);
}

}  // namespace

// ---- reflection ----------------------------------------------------------------

void integrateMicrofacetReflection(AtRGB& out, const AtSampler* sampler, AtShaderGlobals* sg,
                                   bool backgroundOnly, float alpha) {
  const AtVector n = sg->Nf;
  const AtVector V = -sg->Rd;
  const float cosV = AiV3Dot(n, V);
  if (cosV <= 0.0f) return;

  AtSamplerIterator* it = AiSamplerIterator(sampler, sg);
  AtRay ray;
  AiMakeRay(&ray, AI_RAY_GLOSSY, &sg->P, nullptr, AI_BIG, sg);
  double s[2];
  if (!AiSamplerGetSample(it, s)) return;

  const float alpha2 = alpha * alpha;
  const float G1v = smithG1(cosV, alpha);
  int count = 0;
  AtRGB sum = kBlack;
  do {
    // Every sample counts in the average, also those that bring nothing.
    ++count;
    const BeckmannHalfVector hs =
        sampleBeckmannHalfVector(n, alpha2, static_cast<float>(s[0]), static_cast<float>(s[1]));
    const float Vh = AiV3Dot(V, hs.h);
    if (Vh > 0.0f) {
      const AtVector R = hs.h * (2.0f * Vh) - V;
      if (AiV3Dot(R, sg->Ngf) > 0.0f) {
        ray.dir = R;
        AtScrSample sample{};
        trace(ray, backgroundOnly, &sample);
        if (!AiColorIsSmall(sample.color)) {
          const float D = beckmannSampleD(hs.tan2Theta, hs.cosTheta, alpha2);
          const float brdf = 0.25f * D * G1v * smithG1(AiV3Dot(n, R), alpha) / cosV;
          const float pdf = 0.25f * D * hs.cosTheta / Vh;
          sum += sample.color * (brdf / pdf);
        }
      }
    }
    // Below a reflection one sample is enough.
    if (sg->Rr_refl > 0) break;
  } while (AiSamplerGetSample(it, s));

  if (AiColorIsSmall(sum)) return;
  out += sum / static_cast<float>(count);
}

void integrateAnisoReflection(AtRGB& out, const AtSampler* sampler, AtShaderGlobals* sg,
                              bool backgroundOnly, float expU, float expV,
                              const AtVector& tangentU, const AtVector& tangentV) {
  const AtVector n = sg->N;
  const AtVector V = -sg->Rd;
  const float cosV = AiV3Dot(n, V);
  if (cosV <= 0.0f) return;

  AtSamplerIterator* it = AiSamplerIterator(sampler, sg);
  AtRay ray;
  AiMakeRay(&ray, AI_RAY_GLOSSY, &sg->P, nullptr, AI_BIG, sg);
  double s[2];
  if (!AiSamplerGetSample(it, s)) return;

  int count = 0;
  AtRGB sum = kBlack;
  do {
    ++count;
    const AtVector hl = sampleAnisoHalfVector(expU, expV, s[0], s[1]);
    const AtVector h = anisoWorldHalfVector(hl, tangentU, tangentV, n);
    const float Vh = AiV3Dot(V, h);
    const AtVector R = h * (2.0f * Vh) - V;
    // Above the shading normal, and above the geometric surface: below it
    // the ray would leave through the far side.
    if (AiV3Dot(R, sg->Nf) > 0.0f && AiV3Dot(R, sg->Ngf) > 0.0f) {
      ray.dir = R;
      AtScrSample sample{};
      trace(ray, backgroundOnly, &sample);
      if (!AiColorIsSmall(sample.color)) {
        const float D = anisoDistribution(expU, expV, h, V, tangentU, tangentV);
        // The density of the half vectors as drawn, as the light loop's
        // callback takes it: the lobe's D is not that density.
        const float pdf = anisoHalfVectorDensity(expU, expV, h, n, tangentU, tangentV) /
                          (4.0f * std::fabs(Vh));
        if (D != 0.0f && pdf > 0.0f) {
          const float G = anisoGeometry(sg->Nf, h, V, R);
          const float brdf = 0.25f * D * G / cosV;
          sum += sample.color * (brdf / pdf);
        }
      }
    }
    if (sg->Rr_refl > 0) break;
  } while (AiSamplerGetSample(it, s));

  if (AiColorIsSmall(sum)) return;
  out += sum / static_cast<float>(count);
}

void evaluateSpecularLayer(AtShaderGlobals* sg, const ShaderData* data, const AtNode* node,
                           bool fromSSS, int layer, AtRGB& directOut, AtRGB& indirectOut) {
  layer = layer == 0 ? 0 : 1;
  const LayerParams& p = kLayerParams[layer];
  const int model = readInt(sg, node, data, p.model);

  int glossLimit = data->glossyDepth;
  const int reflLimit = layer == 0 ? data->reflectionDepth : data->ccReflectionDepth;
  if (readBool(sg, node, data, p.depthSwitch)) glossLimit = std::min(glossLimit, reflLimit);

  // The lobe; models other than 0 and 1 have none and reflect as mirrors.
  MicrofacetLobe microfacet{0.0f, 0.0f, nullptr};
  AnisoLobe aniso{0.0f, 0.0f, 0.0f, 0.0f, {}, {}, nullptr};
  float c = 0.0f, rv = 0.0f;
  if (model == 0) {
    microfacet = setupMicrofacetLobe(sg, node, data, layer, fromSSS);
    c = microfacet.classificationRoughness;
  } else if (model == 1) {
    aniso = setupAnisoLobe(sg, node, data, layer, fromSSS);
    c = aniso.ru;
    rv = aniso.rv;
  }
  const bool exhausted =
      depthExhausted(model, c, rv, sg->Rr_gloss, sg->Rr_refl, glossLimit, reflLimit);
  const bool glossy = specularIsGlossy(model, microfacet.roughness, aniso.ru, aniso.rv);
  const bool useEnv = readBool(sg, node, data, p.useEnv);
  const AtRGB exitColor = readRGB(sg, node, data, p.exitColor);
  const AtRGB fallback = useEnv ? kBlack : exitColor;

  // Direct light through the renderer's light loop with the lobe. A mirror
  // ray, when one is traced below, sees the sky itself (the background, or
  // without one the skydome): the near-mirror lobe leaves the skydome to it
  // so that the sky is counted once, and keeps the highlights of the lights
  // that no ray sees.
  const bool skipSkydome = !glossy && !(exhausted && !useEnv);
  AiLightsPrepare(sg);
  while (AiLightsGetSample(sg)) {
    if (skipSkydome && AiNodeIs(sg->Lp, "skydome_light")) continue;
    AtRGB light = kBlack;
    if (model == 0 && microfacet.data)
      light = AiEvaluateLightSample(sg, microfacet.data, microfacetSample, microfacetEvalBrdf,
                                    microfacetEvalPdf);
    else if (model == 1 && aniso.data)
      light = AiEvaluateLightSample(sg, aniso.data, anisoSample, anisoEvalBrdf, anisoEvalPdf);
    else
      continue;
    directOut += light * AiLightGetSpecular(sg->Lp);
  }

  if (glossy) {
    // Below a glossy bounce the lobe may be no sharper than the one before
    // (the direct light above keeps the layer's own lobe).
    float alpha = microfacet.roughness;
    float expU = aniso.expU;
    if (sg->Rr_gloss > 0) {
      if (model == 0)
        alpha = limitPathRoughness(sg, layer, 0, alpha);
      else
        expU = limitPathRoughness(sg, layer, 1, expU);
    }
    auto glossyLoop = [&](AtRGB& out, bool backgroundOnly) {
      if (model == 0)
        integrateMicrofacetReflection(out, data->glossySampler, sg, backgroundOnly, alpha);
      else
        integrateAnisoReflection(out, data->glossySampler, sg, backgroundOnly, expU, aniso.expV,
                                 aniso.tangentU, aniso.tangentV);
    };
    if (exhausted) {
      AtRGB value = fallback;
      if (useEnv) {
        glossyLoop(value, true);
        value *= exitColor;
      }
      indirectOut = value;
    } else {
      glossyLoop(indirectOut, false);
    }
    return;
  }

  // Mirror: one reflected ray, kept on the side of the geometric normal.
  if (exhausted && !useEnv) {
    indirectOut = exitColor;
    return;
  }
  AtVector R;
  AiReflectSafe(&sg->Rd, &sg->Nf, &sg->Ng, &R);
  AtRay ray;
  AiMakeRay(&ray, AI_RAY_REFLECTED, &sg->P, &R, AI_BIG, sg);
  AtScrSample sample{};
  if (exhausted) {
    AiTraceBackground(&ray, &sample);
    indirectOut = sample.color * exitColor;
  } else {
    AiTrace(&ray, &sample);
    indirectOut = sample.color;
  }
}

// ---- refraction ----------------------------------------------------------------

void integrateRoughRefraction(AtRGB& out, bool& entering, float& distance,
                              const AtSampler* sampler, AtShaderGlobals* sg, float alpha,
                              float ior, float iorOut, bool backgroundOnly) {
  // Refraction is sampled from either side, so cosV keeps its sign.
  const AtVector n = sg->N;
  const AtVector V = -sg->Rd;
  const float cosV = AiV3Dot(n, V);

  AtSamplerIterator* it = AiSamplerIterator(sampler, sg);
  AtRay ray;
  AiMakeRay(&ray, AI_RAY_REFRACTED, &sg->P, nullptr, AI_BIG, sg);
  double s[2];
  if (!AiSamplerGetSample(it, s)) return;

  const float G1v = smithG1(cosV, alpha);
  int count = 0;
  AtRGB sum = kBlack;
  float zsum = 0.0f;
  do {
    ++count;
    const RoughRefractionSample rs = sampleRoughRefraction(
        &ray, sg, n, alpha, ior, iorOut, static_cast<float>(s[0]), static_cast<float>(s[1]));
    entering = rs.entering;
    const AtVector dir = ray.dir;
    AtScrSample sample{};
    trace(ray, backgroundOnly, &sample);
    sum += sample.color * roughRefractionWeight(rs, n, V, dir, alpha, ior, G1v, cosV);
    zsum += static_cast<float>(sample.z);
  } while (AiSamplerGetSample(it, s));

  out += sum / static_cast<float>(count);
  distance += zsum / static_cast<float>(count);
}

void evaluateRefraction(AtShaderGlobals* sg, const AtNode* node, const ShaderData* data,
                        float ior, bool fromSSS, AtRGB& out) {
  int limit = data->refractionDepth;
  const int mode = readInt(sg, node, data, p_rf_BRDF);
  const float roughness = readFlt(sg, node, data, p_rf_roughness);
  float alpha = roughness * roughness;
  const AtRGB exitColor = readRGB(sg, node, data, p_rf_exitCol);
  const bool useEnv = readBool(sg, node, data, p_rf_useEnv);
  const float iorOut = readFlt(sg, node, data, p_rf_IOR_out);
  // Points of the subsurface point cloud refract smoothly, once.
  if (fromSSS) {
    alpha = 0.0f;
    limit = std::min(limit, 1);
  }

  AtRGB fallback = useEnv ? kBlack : exitColor;
  const bool exhausted = refractionDepthExhausted(sg->Rr_refr, limit);
  if (exhausted && !useEnv) {
    out = exitColor;
    return;
  }

  float distance = 0.0f;
  bool entering = false;
  if (alpha >= kNegligible) {
    // Only the microfacet model transmits; other models stay black.
    if (mode == 0) {
      if (!exhausted) {
        integrateRoughRefraction(out, entering, distance, data->refractionSampler, sg, alpha, ior,
                                 iorOut, false);
      } else {
        integrateRoughRefraction(fallback, entering, distance, data->refractionSampler, sg,
                                 alpha, ior, iorOut, true);
      }
    }
    if (exhausted) fallback *= exitColor;
  } else {
    entering = AiV3Dot(sg->N, sg->Rd) < 0.0f;
    AtRay ray;
    AiMakeRay(&ray, AI_RAY_REFRACTED, &sg->P, nullptr, AI_BIG, sg);
    // On total internal reflection the ray keeps the direction the renderer
    // left in it.
    if (entering)
      AiRefractRay(&ray, &sg->Nf, iorOut, ior, sg);
    else
      AiRefractRay(&ray, &sg->Nf, ior, iorOut, sg);
    AtScrSample sample{};
    if (exhausted) {
      AiTraceBackground(&ray, &sample);
      fallback = sample.color * exitColor;
    } else {
      AiTrace(&ray, &sample);
      out = sample.color;
      distance += static_cast<float>(sample.z);
    }
  }

  // Absorption along the path inside, for rays that go in.
  const bool useTrans = readBool(sg, node, data, p_rf_useTrans);
  if (exhausted) {
    out = fallback;
  } else if (useTrans && entering) {
    const AtRGB transColor = readRGB(sg, node, data, p_rf_transCol);
    const float density = readFlt(sg, node, data, p_rf_transExp);
    out = absorb(out, transColor, density, distance);
  }
}

}  // namespace uber
}  // namespace ombrix

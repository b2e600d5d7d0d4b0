// The specular layers and the refraction of ombrix_uber, as the evaluation
// pipeline calls them. The caller sets every output to black; the callee
// adds to it (or overwrites it) and writes no output channel.
#pragma once

#include "ombrix_datatypes.h"
#include "render_api.h"
#include "uber_formulas.h"

namespace ombrix {
namespace uber {

// One specular layer (0 base, 1 clear coat): light reflected directly from
// the scene's lights and indirectly along reflected rays.
void evaluateSpecularLayer(AtShaderGlobals* sg, const ShaderData* data, const AtNode* node,
                           bool fromSSS, int layer, AtRGB& directOut, AtRGB& indirectOut);

// Light transmitted through the surface; `ior` is the evaluated rf_IOR.
void evaluateRefraction(AtShaderGlobals* sg, const AtNode* node, const ShaderData* data,
                        float ior, bool fromSSS, AtRGB& out);

// The sampled indirect loops. Each adds its estimate to `out`, leaves it
// alone when every sample brought (almost) nothing, and traces only the
// background when `backgroundOnly`.
void integrateMicrofacetReflection(AtRGB& out, const AtSampler* sampler, AtShaderGlobals* sg,
                                   bool backgroundOnly, float alpha);
void integrateAnisoReflection(AtRGB& out, const AtSampler* sampler, AtShaderGlobals* sg,
                              bool backgroundOnly, float expU, float expV,
                              const AtVector& tangentU, const AtVector& tangentV);
// Adds the average transmitted colour to `out` and the average hit
// distance to `distance`; `entering` is the side of the last sample.
void integrateRoughRefraction(AtRGB& out, bool& entering, float& distance,
                              const AtSampler* sampler, AtShaderGlobals* sg, float alpha,
                              float ior, float iorOut, bool backgroundOnly);

// ---- depth limits and branch choices -------------------------------------------

// Whether a specular layer of `model` has reached its depth limit: glossy
// lobes count glossy bounces, mirrors count reflections. `c` is the model 0
// classification roughness, or with `rv` the model 1 pair. A mirror of any
// other model counts reflections like the model 0 mirror.
inline bool depthExhausted(int model, float c, float rv, unsigned glossBounces,
                           unsigned reflBounces, int glossLimit, int reflLimit) {
  const bool glossDone = static_cast<long>(glossBounces) >= glossLimit;
  const bool reflDone = static_cast<long>(reflBounces) >= reflLimit;
  if (model == 0) return (c >= kNegligible && glossDone) || (c < kNegligible && reflDone);
  if (model == 1)
    return ((c >= kNegligible || rv >= kNegligible) && glossDone) ||
           (c < kNegligible && rv < kNegligible && reflDone);
  return reflDone;
}

// Glossy (a sampled loop) rather than a mirror ray. Model 0 takes its lobe
// roughness, model 1 its classification pair.
inline bool specularIsGlossy(int model, float roughness, float ru, float rv) {
  if (model == 0) return roughness > kNegligible;
  if (model == 1) return !(ru < kNegligible && rv < kNegligible);
  return false;
}

// Refraction stops exactly at its limit: a ray that arrives deeper than
// this surface's own limit still refracts.
inline bool refractionDepthExhausted(unsigned refractions, int limit) {
  return static_cast<long>(refractions) == limit;
}

// Beer-Lambert absorption over `distance` inside a medium that lets
// `transColor` through with density `density`.
inline AtRGB absorb(AtRGB c, AtRGB transColor, float density, float distance) {
  const AtRGB a = 1.0f - transColor;
  return AtRGB{c.r * std::exp(-a.r * density * distance), c.g * std::exp(-a.g * density * distance),
               c.b * std::exp(-a.b * density * distance)};
}

}  // namespace uber
}  // namespace ombrix

// The formulas of ombrix_uber that do not need the renderer: Fresnel
// weights, lobe weights and gates, the depth channel, shadow opacity and the
// path-roughness limit. Single precision, per colour channel, as shaded.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "render_api.h"

namespace ombrix {
namespace uber {

// Weights and scales at or below this count as nothing.
constexpr float kNegligible = 1e-4f;
// A specular weight this high leaves no energy for diffuse light.
constexpr float kOpaqueFresnel = 0.9999f;
// The single-scattering trace takes its mean free path in these units.
constexpr float kSingleScatterMfpScale = 500.0f;

// ---- Fresnel -------------------------------------------------------------------

// Normal-incidence reflectance of a dielectric with index `ior`.
inline float dielectricReflectance(float ior) {
  const float a = 1.0f - ior;
  const float b = 1.0f + ior;
  return (a * a) / (b * b);
}

// Blend from `face` (viewed head-on, c = 1) to `away` (grazing, c = 0) with
// fall-off exponent e. A power that is not finite (a negative c with a
// fractional exponent) gives full weight.
inline float faceAwayWeight(float c, float e, float away, float face) {
  const float d = std::pow(c, e);
  if (!std::isfinite(d)) return 1.0f;
  return (1.0f - d) * away + face * d;
}

// Conductor reflectance for index n and extinction k at |cos| c.
inline float conductorWeight(float n, float k, float c) {
  const float x = 1.0f - c;
  const float x5 = x * x * x * x * x;
  return ((n - 1.0f) * (n - 1.0f) + k * k + 4.0f * n * x5) / ((n + 1.0f) * (n + 1.0f) + k * k);
}

// ---- specular weights ------------------------------------------------------------

struct SpecularWeights {
  AtRGB Wc;  // clear coat
  AtRGB Wb;  // base-layer term
  AtRGB F;   // total specular weight
};

// F0, F1: Fresnel weights of the base layer and the clear coat; `clearCoat`
// when the coat is on with a scale above negligible (F1 is ignored otherwise).
inline SpecularWeights specularWeights(AtRGB F0, AtRGB F1, bool clearCoat, float rScale,
                                       float rScaleCC) {
  SpecularWeights w;
  if (clearCoat) {
    w.Wc = F1 * rScaleCC;
    w.Wb = F0 * rScale * (1.0f - w.Wc);
    w.F = w.Wb + w.Wc;
  } else {
    w.Wc = AtRGB{0.0f, 0.0f, 0.0f};
    w.Wb = F0;  // not scaled: the base lobe's own weight carries r_scale
    w.F = F0 * rScale;
  }
  return w;
}

// Factor on the base layer's direct and indirect light (before r_color).
inline AtRGB baseLayerWeight(float rScale, AtRGB Wc, float rScaleCC, AtRGB Wb) {
  return rScale * (1.0f - Wc * rScaleCC) * Wb;
}

// Factor on the clear coat's direct and indirect light (before r_color_cc).
inline AtRGB clearCoatLayerWeight(float rScaleCC, AtRGB Wc) { return rScaleCC * Wc; }

// Specular layers are shaded only off the diffuse paths, and with
// r_noRefract only on primary hits that are not refraction hits.
inline bool specularGate(unsigned diffuseBounces, bool noRefract, bool refractedRay,
                         unsigned recursionLevel) {
  return diffuseBounces == 0 && !(noRefract && (refractedRay || recursionLevel > 0));
}

// ---- depth channel ---------------------------------------------------------------

// 1 at the camera, 0 at z_max and beyond; not finite when z_max is 0.
inline float depthValue(double rayLength, float zMax) {
  const float t = static_cast<float>(rayLength);
  const float c = t < 0.0f ? 0.0f : (t < zMax ? t : zMax);
  return 1.0f - c / zMax;
}

// The depth channel's green: the specular weight of the two layers' scales.
inline float depthSpecularWeight(float rScale, float rScaleCC) {
  return rScale * (1.0f - rScaleCC) + rScaleCC;
}

// ---- diffuse and subsurface ------------------------------------------------------

// Points shaded for the subsurface point cloud go at most one diffuse level.
inline int diffuseDepthLimit(int diffuseDepth, bool fromSSS) {
  return fromSSS && diffuseDepth > 1 ? 1 : diffuseDepth;
}

inline bool diffuseGate(float dScale, unsigned diffuseBounces, int depthLimit, float rfScale,
                        float Fr) {
  return dScale > kNegligible && static_cast<long>(diffuseBounces) <= depthLimit &&
         !((1.0f - rfScale + Fr) > kNegligible && Fr >= kOpaqueFresnel);
}

inline bool subsurfaceGate(float sssScale, float rfScale, float Fr) {
  return sssScale > kNegligible && (1.0f - rfScale + Fr) > kNegligible && Fr <= kOpaqueFresnel;
}

// Diffuse scale; when diffuse and subsurface together ask for more than 1
// they share it.
inline float diffuseScale(float dScale, float sssScale) {
  if (sssScale > kNegligible && dScale + sssScale > 1.0f)
    return (dScale + kNegligible) / (dScale + sssScale);
  return dScale;
}

// The share that refraction leaves to diffuse and subsurface light, per
// channel: 1 - rf_scale + F, and nothing once rf_scale passes 1 + F (the
// parameter has only a soft maximum).
inline AtRGB refractionLeftover(AtRGB F, float rfScale) {
  const AtRGB t = F + (1.0f - rfScale);
  return AtRGB{std::max(t.r, 0.0f), std::max(t.g, 0.0f), std::max(t.b, 0.0f)};
}

// Factor on direct and indirect diffuse light (before d_color).
inline AtRGB diffuseWeight(AtRGB F, float dScale, float sssScale, float rfScale) {
  const float s = diffuseScale(dScale, sssScale);
  AtRGB w = (1.0f - F) * s;
  if (rfScale > kNegligible) w *= refractionLeftover(F, rfScale);
  return w;
}

// Factor k on the subsurface layers, which carry sss_scale already.
inline AtRGB subsurfaceWeight(AtRGB F, float dScale, float sssScale, float rfScale) {
  AtRGB k = 1.0f - F;
  if (dScale >= kNegligible && dScale + sssScale > 1.0f)
    k *= (sssScale + kNegligible) / (dScale + sssScale);
  if (rfScale >= kNegligible) k *= refractionLeftover(F, rfScale);
  return k;
}

// Mean free path handed to the single-scattering trace.
inline AtRGB singleScatterMeanFreePath(AtRGB radius, float radiusMulti) {
  return radius * radiusMulti * kSingleScatterMfpScale;
}

// ---- shadow rays -----------------------------------------------------------------

// Opacity added by absorption inside a medium: `absorbed` is 1 - the
// transmission colour, `distance` the path inside, `density` rf_transExp.
// Values that are not finite, or negligible in every channel, add nothing.
inline AtRGB shadowAbsorption(AtRGB absorbed, float distance, float density) {
  const AtRGB a{1.0f - std::exp(-absorbed.r * distance * density),
                1.0f - std::exp(-absorbed.g * distance * density),
                1.0f - std::exp(-absorbed.b * distance * density)};
  const bool finite = std::isfinite(a.r) && std::isfinite(a.g) && std::isfinite(a.b);
  const bool negligible = std::fabs(a.r) < kNegligible && std::fabs(a.g) < kNegligible &&
                          std::fabs(a.b) < kNegligible;
  return finite && !negligible ? a : AtRGB{0.0f, 0.0f, 0.0f};
}

// A refractive surface lets shadow rays through by its refraction weight x,
// tinted by rf_color, plus the medium's absorption A. A weight above 1
// (rf_scale past 1 / (1 - F)) lets everything through, never more.
inline AtRGB shadowOpacity(float rfScale, float Fr, AtRGB rfColor, AtRGB A) {
  const float x = std::min(rfScale * (1.0f - Fr), 1.0f);
  return x * ((1.0f - rfColor) + A) + (1.0f - x);
}

// ---- path roughness --------------------------------------------------------------

// After an earlier glossy bounce with sharpness `previous`, a layer may not
// be sharper than this: roughness 1.1 x previous for the microfacet model
// (0), exponent 0.9 x previous for the anisotropic model (1).
inline float pathRoughnessLimit(int model, float previous, float v) {
  if (model == 0) return std::max(1.1f * previous, v);
  if (model == 1) return std::max(0.9f * previous, v);
  return v;
}

}  // namespace uber
}  // namespace ombrix

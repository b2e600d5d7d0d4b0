// Formulas of the diffuse integrators and of Fresnel weighting, as small
// pure functions (the integration itself is in integrators.cpp).
#pragma once

#include <algorithm>
#include <cmath>

#include "orthonormal_basis.h"
#include "render_api.h"

namespace host {

// An orthonormal frame (u, v) around the unit vector n, (u, v, n)
// right-handed.
inline void orthonormalFrame(const AtVector& n, AtVector* u, AtVector* v) {
  ombrix::orthonormalBasis(n, u, v);
}

// Cosine-weighted direction about the frame (u, v, n) from a point of the
// unit square. The concentric map keeps strata of the square compact on
// the disc, so stratified inputs stay stratified.
inline AtVector cosineHemisphere(const AtVector& n, const AtVector& u, const AtVector& v,
                                 float r1, float r2) {
  const float a = 2.0f * r1 - 1.0f, b = 2.0f * r2 - 1.0f;
  // Selects rather than branches: which of |a| and |b| is larger is a coin
  // toss from sample to sample. The centre (a = b = 0) maps to r = phi = 0.
  const bool wide = std::fabs(a) > std::fabs(b);
  const float r = wide ? a : b;
  const float q = (wide ? b : a) / (r != 0.0f ? r : 1.0f);
  const float wedge = wide ? (AI_PI / 4.0f) * q : AI_PI / 2.0f - (AI_PI / 4.0f) * q;
  const float phi = a != 0.0f || b != 0.0f ? wedge : 0.0f;
  const float x = r * std::cos(phi), y = r * std::sin(phi);
  const float z = std::sqrt(std::max(0.0f, 1.0f - x * x - y * y));
  return u * x + v * y + n * z;
}

inline float cosineHemispherePdf(float cosTheta) {
  return cosTheta > 0.0f ? cosTheta * AI_ONEOVERPI : 0.0f;
}

// ---------------------------------------------------------------------------
// Oren–Nayar (the qualitative model) with roughness σ, the standard
// deviation of the facet slope angle in radians. σ = 0 is Lambert exactly.
// ---------------------------------------------------------------------------
struct OrenNayarLobe {
  AtVector n, u, v;  // shading frame
  AtVector view;     // towards the viewer
  float A, B;
  bool lambert;
  // View direction in the frame: sine and cosine of its polar angle and its
  // unit azimuth direction in the tangent plane.
  float sinO, cosO;
  AtVector viewAzimuth;
};

inline OrenNayarLobe makeOrenNayarLobe(const AtVector& normal, const AtVector& view, float sigma) {
  OrenNayarLobe lobe;
  lobe.n = AiV3Normalize(normal);
  orthonormalFrame(lobe.n, &lobe.u, &lobe.v);
  lobe.view = view;
  lobe.lambert = !(sigma > 0.0f);
  const float s2 = lobe.lambert ? 0.0f : sigma * sigma;
  lobe.A = 1.0f - 0.5f * s2 / (s2 + 0.33f);
  lobe.B = 0.45f * s2 / (s2 + 0.09f);
  lobe.cosO = std::clamp(AiV3Dot(lobe.n, view), 0.0f, 1.0f);
  lobe.sinO = std::sqrt(std::max(0.0f, 1.0f - lobe.cosO * lobe.cosO));
  const AtVector t = view - lobe.n * AiV3Dot(lobe.n, view);
  const float tl = AiV3Length(t);
  lobe.viewAzimuth = tl > 1e-7f ? t / tl : AtVector{0.0f, 0.0f, 0.0f};
  return lobe;
}

// A + B · max(0, cos(φi − φo)) · sin α · tan β for a light direction L above
// the surface: the ratio of the lobe to Lambert's.
inline float orenNayarFactor(const OrenNayarLobe& lobe, const AtVector& L) {
  if (lobe.lambert) return 1.0f;
  const float cosI = std::min(AiV3Dot(lobe.n, L), 1.0f);
  if (!(cosI > 0.0f)) return 0.0f;
  const float sinI = std::sqrt(std::max(0.0f, 1.0f - cosI * cosI));
  float cosPhi = 0.0f;
  if (sinI > 1e-7f && lobe.sinO > 1e-7f) {
    const AtVector tl = (L - lobe.n * cosI) / sinI;
    cosPhi = std::max(0.0f, AiV3Dot(tl, lobe.viewAzimuth));
  }
  // α = max(θi, θo), β = min(θi, θo).
  float sinAlpha, tanBeta;
  if (cosI > lobe.cosO) {
    sinAlpha = lobe.sinO;
    tanBeta = sinI / cosI;
  } else {
    sinAlpha = sinI;
    tanBeta = lobe.cosO > 0.0f ? lobe.sinO / lobe.cosO : 0.0f;
  }
  return lobe.A + lobe.B * cosPhi * sinAlpha * tanBeta;
}

// The lobe times the cosine of L to the normal (unit albedo); 0 below the
// surface.
inline float orenNayarBrdfCos(const OrenNayarLobe& lobe, const AtVector& L) {
  const float cosI = AiV3Dot(lobe.n, L);
  if (!(cosI > 0.0f)) return 0.0f;
  return orenNayarFactor(lobe, L) * std::min(cosI, 1.0f) * AI_ONEOVERPI;
}

inline float orenNayarPdf(const OrenNayarLobe& lobe, const AtVector& L) {
  return cosineHemispherePdf(AiV3Dot(lobe.n, L));
}

inline AtVector orenNayarSample(const OrenNayarLobe& lobe, float r1, float r2) {
  return cosineHemisphere(lobe.n, lobe.u, lobe.v, r1, r2);
}

// ---------------------------------------------------------------------------
// Fresnel
// ---------------------------------------------------------------------------
// Schlick's approximation for the cosine of the angle of incidence and the
// reflectance at normal incidence r0.
inline float schlickFresnel(float cosTheta, float r0) {
  const float c = std::clamp(cosTheta, 0.0f, 1.0f);
  const float m = 1.0f - c, m2 = m * m;
  return r0 + (1.0f - r0) * (m2 * m2 * m);
}

}  // namespace host

// The reflection models of ombrix_uber's specular layers: an isotropic
// Beckmann microfacet lobe (model 0) and an anisotropic Phong lobe
// (model 1), as the per-call records that the light loop hands to the
// callbacks, the formulas shared with the indirect loops and with rough
// refraction, and the three callbacks of each model.
//
// Everything here is single precision and a pure function of its
// arguments; the records are filled once per layer evaluation and only read
// afterwards, from any thread.
#pragma once

#include <algorithm>
#include <cmath>

#include "fast_math.h"
#include "render_api.h"
#include "uber_formulas.h"

namespace ombrix {
class ShaderData;

namespace uber {

// ---- records --------------------------------------------------------------------
// Both live in the shading call's scratch memory (AiShaderGlobalsQuickAlloc):
// no constructor, no destructor, never freed by the shader.

// Model 0. `normal` is Nf, `geomNormal` Ngf, `view` -Rd, `incident` Rd.
struct MicrofacetLobeData {
  float alpha;
  float alpha2;
  AtVector normal;
  AtVector geomNormal;
  AtVector view;
  AtVector incident;
};

// Model 1. `normal` is N (not Nf): the lobe shades the front of the surface.
struct AnisoLobeData {
  float expU;
  float expV;
  AtVector view;
  AtVector tangentU;
  AtVector tangentV;
  AtVector normal;
};

// ---- model 0 formulas -------------------------------------------------------------

// A unit tangent of the unit normal n. The closed form is zero when all
// three components are equal, which takes the second form.
inline AtVector microfacetTangent(const AtVector& n) {
  const AtVector t = n.x == n.y && n.y == n.z ? AtVector{n.z - n.y, n.x + n.z, -(n.x + n.y)}
                                              : AtVector{n.z - n.y, n.x - n.z, n.y - n.x};
  return AiV3Normalize(t);
}

using ombrix::reciprocalSqrt;

// A half vector drawn with density D(h) cosθ about n, with the tan²θ and
// cosθ of the draw (the loops weight by them).
struct BeckmannHalfVector {
  AtVector h;  // not renormalised
  float tan2Theta;
  float cosTheta;
};

// The largest float below 1. A sample in [0, 1) converted to float may round
// up to 1, where log(1 - u) is infinite and the half vector not a number.
constexpr float kBelowOne = 0x1.fffffep-1f;

inline BeckmannHalfVector sampleBeckmannHalfVector(const AtVector& n, float alpha2, float uTheta,
                                                   float uPhi) {
  BeckmannHalfVector s;
  s.tan2Theta = -alpha2 * std::log(1.0f - std::min(uTheta, kBelowOne));
  const float tanTheta = std::sqrt(s.tan2Theta);
  s.cosTheta = reciprocalSqrt(1.0f + s.tan2Theta);
  const float sinTheta = tanTheta * s.cosTheta;
  const float phi = AI_PITIMES2 * uPhi;
  const AtVector t = microfacetTangent(n);
  const AtVector b = AiV3Cross(n, t);
  s.h = n * s.cosTheta + t * (sinTheta * std::cos(phi)) + b * (sinTheta * std::sin(phi));
  return s;
}

// The Beckmann distribution from a drawn half vector's tan²θ and cosθ.
inline float beckmannSampleD(float tan2Theta, float cosTheta, float alpha2) {
  const float c2 = cosTheta * cosTheta;
  return std::exp(-tan2Theta / alpha2) / (AI_PI * alpha2 * c2 * c2);
}

// The Beckmann distribution for the cosine c between normal and half
// vector. Where the exponential vanishes the result is 0 (the limit), also
// when c⁴ itself underflows.
inline float beckmannD(float c, float /*alpha*/, float alpha2) {
  const float c2 = c * c;
  const float tan2 = (1.0f - c2) / c2;
  const float e = std::exp(-tan2 / alpha2);
  if (e == 0.0f) return 0.0f;
  return e / (AI_PI * alpha2 * c2 * c2);
}

// Smith masking of one direction at cosine c to the normal, in Walter's
// rational approximation. Along the normal a is infinite and G1 is 1.
inline float smithG1(float c, float alpha) {
  const float c2 = c * c;
  const float a = 1.0f / (alpha * std::sqrt((1.0f - c2) / c2));
  if (a < 1.6f) return (3.535f * a + 2.181f * a * a) / (1.0f + 2.276f * a + 2.577f * a * a);
  return 1.0f;
}

// ---- model 1 formulas -------------------------------------------------------------

struct AnisoQuadrant {
  float phi;
  float cosTheta;
};

// Azimuth and polar cosine of a half vector in the first quadrant, from u
// and v in [0, 1] (u picks the azimuth).
inline AnisoQuadrant sampleAnisoQuadrant(float eU, float eV, float u, float v) {
  const float x = u * AI_PI * 0.5f;
  AnisoQuadrant q;
  q.phi = eU != eV ? std::atan(std::sqrt((eU + 1.0f) / (eV + 1.0f)) * std::tan(x)) : x;
  const float c = std::cos(q.phi), s = std::sin(q.phi);
  q.cosTheta = std::pow(v, 1.0f / (eU * c * c + eV * s * s + 1.0f));
  return q;
}

// A half vector in the lobe's frame (x along tangentU, y along tangentV, z
// along the normal): s folds into one of four mirrored quadrants.
inline AtVector sampleAnisoHalfVector(float eU, float eV, double s, double t) {
  const float v = static_cast<float>(t);
  AnisoQuadrant q;
  float phi;
  if (s < 0.25) {
    q = sampleAnisoQuadrant(eU, eV, static_cast<float>(4.0 * s), v);
    phi = q.phi;
  } else if (s < 0.5) {
    q = sampleAnisoQuadrant(eU, eV, static_cast<float>(4.0 * (0.5 - s)), v);
    phi = AI_PI - q.phi;
  } else if (s < 0.75) {
    q = sampleAnisoQuadrant(eU, eV, static_cast<float>(4.0 * (s - 0.5)), v);
    phi = AI_PI + q.phi;
  } else {
    q = sampleAnisoQuadrant(eU, eV, static_cast<float>(4.0 * (1.0 - s)), v);
    phi = AI_PITIMES2 - q.phi;
  }
  const float sinTheta = std::sqrt(std::max(0.0f, 1.0f - q.cosTheta * q.cosTheta));
  return AtVector{std::cos(phi) * sinTheta, std::sin(phi) * sinTheta, q.cosTheta};
}

// The anisotropic lobe's shape for a unit half vector h, seen from V, with
// the tangents U and W. Its cosine is taken with V, and it never drops
// below 1e-4 except when h is along V.
inline float anisoDistribution(float eU, float eV, const AtVector& h, const AtVector& V,
                               const AtVector& U, const AtVector& W) {
  const float c = std::fabs(AiV3Dot(V, h));
  const float s2 = 1.0f - c * c;
  if (s2 == 0.0f) return 0.0f;
  const float hu = AiV3Dot(U, h), hw = AiV3Dot(W, h);
  const float e = (eU * hu * hu + eV * hw * hw) / s2;
  const float D = std::sqrt((eU + 2.0f) * (eV + 2.0f)) * (1.0f / AI_PITIMES2) * std::pow(c, e);
  return std::max(D, 1e-4f);
}

// Density per solid angle of the half vectors that sampleAnisoHalfVector
// draws, mapped onto the frame (U, W, n): sqrt((eU+1)(eV+1))/(2π) cosθ^e(φ)
// with e(φ) = eU cos²φ + eV sin²φ. Exact for an orthonormal frame.
inline float anisoHalfVectorDensity(float eU, float eV, const AtVector& h, const AtVector& n,
                                    const AtVector& U, const AtVector& W) {
  const float c = AiV3Dot(n, h);
  if (!(c > 0.0f)) return 0.0f;
  const float hu = AiV3Dot(U, h), hw = AiV3Dot(W, h);
  const float t2 = hu * hu + hw * hw;
  // Along the normal every azimuth gives c^e = 1.
  const float e = t2 > 0.0f ? (eU * hu * hu + eV * hw * hw) / t2 : 0.0f;
  return std::sqrt((eU + 1.0f) * (eV + 1.0f)) * (1.0f / AI_PITIMES2) * std::pow(std::min(c, 1.0f), e);
}

// Shadowing and masking of the anisotropic lobe (the V-groove form).
inline float anisoGeometry(const AtVector& n, const AtVector& h, const AtVector& V,
                           const AtVector& L) {
  const float nh = std::fabs(AiV3Dot(n, h));
  const float vh = std::fabs(AiV3Dot(V, h));
  return std::min({1.0f, 2.0f * nh * std::fabs(AiV3Dot(n, V)) / vh,
                   2.0f * nh * std::fabs(AiV3Dot(n, L)) / vh});
}

// ---- what the setups do with the parameters ----------------------------------------

// Width of the model 0 record: a roughness of at most 1e-4 gets a near-mirror
// lobe for the direct light.
inline float microfacetLobeAlpha(float roughness) {
  return roughness > kNegligible ? roughness : 0.001f;
}

// The model 1 lobe from r_aniso_u and r_aniso_v. `ru`, `rv` are the pair
// that decides mirror or glossy and which depth limit applies; the
// exponents are what the lobe uses.
struct AnisoShape {
  float ru, rv;
  float expU, expV;
};

// `secondary`: a diffuse or glossy bounce led here, where the lobe is
// widened to at least 0.1 against fireflies.
inline AnisoShape anisoLobeShape(float ru, float rv, bool secondary, bool fromSSS) {
  if (ru <= 0.0f) ru = 1e-4f;
  if (rv <= 0.0f) rv = 1e-4f;
  if (secondary) {
    if (!(ru > 0.15f)) ru = 0.1f;
    if (!(rv > 0.15f)) rv = 0.1f;
  }
  AnisoShape s;
  s.ru = ru;
  s.rv = rv;
  if (fromSSS) {
    ru = 0.001f;
    rv = 0.0f;
  }
  const float u = 1.0f / ru;
  s.expU = u * u * u;
  // r_aniso_v blends the second exponent from the first (0) to 1 (1).
  const float v = 1.0f / (ru + (1.0f - ru) * rv);
  s.expV = v * v * v;
  return s;
}

struct TangentPair {
  AtVector u, v;
};

// The unrotated frame of model 1: the surface derivatives, or a frame
// around Nf where either is degenerate. Each tangent is normalised on its
// own; neither is made orthogonal to the normal or to the other.
inline TangentPair anisoFrame(const AtVector& dPdu, const AtVector& dPdv, const AtVector& Nf) {
  auto tiny = [](const AtVector& a) {
    return std::fabs(a.x) < kNegligible && std::fabs(a.y) < kNegligible &&
           std::fabs(a.z) < kNegligible;
  };
  TangentPair f;
  if (tiny(dPdu) || tiny(dPdv)) {
    AiBuildLocalFramePolar(&f.u, &f.v, &Nf);
    return f;
  }
  f.u = AiV3Normalize(AiIsFinite(dPdu) ? dPdu : AtVector{0.0f, 0.0f, 0.0f});
  f.v = AiV3Normalize(AiIsFinite(dPdv) ? dPdv : AtVector{0.0f, 0.0f, 0.0f});
  return f;
}

// The frame turned by rot full turns; not renormalised.
inline TangentPair rotateTangents(const AtVector& U, const AtVector& W, float rot) {
  const float phi = AI_PITIMES2 * rot;
  const float c = std::cos(phi), s = std::sin(phi);
  return TangentPair{U * c - W * s, U * s + W * c};
}

// ---- setups ---------------------------------------------------------------------
// Called once per layer evaluation (layer 0 base, 1 clear coat); they read
// the layer's parameters and fill the record in scratch memory. A record is
// null only when the renderer gave no scratch memory.
//
// The layer's parameters come from `data` (the node's record), as every
// other read of the shader: the values Update kept, or the link's result
// for a linked parameter. The forms without `data` take the record the
// node holds.

struct MicrofacetLobe {
  float classificationRoughness;  // the roughness as read: picks the depth limit
  float roughness;                // 0 on a subsurface point: above 1e-4 the layer is glossy
  const MicrofacetLobeData* data;
};

struct AnisoLobe {
  float ru, rv;  // the classification pair (AnisoShape)
  float expU, expV;
  AtVector tangentU, tangentV;
  const AnisoLobeData* data;
};

const MicrofacetLobeData* makeMicrofacetLobeData(float alpha, const AtShaderGlobals* sg);
MicrofacetLobe setupMicrofacetLobe(AtShaderGlobals* sg, const AtNode* node,
                                   const ShaderData* data, int layer, bool fromSSS);
AnisoLobe setupAnisoLobe(AtShaderGlobals* sg, const AtNode* node, const ShaderData* data,
                         int layer, bool fromSSS);
MicrofacetLobe setupMicrofacetLobe(AtShaderGlobals* sg, const AtNode* node, int layer,
                                   bool fromSSS);
AnisoLobe setupAnisoLobe(AtShaderGlobals* sg, const AtNode* node, int layer, bool fromSSS);

// ---- model 0 callbacks ----------------------------------------------------------

// A reflected direction; the zero vector when it would leave under the
// geometric surface.
inline AtVector microfacetSample(const void* data, float rx, float ry) {
  const auto* d = static_cast<const MicrofacetLobeData*>(data);
  const AtVector h = sampleBeckmannHalfVector(d->normal, d->alpha2, ry, rx).h;
  AtVector R;
  AiReflect(&d->incident, &h, &R);
  if (AiV3Dot(R, d->geomNormal) < 0.0f) return AtVector{0.0f, 0.0f, 0.0f};
  return R;
}

// The lobe times the cosine of L to the normal.
inline AtRGB microfacetEvalBrdf(const void* data, const AtVector* L) {
  const auto* d = static_cast<const MicrofacetLobeData*>(data);
  const AtVector& n = d->normal;
  const AtVector& V = d->view;
  const float nV = AiV3Dot(n, V), nL = AiV3Dot(n, *L);
  if (nV <= 0.0f || nL <= 0.0f) return AtRGB{0.0f, 0.0f, 0.0f};
  const AtVector h = AiV3Normalize(V + *L);
  const float c = AiV3Dot(n, h);
  if (c <= 0.0f) return AtRGB{0.0f, 0.0f, 0.0f};
  const float f = beckmannD(c, d->alpha, d->alpha2) * smithG1(nV, d->alpha) *
                  smithG1(nL, d->alpha) * 0.25f / nV;
  return AtRGB{f, f, f};
}

// Density of L under microfacetSample (positive also under the surface,
// where the sample itself gives the zero vector).
inline float microfacetEvalPdf(const void* data, const AtVector* L) {
  const auto* d = static_cast<const MicrofacetLobeData*>(data);
  const AtVector h = AiV3Normalize(*L + d->view);
  const float c = AiV3Dot(d->normal, h);
  if (c <= 0.0f) return 0.0f;
  return beckmannD(c, d->alpha, d->alpha2) * c * 0.25f / AiV3Dot(d->view, h);
}

// ---- model 1 callbacks ----------------------------------------------------------

// The half vector of the lobe's frame in world space.
inline AtVector anisoWorldHalfVector(const AtVector& hl, const AtVector& U, const AtVector& W,
                                     const AtVector& n) {
  return AiV3Normalize(U * hl.x + W * hl.y + n * hl.z);
}

inline AtVector anisoSample(const void* data, float rx, float ry) {
  const auto* d = static_cast<const AnisoLobeData*>(data);
  const AtVector hl = sampleAnisoHalfVector(d->expU, d->expV, rx, ry);
  const AtVector h = anisoWorldHalfVector(hl, d->tangentU, d->tangentV, d->normal);
  return h * (2.0f * AiV3Dot(d->view, h)) - d->view;
}

inline AtRGB anisoEvalBrdf(const void* data, const AtVector* L) {
  const auto* d = static_cast<const AnisoLobeData*>(data);
  const AtVector& n = d->normal;
  const AtVector& V = d->view;
  const float nV = AiV3Dot(n, V);
  if (nV <= 0.0f || AiV3Dot(n, *L) <= 0.0f) return AtRGB{0.0f, 0.0f, 0.0f};
  const AtVector h = AiV3Normalize(V + *L);
  const float D = anisoDistribution(d->expU, d->expV, h, V, d->tangentU, d->tangentV);
  const float G = anisoGeometry(n, h, V, *L);
  const float f = D * G * 0.25f / nV;
  return AtRGB{f, f, f};
}

// Density of L under anisoSample: that of its half vector over 4|V·h|.
// Directions under the normal get 0, as the lobe gives them no light.
inline float anisoEvalPdf(const void* data, const AtVector* L) {
  const auto* d = static_cast<const AnisoLobeData*>(data);
  const AtVector& n = d->normal;
  const AtVector& V = d->view;
  if (AiV3Dot(n, V) <= 0.0f || AiV3Dot(n, *L) <= 0.0f) return 0.0f;
  const AtVector h = AiV3Normalize(V + *L);
  return anisoHalfVectorDensity(d->expU, d->expV, h, n, d->tangentU, d->tangentV) /
         (4.0f * std::fabs(AiV3Dot(V, h)));
}

// ---- rough refraction -------------------------------------------------------------

// One sample of the rough transmission lobe about n with width alpha: the
// half vector, the side the ray meets it from and the direction left in
// ray->dir (refracted, or reflected on total internal reflection).
struct RoughRefractionSample {
  BeckmannHalfVector half;
  AtVector m;      // the microfacet normal on the incoming side
  bool entering;   // the ray goes from the outside index into ior
  bool refracted;  // false: total internal reflection
};

inline RoughRefractionSample sampleRoughRefraction(AtRay* ray, const AtShaderGlobals* sg,
                                                   const AtVector& n, float alpha, float ior,
                                                   float iorOut, float s0, float s1) {
  RoughRefractionSample s;
  s.half = sampleBeckmannHalfVector(n, alpha * alpha, s0, s1);
  const AtVector& h = s.half.h;
  float iorFrom, iorTo;
  if (AiV3Dot(sg->Rd, h) < 0.0f) {
    s.entering = true;
    s.m = h;
    iorFrom = iorOut;
    iorTo = ior;
  } else {
    s.entering = false;
    s.m = -h;
    iorFrom = ior;
    iorTo = iorOut;
  }
  s.refracted = AiRefractRay(ray, &s.m, iorFrom, iorTo, sg);
  if (!s.refracted) {
    AtVector R;
    AiReflect(&sg->Rd, &s.m, &R);
    ray->dir = R;
  }
  return s;
}

// Lobe and density of a refracted sample T (V towards the viewer, m the
// microfacet normal). Both take ior as the ratio of the two sides, which is
// exact for a ray entering from an index of 1; the loop uses them only as
// their ratio, where that factor cancels.
inline float roughRefractionBrdf(float D, float ior, float G1v, float Vm, float Tm, float G1t,
                                 float cosV) {
  const float x = ior * Tm + Vm;
  const float X = x * x;
  return D * ior * ior * G1v * std::fabs(Vm * Tm) * G1t / (std::fabs(cosV * X) + kNegligible);
}

inline float roughRefractionPdf(float D, float cosTheta, float ior, float Tm, float Vm) {
  const float x = ior * Tm + Vm;
  const float X = x * x;
  return D * cosTheta * ior * ior * std::fabs(Tm) / (X + kNegligible);
}

// Lobe and density of a sample reflected by total internal reflection, with
// the drawn half vector h (hV = h·V). Both take magnitudes: refraction is
// sampled from either side, and a facet met from its back (grazing views
// from outside) has a positive density like any other.
inline float internalReflectionBrdf(float D, float G1v, float G1r, float cosV) {
  return 0.25f * D * G1v * G1r / std::fabs(cosV);
}

inline float internalReflectionPdf(float D, float cosTheta, float hV) {
  return 0.25f * D * cosTheta / std::fabs(hV);
}

// Lobe over density of one rough-refraction sample `rs` that left along
// `dir`: n the unflipped normal, V towards the viewer, cosV = n·V with its
// sign, G1v the masking of V. Never negative; 0 where the density vanishes.
inline float roughRefractionWeight(const RoughRefractionSample& rs, const AtVector& n,
                                   const AtVector& V, const AtVector& dir, float alpha,
                                   float ior, float G1v, float cosV) {
  const float D = beckmannSampleD(rs.half.tan2Theta, rs.half.cosTheta, alpha * alpha);
  const float G1out = smithG1(AiV3Dot(n, dir), alpha);
  float brdf, pdf;
  if (rs.refracted) {
    const float Tm = AiV3Dot(dir, rs.m), Vm = AiV3Dot(V, rs.m);
    brdf = roughRefractionBrdf(D, ior, G1v, Vm, Tm, G1out, cosV);
    pdf = roughRefractionPdf(D, rs.half.cosTheta, ior, Tm, Vm);
  } else {
    brdf = internalReflectionBrdf(D, G1v, G1out, cosV);
    pdf = internalReflectionPdf(D, rs.half.cosTheta, AiV3Dot(rs.half.h, V));
  }
  const float w = brdf / pdf;
  return pdf > 0.0f && std::isfinite(w) ? w : 0.0f;
}

}  // namespace uber
}  // namespace ombrix

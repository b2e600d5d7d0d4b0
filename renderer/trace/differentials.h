// Ray differentials: how a ray's origin and direction change from one pixel
// to the next (per step right, x, and down the rows, y), carried to every hit
// to give it a footprint, and propagated to the rays traced from there.
//
// At a hit the ray's differentials are transferred to the tangent plane of
// the surface (dPdx, dPdy) and expressed in the surface parameters through
// dPdu, dPdv (dudx, dudy, dvdx, dvdy). A mirror reflection and a refraction
// carry them on by the exact first-order rules (the derivative of the
// reflection and refraction formulas, surface curvature included); a glossy
// or diffuse bounce, whose direction is drawn at random, carries them on
// like a mirror about the half vector of its two directions and widens the
// cone by a fixed angle per pixel step.
#pragma once

#include <cmath>

#include "fast_math.h"
#include "render_api.h"

namespace host {

struct RayDifferentials {
  AtVector dOdx, dOdy, dDdx, dDdy;
};

// How much a glossy and a diffuse bounce widen the cone of directions, in
// radians per pixel step. Small next to their lobes: the footprint grows,
// but a texture seen through a bounce is never blurred beyond what its
// bounce would blur it anyway.
constexpr float kGlossyConeWidening = 1.0f / 32.0f;
constexpr float kDiffuseConeWidening = 1.0f / 8.0f;

// Hits at a grazing angle: the footprint is measured as if the ray met the
// surface at no less than this cosine (it then spans thousands of times the
// width it has face on, enough for the coarsest level of any texture).
constexpr float kMinFootprintCosine = 1e-4f;

// The divisions of fillFootprint sit on its critical path.
using ombrix::reciprocal;

inline bool differentialsZero(const RayDifferentials& d) {
  auto z = [](const AtVector& v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; };
  return z(d.dOdx) && z(d.dOdy) && z(d.dDdx) && z(d.dDdy);
}

// The change of the hit point P = O + t D per step, moved along D onto the
// tangent plane of normal n (the point stays on the surface to first order).
inline AtVector transferToSurface(const AtVector& D, const AtVector& n, float t,
                                  const AtVector& dO, const AtVector& dD) {
  float dn = AiV3Dot(D, n);
  if (std::fabs(dn) < kMinFootprintCosine) dn = std::copysign(kMinFootprintCosine, dn);
  const AtVector p = dO + dD * t;
  return p - D * (AiV3Dot(p, n) / dn);
}

// (du, dv) with du dPdu + dv dPdv closest to dP (least squares: dP need not
// lie in the plane of dPdu and dPdv). Zero for a degenerate parametrisation.
inline void surfaceStep(const AtVector& dPdu, const AtVector& dPdv, const AtVector& dP,
                        float* du, float* dv) {
  const float a = AiV3Dot(dPdu, dPdu), b = AiV3Dot(dPdu, dPdv), c = AiV3Dot(dPdv, dPdv);
  const float det = a * c - b * b;
  const float e = AiV3Dot(dPdu, dP), f = AiV3Dot(dPdv, dP);
  const float inv = det > 0.0f ? 1.0f / det : 0.0f;
  const float u = (c * e - b * f) * inv, v = (a * f - b * e) * inv;
  const bool ok = std::isfinite(u) && std::isfinite(v);
  *du = ok ? u : 0.0f;
  *dv = ok ? v : 0.0f;
}

// The footprint fields of a hit: dPdx, dPdy, dDdx, dDdy and dudx, dudy,
// dvdx, dvdy, for a ray of differentials `d` and unit direction D that met
// the surface of geometric normal Ng and parametrisation dPdu, dPdv at
// distance t from its origin.
//
// It runs at every camera hit: transferToSurface and surfaceStep for both
// steps, with what they share worked out once.
inline void fillFootprint(const RayDifferentials& d, const AtVector& D, float t,
                          AtShaderGlobals* sg) {
  const AtVector n = sg->Ng;
  float dn = AiV3Dot(D, n);
  if (std::fabs(dn) < kMinFootprintCosine) dn = std::copysign(kMinFootprintCosine, dn);
  const float invDn = reciprocal(dn);
  const AtVector ox = d.dOdx + d.dDdx * t, oy = d.dOdy + d.dDdy * t;
  const AtVector px = ox - D * (AiV3Dot(ox, n) * invDn);
  const AtVector py = oy - D * (AiV3Dot(oy, n) * invDn);
  sg->dPdx = px;
  sg->dPdy = py;
  sg->dDdx = d.dDdx;
  sg->dDdy = d.dDdy;
  const AtVector dPdu = sg->dPdu, dPdv = sg->dPdv;
  const float a = AiV3Dot(dPdu, dPdu), b = AiV3Dot(dPdu, dPdv), c = AiV3Dot(dPdv, dPdv);
  const float det = a * c - b * b;
  const float inv = det > 0.0f ? reciprocal(det) : 0.0f;
  const float ex = AiV3Dot(dPdu, px), fx = AiV3Dot(dPdv, px);
  const float ey = AiV3Dot(dPdu, py), fy = AiV3Dot(dPdv, py);
  const float dudx = (c * ex - b * fx) * inv, dvdx = (a * fx - b * ex) * inv;
  const float dudy = (c * ey - b * fy) * inv, dvdy = (a * fy - b * ey) * inv;
  const bool ok = std::isfinite(dudx + dvdx + dudy + dvdy);
  sg->dudx = ok ? dudx : 0.0f;
  sg->dvdx = ok ? dvdx : 0.0f;
  sg->dudy = ok ? dudy : 0.0f;
  sg->dvdy = ok ? dvdy : 0.0f;
}

// The change per step of the mirror reflection R = D - 2 (D.n) n of the
// unit direction D about the unit normal n, for direction and normal
// changes dD and dn.
inline AtVector reflectDifferential(const AtVector& D, const AtVector& n, const AtVector& dD,
                                    const AtVector& dn) {
  const float dDn = AiV3Dot(D, n);
  const float ddDn = AiV3Dot(dD, n) + AiV3Dot(D, dn);
  return dD - (dn * dDn + n * ddDn) * 2.0f;
}

// The change per step of the refraction T = eta D + mu n of the unit
// direction D through the unit normal n on D's side (D.n < 0), with
// mu = eta c - cos_t, c = -D.n and cos_t = -T.n > 0.
inline AtVector refractDifferential(const AtVector& D, const AtVector& T, const AtVector& n,
                                    float eta, const AtVector& dD, const AtVector& dn) {
  const float c = -AiV3Dot(D, n);
  const float cosT = -AiV3Dot(T, n);
  const float mu = eta * c - cosT;
  const float dc = -(AiV3Dot(dD, n) + AiV3Dot(D, dn));
  const float dmu = cosT > 0.0f ? (eta - eta * eta * c / cosT) * dc : 0.0f;
  return dD * eta + n * dmu + dn * mu;
}

// The normal about which D reflects to R: the unit half vector of -D and R.
// False when there is none (R = D).
inline bool mirrorNormal(const AtVector& D, const AtVector& R, AtVector* n) {
  const AtVector h = R - D;
  const float len2 = AiV3Dot(h, h);
  if (!(len2 > 1e-12f) || !std::isfinite(len2)) return false;
  *n = h / std::sqrt(len2);
  return true;
}

// Widens a cone of direction changes around the unit direction R by
// `angle` per step: each differential keeps its orientation across R (made
// perpendicular to it) and grows by `angle`; a zero one takes a fixed frame
// around R.
inline void widenCone(const AtVector& R, float angle, AtVector* dRdx, AtVector* dRdy) {
  AtVector* both[2] = {dRdx, dRdy};
  AtVector frame[2];
  bool haveFrame = false;
  for (int k = 0; k < 2; ++k) {
    AtVector v = *both[k];
    v = v - R * AiV3Dot(v, R);
    const float len = AiV3Length(v);
    if (len > 0.0f && std::isfinite(len)) {
      *both[k] = v * ((len + angle) / len);
      continue;
    }
    if (!haveFrame) {
      AiBuildLocalFramePolar(&frame[0], &frame[1], &R);
      haveFrame = true;
    }
    *both[k] = frame[k] * angle;
  }
}

}  // namespace host

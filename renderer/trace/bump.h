// Bump mapping: the perturbed normal of a height field and the step of the
// finite differences that measure it. AiShaderGlobalsEvaluateBump (bump.cpp)
// evaluates the height and calls these.
#pragma once

#include "render_api.h"

namespace host {

// The normal of the surface P + h N for a height h with derivatives dhdu,
// dhdv along the parametrisation dPdu, dPdv, around the unit shading normal
// N (the surface-gradient form of the classic bump formula, which keeps the
// change of N itself out of it):
//   N' = |det| N - sign(det) (dhdu (dPdv x N) + dhdv (N x dPdu)),
//   det = N . (dPdu x dPdv).
// The correction is orthogonal to N, so N' always lies on N's side; a zero
// gradient gives N back unchanged. The result is unit length; with a
// degenerate parametrisation (det 0) it is N.
AI_API AtVector bumpNormal(const AtVector& N, const AtVector& dPdu, const AtVector& dPdv,
                           float dhdu, float dhdv);

// The parameter step of a finite difference along a derivative of length
// `len` (world units per unit of the parameter) for a footprint `width` in
// world units, at a point whose largest coordinate is `extent` and a
// parameter value `param`. Never zero: at least kMinBumpStep of the
// parameter, and large enough that the point and the parameter move by
// the step to within a fraction of a percent in single precision.
constexpr float kMinBumpStep = 1e-5f;
AI_API float bumpStep(float width, float len, float extent, float param);

// The footprint of a hit in one surface parameter from its changes per
// pixel step right and down (dudx, dudy): half the sum of their sizes; 0
// when the hit has none.
AI_API float parameterFootprint(float dx, float dy);

// World-space footprint of the shading point: the ray differentials when
// the hit has them (dPdx, dPdy), else the length of the ray path to the
// point (this ray and the rays that led to it) times the angular size of a
// pixel of the render camera, plus the pixel width of an orthographic one.
AI_API float bumpFootprint(const AtShaderGlobals* sg);

}  // namespace host

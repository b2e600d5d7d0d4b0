// An orthonormal basis (u, v) around a unit vector n, with (u, v, n)
// right-handed: the branchless construction, continuous except where n.z
// changes sign. Header-only, so that the plug-in and the renderer each
// compile it in; it works on any vector type with x, y, z members.
#pragma once

#include <cmath>

#include "fast_math.h"

namespace ombrix {

// `reciprocal` computes 1 / x: exact for frames that feed sampling, the fast
// estimate (fast_math.h) on the per-hit path.
template <class Vector, class Reciprocal>
inline void basisAround(const Vector& n, Vector* u, Vector* v, Reciprocal reciprocal) {
  const float sign = std::copysign(1.0f, n.z);
  const float a = -reciprocal(sign + n.z);
  const float b = n.x * n.y * a;
  *u = Vector{1.0f + sign * n.x * n.x * a, sign * b, -sign * n.x};
  *v = Vector{b, sign + n.y * n.y * a, -n.y};
}

template <class Vector>
inline void orthonormalBasis(const Vector& n, Vector* u, Vector* v) {
  basisAround(n, u, v, [](float x) { return 1.0f / x; });
}

template <class Vector>
inline void orthonormalBasisFast(const Vector& n, Vector* u, Vector* v) {
  basisAround(n, u, v, [](float x) { return reciprocal(x); });
}

}  // namespace ombrix

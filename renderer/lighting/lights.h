// Lights: their host data, the geometry of quad lights and the weights of
// the light loop, as small pure functions; and the lights of a universe,
// collected into the render context.
//
// Units: a point light has radiant intensity color × intensity ×
// 2^exposure (W/sr, falling off with the inverse square of the distance); a
// distant light gives irradiance color × intensity × 2^exposure on a
// surface facing it; a quad light and a skydome emit radiance color ×
// intensity × 2^exposure. A white Lambert surface facing a distant light of
// intensity π therefore shades to 1.
#pragma once

#include <cmath>
#include <memory>
#include <vector>

#include "scene/render_context.h"
#include "session/core.h"

namespace host {

enum class LightKind { Point, Distant, Quad, Skydome };

// Geometry of a quad light: two triangles (v0 v1 v2) and (v0 v2 v3). A
// parallelogram is also kept as an origin and two edges, so that its
// samples map the unit square affinely (strata stay square).
struct QuadShape {
  AtPoint tri[2][3];
  AtVector triNormal[2];  // unit; the side each triangle emits to
  float triArea[2];
  float area;
  bool parallelogram;
  AtPoint origin;
  AtVector edgeU, edgeV;
};

// Möller–Trumbore; both sides count.
inline bool intersectTriangle(const AtPoint& o, const AtVector& d, const AtPoint& a,
                              const AtPoint& b, const AtPoint& c, float* t) {
  const AtVector e1 = b - a, e2 = c - a;
  const AtVector p = AiV3Cross(d, e2);
  const float det = AiV3Dot(e1, p);
  if (std::fabs(det) < 1e-20f) return false;
  const float inv = 1.0f / det;
  const AtVector s = o - a;
  const float u = AiV3Dot(s, p) * inv;
  if (u < 0.0f || u > 1.0f) return false;
  const AtVector q = AiV3Cross(s, e1);
  const float v = AiV3Dot(d, q) * inv;
  if (v < 0.0f || u + v > 1.0f) return false;
  const float h = AiV3Dot(e2, q) * inv;
  if (!(h > 0.0f)) return false;
  *t = h;
  return true;
}

// False for a quad without area or with non-finite corners. The emitting
// side is the one that (v2 − v0) × (v3 − v1) points to: the side from which
// the corners run counter-clockwise.
inline bool makeQuadShape(const AtPoint v[4], QuadShape* q) {
  for (int i = 0; i < 4; ++i)
    if (!AiIsFinite(v[i])) return false;
  const int idx[2][3] = {{0, 1, 2}, {0, 2, 3}};
  const AtVector facing = AiV3Cross(v[2] - v[0], v[3] - v[1]);
  q->area = 0.0f;
  for (int k = 0; k < 2; ++k) {
    for (int j = 0; j < 3; ++j) q->tri[k][j] = v[idx[k][j]];
    AtVector n = AiV3Cross(q->tri[k][1] - q->tri[k][0], q->tri[k][2] - q->tri[k][0]);
    q->triArea[k] = 0.5f * AiV3Length(n);
    n = AiV3Normalize(n);
    // A folded quad keeps one emitting side throughout.
    if (AiV3Dot(n, facing) < 0.0f) n = -n;
    q->triNormal[k] = n;
    q->area += q->triArea[k];
  }
  if (!(q->area > 0.0f) || !std::isfinite(q->area)) return false;
  const AtVector gap = (v[0] + v[2]) - (v[1] + v[3]);
  const float scale = AiV3Length(v[2] - v[0]) + AiV3Length(v[3] - v[1]);
  q->parallelogram = AiV3Length(gap) <= 1e-6f * scale;
  q->origin = v[0];
  q->edgeU = v[1] - v[0];
  q->edgeV = v[3] - v[0];
  return true;
}

// A uniformly distributed point of the quad (density 1 / area) and the
// normal of its emitting side there.
inline void sampleQuadShape(const QuadShape& q, float r1, float r2, AtPoint* p, AtVector* n) {
  if (q.parallelogram) {
    *p = q.origin + q.edgeU * r1 + q.edgeV * r2;
    *n = q.triNormal[0];
    return;
  }
  const float split = q.triArea[0] / q.area;
  int k = 0;
  if (r1 < split) {
    r1 = split > 0.0f ? r1 / split : 0.0f;
  } else {
    k = 1;
    r1 = split < 1.0f ? (r1 - split) / (1.0f - split) : 0.0f;
  }
  r1 = std::min(r1, 1.0f);
  const float su = std::sqrt(r1);
  const float b0 = 1.0f - su, b1 = r2 * su;
  *p = q.tri[k][0] * b0 + q.tri[k][1] * b1 + q.tri[k][2] * (1.0f - b0 - b1);
  *n = q.triNormal[k];
}

// The nearest hit of the ray (o, d) with the quad, from either side, and the
// normal of the emitting side there.
inline bool intersectQuadShape(const QuadShape& q, const AtPoint& o, const AtVector& d, float* t,
                               AtVector* n) {
  float best = INFINITY;
  int which = -1;
  for (int k = 0; k < 2; ++k) {
    float h = 0.0f;
    if (intersectTriangle(o, d, q.tri[k][0], q.tri[k][1], q.tri[k][2], &h) && h < best) {
      best = h;
      which = k;
    }
  }
  if (which < 0) return false;
  *t = best;
  *n = q.triNormal[which];
  return true;
}

// True when some part of the quad faces the point p.
inline bool quadFacesPoint(const QuadShape& q, const AtPoint& p) {
  return AiV3Dot(q.triNormal[0], p - q.tri[0][0]) > 0.0f ||
         AiV3Dot(q.triNormal[1], p - q.tri[1][0]) > 0.0f;
}

// Density per solid angle of a point sampled uniformly on an area, seen at
// distance² d2 under the cosine cosLight to its normal; 0 when it faces away.
inline float areaPdfToSolidAngle(float d2, float cosLight, float area) {
  return cosLight > 0.0f && area > 0.0f ? d2 / (cosLight * area) : 0.0f;
}

// The power heuristic (β = 2) weight of a sample drawn from the strategy of
// density f when the other strategy has density g.
inline float powerHeuristic(float f, float g) {
  if (!(f > 0.0f)) return 0.0f;
  if (std::isinf(f)) return 1.0f;
  const float f2 = f * f, g2 = g * g;
  return f2 / (f2 + g2);
}

inline AtRGB lightRadiance(const AtRGB& color, float intensity, float exposure) {
  return color * (intensity * std::exp2(exposure));
}

// Host data of a light node (AtNode::hostData), read from its parameters
// before each render.
struct LightData {
  LightKind kind = LightKind::Point;
  AtNode* node = nullptr;
  AtRGB radiance{0.0f, 0.0f, 0.0f};  // intensity, irradiance or radiance (see above)
  float diffuse = 1.0f, specular = 1.0f;
  bool castShadows = true;
  int samples = 1;                    // per axis (quad and skydome)
  AtPoint position{0.0f, 0.0f, 0.0f}; // point
  AtVector toLight{0.0f, 0.0f, 1.0f}; // distant: unit direction towards the light
  QuadShape quad{};                   // quad
  bool usable = false;                // false: the light gives no light
};

// The lights of `u` that give light, in creation order, as last updated,
// and the skydomes among them summed for the rays that leave the scene.
void collectLights(const Universe& u, std::vector<std::shared_ptr<const LightData>>* lights,
                   SkyDome* sky);

}  // namespace host

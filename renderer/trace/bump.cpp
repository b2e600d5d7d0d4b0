// AiShaderGlobalsEvaluateBump: the height field at the shading point and at
// the point moved a small step along dPdu and along dPdv, turned into a
// perturbed normal by forward differences.
//
// What a step moves: P by dPdu du (or dPdv dv); Po by the same shift taken
// into object space through the shape's transform (by the world shift when
// the shaded object is not a built shape); u or v by the step; and bu, bv by
// what the step means for the barycentrics of the triangle (the inverse of
// its UV layout; the same as u, v on meshes without UVs and on spheres). The
// derivatives and the normals stay: to first order they do not change over
// the step. After each call of the height function P, Po, u, v, bu, bv, N,
// Nf, out and out_opacity are put back exactly as they were, so every call
// sees the same state but for its own shift, and the caller gets its shader
// globals back unchanged, its `out` included, whatever the height shaders
// wrote.
#include "trace/bump.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "session/core.h"
#include "scene/scene_build.h"

namespace host {

AtVector bumpNormal(const AtVector& N, const AtVector& dPdu, const AtVector& dPdv, float dhdu,
                    float dhdv) {
  const AtVector r1 = AiV3Cross(dPdv, N);
  const AtVector r2 = AiV3Cross(N, dPdu);
  const float det = AiV3Dot(dPdu, r1);
  if (!(std::fabs(det) > 0.0f) || !std::isfinite(det) || (dhdu == 0.0f && dhdv == 0.0f)) return N;
  const float sign = det < 0.0f ? -1.0f : 1.0f;
  const AtVector grad = (r1 * dhdu + r2 * dhdv) * sign;
  const AtVector n = AiV3Normalize(N * std::fabs(det) - grad);
  return finite3(n) && !AiV3IsZero(n) ? n : N;
}

float parameterFootprint(float dx, float dy) {
  const float f = 0.5f * (std::fabs(dx) + std::fabs(dy));
  return f > 0.0f && std::isfinite(f) ? f : 0.0f;
}

float bumpStep(float width, float len, float extent, float param) {
  if (!(len > 0.0f) || !std::isfinite(len)) len = 1.0f;
  float step = width > 0.0f && std::isfinite(width) ? width / len : 0.0f;
  // Enough ulps that P + dPdu du and u + du differ from P and u by the step
  // to within a fraction of a percent.
  const float precision = 256.0f * FLT_EPSILON;
  step = std::max(step, kMinBumpStep);
  if (std::isfinite(extent)) step = std::max(step, precision * extent / len);
  if (std::isfinite(param)) step = std::max(step, precision * std::fabs(param));
  return step;
}

namespace {

float length(const AtVector& v) { return AiV3Length(v); }

// How a pixel of the render camera spreads: a width at the camera and an
// angle per unit of distance.
void cameraSpread(const AtShaderGlobals* sg, float* base, float* angle) {
  *base = 0.0f;
  *angle = 1.0f / static_cast<float>(RenderSettings().xres);
  const Universe* u = universeOrNull();
  const RenderContext* ctx = contextOf(sg);
  if (!u || !u->options || !ctx) return;
  const int xres = std::max(1, ctx->settings.xres);
  *angle = 1.0f / static_cast<float>(xres);  // about a 57 degree view
  const AtNode* cam = nodeParameter(u->options, "camera");
  if (!cam || !cam->entry) return;
  const int fov = cam->paramIndex("fov");
  if (fov >= 0 && cam->entry->params[fov]->type == AI_TYPE_FLOAT) {
    const float deg = cam->values[fov].FLT;
    if (deg > 0.0f && deg < 180.0f)
      *angle = 2.0f * std::tan(0.5f * deg * AI_PI / 180.0f) / static_cast<float>(xres);
    return;
  }
  const int wmin = cam->paramIndex("screen_window_min");
  const int wmax = cam->paramIndex("screen_window_max");
  if (wmin >= 0 && wmax >= 0 && cam->entry->params[wmin]->type == AI_TYPE_POINT2 &&
      cam->entry->params[wmax]->type == AI_TYPE_POINT2) {
    const float w = std::fabs(cam->values[wmax].PNT2.x - cam->values[wmin].PNT2.x);
    if (std::isfinite(w)) *base = w / static_cast<float>(xres);
    *angle = 0.0f;  // parallel rays
  }
}

const ShapeData* shapeOf(const AtNode* op) {
  if (!op || !op->entry || op->entry->kind != AI_NODE_SHAPE || !op->hostData) return nullptr;
  return static_cast<const ShapeData*>(op->hostData.get());
}

// Barycentric change per unit of u and of v on the hit triangle.
struct BaryRates {
  float bu_u = 0.0f, bv_u = 0.0f, bu_v = 0.0f, bv_v = 0.0f;
};

BaryRates baryRates(const ShapeData* s, unsigned fi) {
  BaryRates r;
  if (!s) return r;  // unknown surface: the barycentrics stay
  if (s->kind != ShapeKind::Mesh || s->UV.empty()) {
    r.bu_u = r.bv_v = 1.0f;  // they are u and v there
    return r;
  }
  const size_t k = 3 * static_cast<size_t>(fi);
  if (k + 2 >= s->uvtri.size()) return r;
  const AtPoint2 t0 = s->UV[s->uvtri[k]], t1 = s->UV[s->uvtri[k + 1]], t2 = s->UV[s->uvtri[k + 2]];
  const float du1 = t1.x - t0.x, dv1 = t1.y - t0.y, du2 = t2.x - t0.x, dv2 = t2.y - t0.y;
  const float det = du1 * dv2 - dv1 * du2;
  if (!(std::fabs(det) > 0.0f)) return r;
  const float inv = 1.0f / det;
  r.bu_u = dv2 * inv;
  r.bv_u = -dv1 * inv;
  r.bu_v = -du2 * inv;
  r.bv_v = du1 * inv;
  return r;
}

// The fields a height evaluation may move or overwrite.
struct Saved {
  AtPoint P, Po;
  float u, v, bu, bv;
  AtVector N, Nf;
  AtShaderValue out;
  AtRGB opacity;

  explicit Saved(const AtShaderGlobals* sg)
      : P(sg->P), Po(sg->Po), u(sg->u), v(sg->v), bu(sg->bu), bv(sg->bv), N(sg->N), Nf(sg->Nf),
        out(sg->out), opacity(sg->out_opacity) {}
  void restore(AtShaderGlobals* sg) const {
    sg->P = P;
    sg->Po = Po;
    sg->u = u;
    sg->v = v;
    sg->bu = bu;
    sg->bv = bv;
    sg->N = N;
    sg->Nf = Nf;
    sg->out = out;
    sg->out_opacity = opacity;
  }
};

bool degenerate(const AtVector& a, const AtVector& b) {
  const AtVector c = AiV3Cross(a, b);
  const float area2 = AiV3Dot(c, c);
  const float scale = AiV3Dot(a, a) * AiV3Dot(b, b);
  return !(area2 > 1e-12f * scale) || !std::isfinite(area2) || !std::isfinite(scale);
}

}  // namespace

float bumpFootprint(const AtShaderGlobals* sg) {
  if (!sg) return 0.0f;
  const float w = std::max(length(sg->dPdx), length(sg->dPdy));
  if (w > 0.0f && std::isfinite(w)) return w;
  // The path to the point: this ray and, bounded, the rays before it.
  double dist = 0.0;
  int depth = 0;
  for (const AtShaderGlobals* s = sg; s && depth < 16; s = s->psg, ++depth)
    if (s->Rl > 0.0 && s->Rl < AI_BIG) dist += s->Rl;
  float base = 0.0f, angle = std::max(length(sg->dDdx), length(sg->dDdy));
  if (!(angle > 0.0f) || !std::isfinite(angle)) cameraSpread(sg, &base, &angle);
  return base + static_cast<float>(dist) * angle;
}

}  // namespace host

AtVector AiShaderGlobalsEvaluateBump(AtShaderGlobals* sg, AtBumpHeightFunc height, void* data) {
  using namespace host;
  if (!sg) return AtVector{0.0f, 0.0f, 1.0f};
  const AtVector N = AiV3Normalize(sg->N);
  if (!height || AiV3IsZero(N) || !finite3(N)) return sg->N;

  AtVector dPdu = sg->dPdu, dPdv = sg->dPdv;
  const bool ownFrame = !degenerate(dPdu, dPdv);
  if (!ownFrame) ombrix::orthonormalBasisFast(N, &dPdu, &dPdv);
  const float extent = std::max({std::fabs(sg->P.x), std::fabs(sg->P.y), std::fabs(sg->P.z),
                                 std::fabs(sg->Po.x), std::fabs(sg->Po.y), std::fabs(sg->Po.z)});
  // The step is the footprint in the surface parameters where the hit has
  // one (half the sum of its two pixel steps), else a world-space width.
  const float width = bumpFootprint(sg);
  const float lu = length(dPdu), lv = length(dPdv);
  const float fu = ownFrame ? parameterFootprint(sg->dudx, sg->dudy) : 0.0f;
  const float fv = ownFrame ? parameterFootprint(sg->dvdx, sg->dvdy) : 0.0f;
  const float du = bumpStep(fu > 0.0f ? fu * lu : width, lu, extent, sg->u);
  const float dv = bumpStep(fv > 0.0f ? fv * lv : width, lv, extent, sg->v);

  const ShapeData* shape = shapeOf(sg->Op);
  const bool toObject = shape && !shape->identity;
  const AtVector dPodu = toObject ? shape->toObject.vector(dPdu) : dPdu;
  const AtVector dPodv = toObject ? shape->toObject.vector(dPdv) : dPdv;
  const BaryRates bary = baryRates(shape, sg->fi);

  const Saved saved(sg);
  const float h0 = height(sg, data);
  saved.restore(sg);

  sg->P = saved.P + dPdu * du;
  sg->Po = saved.Po + dPodu * du;
  sg->u = saved.u + du;
  sg->bu = saved.bu + bary.bu_u * du;
  sg->bv = saved.bv + bary.bv_u * du;
  const float hu = height(sg, data);
  saved.restore(sg);

  sg->P = saved.P + dPdv * dv;
  sg->Po = saved.Po + dPodv * dv;
  sg->v = saved.v + dv;
  sg->bu = saved.bu + bary.bu_v * dv;
  sg->bv = saved.bv + bary.bv_v * dv;
  const float hv = height(sg, data);
  saved.restore(sg);

  const float dhdu = (hu - h0) / du, dhdv = (hv - h0) / dv;
  // A flat height (or one that cannot be measured) leaves the normal as it
  // was, bit for bit.
  if (!std::isfinite(dhdu) || !std::isfinite(dhdv) || (dhdu == 0.0f && dhdv == 0.0f))
    return saved.N;
  return bumpNormal(N, dPdu, dPdv, dhdu, dhdv);
}

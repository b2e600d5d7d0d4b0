// The traced geometry: shapes in world space, the fill of a hit's shading
// globals, the built-in cameras' frames and the offset of ray origins.
#pragma once

#include <embree3/rtcore.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "session/core.h"
#include "fast_math.h"
#include "orthonormal_basis.h"
#include "scene/render_context.h"
#include "trace/shading.h"

namespace host {

using ombrix::reciprocal;
using ombrix::reciprocalSqrt;

// Unit vector (zero stays zero); the hot paths use it instead of dividing
// each component.
inline AtVector unitVector(const AtVector& v) {
  const float len2 = v.x * v.x + v.y * v.y + v.z * v.z;
  if (!(len2 > 0.0f) || !(len2 < 1e30f)) return len2 > 0.0f ? AiV3Normalize(v) : v;
  const float inv = reciprocalSqrt(len2);
  return AtVector{v.x * inv, v.y * inv, v.z * inv};
}

inline bool finite3(const AtVector& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// ---------------------------------------------------------------------------
// Small affine helpers (row-vector convention: p' = p * M).
// ---------------------------------------------------------------------------
struct Affine {
  float m[3][3];  // linear part, rows
  AtVector t;     // translation

  static Affine identity();
  static Affine fromMatrix(const AtMatrix& mtx);
  AtPoint point(const AtPoint& p) const {
    return {p.x * m[0][0] + p.y * m[1][0] + p.z * m[2][0] + t.x,
            p.x * m[0][1] + p.y * m[1][1] + p.z * m[2][1] + t.y,
            p.x * m[0][2] + p.y * m[1][2] + p.z * m[2][2] + t.z};
  }
  AtVector vector(const AtVector& v) const {
    return {v.x * m[0][0] + v.y * m[1][0] + v.z * m[2][0],
            v.x * m[0][1] + v.y * m[1][1] + v.z * m[2][1],
            v.x * m[0][2] + v.y * m[1][2] + v.z * m[2][2]};
  }
  // False when the linear part is singular (the result is then the identity).
  bool inverse(Affine* out) const;
  // The matrix that carries normals: the inverse transpose of the linear part.
  bool normalMatrix(Affine* out) const;
  bool isIdentity() const;
};

// ---------------------------------------------------------------------------
// Shapes
// ---------------------------------------------------------------------------
enum class ShapeKind { Mesh, Sphere };

// Host data of one shape node (AtNode::hostData), everything that tracing
// and shading need, in world space.
struct ShapeData {
  ShapeKind kind = ShapeKind::Mesh;
  AtNode* node = nullptr;
  AtNode* shader = nullptr;
  AtEvaluateMethod shaderEval = nullptr;  // the shader's Evaluate, if any
  unsigned visibility = AI_RAY_ALL;
  unsigned attachedMask = ~0u;            // the mask the geometry was built with
  bool opaque = true;
  // Whether shading a hit can read its footprint (the derivatives of the
  // hit) or pass it on to the rays it traces; when not, the footprint is
  // not worked out.
  bool footprint = true;
  // Whether the shader's own Evaluate may log: the built-in flat and
  // shading_state never do, so their calls go without a message scope
  // (shaders linked to them set their own).
  bool shaderLogs = true;
  bool identity = true;
  Affine toWorld = Affine::identity();
  Affine toObject = Affine::identity();
  Affine normalToWorld = Affine::identity();

  // Meshes: world-space vertices (3 floats each plus one float of padding
  // that Embree may read past the last one), one index triple per triangle
  // into the vertices, the normals and the UVs.
  std::vector<float> P;
  std::vector<uint32_t> vtri;
  // The three corners of every triangle side by side, so that a hit reads
  // one place in memory rather than an index and then three vertices.
  std::vector<AtPoint> corners;
  std::vector<AtVector> N;
  std::vector<uint32_t> ntri;
  std::vector<AtPoint2> UV;
  std::vector<uint32_t> uvtri;
  size_t triangleCount() const { return vtri.size() / 3; }
  AtPoint vertex(uint32_t i) const { return {P[3 * i], P[3 * i + 1], P[3 * i + 2]}; }
  // The node's own arrays were given back after the build; the geometry
  // above is then the only copy and is reused by later builds.
  bool arraysReleased = false;

  // Spheres, object space.
  AtPoint center{0.0f, 0.0f, 0.0f};
  float radius = 0.5f;
};

// Geometry masks: an opaque shape keeps its visibility bits in the low
// byte, a non-opaque one in the byte above, so that a ray can ask for one
// kind of shape or both (an occlusion test needs only the opaque ones).
inline unsigned geometryMask(bool opaque, unsigned visibility) {
  return opaque ? visibility : visibility << 8;
}
inline unsigned geometryMask(const ShapeData& s) { return geometryMask(s.opaque, s.visibility); }
// The ray masks of rays of `type` (ray-type bits) that see every shape, the
// opaque ones only, or the non-opaque ones only.
inline unsigned maskForAllShapes(unsigned type) { return type | type << 8; }
inline unsigned maskForOpaqueShapes(unsigned type) { return type; }
inline unsigned maskForNonOpaqueShapes(unsigned type) { return type << 8; }

// The host data of a shape node, read from its parameters (or reused when
// its arrays were released by an earlier build). Logs an error naming the
// node and the list and returns null when the shape cannot be built; it is
// then left out of the scene. *reused tells whether the returned data is
// the same as at the last build with the same geometry.
std::shared_ptr<ShapeData> prepareShape(AtNode* node, bool* reused);
// Whether shading with `shader` (may be null) can read a hit's footprint
// (with `tracingReads`, or pass it on to the rays it traces): false only
// for networks of the built-in shaders known to do neither.
AI_API bool networkReadsFootprint(const AtNode* shader, bool tracingReads, int depth = 0);
// Adds the shape to the Embree scene; returns the geometry id.
unsigned attachShape(RTCDevice device, RTCScene scene, ShapeData* data, bool maskSupported);
// Gives the node's mesh arrays back (preserve_scene_data off).
void releaseShapeArrays(ShapeData* data);

struct RayHitInfo {
  const ShapeData* shape;
  float t;
  float u, v;     // Embree barycentrics
  unsigned prim;
  AtVector ng;    // Embree's geometric normal (not unit)
};

// True when the direction leaves on the side of the face-forward geometric
// normal `ngf`, the side the ray arrived from. Light from the far side of an
// opaque surface cannot reach it, however far a bump tilts the shading
// normal towards that side; a lobe meant to reach the far side (light from
// behind) flips Ngf together with Nf.
inline bool aboveGeometricSurface(const AtVector& dir, const AtVector& ngf) {
  return AiV3Dot(dir, ngf) > 0.0f;
}

// True when the point lies on a built shape with `opaque` on: light and
// indirect rays from the far side of its geometric surface are then cut off.
// Points that are not on a shape (hand-made globals, the background) are
// left as their callers set them up.
inline bool onOpaqueShape(const AtShaderGlobals* sg) {
  const AtNode* op = sg ? sg->Op : nullptr;
  if (!op || !op->entry || op->entry->kind != AI_NODE_SHAPE || !op->hostData) return false;
  return static_cast<const ShapeData*>(op->hostData.get())->opaque && !AiV3IsZero(sg->Ngf);
}

// Fills the geometric fields of `sg` for a hit (P, Po, N, Nf, Ng, Ngf, Ns,
// dPdu, dPdv, u, v, bu, bv, fi, Op). Rd must already be set; `origin` is
// the origin of the segment that hit.
//
// Mesh hits: P is the point at the hit distance along the ray and Ng the
// triangle's normal; N interpolates the corner normals (Ng without them);
// u, v interpolate the corner UVs, with dPdu, dPdv from the UV layout.
// Without UVs, u and v are the barycentrics and dPdu, dPdv an orthonormal
// frame around N: a mesh without normals and UVs is shaded without reading
// its own arrays at all.
[[gnu::always_inline]] inline void fillHitGeometry(const RayHitInfo& hit, const AtPoint& origin,
                                                   AtShaderGlobals* sg);
// The same for a hit on a sphere.
void fillSphereHitGeometry(const RayHitInfo& hit, const AtPoint& origin, AtShaderGlobals* sg);
// The change of the smooth normal (before any bump) across the footprint
// of a hit, per step of dPdx and of dPdy: the curvature that a mirror
// reflection turns into a spread of directions, signed for the side of
// `facing` (the normal the reflection or refraction used). Zero on flat
// triangles and on points that are not on a built shape.
void normalDifferentials(const AtShaderGlobals* sg, AtVector* dNdx, AtVector* dNdy,
                         const AtVector& facing);

// Inline: it runs for every hit. The fields are worked out in locals and
// stored once.
[[gnu::always_inline]] inline void fillHitGeometry(const RayHitInfo& hit, const AtPoint& origin, AtShaderGlobals* sg) {
  const ShapeData& s = *hit.shape;
  if (s.kind != ShapeKind::Mesh) {
    fillSphereHitGeometry(hit, origin, sg);
    return;
  }
  const AtVector rd = sg->Rd;
  const size_t k = 3 * static_cast<size_t>(hit.prim);
  const float bu = hit.u, bv = hit.v, bw = 1.0f - bu - bv;
  const AtPoint P = origin + rd * hit.t;
  const AtVector Ng = unitVector(hit.ng);
  AtVector N = Ng;
  if (!s.N.empty()) {
    const AtVector n = s.N[s.ntri[k]] * bw + s.N[s.ntri[k + 1]] * bu + s.N[s.ntri[k + 2]] * bv;
    if (!AiV3IsZero(n)) N = unitVector(n);
  }
  AtVector dPdu{0.0f, 0.0f, 0.0f}, dPdv{0.0f, 0.0f, 0.0f};
  float u = bu, v = bv;
  if (!s.UV.empty()) {
    const AtPoint2 t0 = s.UV[s.uvtri[k]], t1 = s.UV[s.uvtri[k + 1]], t2 = s.UV[s.uvtri[k + 2]];
    u = t0.x * bw + t1.x * bu + t2.x * bv;
    v = t0.y * bw + t1.y * bu + t2.y * bv;
    const float du1 = t1.x - t0.x, dv1 = t1.y - t0.y, du2 = t2.x - t0.x, dv2 = t2.y - t0.y;
    const float det = du1 * dv2 - dv1 * du2;
    if (det != 0.0f) {
      const AtPoint p0 = s.corners[k];
      const AtVector e1 = s.corners[k + 1] - p0, e2 = s.corners[k + 2] - p0;
      const float inv = 1.0f / det;
      dPdu = (e1 * dv2 - e2 * dv1) * inv;
      dPdv = (e2 * du1 - e1 * du2) * inv;
    }
    // dPdu, dPdv fall back to a frame around N when the UV layout gives
    // nothing usable there.
    const AtVector c = AiV3Cross(dPdu, dPdv);
    const float area = AiV3Dot(c, c);
    if (!(area > 0.0f) || !std::isfinite(area)) ombrix::orthonormalBasisFast(N, &dPdu, &dPdv);
  } else {
    ombrix::orthonormalBasisFast(N, &dPdu, &dPdv);
  }
  const bool back = AiV3Dot(Ng, rd) > 0.0f;
  sg->P = P;
  sg->Po = s.identity ? P : s.toObject.point(P);
  sg->N = N;
  sg->Ns = N;
  sg->Nf = back ? -N : N;
  sg->Ng = Ng;
  sg->Ngf = back ? -Ng : Ng;
  sg->dPdu = dPdu;
  sg->dPdv = dPdv;
  sg->u = u;
  sg->v = v;
  sg->bu = bu;
  sg->bv = bv;
  sg->fi = hit.prim;
  sg->Op = s.node;
}

// ---------------------------------------------------------------------------
// Cameras
// ---------------------------------------------------------------------------
// Finds the render camera: the options' "camera", else the first camera
// node; null with the reason in `why` when there is none.
AtNode* findRenderCamera(std::string* why);

// The frame of a built-in camera (persp_camera, ortho_camera), kept as its
// camera data and refreshed in Update. Its rays are made here, inline, so
// that the renderer makes the camera rays of a built-in camera without a
// call per sample and without a trip through memory; CreateRay uses the
// same code, so both give the same rays.
struct BuiltinCameraData {
  bool ortho = false;
  AtPoint position{0.0f, 0.0f, 0.0f};
  AtVector right{1.0f, 0.0f, 0.0f}, up{0.0f, 1.0f, 0.0f}, forward{0.0f, 0.0f, -1.0f};
  float tanX = 0.5f, tanY = 0.5f;  // perspective: half extents at distance 1
  AtPoint2 wmin{-1.0f, -1.0f}, wmax{1.0f, 1.0f};
  float yScale = 1.0f;             // yres / xres: square pixels

  // CreateRay for screen position (sx, sy) and pixel size (dsx, dsy); sets
  // every field of `out` (weight 1).
  void makeRay(float sx, float sy, float dsx, float dsy, AtCameraOutput* out) const {
    if (ortho) {
      // The window spans the image across; its height keeps pixels square.
      const float hx = 0.5f * (wmax.x - wmin.x), hy = 0.5f * (wmax.y - wmin.y);
      const float x = wmin.x + (sx + 1.0f) * hx;
      const float y = (wmin.y + (sy + 1.0f) * hy) * yScale;
      out->origin = position + right * x + up * y;
      out->dir = forward;
      out->dOdx = right * (hx * dsx);
      out->dOdy = up * (-hy * yScale * dsy);
      out->dDdx = out->dDdy = AtVector{0.0f, 0.0f, 0.0f};
    } else {
      // The change of the unnormalised direction per pixel step (right, and
      // down the image rows).
      const AtVector dvx = right * (tanX * dsx);
      const AtVector dvy = up * (-tanY * dsy);
      perspectiveRay(sx, sy, dvx, dvy, out);
      return;
    }
    out->weight = 1.0f;
  }
  // makeRay of the perspective camera with the steps dvx, dvy worked out
  // once for every ray of a render.
  void perspectiveRay(float sx, float sy, const AtVector& dvx, const AtVector& dvy,
                      AtCameraOutput* out) const {
    const AtVector v = forward + right * (sx * tanX) + up * (sy * tanY);
    const float invLen = reciprocalSqrt(AiV3Dot(v, v));
    const AtVector dir = v * invLen;
    out->origin = position;
    out->dir = dir;
    // Derivative of the unit direction per pixel step.
    out->dDdx = (dvx - dir * AiV3Dot(dir, dvx)) * invLen;
    out->dDdy = (dvy - dir * AiV3Dot(dir, dvy)) * invLen;
    out->dOdx = out->dOdy = AtVector{0.0f, 0.0f, 0.0f};
    out->weight = 1.0f;
  }
#ifdef OMBRIX_HAS_SSE_ESTIMATES
  // perspectiveRay's directions and their derivatives for four screen
  // positions at once: lane by lane the same operations in the same order
  // (the processor's square-root estimate is the same packed or single), so
  // each ray gets the bits perspectiveRay gives it.
  void perspectiveRays4(const float sx[4], const float sy[4], const AtVector& dvx,
                        const AtVector& dvy, AtVector dir[4], AtVector dDdx[4],
                        AtVector dDdy[4]) const {
    const __m128 a = _mm_mul_ps(_mm_loadu_ps(sx), _mm_set1_ps(tanX));
    const __m128 b = _mm_mul_ps(_mm_loadu_ps(sy), _mm_set1_ps(tanY));
    // forward + right * a + up * b, one component.
    auto along = [&](float f, float r, float u) {
      return _mm_add_ps(_mm_add_ps(_mm_set1_ps(f), _mm_mul_ps(_mm_set1_ps(r), a)),
                        _mm_mul_ps(_mm_set1_ps(u), b));
    };
    const __m128 vx = along(forward.x, right.x, up.x);
    const __m128 vy = along(forward.y, right.y, up.y);
    const __m128 vz = along(forward.z, right.z, up.z);
    const __m128 len2 =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(vx, vx), _mm_mul_ps(vy, vy)), _mm_mul_ps(vz, vz));
    // reciprocalSqrt: e * (1.5 - 0.5 * x * e * e).
    const __m128 e = _mm_rsqrt_ps(len2);
    const __m128 inv = _mm_mul_ps(
        e, _mm_sub_ps(_mm_set1_ps(1.5f),
                      _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_set1_ps(0.5f), len2), e), e)));
    const __m128 dx = _mm_mul_ps(vx, inv), dy = _mm_mul_ps(vy, inv), dz = _mm_mul_ps(vz, inv);
    // (dv - dir * (dir . dv)) * inv
    auto derivative = [&](const AtVector& dv, AtVector out[4]) {
      const __m128 cx = _mm_set1_ps(dv.x), cy = _mm_set1_ps(dv.y), cz = _mm_set1_ps(dv.z);
      const __m128 d =
          _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, cx), _mm_mul_ps(dy, cy)), _mm_mul_ps(dz, cz));
      alignas(16) float ox[4], oy[4], oz[4];
      _mm_store_ps(ox, _mm_mul_ps(_mm_sub_ps(cx, _mm_mul_ps(dx, d)), inv));
      _mm_store_ps(oy, _mm_mul_ps(_mm_sub_ps(cy, _mm_mul_ps(dy, d)), inv));
      _mm_store_ps(oz, _mm_mul_ps(_mm_sub_ps(cz, _mm_mul_ps(dz, d)), inv));
      for (int k = 0; k < 4; ++k) out[k] = AtVector{ox[k], oy[k], oz[k]};
    };
    alignas(16) float ox[4], oy[4], oz[4];
    _mm_store_ps(ox, dx);
    _mm_store_ps(oy, dy);
    _mm_store_ps(oz, dz);
    for (int k = 0; k < 4; ++k) dir[k] = AtVector{ox[k], oy[k], oz[k]};
    derivative(dvx, dDdx);
    derivative(dvy, dDdy);
  }
#endif
};

// The frame of `camera` when it is a built-in camera that is ready to make
// rays; null for plug-in cameras.
const BuiltinCameraData* builtinCameraData(const AtNode* camera);
// The view matrices of a built-in camera's frame, as ImageHeader holds them.
void viewMatrices(const BuiltinCameraData& d, float worldToCamera[16], float worldToNDC[16],
                  float worldToScreen[16]);

// Offsets a point off a surface with geometric normal `ng` (unit) to the
// side that `dir` leaves by, far enough that the surface is not hit again.
// `reach` is the length of the ray that found the point (origin distance
// from the world origin plus the hit distance), which bounds its error.
AtPoint offsetOrigin(const AtPoint& p, const AtVector& ng, const AtVector& dir, float reach);
// The reach of a hit point's ray, as offsetOrigin takes it.
inline float reachOf(const AtShaderGlobals* sg) {
  const float o = std::fabs(sg->Ro.x) + std::fabs(sg->Ro.y) + std::fabs(sg->Ro.z);
  return o + static_cast<float>(sg->Rl);
}

}  // namespace host

// The mesh that a bake camera bakes, reduced to world-space triangles with
// UVs, and the UV-space lookup that finds the surface point for a UV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "render_api.h"

namespace ombrix {

// The three corners of a triangle, in fan order.
struct IndexTriple {
  uint32_t i0, i1, i2;
};

// The lookup structures the camera's acc_type selects (its enum values).
enum class UVAccel : int {
  Null = 0,      // no structure: every lookup tests every triangle
  Grid = 1,      // a uniform grid of grid_size cells per side
  Adaptive = 2,  // a uniform grid sized from the mesh
};

class COmbrixBaker;

// The terms of the point-in-triangle test that depend on the triangle
// alone: corner i0 (A), the edges to i2 (c) and i1 (b), their dot products
// and 1 / (dcc * dbb - dcb * dcb). A triangle without UV area has NaN terms,
// which no point passes.
struct UVTriangle {
  float ax, ay, cx, cy, bx, by, dcc, dcb, dbb, r;
};

UVTriangle prepareUVTriangle(const std::vector<AtPoint2>& uvs, const IndexTriple& t);

// Whether (u, v) lies on the triangle, within kTolerance (in weight units),
// with the weights of its corners i2 (gamma) and i1 (beta).
inline bool testUVTriangle(const UVTriangle& t, float u, float v, float& gamma, float& beta);

// A uniform grid over the UV unit square. Each cell lists, in ascending
// order, the triangles whose widened UV box touches it; the cells of the
// outer rows and columns also stand for everything beyond the square.
class CUVGrid {
 public:
  // Cells per side: never fewer than kMinResolution, never more than
  // kMaxResolution (the cell lists of a larger grid would cost gigabytes).
  static constexpr unsigned kMinResolution = 8;
  static constexpr unsigned kMaxResolution = 1024;
  // The margin by which a triangle's UV box is widened when it is filed.
  static constexpr float kBoxMargin = 0.001f;
  // Points this far outside a triangle (in weight units) still count as on it.
  static constexpr float kTolerance = 0.00001f;

  // The grid that grid_size asks for, over the baker's finished UVs and UV
  // triangles. A size above the bound is logged and clamped to it.
  CUVGrid(const COmbrixBaker* baker, int gridSize);

  // A grid whose resolution follows the mesh (adaptiveResolution), with each
  // triangle filed under a margin scaled to its own size, just enough to
  // hold every point that the test admits (see the .cpp).
  static std::unique_ptr<CUVGrid> makeAdaptive(const COmbrixBaker* baker);

  // The triangle whose UV image contains (u, v): its number, the weight
  // gamma of its corner i2 and beta of its corner i1. Among several, the
  // lowest-numbered. False when none.
  bool findTriangle(float u, float v, float& gamma, float& beta, unsigned& triangle) const;

  unsigned getResolution() const { return resolution; }
  unsigned getTriangleCount() const { return triangleCount; }
  // The list of cell (i, j): column i along U, row j along V.
  const std::vector<uint32_t>& cell(unsigned i, unsigned j) const {
    return cells[i + static_cast<size_t>(j) * resolution];
  }
  // The column (or row) of coordinate x: trunc(x * R) limited to 0..R-1.
  unsigned cellIndex(float x) const { return cellOf(x * static_cast<float>(resolution)); }

  // R for a grid_size: at least 8 (sizes of 8 and below, negative ones
  // included, give 8) and at most kMaxResolution.
  static unsigned resolutionFor(int gridSize);
  // R for `triangles` triangles whose UVs span `uvArea` of the unit square,
  // so that a cell holds about kAdaptiveTrianglesPerCell triangles.
  static unsigned adaptiveResolution(size_t triangles, float uvArea);
  static constexpr float kAdaptiveTrianglesPerCell = 0.25f;

 private:
  CUVGrid(const COmbrixBaker* baker, unsigned resolution, bool marginBySize);
  void build(bool marginBySize);
  unsigned cellOf(float scaled) const;

  unsigned triangleCount;
  unsigned resolution;
  const COmbrixBaker* baker;
  std::vector<std::vector<uint32_t>> cells;
  // Per triangle, the test's terms, worked out once (a lookup then reads one
  // record per candidate instead of an index triple and three UVs).
  std::vector<UVTriangle> tests;
};

// The same straight from the UVs of triangle `t`.
inline bool uvTriangleTest(const std::vector<AtPoint2>& uvs, const IndexTriple& t, float u,
                           float v, float& gamma, float& beta) {
  return testUVTriangle(prepareUVTriangle(uvs, t), u, v, gamma, beta);
}

// A polygon mesh as lists, the way the mesh node holds them.
struct MeshLists {
  std::vector<unsigned> nsides;
  std::vector<unsigned> vidxs, nidxs, uvidxs;
  std::vector<AtPoint> vlist;
  std::vector<AtVector> nlist;  // empty: the mesh has no normals
  std::vector<AtPoint2> uvlist;
  bool hasMatrix = false;
  AtMatrix matrix = AI_M4_IDENTITY;
};

// Triangles of a fan triangulation: the sum of (corners - 2) over polygons
// of three corners or more.
uint64_t fanTriangleCount(const std::vector<unsigned>& nsides);

// Throws std::runtime_error naming the list and the offending index or
// count when an index list is shorter than the corner count or an index
// lies outside the list it indexes (nidxs only when the mesh has normals).
void checkMeshLists(const MeshLists& mesh);

// The unit face normal of (p0, p1, p2) by the right-hand rule; zero for
// collinear corners.
AtVector faceNormal(const AtPoint& p0, const AtPoint& p1, const AtPoint& p2);

// The mesh of a bake camera: world-space positions, normals and UVs, and
// for every triangle the indices of its corners in each list.
class COmbrixBaker {
 public:
  // Reads the polygon mesh node `mesh`; grid_size and acc_type come from the
  // bake camera `camera`. Throws std::runtime_error with the reason.
  COmbrixBaker(const AtNode* mesh, const AtNode* camera);
  // The same from lists already read.
  COmbrixBaker(MeshLists mesh, int gridSize, UVAccel accel = UVAccel::Grid);
  ~COmbrixBaker();
  COmbrixBaker(const COmbrixBaker&) = delete;
  COmbrixBaker& operator=(const COmbrixBaker&) = delete;

  static void* operator new(size_t size);
  static void operator delete(void* p);

  // The world-space point and unit normal at (u, v); false, with both set
  // to zero, when no triangle carries that UV.
  bool getPositionAndNormal(const AtPoint2& uv, AtPoint& position, AtVector& normal) const;
  // The same, and how the position moves per unit of u and of v on the
  // triangle found (the inverse of its UV layout; zero where that layout is
  // degenerate).
  bool getPositionNormalAndDerivatives(const AtPoint2& uv, AtPoint& position, AtVector& normal,
                                       AtVector& dPdu, AtVector& dPdv) const;
  // The point and unit normal at barycentrics (gamma, beta) of triangle t.
  void surfaceAt(unsigned t, float gamma, float beta, AtPoint& position, AtVector& normal) const;
  // The lookup itself, through the grid or, without one, over every triangle.
  bool findTriangle(float u, float v, float& gamma, float& beta, unsigned& triangle) const;

  std::vector<AtPoint> positions;
  std::vector<IndexTriple> positionTriangles;
  std::vector<AtVector> normals;
  std::vector<IndexTriple> normalTriangles;
  std::vector<AtPoint2> uvs;
  std::vector<IndexTriple> uvTriangles;
  uint32_t triangleCount = 0;
  std::unique_ptr<CUVGrid> grid;  // null with UVAccel::Null

 private:
  // Consumes the lists of `mesh`.
  void build(MeshLists& mesh, int gridSize, UVAccel accel);
};

// ---------------------------------------------------------------------------
// The lookup, inline: it runs for every camera sample.
// ---------------------------------------------------------------------------

inline bool testUVTriangle(const UVTriangle& t, float u, float v, float& gamma, float& beta) {
  const float px = u - t.ax, py = v - t.ay;
  const float dcp = t.cx * px + t.cy * py;
  const float dbp = t.bx * px + t.by * py;
  const float g = (t.dbb * dcp - t.dcb * dbp) * t.r;
  const float be = (t.dcc * dbp - t.dcb * dcp) * t.r;
  // A NaN fails every comparison; one branch for the three.
  if ((g >= -CUVGrid::kTolerance) & (be >= -CUVGrid::kTolerance) &
      (g + be <= 1.0f + CUVGrid::kTolerance)) {
    gamma = g;
    beta = be;
    return true;
  }
  return false;
}

inline unsigned CUVGrid::cellOf(float scaled) const {
  // trunc toward zero, then limited to 0..R-1; done in floating point so
  // that huge or non-finite values have a defined cell (NaN gives 0).
  if (!(scaled >= 1.0f)) return 0;
  if (scaled >= static_cast<float>(resolution)) return resolution - 1;
  return static_cast<unsigned>(scaled);
}

inline bool CUVGrid::findTriangle(float u, float v, float& gamma, float& beta,
                                  unsigned& triangle) const {
  const std::vector<uint32_t>& list = cell(cellIndex(u), cellIndex(v));
  const UVTriangle* t0 = tests.data();
  for (uint32_t t : list) {
    if (testUVTriangle(t0[t], u, v, gamma, beta)) {
      triangle = t;
      return true;
    }
  }
  return false;
}

inline bool COmbrixBaker::findTriangle(float u, float v, float& gamma, float& beta,
                                       unsigned& triangle) const {
  if (grid) return grid->findTriangle(u, v, gamma, beta, triangle);
  for (uint32_t t = 0; t < triangleCount; ++t) {
    if (uvTriangleTest(uvs, uvTriangles[t], u, v, gamma, beta)) {
      triangle = t;
      return true;
    }
  }
  return false;
}

inline bool COmbrixBaker::getPositionAndNormal(const AtPoint2& uv, AtPoint& position,
                                               AtVector& normal) const {
  position = AtPoint{0.0f, 0.0f, 0.0f};
  normal = AtVector{0.0f, 0.0f, 0.0f};
  float gamma = 0.0f, beta = 0.0f;
  unsigned t = 0;
  if (!findTriangle(uv.x, uv.y, gamma, beta, t)) return false;
  surfaceAt(t, gamma, beta, position, normal);
  return true;
}

inline void COmbrixBaker::surfaceAt(unsigned t, float gamma, float beta, AtPoint& position,
                                    AtVector& normal) const {
  const float w0 = 1.0f - gamma - beta, w1 = beta, w2 = gamma;
  const IndexTriple& pt = positionTriangles[t];
  const IndexTriple& nt = normalTriangles[t];
  position = positions[pt.i0] * w0 + positions[pt.i1] * w1 + positions[pt.i2] * w2;
  normal = normals[nt.i0] * w0 + normals[nt.i1] * w1 + normals[nt.i2] * w2;
  normal = AiV3Normalize(normal);
}

inline bool COmbrixBaker::getPositionNormalAndDerivatives(const AtPoint2& uv, AtPoint& position,
                                                          AtVector& normal, AtVector& dPdu,
                                                          AtVector& dPdv) const {
  position = AtPoint{0.0f, 0.0f, 0.0f};
  normal = dPdu = dPdv = AtVector{0.0f, 0.0f, 0.0f};
  float gamma = 0.0f, beta = 0.0f;
  unsigned t = 0;
  if (!findTriangle(uv.x, uv.y, gamma, beta, t)) return false;
  surfaceAt(t, gamma, beta, position, normal);
  const IndexTriple& pt = positionTriangles[t];
  const IndexTriple& ut = uvTriangles[t];
  const AtPoint2 t0 = uvs[ut.i0], t1 = uvs[ut.i1], t2 = uvs[ut.i2];
  const float du1 = t1.x - t0.x, dv1 = t1.y - t0.y, du2 = t2.x - t0.x, dv2 = t2.y - t0.y;
  const float det = du1 * dv2 - dv1 * du2;
  if (det != 0.0f) {
    const AtPoint p0 = positions[pt.i0];
    const AtVector e1 = positions[pt.i1] - p0, e2 = positions[pt.i2] - p0;
    const float inv = 1.0f / det;
    dPdu = (e1 * dv2 - e2 * dv1) * inv;
    dPdv = (e2 * du1 - e1 * du2) * inv;
    if (!AiIsFinite(dPdu) || !AiIsFinite(dPdv)) dPdu = dPdv = AtVector{0.0f, 0.0f, 0.0f};
  }
  return true;
}

}  // namespace ombrix

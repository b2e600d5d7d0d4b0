// The mesh that a bake camera bakes, reduced to world-space triangles with
// UVs, and the UV-space lookup that finds the surface point for a UV.
#pragma once

#include <algorithm>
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

// UDIM tiles: tile 1001 is u, v in [0, 1], 1002 is u in [1, 2], 1011 is v
// in [1, 2]; ten tiles to a row.
constexpr int kFirstUdim = 1001;
constexpr int kLastUdim = 9999;
// The corner (u, v) of tile `udim`; false when it is not a tile number.
bool udimOrigin(int udim, int& u, int& v);

class COmbrixBaker;

// The terms of the point-in-triangle test that depend on the triangle
// alone: corner i0 (A) and the edges from it to i1 (b) and i2 (c), with
// r = 1 / (b x c). The weights come from 2D cross products, whose rounding
// error grows with the triangle's thinness and not with its square, as
// the dot-product (Gram) form does. A triangle whose area is negligible
// next to its longest edge has r = NaN, which no point passes, in every
// lookup structure alike.
struct UVTriangle {
  float ax, ay, bx, by, cx, cy, r;
};

// Twice the area over the longest edge squared at or below this, a UV
// triangle counts as without area: its height is under 1e-4 of its length.
// Collinear corners (a T-junction) land here however rounding left them.
constexpr float kNegligibleUVShape = 1e-4f;

UVTriangle prepareUVTriangle(const AtPoint2& a, const AtPoint2& b, const AtPoint2& c);
UVTriangle prepareUVTriangle(const std::vector<AtPoint2>& uvs, const IndexTriple& t);

// Whether (u, v) lies on the triangle, within kTolerance (in weight units),
// with the weights of its corners i2 (gamma) and i1 (beta).
inline bool testUVTriangle(const UVTriangle& t, float u, float v, float& gamma, float& beta);
// Whether (u, v) lies inside the triangle with every weight at least `margin`.
inline bool insideUVTriangle(const UVTriangle& t, float u, float v, float margin);

// A uniform grid over the UV unit square of the baked tile. Each cell lists,
// in ascending order, the triangles whose widened UV box touches it; the
// cells of the outer rows and columns also stand for everything beyond the
// square. The lists are stored one after another (cellStart[k] to
// cellStart[k + 1] in `entries`).
//
// The entries are bounded: where UV triangles are large next to the cells
// or overlap (stacked, mirrored, instanced shells), a triangle lands in many
// cells, so a grid whose entries would pass entryBudget() is built coarser
// instead. Answers do not depend on the resolution, only speed does.
class CUVGrid {
 public:
  // Cells per side: never fewer than kMinResolution (the adaptive grid may
  // go down to one cell when its entries demand it), never more than
  // kMaxResolution.
  static constexpr unsigned kMinResolution = 8;
  static constexpr unsigned kMaxResolution = 1024;
  // The margin by which a triangle's UV box is widened when it is filed.
  static constexpr float kBoxMargin = 0.001f;
  // Points this far outside a triangle (in weight units) still count as on it.
  static constexpr float kTolerance = 0.00001f;
  // Entries allowed: this many per triangle (the adaptive grid of a layout
  // without overlaps files about 15), plus an allowance: a little for the
  // adaptive grid, so that its size follows the mesh, more for a grid_size
  // that the user chose (a million entries are 4 MB).
  static constexpr uint64_t kEntriesPerTriangle = 32;
  static constexpr uint64_t kAdaptiveAllowance = 4096;
  static constexpr uint64_t kGridAllowance = uint64_t(1) << 20;

  // The grid that grid_size asks for, over the baker's prepared UV
  // triangles. A size above the bound, or one whose entries would pass the
  // budget, is logged and reduced.
  CUVGrid(const COmbrixBaker* baker, int gridSize);

  // A grid whose resolution follows the mesh (adaptiveResolution), with each
  // triangle filed under a margin scaled to its own size, just enough to
  // hold every point that the test admits (see the .cpp).
  static std::unique_ptr<CUVGrid> makeAdaptive(const COmbrixBaker* baker);

  // The triangle whose UV image contains (u, v): its number, the weight
  // gamma of its corner i2 and beta of its corner i1. Among several, the
  // lowest-numbered. False when none.
  bool findTriangle(float u, float v, float& gamma, float& beta, unsigned& triangle) const;
  // How many triangles (0, 1 or 2: it stops at two) hold (u, v) with every
  // weight at least `margin`.
  unsigned countInside(float u, float v, float margin) const;

  unsigned getResolution() const { return resolution; }
  // A copy of the list of cell (i, j): column i along U, row j along V.
  std::vector<uint32_t> cell(unsigned i, unsigned j) const;
  size_t entryCount() const { return entries.size(); }
  // Heap bytes of the cell lists.
  size_t memoryBytes() const {
    return (cellStart.capacity() + entries.capacity()) * sizeof(uint32_t);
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
  // The most entries a grid over `triangles` triangles may hold.
  static uint64_t entryBudget(size_t triangles, bool adaptive) {
    return kEntriesPerTriangle * triangles + (adaptive ? kAdaptiveAllowance : kGridAllowance);
  }

 private:
  struct Range {
    unsigned iLo, iHi, jLo, jHi;
  };
  CUVGrid(const COmbrixBaker* baker, unsigned resolution, unsigned minimum, bool marginBySize);
  Range rangeOf(uint32_t t, unsigned cellsPerSide) const;
  uint64_t entriesAt(unsigned cellsPerSide) const;
  // Lowers `resolution` (not below `minimum`) until the entries fit the budget.
  void fitBudget(unsigned minimum);
  void build();
  unsigned cellOf(float scaled) const;

  unsigned triangleCount;
  unsigned resolution;
  const COmbrixBaker* baker;
  bool marginBySize;
  std::vector<uint32_t> cellStart;  // R * R + 1 offsets into entries
  std::vector<uint32_t> entries;
};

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

// Fills in what the renderer lets a mesh leave out, as the renderer reads
// it: no nsides means triangles (three vidxs each); no uvidxs means uvlist
// is indexed by vidxs, and no nidxs that nlist is, each of which must then
// hold one element per vertex. Throws std::runtime_error naming the lists
// when they do not fit that reading.
void completeMeshLists(MeshLists& mesh);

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
// for every triangle the indices of its corners in each list. Lookups are in
// the UV square of one UDIM tile (1001 unless set).
class COmbrixBaker {
 public:
  // Reads the polygon mesh node `mesh`; grid_size, acc_type and udim come
  // from the bake camera `camera`. Throws std::runtime_error with the reason.
  COmbrixBaker(const AtNode* mesh, const AtNode* camera);
  // The same from lists already read.
  COmbrixBaker(MeshLists mesh, int gridSize, UVAccel accel = UVAccel::Grid,
               int udim = kFirstUdim);
  ~COmbrixBaker();
  COmbrixBaker(const COmbrixBaker&) = delete;
  COmbrixBaker& operator=(const COmbrixBaker&) = delete;

  static void* operator new(size_t size);
  static void operator delete(void* p);

  // Looks up tile `udim` from now on (its square is the UV unit square of
  // every query); rebuilds the lookup. Throws std::runtime_error when
  // `udim` is not a tile number.
  void setTile(int udim);
  int getTile() const { return tile; }

  // The world-space point and unit normal at (u, v); false, with both set
  // to zero, when no triangle carries that UV.
  bool getPositionAndNormal(const AtPoint2& uv, AtPoint& position, AtVector& normal) const;
  // The same for a bake ray to aim at: a point that lies within a hair
  // (kBorderInset of the mesh's size) of its triangle's edge, or just
  // beyond it within the test's tolerance, is pulled that hair inside, so
  // that the ray meets the triangle also where the edge is an open border.
  // With dPdu and dPdv, also how the position moves per unit of u and of v
  // on that triangle (the inverse of its UV layout; zero where the layout
  // is degenerate).
  bool getBakePoint(const AtPoint2& uv, AtPoint& position, AtVector& normal,
                    AtVector* dPdu = nullptr, AtVector* dPdv = nullptr) const;
  // The lookup itself, through the grid or, without one, over every triangle.
  bool findTriangle(float u, float v, float& gamma, float& beta, unsigned& triangle) const;

  // The texel centres of a width x height bake of the tile that lie inside
  // two or more triangles (overlapping UV shells), each weight at least
  // kOverlapMargin so that points on an edge two neighbours share do not
  // count. Counted on `threads` threads (0: one per core).
  uint64_t countOverlappedTexels(int width, int height, int threads = 0) const;
  static constexpr float kOverlapMargin = 1e-3f;
  // The pull of getBakePoint, relative to the largest coordinate of the mesh.
  static constexpr float kBorderInset = 2e-6f;

  std::vector<AtPoint> positions;
  std::vector<IndexTriple> positionTriangles;
  std::vector<AtVector> normals;
  std::vector<IndexTriple> normalTriangles;
  std::vector<AtPoint2> uvs;
  std::vector<IndexTriple> uvTriangles;
  uint32_t triangleCount = 0;
  // Per triangle, its test terms in the tile's coordinates (the lookup
  // structures and the triangle-by-triangle search share them).
  std::vector<UVTriangle> uvTests;
  // Per triangle, the least weight of each corner in getBakePoint.
  struct Inset {
    float w[3];
  };
  std::vector<Inset> insets;
  std::unique_ptr<CUVGrid> grid;  // null with UVAccel::Null

 private:
  // Consumes the lists of `mesh`.
  void build(MeshLists& mesh);
  void buildLookup();
  bool interpolate(float gamma, float beta, unsigned t, AtPoint& position, AtVector& normal) const;
  void uvDerivatives(unsigned t, AtVector& dPdu, AtVector& dPdv) const;

  int gridSize = 16;
  UVAccel accel = UVAccel::Grid;
  int tile = kFirstUdim;
};

// ---------------------------------------------------------------------------
// The lookup, inline: it runs for every camera sample.
// ---------------------------------------------------------------------------

inline bool testUVTriangle(const UVTriangle& t, float u, float v, float& gamma, float& beta) {
  const float px = u - t.ax, py = v - t.ay;
  const float g = (t.bx * py - t.by * px) * t.r;
  const float be = (px * t.cy - py * t.cx) * t.r;
  // A NaN fails every comparison; one branch for the three.
  if ((g >= -CUVGrid::kTolerance) & (be >= -CUVGrid::kTolerance) &
      (g + be <= 1.0f + CUVGrid::kTolerance)) {
    gamma = g;
    beta = be;
    return true;
  }
  return false;
}

inline bool insideUVTriangle(const UVTriangle& t, float u, float v, float margin) {
  const float px = u - t.ax, py = v - t.ay;
  const float g = (t.bx * py - t.by * px) * t.r;
  const float be = (px * t.cy - py * t.cx) * t.r;
  return (g >= margin) & (be >= margin) & (g + be <= 1.0f - margin);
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
  const size_t k = cellIndex(u) + static_cast<size_t>(cellIndex(v)) * resolution;
  const uint32_t* it = entries.data() + cellStart[k];
  const uint32_t* end = entries.data() + cellStart[k + 1];
  const UVTriangle* t0 = baker->uvTests.data();
  for (; it != end; ++it) {
    if (testUVTriangle(t0[*it], u, v, gamma, beta)) {
      triangle = *it;
      return true;
    }
  }
  return false;
}

inline bool COmbrixBaker::findTriangle(float u, float v, float& gamma, float& beta,
                                       unsigned& triangle) const {
  if (grid) return grid->findTriangle(u, v, gamma, beta, triangle);
  const UVTriangle* t0 = uvTests.data();
  for (uint32_t t = 0; t < triangleCount; ++t) {
    if (testUVTriangle(t0[t], u, v, gamma, beta)) {
      triangle = t;
      return true;
    }
  }
  return false;
}

inline bool COmbrixBaker::interpolate(float gamma, float beta, unsigned t, AtPoint& position,
                                      AtVector& normal) const {
  const float w0 = 1.0f - gamma - beta, w1 = beta, w2 = gamma;
  const IndexTriple& pt = positionTriangles[t];
  const IndexTriple& nt = normalTriangles[t];
  position = positions[pt.i0] * w0 + positions[pt.i1] * w1 + positions[pt.i2] * w2;
  normal = normals[nt.i0] * w0 + normals[nt.i1] * w1 + normals[nt.i2] * w2;
  normal = AiV3Normalize(normal);
  return true;
}

inline bool COmbrixBaker::getPositionAndNormal(const AtPoint2& uv, AtPoint& position,
                                               AtVector& normal) const {
  position = AtPoint{0.0f, 0.0f, 0.0f};
  normal = AtVector{0.0f, 0.0f, 0.0f};
  float gamma = 0.0f, beta = 0.0f;
  unsigned t = 0;
  if (!findTriangle(uv.x, uv.y, gamma, beta, t)) return false;
  return interpolate(gamma, beta, t, position, normal);
}

inline void COmbrixBaker::uvDerivatives(unsigned t, AtVector& dPdu, AtVector& dPdv) const {
  dPdu = dPdv = AtVector{0.0f, 0.0f, 0.0f};
  const IndexTriple& pt = positionTriangles[t];
  const IndexTriple& ut = uvTriangles[t];
  const AtPoint2 t0 = uvs[ut.i0], t1 = uvs[ut.i1], t2 = uvs[ut.i2];
  const float du1 = t1.x - t0.x, dv1 = t1.y - t0.y, du2 = t2.x - t0.x, dv2 = t2.y - t0.y;
  const float det = du1 * dv2 - dv1 * du2;
  if (det == 0.0f) return;
  const AtPoint p0 = positions[pt.i0];
  const AtVector e1 = positions[pt.i1] - p0, e2 = positions[pt.i2] - p0;
  const float inv = 1.0f / det;
  const AtVector a = (e1 * dv2 - e2 * dv1) * inv, b = (e2 * du1 - e1 * du2) * inv;
  if (AiIsFinite(a) && AiIsFinite(b)) {
    dPdu = a;
    dPdv = b;
  }
}

inline bool COmbrixBaker::getBakePoint(const AtPoint2& uv, AtPoint& position, AtVector& normal,
                                       AtVector* dPdu, AtVector* dPdv) const {
  position = AtPoint{0.0f, 0.0f, 0.0f};
  normal = AtVector{0.0f, 0.0f, 0.0f};
  float gamma = 0.0f, beta = 0.0f;
  unsigned t = 0;
  if (!findTriangle(uv.x, uv.y, gamma, beta, t)) return false;
  if (dPdu && dPdv) uvDerivatives(t, *dPdu, *dPdv);
  const Inset& in = insets[t];
  float w[3] = {1.0f - gamma - beta, beta, gamma};
  if ((w[0] < in.w[0]) | (w[1] < in.w[1]) | (w[2] < in.w[2])) {
    for (int k = 0; k < 3; ++k) w[k] = std::max(w[k], in.w[k]);
    const float sum = w[0] + w[1] + w[2];
    gamma = w[2] / sum;
    beta = w[1] / sum;
  }
  return interpolate(gamma, beta, t, position, normal);
}

}  // namespace ombrix

// COmbrixBaker: reading the baked mesh into world-space triangles; CUVGrid:
// finding the triangle that carries a UV.
#include "OmbrixBaker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "arnold_utils.h"

namespace ombrix {

// ---------------------------------------------------------------------------
// The UV test and the grid
// ---------------------------------------------------------------------------

UVTriangle prepareUVTriangle(const std::vector<AtPoint2>& uvs, const IndexTriple& t) {
  const AtPoint2 a = uvs[t.i0], b = uvs[t.i1], c = uvs[t.i2];
  UVTriangle p;
  p.ax = a.x;
  p.ay = a.y;
  p.cx = c.x - a.x;
  p.cy = c.y - a.y;
  p.bx = b.x - a.x;
  p.by = b.y - a.y;
  p.dcc = p.cx * p.cx + p.cy * p.cy;
  p.dcb = p.cx * p.bx + p.cy * p.by;
  p.dbb = p.bx * p.bx + p.by * p.by;
  const float den = p.dcc * p.dbb - p.dcb * p.dcb;
  if (den == 0.0f) {
    // No area in UV space: never passes.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    p.dcc = p.dcb = p.dbb = p.r = nan;
  } else {
    p.r = 1.0f / den;
  }
  return p;
}

unsigned CUVGrid::resolutionFor(int gridSize) {
  if (gridSize <= static_cast<int>(kMinResolution)) return kMinResolution;
  return std::min(static_cast<unsigned>(gridSize), kMaxResolution);
}

unsigned CUVGrid::adaptiveResolution(size_t triangles, float uvArea) {
  if (triangles == 0) return kMinResolution;
  // The layout covers uvArea of the square, so R * R * uvArea cells share
  // the triangles.
  double area = uvArea;
  if (!(area > 0.0) || area > 1.0) area = 1.0;
  const double r = std::ceil(std::sqrt(static_cast<double>(triangles) /
                                       (static_cast<double>(kAdaptiveTrianglesPerCell) * area)));
  if (!(r > kMinResolution)) return kMinResolution;
  if (r >= kMaxResolution) return kMaxResolution;
  return static_cast<unsigned>(r);
}

CUVGrid::CUVGrid(const COmbrixBaker* owner, int gridSize)
    : CUVGrid(owner, resolutionFor(gridSize), false) {
  if (gridSize > static_cast<int>(kMaxResolution))
    AiMsgWarning("[OmbrixBaker] grid_size %d is above the limit of %u; using %u", gridSize,
                 kMaxResolution, resolution);
}

CUVGrid::CUVGrid(const COmbrixBaker* owner, unsigned cellsPerSide, bool marginBySize)
    : triangleCount(owner->triangleCount), resolution(cellsPerSide), baker(owner) {
  build(marginBySize);
}

std::unique_ptr<CUVGrid> CUVGrid::makeAdaptive(const COmbrixBaker* owner) {
  // The part of the unit square that the triangles' UVs span.
  float lo[2] = {1.0f, 1.0f}, hi[2] = {0.0f, 0.0f};
  for (const IndexTriple& t : owner->uvTriangles) {
    for (uint32_t k : {t.i0, t.i1, t.i2}) {
      const AtPoint2 p = owner->uvs[k];
      lo[0] = std::min(lo[0], p.x);
      hi[0] = std::max(hi[0], p.x);
      lo[1] = std::min(lo[1], p.y);
      hi[1] = std::max(hi[1], p.y);
    }
  }
  float area = 1.0f;
  const float w = std::min(hi[0], 1.0f) - std::max(lo[0], 0.0f);
  const float h = std::min(hi[1], 1.0f) - std::max(lo[1], 0.0f);
  if (w > 0.0f && h > 0.0f) area = w * h;
  return std::unique_ptr<CUVGrid>(
      new CUVGrid(owner, adaptiveResolution(owner->triangleCount, area), true));
}

// Each triangle is filed in every cell that its widened UV box touches.
// The grid of grid_size widens by a fixed kBoxMargin. The adaptive grid
// widens each box by 1e-4 of its own extent plus 1e-6: the test admits
// points at most 3 * kTolerance of the extent beyond the box, so every
// point the test admits still finds the triangle in its cell (and answers
// match the other structures), while small triangles on a fine grid are
// not filed in many cells around them.
void CUVGrid::build(bool marginBySize) {
  const size_t ncells = static_cast<size_t>(resolution) * resolution;
  cells.assign(ncells, std::vector<uint32_t>());
  tests.resize(triangleCount);
  for (uint32_t t = 0; t < triangleCount; ++t)
    tests[t] = prepareUVTriangle(baker->uvs, baker->uvTriangles[t]);
  const float rf = static_cast<float>(resolution);
  const std::vector<AtPoint2>& uv = baker->uvs;
  const std::vector<IndexTriple>& tris = baker->uvTriangles;

  struct Range {
    unsigned iLo, iHi, jLo, jHi;
  };
  auto rangeOf = [&](const IndexTriple& t) {
    const AtPoint2 a = uv[t.i0], b = uv[t.i1], c = uv[t.i2];
    const float minU = std::min(std::min(a.x, b.x), c.x), maxU = std::max(std::max(a.x, b.x), c.x);
    const float minV = std::min(std::min(a.y, b.y), c.y), maxV = std::max(std::max(a.y, b.y), c.y);
    float mu = kBoxMargin, mv = kBoxMargin;
    if (marginBySize) {
      mu = 1e-4f * (maxU - minU) + 1e-6f;
      mv = 1e-4f * (maxV - minV) + 1e-6f;
    }
    return Range{cellOf((minU - mu) * rf), cellOf((maxU + mu) * rf) + 1, cellOf((minV - mv) * rf),
                 cellOf((maxV + mv) * rf) + 1};
  };

  // Two passes: count, give every list its room, then fill in ascending
  // triangle order.
  std::vector<uint32_t> counts(ncells, 0);
  for (uint32_t t = 0; t < triangleCount; ++t) {
    const Range r = rangeOf(tris[t]);
    for (unsigned i = r.iLo; i < r.iHi; ++i)
      for (unsigned j = r.jLo; j < r.jHi; ++j) ++counts[i + static_cast<size_t>(j) * resolution];
  }
  for (size_t k = 0; k < ncells; ++k) cells[k].reserve(counts[k]);
  for (uint32_t t = 0; t < triangleCount; ++t) {
    const Range r = rangeOf(tris[t]);
    for (unsigned i = r.iLo; i < r.iHi; ++i)
      for (unsigned j = r.jLo; j < r.jHi; ++j)
        cells[i + static_cast<size_t>(j) * resolution].push_back(t);
  }
}

// ---------------------------------------------------------------------------
// Mesh checks and triangulation
// ---------------------------------------------------------------------------

uint64_t fanTriangleCount(const std::vector<unsigned>& nsides) {
  uint64_t n = 0;
  for (unsigned s : nsides)
    if (s >= 3) n += s - 2;
  return n;
}

namespace {

uint64_t cornerCount(const std::vector<unsigned>& nsides) {
  uint64_t n = 0;
  for (unsigned s : nsides) n += s;
  return n;
}

void checkCorners(const char* idxName, const std::vector<unsigned>& idx, uint64_t corners,
                  const char* listName, size_t listSize) {
  if (idx.size() < corners)
    throw std::runtime_error(std::string("Mesh is inconsistent: ") + idxName + " has " +
                             std::to_string(idx.size()) + " indices but the polygons have " +
                             std::to_string(corners) + " corners");
  for (size_t c = 0; c < corners; ++c)
    if (idx[c] >= listSize)
      throw std::runtime_error(std::string("Mesh is inconsistent: ") + idxName + "[" +
                               std::to_string(c) + "] = " + std::to_string(idx[c]) +
                               " is out of range (" + listName + " has " +
                               std::to_string(listSize) + " elements)");
}

}  // namespace

void checkMeshLists(const MeshLists& m) {
  const uint64_t corners = cornerCount(m.nsides);
  checkCorners("vidxs", m.vidxs, corners, "vlist", m.vlist.size());
  if (!m.nlist.empty()) checkCorners("nidxs", m.nidxs, corners, "nlist", m.nlist.size());
  checkCorners("uvidxs", m.uvidxs, corners, "uvlist", m.uvlist.size());
}

AtVector faceNormal(const AtPoint& p0, const AtPoint& p1, const AtPoint& p2) {
  return AiV3Normalize(AiV3Cross(p1 - p0, p2 - p1));
}

// ---------------------------------------------------------------------------
// COmbrixBaker
// ---------------------------------------------------------------------------

void* COmbrixBaker::operator new(size_t size) {
  void* p = AiMalloc_func(size, __FILE__, __LINE__, "COmbrixBaker::operator new");
  if (!p) throw std::bad_alloc();
  return p;
}

void COmbrixBaker::operator delete(void* p) {
  AiFree_func(p, __FILE__, __LINE__, "COmbrixBaker::operator delete");
}

COmbrixBaker::COmbrixBaker(const AtNode* mesh, const AtNode* camera) {
  if (!AiNodeIs(mesh, "polymesh")) throw std::runtime_error("Object is not a polymesh");
  MeshLists m;
  readArnoldArray(m.nsides, mesh, "nsides");

  // Positions, without a warning when there are none.
  const AtArray* vlist = AiNodeGetArray(mesh, "vlist");
  const unsigned nv = AiArrayGetNumElements(vlist);
  m.vlist.resize(nv);
  for (unsigned i = 0; i < nv; ++i) m.vlist[i] = AiArrayGetPntFunc(vlist, i, __FILE__, __LINE__);

  const AtArray* nlist = AiNodeGetArray(mesh, "nlist");
  const bool hasNormals = AiArrayGetNumElements(nlist) > 0;
  if (hasNormals) readArnoldArray(m.nlist, nlist);

  const AtArray* uvlist = AiNodeGetArray(mesh, "uvlist");
  if (!uvlist || AiArrayGetNumElements(uvlist) == 0)
    throw std::runtime_error("No UV is available!");
  readArnoldArray(m.uvlist, uvlist);

  // One index per polygon corner; nidxs is read even without normals.
  readArnoldArray(m.vidxs, mesh, "vidxs");
  readArnoldArray(m.nidxs, mesh, "nidxs");
  readArnoldArray(m.uvidxs, mesh, "uvidxs");

  const AtArray* matrix = AiNodeGetArray(mesh, "matrix");
  if (matrix && AiArrayGetNumElements(matrix) > 0) {
    m.hasMatrix = true;
    m.matrix = AiArrayGetMtxFunc(matrix, 0, __FILE__, __LINE__);  // motion keys unused
  }

  const int gridSize = AiNodeGetInt(camera, "grid_size");
  int accel = AiNodeGetInt(camera, "acc_type");
  if (accel < static_cast<int>(UVAccel::Null) || accel > static_cast<int>(UVAccel::Adaptive))
    accel = static_cast<int>(UVAccel::Grid);
  build(m, gridSize, static_cast<UVAccel>(accel));
}

COmbrixBaker::COmbrixBaker(MeshLists mesh, int gridSize, UVAccel accel) {
  if (mesh.uvlist.empty()) throw std::runtime_error("No UV is available!");
  build(mesh, gridSize, accel);
}

COmbrixBaker::~COmbrixBaker() = default;

void COmbrixBaker::build(MeshLists& m, int gridSize, UVAccel accel) {
  // A mesh that does not hold together is refused before anything reads
  // through its indices; this also bounds the triangle count by the
  // length of vidxs.
  checkMeshLists(m);
  triangleCount = static_cast<uint32_t>(fanTriangleCount(m.nsides));

  const bool hasNormals = !m.nlist.empty();
  positions = std::move(m.vlist);
  uvs = std::move(m.uvlist);
  if (hasNormals) {
    normals = std::move(m.nlist);
  } else {
    normals.reserve(triangleCount);
  }
  positionTriangles.reserve(triangleCount);
  normalTriangles.reserve(triangleCount);
  uvTriangles.reserve(triangleCount);

  // Fan triangulation around each polygon's first corner.
  size_t o = 0;
  for (unsigned n : m.nsides) {
    for (size_t i = 0; i + 3 <= n; ++i) {
      const size_t c1 = o + i + 1, c2 = o + i + 2;
      positionTriangles.push_back({m.vidxs[o], m.vidxs[c1], m.vidxs[c2]});
      if (hasNormals) {
        normalTriangles.push_back({m.nidxs[o], m.nidxs[c1], m.nidxs[c2]});
      } else {
        const IndexTriple& p = positionTriangles.back();
        const uint32_t k = static_cast<uint32_t>(normals.size());
        normals.push_back(faceNormal(positions[p.i0], positions[p.i1], positions[p.i2]));
        normalTriangles.push_back({k, k, k});
      }
      uvTriangles.push_back({m.uvidxs[o], m.uvidxs[c1], m.uvidxs[c2]});
    }
    o += n;
  }

  // World space. Normals go through the inverse transpose of the matrix,
  // which keeps them perpendicular to the surface under a non-uniform scale
  // (for rotations, translations and uniform scales it is the matrix
  // itself, up to length); a singular matrix has none and uses itself.
  if (m.hasMatrix && !AiM4IsIdentity(&m.matrix)) {
    for (AtPoint& p : positions) AiM4PointByMatrixMult(&p, &m.matrix, &p);
    AtMatrix inverse, normalMatrix;
    if (AiM4Invert(&m.matrix, &inverse))
      AiM4Transpose(&inverse, &normalMatrix);
    else
      normalMatrix = m.matrix;
    for (AtVector& n : normals) {
      AiM4VectorByMatrixMult(&n, &normalMatrix, &n);
      n = AiV3Normalize(n);
    }
  }

  switch (accel) {
    case UVAccel::Null: grid.reset(); break;
    case UVAccel::Adaptive: grid = CUVGrid::makeAdaptive(this); break;
    case UVAccel::Grid:
    default: grid.reset(new CUVGrid(this, gridSize)); break;
  }
}

}  // namespace ombrix

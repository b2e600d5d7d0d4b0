// COmbrixBaker: reading the baked mesh into world-space triangles; CUVGrid:
// finding the triangle that carries a UV.
#include "OmbrixBaker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "arnold_utils.h"

namespace ombrix {

// ---------------------------------------------------------------------------
// The UV test and the grid
// ---------------------------------------------------------------------------

bool udimOrigin(int udim, int& u, int& v) {
  if (udim < kFirstUdim || udim > kLastUdim) return false;
  u = (udim - kFirstUdim) % 10;
  v = (udim - kFirstUdim) / 10;
  return true;
}

UVTriangle prepareUVTriangle(const AtPoint2& a, const AtPoint2& b, const AtPoint2& c) {
  UVTriangle p;
  p.ax = a.x;
  p.ay = a.y;
  p.bx = b.x - a.x;
  p.by = b.y - a.y;
  p.cx = c.x - a.x;
  p.cy = c.y - a.y;
  const float det = p.bx * p.cy - p.by * p.cx;
  const float ex = c.x - b.x, ey = c.y - b.y;
  const float longest = std::max(std::max(p.bx * p.bx + p.by * p.by, p.cx * p.cx + p.cy * p.cy),
                                 ex * ex + ey * ey);
  // Without area next to its size (or with corners that are not finite):
  // the weights would be rounding noise, so the triangle never passes.
  if (!(std::fabs(det) > kNegligibleUVShape * longest) || !std::isfinite(longest))
    p.r = std::numeric_limits<float>::quiet_NaN();
  else
    p.r = 1.0f / det;
  return p;
}

UVTriangle prepareUVTriangle(const std::vector<AtPoint2>& uvs, const IndexTriple& t) {
  return prepareUVTriangle(uvs[t.i0], uvs[t.i1], uvs[t.i2]);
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
    : CUVGrid(owner, resolutionFor(gridSize), kMinResolution, false) {
  if (gridSize > static_cast<int>(kMaxResolution))
    AiMsgWarning("[OmbrixBaker] grid_size %d is above the limit of %u; using %u", gridSize,
                 kMaxResolution, std::min(resolutionFor(gridSize), kMaxResolution));
  if (resolution < resolutionFor(gridSize))
    AiMsgWarning("[OmbrixBaker] grid_size %u would file the UV triangles %llu times (they are "
                 "large next to its cells, or overlap); using %u x %u cells",
                 resolutionFor(gridSize),
                 static_cast<unsigned long long>(entriesAt(resolutionFor(gridSize))), resolution,
                 resolution);
}

CUVGrid::CUVGrid(const COmbrixBaker* owner, unsigned cellsPerSide, unsigned minimum,
                 bool bySize)
    : triangleCount(owner->triangleCount), resolution(cellsPerSide), baker(owner),
      marginBySize(bySize) {
  fitBudget(minimum);
  build();
}

std::unique_ptr<CUVGrid> CUVGrid::makeAdaptive(const COmbrixBaker* owner) {
  // The part of the unit square that the usable triangles' UVs span.
  float lo[2] = {1.0f, 1.0f}, hi[2] = {0.0f, 0.0f};
  size_t usable = 0;
  for (const UVTriangle& t : owner->uvTests) {
    if (std::isnan(t.r)) continue;
    ++usable;
    const float us[3] = {t.ax, t.ax + t.bx, t.ax + t.cx}, vs[3] = {t.ay, t.ay + t.by, t.ay + t.cy};
    for (int k = 0; k < 3; ++k) {
      lo[0] = std::min(lo[0], us[k]);
      hi[0] = std::max(hi[0], us[k]);
      lo[1] = std::min(lo[1], vs[k]);
      hi[1] = std::max(hi[1], vs[k]);
    }
  }
  float area = 1.0f;
  const float w = std::min(hi[0], 1.0f) - std::max(lo[0], 0.0f);
  const float h = std::min(hi[1], 1.0f) - std::max(lo[1], 0.0f);
  if (w > 0.0f && h > 0.0f) area = w * h;
  return std::unique_ptr<CUVGrid>(new CUVGrid(owner, adaptiveResolution(usable, area), 1, true));
}

// Each triangle is filed in every cell that its widened UV box touches.
// The grid of grid_size widens by a fixed kBoxMargin. The adaptive grid
// widens each box by 1e-4 of its own extent plus 1e-6: the test admits
// points at most 3 * kTolerance of the extent beyond the box, so every
// point the test admits still finds the triangle in its cell (and answers
// match the other structures), while small triangles on a fine grid are
// not filed in many cells around them. Triangles without area are filed
// nowhere: no point passes their test.
CUVGrid::Range CUVGrid::rangeOf(uint32_t t, unsigned cellsPerSide) const {
  const UVTriangle& p = baker->uvTests[t];
  if (std::isnan(p.r)) return Range{0, 0, 0, 0};
  const float bu = p.ax + p.bx, cu = p.ax + p.cx, bv = p.ay + p.by, cv = p.ay + p.cy;
  const float minU = std::min(std::min(p.ax, bu), cu), maxU = std::max(std::max(p.ax, bu), cu);
  const float minV = std::min(std::min(p.ay, bv), cv), maxV = std::max(std::max(p.ay, bv), cv);
  float mu = kBoxMargin, mv = kBoxMargin;
  if (marginBySize) {
    mu = 1e-4f * (maxU - minU) + 1e-6f;
    mv = 1e-4f * (maxV - minV) + 1e-6f;
  }
  const float rf = static_cast<float>(cellsPerSide);
  auto cellAt = [&](float x) -> unsigned {
    const float scaled = x * rf;
    if (!(scaled >= 1.0f)) return 0;
    if (scaled >= rf) return cellsPerSide - 1;
    return static_cast<unsigned>(scaled);
  };
  return Range{cellAt(minU - mu), cellAt(maxU + mu) + 1, cellAt(minV - mv), cellAt(maxV + mv) + 1};
}

uint64_t CUVGrid::entriesAt(unsigned cellsPerSide) const {
  uint64_t n = 0;
  for (uint32_t t = 0; t < triangleCount; ++t) {
    const Range r = rangeOf(t, cellsPerSide);
    n += static_cast<uint64_t>(r.iHi - r.iLo) * (r.jHi - r.jLo);
  }
  return n;
}

// A triangle's entries grow with the square of R once its box spans
// several cells, so each step scales R by the square root of what is over
// and rounds down; small triangles keep a few entries each at any R.
void CUVGrid::fitBudget(unsigned minimum) {
  const uint64_t budget = entryBudget(triangleCount, marginBySize);
  uint64_t n = entriesAt(resolution);
  while (n > budget && resolution > minimum) {
    const double scale = std::sqrt(static_cast<double>(budget) / static_cast<double>(n));
    unsigned next = static_cast<unsigned>(static_cast<double>(resolution) * scale);
    next = std::max(minimum, std::min(next, resolution - 1));
    resolution = next;
    n = entriesAt(resolution);
  }
  if (n > std::numeric_limits<uint32_t>::max())
    throw std::runtime_error("the UV lookup would need more than 2^32 entries");
}

void CUVGrid::build() {
  const size_t ncells = static_cast<size_t>(resolution) * resolution;
  // Two passes: count, turn the counts into offsets, then fill in
  // ascending triangle order, so every list comes out ascending.
  cellStart.assign(ncells + 1, 0);
  for (uint32_t t = 0; t < triangleCount; ++t) {
    const Range r = rangeOf(t, resolution);
    for (unsigned j = r.jLo; j < r.jHi; ++j)
      for (unsigned i = r.iLo; i < r.iHi; ++i) ++cellStart[i + static_cast<size_t>(j) * resolution + 1];
  }
  for (size_t k = 0; k < ncells; ++k) cellStart[k + 1] += cellStart[k];
  entries.assign(cellStart[ncells], 0);
  std::vector<uint32_t> next(cellStart.begin(), cellStart.end() - 1);
  for (uint32_t t = 0; t < triangleCount; ++t) {
    const Range r = rangeOf(t, resolution);
    for (unsigned j = r.jLo; j < r.jHi; ++j)
      for (unsigned i = r.iLo; i < r.iHi; ++i)
        entries[next[i + static_cast<size_t>(j) * resolution]++] = t;
  }
}

std::vector<uint32_t> CUVGrid::cell(unsigned i, unsigned j) const {
  const size_t k = i + static_cast<size_t>(j) * resolution;
  return std::vector<uint32_t>(entries.begin() + cellStart[k], entries.begin() + cellStart[k + 1]);
}

unsigned CUVGrid::countInside(float u, float v, float margin) const {
  const size_t k = cellIndex(u) + static_cast<size_t>(cellIndex(v)) * resolution;
  const UVTriangle* t0 = baker->uvTests.data();
  unsigned n = 0;
  for (uint32_t e = cellStart[k]; e < cellStart[k + 1]; ++e)
    if (insideUVTriangle(t0[entries[e]], u, v, margin) && ++n == 2) break;
  return n;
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

void completeMeshLists(MeshLists& m) {
  if (m.nsides.empty() && !m.vidxs.empty()) {
    if (m.vidxs.size() % 3 != 0)
      throw std::runtime_error("Mesh is inconsistent: nsides is empty and vidxs has " +
                               std::to_string(m.vidxs.size()) +
                               " indices, not a multiple of 3");
    m.nsides.assign(m.vidxs.size() / 3, 3);
  }
  if (cornerCount(m.nsides) == 0) return;  // nothing to index
  auto byVertex = [&](std::vector<unsigned>& idx, const char* idxName, size_t count,
                      const char* listName, const char* what) {
    if (!idx.empty() || count == 0) return;
    if (count != m.vlist.size())
      throw std::runtime_error(std::string("Mesh is inconsistent: ") + idxName +
                               " is empty and " + listName + " has " + std::to_string(count) +
                               " " + what + " for " + std::to_string(m.vlist.size()) +
                               " vertices");
    idx = m.vidxs;
  };
  byVertex(m.uvidxs, "uvidxs", m.uvlist.size(), "uvlist", "UVs");
  byVertex(m.nidxs, "nidxs", m.nlist.size(), "nlist", "normals");
}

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

  gridSize = AiNodeGetInt(camera, "grid_size");
  int a = AiNodeGetInt(camera, "acc_type");
  if (a < static_cast<int>(UVAccel::Null) || a > static_cast<int>(UVAccel::Adaptive))
    a = static_cast<int>(UVAccel::Grid);
  accel = static_cast<UVAccel>(a);
  if (AiNodeEntryLookUpParameter(AiNodeGetNodeEntry(camera), "udim"))
    tile = AiNodeGetInt(camera, "udim");
  build(m);
}

COmbrixBaker::COmbrixBaker(MeshLists mesh, int size, UVAccel structure, int udim)
    : gridSize(size), accel(structure), tile(udim) {
  if (mesh.uvlist.empty()) throw std::runtime_error("No UV is available!");
  build(mesh);
}

COmbrixBaker::~COmbrixBaker() = default;

namespace {

std::string notATile(int udim) {
  return "udim " + std::to_string(udim) + " is not a tile number (" + std::to_string(kFirstUdim) +
         " to " + std::to_string(kLastUdim) + ")";
}

}  // namespace

void COmbrixBaker::build(MeshLists& m) {
  int tu = 0, tv = 0;
  if (!udimOrigin(tile, tu, tv)) throw std::runtime_error(notATile(tile));
  // The renderer's reading of lists a mesh may leave out, then a mesh that
  // does not hold together is refused before anything reads through its
  // indices; this also bounds the triangle count by the length of vidxs.
  completeMeshLists(m);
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

  // How far getBakePoint pulls a point in from each edge: the distance
  // kBorderInset * (largest coordinate) over the triangle's height above
  // that edge, in weight units; at most a third, for triangles so small
  // that the distance would cross them.
  float scale = 0.0f;
  for (const AtPoint& p : positions)
    scale = std::max(scale, std::max(std::fabs(p.x), std::max(std::fabs(p.y), std::fabs(p.z))));
  const float inset = kBorderInset * (std::isfinite(scale) ? scale : 0.0f);
  insets.resize(triangleCount);
  for (uint32_t t = 0; t < triangleCount; ++t) {
    const IndexTriple& pt = positionTriangles[t];
    const AtPoint p[3] = {positions[pt.i0], positions[pt.i1], positions[pt.i2]};
    const float twiceArea = AiV3Length(AiV3Cross(p[1] - p[0], p[2] - p[0]));
    for (int k = 0; k < 3; ++k) {
      // Corner k's weight measures the distance from the opposite edge.
      const float edge = AiV3Length(p[(k + 2) % 3] - p[(k + 1) % 3]);
      float w = twiceArea > 0.0f ? inset * edge / twiceArea : 0.0f;
      if (!(w <= 1.0f / 3.0f)) w = twiceArea > 0.0f ? 1.0f / 3.0f : 0.0f;
      insets[t].w[k] = w;
    }
  }

  buildLookup();
}

void COmbrixBaker::setTile(int udim) {
  int tu = 0, tv = 0;
  if (!udimOrigin(udim, tu, tv)) throw std::runtime_error(notATile(udim));
  tile = udim;
  buildLookup();
}

// The UV test terms in the tile's coordinates: the tile's corner moves to
// (0, 0). Subtracting a whole number from a UV within a tile or so of it
// is exact, so the tile's triangles test the same as in tile 1001.
void COmbrixBaker::buildLookup() {
  int tu = 0, tv = 0;
  udimOrigin(tile, tu, tv);
  const float ou = static_cast<float>(tu), ov = static_cast<float>(tv);
  grid.reset();
  uvTests.resize(triangleCount);
  for (uint32_t t = 0; t < triangleCount; ++t) {
    const IndexTriple& k = uvTriangles[t];
    const AtPoint2 a{uvs[k.i0].x - ou, uvs[k.i0].y - ov};
    const AtPoint2 b{uvs[k.i1].x - ou, uvs[k.i1].y - ov};
    const AtPoint2 c{uvs[k.i2].x - ou, uvs[k.i2].y - ov};
    uvTests[t] = prepareUVTriangle(a, b, c);
  }
  switch (accel) {
    case UVAccel::Null: break;
    case UVAccel::Adaptive: grid = CUVGrid::makeAdaptive(this); break;
    case UVAccel::Grid:
    default: grid.reset(new CUVGrid(this, gridSize)); break;
  }
}

uint64_t COmbrixBaker::countOverlappedTexels(int width, int height, int threads) const {
  if (width <= 0 || height <= 0 || triangleCount == 0) return 0;
  // Any structure gives the same answer; the adaptive grid gives it fastest.
  std::unique_ptr<CUVGrid> own;
  const CUVGrid* g = grid.get();
  if (accel != UVAccel::Adaptive || !g) {
    own = CUVGrid::makeAdaptive(this);
    g = own.get();
  }
  auto rows = [&](int y0, int y1) {
    uint64_t n = 0;
    for (int y = y0; y < y1; ++y) {
      const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(height);
      for (int x = 0; x < width; ++x) {
        const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(width);
        n += g->countInside(u, v, kOverlapMargin) >= 2;
      }
    }
    return n;
  };
  // Rows in bands, one thread each; the sum is the same whatever the split.
  unsigned workers = threads > 0 ? static_cast<unsigned>(threads) : std::thread::hardware_concurrency();
  workers = std::max(1u, std::min({workers, 64u, static_cast<unsigned>(height)}));
  if (static_cast<uint64_t>(width) * height < (uint64_t(1) << 16)) workers = 1;
  std::vector<uint64_t> counts(workers, 0);
  std::vector<std::thread> pool;
  const int band = (height + static_cast<int>(workers) - 1) / static_cast<int>(workers);
  for (unsigned k = 1; k < workers; ++k) {
    const int y0 = static_cast<int>(k) * band, y1 = std::min(height, y0 + band);
    if (y0 >= y1) break;
    try {
      pool.emplace_back([&counts, &rows, k, y0, y1] { counts[k] = rows(y0, y1); });
    } catch (const std::system_error&) {
      counts[k] = rows(y0, y1);  // no thread to be had: count it here
    }
  }
  counts[0] = rows(0, std::min(height, band));
  for (std::thread& t : pool) t.join();
  uint64_t n = 0;
  for (uint64_t c : counts) n += c;
  return n;
}

}  // namespace ombrix

// The bake camera: reading the mesh (fan triangulation, face normals, world
// transform, consistency checks), the UV grid and its lookup, the camera's
// set-up failures and rays, and baking through a render: the round trip
// through the image node and the example scene on the command line.
#include <OpenImageIO/imageio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "OmbrixBaker.h"
#include "node_library.h"
#include "ombrix_bake.h"
#include "bake_test_support.h"
#include "test_support.h"

using bake_testing::BakeSession;
using bake_testing::bakerOf;
using bake_testing::readRGBA;
using bake_testing::removeWithDir;
using bake_testing::runRenderer;
using bake_testing::tempPath;
using ombrix::COmbrixBaker;
using ombrix::CUVGrid;
using ombrix::IndexTriple;
using ombrix::MeshLists;
using ombrix::UVAccel;
using testing_support::CommandResult;
using testing_support::pixel;
using testing_support::Session;
using testing_support::vecNear;

namespace {

// Several tests compare the whole list of logged problems with this text, so it has to match the
// camera's message character for character.
const char* const kEmptyListWarning = "[readArnoldArray] Trying to read an empty vector!";
// The trailing space belongs to the message, because the reason thrown by the baker is appended
// directly after it.
const char* const kInitPrefix = "[OmbrixBaker] Exception caught at Node Initialize ";

// Order counts as well as content, since a triangle's position in the list is its number. The size
// test comes first so that want[i] stays in range in the loop.
bool sameTriples(const std::vector<IndexTriple>& got, const std::vector<IndexTriple>& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i].i0 != want[i].i0 || got[i].i1 != want[i].i1 || got[i].i2 != want[i].i2)
      return false;
  return true;
}

// Used only in failure messages: the two triangles of a quad print as "(0,1,2)(0,2,3)".
std::string triplesText(const std::vector<IndexTriple>& t) {
  std::string s;
  for (const IndexTriple& x : t)
    s += "(" + std::to_string(x.i0) + "," + std::to_string(x.i1) + "," + std::to_string(x.i2) +
         ")";
  return s;
}

// A quad from (x0, y0) to (x1, y1) at height z, UVs (0, 0) to (1, 1).
MeshLists quadLists(float x0, float y0, float x1, float y1, float z = 0.0f) {
  // The corners run counter-clockwise seen from +z when x0 < x1 and y0 < y1, so the face normal is
  // +z. nlist and nidxs stay empty, which makes the baker compute face normals itself. Position
  // and UV indices are kept in separate lists, so a test can damage one without the other.
  MeshLists m;
  m.nsides = {4};
  m.vidxs = {0, 1, 2, 3};
  m.vlist = {{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}};
  m.uvidxs = {0, 1, 2, 3};
  m.uvlist = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  return m;
}

// One triangle whose corners i0, i1, i2 have UVs (0, 0), (1, 0), (0, 1) and
// positions P = (u, v, 0).
MeshLists unitTriangle() {
  MeshLists m;
  m.nsides = {3};
  m.vidxs = {0, 1, 2};
  m.vlist = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  m.uvidxs = {0, 1, 2};
  m.uvlist = {{0, 0}, {1, 0}, {0, 1}};
  return m;
}

// Points are row vectors here, so the offset sits in row 3 of the matrix: translation(1, 2, 3)
// takes the origin to (1, 2, 3).
AtMatrix translation(float x, float y, float z) {
  AtMatrix m = AI_M4_IDENTITY;
  m.data[3][0] = x;
  m.data[3][1] = y;
  m.data[3][2] = z;
  return m;
}

AtMatrix scale(float x, float y, float z) {
  AtMatrix m = AI_M4_IDENTITY;
  m.data[0][0] = x;
  m.data[1][1] = y;
  m.data[2][2] = z;
  return m;
}

// Calls the camera's CreateRay directly through its method table, without a render. The origin is
// preset to -7 and the weight to 1, so a weight of 0 or a correct origin in the result must have
// been written by the camera and can't be left over from the set-up. Screen coordinates run from
// -1 to 1, with u = (sx + 1) / 2 and v = (sy + 1) / 2.
AtCameraOutput bakeRay(const AtNode* cam, float sx, float sy) {
  const auto* m = static_cast<const AtCameraNodeMethods*>(ombrix::OmbrixBakeMethods->dmethods);
  AtCameraInput in{};
  in.sx = sx;
  in.sy = sy;
  AtCameraOutput out{};
  out.origin = AtPoint{-7.0f, -7.0f, -7.0f};
  out.dir = AtVector{0.0f, 0.0f, -1.0f};
  out.weight = 1.0f;
  m->CreateRay(cam, &in, &out, 0);
  return out;
}

// A label absent from the table counts as 0 bytes held, so callers can compare with 0 whether or
// not the label was ever used.
long long heldUnder(const std::string& label) {
  const auto held = host::heldMemoryByLabel();
  const auto it = held.find(label);
  return it == held.end() ? 0 : it->second;
}

// Every pixel uncovered: what an inert camera renders.
::testing::AssertionResult emptyImage(const host::Image& img) {
  // The comparison is exact and includes alpha. The reported index counts floats, four to a pixel:
  // index 9 is the green value of pixel 2.
  for (size_t i = 0; i < img.rgba.size(); ++i)
    if (img.rgba[i] != 0.0f) return ::testing::AssertionFailure() << "value at " << i;
  return ::testing::AssertionSuccess();
}

// The mesh has no nlist and no nidxs, so each successful camera set-up on it logs
// kEmptyListWarning once. Tests that count warnings on this mesh include that one. The shader
// outputs the position P.
const char* const kQuadMesh =
    "polymesh { name mesh nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3\n"
    "  vlist 4 1 POINT -1 -1 0  1 -1 0  1 1 0  -1 1 0\n"
    "  uvidxs 4 1 UINT 0 1 2 3 uvlist 4 1 POINT2 0 0 1 0 1 1 0 1 shader st }\n"
    "shading_state { name st variable \"P\" }\n";

// The camera is named cam, which the tests rely on when they look the node up. camParams goes into
// the camera's block as it stands, so an empty string leaves input_object unset, and rest supplies
// the mesh and its shader.
std::string bakeScene(const std::string& camParams, const std::string& rest,
                      bool preserve = true, int res = 4) {
  return "options { xres " + std::to_string(res) + " yres " + std::to_string(res) +
         " camera cam preserve_scene_data " + (preserve ? "on" : "off") + " }\n" +
         "ombrix_bake { name cam " + camParams + " }\n" + rest;
}

// ---- mesh loading --------------------------------------------------------------------

TEST(BakerMesh, FanTriangulationNumbersTrianglesByPolygonThenFan) {
  // want lists the position triples only. The expected UV and normal triples are derived from it
  // further down by adding 100 and 200.
  struct Case {
    const char* what;
    std::vector<unsigned> nsides, vidxs;
    std::vector<IndexTriple> want;
  };
  const Case cases[] = {
      {"pentagon", {5}, {0, 1, 2, 3, 4}, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}},
      {"quad then triangle", {4, 3}, {10, 11, 12, 13, 20, 21, 22},
       {{10, 11, 12}, {10, 12, 13}, {20, 21, 22}}},
      {"two corners, then a triangle two corners on", {2, 3}, {7, 8, 1, 2, 3}, {{1, 2, 3}}},
      {"none, one and two corners make nothing", {0, 1, 2, 3}, {9, 9, 9, 4, 5, 6}, {{4, 5, 6}}},
      {"no polygons", {}, {}, {}},
  };
  // Polygons with fewer than three corners yield no triangle but still use up their indices. With
  // nsides {2, 3} and vidxs {7, 8, 1, 2, 3}, the triangle starts at entry 2 and is (1, 2, 3); if
  // the skipped polygon did not advance the position, it would come out as (7, 8, 1).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MeshLists m;
    m.nsides = c.nsides;
    m.vidxs = c.vidxs;
    // The lists are just long enough for the index checks to pass: the largest vertex index used
    // is 22, so UV indices reach 122 and normal indices 222, below the sizes 25, 130 and 230.
    m.vlist.assign(25, AtPoint{0, 0, 0});
    for (size_t i = 0; i < m.vlist.size(); ++i) m.vlist[i] = {float(i), float(i * i % 7), 1.0f};
    // UVs and normals follow their own index lists, offset so that each
    // triple shows which list it came from.
    for (unsigned v : c.vidxs) {
      m.uvidxs.push_back(v + 100);
      m.nidxs.push_back(v + 200);
    }
    m.uvlist.assign(130, AtPoint2{0, 0});
    m.nlist.assign(230, AtVector{0, 0, 1});
    COmbrixBaker b(m, 16);
    EXPECT_EQ(b.triangleCount, c.want.size());
    EXPECT_TRUE(sameTriples(b.positionTriangles, c.want)) << triplesText(b.positionTriangles);
    std::vector<IndexTriple> uv, n;
    for (const IndexTriple& t : c.want) {
      uv.push_back({t.i0 + 100, t.i1 + 100, t.i2 + 100});
      n.push_back({t.i0 + 200, t.i1 + 200, t.i2 + 200});
    }
    EXPECT_TRUE(sameTriples(b.uvTriangles, uv)) << triplesText(b.uvTriangles);
    EXPECT_TRUE(sameTriples(b.normalTriangles, n)) << triplesText(b.normalTriangles);
  }
}

// The expected normal is the normalised cross product of the edges. For the tilted case, (1, 0, 1)
// x (0, 1, 0) = (-1, 0, 1), which normalises to (-0.7071, 0, 0.7071). Triangles without area must
// give a zero vector, where dividing by a zero length would give NaN.
TEST(BakerMesh, WithoutNormalsEachTriangleGetsItsUnitFaceNormal) {
  struct Case {
    const char* what;
    AtPoint p0, p1, p2;
    AtVector want;
  };
  const Case cases[] = {
      {"counter-clockwise in xy", {0, 0, 0}, {2, 0, 0}, {0, 3, 0}, {0, 0, 1}},
      {"clockwise in xy", {0, 0, 0}, {0, 3, 0}, {2, 0, 0}, {0, 0, -1}},
      {"tilted", {0, 0, 0}, {1, 0, 1}, {0, 1, 0}, {-0.70710678f, 0, 0.70710678f}},
      {"collinear", {0, 0, 0}, {1, 1, 1}, {3, 3, 3}, {0, 0, 0}},
      {"coincident", {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {0, 0, 0}},
  };
  // All of them in one mesh: triangle t gets normal t.
  MeshLists m;
  for (const Case& c : cases) {
    // k is the first vertex of this triangle, taken before its three points are appended. All
    // triangles share UV entries 0 to 2, since only their positions matter here.
    const unsigned k = static_cast<unsigned>(m.vlist.size());
    m.nsides.push_back(3);
    m.vlist.insert(m.vlist.end(), {c.p0, c.p1, c.p2});
    for (unsigned i = 0; i < 3; ++i) {
      m.vidxs.push_back(k + i);
      m.uvidxs.push_back(i);
    }
  }
  m.uvlist = {{0, 0}, {1, 0}, {0, 1}};
  COmbrixBaker b(m, 8);
  // This has to stop the test on failure, because the loop below indexes both normals and cases by
  // triangle number.
  ASSERT_EQ(b.normals.size(), std::size(cases));
  for (uint32_t t = 0; t < b.triangleCount; ++t) {
    SCOPED_TRACE(cases[t].what);
    EXPECT_TRUE(vecNear(b.normals[t], cases[t].want, 1e-5f));
    // A computed normal is stored once per triangle, so all three corners of triangle t refer to
    // entry t.
    EXPECT_TRUE(sameTriples({b.normalTriangles[t]}, {{t, t, t}}));
  }
}

// Non-uniform scale is the case that tells a proper normal transform from a plain vector one.
// Under scale(2, 1, 1) the edge (-1, 1, 0) becomes (-2, 1, 0). Moving the normal (1, 1, 0) like a
// direction gives (2, 1, 0), whose dot product with that edge is -3. The inverse transpose gives
// (0.5, 1, 0), whose dot product is 0.
TEST(BakerMesh, WorldTransformMovesPointsAndKeepsNormalsPerpendicular) {
  // A triangle in the plane x + y = 1, with a given (unnormalised) normal
  // along that plane's normal, and the same triangle without normals.
  const AtPoint p0{1, 0, 0}, p1{0, 1, 0}, p2{1, 0, 1};
  struct Case {
    const char* what;
    bool hasMatrix;
    AtMatrix m;
  };
  AtMatrix rot = AI_M4_IDENTITY;  // 90 degrees about z: x -> y, y -> -x
  rot.data[0][0] = 0;
  rot.data[0][1] = 1;
  rot.data[1][0] = -1;
  rot.data[1][1] = 0;
  // Setting row 3 after the scale adds the offset of 4 along x unscaled, so a point (1, 0, 0) goes
  // to (7, 0, 0).
  AtMatrix mixed = scale(3, 0.5f, 2);
  mixed.data[3][0] = 4;
  const Case cases[] = {
      {"no matrix", false, AI_M4_IDENTITY}, {"identity", true, AI_M4_IDENTITY},
      {"translation", true, translation(1, 2, 3)}, {"uniform scale", true, scale(2, 2, 2)},
      {"rotation", true, rot}, {"non-uniform scale", true, scale(2, 1, 1)},
      {"non-uniform scale and translation", true, mixed},
  };
  for (const Case& c : cases) {
    for (bool given : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (given ? ", given normals" : ", face normals"));
      MeshLists m = unitTriangle();
      m.vlist = {p0, p1, p2};
      if (given) {
        // The length is deliberately not 1, so the checks below can tell a normal that was left
        // alone from one that was transformed and normalised.
        m.nlist = {{2, 2, 0}};
        m.nidxs = {0, 0, 0};
      }
      m.hasMatrix = c.hasMatrix;
      m.matrix = c.m;
      COmbrixBaker b(m, 8);
      const AtPoint src[3] = {p0, p1, p2};
      for (int i = 0; i < 3; ++i) {
        AtPoint want;
        AiM4PointByMatrixMult(&want, &c.m, &src[i]);
        EXPECT_TRUE(vecNear(b.positions[i], want, 1e-5f));
        // Without a matrix, or with an identity one, positions must come through bit for bit, so
        // this compares exactly on top of the tolerance check above.
        if (!c.hasMatrix || AiM4IsIdentity(&c.m)) {
          EXPECT_TRUE(b.positions[i] == src[i]);
        }
      }
      // Entry 0 serves both variants: it is the single given normal in one and the face normal of
      // triangle 0 in the other.
      const AtVector n = b.normals[0];
      if (given && (!c.hasMatrix || AiM4IsIdentity(&c.m))) {
        // Untouched, length and all.
        EXPECT_TRUE(n == (AtVector{2, 2, 0}));
        continue;
      }
      EXPECT_NEAR(AiV3Length(n), 1.0f, 1e-6f);
      // Perpendicular to the world-space edges, on the side the object-space
      // normal points to (the given normal points the right-hand rule's way,
      // and none of these matrices mirrors). Unit length, perpendicular and
      // on that side leaves one answer.
      EXPECT_NEAR(AiV3Dot(n, b.positions[1] - b.positions[0]), 0.0f, 1e-5f);
      EXPECT_NEAR(AiV3Dot(n, b.positions[2] - b.positions[0]), 0.0f, 1e-5f);
      // In object space this cross product is (-1, 1, 0) x (1, -1, 1) = (1, 1, 0), the same side
      // as the given normal (2, 2, 0). The sign test therefore holds for given and computed
      // normals alike.
      const AtVector face = AiV3Normalize(
          AiV3Cross(b.positions[1] - b.positions[0], b.positions[2] - b.positions[1]));
      EXPECT_GT(AiV3Dot(n, face), 0.0f);
    }
  }
}

// The messages are compared whole, so they pin which check reports first. With an empty vlist, for
// example, the complaint is about vidxs[0], the first index that can't be resolved.
TEST(BakerMesh, InconsistentMeshesAreRefusedWithTheListAndTheIndex) {
  struct Case {
    const char* what;
    // Each function changes a quad that was valid before, so the expected message can only come
    // from that one change. The lambdas capture nothing, which is what lets them convert to plain
    // function pointers.
    void (*breakIt)(MeshLists&);
    const char* message;
  };
  const Case cases[] = {
      {"vertex index out of range", [](MeshLists& m) { m.vidxs[2] = 4; },
       "Mesh is inconsistent: vidxs[2] = 4 is out of range (vlist has 4 elements)"},
      {"vidxs short", [](MeshLists& m) { m.vidxs.pop_back(); },
       "Mesh is inconsistent: vidxs has 3 indices but the polygons have 4 corners"},
      {"no positions", [](MeshLists& m) { m.vlist.clear(); },
       "Mesh is inconsistent: vidxs[0] = 0 is out of range (vlist has 0 elements)"},
      {"normal index out of range",
       [](MeshLists& m) {
         m.nlist = {{0, 0, 1}};
         m.nidxs = {0, 0, 0, 1};
       },
       "Mesh is inconsistent: nidxs[3] = 1 is out of range (nlist has 1 elements)"},
      {"normals without nidxs, not one per vertex", [](MeshLists& m) { m.nlist = {{0, 0, 1}}; },
       "Mesh is inconsistent: nidxs is empty and nlist has 1 normals for 4 vertices"},
      {"UVs without uvidxs, not one per vertex",
       [](MeshLists& m) {
         m.uvidxs.clear();
         m.uvlist.pop_back();
       },
       "Mesh is inconsistent: uvidxs is empty and uvlist has 3 UVs for 4 vertices"},
      {"no nsides and vidxs not in threes", [](MeshLists& m) { m.nsides.clear(); },
       "Mesh is inconsistent: nsides is empty and vidxs has 4 indices, not a multiple of 3"},
      {"UV index out of range", [](MeshLists& m) { m.uvidxs[1] = 99; },
       "Mesh is inconsistent: uvidxs[1] = 99 is out of range (uvlist has 4 elements)"},
      {"a corner count far beyond the lists", [](MeshLists& m) { m.nsides = {0xFFFFFFFFu}; },
       "Mesh is inconsistent: vidxs has 4 indices but the polygons have 4294967295 corners"},
  };
  // When nsides is empty, vidxs is taken as a plain list of triangles, hence the demand for a
  // multiple of 3. The row with 0xFFFFFFFF corners checks that the total is compared and printed
  // without wrapping round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MeshLists m = quadLists(0, 0, 1, 1);
    c.breakIt(m);
    try {
      COmbrixBaker b(m, 16);
      // Reached only if the constructor returns normally. An exception of a type other than
      // runtime_error is not caught here and fails the test as well.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Entries past the corners are never read, so they need not be valid.
  MeshLists extra = quadLists(0, 0, 1, 1);
  // The quad uses four corners, so this fifth entry lies past the end of what the polygons reach.
  // Index 1000 would be refused if it were checked.
  extra.vidxs.push_back(1000);
  extra.uvidxs.push_back(1000);
  EXPECT_NO_THROW(COmbrixBaker(extra, 16));
}

// ---- the grid and the lookup ---------------------------------------------------------

TEST(UVGrid, ResolutionFollowsGridSizeWithinItsBounds) {
  // Sizes below 8, negative ones included, are raised to 8 without a word, while sizes above 1024
  // are cut to 1024 with a warning. The rows sit on both sides of each bound.
  struct Case {
    int gridSize;
    unsigned want;
    bool warned;
  };
  const Case cases[] = {{3, 8, false},      {8, 8, false},      {-5, 8, false},
                        {9, 9, false},      {16, 16, false},    {1024, 1024, false},
                        {1025, 1024, true}, {1 << 30, 1024, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gridSize);
    Session s(false);
    // A small triangle: few entries at any resolution, so the entry budget
    // does not come into it.
    MeshLists m = unitTriangle();
    // The UV box is 0.05 wide, or about 0.052 once widened. Even at 1024 cells a side it covers
    // some 54 x 54 cells, roughly 3,000 entries.
    m.uvlist = {{0.2f, 0.2f}, {0.25f, 0.2f}, {0.2f, 0.25f}};
    COmbrixBaker b(m, c.gridSize);
    // The following lines dereference the grid, so a null pointer has to end the test here.
    ASSERT_NE(b.grid, nullptr);
    EXPECT_EQ(b.grid->getResolution(), c.want);
    EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "[OmbrixBaker] grid_size " +
                                               std::to_string(c.gridSize) +
                                               " is above the limit of 1024; using 1024"),
              c.warned ? 1 : 0);
  }
}

// With ten cells, 0.55 scales to 5.5 and truncates to 5, while 1.0 scales to 10 and is clamped to
// 9. Converting infinity, NaN or 1e30 to an integer is undefined in C++, so cellIndex has to
// settle such values before any conversion. NaN goes to cell 0.
TEST(UVGrid, CellSelectionTruncatesAndClampsToTheBorderCells) {
  COmbrixBaker b(quadLists(0, 0, 1, 1), 10);
  const CUVGrid& g = *b.grid;
  struct Case {
    float x;
    unsigned want;
  };
  const float below1 = std::nextafter(1.0f, 0.0f);
  const Case cases[] = {{0.0f, 0},    {0.05f, 0},        {0.1f, 1},        {0.55f, 5},
                        {below1, 9},  {1.0f, 9},         {1.5f, 9},        {-0.3f, 0},
                        {-2.0f, 0},   {1e30f, 9},        {-1e30f, 0},
                        {std::numeric_limits<float>::infinity(), 9},
                        {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(g.cellIndex(c.x), c.want);
  }
}

TEST(UVGrid, FilesEachTriangleInTheCellsOfItsWidenedBoxInAscendingOrder) {
  // Triangle 0 spans u 0.2..0.3, v 0.2..0.3 on an 8 x 8 grid (cells of
  // 0.125): widened by 0.001 it touches column and row 1 and 2. Triangle 1
  // touches the cell edge at 0.5 from below and is filed beyond it too.
  // Triangle 2 lies wholly beyond the square and sits in the corner cell.
  MeshLists m;
  m.nsides = {3, 3, 3};
  // Every corner uses the same position, because filing depends on UVs alone.
  m.vidxs = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  m.vlist = {{0, 0, 0}};
  m.uvidxs = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  m.uvlist = {{0.2f, 0.2f}, {0.3f, 0.2f}, {0.2f, 0.3f},
              {0.40f, 0.40f}, {0.4995f, 0.40f}, {0.40f, 0.45f},
              {1.5f, 1.5f}, {1.7f, 1.5f}, {1.5f, 1.9f}};
  COmbrixBaker b(m, 8);
  const CUVGrid& g = *b.grid;
  // Cells are stored here row by row, column i of row j at i + j * 8, so the whole grid can be
  // compared and stray entries show up too.
  std::vector<std::vector<uint32_t>> want(64);
  // 0.199 * 8 = 1.59 and 0.301 * 8 = 2.41 give cells 1 to 2 on both axes. Cell (2, 2) starts at
  // (0.25, 0.25), where it only touches the hypotenuse u + v = 0.5, yet the triangle is expected
  // there because filing goes by the box and not by the exact shape.
  for (unsigned i = 1; i <= 2; ++i)
    for (unsigned j = 1; j <= 2; ++j) want[i + j * 8].push_back(0);
  // Widened, the right end is 0.5005, and 0.5005 * 8 = 4.004 falls in column 4. In v the box runs
  // from 0.399 to 0.451, which stays in row 3.
  for (unsigned i = 3; i <= 4; ++i) want[i + 3 * 8].push_back(1);
  want[7 + 7 * 8].push_back(2);
  for (unsigned j = 0; j < 8; ++j)
    for (unsigned i = 0; i < 8; ++i) {
      SCOPED_TRACE("cell " + std::to_string(i) + "," + std::to_string(j));
      EXPECT_EQ(g.cell(i, j), want[i + j * 8]);
    }
  // A triangle beyond the square is found only from where its UVs reach.
  float gamma, beta;
  unsigned t = 99;
  // Both points are clamped to or fall in cell (7, 7), where triangle 2 is filed. The weight test
  // then decides: (1.55, 1.55) gives weights 0.25 and 0.125 and hits, while (0.99, 0.99) lies
  // outside the triangle.
  EXPECT_TRUE(b.findTriangle(1.55f, 1.55f, gamma, beta, t));
  EXPECT_EQ(t, 2u);
  EXPECT_FALSE(b.findTriangle(0.99f, 0.99f, gamma, beta, t));
}

// The rows bracket the tolerance: a weight of -0.000005 still counts as inside and -0.0001 does
// not. Beyond the hypotenuse it is the third weight that goes negative: at (0.5000025, 0.5000025)
// it is 1 - 1.000005 = -0.000005.
TEST(UVGrid, LookupWeightsAndTolerance) {
  // Corners i0, i1, i2 at UVs (0, 0), (1, 0), (0, 1): beta is u, gamma is v.
  struct Case {
    const char* what;
    float u, v;
    bool found;
  };
  const Case cases[] = {
      {"inside", 0.2f, 0.5f, true},
      {"on corner i0", 0.0f, 0.0f, true},
      {"on the hypotenuse", 0.5f, 0.5f, true},
      {"0.000005 beyond the u = 0 edge", -0.000005f, 0.5f, true},
      {"0.0001 beyond the u = 0 edge", -0.0001f, 0.5f, false},
      {"0.000005 beyond the v = 0 edge", 0.5f, -0.000005f, true},
      {"0.0001 beyond the v = 0 edge", 0.5f, -0.0001f, false},
      {"0.000005 beyond the hypotenuse", 0.5000025f, 0.5000025f, true},
      {"0.0001 beyond the hypotenuse", 0.50005f, 0.50005f, false},
      {"far outside", 0.9f, 0.9f, false},
      {"NaN", std::numeric_limits<float>::quiet_NaN(), 0.5f, false},
  };
  // Each structure only narrows down the candidates, so every row must have the same outcome with
  // all three.
  for (UVAccel accel : {UVAccel::Grid, UVAccel::Adaptive, UVAccel::Null}) {
    COmbrixBaker b(unitTriangle(), 16, accel);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", acc_type " + std::to_string(int(accel)));
      // The start values can't pass for a real answer: weights of -1 and triangle 99 would fail
      // the checks below if a hit did not write them.
      float gamma = -1, beta = -1;
      unsigned t = 99;
      EXPECT_EQ(b.findTriangle(c.u, c.v, gamma, beta, t), c.found);
      AtPoint p;
      AtVector n;
      EXPECT_EQ(b.getPositionAndNormal({c.u, c.v}, p, n), c.found);
      // A miss must still write its outputs. p and n are uninitialised before the call, so
      // getPositionAndNormal has to set both to zero itself.
      if (!c.found) {
        EXPECT_TRUE(p == AI_V3_ZERO);
        EXPECT_TRUE(n == AI_V3_ZERO);
        continue;
      }
      EXPECT_EQ(t, 0u);
      EXPECT_NEAR(beta, c.u, 1e-6f);
      EXPECT_NEAR(gamma, c.v, 1e-6f);
      EXPECT_TRUE(vecNear(p, AtPoint{c.u, c.v, 0.0f}, 1e-6f));  // may extrapolate a little
      EXPECT_TRUE(n == (AtVector{0, 0, 1}));
    }
  }
}

// The weights at (0.2, 0.5) are 0.3 for i0, 0.2 for i1 (beta) and 0.5 for i2 (gamma). Each vertex
// lies on its own axis, so swapped weights would show: P = (0.3 * 10, 0.2 * 20, 0.5 * 30) = (3, 4,
// 15). The blended normal (0.3, 0.2, 0.5) is about 0.62 long and must be normalised again.
TEST(UVGrid, WorkedExampleWeightsInterpolatePositionAndNormal) {
  MeshLists m = unitTriangle();
  m.vlist = {{10, 0, 0}, {0, 20, 0}, {0, 0, 30}};
  m.nlist = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  m.nidxs = {0, 1, 2};
  COmbrixBaker b(m, 16);
  float gamma, beta;
  unsigned t;
  ASSERT_TRUE(b.findTriangle(0.2f, 0.5f, gamma, beta, t));
  EXPECT_FLOAT_EQ(beta, 0.2f);
  EXPECT_FLOAT_EQ(gamma, 0.5f);
  EXPECT_FLOAT_EQ(1.0f - gamma - beta, 0.3f);
  AtPoint p;
  AtVector n;
  ASSERT_TRUE(b.getPositionAndNormal({0.2f, 0.5f}, p, n));
  EXPECT_TRUE(vecNear(p, AtPoint{3.0f, 4.0f, 15.0f}, 1e-5f));
  EXPECT_TRUE(vecNear(n, AiV3Normalize(AtVector{0.3f, 0.2f, 0.5f}), 1e-5f));
}

// The lowest triangle number wins a tie, so a degenerate triangle that passed the weight test
// would hide triangle 2. A UV area of zero must rule it out before its weights are used, since
// dividing by that area gives infinity or NaN.
TEST(UVGrid, DegenerateUVTrianglesAreNeverReturned) {
  // Triangle 0 has collinear UVs, triangle 1 coincident ones, both on top
  // of triangle 2, which is found instead.
  MeshLists m;
  m.nsides = {3, 3, 3};
  m.vidxs = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  m.vlist = {{0, 0, 0}};
  m.uvidxs = {0, 1, 2, 3, 3, 3, 4, 5, 6};
  m.uvlist = {{0.1f, 0.1f}, {0.5f, 0.5f}, {0.9f, 0.9f}, {0.5f, 0.5f},
              {0, 0},       {1, 0},       {0, 1}};
  for (UVAccel accel : {UVAccel::Grid, UVAccel::Adaptive, UVAccel::Null}) {
    COmbrixBaker b(m, 16, accel);
    float gamma, beta;
    unsigned t = 99;
    // All three points lie on the line of triangle 0. The last one, (0.5, 0.5), is also the single
    // UV point of triangle 1 and lies on the hypotenuse of triangle 2.
    for (float x : {0.1f, 0.3f, 0.5f}) {
      ASSERT_TRUE(b.findTriangle(x, x, gamma, beta, t));
      EXPECT_EQ(t, 2u);
    }
  }
}

// Quads numbered in order across a strip; triangles 2k and 2k + 1 share the
// diagonal of quad k, and quads share their sides.
MeshLists strip(int quads, float z = 0.0f) {
  MeshLists m;
  // One more column than quads. Column k adds vertex 2k at v = 0 and 2k + 1 at v = 1, which the
  // index arithmetic below depends on.
  for (int k = 0; k <= quads; ++k) {
    const float u = float(k) / float(quads);
    m.vlist.push_back({u, 0, z});
    m.vlist.push_back({u, 1, z});
    m.uvlist.push_back({u, 0});
    m.uvlist.push_back({u, 1});
  }
  for (int k = 0; k < quads; ++k) {
    // Counter-clockwise from the lower left. Quad 0 is (0, 2, 3, 1) and fans into (0, 2, 3) and
    // (0, 3, 1), so the shared diagonal runs from a to c.
    const unsigned a = 2 * k, b = 2 * k + 2, c = 2 * k + 3, d = 2 * k + 1;
    m.nsides.push_back(4);
    m.vidxs.insert(m.vidxs.end(), {a, b, c, d});
    m.uvidxs.insert(m.uvidxs.end(), {a, b, c, d});
  }
  return m;
}

// A point on a shared edge or under stacked shells belongs to several triangles. Picking the
// lowest number makes the answer independent of the cell layout and the order of the search.
TEST(UVGrid, TiesGoToTheLowestTriangleWhateverTheStructure) {
  struct Case {
    const char* what;
    MeshLists mesh;
    float u, v;
    unsigned want;
  };
  // Ten separate triangles; 3 and 8 share the edge from (0.7, 0.3) to
  // (0.3, 0.7), the others lie elsewhere. Triangle t sits at height t.
  MeshLists shared;
  auto addTriangle = [&](AtPoint2 a, AtPoint2 b, AtPoint2 c) {
    const unsigned k = static_cast<unsigned>(shared.uvlist.size());
    // Integer division on purpose: each triangle adds three entries, so k / 3 is its number, here
    // used as its height.
    const float z = float(k / 3);
    shared.nsides.push_back(3);
    for (AtPoint2 p : {a, b, c}) {
      shared.vlist.push_back({p.x, p.y, z});
      shared.uvlist.push_back(p);
    }
    shared.vidxs.insert(shared.vidxs.end(), {k, k + 1, k + 2});
    shared.uvidxs.insert(shared.uvidxs.end(), {k, k + 1, k + 2});
  };
  for (int t = 0; t < 10; ++t) {
    if (t == 3) {
      addTriangle({0.3f, 0.3f}, {0.7f, 0.3f}, {0.3f, 0.7f});
    } else if (t == 8) {
      addTriangle({0.7f, 0.3f}, {0.7f, 0.7f}, {0.3f, 0.7f});
    } else {
      const float u = 0.1f * float(t);
      addTriangle({u, 0.9f}, {u + 0.08f, 0.9f}, {u, 0.98f});
    }
  }
  // Two copies of the same strip stacked in UV, the second higher up.
  MeshLists stacked = strip(4);
  MeshLists upper = strip(4, 5.0f);
  const unsigned off = static_cast<unsigned>(stacked.vlist.size());
  // Only the position indices are shifted, by the 10 vertices of the first strip. The UV indices
  // stay as they are, so both copies refer to the same UV entries and overlap exactly. The lower
  // copy holds triangles 0 to 7, the upper one 8 to 15.
  for (unsigned& i : upper.vidxs) i += off;
  stacked.vlist.insert(stacked.vlist.end(), upper.vlist.begin(), upper.vlist.end());
  stacked.nsides.insert(stacked.nsides.end(), upper.nsides.begin(), upper.nsides.end());
  stacked.vidxs.insert(stacked.vidxs.end(), upper.vidxs.begin(), upper.vidxs.end());
  stacked.uvidxs.insert(stacked.uvidxs.end(), upper.uvidxs.begin(), upper.uvidxs.end());
  const Case cases[] = {
      {"middle of the shared edge", shared, 0.5f, 0.5f, 3},
      {"end of the shared edge", shared, 0.7f, 0.3f, 3},
      {"just past the edge, within the tolerance", shared, 0.5000001f, 0.5000001f, 3},
      {"inside the higher triangle", shared, 0.6f, 0.6f, 8},
      {"stacked shells, first quad", stacked, 0.1f, 0.3f, 0},
      {"stacked shells, last quad", stacked, 0.9f, 0.9f, 7},
  };
  for (const Case& c : cases) {
    // At sizes 8 and 16 the value 0.5 falls exactly on a cell edge, while at 97 it lies inside
    // cell 48. The tie must be settled the same way in both situations.
    for (auto [accel, size] : {std::pair{UVAccel::Grid, 8}, std::pair{UVAccel::Grid, 16},
                               std::pair{UVAccel::Grid, 97}, std::pair{UVAccel::Adaptive, 0},
                               std::pair{UVAccel::Null, 0}}) {
      SCOPED_TRACE(std::string(c.what) + ", acc_type " + std::to_string(int(accel)) + " size " +
                   std::to_string(size));
      COmbrixBaker b(c.mesh, size, accel);
      float gamma, beta;
      unsigned t = 99;
      ASSERT_TRUE(b.findTriangle(c.u, c.v, gamma, beta, t));
      EXPECT_EQ(t, c.want);
    }
  }
  // Every point of the stacked layout finds the lower shell (z = 0).
  COmbrixBaker b(stacked, 16);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uni(0.0f, 1.0f);
  for (int i = 0; i < 2000; ++i) {
    AtPoint p;
    AtVector n;
    ASSERT_TRUE(b.getPositionAndNormal({uni(rng), uni(rng)}, p, n));
    // The upper shell sits at z = 5, so a single wrong choice gives 5 here. Exact comparison works
    // because every corner of the lower shell has z = 0.
    ASSERT_EQ(p.z, 0.0f);
  }
}

// A bumpy sheet of n x n quads with UVs in four shells with gaps between
// them, corners jittered, plus a fifth shell laid over part of the first.
MeshLists bumpySheet(int n, unsigned seed) {
  // The generator is seeded by the caller and used in a fixed order, so equal arguments give the
  // same mesh on each run.
  MeshLists m;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> jitter(-0.3f, 0.3f);
  auto addShell = [&](float u0, float v0, float size, int cells, float z) {
    const unsigned base = static_cast<unsigned>(m.vlist.size());
    for (int j = 0; j <= cells; ++j)
      for (int i = 0; i <= cells; ++i) {
        // Border vertices stay in place, which keeps each shell a clean square with its gaps
        // intact. Inner ones move by at most 0.3 of a cell, so neighbours remain at least 0.4
        // apart along a row or column and do not change places.
        const bool inner = i > 0 && j > 0 && i < cells && j < cells;
        const float fi = float(i) + (inner ? jitter(rng) : 0.0f);
        const float fj = float(j) + (inner ? jitter(rng) : 0.0f);
        const float x = fi / float(cells), y = fj / float(cells);
        m.vlist.push_back({x, y, z + 0.2f * std::sin(6.0f * x) * std::cos(5.0f * y)});
        m.uvlist.push_back({u0 + size * x, v0 + size * y});
      }
    for (int j = 0; j < cells; ++j)
      for (int i = 0; i < cells; ++i) {
        // Rows hold cells + 1 vertices. With 30 cells, the quad at a is a, a + 1, a + 32, a + 31.
        const unsigned a = base + j * (cells + 1) + i;
        m.nsides.push_back(4);
        const unsigned q[4] = {a, a + 1, a + cells + 2, a + cells + 1};
        m.vidxs.insert(m.vidxs.end(), q, q + 4);
        m.uvidxs.insert(m.uvidxs.end(), q, q + 4);
      }
  };
  addShell(0.02f, 0.02f, 0.45f, n, 0.0f);
  addShell(0.52f, 0.02f, 0.45f, n, 1.0f);
  addShell(0.02f, 0.52f, 0.45f, n, 2.0f);
  addShell(0.52f, 0.52f, 0.47f, n, 3.0f);
  // Covers UVs 0.10 to 0.30, inside the first shell's 0.02 to 0.47. It is added last, so its
  // triangles have higher numbers and should lose to the first shell.
  addShell(0.10f, 0.10f, 0.20f, n / 2, 4.0f);
  return m;
}

TEST(UVGrid, GridAdaptiveAndNullGiveTheSameAnswers) {
  const MeshLists mesh = bumpySheet(30, 11);  // about 7,700 triangles
  Session s(false);
  // The reference for the comparison: it has no grid, so its answers can't depend on how triangles
  // are filed in cells.
  COmbrixBaker null(mesh, 0, UVAccel::Null);
  // The sizes 3 and 4000 are adjusted to the limits of 8 and 1024, so the bounds take part in the
  // comparison as well. Index 4 is the adaptive one, checked below.
  COmbrixBaker grids[] = {COmbrixBaker(mesh, 16), COmbrixBaker(mesh, 3), COmbrixBaker(mesh, 333),
                          COmbrixBaker(mesh, 4000), COmbrixBaker(mesh, 16, UVAccel::Adaptive)};
  EXPECT_EQ(null.grid, nullptr);
  EXPECT_GT(grids[4].grid->getResolution(), 16u);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uni(-0.05f, 1.05f);
  int hits = 0;
  for (int i = 0; i < 20000; ++i) {
    const float u = uni(rng), v = uni(rng);
    float g0 = 0, b0 = 0;
    unsigned t0 = 0;
    const bool f0 = null.findTriangle(u, v, g0, b0, t0);
    hits += f0;
    for (const COmbrixBaker& b : grids) {
      float g = 0, be = 0;
      unsigned t = 0;
      const bool f = b.findTriangle(u, v, g, be, t);
      ASSERT_EQ(f, f0) << u << ", " << v << " at resolution " << b.grid->getResolution();
      // After a miss there is no triangle or weight to compare.
      if (!f) continue;
      ASSERT_EQ(t, t0) << u << ", " << v << " at resolution " << b.grid->getResolution();
      // Exact equality is intended. The same triangle and the same point must go through the same
      // arithmetic, whichever structure proposed the triangle.
      ASSERT_EQ(g, g0);
      ASSERT_EQ(be, b0);
    }
  }
  // Gaps and the space beyond the square miss; most points hit.
  EXPECT_GT(hits, 12000);
  EXPECT_LT(hits, 15000);
}

// The table agrees with the square root of 4 * triangles / area, rounded up and kept within 8 to
// 1024. For 20000 triangles and area 0.25 that is sqrt(320000) = 565.7, so 566. A zero or negative
// area gives the same answer as area 1: sqrt(4000) = 63.2, so 64.
TEST(UVGrid, AdaptiveResolutionFollowsTriangleCountAndUVArea) {
  struct Case {
    size_t triangles;
    float area;
    unsigned want;
  };
  const Case cases[] = {
      {0, 1.0f, 8},          {10, 1.0f, 8},          {200, 1.0f, 29},
      {20000, 1.0f, 283},    {20000, 0.25f, 566},    {200000, 1.0f, 895},
      {1000000, 1.0f, 1024}, {100, 1e-6f, 1024},     {1000, 0.0f, 64},
      {1000, -1.0f, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.triangles) + " triangles, area " + std::to_string(c.area));
    EXPECT_EQ(CUVGrid::adaptiveResolution(c.triangles, c.area), c.want);
  }
  // Over a real mesh, a cell holds a few triangles on average where there
  // are any.
  COmbrixBaker b(bumpySheet(60, 2), 0, UVAccel::Adaptive);
  const CUVGrid& g = *b.grid;
  size_t filed = 0, occupied = 0;
  for (unsigned j = 0; j < g.getResolution(); ++j)
    for (unsigned i = 0; i < g.getResolution(); ++i) {
      filed += g.cell(i, j).size();
      // Only occupied cells enter the average. Counting the empty gaps between shells would lower
      // it and hide overcrowded cells.
      occupied += !g.cell(i, j).empty();
    }
  EXPECT_LT(double(filed) / double(occupied), 6.0);
}

// A mesh with UVs but no polygons is valid input, so construction must succeed with each structure
// and the lookup must simply report a miss.
TEST(UVGrid, MeshWithoutTrianglesMissesEverywhere) {
  MeshLists m;
  m.uvlist = {{0.5f, 0.5f}};
  for (UVAccel accel : {UVAccel::Grid, UVAccel::Adaptive, UVAccel::Null}) {
    COmbrixBaker b(m, 16, accel);
    EXPECT_EQ(b.triangleCount, 0u);
    AtPoint p;
    AtVector n;
    for (float x : {0.0f, 0.5f, 1.0f}) EXPECT_FALSE(b.getPositionAndNormal({x, x}, p, n));
  }
}

// ---- the camera ----------------------------------------------------------------------

TEST(BakeCamera, InitializeFailuresAreLoggedOnceAndLeaveTheCameraInert) {
  // The first row has two things wrong, the option and the input name, and expects only the
  // option's message, which shows that the option is tested first. Messages with kInitPrefix come
  // from exceptions caught during set-up, the others from plain checks before it.
  struct Case {
    const char* what;
    std::string scene;
    std::string message;
  };
  const Case cases[] = {
      {"option off, input names nothing",
       bakeScene("input_object \"nothing\"", kQuadMesh, false), "Preserve Scene Data is not set!"},
      {"option off, input fine", bakeScene("input_object mesh", kQuadMesh, false),
       "Preserve Scene Data is not set!"},
      {"empty input_object", bakeScene("", kQuadMesh), "The input object is not found!"},
      {"unknown input_object", bakeScene("input_object \"nothing\"", kQuadMesh),
       "The input object is not found!"},
      {"not a polymesh", bakeScene("input_object ball", "sphere { name ball }\n"),
       std::string(kInitPrefix) + "Object is not a polymesh"},
      {"no UVs",
       bakeScene("input_object tri",
                 "polymesh { name tri nsides 1 1 UINT 3 vidxs 3 1 UINT 0 1 2\n"
                 "  vlist 3 1 POINT 0 0 0 1 0 0 0 1 0 }\n"),
       std::string(kInitPrefix) + "No UV is available!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BakeSession s;
    ASSERT_TRUE(s.registered);
    ASSERT_TRUE(s.load(c.scene));
    host::Image img;
    // The error stops the render, unless options.abort_on_error is off.
    EXPECT_FALSE(host::render(&img));
    AiNodeSetBool(AiUniverseGetOptions(), "abort_on_error", false);
    ASSERT_TRUE(host::render(&img));
    EXPECT_TRUE(emptyImage(img));
    // Two renders have been asked for by now, yet the list must hold a single message, so a failed
    // set-up is not reported again by the second one.
    EXPECT_EQ(s.problems(), std::vector<std::string>{c.message});
    // The log names the node whose method wrote the message.
    EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "[ombrix_bake 'cam'] " + c.message), 1);
    const AtNode* cam = AiNodeLookUpByName("cam");
    EXPECT_EQ(bakerOf(cam), nullptr);
    // bakeRay presets the weight to 1, so the 0 shows that CreateRay copes with a camera that has
    // no baker and marks the ray as unused.
    EXPECT_EQ(bakeRay(cam, 0.0f, 0.0f).weight, 0.0f);
  }
}

// The same consistency checks as in InconsistentMeshesAreRefusedWithTheListAndTheIndex, but here
// the lists come from a scene file and the exception has to be turned into a log message by the
// camera.
TEST(BakeCamera, BrokenMeshesEndInAnInertCameraWithAClearMessage) {
  struct Case {
    const char* what;
    const char* mesh;
    const char* reason;
  };
  const Case cases[] = {
      {"vertex index out of range",
       "nsides 1 1 UINT 3 vidxs 3 1 UINT 0 1 7 vlist 3 1 POINT 0 0 0 1 0 0 0 1 0 "
       "uvidxs 3 1 UINT 0 1 2 uvlist 3 1 POINT2 0 0 1 0 0 1",
       "vidxs[2] = 7 is out of range (vlist has 3 elements)"},
      {"UVs with an empty uvidxs, not one per vertex",
       "nsides 1 1 UINT 3 vidxs 3 1 UINT 0 1 2 vlist 3 1 POINT 0 0 0 1 0 0 0 1 0 "
       "uvlist 2 1 POINT2 0 0 1 0",
       "uvidxs is empty and uvlist has 2 UVs for 3 vertices"},
      {"uvidxs shorter than the corners",
       "nsides 2 1 UINT 3 3 vidxs 6 1 UINT 0 1 2 0 2 1 vlist 3 1 POINT 0 0 0 1 0 0 0 1 0 "
       "uvidxs 3 1 UINT 0 1 2 uvlist 3 1 POINT2 0 0 1 0 0 1",
       "uvidxs has 3 indices but the polygons have 6 corners"},
      {"normal index out of range",
       "nsides 1 1 UINT 3 vidxs 3 1 UINT 0 1 2 vlist 3 1 POINT 0 0 0 1 0 0 0 1 0 "
       "nidxs 3 1 UINT 0 0 5 nlist 1 1 VECTOR 0 0 1 "
       "uvidxs 3 1 UINT 0 1 2 uvlist 3 1 POINT2 0 0 1 0 0 1",
       "nidxs[2] = 5 is out of range (nlist has 1 elements)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BakeSession s;
    ASSERT_TRUE(s.registered);
    ASSERT_TRUE(s.load(bakeScene("input_object bad",
                                 std::string("polymesh { name bad ") + c.mesh + " }\n")));
    host::Image img;
    EXPECT_FALSE(host::render(&img));
    AiNodeSetBool(AiUniverseGetOptions(), "abort_on_error", false);
    ASSERT_TRUE(host::render(&img));
    EXPECT_TRUE(emptyImage(img));
    EXPECT_EQ(s.count(AI_SEVERITY_ERROR,
                      std::string(kInitPrefix) + "Mesh is inconsistent: " + c.reason),
              1);
    // Counting the bare prefix as well shows that the expected message is the only set-up error;
    // the count above would not notice a second one with a different reason.
    EXPECT_EQ(s.count(AI_SEVERITY_ERROR, kInitPrefix), 1);
    EXPECT_EQ(bakerOf(AiNodeLookUpByName("cam")), nullptr);
    // The exception leaves the constructor after memory was obtained for the object, so this
    // checks that the memory has been given back.
    EXPECT_EQ(heldUnder("COmbrixBaker::operator new"), 0);  // nothing of it survives
  }
}

// Only empty index lists add to the count. The first row has neither nlist nor nidxs and still
// expects one warning, and the last row has no vlist or nlist either but expects four.
TEST(BakeCamera, EmptyIndexListsWarnOnceEach) {
  struct Case {
    const char* what;
    const char* mesh;
    int warnings;
    uint32_t triangles;
  };
  const Case cases[] = {
      {"no normals and no nidxs",
       "nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 vlist 4 1 POINT 0 0 0 1 0 0 1 1 0 0 1 0 "
       "uvidxs 4 1 UINT 0 1 2 3 uvlist 4 1 POINT2 0 0 1 0 1 1 0 1",
       1, 2},
      {"normals through nidxs",
       "nsides 1 1 UINT 3 vidxs 3 1 UINT 0 1 2 vlist 3 1 POINT 0 0 0 1 0 0 0 1 0 "
       "nidxs 3 1 UINT 0 0 0 nlist 1 1 VECTOR 0 0 1 "
       "uvidxs 3 1 UINT 0 1 2 uvlist 3 1 POINT2 0 0 1 0 0 1",
       0, 1},
      // nsides, vidxs, nidxs and uvidxs
      {"UVs but no polygons", "uvlist 1 1 POINT2 0.5 0.5", 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BakeSession s;
    ASSERT_TRUE(s.registered);
    ASSERT_TRUE(
        s.load(bakeScene("input_object m", std::string("polymesh { name m ") + c.mesh + " }\n")));
    ASSERT_TRUE(host::prepareScene());
    EXPECT_EQ(s.bakeMessages(), std::vector<std::string>(c.warnings, kEmptyListWarning));
    const AtNode* cam = AiNodeLookUpByName("cam");
    const COmbrixBaker* b = bakerOf(cam);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->triangleCount, c.triangles);
    // Screen (-0.5, -0.5) is UV (0.25, 0.25), which lies inside both meshes that have triangles.
    // With no triangles the baker still exists, unlike after a failed set-up, but the ray gets
    // weight 0.
    EXPECT_EQ(bakeRay(cam, -0.5f, -0.5f).weight, c.triangles > 0 ? 1.0f : 0.0f);
  }
}

TEST(BakeCamera, ScreenCornersMapToUVCornersAndRaysStartOffTheSurface) {
  // On this quad the point of UV (u, v) is (2u - 1, 2v - 1, 0) = (sx, sy, 0)
  // and the normal is +z.
  struct Corner {
    float sx, sy;
  };
  // The last entry is a point away from the symmetric positions: (0.5, -0.25) is UV (0.75, 0.375).
  // Swapped axes or a flipped v would move it.
  const Corner corners[] = {{0, 0}, {-1, -1}, {1, 1}, {-1, 1}, {1, -1}, {0.5f, -0.25f}};
  // The ray starts at P + offset * normal and looks back along the normal, so z equals the offset
  // here. The direction is the same for all four offsets, including the negative one, which starts
  // below the surface.
  for (float offset : {0.1f, 0.0f, -0.25f, 2.0f}) {
    BakeSession s;
    ASSERT_TRUE(s.registered);
    const std::string params = "input_object mesh normal_offset " + std::to_string(offset);
    ASSERT_TRUE(s.load(bakeScene(params, kQuadMesh)));
    ASSERT_TRUE(host::prepareScene());
    const AtNode* cam = AiNodeLookUpByName("cam");
    for (const Corner& c : corners) {
      SCOPED_TRACE("offset " + std::to_string(offset) + " at " + std::to_string(c.sx) + ", " +
                   std::to_string(c.sy));
      const AtCameraOutput r = bakeRay(cam, c.sx, c.sy);
      EXPECT_EQ(r.weight, 1.0f);
      // At the layout's border the point is pulled in by a hair (2e-6 of
      // the mesh's size from each edge it is on).
      EXPECT_TRUE(vecNear(r.origin, AtPoint{c.sx, c.sy, offset}, 1e-5f));
      EXPECT_TRUE(r.dir == (AtVector{0, 0, -1}));
      EXPECT_TRUE(r.dOdx == AI_V3_ZERO && r.dOdy == AI_V3_ZERO && r.dDdx == AI_V3_ZERO &&
                  r.dDdy == AI_V3_ZERO);
    }
    // Off the UV layout: weight 0.
    EXPECT_EQ(bakeRay(cam, 1.5f, 0.0f).weight, 0.0f);
    // The quad has no normals and no nidxs; the log says which array was
    // read last.
    EXPECT_EQ(s.problems(), std::vector<std::string>{kEmptyListWarning});
    EXPECT_EQ(s.count(AI_SEVERITY_WARNING,
                      std::string("[ombrix_bake 'cam'] ") + kEmptyListWarning +
                          " (the last array read was polymesh 'mesh'.nidxs, which is empty)"),
              1);
  }
}

// The empty row pins the defaults, a grid of 16. For 5000 the size is first cut to 1024 and then
// to the largest one within the entry budget: 2 * 724^2 = 1,048,352 fits into 1,048,640, while 2 *
// 725^2 = 1,051,250 does not. Adaptive takes its size from the mesh, so the same grid_size draws
// no warning there.
TEST(BakeCamera, AccTypeSelectsTheLookup) {
  struct Case {
    const char* params;
    bool grid;
    unsigned resolution;
    int warnings;
  };
  const Case cases[] = {
      {"", true, 16, 0},
      {"acc_type \"Grid\" grid_size 40", true, 40, 0},
      // The quad's two triangles each span every cell: 1024 x 1024 cells
      // would pass the entry budget (one warning for the size, one for that).
      {"acc_type \"Grid\" grid_size 5000", true, 724, 2},  // 2 * 724^2 <= 2^20 + 64
      {"acc_type \"Adaptive\" grid_size 5000", true, CUVGrid::adaptiveResolution(2, 1.0f), 0},
      {"acc_type \"Null\"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    BakeSession s;
    ASSERT_TRUE(s.registered);
    ASSERT_TRUE(s.load(bakeScene(std::string("input_object mesh ") + c.params, kQuadMesh)));
    ASSERT_TRUE(host::prepareScene());
    const AtNode* cam = AiNodeLookUpByName("cam");
    const COmbrixBaker* b = bakerOf(cam);
    ASSERT_NE(b, nullptr);
    // Has to stop the test on a mismatch, because the resolution is read through the pointer next.
    ASSERT_EQ(b->grid != nullptr, c.grid);
    if (c.grid) {
      EXPECT_EQ(b->grid->getResolution(), c.resolution);
    }
    EXPECT_EQ(s.warnings(), c.warnings + 1);  // and nidxs, empty
    EXPECT_EQ(bakeRay(cam, 0.3f, -0.6f).weight, 1.0f);
  }
}

// With the input "nothing" the set-up fails, yet the camera's own data is still allocated, only
// without a baker. Finish has to release the data in both situations.
TEST(BakeCamera, FinishReleasesTheDataAndTheBaker) {
  for (const char* input : {"mesh", "nothing"}) {
    SCOPED_TRACE(input);
    BakeSession s;
    ASSERT_TRUE(s.registered);
    ASSERT_TRUE(s.load(bakeScene(std::string("input_object ") + input, kQuadMesh)));
    ASSERT_TRUE(host::prepareScene());
    AtNode* cam = AiNodeLookUpByName("cam");
    const bool ready = std::string(input) == "mesh";
    EXPECT_GT(heldUnder("ombrix_bakeData::operator new"), 0);
    EXPECT_EQ(heldUnder("COmbrixBaker::operator new") > 0, ready);
    // Called by hand while the node itself stays alive, so the state it leaves behind can be
    // examined. The local data pointer must be cleared, or the bakeRay call below would reach
    // freed memory.
    ombrix::OmbrixBakeMethods->cmethods->Finish(cam);
    EXPECT_EQ(heldUnder("ombrix_bakeData::operator new"), 0);
    EXPECT_EQ(heldUnder("COmbrixBaker::operator new"), 0);
    EXPECT_EQ(AiCameraGetLocalData(cam), nullptr);
    EXPECT_EQ(bakeRay(cam, 0.0f, 0.0f).weight, 0.0f);
  }
}

// Two UV shells with a gap between them, on two quads far apart:
//   shell A: u 0 .. 0.375 on the quad (0, 0, 0) .. (3, 2, 0)
//   shell B: u 0.625 .. 1 on the quad (5, 0, 1) .. (6, 1, 1)
const char* const kTwoShells =
    "polymesh { name mesh nsides 2 1 UINT 4 4 vidxs 8 1 UINT 0 1 2 3 4 5 6 7\n"
    "  vlist 8 1 POINT 0 0 0  3 0 0  3 2 0  0 2 0  5 0 1  6 0 1  6 1 1  5 1 1\n"
    "  uvidxs 8 1 UINT 0 1 2 3 4 5 6 7\n"
    "  uvlist 8 1 POINT2 0 0  0.375 0  0.375 1  0 1  0.625 0  1 0  1 1  0.625 1\n"
    "  shader st }\n"
    "shading_state { name st variable \"P\" }\n";

// The shader outputs P, so each pixel's colour is the surface position its ray hit, and a
// misplaced texel shows up as a wrong coordinate.
TEST(BakeCamera, RenderBakesTheShadingIntoTheUVLayout) {
  BakeSession s;
  ASSERT_TRUE(s.registered);
  ASSERT_TRUE(s.load(bakeScene("input_object mesh", kTwoShells, true, 8)));
  host::Image img;
  ASSERT_TRUE(host::render(&img));
  EXPECT_EQ(s.problems(), std::vector<std::string>{kEmptyListWarning});  // nidxs
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
      // Top row first: v is 1 at the top of the image.
      const float u = (x + 0.5f) / 8.0f, v = 1.0f - (y + 0.5f) / 8.0f;
      const AtRGBA p = pixel(img, x, y);
      if (u < 0.375f) {
        EXPECT_TRUE(vecNear(AtVector{p.r, p.g, p.b}, AtVector{3.0f * u / 0.375f, 2.0f * v, 0.0f},
                            1e-5f));
        EXPECT_EQ(p.a, 1.0f);
      } else if (u > 0.625f) {
        EXPECT_TRUE(vecNear(AtVector{p.r, p.g, p.b},
                            AtVector{5.0f + (u - 0.625f) / 0.375f, v, 1.0f}, 1e-5f));
        EXPECT_EQ(p.a, 1.0f);
      } else {
        EXPECT_TRUE(p == (AtRGBA{0, 0, 0, 0}));  // the gap between the shells
      }
    }
}

// ---- baking workflows ----------------------------------------------------------------

// A gently curved sheet over [-1, 1]^2 with smooth normals and UVs 0..1.
std::string curvedSheet(const std::string& name, int n, const std::string& shader) {
  std::string vlist, nlist, uvlist, nsides, vidxs;
  auto height = [](float x, float y) { return 0.3f * std::sin(2.0f * x) * std::cos(1.5f * y); };
  char buf[160];
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) {
      const float u = float(i) / n, v = float(j) / n, x = 2 * u - 1, y = 2 * v - 1;
      // The normal of a height field is (-dz/dx, -dz/dy, 1) before normalising. The factors are
      // the derivatives of height: 0.3 * 2 = 0.6 and 0.3 * 1.5 = 0.45. Changing height means
      // changing this line too.
      const AtVector nn = AiV3Normalize(AtVector{-0.6f * std::cos(2.0f * x) * std::cos(1.5f * y),
                                                 0.45f * std::sin(2.0f * x) * std::sin(1.5f * y),
                                                 1.0f});
      std::snprintf(buf, sizeof buf, " %g %g %g", x, y, height(x, y));
      vlist += buf;
      std::snprintf(buf, sizeof buf, " %g %g %g", nn.x, nn.y, nn.z);
      nlist += buf;
      std::snprintf(buf, sizeof buf, " %g %g", u, v);
      uvlist += buf;
    }
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      // Rows hold n + 1 vertices, so the quad above the first one in row 0 starts at n + 1.
      const int a = j * (n + 1) + i;
      nsides += " 4";
      std::snprintf(buf, sizeof buf, " %d %d %d %d", a, a + 1, a + n + 2, a + n + 1);
      vidxs += buf;
    }
  // These counts head the arrays in the scene text and must match what the loops wrote. For n = 40
  // there are 1681 vertices, 1600 quads and 6400 corner indices. One index string serves
  // positions, normals and UVs, because all three are written in the same vertex order.
  const int nv = (n + 1) * (n + 1), nq = n * n;
  return "polymesh { name " + name + " nsides " + std::to_string(nq) + " 1 UINT" + nsides +
         " vidxs " + std::to_string(4 * nq) + " 1 UINT" + vidxs + " nidxs " +
         std::to_string(4 * nq) + " 1 UINT" + vidxs + " uvidxs " + std::to_string(4 * nq) +
         " 1 UINT" + vidxs + " vlist " + std::to_string(nv) + " 1 POINT" + vlist + " nlist " +
         std::to_string(nv) + " 1 VECTOR" + nlist + " uvlist " + std::to_string(nv) +
         " 1 POINT2" + uvlist + " shader " + shader + " }\n";
}

// Bake the lit shading of a mesh into a texture, shade the same mesh with
// that texture through the image node, and compare with shading it directly.
TEST(BakeWorkflow, RoundTripThroughTheImageNodeMatchesTheDirectRender) {
  const std::string texture = tempPath("baked.exr");
  ASSERT_FALSE(texture.empty());
  {
    BakeSession s;
    ASSERT_TRUE(s.registered);
    ASSERT_TRUE(s.load(
        // Direct light only: no noise from sampled indirect light.
        "options { xres 256 yres 256 camera baker preserve_scene_data on GI_diffuse_depth 0 }\n"
        "ombrix_bake { name baker input_object sheet normal_offset 0.05 acc_type \"Adaptive\" }\n"
        "persp_camera { name view position 0.3 -0.4 3.4 look_at 0 0 0 fov 40 }\n"
        "lambert { name paint Kd 0.9 Kd_color 0.9 0.6 0.3 }\n"
        "image { name tex filename \"" + texture + "\" filter bilinear swrap clamp twrap clamp }\n"
        "distant_light { name sun direction -0.3 -0.2 -1 intensity 2 }\n" +
        curvedSheet("sheet", 40, "paint")));
    host::Image baked;
    ASSERT_TRUE(host::render(&baked));
    // Fills uncovered texels next to covered ones, so that bilinear filtering does not blend in
    // their zeros. It must happen before the image is written, because the image node reads the
    // file.
    host::dilateImage(&baked, 2);
    ASSERT_TRUE(host::writeImage(baked, texture));

    AtNode* options = AiUniverseGetOptions();
    // From here on the same scene is rendered through the ordinary camera. Only the sheet's shader
    // changes between the next two renders, so any difference comes from the texture.
    AiNodeSetPtr(options, "camera", AiNodeLookUpByName("view"));
    AiNodeSetInt(options, "xres", 96);
    AiNodeSetInt(options, "yres", 96);
    host::Image direct, textured;
    ASSERT_TRUE(host::render(&direct));
    AiNodeSetPtr(AiNodeLookUpByName("sheet"), "shader", AiNodeLookUpByName("tex"));
    ASSERT_TRUE(host::render(&textured));
    EXPECT_EQ(s.errors(), 0);

    double sum = 0.0, worst = 0.0, lo = 1e9, hi = -1e9;
    int n = 0;
    for (int y = 0; y < 96; ++y)
      for (int x = 0; x < 96; ++x) {
        const AtRGBA a = pixel(direct, x, y), b = pixel(textured, x, y);
        // Pixels the sheet covers only partly or not at all are left out. The geometry is the same
        // in both renders, so a pixel fully covered in one must be so in the other.
        if (a.a != 1.0f) continue;
        ASSERT_EQ(b.a, 1.0f);
        for (float d : {a.r - b.r, a.g - b.g, a.b - b.b}) {
          sum += std::fabs(d);
          worst = std::max(worst, double(std::fabs(d)));
        }
        // The range of red in the direct render is tracked so that the test can't pass on a flat
        // image, where a flipped texture would look the same.
        lo = std::min(lo, double(a.r));
        hi = std::max(hi, double(a.r));
        ++n;
      }
    ASSERT_GT(n, 96 * 96 / 2);
    EXPECT_GT(hi - lo, 0.1) << "the shading should vary over the sheet";
    // Filtering the texture costs a little; a flipped or shifted layout far more.
    EXPECT_LT(sum / (3.0 * n), 0.0005);
    EXPECT_LT(worst, 0.01);
  }
  removeWithDir(texture);
}

// The example scene, through the command-line renderer and the plug-in: the
// OBJ mesh is read, the texture covers the islands and --dilate pads them.
TEST(BakeWorkflow, ExampleSceneBakesThroughThePluginAndPadsTheIslands) {
  const std::string plain = tempPath("plain.exr");
  // Placed in the same directory as the first file by cutting the path at its last slash.
  const std::string padded = plain.substr(0, plain.rfind('/')) + "/padded.exr";
  const CommandResult a = runRenderer("scenes/bake_example.ass -q -o " + plain);
  ASSERT_EQ(a.code, 0) << a.output;
  EXPECT_EQ(a.output.find("ERROR"), std::string::npos) << a.output;
  EXPECT_EQ(a.output.find("WARNING"), std::string::npos) << a.output;
  const CommandResult b = runRenderer("scenes/bake_example.ass -q --dilate 4 -o " + padded);
  ASSERT_EQ(b.code, 0) << b.output;

  int w = 0, h = 0;
  std::vector<float> p0, p1;
  ASSERT_TRUE(readRGBA(plain, &w, &h, &p0));
  ASSERT_TRUE(readRGBA(padded, &w, &h, &p1));
  ASSERT_EQ(w, 512);
  ASSERT_EQ(h, 512);
  auto alpha = [&](const std::vector<float>& p, int x, int y) {
    // The widening to size_t comes before the multiplication. Each pixel has four floats, row by
    // row, and the fourth is alpha.
    return p[(static_cast<size_t>(y) * w + x) * 4 + 3];
  };
  size_t covered0 = 0, covered1 = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      covered0 += alpha(p0, x, y) > 0.0f;
      covered1 += alpha(p1, x, y) > 0.0f;
    }
  // Six islands of (1/3 - 0.04) x (1/2 - 0.04) of the square.
  const double islands = 6.0 * (1.0 / 3 - 0.04) * (0.5 - 0.04);
  EXPECT_NEAR(double(covered0) / (w * h), islands, 0.01);
  // A cautious lower bound of 7,200 texels: an island is about 150 texels wide and 235 high, and
  // the sum counts only a strip of 4 texels along the two short sides of each.
  EXPECT_GT(covered1, covered0 + 6 * 4 * 2 * 150);  // a 4-texel ring round each island
  // The middle of the +z island is covered; the gap beside it only once padded
  // (u = 1/3, four texels from both islands).
  EXPECT_EQ(alpha(p0, 85, 384), 1.0f);
  EXPECT_EQ(alpha(p0, 171, 384), 0.0f);
  EXPECT_EQ(alpha(p0, 171 - 8, 384), 0.0f);
  EXPECT_GT(alpha(p1, 171 - 8, 384), 0.0f);
  // The ball's shadow darkens part of the +z island.
  float darkest = 1e9f, brightest = 0.0f;
  // The scanned area keeps a few texels away from the island's edges. An uncovered texel is 0 and
  // would pass for the darkest shadow.
  for (int y = 270; y < 500; ++y)
    for (int x = 12; x < 158; ++x) {
      const float r = p0[(static_cast<size_t>(y) * w + x) * 4];
      darkest = std::min(darkest, r);
      brightest = std::max(brightest, r);
    }
  EXPECT_LT(darkest, 0.5f * brightest);
  // Both files share one directory, so it is empty only after the second call.
  removeWithDir(padded);
  removeWithDir(plain);
}

}  // namespace

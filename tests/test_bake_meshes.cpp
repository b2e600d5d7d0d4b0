// Baking meshes as artists make them: a polygon with a corner on a straight
// edge, the lists a mesh may leave out, overlapping UV shells, open borders
// through texel centres and UV tiles.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bake_test_support.h"
#include "test_support.h"

using bake_testing::BakeSession;
using bake_testing::bakerOf;
using ombrix::COmbrixBaker;
using ombrix::CUVGrid;
using ombrix::MeshLists;
using ombrix::UVAccel;
using testing_support::pixel;
using testing_support::Session;
using testing_support::vecNear;

namespace {

// The structures a baker can look up through, with the grid sizes tried.
struct Structure {
  UVAccel accel;
  int gridSize;
  const char* name;
};
const Structure kStructures[] = {{UVAccel::Null, 0, "Null"},
                                 {UVAccel::Grid, 16, "Grid 16"},
                                 {UVAccel::Grid, 200, "Grid 200"},
                                 {UVAccel::Adaptive, 0, "Adaptive"}};

struct Lookup {
  bool found = false;
  unsigned t = 0;
  float gamma = 0, beta = 0;
  bool operator==(const Lookup& o) const {
    return found == o.found && (!found || (t == o.t && gamma == o.gamma && beta == o.beta));
  }
};

Lookup lookup(const COmbrixBaker& b, float u, float v) {
  Lookup l;
  l.found = b.findTriangle(u, v, l.gamma, l.beta, l.t);
  return l;
}

// A surface point that is an affine function of the UV, so that every texel
// knows where it belongs.
AtPoint surfaceAt(float u, float v) {
  return {2.0f * u + 0.3f * v - 1.0f, -0.5f * u + 1.7f * v, 0.4f * u + 0.2f * v};
}

// Signed distance-like test of p against the convex polygon's edges (counter-
// clockwise corners): positive inside.
double insideBy(const std::vector<AtPoint2>& poly, double u, double v) {
  double least = 1e9;
  for (size_t i = 0; i < poly.size(); ++i) {
    const AtPoint2 a = poly[i], b = poly[(i + 1) % poly.size()];
    const double ex = b.x - a.x, ey = b.y - a.y;
    const double d = (ex * (v - a.y) - ey * (u - a.x)) / std::sqrt(ex * ex + ey * ey);
    least = std::min(least, d);
  }
  return least;
}

// ---- a corner on a straight edge -----------------------------------------------------

// A pentagon whose corner c1 lies on the straight edge from c0 to c2: its
// fan starts with a triangle of collinear UVs (up to rounding), then covers
// the quad c0 c2 c3 c4.
TEST(BakeSlivers, TJunctionPentagonBakesEveryTexelAtItsOwnPointInEveryStructure) {
  struct Case {
    const char* what;
    float fraction;  // where c1 sits between c0 and c2
    AtPoint2 c0, c2, c3, c4;
    int tileU;  // the UVs lie in tile 1001 + tileU
  };
  const Case cases[] = {
      {"c1 at 0.4 of the edge", 0.4f, {0.1f, 0.15f}, {0.8f, 0.35f}, {0.85f, 0.85f}, {0.2f, 0.75f}, 0},
      {"c1 at 0.3", 0.3f, {0.1f, 0.15f}, {0.8f, 0.35f}, {0.85f, 0.85f}, {0.2f, 0.75f}, 0},
      {"c1 at 0.55", 0.55f, {0.1f, 0.15f}, {0.8f, 0.35f}, {0.85f, 0.85f}, {0.2f, 0.75f}, 0},
      {"a steep edge", 0.7f, {0.9f, 0.05f}, {0.93f, 0.97f}, {0.1f, 0.9f}, {0.15f, 0.1f}, 0},
      {"in tile 1003", 0.4f, {0.1f, 0.15f}, {0.8f, 0.35f}, {0.85f, 0.85f}, {0.2f, 0.75f}, 2},
  };
  const int size = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AtPoint2 c1{c.c0.x + c.fraction * (c.c2.x - c.c0.x),
                      c.c0.y + c.fraction * (c.c2.y - c.c0.y)};
    const std::vector<AtPoint2> local = {c.c0, c1, c.c2, c.c3, c.c4};
    MeshLists m;
    m.nsides = {5};
    m.vidxs = {0, 1, 2, 3, 4};
    m.uvidxs = m.vidxs;
    for (const AtPoint2& p : local) {
      m.vlist.push_back(surfaceAt(p.x, p.y));
      m.uvlist.push_back({p.x + float(c.tileU), p.y});
    }
    const std::vector<AtPoint2> quad = {c.c0, c.c2, c.c3, c.c4};
    const double area = 0.5 * std::fabs((c.c2.x - c.c0.x) * (c.c3.y - c.c0.y) -
                                        (c.c3.x - c.c0.x) * (c.c2.y - c.c0.y)) +
                        0.5 * std::fabs((c.c3.x - c.c0.x) * (c.c4.y - c.c0.y) -
                                        (c.c4.x - c.c0.x) * (c.c3.y - c.c0.y));
    ASSERT_GT(area, 0.2);

    std::vector<std::vector<Lookup>> answers;
    for (const Structure& s : kStructures) {
      SCOPED_TRACE(s.name);
      COmbrixBaker b(m, s.gridSize, s.accel, 1001 + c.tileU);
      std::vector<Lookup> all;
      int covered = 0;
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
          const float u = (x + 0.5f) / size, v = (y + 0.5f) / size;
          const Lookup l = lookup(b, u, v);
          all.push_back(l);
          const double in = insideBy(quad, u, v);
          if (in > 1e-4) {
            ASSERT_TRUE(l.found) << "empty texel inside the layout at " << x << ", " << y;
          } else if (in < -1e-4) {
            ASSERT_FALSE(l.found) << "covered texel outside the layout at " << x << ", " << y;
          }
          if (!l.found) continue;
          ++covered;
          EXPECT_NE(l.t, 0u) << "the sliver answered at " << x << ", " << y;
          AtPoint p;
          AtVector n;
          ASSERT_TRUE(b.getPositionAndNormal({u, v}, p, n));
          ASSERT_TRUE(vecNear(p, surfaceAt(u, v), 1e-5f)) << "texel " << x << ", " << y;
        }
      EXPECT_NEAR(covered, area * size * size, 0.05 * area * size * size);
      answers.push_back(all);
    }
    for (size_t k = 1; k < answers.size(); ++k)
      EXPECT_TRUE(answers[k] == answers[0]) << kStructures[k].name << " differs from Null";
  }
}

TEST(BakeSlivers, NegligibleAreaNextToTheLongestEdgeIsRefused) {
  // Height over length: 1e-5 is a sliver, 1e-3 a thin triangle that still
  // counts; the test does not depend on where the corner with the thin
  // angle sits.
  struct Case {
    const char* what;
    AtPoint2 a, b, c;
    bool usable;
  };
  const Case cases[] = {
      {"exactly collinear", {0, 0}, {0.5f, 0.5f}, {1, 1}, false},
      {"coincident", {0.3f, 0.3f}, {0.3f, 0.3f}, {0.3f, 0.3f}, false},
      {"height 1e-5 of its length", {0, 0.5f}, {1, 0.5f}, {0.5f, 0.50001f}, false},
      {"the same, other corner first", {0.5f, 0.50001f}, {0, 0.5f}, {1, 0.5f}, false},
      {"height 1e-3 of its length", {0, 0.5f}, {1, 0.5f}, {0.5f, 0.501f}, true},
      {"the same, other corner first", {0.5f, 0.501f}, {0, 0.5f}, {1, 0.5f}, true},
      {"a small but well-shaped triangle", {0.5f, 0.5f}, {0.50001f, 0.5f}, {0.5f, 0.50001f}, true},
      {"not finite", {0, 0}, {INFINITY, 0}, {0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(!std::isnan(ombrix::prepareUVTriangle(c.a, c.b, c.c).r), c.usable);
  }
}

// ---- the mesh forms the renderer draws ---------------------------------------------

// A gently curved 4 x 4-vertex sheet as triangles, with one normal and one
// UV per vertex; the lists named in `leaveOut` are not written.
std::string sheetScene(const std::string& leaveOut, int res) {
  const int n = 4;
  std::string vlist, nlist, uvlist, idx;
  char buf[128];
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const float u = 0.05f + 0.9f * i / (n - 1), v = 0.05f + 0.9f * j / (n - 1);
      std::snprintf(buf, sizeof buf, " %g %g %g", 2 * u - 1, 2 * v - 1, 0.2f * u * u - 0.1f * v);
      vlist += buf;
      const AtVector nn = AiV3Normalize(AtVector{-0.4f * u, 0.1f + 0.2f * v * v, 1.0f});
      std::snprintf(buf, sizeof buf, " %g %g %g", nn.x, nn.y, nn.z);
      nlist += buf;
      std::snprintf(buf, sizeof buf, " %g %g", u, v);
      uvlist += buf;
    }
  int corners = 0;
  for (int j = 0; j + 1 < n; ++j)
    for (int i = 0; i + 1 < n; ++i) {
      const int a = j * n + i;
      std::snprintf(buf, sizeof buf, " %d %d %d %d %d %d", a, a + 1, a + n + 1, a, a + n + 1,
                    a + n);
      idx += buf;
      corners += 6;
    }
  std::string nsides;
  for (int k = 0; k < corners / 3; ++k) nsides += " 3";
  auto list = [&](const char* name, int count, const char* type, const std::string& values) {
    if ((" " + leaveOut + " ").find(std::string(" ") + name + " ") != std::string::npos)
      return std::string();
    return std::string(" ") + name + " " + std::to_string(count) + " 1 " + type + values + "\n";
  };
  const int nv = n * n;
  return "options { xres " + std::to_string(res) + " yres " + std::to_string(res) +
         " camera cam preserve_scene_data on }\n"
         "ombrix_bake { name cam input_object sheet acc_type \"Adaptive\" }\n"
         "shading_state { name st variable \"N\" }\n"
         "polymesh { name sheet shader st\n" +
         list("nsides", corners / 3, "UINT", nsides) + list("vidxs", corners, "UINT", idx) +
         list("nidxs", corners, "UINT", idx) + list("uvidxs", corners, "UINT", idx) +
         list("vlist", nv, "POINT", vlist) + list("nlist", nv, "VECTOR", nlist) +
         list("uvlist", nv, "POINT2", uvlist) + "}\n";
}

struct Baked {
  std::vector<AtPoint> points;
  std::vector<AtVector> normals;
  host::Image image;
  int emptyListWarnings = 0;
  int errors = 0;
};

Baked bakeSheet(const std::string& leaveOut) {
  Baked out;
  BakeSession s;
  EXPECT_TRUE(s.registered);
  EXPECT_TRUE(s.load(sheetScene(leaveOut, 24)));
  EXPECT_TRUE(host::render(&out.image));
  out.emptyListWarnings =
      s.count(AI_SEVERITY_WARNING, "[readArnoldArray] Trying to read an empty vector!");
  out.errors = s.errors();
  const COmbrixBaker* b = bakerOf(AiNodeLookUpByName("cam"));
  if (!b) return out;
  for (int j = 0; j < 40; ++j)
    for (int i = 0; i < 40; ++i) {
      AtPoint p;
      AtVector n;
      b->getPositionAndNormal({(i + 0.5f) / 40, (j + 0.5f) / 40}, p, n);
      out.points.push_back(p);
      out.normals.push_back(n);
    }
  return out;
}

TEST(BakeMeshForms, ListsLeftOutAreReadTheWayTheRendererReadsThem) {
  const Baked full = bakeSheet("");
  ASSERT_EQ(full.errors, 0);
  ASSERT_EQ(full.emptyListWarnings, 0);
  ASSERT_EQ(full.points.size(), 1600u);
  size_t covered = 0;
  for (size_t i = 3; i < full.image.rgba.size(); i += 4) covered += full.image.rgba[i] == 1.0f;
  ASSERT_GT(covered, 24u * 24u * 7 / 10);
  struct Case {
    const char* leaveOut;
    int emptyLists;  // each one left out still warns that it is empty
  };
  const Case cases[] = {
      {"uvidxs", 1}, {"nidxs", 1}, {"nsides", 1}, {"nsides nidxs uvidxs", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("without ") + c.leaveOut);
    const Baked b = bakeSheet(c.leaveOut);
    EXPECT_EQ(b.errors, 0);
    EXPECT_EQ(b.emptyListWarnings, c.emptyLists);
    ASSERT_EQ(b.points.size(), full.points.size());
    for (size_t i = 0; i < full.points.size(); ++i) {
      ASSERT_TRUE(b.points[i] == full.points[i]) << i;
      ASSERT_TRUE(b.normals[i] == full.normals[i]) << i;
    }
    EXPECT_TRUE(b.image.rgba == full.image.rgba);
  }
}

// ---- overlapping UV shells -------------------------------------------------------------

// n quads, each with UVs over the square [u0, u0 + size]^2 ... (stacked when
// `spread` is off), one above the other in space.
MeshLists quads(int n, bool spread, float u0 = 0.0f, float size = 1.0f) {
  MeshLists m;
  const int side = static_cast<int>(std::ceil(std::sqrt(double(n))));
  for (int q = 0; q < n; ++q) {
    float a = u0, b = u0, s = size;
    if (spread) {
      s = size / side;
      a = u0 + (q % side) * s;
      b = u0 + (q / side) * s;
    }
    const unsigned k = static_cast<unsigned>(m.vlist.size());
    const float z = 0.01f * q;
    m.vlist.insert(m.vlist.end(), {{0, 0, z}, {1, 0, z}, {1, 1, z}, {0, 1, z}});
    m.uvlist.insert(m.uvlist.end(), {{a, b}, {a + s, b}, {a + s, b + s}, {a, b + s}});
    m.nsides.push_back(4);
    m.vidxs.insert(m.vidxs.end(), {k, k + 1, k + 2, k + 3});
  }
  m.uvidxs = m.vidxs;
  return m;
}

TEST(BakeOverlaps, LookupEntriesStayBoundedAndAnswersDoNotChange) {
  struct Case {
    const char* what;
    MeshLists mesh;
    UVAccel accel;
    int gridSize;
    bool warned;           // the grid_size was reduced, with a warning
    unsigned minResolution;  // the grid is not coarsened below this
  };
  MeshLists twoSheets = quads(400, true);
  {
    const MeshLists again = quads(400, true);
    const unsigned off = static_cast<unsigned>(twoSheets.vlist.size());
    for (const AtPoint& p : again.vlist) twoSheets.vlist.push_back({p.x, p.y, p.z + 1.0f});
    twoSheets.uvlist.insert(twoSheets.uvlist.end(), again.uvlist.begin(), again.uvlist.end());
    for (unsigned k : again.vidxs) {
      twoSheets.vidxs.push_back(k + off);
      twoSheets.uvidxs.push_back(k + off);
    }
    twoSheets.nsides.insert(twoSheets.nsides.end(), again.nsides.begin(), again.nsides.end());
  }
  const Case cases[] = {
      {"4,000 stacked quads, Adaptive", quads(4000, false), UVAccel::Adaptive, 0, false, 1},
      {"500 stacked quads, Grid 1024", quads(500, false), UVAccel::Grid, 1024, true, 8},
      {"500 stacked quads, Grid 16", quads(500, false), UVAccel::Grid, 16, false, 16},
      // Mild overlap keeps the grid about as fine as the triangle count asks.
      {"two copies of a sheet of 400 quads stacked, Adaptive", twoSheets, UVAccel::Adaptive, 0,
       false, CUVGrid::adaptiveResolution(1600, 1.0f) * 3 / 4},
      {"10,000 quads side by side, Adaptive", quads(10000, true), UVAccel::Adaptive, 0, false,
       CUVGrid::adaptiveResolution(20000, 1.0f) * 3 / 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(false);
    COmbrixBaker b(c.mesh, c.gridSize, c.accel);
    const CUVGrid& g = *b.grid;
    EXPECT_LE(g.entryCount(), CUVGrid::entryBudget(b.triangleCount, c.accel == UVAccel::Adaptive));
    EXPECT_LT(g.memoryBytes(), size_t(20) << 20);
    EXPECT_GE(g.getResolution(), c.minResolution);
    EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "would file the UV triangles"), c.warned ? 1 : 0);
    // The lowest-numbered triangle still answers everywhere.
    const COmbrixBaker null(c.mesh, 0, UVAccel::Null);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> uni(-0.02f, 1.02f);
    for (int i = 0; i < 3000; ++i) {
      const float u = uni(rng), v = uni(rng);
      ASSERT_TRUE(lookup(b, u, v) == lookup(null, u, v)) << u << ", " << v;
    }
  }
}

// A 16 x 12 bake (no texel centre lies on the diagonals u = v of the quads):
// the quad over the whole square, then a second shell over [0.25, 0.75]^2,
// which holds 8 x 6 texel centres.
TEST(BakeOverlaps, OneWarningCountsTheTexelsOnMoreThanOneTriangle) {
  struct Case {
    const char* what;
    float innerU0;  // where the second shell starts along u
    const char* acc;
    const char* want;  // the warning, or "" for none
  };
  const Case cases[] = {
      {"stacked, Grid", 0.25f, "Grid",
       "[OmbrixBaker] overlapping UVs: 48 of the 16 x 12 texels of tile 1001 lie on more than "
       "one triangle; each bakes the first of them in the mesh"},
      {"stacked, Null", 0.25f, "Null", "48 of the 16 x 12 texels"},
      {"stacked, Adaptive", 0.25f, "Adaptive", "48 of the 16 x 12 texels"},
      {"side by side", 1.0f, "Adaptive", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BakeSession s;
    ASSERT_TRUE(s.registered);
    const float a = c.innerU0, b = c.innerU0 + 0.5f;
    char uv[256];
    std::snprintf(uv, sizeof uv, "0 0 1 0 1 1 0 1 %g 0.25 %g 0.25 %g 0.75 %g 0.75", a, b, b, a);
    ASSERT_TRUE(s.load(
        std::string("options { xres 16 yres 12 camera cam preserve_scene_data on }\n"
                    "ombrix_bake { name cam input_object m acc_type \"") +
        c.acc +
        "\" }\n"
        "polymesh { name m nsides 2 1 UINT 4 4 vidxs 8 1 UINT 0 1 2 3 4 5 6 7\n"
        " vlist 8 1 POINT 0 0 0 1 0 0 1 1 0 0 1 0 0 0 1 1 0 1 1 1 1 0 1 1\n"
        " uvidxs 8 1 UINT 0 1 2 3 4 5 6 7 uvlist 8 1 POINT2 " +
        uv + " }\n"));
    host::Image img;
    ASSERT_TRUE(host::render(&img));
    ASSERT_TRUE(host::render(&img));  // counted once per tile and size
    EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "overlapping UVs"), *c.want ? 1 : 0);
    if (*c.want) {
      EXPECT_EQ(s.count(AI_SEVERITY_WARNING, c.want), 1);
    }
  }
}

// ---- open borders ------------------------------------------------------------------

// Rows of a matrix in scene syntax: a rotation by `angle` about `axis`,
// then a uniform scale and a translation.
std::string placement(AtVector axis, float angle, float scale, AtVector move) {
  axis = AiV3Normalize(axis);
  const float c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  const float x = axis.x, y = axis.y, z = axis.z;
  // Row-vector convention: p' = p * M.
  const float m[4][4] = {{scale * (t * x * x + c), scale * (t * x * y + s * z),
                          scale * (t * x * z - s * y), 0},
                         {scale * (t * x * y - s * z), scale * (t * y * y + c),
                          scale * (t * y * z + s * x), 0},
                         {scale * (t * x * z + s * y), scale * (t * y * z - s * x),
                          scale * (t * z * z + c), 0},
                         {move.x, move.y, move.z, 1}};
  std::string out = "matrix 1 1 MATRIX";
  char buf[32];
  for (const auto& row : m)
    for (float v : row) {
      std::snprintf(buf, sizeof buf, " %.9g", v);
      out += buf;
    }
  return out;
}

// A quad (split along its diagonal) whose UV border runs exactly through the
// outer texel centres of a 16 x 16 bake: every texel, border ones included,
// is baked, wherever the mesh sits in space.
TEST(BakeBorders, ABorderThroughTexelCentresIsCoveredWhereverTheMeshSits) {
  struct Case {
    const char* what;
    std::string matrix;
  };
  const Case cases[] = {
      {"in place", ""},
      {"turned about a slanted axis", placement({1, 2, 3}, 0.7f, 1.0f, {0, 0, 0})},
      {"turned and far from the origin", placement({-2, 1, 0.5f}, 2.1f, 1.0f, {1000.3f, -250.7f, 77.1f})},
      {"turned, large", placement({0.3f, -1, 0.2f}, 1.3f, 40.0f, {3, 5, -2})},
      {"turned, small", placement({1, 1, -1}, 0.4f, 0.01f, {0.2f, 0.1f, 0})},
  };
  const float lo = 0.5f / 16, hi = 15.5f / 16;
  char mesh[512];
  std::snprintf(mesh, sizeof mesh,
                "polymesh { name m nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3\n"
                " vlist 4 1 POINT %.9g %.9g 0.1  %.9g %.9g 0.3  %.9g %.9g -0.2  %.9g %.9g 0\n"
                " uvidxs 4 1 UINT 0 1 2 3 uvlist 4 1 POINT2 %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n"
                " shader st ",
                0.1f, 0.2f, 1.37f, 0.2f, 1.37f, 0.93f, 0.1f, 0.93f, lo, lo, hi, lo, hi, hi, lo, hi);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BakeSession s;
    ASSERT_TRUE(s.registered);
    ASSERT_TRUE(s.load("options { xres 16 yres 16 camera cam preserve_scene_data on }\n"
                       "ombrix_bake { name cam input_object m normal_offset 0.05 }\n"
                       "shading_state { name st variable \"N\" }\n" +
                       std::string(mesh) + c.matrix + " }\n"));
    host::Image img;
    ASSERT_TRUE(host::render(&img));
    int empty = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) empty += pixel(img, x, y).a != 1.0f;
    EXPECT_EQ(empty, 0);
  }
}



// ---- UV tiles -----------------------------------------------------------------------

namespace uv_tiles {

// Two quads: A over u, v in [0.1, 0.9] (tile 1001), B over u in [1.2, 1.8],
// v in [0.3, 0.7] (tile 1002).
const char* const kQuadA = "0 0 0 1 0 0 1 1 0 0 1 0";
const char* const kQuadB = "2 0 1 3 0 1 3 1 1 2 1 1";
const char* const kUVA = "0.1 0.1 0.9 0.1 0.9 0.9 0.1 0.9";
const char* const kUVB = "1.2 0.3 1.8 0.3 1.8 0.7 1.2 0.7";

std::string scene(const std::string& camera, const std::vector<std::pair<const char*, const char*>>& quads) {
  std::string nsides, vidxs, vlist, uvlist;
  unsigned k = 0;
  for (const auto& q : quads) {
    nsides += " 4";
    for (int i = 0; i < 4; ++i) vidxs += " " + std::to_string(k++);
    vlist += std::string(" ") + q.first;
    uvlist += std::string(" ") + q.second;
  }
  const std::string n = std::to_string(quads.size()), c = std::to_string(4 * quads.size());
  return "options { xres 24 yres 16 camera cam preserve_scene_data on }\n" + camera +
         "shading_state { name st variable \"P\" }\n"
         "polymesh { name m nsides " + n + " 1 UINT" + nsides + " vidxs " + c + " 1 UINT" +
         vidxs + " vlist " + c + " 1 POINT" + vlist + " uvlist " + c + " 1 POINT2" + uvlist +
         " shader st }\n";
}

const char* const kBakeCamera = "ombrix_bake { name cam input_object m acc_type \"Adaptive\" }\n";

bool writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

bool exists(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f) std::fclose(f);
  return f != nullptr;
}

}  // namespace uv_tiles

// The command line bakes each tile that the UVs touch into its own file,
// and each matches a bake of that half of the mesh alone.
TEST(BakeTiles, UDIMOutputNamesBakeEveryTileTheUVsTouch) {
  using namespace uv_tiles;
  const std::string dir = bake_testing::tempPath("");
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(writeFile(dir + "full.ass", scene(kBakeCamera, {{kQuadA, kUVA}, {kQuadB, kUVB}})));
  ASSERT_TRUE(writeFile(dir + "a.ass", scene(kBakeCamera, {{kQuadA, kUVA}})));
  ASSERT_TRUE(writeFile(dir + "b.ass", scene(kBakeCamera, {{kQuadB, kUVB}})));

  const auto full = bake_testing::runRenderer(dir + "full.ass -q -o '" + dir + "full.<UDIM>.exr'");
  ASSERT_EQ(full.code, 0) << full.output;
  EXPECT_EQ(full.output.find("ERROR"), std::string::npos) << full.output;
  const auto a = bake_testing::runRenderer(dir + "a.ass -q -o " + dir + "a.exr");
  ASSERT_EQ(a.code, 0) << a.output;
  const auto b =
      bake_testing::runRenderer(dir + "b.ass -q --set cam.udim=1002 -o " + dir + "b.exr");
  ASSERT_EQ(b.code, 0) << b.output;
  EXPECT_FALSE(exists(dir + "full.1003.exr"));
  EXPECT_FALSE(exists(dir + "full.1011.exr"));

  const std::pair<const char*, const char*> pairs[] = {{"full.1001.exr", "a.exr"},
                                                       {"full.1002.exr", "b.exr"}};
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.first);
    int w = 0, h = 0, w2 = 0, h2 = 0;
    std::vector<float> tile, half;
    ASSERT_TRUE(bake_testing::readRGBA(dir + p.first, &w, &h, &tile));
    ASSERT_TRUE(bake_testing::readRGBA(dir + p.second, &w2, &h2, &half));
    ASSERT_EQ(w, 24);
    ASSERT_EQ(h, 16);
    ASSERT_EQ(w2, w);
    ASSERT_EQ(h2, h);
    EXPECT_TRUE(tile == half);
    size_t covered = 0;
    for (size_t i = 3; i < tile.size(); i += 4) covered += tile[i] == 1.0f;
    EXPECT_GT(covered, 24u * 16u / 8);
  }
  for (const char* f : {"full.ass", "a.ass", "b.ass", "full.1001.exr", "full.1002.exr", "a.exr",
                        "b.exr"})
    std::remove((dir + f).c_str());
  rmdir(dir.c_str());
}

TEST(BakeTiles, UDIMOutputsThatCannotBeBakedAreRefused) {
  using namespace uv_tiles;
  struct Case {
    const char* what;
    std::string scene;
    std::string outputs;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"one output without the token", scene(kBakeCamera, {{kQuadA, kUVA}}),
       "-o 'x.<UDIM>.exr' -o x.png", 2, "with <UDIM> in one output name, every output name needs it"},
      {"not a bake camera",
       scene("persp_camera { name cam position 0 0 5 look_at 0 0 0 }\n", {{kQuadA, kUVA}}),
       "-o 'x.<UDIM>.exr'", 1, "<UDIM> needs a bake camera"},
      {"UVs in no tile", scene(kBakeCamera, {{kQuadA, "-0.9 0.1 -0.1 0.1 -0.1 0.9 -0.9 0.9"}}),
       "-o 'x.<UDIM>.exr'", 1, "the bake camera's mesh 'm' has no UVs in any tile"},
  };
  const std::string dir = bake_testing::tempPath("");
  ASSERT_FALSE(dir.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeFile(dir + "s.ass", c.scene));
    std::string outputs = c.outputs;
    for (size_t at; (at = outputs.find("x.")) != std::string::npos;)
      outputs.replace(at, 2, dir + "y.");
    const auto r = bake_testing::runRenderer(dir + "s.ass -q " + outputs);
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_FALSE(exists(dir + "y.1001.exr"));
    std::remove((dir + "s.ass").c_str());
  }
  rmdir(dir.c_str());
}

TEST(BakeTiles, TheCameraLooksUpTheTileItsUdimNames) {
  struct Case {
    const char* udim;
    float u, v;   // a UV on the tile's square
    bool found;   // on quad B (tile 1002) only
    const char* error;
  };
  const Case cases[] = {
      {"1002", 0.5f, 0.5f, true, ""},
      {"1001", 0.5f, 0.5f, true, ""},  // quad A
      {"1012", 0.5f, 0.5f, false, ""},
      {"1000", 0.5f, 0.5f, false,
       "[OmbrixBaker] Exception caught at Node Initialize udim 1000 is not a tile number (1001 "
       "to 9999)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.udim);
    BakeSession s;
    ASSERT_TRUE(s.registered);
    ASSERT_TRUE(s.load(uv_tiles::scene(
        std::string("ombrix_bake { name cam input_object m udim ") + c.udim + " }\n",
        {{uv_tiles::kQuadA, uv_tiles::kUVA}, {uv_tiles::kQuadB, uv_tiles::kUVB}})));
    ASSERT_TRUE(host::prepareScene());
    const COmbrixBaker* b = bakerOf(AiNodeLookUpByName("cam"));
    EXPECT_EQ(s.count(AI_SEVERITY_ERROR, ""), *c.error ? 1 : 0);
    if (*c.error) {
      EXPECT_EQ(s.count(AI_SEVERITY_ERROR, c.error), 1);
      EXPECT_EQ(b, nullptr);
      continue;
    }
    ASSERT_NE(b, nullptr);
    AtPoint p;
    AtVector n;
    EXPECT_EQ(b->getPositionAndNormal({c.u, c.v}, p, n), c.found);
  }
  // Switched between bakes, the tile follows; a bad number makes the camera
  // inert until a good one comes.
  BakeSession s;
  ASSERT_TRUE(s.registered);
  ASSERT_TRUE(s.load(uv_tiles::scene(uv_tiles::kBakeCamera,
                                     {{uv_tiles::kQuadA, uv_tiles::kUVA},
                                      {uv_tiles::kQuadB, uv_tiles::kUVB}})));
  AtNode* cam = AiNodeLookUpByName("cam");
  host::Image img;
  for (int udim : {1001, 1002, 5, 1002}) {
    SCOPED_TRACE(udim);
    AiNodeSetInt(cam, "udim", udim);
    // The bad number's error stops that render (abort_on_error), and only
    // that one.
    if (udim == 5) {
      EXPECT_FALSE(host::render(&img));
      EXPECT_EQ(s.count(AI_SEVERITY_ERROR,
                        "[OmbrixBaker] udim 5 is not a tile number (1001 to 9999); the camera "
                        "renders nothing"),
                1);
      continue;
    }
    ASSERT_TRUE(host::render(&img));
    // Texel (12, 8) has u = 12.5 / 24 on the tile: on quad A (UVs from 0.1
    // to 0.9 over x from 0 to 1) in tile 1001, on quad B (from 1.2 to 1.8
    // over x from 2 to 3) in tile 1002.
    const AtRGBA px = pixel(img, 12, 8);
    const float u = 12.5f / 24;
    EXPECT_EQ(px.a, 1.0f);
    EXPECT_NEAR(px.r, udim == 1001 ? (u - 0.1f) / 0.8f : 2 + (u + 1 - 1.2f) / 0.6f, 1e-4f);
  }
}

}  // namespace

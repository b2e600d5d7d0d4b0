// Subsurface scattering: the scattering formulas, the point cloud's tree,
// the per-shape point clouds (placement, shading for the cloud, lookups,
// threads, rebuilds) and the single-scattering trace against the closed
// form of a half-space.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "host_test_nodes.h"
#include "sss.h"
#include "test_support.h"

using testing_support::pixel;
using testing_support::Session;
namespace sss = host::sss;

namespace {

// A direction at polar angle theta (degrees) from +z, azimuth phi (degrees).
AtVector polar(float thetaDeg, float phiDeg) {
  const float t = thetaDeg * AI_PI / 180.0f, p = phiDeg * AI_PI / 180.0f;
  return AtVector{std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t)};
}

::testing::AssertionResult within(float got, float want, float rel) {
  if (std::fabs(got - want) <= rel * std::fabs(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << ", want " << want << " within "
                                       << rel * 100.0f << "%";
}

::testing::AssertionResult rgbWithin(AtRGB got, AtRGB want, float rel) {
  const float g[3] = {got.r, got.g, got.b}, w[3] = {want.r, want.g, want.b};
  for (int c = 0; c < 3; ++c)
    if (!(std::fabs(g[c] - w[c]) <= rel * std::fabs(w[c]) + 1e-6f))
      return ::testing::AssertionFailure() << "got (" << got.r << ", " << got.g << ", " << got.b
                                           << "), want (" << want.r << ", " << want.g << ", "
                                           << want.b << ") within " << rel * 100.0f << "%";
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Formulas
// ---------------------------------------------------------------------------

// ∫ f(cos θ) dω over the sphere, by the midpoint rule in cos θ.
template <typename F>
double sphereIntegral(F f, int n = 20000) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    const double mu = -1.0 + (i + 0.5) * 2.0 / n;
    sum += f(static_cast<float>(mu)) * (2.0 / n) * 2.0 * M_PI;
  }
  return sum;
}

TEST(SubsurfaceFormulas, PhaseFunctionIsNormalisedWithMeanCosineG) {
  for (float g : {-0.9f, -0.3f, 0.0f, 0.5f, 0.95f}) {
    SCOPED_TRACE(g);
    EXPECT_NEAR(sphereIntegral([g](float mu) { return sss::hgPhase(mu, g); }), 1.0, 2e-3);
    // The mean cosine of the scattering angle is g: positive g scatters forwards.
    EXPECT_NEAR(sphereIntegral([g](float mu) { return mu * sss::hgPhase(mu, g); }), g, 3e-3);
  }
  EXPECT_FLOAT_EQ(sss::hgPhase(0.3f, 0.0f), 1.0f / (4.0f * AI_PI));
  EXPECT_EQ(sss::clampAnisotropy(1.0f), 0.999f);
  EXPECT_EQ(sss::clampAnisotropy(NAN), 0.0f);
}

TEST(SubsurfaceFormulas, DielectricFresnel) {
  struct Case {
    float cosi, eta, want;
  } cases[] = {
      {1.0f, 1.5f, 0.04f},         // ((η − 1) / (η + 1))² at normal incidence
      {1.0f, 1.0f / 1.5f, 0.04f},  // the same from the inside
      {0.6f, 1.0f, 0.0f},          // no interface
      {0.0f, 1.5f, 1.0f},          // grazing
      {0.5f, 1.0f / 1.5f, 1.0f},   // beyond the critical angle (cos 0.745)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cos " << c.cosi << " eta " << c.eta);
    EXPECT_NEAR(sss::fresnelDielectric(c.cosi, c.eta), c.want, 1e-5f);
  }
  AtVector T;
  EXPECT_FALSE(sss::refractInto(polar(60.0f, 0.0f) * -1.0f, AtVector{0, 0, 1}, 1.0f / 1.5f, &T));
  ASSERT_TRUE(sss::refractInto(polar(60.0f, 0.0f) * -1.0f, AtVector{0, 0, 1}, 1.5f, &T));
  // Snell: sin θt = sin θi / η, and the ray goes on into the surface.
  EXPECT_NEAR(std::sqrt(T.x * T.x + T.y * T.y), std::sin(AI_PI / 3.0f) / 1.5f, 1e-5f);
  EXPECT_LT(T.z, 0.0f);
}

TEST(SubsurfaceFormulas, TruncatedExponentialInvertsItsDistribution) {
  const float inf = std::numeric_limits<float>::infinity();
  for (float dmax : {0.05f, 1.0f, 40.0f, inf}) {
    for (float sigma : {0.01f, 1.0f, 30.0f}) {
      SCOPED_TRACE(::testing::Message() << "dmax " << dmax << " sigma " << sigma);
      // The density integrates to 1 and its integral up to sample(u) is u.
      const float top = std::isinf(dmax) ? 60.0f / sigma : dmax;
      const int n = 20000;
      double cdf = 0.0;
      float nextU = 0.1f;
      for (int i = 0; i < n; ++i) {
        const float s = (i + 0.5f) * top / n;
        cdf += sss::truncatedExpPdf(s, sigma, dmax) * top / n;
        if (cdf >= nextU && nextU < 0.95f) {
          EXPECT_NEAR(sss::sampleTruncatedExp(nextU, sigma, dmax), s, 2.0f * top / n);
          nextU += 0.2f;
        }
      }
      EXPECT_NEAR(cdf, 1.0, 2e-3);
      EXPECT_LE(sss::sampleTruncatedExp(0.999999f, sigma, dmax), dmax);
    }
  }
}

TEST(SubsurfaceFormulas, HalfSpaceSingleScatteringNeverReflectsMoreThanArrives) {
  // ∫ L cos θo dω over the upper hemisphere, per unit irradiance arriving:
  // at most 1 for any index, anisotropy and angle (single scattering from a
  // white half-space reflects at most half), and the unrefracted isotropic
  // case has the closed form 1/2 − (μ/2) ln(1 + 1/μ).
  const AtVector n{0, 0, 1};
  for (float eta : {1.0f, 1.33f, 2.0f, 0.8f}) {
    for (float g : {-0.5f, 0.0f, 0.8f}) {
      for (float thetaI : {0.0f, 45.0f, 80.0f}) {
        SCOPED_TRACE(::testing::Message() << "eta " << eta << " g " << g << " theta " << thetaI);
        const AtVector wi = polar(thetaI, 0.0f);
        double sum = 0.0;
        const int nt = 200, np = 200;
        for (int i = 0; i < nt; ++i)
          for (int j = 0; j < np; ++j) {
            const float mu = (i + 0.5f) / nt, phi = (j + 0.5f) * AI_PITIMES2 / np;
            const float st = std::sqrt(1.0f - mu * mu);
            const AtVector wo{st * std::cos(phi), st * std::sin(phi), mu};
            sum += sss::singleScatterHalfSpace(wi, wo, n, eta, g, 1.0f) * mu *
                   (1.0 / nt) * (AI_PITIMES2 / np);
          }
        const double albedo = sum / wi.z;
        // Light from below the critical angle of a rarer medium never enters.
        if (std::sin(thetaI * AI_PI / 180.0f) < eta) {
          EXPECT_GT(albedo, 0.0);
        }
        EXPECT_LE(albedo, 0.5 + 1e-3);
        if (eta == 1.0f && g == 0.0f) {
          const double m = wi.z;
          EXPECT_NEAR(albedo, 0.5 - 0.5 * m * std::log(1.0 + 1.0 / m), 2e-3);
        }
      }
    }
  }
}

TEST(SubsurfaceFormulas, PointsShareOutAreaStratified) {
  struct Case {
    std::vector<double> areas;
    size_t n;
  } cases[] = {
      {{1.0, 1.0}, 10},
      {{0.01, 0.02, 0.013, 0.5, 0.0, 0.2}, 7},
      {std::vector<double>(1000, 0.001), 37},  // many triangles smaller than a point
      {{5.0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::vector<uint32_t> counts = sss::pointsPerArea(c.areas, c.n);
    double total = 0.0;
    for (double a : c.areas) total += a;
    size_t sum = 0;
    double cum = 0.0;
    size_t cumCount = 0;
    for (size_t t = 0; t < counts.size(); ++t) {
      sum += counts[t];
      cum += c.areas[t];
      cumCount += counts[t];
      // Every prefix holds its share of the points to within one.
      EXPECT_LE(std::fabs(cumCount - cum / total * c.n), 1.0 + 1e-9);
      if (c.areas[t] == 0.0) {
        EXPECT_EQ(counts[t], 0u);
      }
    }
    EXPECT_EQ(sum, c.n);
  }
}

TEST(SubsurfaceFormulas, PlacementKeepsAreaAndStratifies) {
  // Evenly spaced fractions cover the triangle evenly: each triangle of
  // its medial subdivision (a quarter of the area; the corner ones are
  // where one weight exceeds ½) gets a quarter of the points, and so does
  // a much finer split of the fractions; they average to the centroid.
  const AtPoint v[3] = {{0, 0, 0}, {3, 0, 0}, {0.5f, 2, 0}};
  const int n = 4096;
  double mean[3] = {0, 0, 0};
  int quarter[4] = {0, 0, 0, 0};
  for (int i = 0; i < n; ++i) {
    float b[3];
    sss::triangleAtFraction(v, (i + 0.37) / n, b);
    ASSERT_TRUE(b[0] >= 0 && b[1] >= 0 && b[2] >= 0);
    ASSERT_NEAR(b[0] + b[1] + b[2], 1.0f, 1e-5f);
    for (int c = 0; c < 3; ++c) mean[c] += b[c] / n;
    ++quarter[b[0] > 0.5f ? 0 : b[1] > 0.5f ? 1 : b[2] > 0.5f ? 2 : 3];
  }
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], 1.0 / 3.0, 1e-3);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(quarter[k], n / 4, n / 100) << k;
  // The spherical set averages to the centre.
  AtVector centre{0, 0, 0};
  for (int i = 0; i < n; ++i) centre += sss::sphericalFibonacci(i, n);
  EXPECT_LT(AiV3Length(centre / static_cast<float>(n)), 1e-3f);
}

TEST(SubsurfaceFormulas, HilbertKeysWalkNeighbouringCells) {
  // Every cell of an 8³ grid gets its own key, and cells with consecutive
  // keys are face neighbours.
  const int bits = 3, side = 1 << bits;
  std::vector<int> cellOfKey(side * side * side, -1);
  for (int z = 0; z < side; ++z)
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        const uint32_t q[3] = {uint32_t(x), uint32_t(y), uint32_t(z)};
        const uint64_t k = sss::hilbertKey3(q, bits);
        ASSERT_LT(k, cellOfKey.size());
        EXPECT_EQ(cellOfKey[k], -1);
        cellOfKey[k] = (z * side + y) * side + x;
      }
  for (size_t k = 1; k < cellOfKey.size(); ++k) {
    const int a = cellOfKey[k - 1], b = cellOfKey[k];
    const int d = std::abs(a % side - b % side) + std::abs(a / side % side - b / side % side) +
                  std::abs(a / (side * side) - b / (side * side));
    EXPECT_EQ(d, 1) << "keys " << k - 1 << ", " << k;
  }
}

// A square grid of points, `h` apart, over [-half, half]², value 1 where
// x < 0 when `step`, else everywhere.
sss::GaussianTree gridTree(float h, float half, bool step) {
  std::vector<AtPoint> P;
  std::vector<float> A;
  for (float y = -half + 0.5f * h; y < half; y += h)
    for (float x = -half + 0.5f * h; x < half; x += h) {
      P.push_back(AtPoint{x, y, 0.0f});
      A.push_back(h * h);
    }
  sss::GaussianTree tree;
  const std::vector<uint32_t> order = tree.build(P, A);
  std::vector<AtRGB> values(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const float v = !step || P[order[i]].x < 0.0f ? 1.0f : 0.0f;
    values[i] = AtRGB{v, 2.0f * v, 0.5f * v};
  }
  tree.setValues(values);
  return tree;
}

TEST(SubsurfaceTree, UniformPlaneGivesBackItsValue) {
  // From σ near the spacing, resolved point by point, to σ a hundred times
  // the spacing, where whole nodes stand in for their points.
  const float h = 0.02f;
  const sss::GaussianTree tree = gridTree(h, 3.6f, false);
  for (float sigma : {0.75f * h, 2.0f * h, 0.1f, 1.0f}) {
    const float s[3] = {sigma, sigma, sigma};
    for (AtPoint p : {AtPoint{0, 0, 0}, AtPoint{0.123f, -0.377f, 0}, AtPoint{0.2f, 0.1f, 0}}) {
      SCOPED_TRACE(::testing::Message() << "sigma " << sigma << " at " << p.x << " " << p.y);
      EXPECT_TRUE(rgbWithin(tree.lookup(p, s), AtRGB{1.0f, 2.0f, 0.5f}, 0.01f));
    }
    // Distances are taken in space: one σ off the plane leaves e^{−1/2}
    // (of which the cut-off sphere keeps a disc of radius √8 σ).
    const float off = std::exp(-0.5f) * std::expm1(-4.0f) / std::expm1(-4.5f);
    EXPECT_TRUE(rgbWithin(tree.lookup(AtPoint{0.05f, 0.0f, sigma}, s), AtRGB{off, 2.0f * off, 0.5f * off}, 0.01f));
  }
}

TEST(SubsurfaceTree, EdgeIsBlurredByAGaussianOfSigmaRadius) {
  // Across a step from 1 to 0 the result is the Gaussian's cumulative
  // distribution: 0.5 on the edge, 0.841 one σ inside, 0.159 one σ out;
  // each channel with its own σ.
  const float h = 0.005f;
  const sss::GaussianTree tree = gridTree(h, 1.0f, true);
  const float sigma[3] = {0.05f, 0.1f, 0.2f};
  auto phi = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
  for (float x : {-0.1f, -0.05f, 0.0f, 0.05f, 0.1f, 0.3f}) {
    SCOPED_TRACE(x);
    const AtRGB got = tree.lookup(AtPoint{x, 0.01f, 0.0f}, sigma);
    EXPECT_NEAR(got.r, phi(-x / sigma[0]), 0.01);
    EXPECT_NEAR(got.g / 2.0f, phi(-x / sigma[1]), 0.01);
    EXPECT_NEAR(got.b / 0.5f, phi(-x / sigma[2]), 0.01);
  }
  // Past the cut-off nothing reaches.
  const float narrow[3] = {0.02f, 0.02f, 0.02f};
  EXPECT_EQ(tree.lookup(AtPoint{0.07f, 0.0f, 0.0f}, narrow).r, 0.0f);
}

// ---------------------------------------------------------------------------
// A test shader: "sss_probe"
//   mode 0: the point-cloud lookup of `radius`
//   mode 1: the single-scattering trace (white, mfp, g, ior)
//   mode 2: a light loop with a single-scattering trace in its middle
// While shaded for a point cloud it returns `color` (which may be linked,
// to a lambert say), counts the call, and checks that a lookup from there
// is black; with `probe_up` on it also adds what a ray along the normal
// sees.
// ---------------------------------------------------------------------------
std::atomic<int> g_cloudCalls{0};
std::atomic<int> g_nestedNonBlack{0};
std::atomic<int> g_loopSamples{0};

enum ProbeParam { kColor, kRadius, kMode, kMfp, kG, kIor, kProbeUp };

void probeParams(AtList* p, AtMetaDataStore*) {
  AiNodeParamRGB(p, -1, "color", 1.0f, 1.0f, 1.0f);
  AiNodeParamFlt(p, -1, "radius", 0.2f);
  AiNodeParamInt(p, -1, "mode", 0);
  AiNodeParamFlt(p, -1, "mfp", 0.1f);
  AiNodeParamFlt(p, -1, "g", 0.0f);
  AiNodeParamFlt(p, -1, "ior", 1.0f);
  AiNodeParamBool(p, -1, "probe_up", false);
}

void probeEvaluate(AtNode* node, AtShaderGlobals* sg) {
  const AtRGB black{0, 0, 0};
  if (AiShaderGlobalsFromSSS(sg)) {
    ++g_cloudCalls;
    if (AiSSSPointCloudLookupGaussian(sg, AtRGB{1, 1, 1}) != black) ++g_nestedNonBlack;
    AtRGB c = AiShaderEvalParamFuncRGB(sg, node, kColor);
    if (AiShaderEvalParamFuncBool(sg, node, kProbeUp)) {
      AtRay ray;
      AiMakeRay(&ray, AI_RAY_DIFFUSE, &sg->P, &sg->N, AI_BIG, sg);
      AtScrSample hit;
      if (AiTrace(&ray, &hit)) c += hit.color;
    }
    sg->out.RGB = c;
    return;
  }
  const float r = AiShaderEvalParamFuncFlt(sg, node, kRadius);
  const float mfp = AiShaderEvalParamFuncFlt(sg, node, kMfp);
  const float g = AiShaderEvalParamFuncFlt(sg, node, kG);
  const float ior = AiShaderEvalParamFuncFlt(sg, node, kIor);
  switch (AiShaderEvalParamFuncInt(sg, node, kMode)) {
    case 0: sg->out.RGB = AiSSSPointCloudLookupGaussian(sg, AtRGB{r, r, r}); break;
    case 1: sg->out.RGB = AiSSSTraceSingleScatter(sg, AtRGB{1, 1, 1}, AtRGB{mfp, mfp, mfp}, g, ior); break;
    default: {
      AtRGB ss = black;
      int n = 0;
      AiLightsPrepare(sg);
      while (AiLightsGetSample(sg)) {
        if (n++ == 0) ss = AiSSSTraceSingleScatter(sg, AtRGB{1, 1, 1}, AtRGB{mfp, mfp, mfp}, g, ior);
      }
      g_loopSamples += n;
      sg->out.RGB = ss;
    }
  }
}

struct SssSession : Session {
  SssSession() : Session(false) {
    host_test::registerShader("sss_probe", AI_TYPE_RGB, probeParams, probeEvaluate);
    g_cloudCalls = 0;
    g_nestedNonBlack = 0;
    g_loopSamples = 0;
  }
};

// A shading point on a surface with normal n, seen along rd, on object `op`.
void aim(AtShaderGlobals& sg, const AtPoint& p, const AtVector& n, const AtVector& rd,
         const char* op) {
  sg.P = p;
  sg.N = sg.Nf = sg.Ng = sg.Ngf = sg.Ns = n;
  sg.Rd = AiV3Normalize(rd);
  sg.Ro = p - sg.Rd * 5.0f;
  sg.Rl = 5.0;
  sg.Rr = 0;
  sg.Op = AiNodeLookUpByName(op);
}

AtRGB lookupAt(const char* op, const AtPoint& p, const AtVector& n, float radius) {
  host::ShadingPoint pt;
  aim(pt.sg, p, n, -n, op);
  return AiSSSPointCloudLookupGaussian(&pt.sg, AtRGB{radius, radius, radius});
}

// An nx × ny grid of quads over [x0, x1] × [y0, y1] at z = 0, facing +z.
std::string gridMesh(const char* name, int nx, int ny, float x0, float y0, float x1, float y1,
                     const char* shader) {
  std::string nsides, vidxs, vlist;
  for (int j = 0; j <= ny; ++j)
    for (int i = 0; i <= nx; ++i) {
      char b[64];
      std::snprintf(b, sizeof b, " %g %g 0", x0 + (x1 - x0) * i / nx, y0 + (y1 - y0) * j / ny);
      vlist += b;
    }
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      const int a = j * (nx + 1) + i;
      nsides += " 4";
      vidxs += " " + std::to_string(a) + " " + std::to_string(a + 1) + " " +
               std::to_string(a + nx + 2) + " " + std::to_string(a + nx + 1);
    }
  const int nq = nx * ny, nv = (nx + 1) * (ny + 1);
  return std::string("polymesh { name ") + name + " nsides " + std::to_string(nq) + " 1 UINT" +
         nsides + "\n vidxs " + std::to_string(4 * nq) + " 1 UINT" + vidxs + "\n vlist " +
         std::to_string(nv) + " 1 POINT" + vlist + "\n shader " + shader + " }\n";
}

// ---------------------------------------------------------------------------
// Point clouds
// ---------------------------------------------------------------------------
TEST(SubsurfaceCloud, UniformSurfacesGiveBackTheirValue) {
  struct Case {
    const char* what;
    std::string shape;
    AtPoint p;
    AtVector n;
    float radius;
    int points;  // expected cloud size: area / spacing²
  } cases[] = {
      {"one quad", host_test::quad("s", -2, -2, 2, 2, 0, "c"), {0.31f, -0.42f, 0}, {0, 0, 1}, 0.2f, 1600},
      {"a grid of small quads", gridMesh("s", 64, 64, -2, -2, 2, 2, "c"), {-0.27f, 0.5f, 0},
       {0, 0, 1}, 0.2f, 1600},
      {"a sphere", "sphere { name s radius 1 shader c }", {0, 0, 1}, {0, 0, 1}, 0.15f, 1257},
      {"a stretched sphere",
       "sphere { name s radius 1 shader c matrix 1 1 MATRIX 2 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 }",
       {2, 0, 0}, {1, 0, 0}, 0.15f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SssSession s;
    ASSERT_TRUE(s.load("options { sss_sample_spacing 0.1 }\n"
                       "sss_probe { name c color 0.2 0.5 0.8 }\n" +
                       c.shape));
    ASSERT_TRUE(host::prepareScene());
    EXPECT_TRUE(rgbWithin(lookupAt("s", c.p, c.n, c.radius), AtRGB{0.2f, 0.5f, 0.8f}, 0.03f));
    // Built once: more lookups shade nothing more.
    const int built = g_cloudCalls.load();
    if (c.points > 0) {
      EXPECT_NEAR(built, c.points, 2);
    }
    EXPECT_TRUE(rgbWithin(lookupAt("s", c.p, c.n, 2.0f * c.radius), AtRGB{0.2f, 0.5f, 0.8f}, 0.05f));
    EXPECT_EQ(g_cloudCalls.load(), built);
    EXPECT_EQ(g_nestedNonBlack.load(), 0);
  }
}

TEST(SubsurfaceCloud, LambertPlaneUnderDistantLightReturnsItsShading) {
  // A white-ish Lambert plane facing a distant light of intensity π shades
  // to Kd; its cloud gives that back away from the edges, and half of it at
  // an edge.
  SssSession s;
  ASSERT_TRUE(s.load("options { sss_sample_spacing 0.05 }\n"
                     "distant_light { name sun direction 0.3 0 -1 intensity 3.14159265 }\n"
                     "lambert { name lam Kd 0.7 }\n"
                     "sss_probe { name c color lam }\n" +
                     host_test::quad("plane", -2, -2, 2, 2, 0, "c")));
  ASSERT_TRUE(host::prepareScene());
  const float expect = 0.7f / std::sqrt(1.09f);  // Kd × cos θ
  EXPECT_TRUE(within(lookupAt("plane", AtPoint{0.1f, 0.2f, 0}, AtVector{0, 0, 1}, 0.3f).r, expect, 0.03f));
  EXPECT_TRUE(within(lookupAt("plane", AtPoint{2.0f, 0.0f, 0}, AtVector{0, 0, 1}, 0.3f).r, 0.5f * expect, 0.05f));
  EXPECT_EQ(g_nestedNonBlack.load(), 0);
}

TEST(SubsurfaceCloud, LookupsOffTheCloudAreBlack) {
  SssSession s;
  ASSERT_TRUE(s.load("sss_probe { name c color 1 1 1 }\n" + host_test::quad("plane", -1, -1, 1, 1, 0, "c") +
                     "sphere { name ball center 5 5 5 radius 0.5 }\n"));
  host::ShadingPoint none;
  // No scene yet.
  aim(none.sg, AtPoint{0, 0, 0}, AtVector{0, 0, 1}, AtVector{0, 0, -1}, "plane");
  EXPECT_EQ(AiSSSPointCloudLookupGaussian(&none.sg, AtRGB{1, 1, 1}), AI_RGB_BLACK);
  ASSERT_TRUE(host::prepareScene());
  // No object; an object without a shader; an object far away; a null record.
  aim(none.sg, AtPoint{0, 0, 0}, AtVector{0, 0, 1}, AtVector{0, 0, -1}, "nothing");
  EXPECT_EQ(AiSSSPointCloudLookupGaussian(&none.sg, AtRGB{1, 1, 1}), AI_RGB_BLACK);
  EXPECT_EQ(lookupAt("ball", AtPoint{5, 5, 5.5f}, AtVector{0, 0, 1}, 0.2f), AI_RGB_BLACK);
  EXPECT_EQ(lookupAt("plane", AtPoint{0, 0, 10}, AtVector{0, 0, 1}, 0.2f), AI_RGB_BLACK);
  EXPECT_EQ(AiSSSPointCloudLookupGaussian(nullptr, AtRGB{1, 1, 1}), AI_RGB_BLACK);
  EXPECT_FALSE(AiShaderGlobalsFromSSS(&none.sg));
  EXPECT_FALSE(AiShaderGlobalsFromSSS(nullptr));
}

TEST(SubsurfaceCloud, NoLookupFromRaysTracedByCloudPoints) {
  // The lower plane's points look up at a plane above whose shader makes a
  // lookup of its own: that lookup, made while a cloud is shaded, is black,
  // so the lower cloud holds its own colour alone.
  SssSession s;
  ASSERT_TRUE(s.load("options { sss_sample_spacing 0.1 }\n"
                     "sss_probe { name low color 0.25 0.25 0.25 probe_up on }\n"
                     "sss_probe { name high color 1 1 1 mode 0 }\n" +
                     host_test::quad("lower", -1, -1, 1, 1, 0, "low") +
                     host_test::quad("upper", -3, -3, 3, 3, 1, "high")));
  ASSERT_TRUE(host::prepareScene());
  const AtRGB got = lookupAt("lower", AtPoint{0, 0, 0}, AtVector{0, 0, 1}, 0.2f);
  EXPECT_TRUE(rgbWithin(got, AtRGB{0.25f, 0.25f, 0.25f}, 0.03f));
  EXPECT_EQ(g_cloudCalls.load(), 400);  // the upper plane's cloud was never made
}

std::string litPlaneScene(int threads, float spacing, const char* color) {
  char opts[160];
  std::snprintf(opts, sizeof opts,
                "options { xres 24 yres 24 camera cam threads %d bucket_size 4 sss_sample_spacing %g }\n",
                threads, spacing);
  return std::string(opts) +
         "ortho_camera { name cam position 0 0 5 look_at 0 0 0 }\n"
         "distant_light { name sun direction 0 0 -1 intensity 3.14159265 }\n"
         "quad_light { name panel vertices 4 1 POINT -1 -1 2  -1 1 2  1 1 2  1 -1 2 intensity 0.5 samples 2 }\n"
         "lambert { name lam Kd_color " + color + " }\n"
         "sss_probe { name c color lam radius 0.15 }\n" +
         host_test::quad("plane", -1.5f, -1.5f, 1.5f, 1.5f, 0, "c");
}

TEST(SubsurfaceCloud, BuiltOnceUnderManyThreadsAndTheSameForAnyCount) {
  std::vector<float> reference;
  for (int threads : {1, 8, 3}) {
    SCOPED_TRACE(threads);
    SssSession s;
    ASSERT_TRUE(s.load(litPlaneScene(threads, 0.05f, "1 1 1")));
    host::Image img;
    ASSERT_TRUE(host::render(&img));
    EXPECT_EQ(g_cloudCalls.load(), 3600);  // 3 × 3 at 0.05 apart, each point once
    EXPECT_EQ(g_nestedNonBlack.load(), 0);
    if (reference.empty())
      reference = img.rgba;
    else
      EXPECT_TRUE(img.rgba == reference);
    EXPECT_GT(pixel(img, 12, 12).r, 0.5f);
  }
}

TEST(SubsurfaceCloud, RemadeAfterTheSceneChanges) {
  SssSession s;
  ASSERT_TRUE(s.load(litPlaneScene(4, 0.1f, "1 1 1")));
  host::Image first, second;
  ASSERT_TRUE(host::render(&first));
  EXPECT_EQ(g_cloudCalls.load(), 900);
  // Same geometry, new colour and a new spacing: the next render shades a
  // new cloud.
  AiNodeSetRGB(AiNodeLookUpByName("lam"), "Kd_color", 0.5f, 0.25f, 1.0f);
  AiNodeSetFlt(AiUniverseGetOptions(), "sss_sample_spacing", 0.05f);
  g_cloudCalls = 0;
  ASSERT_TRUE(host::render(&second));
  EXPECT_EQ(g_cloudCalls.load(), 3600);
  const AtRGBA a = pixel(first, 12, 12), b = pixel(second, 12, 12);
  EXPECT_TRUE(within(b.r, 0.5f * a.r, 0.03f));
  EXPECT_TRUE(within(b.g, 0.25f * a.g, 0.03f));
  EXPECT_TRUE(within(b.b, a.b, 0.03f));
}

TEST(SubsurfaceCloud, HugeCloudsAreCoarsenedWithAWarning) {
  SssSession s;
  ASSERT_TRUE(s.load("options { sss_sample_spacing 0.0001 }\nsss_probe { name c color 0.5 0.5 0.5 }\n" +
                     host_test::quad("plane", -1, -1, 1, 1, 0, "c")));
  ASSERT_TRUE(host::prepareScene());
  EXPECT_TRUE(rgbWithin(lookupAt("plane", AtPoint{0, 0, 0}, AtVector{0, 0, 1}, 0.05f),
                        AtRGB{0.5f, 0.5f, 0.5f}, 0.03f));
  EXPECT_EQ(static_cast<size_t>(g_cloudCalls.load()), sss::kMaxCloudPoints);
  EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "'plane'"), 1);
}

// A harness may lower the cap; 0 gives the default back.
TEST(SubsurfaceCloud, TheCapCanBeLowered) {
  for (const size_t cap : {size_t(1000), size_t(0)}) {
    SCOPED_TRACE(cap);
    host::setMaxCloudPoints(cap);
    SssSession s;
    ASSERT_TRUE(s.load("options { sss_sample_spacing 0.001 }\nsss_probe { name c color 0.5 0.5 0.5 }\n" +
                       host_test::quad("plane", -1, -1, 1, 1, 0, "c")));
    ASSERT_TRUE(host::prepareScene());
    lookupAt("plane", AtPoint{0, 0, 0}, AtVector{0, 0, 1}, 0.05f);  // builds the cloud
    EXPECT_EQ(static_cast<size_t>(g_cloudCalls.load()), cap ? cap : sss::kMaxCloudPoints);
  }
  host::setMaxCloudPoints(0);
}

// ---------------------------------------------------------------------------
// Single scattering
// ---------------------------------------------------------------------------
std::string ssScene(const AtVector& toLight, float intensity, int samples, const std::string& shape) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "options { GI_diffuse_samples %d }\n"
                "distant_light { name sun direction %g %g %g intensity %g }\n",
                samples, -toLight.x, -toLight.y, -toLight.z, intensity);
  return buf + shape;
}

AtRGB singleScatter(const char* op, const AtPoint& p, const AtVector& n, const AtVector& toViewer,
                    AtRGB mfp, float g, float ior, AtRGB albedo = AtRGB{1, 1, 1}) {
  host::ShadingPoint pt;
  aim(pt.sg, p, n, -toViewer, op);
  if (AiV3Dot(n, toViewer) < 0.0f) {
    pt.sg.Nf = -n;
    pt.sg.Ngf = -n;
  }
  return AiSSSTraceSingleScatter(&pt.sg, albedo, mfp, g, ior);
}

TEST(SubsurfaceSingleScatter, HalfSpaceMatchesTheClosedForm) {
  // A plane is the top of a half-space: the trace must give the closed form
  // whatever the mean free path, per channel.
  struct Case {
    float thetaI, thetaO, phiO, eta, g;
  } cases[] = {
      {0, 0, 0, 1.0f, 0.0f},      {30, 45, 180, 1.0f, 0.0f}, {30, 45, 180, 1.3f, 0.6f},
      {60, 20, 90, 1.5f, -0.4f},  {10, 70, 0, 1.3f, 0.3f},   {40, 40, 180, 0.9f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.thetaI << " " << c.thetaO << " " << c.phiO << " eta "
                                      << c.eta << " g " << c.g);
    const AtVector wi = polar(c.thetaI, 0), wo = polar(c.thetaO, c.phiO), n{0, 0, 1};
    SssSession s;
    ASSERT_TRUE(s.load(ssScene(wi, 2.0f, 24, host_test::quad("plane", -100, -100, 100, 100, 0, "c") +
                                                "sss_probe { name c }\n")));
    ASSERT_TRUE(host::prepareScene());
    const float want = 2.0f * sss::singleScatterHalfSpace(wi, wo, n, c.eta, c.g, 1.0f);
    const AtRGB got = singleScatter("plane", AtPoint{0.3f, -0.2f, 0}, n, wo,
                                    AtRGB{0.05f, 0.5f, 5.0f}, c.g, c.eta, AtRGB{1.0f, 0.5f, 0.25f});
    EXPECT_TRUE(within(got.r, want, 0.03f));
    EXPECT_TRUE(within(got.g, 0.5f * want, 0.03f));
    EXPECT_TRUE(within(got.b, 0.25f * want, 0.03f));
  }
}

TEST(SubsurfaceSingleScatter, WhiteMediumNeverReflectsMoreThanArrives) {
  // Gathered over every direction the plane is seen from, the scattered
  // light of a white, non-absorbing medium stays below the irradiance, and
  // is what the closed form gathers over the same directions.
  for (float eta : {1.0f, 1.4f}) {
    SCOPED_TRACE(eta);
    const AtVector wi = polar(40, 0), n{0, 0, 1};
    SssSession s;
    ASSERT_TRUE(s.load(ssScene(wi, 1.0f, 6, host_test::quad("plane", -100, -100, 100, 100, 0, "c") +
                                               "sss_probe { name c }\n")));
    ASSERT_TRUE(host::prepareScene());
    double out = 0.0, closed = 0.0;
    const int nt = 10, np = 16;
    for (int i = 0; i < nt; ++i)
      for (int j = 0; j < np; ++j) {
        const float mu = (i + 0.5f) / nt, phi = (j + 0.5f) * 360.0f / np;
        const AtVector wo = polar(std::acos(mu) * 180.0f / AI_PI, phi);
        const double dw = mu * (1.0 / nt) * (AI_PITIMES2 / np);
        out += singleScatter("plane", AtPoint{0, 0, 0}, n, wo, AtRGB{0.3f, 0.3f, 0.3f}, 0.5f, eta).r * dw;
        closed += sss::singleScatterHalfSpace(wi, wo, n, eta, 0.5f, 1.0f) * dw;
      }
    EXPECT_LT(out, wi.z);
    EXPECT_TRUE(within(static_cast<float>(out), static_cast<float>(closed), 0.03f));
  }
}

TEST(SubsurfaceSingleScatter, LessLightAsTheMediumThins) {
  // Along the axis of a sphere lit and seen from the front, the scattered
  // light is the half-space's times 1 − e^{−2d/ℓ} for the diameter d: the
  // longer the mean free path, the more light leaves through the back
  // before it scatters.
  const AtVector front{0, 0, 1};
  SssSession s;
  ASSERT_TRUE(s.load(ssScene(front, 1.0f, 16, "sphere { name ball radius 0.5 shader c }\nsss_probe { name c }\n")));
  ASSERT_TRUE(host::prepareScene());
  const float half = sss::singleScatterHalfSpace(front, front, front, 1.3f, 0.0f, 1.0f);
  float previous = 1e9f;
  for (float mfp : {0.01f, 0.5f, 1.0f, 5.0f, 50.0f}) {
    SCOPED_TRACE(mfp);
    const float v = singleScatter("ball", AtPoint{0, 0, 0.5f}, front, front, AtRGB{mfp, mfp, mfp}, 0.0f, 1.3f).r;
    EXPECT_TRUE(within(v, half * -std::expm1(-2.0f / mfp), 0.03f));
    EXPECT_LT(v, previous);
    previous = v;
  }
  // Per channel in one call, likewise.
  const AtRGB rgb = singleScatter("ball", AtPoint{0, 0, 0.5f}, front, front, AtRGB{0.1f, 1.0f, 10.0f}, 0.0f, 1.3f);
  EXPECT_GT(rgb.r, rgb.g);
  EXPECT_GT(rgb.g, rgb.b);
  EXPECT_TRUE(within(rgb.b, half * -std::expm1(-0.2f), 0.05f));
}

TEST(SubsurfaceSingleScatter, LightFromBehindComesThroughAThinSlab) {
  // A sphere lit from behind: forward scattering carries more of it to the
  // front than back scattering, and a dense medium lets nothing through.
  SssSession s;
  ASSERT_TRUE(s.load(ssScene(AtVector{0, 0, -1}, 1.0f, 16,
                             "sphere { name ball radius 0.5 shader c }\nsss_probe { name c }\n")));
  ASSERT_TRUE(host::prepareScene());
  const AtVector front{0, 0, 1};
  const float fwd = singleScatter("ball", AtPoint{0, 0, 0.5f}, front, front, AtRGB{1, 1, 1}, 0.7f, 1.0f).r;
  const float back = singleScatter("ball", AtPoint{0, 0, 0.5f}, front, front, AtRGB{1, 1, 1}, -0.7f, 1.0f).r;
  const float dense = singleScatter("ball", AtPoint{0, 0, 0.5f}, front, front, AtRGB{0.01f, 0.01f, 0.01f}, 0.7f, 1.0f).r;
  EXPECT_GT(fwd, 2.0f * back);
  EXPECT_GT(back, 0.0f);
  EXPECT_LT(dense, 1e-6f * fwd);
}

TEST(SubsurfaceSingleScatter, BlackWithoutLightOrMedium) {
  const AtVector up{0, 0, 1};
  {
    SssSession s;  // no lights at all
    ASSERT_TRUE(s.load("options { GI_diffuse_samples 4 }\nsss_probe { name c }\n" +
                       host_test::quad("plane", -5, -5, 5, 5, 0, "c")));
    ASSERT_TRUE(host::prepareScene());
    EXPECT_EQ(singleScatter("plane", AtPoint{0, 0, 0}, up, up, AtRGB{1, 1, 1}, 0, 1.3f), AI_RGB_BLACK);
  }
  SssSession s;  // a light that gives no diffuse light, and one below the plane
  ASSERT_TRUE(s.load("options { GI_diffuse_samples 4 }\nsss_probe { name c }\n"
                     "distant_light { name a direction 0 0 -1 diffuse 0 }\n"
                     "distant_light { name b direction 0 0 1 }\n" +
                     host_test::quad("plane", -5, -5, 5, 5, 0, "c")));
  ASSERT_TRUE(host::prepareScene());
  EXPECT_EQ(singleScatter("plane", AtPoint{0, 0, 0}, up, up, AtRGB{1, 1, 1}, 0, 1.3f), AI_RGB_BLACK);
  // With light, channels without a positive mean free path or albedo stay black.
  AiNodeSetFlt(AiNodeLookUpByName("a"), "diffuse", 1.0f);
  ASSERT_TRUE(host::prepareScene());
  const AtRGB partial = singleScatter("plane", AtPoint{0, 0, 0}, up, up, AtRGB{1, 0, -1}, 0, 1.3f);
  EXPECT_GT(partial.r, 0.0f);
  EXPECT_EQ(partial.g, 0.0f);
  EXPECT_EQ(partial.b, 0.0f);
  EXPECT_EQ(singleScatter("plane", AtPoint{0, 0, 0}, up, up, AtRGB{1, 1, 1}, 0, 1.3f, AtRGB{0, 0, 0}),
            AI_RGB_BLACK);
  EXPECT_EQ(AiSSSTraceSingleScatter(nullptr, AtRGB{1, 1, 1}, AtRGB{1, 1, 1}, 0, 1), AI_RGB_BLACK);
}

TEST(SubsurfaceSingleScatter, CallersLightLoopAndThreadCountUntouched) {
  // Mode 2 runs the trace in the middle of its own light loop: the loop must
  // still visit every sample. The image is the same whatever the threads.
  std::vector<float> reference;
  for (int threads : {1, 6}) {
    SCOPED_TRACE(threads);
    SssSession s;
    char opts[128];
    std::snprintf(opts, sizeof opts, "options { xres 8 yres 8 camera cam threads %d bucket_size 2 GI_diffuse_samples 2 }\n", threads);
    ASSERT_TRUE(s.load(std::string(opts) +
                       "ortho_camera { name cam position 0 0 5 look_at 0 0 0 }\n"
                       "distant_light { name a direction 0 0 -1 }\n"
                       "point_light { name b position 0 0 3 intensity 9 }\n"
                       "quad_light { name q vertices 4 1 POINT -1 -1 2  -1 1 2  1 1 2  1 -1 2 samples 3 }\n"
                       "sss_probe { name c mode 2 mfp 0.3 ior 1.3 g 0.2 }\n"
                       "sphere { name ball radius 0.9 shader c }\n"));
    host::Image img;
    ASSERT_TRUE(host::render(&img));
    // Every camera hit on the sphere sees 1 + 1 + 9 samples.
    int hits = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) hits += pixel(img, x, y).a > 0.0f ? 1 : 0;
    EXPECT_EQ(g_loopSamples.load(), 11 * hits);
    EXPECT_GT(pixel(img, 4, 4).r, 0.0f);
    if (reference.empty())
      reference = img.rgba;
    else
      EXPECT_TRUE(img.rgba == reference);
  }
}

}  // namespace

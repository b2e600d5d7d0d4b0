// The reflection models of ombrix_uber: their formulas at the edges that
// matter, the setups that turn a layer's parameters into a lobe record, and
// chi-square tests of every sampling routine against its density (both
// reflection models and the rough transmission lobe).
#include <cmath>
#include <functional>
#include <vector>

#include "chi_square.h"
#include "ombrix_uber_params.h"
#include "render_host.h"
#include "specular_models.h"
#include "test_support.h"

using chi_square::ChiSquare;
using chi_square::chiSquare;
using chi_square::SphereHistogram;
using testing_support::vecNear;

using namespace ombrix::uber;

namespace {

AtVector unit(float x, float y, float z) { return AiV3Normalize(AtVector{x, y, z}); }

// A direction at polar angle theta from n, towards t.
AtVector tilted(const AtVector& n, const AtVector& t, float theta) {
  return AiV3Normalize(n * std::cos(theta) + t * std::sin(theta));
}

// ---- formulas ---------------------------------------------------------------------

TEST(MicrofacetFormulas, TangentIsAUnitVectorInTheTangentPlane) {
  const float k = 1.0f / std::sqrt(3.0f);
  const AtVector normals[] = {{0, 0, 1}, {1, 0, 0}, {0, -1, 0}, unit(0.3f, -0.5f, 0.8f),
                              // equal components, where the first form is zero
                              {k, k, k}, {-k, -k, -k}};
  for (const AtVector& n : normals) {
    SCOPED_TRACE(::testing::Message() << n.x << " " << n.y << " " << n.z);
    const AtVector t = microfacetTangent(n);
    EXPECT_NEAR(AiV3Length(t), 1.0f, 1e-6f);
    EXPECT_NEAR(AiV3Dot(t, n), 0.0f, 1e-6f);
  }
  // The second form for equal components: (0, 2k, -2k) normalised.
  EXPECT_TRUE(vecNear(microfacetTangent(AtVector{k, k, k}), unit(0, 1, -1), 1e-6f));
}

TEST(MicrofacetFormulas, ReciprocalSquareRootIsRefinedToSinglePrecision) {
  for (float x = 1.0f; x < 1e6f; x *= 1.37f)
    EXPECT_NEAR(reciprocalSqrt(x) * std::sqrt(x), 1.0f, 1e-6f) << x;
}

TEST(MicrofacetFormulas, BeckmannHalfVectorsAreUnitAndCarryTheirAngle) {
  const AtVector n = unit(0.2f, -0.4f, 1.0f);
  const float alpha = 0.4f;
  for (float u : {0.0f, 0.1f, 0.5f, 0.9f, 0.999f}) {
    const BeckmannHalfVector s = sampleBeckmannHalfVector(n, alpha * alpha, u, 0.3f);
    EXPECT_NEAR(AiV3Length(s.h), 1.0f, 2e-6f);
    EXPECT_NEAR(AiV3Dot(s.h, n), s.cosTheta, 2e-6f);
    EXPECT_NEAR(s.tan2Theta, -alpha * alpha * std::log(1.0f - u), 1e-6f);
    // The distribution from the draw equals the one from its cosine.
    EXPECT_NEAR(beckmannSampleD(s.tan2Theta, s.cosTheta, alpha * alpha) /
                    beckmannD(s.cosTheta, alpha, alpha * alpha),
                1.0f, 1e-4f);
  }
  // u = 0 is the normal itself.
  EXPECT_TRUE(vecNear(sampleBeckmannHalfVector(n, 0.16f, 0.0f, 0.7f).h, n, 1e-6f));
}

TEST(MicrofacetFormulas, ASampleThatRoundsToOneStaysFinite) {
  // 1 - 2^-25 lies halfway between the largest float below 1 and 1, and
  // rounds to 1 on conversion: log(1 - u) would be infinite.
  const float u = static_cast<float>(1.0 - std::ldexp(1.0, -25));
  ASSERT_EQ(u, 1.0f);
  const AtVector n = unit(0.2f, -0.4f, 1.0f);
  const BeckmannHalfVector s = sampleBeckmannHalfVector(n, 0.09f, u, 0.3f);
  EXPECT_TRUE(AiIsFinite(s.h));
  EXPECT_NEAR(AiV3Length(s.h), 1.0f, 2e-6f);
  EXPECT_TRUE(std::isfinite(s.tan2Theta) && s.cosTheta > 0.0f);

  // Through the light loop's callback and the rough refraction alike.
  const AtVector V = unit(0.3f, 0.0f, 1.0f);
  const MicrofacetLobeData d{0.3f, 0.09f, n, n, V, -V};
  EXPECT_TRUE(AiIsFinite(microfacetSample(&d, 0.3f, u)));
  AtShaderGlobals sg{};
  sg.Rd = -V;
  AtRay ray{};
  const RoughRefractionSample rs = sampleRoughRefraction(&ray, &sg, n, 0.3f, 1.4f, 1.0f, u, 0.3f);
  EXPECT_TRUE(AiIsFinite(ray.dir));
  const float cosV = AiV3Dot(n, V);
  EXPECT_TRUE(std::isfinite(
      roughRefractionWeight(rs, n, V, ray.dir, 0.3f, 1.4f, smithG1(cosV, 0.3f), cosV)));
}

TEST(MicrofacetFormulas, RoughRefractionWeightsAreNeverNegative) {
  // At grazing views from outside many drawn facets face away from the
  // viewer and reflect totally; from inside the normal faces away. Every
  // weight is a lobe over a density and so at least 0.
  const AtVector n{0, 0, 1};
  struct Case {
    const char* label;
    float degrees;
    bool inside;
  };
  const Case cases[] = {{"80 degrees, outside", 80, false},
                        {"85 degrees, outside", 85, false},
                        {"85 degrees, inside", 85, true},
                        {"50 degrees, inside", 50, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const float theta = c.degrees * AI_PI / 180.0f;
    AtVector V{std::sin(theta), 0.0f, std::cos(theta)};
    if (c.inside) V.z = -V.z;
    AtShaderGlobals sg{};
    sg.Rd = -V;
    for (float rfRoughness : {0.3f, 0.4f, 0.55f}) {
      const float alpha = rfRoughness * rfRoughness;
      const float cosV = AiV3Dot(n, V);
      const float G1v = smithG1(cosV, alpha);
      int reflected = 0, negative = 0, notFinite = 0;
      const int m = 64;
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) {
          AtRay ray{};
          const RoughRefractionSample rs = sampleRoughRefraction(
              &ray, &sg, n, alpha, 1.4f, 1.0f, (i + 0.5f) / m, (j + 0.5f) / m);
          const float w = roughRefractionWeight(rs, n, V, ray.dir, alpha, 1.4f, G1v, cosV);
          reflected += !rs.refracted;
          negative += w < 0.0f;
          notFinite += !std::isfinite(w);
        }
      EXPECT_EQ(negative, 0) << "rf_roughness " << rfRoughness;
      EXPECT_EQ(notFinite, 0) << "rf_roughness " << rfRoughness;
      // Not vacuous: some samples reflect totally.
      EXPECT_GT(reflected, 0) << "rf_roughness " << rfRoughness;
    }
  }
}

TEST(MicrofacetFormulas, BeckmannIsNormalisedOverProjectedHalfVectors) {
  for (float alpha : {0.05f, 0.3f, 0.8f}) {
    // ∫ D cosθ dω over the hemisphere, in θ.
    const int steps = 20000;
    double sum = 0.0;
    for (int i = 0; i < steps; ++i) {
      const double theta = (i + 0.5) * (M_PI / 2) / steps;
      const float c = static_cast<float>(std::cos(theta));
      sum += beckmannD(c, alpha, alpha * alpha) * c * std::sin(theta) * (M_PI / 2) / steps;
    }
    EXPECT_NEAR(sum * 2.0 * M_PI, 1.0, 2e-3) << alpha;
  }
  // Far from the peak, and at the horizon, the distribution is 0, not 0/0.
  EXPECT_EQ(beckmannD(0.0f, 0.1f, 0.01f), 0.0f);
  EXPECT_EQ(beckmannD(1e-12f, 0.1f, 0.01f), 0.0f);
}

TEST(MicrofacetFormulas, SmithMasking) {
  struct Case {
    float c, alpha, want;
  };
  const Case cases[] = {
      {1.0f, 0.5f, 1.0f},   // along the normal: a is infinite
      {0.0f, 0.5f, 0.0f},   // at the horizon everything is masked
      {0.9f, 0.1f, 1.0f},   // a = 1/(0.1 · 0.484) > 1.6
      {-0.9f, 0.1f, 1.0f},  // the side does not matter
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(smithG1(c.c, c.alpha), c.want) << c.c;
  // Below a = 1.6 the rational form: c = 0.5, α = 1 gives a = 1/√3.
  const float a = 1.0f / std::sqrt(3.0f);
  EXPECT_NEAR(smithG1(0.5f, 1.0f), (3.535f * a + 2.181f * a * a) / (1 + 2.276f * a + 2.577f * a * a),
              1e-6f);
}

TEST(MicrofacetCallbacks, DirectionsUnderTheSurface) {
  // Seen at 60° from the normal, a direction under the surface whose half
  // vector is still above it has a density but no light.
  const AtVector n{0, 0, 1};
  const AtVector V = tilted(n, AtVector{1, 0, 0}, 1.0472f);
  MicrofacetLobeData d{0.3f, 0.09f, n, n, V, -V};
  const AtVector L = tilted(n, AtVector{-1, 0, 0}, 1.7f);  // below the horizon
  ASSERT_GT(AiV3Dot(AiV3Normalize(V + L), n), 0.0f);
  EXPECT_GT(microfacetEvalPdf(&d, &L), 0.0f);
  EXPECT_EQ(microfacetEvalBrdf(&d, &L), (AtRGB{0, 0, 0}));

  // A sample reflected under the geometric normal is the zero vector; one
  // that only grazes it is kept.
  // The geometric normal at right angles to the mirror direction: about
  // half the lobe is under it.
  d.geomNormal = unit(0.5f, 0.0f, 0.866f);
  int zero = 0, kept = 0;
  for (int i = 0; i < 64; ++i) {
    const AtVector R = microfacetSample(&d, (i % 8 + 0.5f) / 8, (i / 8 + 0.5f) / 8);
    if (AiV3IsZero(R)) {
      ++zero;
    } else {
      ++kept;
      EXPECT_GE(AiV3Dot(R, d.geomNormal), 0.0f);
    }
  }
  EXPECT_GT(zero, 0);
  EXPECT_GT(kept, 0);
}

TEST(AnisoFormulas, ExponentsFromTheParameters) {
  struct Case {
    const char* label;
    float u, v;
    bool secondary, fromSSS;
    float ru, rv, expU, expV, tol;
  };
  const Case cases[] = {
      {"both 0 on a camera ray", 0, 0, false, false, 1e-4f, 1e-4f, 1e12f, 1.25e11f, 1e-3f},
      {"both 0 after a bounce", 0, 0, true, false, 0.1f, 0.1f, 1000.0f, 145.8f, 1e-3f},
      {"rv 0 is raised to 1e-4", 0.3f, 0, false, false, 0.3f, 1e-4f, 37.037f, 37.011f, 1e-4f},
      {"rv 1 gives exponent 1", 0.3f, 1, false, false, 0.3f, 1.0f, 37.037f, 1.0f, 1e-4f},
      {"(0.1, 0.15] is lowered to 0.1", 0.12f, 0.15f, true, false, 0.1f, 0.1f, 1000.0f, 145.8f,
       1e-3f},
      {"above 0.15 stays", 0.2f, 0.5f, true, false, 0.2f, 0.5f, 125.0f, 1.0f / 0.216f, 1e-4f},
      // The pair keeps the parameters; only the exponents become a mirror.
      {"subsurface point", 0.3f, 0.6f, false, true, 0.3f, 0.6f, 1e9f, 1e9f, 1e-3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const AnisoShape s = anisoLobeShape(c.u, c.v, c.secondary, c.fromSSS);
    EXPECT_FLOAT_EQ(s.ru, c.ru);
    EXPECT_FLOAT_EQ(s.rv, c.rv);
    EXPECT_NEAR(s.expU / c.expU, 1.0f, c.tol);
    EXPECT_NEAR(s.expV / c.expV, 1.0f, c.tol);
  }
  // r_aniso_v 0 leaves the second exponent slightly below the first.
  const AnisoShape s = anisoLobeShape(0.3f, 0.0f, false, false);
  EXPECT_LT(s.expV, s.expU);
}

TEST(AnisoFormulas, FrameAndRotation) {
  const AtVector Nf{0, 0, 1};
  // A quarter turn: U becomes V and V becomes -U, up to rounding.
  const AtVector U{1, 0, 0}, W{0, 1, 0};
  const TangentPair r = rotateTangents(U, W, 0.25f);
  EXPECT_TRUE(vecNear(r.u, -W, 1e-6f));
  EXPECT_TRUE(vecNear(r.v, U, 1e-6f));

  // Derivatives are normalised each on its own, not made orthogonal.
  const TangentPair f = anisoFrame(AtVector{2, 0, 0.5f}, AtVector{0.5f, 3, 0}, Nf);
  EXPECT_TRUE(vecNear(f.u, unit(2, 0, 0.5f), 1e-6f));
  EXPECT_TRUE(vecNear(f.v, unit(0.5f, 3, 0), 1e-6f));

  // No usable derivative: the renderer's frame around Nf.
  AtVector pu, pv;
  AiBuildLocalFramePolar(&pu, &pv, &Nf);
  for (const AtVector& small : {AtVector{0, 0, 0}, AtVector{9e-5f, -9e-5f, 0}}) {
    const TangentPair a = anisoFrame(small, AtVector{0, 1, 0}, Nf);
    EXPECT_TRUE(vecNear(a.u, pu, 0.0f));
    EXPECT_TRUE(vecNear(a.v, pv, 0.0f));
    const TangentPair b = anisoFrame(AtVector{1, 0, 0}, small, Nf);
    EXPECT_TRUE(vecNear(b.u, pu, 0.0f));
  }
  // A derivative that is not finite becomes the zero vector.
  const TangentPair nf = anisoFrame(AtVector{NAN, 1, 0}, AtVector{0, 1, 0}, Nf);
  EXPECT_TRUE(vecNear(nf.u, AtVector{0, 0, 0}, 0.0f));
  EXPECT_TRUE(vecNear(nf.v, AtVector{0, 1, 0}, 0.0f));
}

TEST(AnisoFormulas, HalfVectorQuadrantsAndEdges) {
  // Each quarter of s lands in its own quadrant of azimuth.
  struct Quadrant {
    double s;
    float signX, signY;
  };
  for (const Quadrant& q : {Quadrant{0.1, 1, 1}, Quadrant{0.3, -1, 1}, Quadrant{0.6, -1, -1},
                            Quadrant{0.9, 1, -1}}) {
    const AtVector h = sampleAnisoHalfVector(20.0f, 80.0f, q.s, 0.5);
    EXPECT_GT(h.x * q.signX, 0.0f) << q.s;
    EXPECT_GT(h.y * q.signY, 0.0f) << q.s;
    EXPECT_NEAR(AiV3Length(h), 1.0f, 1e-6f);
  }
  // t = 0: the half vector lies in the tangent plane.
  EXPECT_EQ(sampleAnisoHalfVector(10.0f, 50.0f, 0.3, 0.0).z, 0.0f);
  // Equal exponents: the azimuth is the quarter turn of u, untouched.
  const AnisoQuadrant q = sampleAnisoQuadrant(30.0f, 30.0f, 0.4f, 0.5f);
  EXPECT_FLOAT_EQ(q.phi, 0.4f * AI_PI * 0.5f);
  EXPECT_FLOAT_EQ(q.cosTheta, std::pow(0.5f, 1.0f / 31.0f));
}

TEST(AnisoFormulas, DistributionAtItsEdges) {
  const AtVector U{1, 0, 0}, W{0, 1, 0};
  // h along V (|V·h| exactly 1): 0, not the floor.
  const AtVector V{0, 0.6f, 0.8f};
  ASSERT_EQ(std::fabs(AiV3Dot(V, V)), 1.0f);
  EXPECT_EQ(anisoDistribution(10.0f, 10.0f, V, V, U, W), 0.0f);
  EXPECT_EQ(anisoDistribution(10.0f, 10.0f, -V, V, U, W), 0.0f);
  // Far from the peak the floor holds.
  EXPECT_EQ(anisoDistribution(1000.0f, 1000.0f, AtVector{1, 0, 0}, AtVector{0, 0, 1}, U, W),
            1e-4f);
  // Along the normal, seen from the normal: the peak, normalised with +2.
  EXPECT_FLOAT_EQ(anisoDistribution(10.0f, 40.0f, AtVector{0, 0, 1}, unit(0, 1e-3f, 1), U, W),
                  std::sqrt(12.0f * 42.0f) / AI_PITIMES2);
}

// ---- setups -----------------------------------------------------------------------

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override { node = AiNode("ombrix_uber"); }
  testing_support::Session session;
  host::ShadingPoint sp;
  AtNode* node = nullptr;
};

TEST_F(SetupTest, MicrofacetLobeFromEitherLayer) {
  AiNodeSetFlt(node, "r_roughness", 0.3f);
  AiNodeSetFlt(node, "r_roughness_cc", 0.05f);
  sp.sg.Nf = unit(0, 0.2f, 1);
  sp.sg.Ngf = unit(0, -0.1f, 1);
  sp.sg.Rd = unit(0.1f, 0, -1);

  const MicrofacetLobe base = setupMicrofacetLobe(&sp.sg, node, 0, false);
  ASSERT_NE(base.data, nullptr);
  EXPECT_FLOAT_EQ(base.classificationRoughness, 0.3f);
  EXPECT_FLOAT_EQ(base.roughness, 0.3f);
  EXPECT_FLOAT_EQ(base.data->alpha, 0.3f);
  EXPECT_FLOAT_EQ(base.data->alpha2, 0.09f);
  EXPECT_TRUE(vecNear(base.data->normal, sp.sg.Nf, 0.0f));
  EXPECT_TRUE(vecNear(base.data->geomNormal, sp.sg.Ngf, 0.0f));
  EXPECT_TRUE(vecNear(base.data->view, -sp.sg.Rd, 0.0f));
  EXPECT_TRUE(vecNear(base.data->incident, sp.sg.Rd, 0.0f));

  const MicrofacetLobe coat = setupMicrofacetLobe(&sp.sg, node, 1, false);
  EXPECT_FLOAT_EQ(coat.roughness, 0.05f);

  // A subsurface point keeps the classification and reflects as a mirror.
  const MicrofacetLobe sss = setupMicrofacetLobe(&sp.sg, node, 0, true);
  EXPECT_FLOAT_EQ(sss.classificationRoughness, 0.3f);
  EXPECT_EQ(sss.roughness, 0.0f);
  EXPECT_FLOAT_EQ(sss.data->alpha, 0.001f);

  // At most 1e-4 is a near-mirror lobe for the direct light.
  for (float r : {0.0f, 1e-4f}) {
    AiNodeSetFlt(node, "r_roughness", r);
    const MicrofacetLobe m = setupMicrofacetLobe(&sp.sg, node, 0, false);
    EXPECT_FLOAT_EQ(m.data->alpha, 0.001f) << r;
    EXPECT_EQ(m.roughness, r);
  }
}

TEST_F(SetupTest, AnisoLobeFrameAndBounceFloor) {
  AiNodeSetFlt(node, "r_aniso_u", 0.12f);
  AiNodeSetFlt(node, "r_aniso_v", 0.5f);
  AiNodeSetFlt(node, "r_aniso_rot", 0.25f);
  AiNodeSetFlt(node, "r_aniso_u_cc", 0.3f);
  sp.sg.N = unit(0, 0.1f, 1);
  sp.sg.Nf = AtVector{0, 0, 1};
  sp.sg.dPdu = AtVector{2, 0, 0};
  sp.sg.dPdv = AtVector{0, 3, 0};

  AnisoLobe a = setupAnisoLobe(&sp.sg, node, 0, false);
  ASSERT_NE(a.data, nullptr);
  EXPECT_FLOAT_EQ(a.ru, 0.12f);
  EXPECT_FLOAT_EQ(a.rv, 0.5f);
  EXPECT_TRUE(vecNear(a.tangentU, AtVector{0, -1, 0}, 1e-6f));
  EXPECT_TRUE(vecNear(a.tangentV, AtVector{1, 0, 0}, 1e-6f));
  EXPECT_TRUE(vecNear(a.data->normal, sp.sg.N, 0.0f));  // N, not Nf
  EXPECT_TRUE(vecNear(a.data->tangentU, a.tangentU, 0.0f));
  EXPECT_FLOAT_EQ(a.data->expU, a.expU);
  EXPECT_FLOAT_EQ(a.data->expV, a.expV);

  // After a glossy bounce the lobe is widened.
  sp.sg.Rr_gloss = 1;
  a = setupAnisoLobe(&sp.sg, node, 0, false);
  EXPECT_FLOAT_EQ(a.ru, 0.1f);
  EXPECT_FLOAT_EQ(a.rv, 0.5f);
  EXPECT_NEAR(a.expU, 1000.0f, 0.01f);

  // The clear coat reads its own parameters; no derivatives give the frame
  // around Nf.
  sp.sg.Rr_gloss = 0;
  sp.sg.dPdu = AtVector{0, 0, 0};
  a = setupAnisoLobe(&sp.sg, node, 1, false);
  EXPECT_FLOAT_EQ(a.ru, 0.3f);
  EXPECT_FLOAT_EQ(a.rv, 1e-4f);
  AtVector pu, pv;
  AiBuildLocalFramePolar(&pu, &pv, &sp.sg.Nf);
  EXPECT_TRUE(vecNear(a.tangentU, pu, 0.0f));
  EXPECT_TRUE(vecNear(a.tangentV, pv, 0.0f));
}

// ---- sampling against density -----------------------------------------------------

constexpr int kSamples = 1000000;
// Significance of each run, corrected (Šidák) for the ten runs here.
const double kSignificance = 1.0 - std::pow(1.0 - 0.01, 1.0 / 10.0);

// `alwaysDraws`: the sampler never fails to give a direction, so the
// no-direction bin stays out of the statistic. That also keeps out the
// small shortfall of a density that is regularised (the rough
// transmission's +1e-4), which is not part of its shape.
::testing::AssertionResult fits(const SphereHistogram& grid,
                                const std::function<bool(float, float, AtVector*)>& draw,
                                const std::function<double(const AtVector&)>& pdf,
                                bool alwaysDraws = false, unsigned seed = 7) {
  std::vector<double> obs = grid.observe(draw, kSamples, seed);
  std::vector<double> exp = grid.expect(pdf, kSamples);
  if (alwaysDraws) {
    if (obs[SphereHistogram::kNone] > 0)
      return ::testing::AssertionFailure() << obs[SphereHistogram::kNone] << " draws gave nothing";
    exp[SphereHistogram::kNone] = 0.0;
  }
  const ChiSquare r = chiSquare(obs, exp, kSamples);
  if (!r.failure.empty()) return ::testing::AssertionFailure() << r.failure;
  if (r.pValue < kSignificance)
    return ::testing::AssertionFailure() << "rejected, p = " << r.pValue;
  return ::testing::AssertionSuccess() << "p = " << r.pValue;
}

::testing::AssertionResult rejected(const SphereHistogram& grid,
                                    const std::function<bool(float, float, AtVector*)>& draw,
                                    const std::function<double(const AtVector&)>& pdf) {
  const std::vector<double> obs = grid.observe(draw, kSamples, 11);
  const std::vector<double> exp = grid.expect(pdf, kSamples);
  const ChiSquare r = chiSquare(obs, exp, kSamples);
  if (!r.failure.empty() || r.pValue < 1e-6) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "accepted, p = " << r.pValue;
}

struct MicrofacetCase {
  const char* label;
  float alpha;
  float viewAngle;  // from the normal
};

TEST(SamplingAgainstDensity, MicrofacetReflection) {
  const AtVector n = unit(0.3f, -0.2f, 1.0f);
  const AtVector t = microfacetTangent(n);
  const MicrofacetCase cases[] = {
      {"rough, seen at 40 degrees", 0.5f, 0.7f},
      {"glossy, seen at 70 degrees", 0.2f, 1.22f},
      {"head on", 0.3f, 0.0f},
  };
  const SphereHistogram grid(n);
  for (const MicrofacetCase& c : cases) {
    SCOPED_TRACE(c.label);
    const AtVector V = tilted(n, t, c.viewAngle);
    const MicrofacetLobeData d{c.alpha, c.alpha * c.alpha, n, n, V, -V};
    // Draws under the geometric normal give no direction, so the density
    // of what is drawn ends there.
    EXPECT_TRUE(fits(
        grid,
        [&](float a, float b, AtVector* L) {
          *L = microfacetSample(&d, a, b);
          return true;
        },
        [&](const AtVector& L) {
          return AiV3Dot(L, n) >= 0.0f ? double(microfacetEvalPdf(&d, &L)) : 0.0;
        }));
  }
}

// The lobe of model 1 in an orthonormal frame turned about n.
AnisoLobeData anisoLobe(const AtVector& n, float expU, float expV, float viewAngle, float rot) {
  AtVector u, v;
  AiBuildLocalFramePolar(&u, &v, &n);
  const TangentPair r = rotateTangents(u, v, rot);
  return AnisoLobeData{expU, expV, tilted(n, AiV3Normalize(u + v * 0.5f), viewAngle), r.u, r.v, n};
}

TEST(SamplingAgainstDensity, AnisotropicReflection) {
  const AtVector n = unit(-0.2f, 0.1f, 1.0f);
  struct Case {
    const char* label;
    float expU, expV, viewAngle, rot;
  };
  const Case cases[] = {
      {"stretched along v", 8.0f, 120.0f, 0.6f, 0.0f},
      {"stretched along u, turned", 200.0f, 15.0f, 1.1f, 0.13f},
      {"equal exponents", 40.0f, 40.0f, 0.3f, 0.0f},
  };
  const SphereHistogram grid(n);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const AnisoLobeData d = anisoLobe(n, c.expU, c.expV, c.viewAngle, c.rot);
    // Reflections under the surface carry no light and no density.
    EXPECT_TRUE(fits(
        grid,
        [&](float a, float b, AtVector* L) {
          *L = anisoSample(&d, a, b);
          return AiV3Dot(*L, n) > 0.0f;
        },
        [&](const AtVector& L) { return double(anisoEvalPdf(&d, &L)); }));
  }
}

// The test must see a density that does not belong to its sampler.
TEST(SamplingAgainstDensity, AMismatchedDensityIsRejected) {
  const AtVector n{0, 0, 1};
  const SphereHistogram grid(n);
  const AtVector V = tilted(n, AtVector{1, 0, 0}, 0.5f);
  const MicrofacetLobeData drawn{0.3f, 0.09f, n, n, V, -V};
  const MicrofacetLobeData wider{0.33f, 0.33f * 0.33f, n, n, V, -V};
  EXPECT_TRUE(rejected(
      grid,
      [&](float a, float b, AtVector* L) {
        *L = microfacetSample(&drawn, a, b);
        return true;
      },
      [&](const AtVector& L) {
        return AiV3Dot(L, n) >= 0.0f ? double(microfacetEvalPdf(&wider, &L)) : 0.0;
      }));

  // The anisotropic lobe's own shape (cosine to the view, +2 in the
  // normalisation) is not the density of its sampler.
  const AnisoLobeData d = anisoLobe(n, 20.0f, 60.0f, 0.5f, 0.0f);
  EXPECT_TRUE(rejected(
      grid,
      [&](float a, float b, AtVector* L) {
        *L = anisoSample(&d, a, b);
        return AiV3Dot(*L, n) > 0.0f;
      },
      [&](const AtVector& L) {
        if (AiV3Dot(L, n) <= 0.0f) return 0.0;
        const AtVector h = AiV3Normalize(d.view + L);
        return double(anisoDistribution(d.expU, d.expV, h, d.view, d.tangentU, d.tangentV) /
                      (4.0f * std::fabs(AiV3Dot(d.view, h))));
      }));
}

// A shading point for the refraction calls, which refract sg->Rd.
AtShaderGlobals refractionPoint(const AtVector& Rd) {
  AtShaderGlobals sg{};
  sg.Rd = Rd;
  return sg;
}

bool drawRefraction(const AtShaderGlobals& sg, const AtVector& n, float alpha, float ior,
                    float iorOut, float a, float b, AtVector* dir) {
  AtRay ray{};
  sampleRoughRefraction(&ray, &sg, n, alpha, ior, iorOut, a, b);
  *dir = ray.dir;
  return true;
}

TEST(SamplingAgainstDensity, RoughTransmissionIntoTheObject) {
  const AtVector n{0, 0, 1};
  struct Case {
    const char* label;
    float alpha, ior, viewAngle;
  };
  const Case cases[] = {
      {"glass, head on", 0.3f, 1.5f, 0.0f},
      {"denser, rougher, at 35 degrees", 0.45f, 2.0f, 0.6f},
  };
  const SphereHistogram grid(n);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const AtVector V = tilted(n, unit(1, 1, 0), c.viewAngle);
    const AtShaderGlobals sg = refractionPoint(-V);
    const float a2 = c.alpha * c.alpha;
    EXPECT_TRUE(fits(
        grid,
        [&](float a, float b, AtVector* T) {
          return drawRefraction(sg, n, c.alpha, c.ior, 1.0f, a, b, T);
        },
        [&](const AtVector& T) {
          // The microfacet normal that refracts V into T.
          AtVector m = AiV3Normalize(-(V + T * c.ior));
          if (AiV3Dot(m, n) < 0.0f) m = -m;
          const float Vm = AiV3Dot(V, m), Tm = AiV3Dot(T, m);
          if (!(Vm > 0.0f) || !(Tm < 0.0f)) return 0.0;
          const float cm = AiV3Dot(n, m);
          return double(roughRefractionPdf(beckmannD(cm, c.alpha, a2), cm, c.ior, Tm, Vm));
        },
        true));
  }
}

TEST(SamplingAgainstDensity, RoughTransmissionOutOfTheObject) {
  // From inside glass at 30 degrees: most half vectors refract out, those
  // tilted far enough away reflect back by total internal reflection.
  const AtVector n{0, 0, 1};
  const float alpha = 0.4f, a2 = alpha * alpha, ior = 1.5f;
  const AtVector Rd = tilted(n, AtVector{1, 0, 0}, 0.52f);  // travelling out
  const AtVector V = -Rd;
  const AtShaderGlobals sg = refractionPoint(Rd);
  const SphereHistogram grid(n);

  int reflected = 0;
  for (int i = 0; i < 1000; ++i) {
    AtRay ray{};
    const RoughRefractionSample s =
        sampleRoughRefraction(&ray, &sg, n, alpha, ior, 1.0f, (i + 0.5f) / 1000, 0.37f);
    EXPECT_FALSE(s.entering);
    reflected += !s.refracted;
  }
  EXPECT_GT(reflected, 0);

  // A direction can be reached both ways: reflected totally by one half
  // vector (on steep facets also above the surface) and refracted by
  // another.
  auto reflectedDensity = [&](const AtVector& d) {
    const AtVector h = AiV3Normalize(V + d) * -1.0f;
    const float ch = AiV3Dot(n, h);
    if (!(ch > 0.0f)) return 0.0;
    const float ci = AiV3Dot(Rd, h);
    if (!(ci > 0.0f) || 1.0f - ior * ior * (1.0f - ci * ci) >= 0.0f) return 0.0;
    return std::fabs(double(internalReflectionPdf(beckmannD(ch, alpha, a2), ch, AiV3Dot(h, V))));
  };
  // From index ior into 1, the exact change of variables (the library's
  // ratio form is exact only on the way in).
  auto refractedDensity = [&](const AtVector& d) {
    AtVector m = AiV3Normalize(-(V * ior + d));
    if (AiV3Dot(m, n) > 0.0f) m = -m;  // m faces the incoming ray
    const float Vm = AiV3Dot(V, m), Tm = AiV3Dot(d, m);
    if (!(Vm > 0.0f) || !(Tm < 0.0f)) return 0.0;
    const float ch = -AiV3Dot(n, m);
    const float x = ior * Vm + Tm;
    return double(beckmannD(ch, alpha, a2) * ch * std::fabs(Tm) / (x * x));
  };
  EXPECT_TRUE(fits(
      grid,
      [&](float a, float b, AtVector* d) { return drawRefraction(sg, n, alpha, ior, 1.0f, a, b, d); },
      [&](const AtVector& d) { return reflectedDensity(d) + refractedDensity(d); }, true));
}

}  // namespace

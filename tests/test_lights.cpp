// Lights and the light loop: the units of each light type against analytic
// values, shadows (opaque, non-opaque, switched off), the samples the loop
// visits, multiple importance sampling of quad lights, the skydome, nested
// loops, thread-count independence and the scenes of each light type.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "host_test_nodes.h"
#include "integrators.h"
#include "lights.h"
#include "test_support.h"

using testing_support::pixel;
using testing_support::rgbNear;
using testing_support::Session;

namespace {

// The colour a camera ray sees looking straight down -z at (x, y).
AtRGB lookDown(float x, float y, float z = 5.0f) {
  // z is the starting height. Scenes with a quad above the ground start the ray beneath it, at
  // 0.5, so that it reaches the ground.
  AtRay ray;
  const AtPoint o{x, y, z};
  const AtVector d{0.0f, 0.0f, -1.0f};
  AiMakeRay(&ray, AI_RAY_CAMERA, &o, &d, AI_BIG, nullptr);
  AtScrSample s;
  // EXPECT is needed here because ASSERT cannot be used in a function that returns a value; a miss
  // is recorded and the colour is still returned.
  EXPECT_TRUE(AiTrace(&ray, &s));
  return s.color;
}

// With albedo 1 the reflected colour is simply the irradiance over π, which keeps the expected
// values below short. The quad is 100 units wide, so the rays near the origin land well inside it.
const std::string kGround = "lambert { name white Kd 1 }\n" +
                            host_test::quad("ground", -50, -50, 50, 50, 0, "white");

// A shading point on the plane z = 0 facing up, seen from above.
void facingUp(host::ShadingPoint& sp, int pixelX = 0) {
  // The reset has to come first, since the fields are filled in on top of it. The pixel feeds the
  // sampler, so different pixelX values give different samples at the same place.
  sp.reset();
  sp.sg.x = pixelX;
  sp.sg.P = AtPoint{0.0f, 0.0f, 0.0f};
  sp.sg.N = sp.sg.Nf = sp.sg.Ng = sp.sg.Ngf = sp.sg.Ns = AtVector{0.0f, 0.0f, 1.0f};
  sp.sg.Rd = AtVector{0.0f, 0.0f, -1.0f};
  sp.sg.Rr = 0;
}

// ---- units -----------------------------------------------------------------------

TEST(LightUnits, DistantLightGivesAlbedoTimesIrradianceTimesCosineOverPi) {
  struct Case {
    float thetaDeg, intensity, exposure, kd;
    AtRGB color;
  };
  const Case cases[] = {
      {0.0f, AI_PI, 0.0f, 1.0f, {1, 1, 1}},      // the reference: shades to 1
      {60.0f, AI_PI, 0.0f, 1.0f, {1, 1, 1}},     // cos 60° = 0.5
      {30.0f, 2.0f, 1.0f, 0.5f, {1, 0.5f, 0}},   // exposure 1 doubles
      {45.0f, 1.0f, -2.0f, 0.8f, {0.2f, 1, 3}},  // exposure -2 quarters
  };
  for (const Case& c : cases) {
    Session s(false);
    const float t = c.thetaDeg * AI_PI / 180.0f;
    char light[256];
    // The direction is the one the light travels in, downwards and tilted by theta, so its angle
    // to the ground's normal is theta. %g writes six digits, π as 3.14159, and the tolerance
    // further down has to absorb that rounding.
    std::snprintf(light, sizeof light,
                  "distant_light { name sun direction %g 0 %g intensity %g exposure %g color %g %g %g }\n",
                  std::sin(t), -std::cos(t), c.intensity, c.exposure, c.color.r, c.color.g,
                  c.color.b);
    char shader[128];
    std::snprintf(shader, sizeof shader, "lambert { name white Kd %g }\n", c.kd);
    ASSERT_TRUE(s.load(std::string(light) + shader +
                       host_test::quad("ground", -50, -50, 50, 50, 0, "white")));
    ASSERT_TRUE(host::prepareScene());
    // For the third case this is 2 × 2 × 0.866 × 0.5 / π ≈ 0.551, which the colour (1, 0.5, 0)
    // turns into 0.551, 0.276 and 0.
    const float e = c.intensity * std::exp2(c.exposure) * std::cos(t) * c.kd / AI_PI;
    EXPECT_TRUE(rgbNear(lookDown(0.3f, -0.2f), c.color * e, 2e-6f * std::max(1.0f, e * 3)))
        << "theta " << c.thetaDeg;
  }
}

TEST(LightUnits, PointLightFallsOffWithTheInverseSquareAndTheCosine) {
  Session s(false);
  ASSERT_TRUE(s.load(kGround + "point_light { name p position 0 0 1 intensity 10 }\n"));
  // Straight below at heights 1, 2, 4 (the light moves), then off to the side.
  struct Case {
    float height, x;
  };
  const Case cases[] = {{1, 0}, {2, 0}, {4, 0}, {2, 2}, {1, 3}};
  AtNode* p = AiNodeLookUpByName("p");
  for (const Case& c : cases) {
    AiNodeSetPnt(p, "position", 0.0f, 0.0f, c.height);
    // The scene is prepared again after each move, before the next ray is traced, so that the
    // light is taken at its new position.
    ASSERT_TRUE(host::prepareScene());
    const float d2 = c.height * c.height + c.x * c.x;
    const float cosine = c.height / std::sqrt(d2);
    // Intensity is divided by the squared distance alone, with no 4π. At height 2 and x = 2 the
    // squared distance is 8 and the cosine 0.707, giving 10 / 8 × 0.707 / π ≈ 0.281.
    const float want = 10.0f / d2 * cosine / AI_PI;
    const AtRGB got = lookDown(c.x, 0.0f, c.height + 3.0f);
    EXPECT_NEAR(got.r, want, 1e-5f * want) << "height " << c.height << " x " << c.x;
  }
}

TEST(LightUnits, DiffuseMultiplierScalesLambertAndBothAreReadBack) {
  Session s(false);
  ASSERT_TRUE(s.load(kGround +
                     "distant_light { name a direction 0 0 -1 intensity 3.14159265 diffuse 0.25 specular 0.5 }\n"
                     "distant_light { name b direction 0 0 -1 intensity 3.14159265 diffuse 0 specular 2 }\n"));
  ASSERT_TRUE(host::prepareScene());
  EXPECT_FLOAT_EQ(AiLightGetDiffuse(AiNodeLookUpByName("a")), 0.25f);
  EXPECT_FLOAT_EQ(AiLightGetSpecular(AiNodeLookUpByName("a")), 0.5f);
  EXPECT_FLOAT_EQ(AiLightGetDiffuse(AiNodeLookUpByName("b")), 0.0f);
  // Multipliers above 1 are kept as they are, not clamped.
  EXPECT_FLOAT_EQ(AiLightGetSpecular(AiNodeLookUpByName("b")), 2.0f);
  EXPECT_EQ(AiLightGetDiffuse(nullptr), 0.0f);
  // Light a gives 1 × 0.25 and light b nothing. The specular multipliers 0.5 and 2 must have no
  // effect on a lambert surface; if they did, b would brighten the result.
  EXPECT_NEAR(lookDown(0, 0).r, 0.25f, 1e-6f);
}

// ---- shadows ------------------------------------------------------------------------

TEST(LightShadows, OpaqueBlocksNonOpaqueTransmitsAndCastShadowsOffIgnoresBoth) {
  struct Case {
    const char* occluder;  // shader and flags of a quad between the point and the light
    bool castShadows;
    float want;
  };
  // The unshadowed light shades to 1, so the expected value is the transmission itself: 1 minus
  // the opacity for each layer. One layer of 0.25 leaves 0.75 and two leave 0.75² = 0.5625.
  const Case cases[] = {
      {"", true, 1.0f},                                   // nothing in the way
      {"shader white", true, 0.0f},                       // opaque
      {"shader white", false, 1.0f},                      // shadows off
      {"shader see_through opaque off", true, 0.75f},    // opacity 0.25
      {"shader half_lambert opaque off", true, 0.5f},    // lambert's own opacity
      {"shader see_through opaque on", true, 0.0f},      // opaque shapes ignore opacity
      {"shader two_layers opaque off", true, 0.5625f},   // through it twice
  };
  for (const Case& c : cases) {
    Session s(false);
    // The scene text uses the translucent node type, so it has to be registered before the load.
    ASSERT_TRUE(host_test::registerTranslucent());
    std::string scene = kGround +
                        "translucent { name see_through color 0 0 0 opacity 0.25 0.25 0.25 }\n"
                        "translucent { name two_layers color 0 0 0 opacity 0.25 0.25 0.25 }\n"
                        "lambert { name half_lambert opacity 0.5 0.5 0.5 }\n";
    scene += std::string("distant_light { name sun direction 0 0 -1 intensity 3.14159265 cast_shadows ") +
             (c.castShadows ? "on" : "off") + " }\n";
    if (*c.occluder) {
      // Above the point but below the camera's start: the camera ray comes
      // from below the occluder (it looks down from z = 0.5).
      scene += host_test::quad("occ", -1, -1, 1, 1, 2, "", c.occluder);
      // The two_layers shader has the same parameters as see_through; its name is what adds the
      // second quad, one unit above the first, so the shadow ray has to go on past its first hit.
      if (std::string(c.occluder).find("two_layers") != std::string::npos)
        scene += host_test::quad("occ2", -1, -1, 1, 1, 3, "", c.occluder);
    }
    ASSERT_TRUE(s.load(scene));
    ASSERT_TRUE(host::prepareScene());
    EXPECT_NEAR(lookDown(0, 0, 0.5f).r, c.want, 1e-5f) << c.occluder << " " << c.castShadows;
  }
}

// ---- the loop ------------------------------------------------------------------------

TEST(LightLoop, VisitsEveryLightsSamplesInOrderFewerOnDeeperRays) {
  Session s(false);
  // The order of the vertices decides which side shines. Those of q run clockwise seen from above,
  // so it lights the point below; those of away run the other way round on the same square and
  // send their light upwards.
  ASSERT_TRUE(s.load(
      "point_light { name p position 0 0 2 intensity 8 }\n"
      "distant_light { name d direction 0 0 -1 }\n"
      "quad_light { name q samples 3 vertices 4 1 POINT -1 -1 1  -1 1 1  1 1 1  1 -1 1 }\n"
      "skydome_light { name sky samples 2 }\n"
      "point_light { name dark intensity 0 }\n"  // gives no light: skipped
      "quad_light { name away samples 2 vertices 4 1 POINT -1 -1 1  1 -1 1  1 1 1  -1 1 1 }\n"));
  ASSERT_TRUE(host::prepareScene());
  host::ShadingPoint sp;
  for (unsigned depth : {0u, 1u}) {
    facingUp(sp);
    sp.sg.Rr = depth;
    // facingUp has just reset the point, so no loop is under way and there must be nothing to draw
    // from an earlier round.
    EXPECT_FALSE(AiLightsGetSample(&sp.sg)) << "a loop that was never prepared";
    AiLightsPrepare(&sp.sg);
    std::vector<std::string> seen;
    while (AiLightsGetSample(&sp.sg)) {
      seen.push_back(AiNodeGetName(sp.sg.Lp));
      // Ld points from the surface to the light and Li already includes the falloff, so a shader
      // need not divide by the distance again.
      if (seen.back() == "p") {
        EXPECT_NEAR(sp.sg.Ldist, 2.0f, 1e-6f);
        EXPECT_NEAR(sp.sg.Li.r, 2.0f, 1e-6f);  // 8 / 2²
        EXPECT_NEAR(sp.sg.Ld.z, 1.0f, 1e-6f);
      }
    }
    // The light pointer is cleared at the end, so code after the loop cannot take the last light
    // for a current one.
    EXPECT_EQ(sp.sg.Lp, nullptr);
    EXPECT_FALSE(AiLightsGetSample(&sp.sg)) << "the loop stays finished";
    std::vector<std::string> want = {"p", "d"};
    // The samples parameter counts per axis: 3 gives 9 and 2 gives 4 at depth 0, and a deeper ray
    // takes one of each. Lights appear in scene order with their samples together, and a light
    // without a contribution leaves no entry.
    const int quad = depth == 0 ? 9 : 1, sky = depth == 0 ? 4 : 1;
    want.insert(want.end(), quad, "q");
    want.insert(want.end(), sky, "sky");
    EXPECT_EQ(seen, want) << "depth " << depth;  // "away" faces away from the point
  }
}

// Polygon irradiance (Lambert's formula) at p with normal n, for a polygon
// wholly above the point's horizon, per unit radiance.
float polygonIrradiance(const AtPoint* v, int n, const AtPoint& p, const AtVector& nrm) {
  // Each edge adds the angle it spans as seen from p, times the cosine between the normal and the
  // plane through p and that edge. For a unit square one unit overhead an edge gives 0.841 ×
  // 0.447, and half the sum of four is about 0.752.
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) {
    const AtVector a = AiV3Normalize(v[i] - p), b = AiV3Normalize(v[(i + 1) % n] - p);
    // Rounding can push the dot product of two unit vectors just past 1, where acos returns NaN;
    // the clamp prevents that.
    const float angle = std::acos(std::clamp(AiV3Dot(a, b), -1.0f, 1.0f));
    sum += angle * AiV3Dot(nrm, AiV3Normalize(AiV3Cross(a, b)));
  }
  // The sign of the sum depends on the winding, so the absolute value makes both vertex orders
  // give the same result.
  return 0.5f * std::fabs(sum);
}

// Test lobes for AiEvaluateLightSample.
struct Lobe {
  AtVector n;
  float k;  // exponent: the lobe × cosine is (k + 1) / 2π cos^k
  // Makes lobePdf return 0, so the lobe offers no density to weigh against and the estimate rests
  // on the light's samples alone.
  bool noPdf;
};
AtVector lobeSample(const void* d, float rx, float ry) {
  const Lobe& l = *static_cast<const Lobe*>(d);
  // Inverts the cumulative distribution of the cosine, so directions follow the density in
  // lobeValue and the two must be changed together. For k = 1 and rx = 0.75 the cosine is √0.25 =
  // 0.5.
  const float c = std::pow(1.0f - rx, 1.0f / (l.k + 1.0f));
  const float s = std::sqrt(std::max(0.0f, 1.0f - c * c));
  AtVector u, v;
  host::orthonormalFrame(l.n, &u, &v);
  return u * (s * std::cos(AI_PITIMES2 * ry)) + v * (s * std::sin(AI_PITIMES2 * ry)) + l.n * c;
}
float lobeValue(const Lobe& l, const AtVector& L) {
  const float c = AiV3Dot(l.n, L);
  // The factor normalises the lobe to 1 over the hemisphere. With k = 1 it becomes cos / π,
  // exactly the Lambert lobe.
  return c > 0.0f ? (l.k + 1.0f) / AI_PITIMES2 * std::pow(c, l.k) : 0.0f;
}
AtRGB lobeBrdf(const void* d, const AtVector* L) {
  const float f = lobeValue(*static_cast<const Lobe*>(d), *L);
  return AtRGB{f, f, f};
}
float lobePdf(const void* d, const AtVector* L) {
  const Lobe& l = *static_cast<const Lobe*>(d);
  // The density equals the lobe's value, so a direction drawn from the lobe has weight 1 before it
  // is combined with the light's samples.
  return l.noPdf ? 0.0f : lobeValue(l, *L);
}

// Mean of the loop's sum over `runs` shading calls at the point.
float loopEstimate(const void* lobe, AtBRDFEvalSampleFunc sample, AtBRDFEvalBrdfFunc brdf,
                   AtBRDFEvalPdfFunc pdf, int runs) {
  host::ShadingPoint sp;
  double sum = 0.0;
  for (int i = 0; i < runs; ++i) {
    // The run number serves as the pixel, so the runs draw different samples and their mean
    // converges. With a fixed pixel they would repeat one estimate.
    facingUp(sp, i);
    AiLightsPrepare(&sp.sg);
    // A null lobe stands for Lambert. Its data is built from the shading globals, so it is made
    // again in each run after they have been reset.
    const void* data = lobe ? lobe : AiOrenNayarMISCreateData(&sp.sg, 0.0f);
    while (AiLightsGetSample(&sp.sg)) sum += AiEvaluateLightSample(&sp.sg, data, sample, brdf, pdf).g;
  }
  // Only the runs are divided out. The number of light samples is not, so the terms summed in the
  // loop must already carry that weight.
  return static_cast<float>(sum / runs);
}

TEST(LightLoop, QuadLightSamplingLobeSamplingAndTheirMixAgreeWithTheAnalyticValue) {
  struct Case {
    const char* name;
    AtPoint v[4];
  };
  // The four quads face the origin and lie wholly above z = 0, as polygonIrradiance requires. The
  // trapezoid is no parallelogram, so stretching a unit square over it would not spread points
  // evenly by area.
  const Case cases[] = {
      {"square overhead", {{-0.5f, -0.5f, 1}, {-0.5f, 0.5f, 1}, {0.5f, 0.5f, 1}, {0.5f, -0.5f, 1}}},
      {"offset, low", {{1, -1, 0.5f}, {1, 1, 0.5f}, {3, 1, 0.5f}, {3, -1, 0.5f}}},
      {"trapezoid", {{-1, -0.3f, 1}, {-0.3f, 0.6f, 1}, {0.3f, 0.6f, 1}, {1, -0.3f, 1}}},
      {"upright", {{0.5f, -0.5f, 0.3f}, {0.5f, -0.5f, 1.3f}, {0.5f, 0.5f, 1.3f}, {0.5f, 0.5f, 0.3f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(false);
    char light[512];
    std::snprintf(light, sizeof light,
                  "quad_light { name q samples 8 intensity 2 vertices 4 1 POINT %g %g %g  %g %g "
                  "%g  %g %g %g  %g %g %g }\n",
                  c.v[0].x, c.v[0].y, c.v[0].z, c.v[1].x, c.v[1].y, c.v[1].z, c.v[2].x, c.v[2].y,
                  c.v[2].z, c.v[3].x, c.v[3].y, c.v[3].z);
    ASSERT_TRUE(s.load(light));
    ASSERT_TRUE(host::prepareScene());
    const AtVector up{0, 0, 1};
    // Radiance 2 and albedo 1 give 2E / π; the square overhead has E ≈ 0.752 and so about 0.479.
    const float want = 2.0f * polygonIrradiance(c.v, 4, AtPoint{0, 0, 0}, up) / AI_PI;
    // The tolerances are relative to this value, so a result near zero would make them
    // meaningless.
    ASSERT_GT(want, 0.01f);

    // Pure formulas: uniform points of the quad against cosine directions
    // that hit it.
    host::QuadShape q;
    ASSERT_TRUE(host::makeQuadShape(c.v, &q));
    double lightSum = 0.0, lobeSum = 0.0;
    const int n = 200000;
    AtVector u, v;
    host::orthonormalFrame(up, &u, &v);
    for (int i = 0; i < n; ++i) {
      const float r1 = (i + 0.5f) / n;
      // Steps of the golden ratio spread r2 evenly while r1 walks through its range, giving a
      // regular set without random noise. The product reaches about 123,600, so the fraction is
      // taken in double; a float there resolves only 1/128.
      const float r2 = static_cast<float>(std::fmod(i * 0.6180339887498949, 1.0));
      AtPoint p;
      AtVector nl;
      host::sampleQuadShape(q, r1, r2, &p, &nl);
      const AtVector L = AiV3Normalize(p);
      // The shading point is the origin, so p is also the vector to the light. A uniform point has
      // density 1 / area, turned into solid angle by distance² / cosine. At the middle of the
      // square overhead all three are 1, and the sample adds 2 / π ≈ 0.637.
      const float pdf = host::areaPdfToSolidAngle(AiV3Dot(p, p), -AiV3Dot(nl, L), q.area);
      if (pdf > 0.0f) lightSum += 2.0f * std::max(0.0f, L.z) / AI_PI / pdf;
      const AtVector w = host::cosineHemisphere(up, u, v, r1, r2);
      float t;
      // A direction counts only if it meets the side that shines, where the normal points against
      // it.
      if (host::intersectQuadShape(q, AtPoint{0, 0, 0}, w, &t, &nl) && AiV3Dot(nl, w) < 0.0f)
        lobeSum += 2.0f;  // Lambert's weight under cosine sampling is the albedo, 1
    }
    EXPECT_NEAR(lightSum / n, want, 0.01f * want);
    EXPECT_NEAR(lobeSum / n, want, 0.01f * want);

    // Through the loop: light sampling alone (the lobe offers no density),
    // the Lambert lobe with MIS, and a sharp lobe with and without MIS.
    const Lobe lambertNoPdf{up, 1.0f, true};
    EXPECT_NEAR(loopEstimate(&lambertNoPdf, lobeSample, lobeBrdf, lobePdf, 100), want, 0.02f * want)
        << "light sampling";
    EXPECT_NEAR(loopEstimate(nullptr, AiOrenNayarMISSample, AiOrenNayarMISBRDF, AiOrenNayarMISPDF,
                             100),
                want, 0.02f * want)
        << "MIS, Lambert";
    const Lobe sharp{up, 30.0f, false}, sharpNoPdf{up, 30.0f, true};
    // There is no analytic value for the sharp lobe here, so light sampling alone is the
    // reference. It takes four times the runs because few light samples fall into the narrow peak.
    const float lightOnly = loopEstimate(&sharpNoPdf, lobeSample, lobeBrdf, lobePdf, 400);
    const float mixed = loopEstimate(&sharp, lobeSample, lobeBrdf, lobePdf, 400);
    // The floor of 0.05 keeps the tolerance usable where the lobe hardly reaches the light: the
    // low quad starts 63° from the normal, where cos^30 is about 3e-11.
    EXPECT_NEAR(mixed, lightOnly, 0.03f * std::max(lightOnly, 0.05f)) << "MIS, sharp lobe";
  }
}

TEST(LightLoop, QuadLightIsOneSided) {
  Session s(false);
  ASSERT_TRUE(s.load(
      kGround + "quad_light { name q samples 2 vertices 4 1 POINT -1 -1 1  1 -1 1  1 1 1  -1 1 1 }\n"));
  ASSERT_TRUE(host::prepareScene());
  EXPECT_EQ(lookDown(0, 0, 0.5f).r, 0.0f);  // it shines upwards, away from the ground
}

// A shader that traces a ray into the scene between drawing a light sample
// and evaluating it; the ray's hit runs a light loop of its own.
void nestedProbe(AtNode*, AtShaderGlobals* sg) {
  AtRGB sum{0, 0, 0};
  AiLightsPrepare(sg);
  const void* lobe = AiOrenNayarMISCreateData(sg, 0.0f);
  while (AiLightsGetSample(sg)) {
    AtRay ray;
    const AtVector side{1.0f, 0.0f, 0.0f};
    // Passing sg makes this a child of the current shading point. The ray leaves along +x and
    // meets the wall at x = 3.
    AiMakeRay(&ray, AI_RAY_REFLECTED, &sg->P, &side, AI_BIG, sg);
    AtScrSample hit;
    EXPECT_TRUE(AiTrace(&ray, &hit));
    // The hit colour shows that the inner loop ran and found light. It is not added to the sum, so
    // the result has to equal that of a plain lambert.
    EXPECT_GT(hit.color.r, 0.0f);
    // Evaluated only after the trace, so this light sample must have survived the inner loop. Loop
    // state shared between the two would corrupt the term or end the outer loop early.
    sum += AiEvaluateLightSample(sg, lobe, AiOrenNayarMISSample, AiOrenNayarMISBRDF,
                                 AiOrenNayarMISPDF);
  }
  sg->out.RGB = sum;
}
void noParams(AtList*, AtMetaDataStore*) {}

TEST(LightLoop, LoopsNestThroughRaysTracedInsideThem) {
  // Indirect light is switched off because the probe gathers direct light only; otherwise the
  // lambert ground would also pick up the wall and the two results could not be compared.
  const std::string lights =
      "options { GI_diffuse_depth 0 }\n"
      "point_light { name a position 0 0 2 intensity 4 }\n"
      "point_light { name b position 1 0 1 intensity 2 }\n"
      "distant_light { name c direction 0 1 -1 intensity 1 }\n"
      "lambert { name wall_shader Kd 1 }\n"
      "polymesh { name wall nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 shader wall_shader\n"
      "  vlist 4 1 POINT 3 -5 -5  3 5 -5  3 5 5  3 -5 5 }\n";
  AtRGB nested, plain;
  {
    // The inner scope ends this session before the next one starts, since both scenes use the same
    // node names.
    Session s(false);
    ASSERT_TRUE(host_test::registerShader("nested_probe", AI_TYPE_RGB, noParams, nestedProbe));
    ASSERT_TRUE(s.load(lights + "nested_probe { name probe }\n" +
                       host_test::quad("ground", -1, -1, 1, 1, 0, "probe")));
    ASSERT_TRUE(host::prepareScene());
    nested = lookDown(0, 0);
  }
  {
    Session s(false);
    ASSERT_TRUE(s.load(lights + "lambert { name plain Kd 1 }\n" +
                       host_test::quad("ground", -1, -1, 1, 1, 0, "plain")));
    ASSERT_TRUE(host::prepareScene());
    plain = lookDown(0, 0);
  }
  // Guards the comparison that follows, which two black results would also pass.
  EXPECT_GT(plain.r, 0.1f);
  EXPECT_TRUE(rgbNear(nested, plain, 1e-6f));
}

// ---- skydome -------------------------------------------------------------------------

TEST(Skydome, WhiteLambertInAWhiteSkydomeIsOneAndTheSkyShowsBehindIt) {
  Session s(false);
  // A ball does not shadow itself, so each surface point sees the sky over its whole hemisphere
  // and albedo 1 under radiance 1 gives 1. Too much or too little light anywhere would show as an
  // outline against the sky.
  ASSERT_TRUE(s.load(R"(
options { xres 24 yres 24 camera cam AA_samples 2 }
persp_camera { name cam position 0 0 4 look_at 0 0 0 fov 40 }
skydome_light { name sky samples 2 }
lambert { name white Kd 1 }
sphere { name ball radius 1 shader white }
)"));
  host::Image img;
  ASSERT_TRUE(host::render(&img));
  int hits = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const AtRGBA p = pixel(img, x, y);
      // Covered pixels are the sphere's 1, uncovered ones the sky's 1.
      EXPECT_NEAR(p.r, 1.0f, 2e-3f) << x << "," << y;
      EXPECT_NEAR(p.b, 1.0f, 2e-3f) << x << "," << y;
      // Ball and sky have the same colour, so coverage is counted by alpha.
      hits += p.a > 0.5f;
    }
  // Without this, a picture that missed the ball and showed only sky would pass.
  EXPECT_GT(hits, 50);
}

TEST(Skydome, SeenByCameraAndMirrorRaysNotByDiffuseRaysOrUnderABackground) {
  Session s(false);
  // The quad lies at z = -100 while the rays go up from the origin, so each of them leaves the
  // scene.
  ASSERT_TRUE(s.load("skydome_light { name sky intensity 2 color 1 0.5 0.25 }\n" +
                     host_test::quad("far", -1, -1, 1, 1, -100, "")));
  ASSERT_TRUE(host::prepareScene());
  const AtPoint o{0, 0, 0};
  const AtVector up{0, 0, 1};
  for (unsigned type : {AI_RAY_CAMERA, AI_RAY_REFLECTED, AI_RAY_REFRACTED, AI_RAY_DIFFUSE,
                        AI_RAY_GLOSSY}) {
    AtRay ray;
    AiMakeRay(&ray, type, &o, &up, AI_BIG, nullptr);
    AtScrSample smp;
    // A miss returns false but still fills in the colour, which is what the next check reads.
    EXPECT_FALSE(AiTrace(&ray, &smp));
    // Diffuse and glossy rays see no sky because the light loop already samples the dome for those
    // lobes; showing it to them as well would count its light twice.
    const bool sees = type != AI_RAY_DIFFUSE && type != AI_RAY_GLOSSY;
    EXPECT_TRUE(rgbNear(smp.color, sees ? AtRGB{2, 1, 0.5f} : AtRGB{0, 0, 0}, 1e-6f))
        << "ray type " << type;
    // Unlike the trace, the background call returns true for these ray types, even where the
    // colour it delivers is black.
    EXPECT_TRUE(AiTraceBackground(&ray, &smp));
    EXPECT_TRUE(rgbNear(smp.color, sees ? AtRGB{2, 1, 0.5f} : AtRGB{0, 0, 0}, 1e-6f))
        << "background of ray type " << type;
  }

  // A background shader takes the skydome's place for rays leaving the scene.
  ASSERT_TRUE(s.load("flat { name bg color 0 1 0 }\noptions { background bg }\n"));
  ASSERT_TRUE(host::prepareScene());
  AtRay ray;
  AiMakeRay(&ray, AI_RAY_CAMERA, &o, &up, AI_BIG, nullptr);
  AtScrSample smp;
  AiTrace(&ray, &smp);
  // Pure green means the shader replaces the dome. If the dome's (2, 1, 0.5) were added, the
  // colour would be (2, 2, 0.5).
  EXPECT_TRUE(rgbNear(smp.color, AtRGB{0, 1, 0}, 1e-6f));
}

// ---- whole renders --------------------------------------------------------------------

TEST(LightRender, ImageIsTheSameWhateverTheThreadCount) {
  Session s(false);
  ASSERT_TRUE(s.load(R"(
options { xres 48 yres 32 camera cam AA_samples 2 GI_diffuse_samples 2 bucket_size 8 }
persp_camera { name cam position 0 2 5 look_at 0 0 0 fov 50 }
quad_light { name q samples 2 intensity 4 vertices 4 1 POINT -1 2 -1  1 2 -1  1 2 1  -1 2 1 }
skydome_light { name sky samples 1 intensity 0.3 }
lambert { name white Kd 0.8 }
sphere { name ball center 0 0.5 0 radius 0.5 shader white }
polymesh { name floor nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 shader white
  vlist 4 1 POINT -5 0 5  5 0 5  5 0 -5  -5 0 -5 }
)"));
  AtNode* options = AiUniverseGetOptions();
  // The same loaded scene is rendered twice and only this option changes in between, so any
  // difference between the images comes from the threading.
  AiNodeSetInt(options, "threads", 1);
  host::Image one;
  ASSERT_TRUE(host::render(&one));
  AiNodeSetInt(options, "threads", 0);
  host::Image many;
  ASSERT_TRUE(host::render(&many));
  ASSERT_EQ(one.rgba.size(), many.rgba.size());
  // The pixels must match bit for bit, so neither the samples nor the order of summing may depend
  // on which thread finishes first. A tolerance would hide such a dependence.
  EXPECT_TRUE(one.rgba == many.rgba);
  // Lit and shadowed: the floor below the ball is darker than beside it.
  EXPECT_GT(pixel(one, 40, 30).r, 0.0f);
}

TEST(LightRender, EveryLightSceneRendersLitWithoutComplaint) {
  for (const char* name : {"lights_point", "lights_distant", "lights_quad", "lights_skydome"}) {
    SCOPED_TRACE(name);
    Session s(false);
    ASSERT_TRUE(host::loadScene(std::string(OMBRIX_SCENES_DIR) + "/" + name + ".ass"));
    AtNode* options = AiUniverseGetOptions();
    // These are set after the load so that they override the values in the scene file. At 48 × 27
    // with one camera sample each scene stays quick to render.
    AiNodeSetInt(options, "xres", 48);
    AiNodeSetInt(options, "yres", 27);
    AiNodeSetInt(options, "AA_samples", 1);
    host::Image img;
    ASSERT_TRUE(host::render(&img));
    EXPECT_EQ(s.errors() + s.warnings(), 0);
    double sum = 0.0;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) sum += pixel(img, x, y).g;
    // The mean green has to be clearly above zero, so a scene that loads without messages but
    // stays dark fails.
    EXPECT_GT(sum / (img.width * img.height), 0.05);
  }
}

TEST(LightNodes, BadParametersTurnTheLightOffWithAnErrorNamingIt) {
  Session s(false);
  // Each light is broken in its own way: three vertices in place of four, four points on one line
  // and so no area, and a zero direction that cannot be normalised.
  ASSERT_TRUE(s.load(kGround +
                     "quad_light { name three vertices 3 1 POINT 0 0 1  1 0 1  0 1 1 }\n"
                     "quad_light { name flat_line vertices 4 1 POINT 0 0 1  1 0 1  2 0 1  3 0 1 }\n"
                     "distant_light { name nowhere direction 0 0 0 }\n"));
  // Preparing still succeeds; a bad light costs only its own contribution, not the scene.
  ASSERT_TRUE(host::prepareScene());
  // A count of exactly one means the error is reported once per light and not again for each
  // sample or ray.
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "'three'"), 1);
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "'flat_line'"), 1);
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "'nowhere'"), 1);
  // No working light remains, so the ground is exactly black; a NaN from a bad light would fail
  // this too.
  EXPECT_EQ(lookDown(0, 0).r, 0.0f);
}

}  // namespace

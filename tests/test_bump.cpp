// Bump evaluation: a flat height keeps the normal, linear ramps tilt it by
// the analytic angle (in world, object and surface coordinates), the shader
// globals come back exactly as they were, and a noise-bumped plane renders
// differently from a flat one.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bump.h"
#include "host_test_nodes.h"
#include "test_support.h"

using testing_support::pixel;
using testing_support::Session;
using testing_support::vecNear;

namespace {

AtVector unit(AtVector v) { return AiV3Normalize(v); }

// Height callbacks: data points at the slope k.
float flatHeight(AtShaderGlobals*, void*) { return 0.3f; }
float rampU(AtShaderGlobals* sg, void* k) { return *static_cast<float*>(k) * sg->u; }
float rampV(AtShaderGlobals* sg, void* k) { return *static_cast<float*>(k) * sg->v; }
float rampPx(AtShaderGlobals* sg, void* k) { return *static_cast<float*>(k) * sg->P.x; }
float rampPz(AtShaderGlobals* sg, void* k) { return *static_cast<float*>(k) * sg->P.z; }
float rampPox(AtShaderGlobals* sg, void* k) { return *static_cast<float*>(k) * sg->Po.x; }

TEST(Bump, FlatHeightKeepsTheNormal) {
  Session s(false);
  host::ShadingPoint sp;
  // A smooth normal that is not the normal of the parametrisation.
  sp.sg.N = unit(AtVector{0.1f, -0.2f, 1.0f});
  for (bool degenerate : {false, true}) {
    SCOPED_TRACE(degenerate ? "degenerate derivatives" : "plane derivatives");
    if (degenerate) sp.sg.dPdu = sp.sg.dPdv = AtVector{0, 0, 0};
    const AtVector n = AiShaderGlobalsEvaluateBump(&sp.sg, flatHeight, nullptr);
    EXPECT_EQ(n, sp.sg.N);
  }
}

TEST(Bump, LinearRampTiltsByTheAnalyticAngle) {
  Session s(false);
  struct Case {
    const char* name;
    AtBumpHeightFunc height;
    float k;
    AtVector N, dPdu, dPdv;
    AtVector want;  // normal of the displaced surface P + h N
  };
  const AtVector x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1}, zero{0, 0, 0};
  const Case cases[] = {
      {"h = k u", rampU, 0.5f, z, x, y, unit({-0.5f, 0, 1})},
      {"h = k u, |dPdu| 2", rampU, 0.5f, z, x * 2.0f, y, unit({-0.25f, 0, 1})},
      {"h = k v, |dPdv| 3", rampV, 1.5f, z, x, y * 3.0f, unit({0, -0.5f, 1})},
      {"h = k x, steep", rampPx, 4.0f, z, x, y, unit({-4.0f, 0, 1})},
      {"h = k x, sheared dPdv", rampPx, 1.0f, z, x, unit({1, 1, 0}), unit({-1, 0, 1})},
      {"h = k x, N against dPdu x dPdv", rampPx, 0.7f, -z, x, y, unit({-0.7f, 0, -1})},
      {"h = k x, degenerate derivatives", rampPx, 0.7f, z, zero, zero, unit({-0.7f, 0, 1})},
      {"h = k z on a floor", rampPz, 0.3f, y, x, -z, unit({0, 1, -0.3f})},
      {"h = k Po.x (no object)", rampPox, 0.2f, z, x, y, unit({-0.2f, 0, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::ShadingPoint sp;
    sp.sg.P = sp.sg.Po = AtPoint{0.3f, 0.2f, 0.1f};
    sp.sg.u = 0.4f;
    sp.sg.v = 0.6f;
    sp.sg.N = sp.sg.Nf = c.N;
    sp.sg.dPdu = c.dPdu;
    sp.sg.dPdv = c.dPdv;
    float k = c.k;
    const AtVector n = AiShaderGlobalsEvaluateBump(&sp.sg, c.height, &k);
    EXPECT_TRUE(vecNear(n, c.want, 1e-4f));
    EXPECT_NEAR(AiV3Length(n), 1.0f, 1e-6f);
  }
}

// On a built shape the shift reaches Po through the object transform and
// the barycentrics through the triangle's UV layout.
TEST(Bump, ShiftFollowsTheObjectTransformAndTheBarycentrics) {
  Session s(false);
  // A quad scaled by 2 along x (world x in -2..2), with UVs turned a
  // quarter so that u runs along world y and v against world x.
  ASSERT_TRUE(s.load(
      "polymesh { name quad nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3\n"
      "  vlist 4 1 POINT -1 -1 0  1 -1 0  1 1 0  -1 1 0\n"
      "  uvidxs 4 1 UINT 0 1 2 3 uvlist 4 1 POINT2 1 0  1 1  0 1  0 0\n"
      "  matrix 1 1 MATRIX 2 0 0 0  0 1 0 0  0 0 1 0  0 0 0 1 }\n"));
  ASSERT_TRUE(host::prepareScene());
  host::ShadingPoint sp;
  sp.sg.Op = AiNodeLookUpByName("quad");
  sp.sg.fi = 0;  // corners 0, 1, 2
  sp.sg.bu = 0.5f;
  sp.sg.bv = 0.25f;
  // The object point of that barycentric position, and its world image.
  sp.sg.Po = AtPoint{-1.0f + 2.0f * 0.5f + 2.0f * 0.25f, -1.0f + 2.0f * 0.25f, 0.0f};
  sp.sg.P = AtPoint{2.0f * sp.sg.Po.x, sp.sg.Po.y, 0.0f};
  sp.sg.u = 1.0f - 0.25f;
  sp.sg.v = 0.5f + 0.25f;
  sp.sg.N = sp.sg.Nf = AtVector{0, 0, 1};
  // dP/du and dP/dv of that layout, in world space.
  sp.sg.dPdu = AtVector{0, -2, 0};
  sp.sg.dPdv = AtVector{4, 0, 0};
  float k = 0.6f;

  // h = k Po.x is a slope of k / 2 along world x.
  EXPECT_TRUE(
      vecNear(AiShaderGlobalsEvaluateBump(&sp.sg, rampPox, &k), unit({-0.3f, 0, 1}), 1e-4f));
  // The object x rebuilt from the barycentrics must move as Po does.
  auto fromBary = [](AtShaderGlobals* sg, void* kk) {
    const float bw = 1.0f - sg->bu - sg->bv;
    const float xo = -1.0f * bw + 1.0f * sg->bu + 1.0f * sg->bv;  // corners -1, 1, 1
    return *static_cast<float*>(kk) * xo;
  };
  EXPECT_TRUE(
      vecNear(AiShaderGlobalsEvaluateBump(&sp.sg, fromBary, &k), unit({-0.3f, 0, 1}), 1e-4f));
}

// What the height function sees, and what the caller gets back.
struct Seen {
  std::vector<AtShaderGlobals> calls;
};

float recordingHeight(AtShaderGlobals* sg, void* data) {
  static_cast<Seen*>(data)->calls.push_back(*sg);
  // A height shader overwrites the result and may touch the normals.
  sg->out.RGBA = AtRGBA{9, 9, 9, 9};
  sg->out_opacity = AtRGB{0.5f, 0.5f, 0.5f};
  sg->N = sg->Nf = AtVector{1, 0, 0};
  return sg->P.x + sg->P.y;
}

TEST(Bump, ShiftsAlongTheDerivativesAndRestoresEveryField) {
  Session s(false);
  host::ShadingPoint sp;
  AtShaderGlobals& sg = sp.sg;
  sg.P = AtPoint{1.0f, 2.0f, 3.0f};
  sg.Po = AtPoint{-1.0f, 0.5f, 0.25f};
  sg.u = 0.3f;
  sg.v = 0.7f;
  sg.bu = 0.2f;
  sg.bv = 0.1f;
  sg.dPdu = AtVector{2, 0, 0};
  sg.dPdv = AtVector{0, 0.5f, 0};
  sg.out.RGBA = AtRGBA{0.1f, 0.2f, 0.3f, 0.4f};
  sg.out_opacity = AtRGB{0.7f, 0.8f, 0.9f};
  sg.Rl = 3.0;
  AtShaderGlobals before;
  std::memcpy(&before, &sg, sizeof sg);

  Seen seen;
  AiShaderGlobalsEvaluateBump(&sg, recordingHeight, &seen);
  EXPECT_EQ(std::memcmp(&before, &sg, sizeof sg), 0) << "a field was not restored";

  ASSERT_EQ(seen.calls.size(), 3u);
  const AtShaderGlobals& c0 = seen.calls[0];
  const AtShaderGlobals& cu = seen.calls[1];
  const AtShaderGlobals& cv = seen.calls[2];
  EXPECT_EQ(c0.P, before.P);
  EXPECT_EQ(c0.u, before.u);
  // Every call starts from the caller's state, whatever the previous one did.
  for (const AtShaderGlobals* c : {&c0, &cu, &cv}) {
    EXPECT_EQ(c->N, before.N);
    EXPECT_EQ(c->out.RGBA, before.out.RGBA);
  }
  // Along dPdu: P, Po (no object: by the same shift) and u move together.
  const float du = cu.u - before.u;
  EXPECT_GT(du, 0.0f);
  EXPECT_TRUE(vecNear(cu.P, before.P + before.dPdu * du, 1e-6f));
  EXPECT_TRUE(vecNear(cu.Po, before.Po + before.dPdu * du, 1e-6f));
  EXPECT_EQ(cu.v, before.v);
  // Along dPdv: the same world step.
  const float dv = cv.v - before.v;
  EXPECT_GT(dv, 0.0f);
  EXPECT_TRUE(vecNear(cv.P, before.P + before.dPdv * dv, 1e-6f));
  EXPECT_EQ(cv.u, before.u);
  EXPECT_NEAR(du * 2.0f, dv * 0.5f, 1e-6f);

  // The step follows the footprint: ten times farther, ten times wider; at
  // no distance at all it is still a step.
  auto worldStep = [&](double rl) {
    Seen local;
    sg.Rl = rl;
    AiShaderGlobalsEvaluateBump(&sg, recordingHeight, &local);
    return (local.calls[1].u - sg.u) * 2.0f;
  };
  EXPECT_NEAR(worldStep(30.0) / worldStep(3.0), 10.0f, 1e-2f);
  EXPECT_GT(worldStep(0.0), 0.0f);
}

// With a footprint from ray differentials the steps are its size in the
// surface parameters, half the sum of the changes per pixel step right and
// down, each parameter on its own (a footprint at a grazing angle is long
// in one); without them, the path-length estimate above.
TEST(Bump, StepIsTheFootprintInTheParameters) {
  Session s(false);
  struct Case {
    float dudx, dudy, dvdx, dvdy;
    float du, dv;
  };
  const Case cases[] = {
      {0.01f, 0.0f, 0.0f, -0.03f, 0.005f, 0.015f},
      {0.002f, -0.004f, 0.1f, 0.3f, 0.003f, 0.2f},
  };
  for (const Case& c : cases) {
    host::ShadingPoint sp;
    AtShaderGlobals& sg = sp.sg;
    sg.P = AtPoint{1.0f, 2.0f, 3.0f};
    sg.u = 0.3f;
    sg.v = 0.7f;
    sg.dPdu = AtVector{2, 0, 0};
    sg.dPdv = AtVector{0, 0.5f, 0};
    sg.Rl = 3.0;
    sg.dudx = c.dudx;
    sg.dudy = c.dudy;
    sg.dvdx = c.dvdx;
    sg.dvdy = c.dvdy;
    Seen seen;
    AiShaderGlobalsEvaluateBump(&sg, recordingHeight, &seen);
    ASSERT_EQ(seen.calls.size(), 3u);
    EXPECT_NEAR(seen.calls[1].u - sg.u, c.du, 1e-6f);
    EXPECT_NEAR(seen.calls[2].v - sg.v, c.dv, 1e-6f);
  }
}

// ---- a noise-bumped plane -----------------------------------------------------------

// "bumped": shows the bumped normal as a colour, 0.5 + 0.5 N, with the
// height taken from its `height` input.
void bumpedParams(AtList* p, AtMetaDataStore*) { AiNodeParamFlt(p, -1, "height", 0.0f); }
float inputHeight(AtShaderGlobals* sg, void* node) {
  return AiShaderEvalParamFuncFlt(sg, static_cast<AtNode*>(node), 0);
}
void bumpedEvaluate(AtNode* node, AtShaderGlobals* sg) {
  const AtVector n = AiShaderGlobalsEvaluateBump(sg, inputHeight, node);
  sg->out.RGB = AtRGB{0.5f + 0.5f * n.x, 0.5f + 0.5f * n.y, 0.5f + 0.5f * n.z};
}

TEST(Bump, NoiseBumpedPlaneDiffersFromTheFlatOne) {
  Session s(false);
  ASSERT_TRUE(host_test::registerShader("bumped", AI_TYPE_RGB, bumpedParams, bumpedEvaluate));
  ASSERT_TRUE(s.load(
      "options { xres 32 yres 32 camera cam }\n"
      "persp_camera { name cam position 0 0 3 look_at 0 0 0 fov 40 }\n"
      "noise { name bumps octaves 3 frequency 6 amplitude 1 }\n"
      "bumped { name bump }\n" +
      host_test::quad("plane", -2, -2, 2, 2, 0, "bump")));
  host::Image flat, noisy;
  ASSERT_TRUE(host::render(&flat));
  ASSERT_TRUE(AiNodeLink(AiNodeLookUpByName("bumps"), "height", AiNodeLookUpByName("bump")));
  ASSERT_TRUE(host::render(&noisy));

  int tilted = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const AtRGBA f = pixel(flat, x, y), b = pixel(noisy, x, y);
      ASSERT_NEAR(f.r, 0.5f, 1e-6f);
      ASSERT_NEAR(f.b, 1.0f, 1e-6f);
      const AtVector n{2 * b.r - 1, 2 * b.g - 1, 2 * b.b - 1};
      ASSERT_NEAR(AiV3Length(n), 1.0f, 1e-4f);
      ASSERT_GT(n.z, 0.0f);  // on the side of the plane's normal
      if (n.z < 0.99f) ++tilted;
    }
  EXPECT_GT(tilted, 32 * 32 / 2);
}

}  // namespace

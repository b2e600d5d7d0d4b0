// ombrix_bump: the input run before the bump, shadow rays, the height's zero
// level and sign, the restored point and oriented normals, links followed by
// Update, and a rendered relief.
#include <atomic>
#include <cmath>
#include <string>

#include "host_test_nodes.h"
#include "test_support.h"

using testing_support::Session;
using testing_support::vecNear;

namespace {

void noParams(AtList*, AtMetaDataStore*) {}

std::atomic<int> g_inputRuns{0};
void inputEvaluate(AtNode*, AtShaderGlobals* sg) {
  ++g_inputRuns;
  sg->out.RGB = AtRGB{0.1f, 0.2f, 0.3f};
}

// A height that rises along u, and clobbers P as a careless shader might.
std::atomic<int> g_heightRuns{0};
void rampEvaluate(AtNode*, AtShaderGlobals* sg) {
  ++g_heightRuns;
  sg->out.FLT = sg->u;
  sg->P = AtPoint{99.0f, 99.0f, 99.0f};
}

// Evaluates `bump` for its side effect on the normal, then `surface`, which
// shades with whatever normal the bump left.
void bumpedParams(AtList* p, AtMetaDataStore*) {
  AiNodeParamRGB(p, -1, "bump", 0.0f, 0.0f, 0.0f);
  AiNodeParamRGB(p, -1, "surface", 0.0f, 0.0f, 0.0f);
}
void bumpedEvaluate(AtNode* node, AtShaderGlobals* sg) {
  AiShaderEvalParamFuncRGB(sg, node, 0);
  sg->out.RGB = AiShaderEvalParamFuncRGB(sg, node, 1);
}

void registerHelpers() {
  ASSERT_TRUE(host_test::registerShader("count_input", AI_TYPE_RGB, noParams, inputEvaluate));
  ASSERT_TRUE(host_test::registerShader("ramp_u", AI_TYPE_FLOAT, noParams, rampEvaluate));
  ASSERT_TRUE(host_test::registerShader("bumped", AI_TYPE_RGB, bumpedParams, bumpedEvaluate));
}

// A plane point with u along x and v along y, seen from above.
void placePoint(AtShaderGlobals& sg) {
  sg.P = AtPoint{0.25f, -0.5f, 0.0f};
  sg.Po = sg.P;
  sg.N = sg.Nf = sg.Ng = sg.Ngf = sg.Ns = AtVector{0.0f, 0.0f, 1.0f};
  sg.Rd = AtVector{0.0f, 0.0f, -1.0f};
  sg.u = 0.3f;
  sg.v = 0.7f;
}

TEST(BumpNode, UnlinkedHeightLeavesTheShadingPointAloneButRunsTheInput) {
  Session s;
  registerHelpers();
  AtNode* bump = AiNode("ombrix_bump");
  ASSERT_TRUE(AiNodeLink(AiNode("count_input"), "input_bump", bump));
  AiNodeSetFlt(bump, "bump_map", 0.9f);  // its own value means nothing
  AiNodeSetFlt(bump, "bump_scale", 5.0f);
  ASSERT_TRUE(host::prepareScene());

  host::ShadingPoint sp;
  placePoint(sp.sg);
  const AtShaderGlobals before = sp.sg;
  g_inputRuns = 0;
  AiShaderEvaluate(bump, &sp.sg);
  EXPECT_EQ(g_inputRuns.load(), 1);
  EXPECT_TRUE(sp.sg.N == before.N && sp.sg.Nf == before.Nf && sp.sg.P == before.P);
}

TEST(BumpNode, ShadowRaysEvaluateNothing) {
  Session s;
  registerHelpers();
  AtNode* bump = AiNode("ombrix_bump");
  ASSERT_TRUE(AiNodeLink(AiNode("count_input"), "input_bump", bump));
  ASSERT_TRUE(AiNodeLink(AiNode("ramp_u"), "bump_map", bump));
  AiNodeSetFlt(bump, "bump_scale", 0.2f);
  ASSERT_TRUE(host::prepareScene());

  host::ShadingPoint sp;
  placePoint(sp.sg);
  sp.sg.Rt = AI_RAY_SHADOW;
  const AtShaderGlobals before = sp.sg;
  g_inputRuns = 0;
  g_heightRuns = 0;
  AiShaderEvaluate(bump, &sp.sg);
  EXPECT_EQ(g_inputRuns.load(), 0);
  EXPECT_EQ(g_heightRuns.load(), 0);
  EXPECT_TRUE(sp.sg.N == before.N && sp.sg.Nf == before.Nf && sp.sg.P == before.P);
}

TEST(BumpNode, FlatHeightsChangeNothing) {
  Session s;
  registerHelpers();
  struct Case {
    const char* height;
    float scale;
  };
  // 0.5 everywhere is the zero level; a scale of 0 flattens any relief.
  const Case cases[] = {{"half", 4.0f}, {"ramp_u", 0.0f}};
  ASSERT_TRUE(s.load("flat { name half color 0.5 0.5 0.5 }\nramp_u { name ramp_u }\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    AtNode* bump = AiNode("ombrix_bump");
    ASSERT_TRUE(AiNodeLink(AiNodeLookUpByName(c.height), "bump_map", bump));
    AiNodeSetFlt(bump, "bump_scale", c.scale);
    ASSERT_TRUE(host::prepareScene());
    host::ShadingPoint sp;
    placePoint(sp.sg);
    const AtShaderGlobals before = sp.sg;
    AiShaderEvaluate(bump, &sp.sg);
    EXPECT_TRUE(vecNear(sp.sg.N, before.N, 1e-5f));
    EXPECT_TRUE(vecNear(sp.sg.Nf, before.Nf, 1e-5f));
    EXPECT_TRUE(sp.sg.P == before.P);
  }
}

TEST(BumpNode, SlopeFollowsTheScaleAndANegativeScaleInvertsIt) {
  Session s;
  registerHelpers();
  AtNode* bump = AiNode("ombrix_bump");
  ASSERT_TRUE(AiNodeLink(AiNode("ramp_u"), "bump_map", bump));
  const float k = 0.2f;
  AtVector normals[2];
  for (int i = 0; i < 2; ++i) {
    AiNodeSetFlt(bump, "bump_scale", i == 0 ? k : -k);
    ASSERT_TRUE(host::prepareScene());
    host::ShadingPoint sp;
    placePoint(sp.sg);
    AiShaderEvaluate(bump, &sp.sg);
    normals[i] = sp.sg.N;
  }
  // A height k * u over a plane with dP/du = x: the surface tilts towards -x.
  EXPECT_TRUE(vecNear(normals[0], AiV3Normalize(AtVector{-k, 0.0f, 1.0f}), 1e-3f));
  EXPECT_TRUE(vecNear(normals[1], AiV3Normalize(AtVector{k, 0.0f, 1.0f}), 1e-3f));
}

TEST(BumpNode, RestoresThePointAndOrientsTheNormals) {
  Session s;
  registerHelpers();
  AtNode* bump = AiNode("ombrix_bump");
  ASSERT_TRUE(AiNodeLink(AiNode("ramp_u"), "bump_map", bump));
  AiNodeSetFlt(bump, "bump_scale", 0.3f);
  ASSERT_TRUE(host::prepareScene());

  struct Case {
    const char* what;
    AtVector N, Ng, Rd;
    bool nfFlipped;  // Nf = -N when the geometric normal faces away from the eye
  };
  const AtVector up{0.0f, 0.0f, 1.0f}, down{0.0f, 0.0f, -1.0f};
  const Case cases[] = {
      {"front hit", up, up, down, false},
      {"back of the surface", up, up, up, true},
      {"normal against the parameter frame", down, down, up, false},
      {"shading normal opposite the geometric one, seen from behind", down, up, up, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::ShadingPoint sp;
    placePoint(sp.sg);
    sp.sg.N = sp.sg.Nf = sp.sg.Ns = c.N;
    sp.sg.Ng = sp.sg.Ngf = c.Ng;
    sp.sg.Rd = c.Rd;
    const AtPoint P = sp.sg.P;
    g_heightRuns = 0;
    AiShaderEvaluate(bump, &sp.sg);
    EXPECT_GT(g_heightRuns.load(), 0);
    EXPECT_TRUE(sp.sg.P == P);
    EXPECT_NEAR(AiV3Length(sp.sg.N), 1.0f, 1e-5f);
    EXPECT_GT(AiV3Dot(sp.sg.N, c.N), 0.0f) << "not in the hemisphere of the unbumped normal";
    EXPECT_GT(std::fabs(sp.sg.N.x), 0.05f) << "no relief";
    EXPECT_TRUE(sp.sg.Nf == (c.nfFlipped ? -sp.sg.N : sp.sg.N));
  }
}

TEST(BumpNode, UpdateFollowsLinksMadeAndRemovedBetweenRenders) {
  Session s;
  registerHelpers();
  AtNode* bump = AiNode("ombrix_bump");
  AtNode* ramp = AiNode("ramp_u");
  AiNodeSetFlt(bump, "bump_scale", 0.3f);
  auto bumped = [&] {
    EXPECT_TRUE(host::prepareScene());
    host::ShadingPoint sp;
    placePoint(sp.sg);
    AiShaderEvaluate(bump, &sp.sg);
    return sp.sg.N != AtVector{0.0f, 0.0f, 1.0f};
  };
  EXPECT_FALSE(bumped());
  ASSERT_TRUE(AiNodeLink(ramp, "bump_map", bump));
  EXPECT_TRUE(bumped());
  ASSERT_TRUE(AiNodeUnlink(bump, "bump_map"));
  EXPECT_FALSE(bumped());
  // The record lives in renderer memory under the method's name.
  EXPECT_GT(host::heldMemoryByLabel()["Initialize"], 0);
}

// Mean and spread of the red channel over an image.
void stats(const host::Image& img, double* mean, double* spread) {
  double sum = 0.0, sum2 = 0.0;
  const size_t n = static_cast<size_t>(img.width) * img.height;
  for (size_t i = 0; i < n; ++i) {
    const double r = img.rgba[i * 4];
    sum += r;
    sum2 += r * r;
  }
  *mean = sum / n;
  *spread = std::sqrt(std::fmax(0.0, sum2 / n - *mean * *mean));
}

TEST(BumpNodeRender, NoiseReliefShowsUnderAGrazingLightAndVanishesAtScaleZero) {
  Session s;
  registerHelpers();
  // A plane seen from straight above, lit almost along its surface.
  ASSERT_TRUE(s.load(R"(
options { xres 48 yres 48 camera cam }
ortho_camera { name cam position 0 0 5 look_at 0 0 0 }
distant_light { name sun direction -1 0 -0.15 intensity 3 }
lambert { name matte Kd 1 Kd_color 1 1 1 }
noise { name relief frequency 6 }
ombrix_bump { name bump bump_map relief bump_scale 0.5 }
bumped { name surface bump bump surface matte }
)" + host_test::quad("plane", -1, -1, 1, 1, 0, "surface")));
  host::Image img;
  ASSERT_TRUE(host::render(&img));
  double mean = 0.0, spread = 0.0;
  stats(img, &mean, &spread);
  EXPECT_GT(mean, 0.0);
  EXPECT_GT(spread, 0.1 * mean) << "no relief";

  AiNodeSetFlt(AiNodeLookUpByName("bump"), "bump_scale", 0.0f);
  ASSERT_TRUE(host::render(&img));
  double flatMean = 0.0, flatSpread = 0.0;
  stats(img, &flatMean, &flatSpread);
  EXPECT_GT(flatMean, 0.0);
  EXPECT_LT(flatSpread, 1e-4 * flatMean) << "relief at scale 0";
  EXPECT_EQ(s.errors(), 0);
}

}  // namespace

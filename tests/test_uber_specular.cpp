// The specular layers and the refraction of ombrix_uber: depth limits and
// exit colours, the path-roughness messages, the mirror ray and the glossy
// loops, smooth and rough refraction with absorption, each called directly
// on a hand-made shading point; and renders of a mirror, a glossy and a
// glass sphere checked for values a user can reason about.
#include <cmath>
#include <string>

#include "ombrix_datatypes.h"
#include "ombrix_uber_specular.h"
#include "uber_test_support.h"

using namespace uber_test;
using ombrix::ShaderData;
using namespace ombrix::uber;

namespace {

const AtRGB kSky{0.2f, 0.4f, 0.6f};
const AtRGB kExit{0.1f, 0.2f, 0.3f};

// "ray_kind": red for reflected rays, green for glossy, blue for refracted.
void rayKindEvaluate(AtNode*, AtShaderGlobals* sg) {
  sg->out.RGB = AtRGB{(sg->Rt & AI_RAY_REFLECTED) ? 1.0f : 0.0f,
                      (sg->Rt & AI_RAY_GLOSSY) ? 1.0f : 0.0f,
                      (sg->Rt & AI_RAY_REFRACTED) ? 1.0f : 0.0f};
}
// "dir_sky": the ray's direction as a colour, 0.5 + 0.5 Rd.
void dirSkyEvaluate(AtNode*, AtShaderGlobals* sg) {
  sg->out.RGB = AtRGB{0.5f + 0.5f * sg->Rd.x, 0.5f + 0.5f * sg->Rd.y, 0.5f + 0.5f * sg->Rd.z};
}
// "checker": squares of `size` in world x and y, one centred on the origin.
void checkerParams(AtList* p, AtMetaDataStore*) { AiNodeParamFlt(p, -1, "size", 0.6f); }
void checkerEvaluate(AtNode* node, AtShaderGlobals* sg) {
  const float s = AiNodeGetFlt(node, "size");
  const long i = std::lround(sg->P.x / s) + std::lround(sg->P.y / s);
  sg->out.RGB = (i & 1) ? AtRGB{0.9f, 0.7f, 0.2f} : AtRGB{0.1f, 0.3f, 0.8f};
}
void noParams(AtList*, AtMetaDataStore*) {}

AtVector reflectAbout(const AtVector& I, const AtVector& n) {
  return I - n * (2.0f * AiV3Dot(I, n));
}

class SpecularPoint : public UberPoint {
 protected:
  void SetUp() override {
    UberPoint::SetUp();
    ASSERT_TRUE(host_test::registerShader("ray_kind", AI_TYPE_RGB, noParams, rayKindEvaluate));
    ASSERT_TRUE(host_test::registerShader("dir_sky", AI_TYPE_RGB, noParams, dirSkyEvaluate));
    data.glossyDepth = 2;
    data.reflectionDepth = 1;
    data.ccReflectionDepth = 1;
    data.refractionDepth = 2;
    samplers(3, 2);
  }
  void TearDown() override {
    AiSamplerDestroy(data.glossySampler);
    AiSamplerDestroy(data.refractionSampler);
  }

  void samplers(int glossy, int refraction) {
    AiSamplerDestroy(data.glossySampler);
    AiSamplerDestroy(data.refractionSampler);
    data.glossySampler = AiSampler(glossy, 2);
    data.refractionSampler = AiSampler(refraction, 2);
  }

  void loadSky(const std::string& sky = "flat { name sky color 0.2 0.4 0.6 }",
               const std::string& extra = "") {
    ASSERT_TRUE(session.load("options { background sky }\n" + sky + "\n" + extra));
  }

  struct Layer {
    AtRGB direct{0.0f, 0.0f, 0.0f}, indirect{0.0f, 0.0f, 0.0f};
  };
  // One layer evaluation with fresh sampler seeds (messages are kept).
  Layer specular(AtNode* node, int layer = 0, bool fromSSS = false) {
    sp.sg.ctx->samplerCalls = 0;
    Layer r;
    evaluateSpecularLayer(&sp.sg, &data, node, fromSSS, layer, r.direct, r.indirect);
    return r;
  }
  AtRGB refraction(AtNode* node, float ior, bool fromSSS = false) {
    sp.sg.ctx->samplerCalls = 0;
    AtRGB out{0.0f, 0.0f, 0.0f};
    evaluateRefraction(&sp.sg, node, &data, ior, fromSSS, out);
    return out;
  }

  long long traced() const { return host::threadState().tracedRays; }

  bool message(const char* name, float* value) {
    return AiMessageGetFltFunc(&sp.sg, name, value);
  }

  // The point looked at from `dir` (unit, towards the point); Nf faces it.
  void view(const AtVector& Rd) {
    sp.sg.Rd = Rd;
    sp.sg.N = sp.sg.Nf = sp.sg.Ng = sp.sg.Ngf = AtVector{0, 0, 1};
  }

  ShaderData data;
};

// ---- reflection: depth limits and exit colours ----------------------------------------

struct DepthCase {
  const char* label;
  Settings settings;
  uint8_t glossBounces, reflBounces;
  int reflectionDepth;
  AtRGB want;
};

TEST_F(SpecularPoint, DepthLimitsGiveTheExitColour) {
  loadSky();
  prepare();
  const AtRGB skyTimesExit = kSky * kExit;
  const Settings mirror{{"r_roughness", "0"}, {"r_exitCol", "0.1 0.2 0.3"}};
  const Settings glossy{{"r_roughness", "0.3"}, {"r_exitCol", "0.1 0.2 0.3"}};
  const Settings useEnv{{"r_useEnv", "on"}};
  auto with = [](Settings a, const Settings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // GI_glossy_depth 2, GI_reflection_depth 1 unless the case says.
  const DepthCase cases[] = {
      {"mirror below the limit traces", mirror, 0, 0, 1, kSky},
      {"mirror at the limit", mirror, 0, 1, 1, kExit},
      {"mirror at the limit with the environment", with(mirror, useEnv), 0, 1, 1, skyTimesExit},
      {"mirror at the limit, environment and default exit colour",
       {{"r_roughness", "0"}, {"r_useEnv", "on"}}, 0, 1, 1, grey(0.0f)},
      {"glossy at the limit", glossy, 2, 0, 1, kExit},
      {"glossy at the limit, environment and default exit colour",
       {{"r_roughness", "0.3"}, {"r_useEnv", "on"}}, 2, 0, 1, grey(0.0f)},
      {"glossy counts glossy bounces, not reflections", glossy, 0, 5, 1, AtRGB{-1, -1, -1}},
      {"anisotropic at the limit", with(glossy, {{"r_brdf", "1"}}), 2, 0, 1, kExit},
      {"override 0: a glossy camera hit is at the limit",
       with(glossy, {{"rays_reflect", "on"}}), 0, 0, 0, kExit},
      {"override 0: a mirror camera hit is at the limit",
       with(mirror, {{"rays_reflect", "on"}}), 0, 0, 0, kExit},
      // 1e-4 takes the glossy depth limit but reflects as a mirror.
      {"roughness 1e-4 at the glossy limit", {{"r_roughness", "0.0001"},
        {"r_exitCol", "0.1 0.2 0.3"}}, 2, 0, 1, kExit},
      {"roughness 1e-4 ignores the reflection limit", {{"r_roughness", "0.0001"}}, 0, 3, 1, kSky},
      // Other models honour the reflection limit like the mirror of model 0.
      {"model 2 traces", {{"r_brdf", "2"}}, 0, 0, 1, kSky},
      {"model 2 at the limit", {{"r_brdf", "2"}, {"r_exitCol", "0.1 0.2 0.3"}}, 0, 1, 1, kExit},
      {"model -1 at the limit with the environment",
       {{"r_brdf", "-1"}, {"r_exitCol", "0.1 0.2 0.3"}, {"r_useEnv", "on"}}, 0, 1, 1,
       skyTimesExit},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.label);
    AtNode* node = makeUber(c.settings);
    data.reflectionDepth = c.reflectionDepth;
    sp.reset();
    view(AtVector{0, 0, -1});
    sp.sg.Rr_gloss = c.glossBounces;
    sp.sg.Rr_refl = c.reflBounces;
    const Layer r = specular(node);
    if (c.want.r < 0) {  // traced: neither the exit colour nor black
      EXPECT_FALSE(rgbNear(r.indirect, kExit, 1e-3f));
      EXPECT_GT(r.indirect.b, 0.3f);
    } else {
      EXPECT_TRUE(rgbNear(r.indirect, c.want, 1e-6f));
    }
  }
}

TEST_F(SpecularPoint, MirrorRayAndDirectLight) {
  ASSERT_TRUE(session.load("options { background kind }\nray_kind { name kind }\n"
                           "distant_light { name sun intensity 1 direction 0 0 -1 }\n"));
  prepare();
  view(AtVector{0, 0, -1});

  // Model 0 with roughness 0: one reflected ray, and the direct light of a
  // lobe 0.001 wide (seen and lit head on: 1 / (4 pi alpha^2)).
  AtNode* smooth = makeUber({{"r_roughness", "0"}});
  const long long before = traced();
  Layer r = specular(smooth);
  EXPECT_EQ(traced() - before, 1);
  EXPECT_TRUE(rgbNear(r.indirect, AtRGB{1, 0, 0}, 1e-6f));
  EXPECT_NEAR(r.direct.r / (0.25f / (AI_PI * 1e-6f)), 1.0f, 1e-3f);

  // Model 2: a mirror without direct light.
  r = specular(makeUber({{"r_brdf", "2"}}));
  EXPECT_TRUE(rgbNear(r.direct, grey(0.0f), 0.0f));
  EXPECT_TRUE(rgbNear(r.indirect, AtRGB{1, 0, 0}, 1e-6f));

  // The light's specular multiplier scales the direct light.
  ASSERT_TRUE(session.load("distant_light { name dim intensity 1 direction 0 0 -1 specular 0 }"));
  prepare();
  const Layer lit = specular(makeUber({{"r_roughness", "0.3"}}));
  // Two lights, the second with specular 0: the same as the first alone.
  EXPECT_NEAR(lit.direct.r, 0.25f / (AI_PI * 0.09f), 1e-3f);
}

// ---- reflection: path roughness ------------------------------------------------------

TEST_F(SpecularPoint, PathRoughnessMessages) {
  loadSky("dir_sky { name sky }", "distant_light { name sun intensity 1 direction 0.3 0 -1 }");
  prepare();
  const char* base = "previous_roughness";
  const char* coat = "previous_roughness_cc";
  auto hit = [&](uint8_t glossBounces) {
    sp.reset();
    view(AiV3Normalize(AtVector{0.4f, 0.2f, -1}));
    sp.sg.Rr_gloss = glossBounces;
    sp.sg.Rt = glossBounces ? AI_RAY_GLOSSY : AI_RAY_CAMERA;
  };
  AtNode* rough02 = makeUber({{"r_roughness", "0.2"}});
  AtNode* rough055 = makeUber({{"r_roughness", "0.55"}});
  AtNode* rough07 = makeUber({{"r_roughness", "0.7"}});
  float m = 0.0f;

  // A camera hit neither reads nor writes the message.
  hit(0);
  const Layer alone = specular(rough02);
  EXPECT_FALSE(message(base, &m));
  hit(0);
  AiMessageSetFltFunc(&sp.sg, base, 0.5f);
  const Layer camera = specular(rough02);
  ASSERT_TRUE(message(base, &m));
  EXPECT_EQ(m, 0.5f);
  EXPECT_TRUE(rgbNear(camera.indirect, alone.indirect, 0.0f));

  // Below a glossy bounce a message of 0.5 makes 0.2 integrate as 0.55;
  // the direct light keeps 0.2.
  hit(1);
  const Layer own055 = specular(rough055);
  ASSERT_TRUE(message(base, &m));
  EXPECT_FLOAT_EQ(m, 0.55f);
  hit(1);
  const Layer own02 = specular(rough02);
  hit(1);
  AiMessageSetFltFunc(&sp.sg, base, 0.5f);
  const Layer limited = specular(rough02);
  ASSERT_TRUE(message(base, &m));
  EXPECT_FLOAT_EQ(m, 0.55f);
  EXPECT_TRUE(rgbNear(limited.indirect, own055.indirect, 0.0f));
  EXPECT_FALSE(rgbNear(limited.indirect, own02.indirect, 1e-4f));
  EXPECT_TRUE(rgbNear(limited.direct, own02.direct, 0.0f));
  EXPECT_FALSE(rgbNear(limited.direct, own055.direct, 1e-4f));

  // A rougher surface keeps its own roughness and passes it on.
  hit(1);
  AiMessageSetFltFunc(&sp.sg, base, 0.5f);
  specular(rough07);
  ASSERT_TRUE(message(base, &m));
  EXPECT_FLOAT_EQ(m, 0.7f);

  // The clear coat has its own message.
  hit(1);
  AiMessageSetFltFunc(&sp.sg, base, 0.5f);
  specular(makeUber({{"r_roughness_cc", "0.3"}}), 1);
  ASSERT_TRUE(message(coat, &m));
  EXPECT_FLOAT_EQ(m, 0.3f);
  ASSERT_TRUE(message(base, &m));
  EXPECT_EQ(m, 0.5f);

  // Model 1 carries its exponent: max(0.9 x 2000, 125).
  hit(1);
  AiMessageSetFltFunc(&sp.sg, base, 2000.0f);
  specular(makeUber({{"r_brdf", "1"}, {"r_aniso_u", "0.2"}, {"r_aniso_v", "0.5"}}));
  ASSERT_TRUE(message(base, &m));
  EXPECT_FLOAT_EQ(m, 1800.0f);

  // A mirror neither reads nor writes it.
  hit(1);
  specular(makeUber({{"r_roughness", "0"}}));
  EXPECT_FALSE(message(base, &m));
}

// ---- reflection: the glossy loops ------------------------------------------------------

TEST_F(SpecularPoint, GlossyLoopTakesOneSampleBelowAReflection) {
  loadSky();
  prepare();
  view(AtVector{0, 0, -1});
  const AtVector U{1, 0, 0}, W{0, 1, 0};
  for (uint8_t reflections : {0, 1}) {
    SCOPED_TRACE(int(reflections));
    sp.sg.Rr_refl = reflections;
    const int want = reflections ? 1 : 9;  // 3 x 3 at a camera hit
    AtRGB out{0, 0, 0};
    long long before = traced();
    integrateMicrofacetReflection(out, data.glossySampler, &sp.sg, false, 0.3f);
    EXPECT_EQ(traced() - before, want);
    before = traced();
    integrateAnisoReflection(out, data.glossySampler, &sp.sg, false, 50.0f, 50.0f, U, W);
    EXPECT_EQ(traced() - before, want);
  }
}

TEST_F(SpecularPoint, GlossyLoopsLeaveTheResultAloneWhenNothingComesBack) {
  ASSERT_TRUE(session.load("options { background white }\n"
                           "flat { name white color 1 1 1 }\nflat { name black color 0 0 0 }"));
  prepare();
  const AtVector up{0, 0, 1}, down{0, 0, -1};
  struct Normals {
    AtVector N, Nf, Ngf;
  };
  struct Case {
    const char* label;
    AtVector Rd;
    Normals microfacet, aniso;  // model 0 tests Ngf, model 1 Nf
    const char* background;
    bool sampler;
  };
  const Case cases[] = {
      // Nine samples, every one reflected under the surface; all count.
      {"every sample under the surface", down, {up, up, down}, {up, down, up}, "white", true},
      {"the view under the normal", up, {up, up, up}, {up, up, up}, "white", true},
      {"nothing to reflect", down, {up, up, up}, {up, up, up}, "black", true},
      {"no sampler", down, {up, up, up}, {up, up, up}, "white", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string error;
    ASSERT_TRUE(host::setParameterFromString(AiUniverseGetOptions(), "background", c.background,
                                             &error))
        << error;
    prepare();
    const AtSampler* sampler = c.sampler ? data.glossySampler : nullptr;
    sp.reset();
    sp.sg.Rd = c.Rd;
    AtRGB out = grey(0.3f);
    sp.sg.N = c.microfacet.N;
    sp.sg.Nf = c.microfacet.Nf;
    sp.sg.Ngf = c.microfacet.Ngf;
    integrateMicrofacetReflection(out, sampler, &sp.sg, false, 0.3f);
    EXPECT_TRUE(rgbNear(out, grey(0.3f), 0.0f));
    sp.sg.N = c.aniso.N;
    sp.sg.Nf = c.aniso.Nf;
    sp.sg.Ngf = c.aniso.Ngf;
    integrateAnisoReflection(out, sampler, &sp.sg, false, 50.0f, 50.0f, AtVector{1, 0, 0},
                             AtVector{0, 1, 0});
    EXPECT_TRUE(rgbNear(out, grey(0.3f), 0.0f));
  }
}

TEST_F(SpecularPoint, GlossyLoopsReflectAWhiteSkyAtMostOnce) {
  // Head on, each sample's weight is the masking of the reflected direction
  // (model 0): at most 1, close to 1 for a glossy lobe. Model 1 weighs the
  // V-groove term by its lobe over the density it was drawn with, a constant
  // sqrt((41 + 1)(201 + 1) / (41 × 201)) ≈ 1.015 head on: its average stays
  // within that of 1. The rays are glossy rays.
  ASSERT_TRUE(session.load("options { background sky }\nflat { name sky color 1 1 1 }"));
  prepare();
  samplers(16, 2);
  view(AtVector{0, 0, -1});
  AtRGB out{0, 0, 0};
  integrateMicrofacetReflection(out, data.glossySampler, &sp.sg, false, 0.2f);
  EXPECT_LE(out.r, 1.0f + 1e-5f);
  EXPECT_GT(out.r, 0.95f);
  out = AtRGB{0, 0, 0};
  integrateAnisoReflection(out, data.glossySampler, &sp.sg, false, 40.0f, 200.0f,
                           AtVector{1, 0, 0}, AtVector{0, 1, 0});
  EXPECT_LE(out.r, 1.015f);
  EXPECT_GT(out.r, 0.9f);

  ASSERT_TRUE(session.load("options { background kind }\nray_kind { name kind }"));
  prepare();
  out = AtRGB{0, 0, 0};
  integrateMicrofacetReflection(out, data.glossySampler, &sp.sg, false, 0.2f);
  EXPECT_EQ(out.r, 0.0f);
  EXPECT_GT(out.g, 0.9f);
}

// ---- refraction ----------------------------------------------------------------------

TEST_F(SpecularPoint, RoughnessBoundaryOfRefraction) {
  ASSERT_TRUE(session.load("options { background kind }\nray_kind { name kind }"));
  prepare();
  struct Case {
    const char* roughness;
    int rays;
  };
  // 0.005² is below 1e-4: one refracted ray. 0.01² is 1e-4 in single
  // precision: the rough loop, 2 x 2 samples at a camera hit.
  for (const Case& c : {Case{"0", 1}, Case{"0.005", 1}, Case{"0.01", 4}, Case{"0.2", 4}}) {
    SCOPED_TRACE(c.roughness);
    AtNode* node = makeUber({{"rf_roughness", c.roughness}});
    sp.reset();
    view(AtVector{0, 0, -1});
    const long long before = traced();
    const AtRGB out = refraction(node, 1.4f);
    EXPECT_EQ(traced() - before, c.rays);
    // Refracted rays either way; the rough loop weighs them close to 1.
    EXPECT_TRUE(rgbNear(out, AtRGB{0, 0, 1}, c.rays == 1 ? 0.0f : 0.02f));
  }
}

struct RefractionDepthCase {
  const char* label;
  Settings settings;
  uint8_t refractions;
  int depth;
  bool fromSSS;
  AtRGB want;  // negative: the traced sky
  float tol = 1e-6f;
};

TEST_F(SpecularPoint, RefractionDepthIsAnEqualityTest) {
  loadSky();
  prepare();
  const Settings exit{{"rf_exitCol", "0.1 0.2 0.3"}};
  auto with = [&](const Settings& b) {
    Settings a = exit;
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const AtRGB traced{-1, -1, -1};
  const RefractionDepthCase cases[] = {
      {"below the limit", exit, 1, 2, false, traced},
      {"at the limit", exit, 2, 2, false, kExit},
      {"deeper than this surface's limit", exit, 3, 2, false, traced},
      {"at the limit, no absorption",
       with({{"rf_useTrans", "on"}, {"rf_transCol", "0 0 0"}, {"rf_transExp", "1"}}), 2, 2, false,
       kExit},
      {"at the limit with the environment", with({{"rf_useEnv", "on"}}), 2, 2, false, kSky * kExit},
      // The rough loop traces the background, weighing each sample close to 1.
      {"rough at the limit with the environment",
       with({{"rf_useEnv", "on"}, {"rf_roughness", "0.2"}}), 2, 2, false, kSky * kExit, 0.004f},
      {"rough, another model, at the limit with the environment",
       with({{"rf_useEnv", "on"}, {"rf_roughness", "0.2"}, {"rf_BRDF", "1"}}), 2, 2, false,
       grey(0.0f)},
      {"override 0: unrefracted rays stop", exit, 0, 0, false, kExit},
      {"override 0: refracted rays go on", exit, 1, 0, false, traced},
      {"subsurface point: the limit becomes 1", exit, 1, 4, true, kExit},
  };
  for (const RefractionDepthCase& c : cases) {
    SCOPED_TRACE(c.label);
    AtNode* node = makeUber(c.settings);
    data.refractionDepth = c.depth;
    sp.reset();
    view(AtVector{0, 0, -1});
    sp.sg.Rr_refr = c.refractions;
    const AtRGB out = refraction(node, 1.4f, c.fromSSS);
    EXPECT_TRUE(rgbNear(out, c.want.r < 0 ? kSky : c.want, c.tol));
  }
}

TEST_F(SpecularPoint, RefractionVariants) {
  ASSERT_TRUE(session.load("options { background kind }\nray_kind { name kind }"));
  prepare();
  view(AtVector{0, 0, -1});
  // Another transmission model on a rough surface: black, nothing traced.
  long long before = traced();
  EXPECT_TRUE(rgbNear(refraction(makeUber({{"rf_roughness", "0.3"}, {"rf_BRDF", "1"}}), 1.4f),
                      grey(0.0f), 0.0f));
  EXPECT_EQ(traced() - before, 0);
  // ... and smooth refraction does not look at the model.
  EXPECT_TRUE(rgbNear(refraction(makeUber({{"rf_BRDF", "1"}}), 1.4f), AtRGB{0, 0, 1}, 0.0f));
  // A subsurface point refracts smoothly however rough the surface.
  before = traced();
  refraction(makeUber({{"rf_roughness", "0.3"}}), 1.4f, true);
  EXPECT_EQ(traced() - before, 1);
}

TEST_F(SpecularPoint, SmoothRefractionFromInsideAtGrazingReflects) {
  loadSky("dir_sky { name sky }");
  prepare();
  // Leaving glass at 80 degrees from the normal: total internal reflection,
  // traced along the direction the renderer leaves in the ray.
  const AtVector Rd = AiV3Normalize(AtVector{1, 0, 0.18f});
  sp.sg.Rd = Rd;
  sp.sg.N = sp.sg.Ng = AtVector{0, 0, 1};
  sp.sg.Nf = sp.sg.Ngf = AtVector{0, 0, -1};
  const AtVector R = reflectAbout(Rd, AtVector{0, 0, 1});
  const AtRGB out = refraction(makeUber(), 1.5f);
  EXPECT_TRUE(rgbNear(out, AtRGB{0.5f + 0.5f * R.x, 0.5f + 0.5f * R.y, 0.5f + 0.5f * R.z}, 1e-5f));
}

TEST_F(SpecularPoint, AbsorptionInsideTheMedium) {
  // A white card 2 units below the point; with matching indices the
  // refracted ray goes straight down to it.
  ASSERT_TRUE(session.load("flat { name white color 1 1 1 }\n" +
                           host_test::quad("card", -10, -10, 10, 10, -2, "white")));
  prepare();
  struct Case {
    const char* label;
    Settings settings;
    bool leaving;
    AtRGB want;
  };
  const float e1 = std::exp(-1.0f), e2 = std::exp(-2.0f);
  const Case cases[] = {
      {"black medium, density 1", {{"rf_transCol", "0 0 0"}, {"rf_transExp", "1"}}, false,
       grey(e2)},
      {"per channel", {{"rf_transCol", "1 0.5 0.25"}, {"rf_transExp", "1"}}, false,
       AtRGB{1.0f, e1, std::exp(-1.5f)}},
      {"white medium", {{"rf_transCol", "1 1 1"}, {"rf_transExp", "1"}}, false, grey(1.0f)},
      {"leaving rays", {{"rf_transCol", "0 0 0"}, {"rf_transExp", "1"}}, true, grey(1.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Settings s = c.settings;
    s.push_back({"rf_useTrans", "on"});
    s.push_back({"rf_IOR_out", "1"});
    AtNode* node = makeUber(s);
    sp.reset();
    view(AtVector{0, 0, -1});
    if (c.leaving) sp.sg.N = sp.sg.Ng = AtVector{0, 0, -1};
    EXPECT_TRUE(rgbNear(refraction(node, 1.0f), c.want, 1e-5f));
  }
  // Without rf_useTrans nothing is absorbed.
  sp.reset();
  view(AtVector{0, 0, -1});
  EXPECT_TRUE(rgbNear(refraction(makeUber({{"rf_transCol", "0 0 0"}, {"rf_IOR_out", "1"}}), 1.0f),
                      grey(1.0f), 1e-6f));
}

TEST_F(SpecularPoint, RoughRefractionOfAUniformSky) {
  // Each sample weighs the masking of both directions against the
  // microfacet's tilt: close to 1 for a glossy lobe, so glass passes a
  // uniform sky through nearly unchanged, from either side.
  loadSky();
  prepare();
  samplers(3, 12);
  AtNode* node = makeUber({{"rf_roughness", "0.3"}});  // alpha 0.09
  for (const AtVector& N : {AtVector{0, 0, 1}, AtVector{0, 0, -1}}) {
    sp.reset();
    view(AiV3Normalize(AtVector{0.3f, 0, -1}));
    sp.sg.N = N;
    const AtRGB out = refraction(node, 1.5f);
    EXPECT_TRUE(rgbNear(out, kSky, 0.03f * 0.6f)) << N.z;
  }
}

// ---- renders -------------------------------------------------------------------------

AtRGB rgb(const AtRGBA& c) { return AtRGB{c.r, c.g, c.b}; }

// An orthographic camera looking down -z at the unit disc around the
// origin, with a one-pixel box filter.
std::string cameraScene(int res) {
  return "options { xres " + std::to_string(res) + " yres " + std::to_string(res) +
         " AA_samples 2 camera cam filter_width 1 }\n"
         "ortho_camera { name cam position 0 0 5 look_at 0 0 0 screen_window_min -1.1 -1.1 "
         "screen_window_max 1.1 1.1 }\n";
}

// A unit sphere at the origin filling most of the image.
std::string sphereScene(const std::string& surface, const std::string& extra, int res = 16) {
  return cameraScene(res) + "sphere { name ball center 0 0 0 radius 1 shader surf }\n" + surface +
         "\n" + extra;
}

TEST(SpecularRender, AWhiteMirrorReflectsTheEnvironment) {
  struct Case {
    const char* label;
    const char* surface;
    AtRGB tint;
  };
  const Case cases[] = {
      {"model 0 without roughness",
       "ombrix_uber { name surf d_scale 0 r_scale 1 f_type 5 r_roughness 0 }", grey(1.0f)},
      {"model 2, tinted", "ombrix_uber { name surf d_scale 0 r_scale 1 f_type 5 r_brdf 2 "
                          "r_color 1 0.5 0.25 }",
       AtRGB{1.0f, 0.5f, 0.25f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::Session s;
    ASSERT_TRUE(s.load(sphereScene(c.surface, "options { background sky }\n"
                                              "flat { name sky color 0.2 0.5 0.8 }")));
    host::Image img;
    ASSERT_TRUE(host::render(&img));
    const AtRGB env{0.2f, 0.5f, 0.8f};
    int covered = 0;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) {
        const AtRGBA p = testing_support::pixel(img, x, y);
        if (p.a < 0.999f) continue;
        ++covered;
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        EXPECT_TRUE(rgbNear(rgb(p), env * c.tint, 1e-5f));
        EXPECT_TRUE(rgbNear(testing_support::channelPixel(img, "Arnold_Indirect_Specular", x, y),
                            env * c.tint, 1e-5f));
      }
    EXPECT_GT(covered, 100);
    EXPECT_EQ(img.droppedSamples, 0);
  }
}

TEST(SpecularRender, AGlossySphereUnderADistantLight) {
  // Lit and seen along -z: at the centre the half vector is the normal, so
  // the highlight is D(1) / 4 = 1 / (4 pi alpha^2), about 0.884 for
  // roughness 0.3, falling off towards the rim.
  testing_support::Session s;
  ASSERT_TRUE(s.load(sphereScene(
      "ombrix_uber { name surf d_scale 0 r_scale 1 f_type 5 r_roughness 0.3 }",
      "distant_light { name sun intensity 1 direction 0 0 -1 }", 33)));
  host::Image img;
  ASSERT_TRUE(host::render(&img));
  const float peak = 0.25f / (AI_PI * 0.09f);
  const AtRGBA centre = testing_support::pixel(img, 16, 16);
  EXPECT_NEAR(centre.r, peak, 0.02f * peak);
  EXPECT_FLOAT_EQ(centre.r, centre.b);
  EXPECT_TRUE(rgbNear(testing_support::channelPixel(img, "Arnold_Direct_Specular", 16, 16),
                      rgb(centre), 1e-5f));
  // Along a row to the rim the highlight only falls.
  float last = centre.r;
  for (int x = 17; x < 31; ++x) {
    const float v = testing_support::pixel(img, x, 16).r;
    EXPECT_LT(v, last + 1e-6f) << x;
    last = v;
  }
  EXPECT_LT(last, 0.05f * peak);
}

TEST(SpecularRender, GlassPassesTheBackgroundThroughHeadOn) {
  // A glass ball in front of a checker: on the axis the refracted ray goes
  // straight through and sees the checker square behind the centre, as the
  // camera does without the ball. Absorption darkens it by the path of 2
  // inside.
  const std::string checker =
      "checker { name board size 0.6 }\n" + host_test::quad("card", -6, -6, 6, 6, -3, "board");
  struct Case {
    const char* label;
    const char* absorption;
    AtRGB factor;
  };
  const float a = std::exp(-0.5f * 0.15f * 2.0f);
  const Case cases[] = {
      {"clear", "", grey(1.0f)},
      {"absorbing", "rf_useTrans on rf_transCol 1 0.5 0.5 rf_transExp 0.15", AtRGB{1.0f, a, a}},
  };
  AtRGB behind;
  {
    testing_support::Session s;
    ASSERT_TRUE(host_test::registerShader("checker", AI_TYPE_RGB, checkerParams, checkerEvaluate));
    ASSERT_TRUE(s.load(cameraScene(33) + checker));
    host::Image img;
    ASSERT_TRUE(host::render(&img));
    behind = rgb(testing_support::pixel(img, 16, 16));
    EXPECT_TRUE(rgbNear(behind, AtRGB{0.1f, 0.3f, 0.8f}, 1e-5f));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::Session s;
    ASSERT_TRUE(host_test::registerShader("checker", AI_TYPE_RGB, checkerParams, checkerEvaluate));
    ASSERT_TRUE(s.load(sphereScene(std::string("ombrix_uber { name surf d_scale 0 r_scale 0 "
                                               "rf_scale 1 rf_IOR 1.5 ") +
                                       c.absorption + " }",
                                   checker, 33)));
    host::Image img;
    ASSERT_TRUE(host::render(&img));
    const AtRGB centre = rgb(testing_support::pixel(img, 16, 16));
    EXPECT_TRUE(rgbNear(centre, behind * c.factor, 2e-3f));
    EXPECT_TRUE(rgbNear(testing_support::channelPixel(img, "Arnold_Refraction", 16, 16), centre,
                        1e-5f));
  }
}

}  // namespace

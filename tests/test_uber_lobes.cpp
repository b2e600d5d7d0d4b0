// The diffuse and subsurface lobes of ombrix_uber on real light: the
// weights on the renderer's light loop, indirect integrator and subsurface
// calls, d_no_direct, the term lit from behind, and the radii, weights and
// normalisation of the three subsurface layers.
#include <cmath>
#include <string>
#include <vector>

#include "uber_test_support.h"

using namespace uber_test;

namespace {

// A distant light of intensity pi straight down -z: a white Lambert
// surface facing it gets 1; a uniform background of 0.25.
const char* kLitScene =
    "options { background sky }\n"
    "flat { name sky color 0.25 0.25 0.25 }\n"
    "distant_light { name sun intensity 3.14159265 direction 0 0 -1 }\n";

::testing::AssertionResult relNear(AtRGB got, AtRGB want, float rel = 1e-5f) {
  const float scale = std::max({std::fabs(want.r), std::fabs(want.g), std::fabs(want.b), 1e-6f});
  return rgbNear(got, want, rel * scale);
}

struct DiffuseCase {
  const char* label;
  Settings settings;
  AtRGB weight;  // (1 - F) x shared scale x refraction share
};

TEST_F(UberPoint, DiffuseWeightsScaleTheRawLight) {
  ASSERT_TRUE(session.load(kLitScene));
  const float F = 0.92337f;  // conductor n 0.2, k 3 in red at normal incidence
  const DiffuseCase cases[] = {
      {"d_scale alone", {{"r_scale", "0"}}, grey(0.8f)},
      {"shared with subsurface", {{"r_scale", "0"}, {"sss_scale", "0.5"}},
       grey((0.8f + 0.0001f) / 1.3f)},
      {"refraction 0.5 with F 0.2", {{"d_scale", "1"}, {"r_scale", "1"}, {"rf_scale", "0.5"}},
       grey(0.8f * 0.7f)},
      {"refraction below the threshold", {{"d_scale", "1"}, {"r_scale", "1"},
        {"rf_scale", "0.00009"}},
       grey(0.8f)},
      {"a Fresnel weight per channel", {{"d_scale", "1"}, {"r_scale", "1"}, {"f_type", "3"},
        {"f_kIOR_r", "0.2"}, {"f_k_r", "3"}},
       AtRGB{1.0f - F, 1.0f, 1.0f}},
  };
  for (const DiffuseCase& c : cases) {
    SCOPED_TRACE(c.label);
    AtNode* uber = makeUber({{"d_color", "0.5 0.25 1"}});
    apply(uber, c.settings);
    prepare();
    evaluate(uber);

    AtRGB direct, indirect, Dw, Iw, color;
    ASSERT_TRUE(channel("Ombrix_Direct_Diffuse_raw", &direct));
    ASSERT_TRUE(channel("Ombrix_Indirect_Diffuse_raw", &indirect));
    ASSERT_TRUE(channel("Arnold_Direct_Diffuse", &Dw));
    ASSERT_TRUE(channel("Arnold_Indirect_Diffuse", &Iw));
    ASSERT_TRUE(channel("Ombrix_Diffuse_color", &color));
    // Lambert under the light and the background, before colour and weights.
    EXPECT_TRUE(rgbNear(direct, grey(1.0f), 1e-3f));
    EXPECT_TRUE(rgbNear(indirect, grey(0.25f), 0.02f));
    EXPECT_TRUE(rgbNear(color, AtRGB{0.5f, 0.25f, 1.0f}, 1e-6f));
    EXPECT_TRUE(relNear(Dw, color * direct * c.weight));
    EXPECT_TRUE(relNear(Iw, color * indirect * c.weight));
    // The other lobes that these settings turn on add their own channels.
    AtRGB sss{0, 0, 0}, Ds{0, 0, 0}, Is{0, 0, 0}, Rf{0, 0, 0};
    channel("Arnold_SSS", &sss);
    channel("Arnold_Direct_Specular", &Ds);
    channel("Arnold_Indirect_Specular", &Is);
    channel("Arnold_Refraction", &Rf);
    EXPECT_TRUE(relNear(result(), Dw + Iw + sss + Ds + Is + Rf));
    EXPECT_FALSE(channel("Ombrix_Diffuse_Backfacing"));
  }
}

TEST_F(UberPoint, DirectLightIsScaledByTheLightsDiffuseMultiplier) {
  ASSERT_TRUE(session.load("distant_light { name sun intensity 3.14159265 direction 0 0 -1 "
                           "diffuse 0.5 }\n"));
  AtNode* uber = makeUber({{"d_scale", "1"}, {"r_scale", "0"}});
  prepare();
  evaluate(uber);
  AtRGB direct;
  ASSERT_TRUE(channel("Ombrix_Direct_Diffuse_raw", &direct));
  EXPECT_TRUE(rgbNear(direct, grey(0.5f), 1e-3f));
  EXPECT_TRUE(rgbNear(result(), direct, 1e-6f));
}

TEST_F(UberPoint, NoDirectLeavesDirectLightOutOfCameraHitsOnly) {
  ASSERT_TRUE(session.load(kLitScene));
  AtNode* uber = makeUber({{"r_scale", "0"}, {"d_no_direct", "on"}});
  prepare();

  evaluate(uber);
  AtRGB Dw, Iw;
  ASSERT_TRUE(channel("Arnold_Direct_Diffuse", &Dw));
  ASSERT_TRUE(channel("Arnold_Indirect_Diffuse", &Iw));
  EXPECT_GT(Dw.r, 0.5f) << "the channel still holds the direct light";
  EXPECT_TRUE(relNear(result(), Iw));

  // The same point seen by a reflected ray (same samples) keeps it.
  sp.sg.Rt = AI_RAY_REFLECTED;
  evaluate(uber);
  EXPECT_TRUE(relNear(result(), Dw + Iw));
}

TEST_F(UberPoint, TheBackFaceTermIsLitFromBehindAndUnweighted) {
  // Light from below; no background, so the indirect light is black.
  ASSERT_TRUE(session.load("distant_light { name under intensity 3.14159265 direction 0 0 1 }\n"));
  AtNode* front = makeUber({{"r_scale", "0"}});
  AtNode* both = makeUber({{"r_scale", "0"}, {"rf_scale", "0.5"}, {"sss_scale", "0.5"},
                           {"d_no_direct", "on"}, {"d_back_scale", "0.5"},
                           {"d_back_color", "1 0.5 0.25"}});
  prepare();
  sp.sg.Ngf = AtVector{0, 0, 1};

  evaluate(front);
  EXPECT_TRUE(rgbNear(result(), grey(0.0f), 1e-6f)) << "the front faces away from the light";

  evaluate(both);
  AtRGB back;
  ASSERT_TRUE(channel("Ombrix_Diffuse_Backfacing", &back));
  // Neither F, the scales, refraction nor d_no_direct weight it.
  EXPECT_TRUE(rgbNear(back, AtRGB{0.5f, 0.25f, 0.125f}, 1e-3f));
  AtRGB sss{0, 0, 0};
  channel("Arnold_SSS", &sss);
  EXPECT_TRUE(relNear(result(), back + sss));
  EXPECT_TRUE(vecEq(sp.sg.Nf, AtVector{0, 0, 1}));
  EXPECT_TRUE(vecEq(sp.sg.Ngf, AtVector{0, 0, 1}));
}

// ---- subsurface -------------------------------------------------------------------

// A unit sphere lit from +z, shaded by "skin"; the point is its pole.
class UberSubsurface : public UberPoint {
 protected:
  void SetUp() override {
    UberPoint::SetUp();
    ASSERT_TRUE(session.load(
        "options { sss_sample_spacing 0.05 }\n"
        "distant_light { name sun intensity 3.14159265 direction 0 0 -1 }\n"
        "ombrix_uber { name skin r_scale 0 d_scale 0 sss_scale 0.5 }\n"
        "sphere { name ball center 0 0 0 radius 1 shader skin }\n"));
    skin = AiNodeLookUpByName("skin");
    sp.sg.Op = AiNodeLookUpByName("ball");
    sp.sg.P = AtPoint{0, 0, 1};
    sp.sg.Po = sp.sg.P;
  }

  // The renderer's own result for the same point, as the shader asked it.
  AtRGB gaussian(AtRGB radius) { return AiSSSPointCloudLookupGaussian(&sp.sg, radius); }
  AtRGB singleScatter(AtRGB mfp, float g, float ior) {
    sp.sg.ctx->samplerCalls = 0;
    return AiSSSTraceSingleScatter(&sp.sg, grey(1.0f), mfp, g, ior);
  }

  AtRGB raw(int layer) {
    AtRGB v{-1, -1, -1};
    EXPECT_TRUE(channel(("Ombrix_SSS" + std::to_string(layer) + "_raw").c_str(), &v));
    return v;
  }

  AtNode* skin = nullptr;
};

TEST_F(UberSubsurface, SingleScatteringGetsTheMeanFreePathAndTheSharedScale) {
  // d_scale 0.8 shares the scale; the diffuse lobe itself stays off at this
  // depth, so the trace is the first to sample at the point.
  apply(skin, {{"d_scale", "0.8"}, {"sss_type1", "1"}, {"sss_ss_g1", "0.3"},
               {"sss_ss_ior1", "1.3"}, {"sss_color1", "1 0.5 0.25"}});
  prepare();
  sp.sg.Rr_diff = 2;
  evaluate(skin);
  const AtRGB ref = singleScatter(grey(100.0f), 0.3f, 1.3f);  // 0.2 x 1 x 500
  ASSERT_GT(ref.r, 0.0f);
  const float k = (0.5f + 0.0001f) / 1.3f;
  EXPECT_TRUE(relNear(raw(1), ref * 0.5f * k));
  AtRGB S, color;
  ASSERT_TRUE(channel("Arnold_SSS", &S));
  EXPECT_TRUE(relNear(S, ref * 0.5f * k * AtRGB{1, 0.5f, 0.25f}));
  EXPECT_TRUE(relNear(result(), S));
  ASSERT_TRUE(channel("Ombrix_SSS1_color", &color));
  EXPECT_TRUE(rgbNear(color, AtRGB{1, 0.5f, 0.25f}, 1e-6f));
  EXPECT_FALSE(channel("Ombrix_Diffuse_color")) << "the diffuse lobe is past its depth";
}

TEST_F(UberSubsurface, LayersTakeTheirRadiiWeightsAndNormalisation) {
  // The cloud's points are shaded by "skin" itself: give them diffuse light
  // (d_scale + sss_scale = 1 shares nothing).
  apply(skin, {{"d_scale", "0.5"}, {"sss_radius_multi", "0.5"}, {"sss_use_rgb1", "on"},
               {"sss_radius1", "0.2 0.3 0.4"}, {"sss_weight1", "0.5"},
               {"sss_color1", "1 0 0"}, {"sss_active2", "on"}, {"sss_radius_scl2", "0.6"},
               {"sss_weight2", "0.25"}, {"sss_color2", "0 1 0"}, {"sss_active3", "on"},
               {"sss_type3", "2"}, {"sss_weight3", "0.25"}, {"sss_color3", "0 0 1"}});
  prepare();
  evaluate(skin);
  const AtRGB g1 = gaussian(AtRGB{0.1f, 0.15f, 0.2f});  // radius x sss_radius_multi
  const AtRGB g2 = gaussian(grey(0.3f));
  ASSERT_GT(g1.r, 0.0f);
  EXPECT_TRUE(relNear(raw(1), g1 * 0.5f * 0.5f));
  EXPECT_TRUE(relNear(raw(2), g2 * 0.25f * 0.5f));
  EXPECT_EQ(raw(3), grey(0.0f)) << "no method: black";
  AtRGB S;
  ASSERT_TRUE(channel("Arnold_SSS", &S));
  EXPECT_TRUE(relNear(S, AtRGB{raw(1).r, raw(2).g, 0.0f}));

  // Normalised: each layer over the sum of the weights, the black layer's
  // weight included.
  apply(skin, {{"sss_normalize", "on"}, {"sss_weight1", "1"}});
  prepare();
  evaluate(skin);
  EXPECT_TRUE(relNear(raw(1), g1 * 1.0f * 0.5f / 1.5f));
  EXPECT_TRUE(relNear(raw(2), g2 * 0.25f * 0.5f / 1.5f));
}

}  // namespace

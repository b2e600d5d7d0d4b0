// The uber shader's formulas on their own: Fresnel weights, the weights of
// the specular layers, of diffuse and of subsurface, their gates, the depth
// channel, shadow opacity with absorption and the path-roughness limit.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "render_api.h"
#include "render_host.h"
#include "test_support.h"
#include "uber_formulas.h"
#include "uber_messages.h"

using testing_support::rgbNear;

using namespace ombrix::uber;

namespace {

AtRGB grey(float v) { return AtRGB{v, v, v}; }

TEST(UberFresnel, FormulasAtTheirReferencePoints) {
  // Conductor: n = 1, k = 0 reduces to (1 - c)^5.
  EXPECT_FLOAT_EQ(conductorWeight(1.0f, 0.0f, 1.0f), 0.0f);
  EXPECT_FLOAT_EQ(conductorWeight(1.0f, 0.0f, 0.0f), 1.0f);
  EXPECT_FLOAT_EQ(conductorWeight(1.0f, 0.0f, 0.5f), 0.03125f);
  EXPECT_NEAR(conductorWeight(0.2f, 3.0f, 1.0f), 0.92337f, 5e-6f);
  EXPECT_FALSE(std::isfinite(conductorWeight(-1.0f, 0.0f, 1.0f)));  // zero denominator

  // Face/away blend with the defaults (f 0.2, a 1, e 0.2).
  EXPECT_FLOAT_EQ(faceAwayWeight(1.0f, 0.2f, 1.0f, 0.2f), 0.2f);
  EXPECT_NEAR(faceAwayWeight(0.5f, 0.2f, 1.0f, 0.2f), 1.0f - 0.8f * std::pow(0.5f, 0.2f), 1e-7f);
  EXPECT_NEAR(faceAwayWeight(0.5f, 0.2f, 1.0f, 0.2f), 0.3036f, 5e-5f);
  EXPECT_FLOAT_EQ(faceAwayWeight(0.0f, 0.2f, 1.0f, 0.2f), 1.0f);
  // A negative cosine with a fractional exponent has no finite power.
  EXPECT_EQ(faceAwayWeight(-0.5f, 0.2f, 0.3f, 0.7f), 1.0f);

  EXPECT_NEAR(dielectricReflectance(1.5f), 0.04f, 1e-8f);
  EXPECT_EQ(dielectricReflectance(1.0f), 0.0f);
}

TEST(UberSpecularWeights, ClearCoatAndBaseLayer) {
  // Coat on, every Fresnel weight 1: Wc 0.8, Wb 0.16, F 0.96; the base lobe
  // is weighted 0.8 x (1 - 0.64) x 0.16 and the coat 0.64.
  const SpecularWeights on = specularWeights(grey(1), grey(1), true, 0.8f, 0.8f);
  EXPECT_TRUE(rgbNear(on.Wc, grey(0.8f), 1e-6f));
  EXPECT_TRUE(rgbNear(on.Wb, grey(0.16f), 1e-6f));
  EXPECT_TRUE(rgbNear(on.F, grey(0.96f), 1e-6f));
  EXPECT_TRUE(rgbNear(baseLayerWeight(0.8f, on.Wc, 0.8f, on.Wb), grey(0.04608f), 1e-6f));
  EXPECT_TRUE(rgbNear(clearCoatLayerWeight(0.8f, on.Wc), grey(0.64f), 1e-6f));

  // Coat off: F0 unscaled as the base term, F = F0 x r_scale; whatever F1 is.
  const SpecularWeights off = specularWeights(grey(0.5f), grey(123.0f), false, 0.8f, 0.8f);
  EXPECT_TRUE(rgbNear(off.Wc, grey(0), 1e-6f));
  EXPECT_TRUE(rgbNear(off.Wb, grey(0.5f), 1e-6f));
  EXPECT_TRUE(rgbNear(off.F, grey(0.4f), 1e-6f));
  EXPECT_TRUE(rgbNear(baseLayerWeight(0.8f, off.Wc, 0.8f, off.Wb), grey(0.4f), 1e-6f));

  // Per channel.
  const SpecularWeights rgb = specularWeights(AtRGB{1, 0.5f, 0}, AtRGB{0, 0.5f, 1}, true, 1, 0.5f);
  EXPECT_TRUE(rgbNear(rgb.Wc, AtRGB{0, 0.25f, 0.5f}, 1e-6f));
  EXPECT_TRUE(rgbNear(rgb.Wb, AtRGB{1, 0.375f, 0}, 1e-6f));
  EXPECT_TRUE(rgbNear(rgb.F, AtRGB{1, 0.625f, 0.5f}, 1e-6f));
}

TEST(UberSpecularWeights, GateAndDepthChannel) {
  EXPECT_TRUE(specularGate(0, false, false, 0));
  EXPECT_TRUE(specularGate(0, false, true, 3));
  EXPECT_FALSE(specularGate(1, false, false, 0));   // below a diffuse bounce
  EXPECT_TRUE(specularGate(0, true, false, 0));     // r_noRefract: primary hits only
  EXPECT_FALSE(specularGate(0, true, false, 1));
  EXPECT_FALSE(specularGate(0, true, true, 0));

  EXPECT_FLOAT_EQ(depthValue(25.0, 100.0f), 0.75f);
  EXPECT_FLOAT_EQ(depthValue(250.0, 100.0f), 0.0f);
  EXPECT_FLOAT_EQ(depthValue(-3.0, 100.0f), 1.0f);
  EXPECT_FALSE(std::isfinite(depthValue(25.0, 0.0f)));
  EXPECT_FLOAT_EQ(depthSpecularWeight(0.8f, 0.8f), 0.96f);
  EXPECT_FLOAT_EQ(depthSpecularWeight(0.8f, 0.0f), 0.8f);
}

TEST(UberDiffuseWeights, GatesAtTheirThresholds) {
  const float below = 0.9999f, above = 0.99995f;
  ASSERT_LT(below, above);
  struct Case {
    float dScale, sssScale, rfScale, Fr;
    unsigned rrDiff;
    int limit;
    bool diffuse, subsurface;
  };
  const Case cases[] = {
      {0.8f, 0.5f, 0.0f, 0.2f, 0, 1, true, true},
      {0.8f, 0.5f, 0.0f, below, 0, 1, false, true},   // exactly 0.9999
      {0.8f, 0.5f, 0.0f, above, 0, 1, false, false},
      {0.8f, 0.5f, 1.0f, above, 0, 1, false, false},  // rf_scale at most 1
      {0.8f, 0.5f, 1.0f, 0.0f, 0, 1, true, false},    // nothing left for subsurface
      {1e-4f, 1e-4f, 0.0f, 0.0f, 0, 1, false, false}, // scales not above 1e-4
      {0.8f, 0.5f, 0.0f, 0.0f, 1, 1, true, true},     // at the depth limit
      {0.8f, 0.5f, 0.0f, 0.0f, 2, 1, false, true},    // past it
      {0.8f, 0.5f, 0.0f, 0.0f, 0, -1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("d " + std::to_string(c.dScale) + " rf " + std::to_string(c.rfScale) + " F.r " +
                 std::to_string(c.Fr) + " depth " + std::to_string(c.rrDiff) + "/" +
                 std::to_string(c.limit));
    EXPECT_EQ(diffuseGate(c.dScale, c.rrDiff, c.limit, c.rfScale, c.Fr), c.diffuse);
    EXPECT_EQ(subsurfaceGate(c.sssScale, c.rfScale, c.Fr), c.subsurface);
  }
  EXPECT_EQ(diffuseDepthLimit(4, false), 4);
  EXPECT_EQ(diffuseDepthLimit(4, true), 1);
  EXPECT_EQ(diffuseDepthLimit(0, true), 0);
}

TEST(UberDiffuseWeights, SharedScaleAndRefractionShare) {
  const AtRGB zero = grey(0);
  // Together above 1: both lobes share.
  EXPECT_TRUE(rgbNear(diffuseWeight(zero, 0.8f, 0.5f, 0.0f), grey((0.8f + 0.0001f) / 1.3f), 1e-6f));
  EXPECT_TRUE(
      rgbNear(subsurfaceWeight(zero, 0.8f, 0.5f, 0.0f), grey((0.5f + 0.0001f) / 1.3f), 1e-6f));
  // Each alone keeps its scale (subsurface carries its own in its layers).
  EXPECT_EQ(diffuseWeight(zero, 0.8f, 0.0f, 0.0f), grey(0.8f));
  EXPECT_EQ(subsurfaceWeight(zero, 0.0f, 0.5f, 0.0f), grey(1.0f));
  EXPECT_EQ(diffuseScale(0.6f, 0.3f), 0.6f);  // not above 1
  // Refraction 0.5 with F 0.2: 1 - 0.5 + 0.2 on top of 1 - F.
  EXPECT_TRUE(rgbNear(diffuseWeight(grey(0.2f), 1.0f, 0.0f, 0.5f), grey(0.8f * 0.7f), 1e-6f));
  EXPECT_TRUE(rgbNear(subsurfaceWeight(grey(0.2f), 0.0f, 0.5f, 0.5f), grey(0.8f * 0.7f), 1e-6f));
  // Per channel.
  EXPECT_TRUE(
      rgbNear(diffuseWeight(AtRGB{0, 0.5f, 1}, 0.5f, 0.0f, 0.0f), AtRGB{0.5f, 0.25f, 0}, 1e-6f));
  // Refraction past 1 + F leaves nothing, channel by channel: 1.5 with F
  // (0.2, 0.5, 0.6) leaves (0, 0, 0.1) of 1 - F.
  const AtRGB F{0.2f, 0.5f, 0.6f};
  EXPECT_TRUE(rgbNear(diffuseWeight(F, 1.0f, 0.0f, 1.5f), AtRGB{0, 0, 0.4f * 0.1f}, 1e-6f));
  EXPECT_TRUE(rgbNear(subsurfaceWeight(F, 0.0f, 0.5f, 1.5f), AtRGB{0, 0, 0.4f * 0.1f}, 1e-6f));

  EXPECT_EQ(singleScatterMeanFreePath(grey(0.2f), 1.0f), grey(100.0f));
  EXPECT_TRUE(rgbNear(singleScatterMeanFreePath(AtRGB{1, 2, 10}, 0.5f), AtRGB{250, 500, 2500},
                      1e-3f));
}

TEST(UberShadowOpacity, RefractionWeightTintAndAbsorption) {
  const AtRGB none = grey(0);
  struct Case {
    float rfScale, Fr;
    AtRGB rfColor, A, want;
  };
  const Case cases[] = {
      {1.0f, 0.0f, grey(1), none, grey(0)},                          // fully clear
      {1.0f, 0.0f, AtRGB{1, 0.5f, 0}, none, AtRGB{0, 0.5f, 1}},      // tinted
      {0.5f, 0.2f, grey(1), none, grey(0.6f)},                       // x = 0.4
      {1.0f, 0.0f, grey(1), AtRGB{0, 0.25f, 0.5f}, AtRGB{0, 0.25f, 0.5f}},
      {0.0f, 0.3f, grey(0.2f), grey(0.4f), grey(1)},
      // A refraction weight x above 1 lets all through that rf_color lets.
      {1.5f, 0.06f, grey(1), none, grey(0)},
      {1.5f, 0.06f, AtRGB{1, 0.5f, 0}, none, AtRGB{0, 0.5f, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("rf " + std::to_string(c.rfScale) + " F.r " + std::to_string(c.Fr));
    EXPECT_TRUE(rgbNear(shadowOpacity(c.rfScale, c.Fr, c.rfColor, c.A), c.want, 1e-6f));
  }

  // 2 units inside a medium that lets (1, 0.5, 0.5) through at density 0.15.
  const AtRGB a = shadowAbsorption(AtRGB{0, 0.5f, 0.5f}, 2.0f, 0.15f);
  EXPECT_EQ(a.r, 0.0f);
  EXPECT_NEAR(a.g, 1.0f - std::exp(-0.15f), 1e-7f);
  EXPECT_NEAR(a.g, 0.1393f, 5e-5f);
  EXPECT_NEAR(a.b, a.g, 1e-7f);
  // Negligible in every channel, or not finite: no absorption at all.
  EXPECT_EQ(shadowAbsorption(AtRGB{0, 1e-5f, 0}, 1.0f, 1.0f), none);
  EXPECT_EQ(shadowAbsorption(AtRGB{0.5f, 0.5f, 0.5f}, NAN, 1.0f), none);
  EXPECT_EQ(shadowAbsorption(AtRGB{-INFINITY, 0.5f, 0.5f}, 1.0f, 1.0f), none);
  // One channel above the threshold keeps the others, small as they are.
  const AtRGB one = shadowAbsorption(AtRGB{1, 1e-5f, 0}, 1.0f, 1.0f);
  EXPECT_GT(one.g, 0.0f);
}

TEST(UberPathRoughness, LimitAfterAnEarlierGlossyBounce) {
  EXPECT_NEAR(pathRoughnessLimit(0, 0.2f, 0.1f), 0.22f, 1e-7f);
  EXPECT_EQ(pathRoughnessLimit(0, 0.2f, 0.5f), 0.5f);
  EXPECT_NEAR(pathRoughnessLimit(1, 100.0f, 50.0f), 90.0f, 1e-4f);
  EXPECT_EQ(pathRoughnessLimit(1, 100.0f, 95.0f), 95.0f);
  EXPECT_EQ(pathRoughnessLimit(2, 100.0f, 0.1f), 0.1f);

  // Through the ray messages: the first glossy hit records its own value,
  // the next one is limited by it; each layer has its own message.
  AiBegin();
  {
    host::ShadingPoint sp;
    AtShaderGlobals* sg = &sp.sg;
    float m = -1.0f;
    EXPECT_EQ(limitPathRoughness(sg, 0, 0, 0.2f), 0.2f);
    EXPECT_TRUE(AiMessageGetFltFunc(sg, "previous_roughness", &m));
    EXPECT_EQ(m, 0.2f);
    EXPECT_NEAR(limitPathRoughness(sg, 0, 0, 0.1f), 0.22f, 1e-7f);
    EXPECT_TRUE(AiMessageGetFltFunc(sg, "previous_roughness", &m));
    EXPECT_NEAR(m, 0.22f, 1e-7f);
    EXPECT_EQ(limitPathRoughness(sg, 0, 0, 0.5f), 0.5f);
    EXPECT_FALSE(AiMessageGetFltFunc(sg, "previous_roughness_cc", &m));

    EXPECT_EQ(limitPathRoughness(sg, 1, 1, 1000.0f), 1000.0f);
    EXPECT_NEAR(limitPathRoughness(sg, 1, 1, 10.0f), 900.0f, 1e-3f);
    EXPECT_TRUE(AiMessageGetFltFunc(sg, "previous_roughness_cc", &m));
    EXPECT_NEAR(m, 900.0f, 1e-3f);

    // Models without a lobe neither read nor write.
    sp.reset();
    EXPECT_EQ(limitPathRoughness(sg, 0, 2, 0.3f), 0.3f);
    EXPECT_FALSE(AiMessageGetFltFunc(sg, "previous_roughness", &m));
  }
  AiEnd();
}

}  // namespace

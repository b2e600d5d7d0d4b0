// A rendered mixer of two uber layers: its channels still add up to its
// beauty, and its direct lobes are the weighted mix of the layers alone.
#include <cmath>
#include <string>
#include <vector>

#include "aov_channels.h"
#include "host_test_nodes.h"
#include "test_support.h"

using testing_support::channelPixel;
using testing_support::pixel;
using testing_support::Session;
namespace aov = ombrix::aov;

namespace {

// A quad filling an orthographic view, lit by a slanted distant light under
// a flat sky. "glossy" is the base, "coated" (with clear coat and emission,
// which the base has not) the layer at weight 0.4.
const char* kScene = R"(
options { xres 6 yres 4 AA_samples 1 camera cam background sky }
ortho_camera { name cam position 0 0 5 look_at 0 0 0 }
flat { name sky color 0.3 0.35 0.4 }
distant_light { name sun direction 0.3 -0.4 -1 intensity 2 }
ombrix_uber { name glossy d_color 0.8 0.2 0.1 d_scale 0.7 d_roughness 0.2
              r_scale 0.5 r_roughness 0.3 }
ombrix_uber { name coated d_color 0.1 0.3 0.9 d_scale 0.5 r_scale 0.8 r_roughness 0.15
              cc_active on r_scale_cc 0.5 r_roughness_cc 0.35
              em_scale 0.2 em_color 0.2 0.6 0.2 }
ombrix_mix { name mix RGBA_in_base glossy active_1 on RGBA_in_1 coated weight_1 0.4 }
)";

// The channels whose sum is the uber shader's colour when it has no
// subsurface, refraction, back-face term or custom channel in the beauty.
const char* const kBeautyParts[] = {
    aov::kDirectDiffuse,   aov::kIndirectDiffuse,  aov::kEmission,
    aov::kSSS,             aov::kRefraction,       aov::kDirectSpecular,
    aov::kIndirectSpecular, aov::kDirectSpecularCC, aov::kIndirectSpecularCC,
};

bool renderWith(const std::string& shader, host::Image* img) {
  Session s;
  const std::string plane = host_test::quad("plane", -1.5f, -1.5f, 1.5f, 1.5f, 0.0f, shader);
  if (!s.load(std::string(kScene) + plane)) return false;
  return host::render(img) && s.errors() == 0;
}

AtRGB sumOfParts(const host::Image& img, int x, int y) {
  AtRGB sum{0.0f, 0.0f, 0.0f};
  for (const char* name : kBeautyParts) sum += channelPixel(img, name, x, y);
  return sum;
}

::testing::AssertionResult near(AtRGB got, AtRGB want, float rel) {
  for (float d : {got.r - want.r, got.g - want.g, got.b - want.b}) {
    const float scale = std::fmax(1.0f, AiColorMaxRGB(want));
    if (!(std::fabs(d) <= rel * scale))
      return ::testing::AssertionFailure() << "got (" << got.r << ", " << got.g << ", " << got.b
                                           << "), want (" << want.r << ", " << want.g << ", "
                                           << want.b << ")";
  }
  return ::testing::AssertionSuccess();
}

TEST(MixRender, ChannelsOfTwoUberLayersAddUpToTheBeauty) {
  host::Image mixed, base, layer;
  ASSERT_TRUE(renderWith("mix", &mixed));
  ASSERT_TRUE(renderWith("glossy", &base));
  ASSERT_TRUE(renderWith("coated", &layer));
  for (const char* name : aov::kMixBlendOrder) ASSERT_NE(mixed.channel(name), nullptr) << name;

  for (int y = 0; y < mixed.height; ++y)
    for (int x = 0; x < mixed.width; ++x) {
      SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
      const AtRGBA p = pixel(mixed, x, y);
      const AtRGB beauty{p.r, p.g, p.b};
      ASSERT_GT(AiColorMaxRGB(beauty), 0.01f) << "nothing lit";
      EXPECT_NEAR(p.a, 1.0f, 1e-6f);
      EXPECT_TRUE(near(sumOfParts(mixed, x, y), beauty, 1e-4f));
      // The layers themselves add up too, so the check above is the blend's.
      const AtRGBA b = pixel(base, x, y), l = pixel(layer, x, y);
      EXPECT_TRUE(near(sumOfParts(base, x, y), AtRGB{b.r, b.g, b.b}, 1e-4f));
      EXPECT_TRUE(near(sumOfParts(layer, x, y), AtRGB{l.r, l.g, l.b}, 1e-4f));

      // Direct light and emission need no sampling: the mixer's channels are
      // 0.6 of the base's and 0.4 of the layer's; the clear coat and the
      // emission only the layer wrote.
      for (const char* name : {aov::kDirectDiffuse, aov::kDirectSpecular, aov::kEmission,
                               aov::kDirectSpecularCC, aov::kDiffuseColor}) {
        SCOPED_TRACE(name);
        const AtRGB fromBase = base.channel(name) ? channelPixel(base, name, x, y)
                                                  : AtRGB{0.0f, 0.0f, 0.0f};
        const AtRGB want = fromBase * 0.6f + channelPixel(layer, name, x, y) * 0.4f;
        EXPECT_TRUE(near(channelPixel(mixed, name, x, y), want, 1e-4f));
      }
    }
  // Not vacuous: the layers differ, and what only the layer has shows.
  EXPECT_GT(std::fabs(channelPixel(base, aov::kDirectDiffuse, 2, 2).r -
                      channelPixel(layer, aov::kDirectDiffuse, 2, 2).r),
            0.01f);
  EXPECT_GT(AiColorMaxRGB(channelPixel(mixed, aov::kEmission, 2, 2)), 0.01f);
}

// On a shape with `opaque off` the mixer's opacity is the layers' blended
// like the colour: an opaque base under a layer of opacity 0.01 stays mostly
// opaque. Nothing lies behind the quad, so alpha is that opacity.
TEST(MixRender, OpacityBlendsLikeTheColour) {
  struct Case {
    const char* weight;
    float alpha;
  };
  const Case cases[] = {{"0.1", 0.9f * 1.0f + 0.1f * 0.01f}, {"0.5", 0.5f * 1.0f + 0.5f * 0.01f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("weight ") + c.weight);
    Session s;
    ASSERT_TRUE(s.load(std::string(kScene) +
                       "ombrix_uber { name faint opacity 0.01 0.01 0.01 }\n"
                       "ombrix_mix { name veiled RGBA_in_base glossy active_1 on "
                       "RGBA_in_1 faint weight_1 " +
                       c.weight + " }\n" +
                       host_test::quad("plane", -1.5f, -1.5f, 1.5f, 1.5f, 0.0f, "veiled",
                                       "opaque off")));
    host::Image img;
    ASSERT_TRUE(host::render(&img));
    EXPECT_NEAR(pixel(img, 2, 2).a, c.alpha, 1e-4f);
    std::printf("[ mix      ] weight %s: alpha %.4f\n", c.weight, pixel(img, 2, 2).a);
  }
}

}  // namespace

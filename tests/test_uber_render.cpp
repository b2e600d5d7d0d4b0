// Renders of ombrix_uber: a diffuse sphere against the renderer's Lambert
// shader, the lobe channels adding up to the beauty, the depth channel, and
// camera holdouts and write_aovs off in an image.
#include <cmath>
#include <string>
#include <vector>

#include "aov_channels.h"
#include "test_support.h"

using testing_support::channelPixel;
using testing_support::pixel;
using testing_support::rgbNear;
using testing_support::Session;

namespace {

AtRGB rgb(const AtRGBA& c) { return AtRGB{c.r, c.g, c.b}; }

// A unit sphere filling most of a 16 x 16 image, seen down -z from z = 5,
// under a distant light of intensity pi from the camera's side.
std::string scene(const std::string& surface, const std::string& extra = "") {
  return "options { xres 16 yres 16 AA_samples 2 camera cam }\n"
         "ortho_camera { name cam position 0 0 5 look_at 0 0 0 screen_window_min -1.1 -1.1 "
         "screen_window_max 1.1 1.1 }\n"
         "distant_light { name sun intensity 3.14159265 direction 0 0 -1 }\n"
         "sphere { name ball center 0 0 0 radius 1 shader surf }\n" +
         surface + "\n" + extra;
}

bool covered(const host::Image& img, int x, int y) { return pixel(img, x, y).a > 0.999f; }

TEST(UberRender, DiffuseOnlyShadesLikeLambert) {
  host::Image uber, lambert;
  {
    Session s;
    ASSERT_TRUE(s.load(scene("ombrix_uber { name surf d_scale 1 r_scale 0 d_color 1 0.5 0.25 }")));
    ASSERT_TRUE(host::render(&uber));
  }
  {
    Session s;
    ASSERT_TRUE(s.load(scene("lambert { name surf Kd 1 Kd_color 1 0.5 0.25 }")));
    ASSERT_TRUE(host::render(&lambert));
  }
  int compared = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      EXPECT_NEAR(pixel(uber, x, y).a, pixel(lambert, x, y).a, 1e-6f);
      EXPECT_TRUE(rgbNear(rgb(pixel(uber, x, y)), rgb(pixel(lambert, x, y)), 1e-4f));
      compared += covered(uber, x, y);
    }
  EXPECT_GT(compared, 100);
  // Facing the light: white times the colour.
  EXPECT_TRUE(rgbNear(rgb(pixel(uber, 8, 8)), AtRGB{1.0f, 0.5f, 0.25f}, 0.03f));
  EXPECT_EQ(uber.droppedSamples, 0);
}

TEST(UberRender, LobeChannelsAddUpToTheBeauty) {
  // Diffuse shared with single-scattering subsurface, light from behind,
  // emission and a custom channel added to the beauty. The specular layer
  // runs too (its channels are black until its lobe is built), with a
  // Fresnel weight of 1 so that F = r_scale = 0.3 everywhere.
  Session s;
  ASSERT_TRUE(s.load(scene(
      "ombrix_uber { name surf f_type 5 r_scale 0.3 d_color 0.8 0.6 0.4 sss_scale 0.5 sss_type1 1 "
      "sss_color1 1 0.5 0.5 d_back_scale 0.3 d_back_color 0.2 0.4 1 em_scale 0.5 "
      "em_color 0.1 0.2 0.3 aov2_active on aov2_color 0.05 0.05 0.05 aov2_addToBeauty on "
      "aov1_active on aov1_color 1 1 1 }",
      "options { background sky }\nflat { name sky color 0.2 0.2 0.2 }\n")));
  host::Image img;
  ASSERT_TRUE(host::render(&img));
  EXPECT_EQ(img.channelNames,
            std::vector<std::string>(std::begin(ombrix::aov::kUberChannels),
                                     std::end(ombrix::aov::kUberChannels)));
  const char* parts[] = {"Arnold_Direct_Diffuse", "Arnold_Indirect_Diffuse",
                         "Ombrix_Diffuse_Backfacing", "Arnold_SSS", "Arnold_Emission",
                         "Ombrix_AOV2", "Arnold_Direct_Specular", "Arnold_Indirect_Specular"};
  int covers = 0;
  float sss = 0.0f;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      if (!covered(img, x, y)) continue;
      ++covers;
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      AtRGB sum{0, 0, 0};
      for (const char* p : parts) sum += channelPixel(img, p, x, y);
      EXPECT_TRUE(rgbNear(rgb(pixel(img, x, y)), sum, 1e-4f));
      // The weighted diffuse is the raw light times colour and weights.
      const float w = (0.8f + 0.0001f) / 1.3f * (1.0f - 0.3f);
      const AtRGB C{0.8f, 0.6f, 0.4f};
      EXPECT_TRUE(rgbNear(channelPixel(img, "Arnold_Direct_Diffuse", x, y),
                          channelPixel(img, "Ombrix_Direct_Diffuse_raw", x, y) * C * w, 1e-4f));
      EXPECT_TRUE(rgbNear(channelPixel(img, "Ombrix_Diffuse_color", x, y), C, 1e-5f));
      EXPECT_TRUE(rgbNear(channelPixel(img, "Arnold_SSS", x, y),
                          channelPixel(img, "Ombrix_SSS1_raw", x, y) * AtRGB{1, 0.5f, 0.5f},
                          1e-5f));
      EXPECT_TRUE(rgbNear(channelPixel(img, "Ombrix_AOV1", x, y), AtRGB{1, 1, 1}, 1e-5f));
      sss += channelPixel(img, "Arnold_SSS", x, y).r;
    }
  EXPECT_GT(covers, 100);
  EXPECT_GT(sss, 0.0f) << "the subsurface layer shaded nothing";
  // Outside the sphere no channel holds anything.
  EXPECT_TRUE(rgbNear(channelPixel(img, "Ombrix_Diffuse_color", 0, 0), AtRGB{0, 0, 0}, 0.0f));
}

TEST(UberRender, NoDirectAndDepthInTheImage) {
  Session s;
  ASSERT_TRUE(s.load(scene("ombrix_uber { name surf r_scale 0 d_no_direct on z_max 10 }",
                           "options { background sky }\nflat { name sky color 0.2 0.2 0.2 }\n")));
  host::Image img;
  ASSERT_TRUE(host::render(&img));
  const AtRGB direct = channelPixel(img, "Arnold_Direct_Diffuse", 8, 8);
  EXPECT_GT(direct.r, 0.5f);
  EXPECT_TRUE(rgbNear(rgb(pixel(img, 8, 8)), channelPixel(img, "Arnold_Indirect_Diffuse", 8, 8),
                      1e-5f));
  // The pole is 4 units from the camera: 1 - 4/10 in red and blue; green
  // the specular weight 0 x 0.2 + 0.8.
  const AtRGB depth = channelPixel(img, "Ombrix_Depth", 8, 8);
  EXPECT_NEAR(depth.r, 0.6f, 0.01f);
  EXPECT_NEAR(depth.b, depth.r, 1e-6f);
  EXPECT_NEAR(depth.g, 0.8f, 1e-6f);
}

TEST(UberRender, CameraHoldoutAndWriteAovsOff) {
  Session s;
  ASSERT_TRUE(s.load(
      "options { xres 8 yres 4 AA_samples 1 camera cam background sky }\n"
      "flat { name sky color 0.2 0.3 0.4 }\n"
      "ortho_camera { name cam position 0 0 5 look_at 0 0 0 screen_window_min -2 -1 "
      "screen_window_max 2 1 }\n"
      "distant_light { name sun intensity 3.14159265 direction 0 0 -1 }\n"
      "ombrix_uber { name held holdout_camera on }\n"
      "ombrix_uber { name quiet write_aovs off em_scale 1 em_color 0.5 0.5 0.5 }\n"
      "sphere { name a center -1 0 0 radius 0.9 shader held }\n"
      "sphere { name b center 1 0 0 radius 0.9 shader quiet }\n"));
  host::Image img;
  ASSERT_TRUE(host::render(&img));
  // Held out: black with alpha 0, in front of the background.
  EXPECT_TRUE(pixel(img, 2, 2) == (AtRGBA{0, 0, 0, 0}));
  // write_aovs off: shaded, but not one channel written.
  EXPECT_EQ(pixel(img, 6, 2).a, 1.0f);
  EXPECT_GT(pixel(img, 6, 2).r, 0.5f);
  for (const std::string& name : img.channelNames) {
    for (int x : {2, 6}) {
      EXPECT_TRUE(rgbNear(channelPixel(img, name, x, 2), AtRGB{0, 0, 0}, 0.0f)) << name << " at " << x;
    }
  }
}

}  // namespace

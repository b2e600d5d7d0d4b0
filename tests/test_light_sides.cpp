// Light stays on the side of the surface it belongs to: a bump bends the
// shading normal towards the far side of an opaque surface, but light and
// indirect rays from below its geometric surface must not reach it.
#include <cmath>
#include <cstdio>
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

// The three ways a bumped surface is shaded: the uber's diffuse lobe, its
// glossy layer, and the built-in lambert under the mixer's bump. Each
// defines "surf" bumped by a strong noise.
struct BumpedSurface {
  const char* label;
  std::string nodes;
};

const std::vector<BumpedSurface>& bumpedSurfaces() {
  static const std::vector<BumpedSurface> surfaces = {
      {"uber diffuse",
       "noise { name height frequency 6 octaves 2 }\n"
       "ombrix_bump { name strong_bump bump_map height bump_scale 0.6 }\n"
       "ombrix_uber { name surf d_scale 1 r_scale 0 bump strong_bump }\n"},
      {"uber glossy 0.3",
       "noise { name height frequency 6 octaves 2 }\n"
       "ombrix_bump { name strong_bump bump_map height bump_scale 0.6 }\n"
       "ombrix_uber { name surf d_scale 0 f_type 5 r_scale 1 r_roughness 0.3 "
       "bump strong_bump }\n"},
      {"lambert under the mixer's bump",
       "noise { name height frequency 6 octaves 2 amplitude 0.6 }\n"
       "lambert { name matte Kd 1 }\n"
       "ombrix_mix { name surf RGBA_in_base matte bump_0 height }\n"},
  };
  return surfaces;
}

struct Stats {
  double mean = 0.0, brightest = 0.0;
  int lit = 0, pixels = 0;
};

Stats beautyStats(const host::Image& img) {
  Stats s;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const AtRGBA p = pixel(img, x, y);
      const double v = std::fmax(p.r, std::fmax(p.g, p.b));
      s.mean += v;
      s.brightest = std::fmax(s.brightest, v);
      if (v > 0.0) ++s.lit;
      ++s.pixels;
    }
  s.mean /= s.pixels;
  return s;
}

// A camera inside a closed sphere sees only its inside, whatever lies
// outside: a skydome, a distant light and a point light. Without the bump
// this is exactly black; so it must stay with one, direct and indirect.
TEST(FarSide, TheInsideOfABumpedClosedSphereStaysBlack) {
  const std::string room =
      "options { xres 24 yres 24 AA_samples 2 camera cam GI_diffuse_depth 2 "
      "GI_glossy_depth 2 }\n"
      "persp_camera { name cam position 0 0 0 look_at 0 0 -1 fov 100 }\n"
      "skydome_light { name sky samples 2 }\n"
      "distant_light { name sun direction 0.3 -1 -0.2 intensity 3 }\n"
      "point_light { name bulb position 0 0 5 intensity 50 }\n"
      "sphere { name shell center 0 0 0 radius 2 shader surf }\n";
  for (const BumpedSurface& surface : bumpedSurfaces()) {
    SCOPED_TRACE(surface.label);
    Session s;
    ASSERT_TRUE(s.load(room + surface.nodes));
    host::Image img;
    ASSERT_TRUE(host::render(&img));
    ASSERT_EQ(s.errors(), 0);
    const Stats st = beautyStats(img);
    EXPECT_EQ(st.lit, 0) << "brightest " << st.brightest << ", mean " << st.mean;
    // The uber's own split of its light, where it writes one.
    for (const char* name : {aov::kDirectDiffuse, aov::kIndirectDiffuse, aov::kDirectSpecular,
                             aov::kIndirectSpecular}) {
      if (!img.channel(name)) continue;
      double worst = 0.0;
      for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
          const AtRGB c = channelPixel(img, name, x, y);
          worst = std::fmax(worst, std::fmax(c.r, std::fmax(c.g, c.b)));
        }
      EXPECT_EQ(worst, 0.0) << name;
    }
  }
}

// A bumped plane lit by a distant light 11 degrees below its horizon: the
// bent normals face the light here and there, but the plane itself hides
// it. The same light 11 degrees above shows that the scene does light
// each surface.
TEST(FarSide, APlaneLitFromBelowItsHorizonStaysDark) {
  const float angle = 11.0f * AI_PI / 180.0f;
  auto scene = [&](float sign, const std::string& nodes) {
    char light[160];
    // The direction the light travels in: towards -x, and up (+z) from below.
    std::snprintf(light, sizeof light,
                  "distant_light { name sun direction %.7f 0 %.7f intensity 3.14159265 }\n",
                  -std::cos(angle), sign * std::sin(angle));
    return std::string(
               "options { xres 24 yres 24 AA_samples 2 camera cam GI_diffuse_depth 1 }\n"
               "ortho_camera { name cam position 0 0 5 look_at 0 0 0 screen_window_min -1 -1 "
               "screen_window_max 1 1 }\n") +
           light + host_test::quad("plane", -2, -2, 2, 2, 0, "surf") + nodes;
  };
  for (const BumpedSurface& surface : bumpedSurfaces()) {
    SCOPED_TRACE(surface.label);
    Stats below, above;
    for (int side = 0; side < 2; ++side) {
      Session s;
      ASSERT_TRUE(s.load(scene(side == 0 ? 1.0f : -1.0f, surface.nodes)));
      host::Image img;
      ASSERT_TRUE(host::render(&img));
      ASSERT_EQ(s.errors(), 0);
      (side == 0 ? below : above) = beautyStats(img);
    }
    EXPECT_EQ(below.lit, 0) << "mean " << below.mean << ", brightest " << below.brightest;
    EXPECT_GT(above.lit, above.pixels / 4);
    EXPECT_GT(above.mean, 0.01);
    std::printf("[ far side ] %-32s lit from below %.4f (%d px), from above %.4f (%d px)\n",
                surface.label, below.mean, below.lit, above.mean, above.lit);
  }
}

// (1 + Nf . Ngf) / 2 after the same bump the surface runs: the share of a
// uniform sky that a Lambert surface with that bent normal sees above its
// geometric horizon. Parameter 0 is the bump, run for its effect on Nf.
void visibleSkyParams(AtList* params, AtMetaDataStore*) {
  AiNodeParamRGB(params, -1, "bump", 0.0f, 0.0f, 0.0f);
}
void visibleSkyEvaluate(AtNode* node, AtShaderGlobals* sg) {
  AiShaderEvalParamFuncRGB(sg, node, 0);
  const float f = 0.5f * (1.0f + AiV3Dot(AiV3Normalize(sg->Nf), sg->Ngf));
  sg->out.RGB = AtRGB{f, f, f};
}

// A mildly bumped white diffuse sphere under a white skydome: each pixel
// shows the sky its bent normal sees above the geometric horizon, not the
// whole hemisphere about the bent normal (which would be 1 everywhere).
TEST(FarSide, AMildlyBumpedSphereSeesTheSkyAboveItsGeometricHorizon) {
  constexpr int kSize = 32;
  const std::string scene =
      "options { xres 32 yres 32 AA_samples 1 camera cam }\n"
      "ortho_camera { name cam position 0 0 5 look_at 0 0 0 screen_window_min -1.1 -1.1 "
      "screen_window_max 1.1 1.1 }\n"
      "skydome_light { name sky samples 12 }\n"
      "sphere { name ball center 0 0 0 radius 1 shader surf }\n"
      "noise { name height frequency 4 octaves 2 }\n"
      "ombrix_bump { name mild_bump bump_map height bump_scale 0.2 }\n";
  host::Image shaded, expected;
  {
    Session s;
    ASSERT_TRUE(s.load(scene + "ombrix_uber { name surf d_scale 1 r_scale 0 bump mild_bump }\n"));
    ASSERT_TRUE(host::render(&shaded));
    ASSERT_EQ(s.errors(), 0);
  }
  {
    Session s;
    ASSERT_TRUE(host_test::registerShader("visible_sky", AI_TYPE_RGB, visibleSkyParams,
                                          visibleSkyEvaluate));
    ASSERT_TRUE(s.load(scene + "visible_sky { name surf bump mild_bump }\n"));
    ASSERT_TRUE(host::render(&expected));
    ASSERT_EQ(s.errors(), 0);
  }
  double residual = 0.0, lowestExpected = 1.0;
  int pixels = 0;
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      // Pixel centres within 60 degrees of the view, as in the furnace.
      const float px = -1.1f + 2.2f * (x + 0.5f) / kSize, py = 1.1f - 2.2f * (y + 0.5f) / kSize;
      if (1.0f - px * px - py * py < 0.25f) continue;
      const float want = pixel(expected, x, y).r, got = pixel(shaded, x, y).r;
      EXPECT_NEAR(got, want, 0.03f) << "pixel " << x << "," << y;
      residual += got - want;
      lowestExpected = std::fmin(lowestExpected, want);
      ++pixels;
    }
  ASSERT_GT(pixels, 300);
  // The bump tilts some normals far enough to matter.
  EXPECT_LT(lowestExpected, 0.95);
  EXPECT_NEAR(residual / pixels, 0.0, 0.004);
  std::printf("[ far side ] bumped sphere: mean off by %.5f, lowest visible sky %.3f\n",
              residual / pixels, lowestExpected);
}

}  // namespace

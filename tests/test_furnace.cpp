// White furnaces: a sphere under a white sky of radiance 1 shades to the
// albedo of its lobe, so a lobe that counts a light twice, loses energy it
// should keep or weights its samples by the wrong density shows up as a
// number off its expected value. Also the lobes that must never go
// negative, whatever legal value their weights take.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "aov_channels.h"
#include "host_test_nodes.h"
#include "specular_models.h"
#include "test_support.h"

using testing_support::channelPixel;
using testing_support::pixel;
using testing_support::Session;
namespace aov = ombrix::aov;
namespace uber = ombrix::uber;

namespace {

constexpr int kSize = 32;          // image side
constexpr float kWindow = 1.1f;    // half the side of the view, in world units
constexpr float kMinCosine = 0.5f; // pixels closer to the rim are left out

// A unit sphere seen head on down -z by an orthographic camera, under a white
// skydome that camera, mirror and refraction rays see as well.
std::string furnace(const std::string& surface, int aa, int skySamples,
                    const std::string& extra = "") {
  return "options { xres " + std::to_string(kSize) + " yres " + std::to_string(kSize) +
         " AA_samples " + std::to_string(aa) +
         " camera cam GI_reflection_depth 8 GI_refraction_depth 8 }\n"
         "ortho_camera { name cam position 0 0 5 look_at 0 0 0 screen_window_min -1.1 -1.1 "
         "screen_window_max 1.1 1.1 }\n"
         "skydome_light { name sky samples " +
         std::to_string(skySamples) +
         " }\n"
         "sphere { name ball center 0 0 0 radius 1 shader surf }\n" +
         surface + "\n" + extra;
}

// The sphere's normal under the centre of pixel (x, y); z is the cosine to
// the view.
AtVector normalAt(int x, int y) {
  const float px = -kWindow + 2.0f * kWindow * (x + 0.5f) / kSize;
  const float py = kWindow - 2.0f * kWindow * (y + 0.5f) / kSize;
  const float z2 = 1.0f - px * px - py * py;
  return AtVector{px, py, z2 > 0.0f ? std::sqrt(z2) : 0.0f};
}

// Directional albedo of the microfacet lobe of roughness alpha seen at an
// angle of cosine c, from its own formulas: 256 x 256 stratified lobe
// samples, each weighed by lobe over density.
double microfacetAlbedo(float c, float alpha) {
  const AtVector n{0.0f, 0.0f, 1.0f};
  const AtVector V{std::sqrt(std::fmax(0.0f, 1.0f - c * c)), 0.0f, c};
  uber::MicrofacetLobeData d{alpha, alpha * alpha, n, n, V, -V};
  const int m = 256;
  double sum = 0.0;
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) {
      const AtVector L = AiV3Normalize(
          uber::microfacetSample(&d, (j + 0.5f) / m, (i + 0.5f) / m));
      if (AiV3IsZero(L)) continue;
      const float pdf = uber::microfacetEvalPdf(&d, &L);
      if (!(pdf > 0.0f)) continue;
      sum += uber::microfacetEvalBrdf(&d, &L).r / pdf;
    }
  return sum / (double(m) * m);
}

struct LobeCase {
  const char* label;
  std::string surface;  // the shader "surf"
  int aa, skySamples;
  // Expected value at a pixel whose normal is n (viewed along +z).
  std::function<double(const AtVector& n)> expected;
  // Standard deviation of one sample of the lobe's estimate (0: every
  // sample is exact); the tolerances follow from it and the sample count.
  double spread;
  // A white background shader as well as the skydome: each lobe must still
  // see the sky once.
  bool background = false;
};

const char* const kWhiteBackground =
    "options { background white }\nflat { name white color 1 1 1 }\n";

double one(const AtVector&) { return 1.0; }

TEST(Furnace, EveryLobeReflectsWhatItsAlbedoSays) {
  // The albedo depends on the view angle alone: tabulated over the cosines
  // the disc covers and interpolated.
  auto microfacet = [](float alpha) {
    constexpr int kSteps = 64;
    std::vector<double> table(kSteps + 1);
    for (int i = 0; i <= kSteps; ++i)
      table[i] = microfacetAlbedo(kMinCosine + (1.0f - kMinCosine) * i / kSteps, alpha);
    return [table](const AtVector& n) {
      const double t = (n.z - kMinCosine) / (1.0 - kMinCosine) * kSteps;
      const int i = std::min(kSteps - 1, std::max(0, int(t)));
      return table[i] + (table[i + 1] - table[i]) * (t - i);
    };
  };
  // Fresnel weight 1 (f_type outside 0 to 3), so each specular lobe is at
  // full strength; no diffuse unless asked for.
  const std::string spec = "d_scale 0 f_type 5 r_scale 1 ";
  const std::vector<LobeCase> cases = {
      {"lambert", "lambert { name surf Kd 1 }", 1, 2, one, 0.0},
      {"uber diffuse", "ombrix_uber { name surf d_scale 1 r_scale 0 }", 1, 2, one, 0.0},
      {"microfacet 0.1", "ombrix_uber { name surf " + spec + "r_roughness 0.1 }", 2, 4,
       microfacet(0.1f), 0.25},
      {"microfacet 0.3", "ombrix_uber { name surf " + spec + "r_roughness 0.3 }", 2, 4,
       microfacet(0.3f), 0.25},
      {"microfacet 0.6", "ombrix_uber { name surf " + spec + "r_roughness 0.6 }", 2, 4,
       microfacet(0.6f), 0.25},
      // A mirror reflects the sky once: through its mirror ray.
      {"mirror, model 0", "ombrix_uber { name surf " + spec + "r_roughness 0 }", 1, 2, one, 0.0},
      {"mirror, model 2", "ombrix_uber { name surf " + spec + "r_brdf 2 }", 1, 2, one, 0.0},
      // The coat's Fresnel share is reflected, the rest reaches the white
      // diffuse base: 1 in all.
      {"clear coat over diffuse",
       "ombrix_uber { name surf d_scale 1 r_scale 0 cc_active on r_scale_cc 1 "
       "r_roughness_cc 0 }",
       1, 2, one, 0.0},
      // Reflection and refraction share every ray between them; with depth
      // to spare the light that enters leaves again.
      {"smooth glass",
       "ombrix_uber { name surf d_scale 0 r_scale 1 r_roughness 0 f_type 1 rf_scale 1 "
       "rf_IOR 1.5 }",
       1, 2, one, 0.0},
      // The same sky twice, as a background and as a skydome.
      {"lambert + background", "lambert { name surf Kd 1 }", 1, 2, one, 0.0, true},
      {"uber diffuse + background", "ombrix_uber { name surf d_scale 1 r_scale 0 }", 1, 2, one,
       0.0, true},
      {"microfacet 0.3 + background", "ombrix_uber { name surf " + spec + "r_roughness 0.3 }",
       2, 4, microfacet(0.3f), 0.25, true},
      {"mirror, model 0 + bg", "ombrix_uber { name surf " + spec + "r_roughness 0 }", 1, 2, one,
       0.0, true},
      {"mirror, model 2 + bg", "ombrix_uber { name surf " + spec + "r_brdf 2 }", 1, 2, one, 0.0,
       true},
      {"clear coat + background",
       "ombrix_uber { name surf d_scale 1 r_scale 0 cc_active on r_scale_cc 1 "
       "r_roughness_cc 0 }",
       1, 2, one, 0.0, true},
      {"smooth glass + background",
       "ombrix_uber { name surf d_scale 0 r_scale 1 r_roughness 0 f_type 1 rf_scale 1 "
       "rf_IOR 1.5 }",
       1, 2, one, 0.0, true},
  };
  for (const LobeCase& c : cases) {
    SCOPED_TRACE(c.label);
    host::Image img;
    {
      Session s;
      ASSERT_TRUE(s.load(
          furnace(c.surface, c.aa, c.skySamples, c.background ? kWhiteBackground : "")));
      ASSERT_TRUE(host::render(&img));
      ASSERT_EQ(s.errors(), 0);
    }
    const double samples = double(c.aa * c.aa) * c.skySamples * c.skySamples;
    // Four standard deviations of a pixel, never below 0.01 (the float
    // arithmetic and the pixel's spread over its footprint).
    const double pixelTolerance = std::fmax(0.01, 4.0 * c.spread / std::sqrt(samples));
    double residual = 0.0, squares = 0.0, got = 0.0, want = 0.0, worst = 0.0;
    int pixels = 0;
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) {
        const AtVector n = normalAt(x, y);
        if (n.z < kMinCosine) continue;
        const AtRGBA p = pixel(img, x, y);
        const double e = c.expected(n);
        EXPECT_NEAR(p.r, e, pixelTolerance) << "pixel " << x << "," << y;
        EXPECT_EQ(p.r, p.g);
        EXPECT_EQ(p.r, p.b);
        residual += p.r - e;
        squares += (p.r - e) * (p.r - e);
        got += p.r;
        want += e;
        worst = std::fmax(worst, std::fabs(p.r - e));
        ++pixels;
      }
    ASSERT_GT(pixels, 300);
    // The mean over the disc, with the tolerance of all its samples.
    const double meanTolerance =
        std::fmax(0.002, 4.0 * c.spread / std::sqrt(samples * pixels));
    EXPECT_NEAR(residual / pixels, 0.0, meanTolerance);
    std::printf("[ furnace  ] %-24s mean %.4f, expected %.4f, worst pixel off by %.4f, "
                "spread of one sample %.3f\n",
                c.label, got / pixels, want / pixels, worst,
                std::sqrt(squares / pixels * samples));
  }
}

// A model 0 mirror leaves the skydome to its mirror ray, not the lights
// that no ray sees: a point light still puts its highlight on it.
TEST(Furnace, MirrorsKeepTheHighlightsOfPointLights) {
  Session s;
  // 33 pixels across, so that the centre pixel looks at the pole.
  ASSERT_TRUE(s.load(
      "options { xres 33 yres 33 AA_samples 1 camera cam }\n"
      "ortho_camera { name cam position 0 0 5 look_at 0 0 0 screen_window_min -1.1 -1.1 "
      "screen_window_max 1.1 1.1 }\n"
      "skydome_light { name sky }\n"
      "point_light { name bulb position 0 0 10 intensity 100 }\n"
      "sphere { name ball center 0 0 0 radius 1 shader surf }\n"
      "ombrix_uber { name surf d_scale 0 f_type 5 r_scale 1 r_roughness 0 }\n"));
  host::Image img;
  ASSERT_TRUE(host::render(&img));
  EXPECT_GT(pixel(img, 16, 16).r, 2.0f) << "the highlight";
  EXPECT_NEAR(pixel(img, 8, 16).r, 1.0f, 1e-4f) << "the sky, once";
}

// Behind a black background, under a white skydome: what each lobe sees of
// the sky follows its rays. Mirrors of either model see the background, as
// the camera does; diffuse and glossy lobes are lit by the skydome through
// light sampling, and their rays do not see the background.
TEST(Furnace, BehindABackgroundMirrorsSeeItAndOtherLobesTheSkydome) {
  const std::string spec = "d_scale 0 f_type 5 r_scale 1 ";
  struct Case {
    const char* label;
    std::string surface;
    float expected, tolerance;
  };
  const Case cases[] = {
      {"mirror, model 0", "ombrix_uber { name surf " + spec + "r_roughness 0 }", 0.0f, 0.0f},
      {"mirror, model 2", "ombrix_uber { name surf " + spec + "r_brdf 2 }", 0.0f, 0.0f},
      {"microfacet 0.3", "ombrix_uber { name surf " + spec + "r_roughness 0.3 }", 0.975f, 0.06f},
      {"uber diffuse", "ombrix_uber { name surf d_scale 1 r_scale 0 }", 1.0f, 0.01f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Session s;
    ASSERT_TRUE(s.load(furnace(c.surface, 2, 4,
                               "options { background black }\nflat { name black color 0 0 0 }\n")));
    host::Image img;
    ASSERT_TRUE(host::render(&img));
    ASSERT_EQ(s.errors(), 0);
    EXPECT_NEAR(pixel(img, 12, 16).r, c.expected, c.tolerance);
    EXPECT_NEAR(pixel(img, 16, 12).r, c.expected, c.tolerance);
  }
}

// A glossy anisotropic plane reflects a white surround the same whether the
// surround is a skydome (lit through the light loop, by the lobe's callbacks)
// or a white background (seen by its glossy rays). Both estimate the same
// integral with the density of the same sampler.
TEST(Furnace, AnisotropicLobeSeesAWhiteSurroundAlikeAsLightAndAsBackground) {
  const std::string view =
      "persp_camera { name cam position 0 -2 1.5 look_at 0 1 0 up 0 0 1 fov 60 }\n"
      "ombrix_uber { name surf d_scale 0 f_type 5 r_scale 1 r_brdf 1 r_aniso_u 0.25 "
      "r_aniso_v 0.5 r_aniso_rot 0.1 }\n" +
      host_test::quad("plane", -40, -40, 40, 40, 0, "surf") +
      "options { xres 24 yres 16 AA_samples 2 camera cam GI_glossy_samples 6 }\n";
  auto render = [&](const std::string& surround, host::Image* img) {
    Session s;
    ASSERT_TRUE(s.load(view + surround));
    ASSERT_TRUE(host::render(img));
    ASSERT_EQ(s.errors(), 0);
  };
  host::Image asLight, asBackground;
  render("skydome_light { name sky samples 6 }\n", &asLight);
  render("options { background white }\nflat { name white color 1 1 1 }\n", &asBackground);
  double light = 0.0, background = 0.0;
  int rows = 0;
  for (int y = 0; y < asLight.height; ++y) {
    double l = 0.0, b = 0.0;
    for (int x = 0; x < asLight.width; ++x) {
      l += pixel(asLight, x, y).r;
      b += pixel(asBackground, x, y).r;
    }
    if (pixel(asLight, 0, y).a < 1.0f) continue;
    ++rows;
    light += l;
    background += b;
    // Row by row, that is view angle by view angle.
    EXPECT_NEAR(l / b, 1.0, 0.04) << "row " << y;
  }
  ASSERT_GT(rows, 6);
  EXPECT_NEAR(light / background, 1.0, 0.02);
  std::printf("[ furnace  ] anisotropic plane: %.4f as a light, %.4f as a background\n",
              light / (rows * asLight.width), background / (rows * asLight.width));
}

// rf_scale has only a soft maximum: above 1 + F the share left to diffuse
// light (1 - rf_scale + F) would go negative, and with it the beauty and the
// diffuse channels. It stops at 0. (The shadow opacity's share is the
// formula tests'.)
TEST(NonNegativeLobes, RefractionAboveOneLeavesDiffuseAtZero) {
  for (const char* rfScale : {"0.5", "1.5"}) {
    SCOPED_TRACE(std::string("rf_scale ") + rfScale);
    Session s;
    ASSERT_TRUE(s.load(
        "options { xres 16 yres 16 AA_samples 1 camera cam }\n"
        "ortho_camera { name cam position 0 0 5 look_at 0 0 0 screen_window_min -1.1 -1.1 "
        "screen_window_max 1.1 1.1 }\n"
        "distant_light { name sun intensity 3.14159265 direction 0 0 -1 }\n"
        "sphere { name ball center 0 0 0 radius 1 shader surf }\n"
        "ombrix_uber { name surf d_scale 1 rf_scale " +
        std::string(rfScale) + " }\n"));
    host::Image img;
    ASSERT_TRUE(host::render(&img));
    float lowest = 1.0f, lowestChannel = 1.0f, brightestChannel = 0.0f;
    int onBall = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        if (pixel(img, x, y).a < 1.0f) continue;
        ++onBall;
        lowest = std::fmin(lowest, pixel(img, x, y).r);
        for (const char* name : {aov::kDirectDiffuse, aov::kIndirectDiffuse}) {
          lowestChannel = std::fmin(lowestChannel, channelPixel(img, name, x, y).r);
          brightestChannel = std::fmax(brightestChannel, channelPixel(img, name, x, y).r);
        }
      }
    ASSERT_GT(onBall, 100);
    EXPECT_GE(lowest, 0.0f);
    EXPECT_GE(lowestChannel, 0.0f);
    // Below 1 + F the diffuse share is there as before.
    if (std::string(rfScale) == "0.5") {
      EXPECT_GT(brightestChannel, 0.3f);
    }
    std::printf("[ weights  ] rf_scale %s: lowest beauty %.4f, diffuse channels %.4f to %.4f\n",
                rfScale, lowest, lowestChannel, brightestChannel);
  }
}

}  // namespace

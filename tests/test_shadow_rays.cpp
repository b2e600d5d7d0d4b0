// Shadow rays: opaque shapes block through the occlusion test, non-opaque
// ones in front of or behind them transmit by their opacity, sample by
// sample and in the loop's order; changes of a shape's opacity between
// renders reach its shadow; the packet width and the device's ray masks
// leave the image as it is.
#include <cmath>
#include <string>
#include <vector>

#include "host_test_nodes.h"
#include "packets.h"
#include "render_context.h"
#include "test_support.h"

using testing_support::Session;

namespace {

// Axis-aligned slabs and balls a shadow ray may cross, as the test scenes
// place them, to work out each sample's transmission on its own.
struct Slab {
  float z, x0, x1;  // the quad at height z over x0 <= x <= x1, |y| <= 3
  float transmission;
};
struct Ball {
  AtPoint c;
  float r;
  float transmission;  // per surface crossed
};

// The transmission along the segment from the origin along the unit `d`
// over `dist`, through each shape it crosses (a ball twice when the segment
// passes through it).
float expectedTransmission(const AtVector& d, float dist, const std::vector<Slab>& slabs,
                           const std::vector<Ball>& balls) {
  float T = 1.0f;
  for (const Slab& s : slabs) {
    if (!(d.z > 0.0f)) continue;
    const float t = s.z / d.z;
    const float x = t * d.x, y = t * d.y;
    if (t < dist && x >= s.x0 && x <= s.x1 && std::fabs(y) <= 3.0f) T *= s.transmission;
  }
  for (const Ball& b : balls) {
    const AtVector oc = b.c;  // from the origin to the centre
    const float along = AiV3Dot(oc, d);
    const float miss2 = AiV3Dot(oc, oc) - along * along;
    if (miss2 >= b.r * b.r || along <= 0.0f || along > dist) continue;
    T *= b.transmission * b.transmission;
  }
  return T;
}

std::string slab(const std::string& name, const Slab& s, const std::string& shader,
                 const std::string& extra) {
  return host_test::quad(name, s.x0, -3.0f, s.x1, 3.0f, s.z, shader, extra);
}

// Lights above the origin: a quad light of 4 × 4 samples (one packet), a
// point light and a distant light (one ray each).
const char* kLights =
    "quad_light { name panel samples 4 vertices 4 1 POINT -1 -1 4  -1 1 4  1 1 4  1 -1 4 }\n"
    "point_light { name bulb position 0.5 0.3 3 intensity 9 }\n"
    "distant_light { name sun direction 0.3 0.1 -1 }\n"
    "lambert { name grey Kd 0.5 }\n"
    "lambert { name quarter Kd 0.5 opacity 0.25 0.25 0.25 }\n";

TEST(ShadowRays, EverySampleOfTheLoopSeesTheOpaqueAndNonOpaqueShapesAcrossIt) {
  struct Case {
    const char* what;
    std::vector<Slab> opaque, layers;  // layers: lambert of opacity 0.25
    std::vector<Ball> balls, glassBalls;
    std::string extra;  // more shapes that shadow rays must not see
  };
  const Slab half{2.0f, -3.0f, 0.0f, 0.0f}, low{0.5f, -3.0f, -0.05f, 0.0f};
  const Slab layer{1.0f, -3.0f, 3.0f, 0.75f}, upper{3.5f, 0.2f, 3.0f, 0.75f};
  const Ball ball{{0.3f, 0.0f, 2.0f}, 0.5f, 0.0f}, glass{{-0.5f, 0.2f, 2.8f}, 0.5f, 0.75f};
  const Case cases[] = {
      {"only opaque shapes", {half}, {}, {}, {}, ""},
      {"a layer under an opaque half", {half}, {layer}, {}, {}, ""},
      {"an opaque strip under the layers", {low}, {layer, upper}, {}, {}, ""},
      {"an opaque ball and a see-through one", {}, {layer}, {ball}, {glass}, ""},
      {"only non-opaque shapes", {}, {layer, upper}, {}, {glass}, ""},
      {"shapes that shadow rays do not see",
       {half},
       {},
       {},
       {},
       host_test::quad("hidden", 0, -3, 3, 3, 1.5f, "grey", "visibility 253") +
           host_test::quad("ghost", -3, -3, 3, 3, 2.5f, "quarter", "opaque off visibility 253")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(false);
    std::string scene = std::string(kLights) + c.extra;
    int n = 0;
    for (const Slab& o : c.opaque) scene += slab("o" + std::to_string(n++), o, "grey", "");
    for (const Slab& l : c.layers)
      scene += slab("l" + std::to_string(n++), l, "quarter", "opaque off");
    for (const Ball& b : c.balls)
      scene += "sphere { name b" + std::to_string(n++) + " center " + std::to_string(b.c.x) + " " +
               std::to_string(b.c.y) + " " + std::to_string(b.c.z) + " radius " +
               std::to_string(b.r) + " shader grey }\n";
    for (const Ball& b : c.glassBalls)
      scene += "sphere { name g" + std::to_string(n++) + " center " + std::to_string(b.c.x) + " " +
               std::to_string(b.c.y) + " " + std::to_string(b.c.z) + " radius " +
               std::to_string(b.r) + " shader quarter opaque off }\n";
    ASSERT_TRUE(s.load(scene));
    ASSERT_TRUE(host::prepareScene());
    std::vector<Ball> balls = c.balls;
    balls.insert(balls.end(), c.glassBalls.begin(), c.glassBalls.end());

    host::ShadingPoint sp;
    sp.reset();
    sp.sg.P = AtPoint{0.0f, 0.0f, 0.0f};
    sp.sg.N = sp.sg.Nf = sp.sg.Ng = sp.sg.Ngf = sp.sg.Ns = AtVector{0.0f, 0.0f, 1.0f};
    sp.sg.Rd = AtVector{0.0f, 0.0f, -1.0f};
    AiLightsPrepare(&sp.sg);
    int samples = 0, dark = 0, lit = 0, between = 0;
    while (AiLightsGetSample(&sp.sg)) {
      ++samples;
      const float dist = sp.sg.Ldist < 1e8f ? sp.sg.Ldist : 1e8f;
      const float want = expectedTransmission(sp.sg.Ld, dist, c.opaque, balls) *
                         expectedTransmission(sp.sg.Ld, dist, c.layers, {});
      EXPECT_NEAR(sp.sg.Lo.r, want, 1e-5f) << AiNodeGetName(sp.sg.Lp) << " sample " << samples;
      EXPECT_TRUE(sp.sg.Li == sp.sg.Liu * sp.sg.Lo);
      // The single shadow ray towards the same target agrees.
      const AtPoint target = sp.sg.P + sp.sg.Ld * dist;
      EXPECT_NEAR(host::traceShadow(sp.sg.P, target, &sp.sg).r, want, 1e-5f);
      dark += want == 0.0f;
      lit += want == 1.0f;
      between += want > 0.0f && want < 1.0f;
    }
    EXPECT_EQ(samples, 18);
    // The scenes are laid out so that both kinds of sample occur.
    EXPECT_GT(c.opaque.empty() && c.balls.empty() ? between : dark, 0);
    EXPECT_GT(lit + between, 0);
  }
}

TEST(ShadowRays, APointWhoseSurfaceTurnsAwayMidLoopIsDarkForTheLaterSamples) {
  Session s(false);
  ASSERT_TRUE(s.load(std::string(kLights) + host_test::quad("ground", -5, -5, 5, 5, 0, "grey")));
  ASSERT_TRUE(host::prepareScene());
  host::ShadingPoint sp;
  sp.reset();
  sp.sg.P = AtPoint{0.0f, 0.0f, 0.0f};
  sp.sg.N = sp.sg.Nf = sp.sg.Ng = sp.sg.Ngf = sp.sg.Ns = AtVector{0.0f, 0.0f, 1.0f};
  sp.sg.Rd = AtVector{0.0f, 0.0f, -1.0f};
  sp.sg.Op = AiNodeLookUpByName("ground");
  AiLightsPrepare(&sp.sg);
  int k = 0;
  while (AiLightsGetSample(&sp.sg)) {
    // The first half of the panel's samples leave above the surface; then
    // its geometric normal is turned to face down, and light from above
    // arrives from the far side of an opaque surface.
    EXPECT_EQ(sp.sg.Lo.r, k < 8 ? 1.0f : 0.0f) << "sample " << k;
    if (++k == 8) sp.sg.Ng = sp.sg.Ngf = AtVector{0.0f, 0.0f, -1.0f};
  }
  EXPECT_EQ(k, 18);
}

// The colour a camera ray sees looking straight down at the origin from
// below the occluders.
float lookDown() {
  AtRay ray;
  const AtPoint o{0.0f, 0.0f, 0.5f};
  const AtVector d{0.0f, 0.0f, -1.0f};
  AiMakeRay(&ray, AI_RAY_CAMERA, &o, &d, AI_BIG, nullptr);
  AtScrSample smp;
  EXPECT_TRUE(AiTrace(&ray, &smp));
  return smp.color.r;
}

TEST(ShadowRays, ChangingAShapesOpacityBetweenRendersChangesItsShadow) {
  Session s(false);
  ASSERT_TRUE(s.load("distant_light { name sun direction 0 0 -1 intensity 3.14159265 }\n"
                     "lambert { name white Kd 1 }\n"
                     "lambert { name veil Kd 1 opacity 0.25 0.25 0.25 }\n" +
                     host_test::quad("ground", -5, -5, 5, 5, 0, "white") +
                     host_test::quad("occ", -1, -1, 1, 1, 2, "veil")));
  AtNode* occ = AiNodeLookUpByName("occ");
  AtNode* veil = AiNodeLookUpByName("veil");
  struct Step {
    const char* change;
    bool opaque;
    int visibility;
    float opacity;
    float want;
  };
  const Step steps[] = {
      {"opaque", true, AI_RAY_ALL, 0.25f, 0.0f},
      {"made non-opaque", false, AI_RAY_ALL, 0.25f, 0.75f},
      {"its shader more opaque", false, AI_RAY_ALL, 0.5f, 0.5f},
      {"opaque again", true, AI_RAY_ALL, 0.5f, 0.0f},
      {"hidden from shadow rays", true, AI_RAY_ALL & ~AI_RAY_SHADOW, 0.5f, 1.0f},
      {"non-opaque and seen again", false, AI_RAY_ALL, 0.5f, 0.5f},
  };
  for (const Step& st : steps) {
    AiNodeSetBool(occ, "opaque", st.opaque);
    AiNodeSetInt(occ, "visibility", st.visibility);
    AiNodeSetRGB(veil, "opacity", st.opacity, st.opacity, st.opacity);
    ASSERT_TRUE(host::prepareScene());
    EXPECT_NEAR(lookDown(), st.want, 1e-5f) << st.change;
  }
}

// A scene with every kind of light, opaque and non-opaque meshes and
// spheres, and indirect light.
const char* kMixedScene = R"(
options { xres 48 yres 36 camera cam AA_samples 2 GI_diffuse_samples 2 GI_diffuse_depth 1 bucket_size 16 }
persp_camera { name cam position 0 2.5 6 look_at 0 0.5 0 fov 50 }
quad_light { name panel samples 3 intensity 10 vertices 4 1 POINT -1 3 -0.6  1 3 -0.6  1 3 0.6  -1 3 0.6 }
point_light { name pt position 2 2.5 1 intensity 6 }
distant_light { name sun direction -0.3 -1 -0.2 intensity 1 }
skydome_light { name sky samples 2 intensity 0.2 }
lambert { name grey Kd 0.7 }
lambert { name glassy Kd 0.6 Kd_color 0.2 0.8 0.3 opacity 0.4 0.6 0.8 }
polymesh { name floor nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 shader grey
  vlist 4 1 POINT -8 0 8  8 0 8  8 0 -8  -8 0 -8 }
sphere { name ball center -0.8 0.5 0 radius 0.5 shader grey }
sphere { name glass center 0.8 0.6 0.2 radius 0.6 shader glassy opaque off }
polymesh { name pane nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3 shader glassy opaque off
  vlist 4 1 POINT -1.5 1.5 -1  0.5 1.5 -1  0.5 1.5 1  -1.5 1.5 1 }
sphere { name hidden center 0 0.3 1.2 radius 0.3 shader grey visibility 253 }
)";

std::vector<float> renderMixed() {
  Session s(false);
  EXPECT_TRUE(s.load(kMixedScene));
  host::Image img;
  EXPECT_TRUE(host::render(&img));
  EXPECT_EQ(s.errors(), 0);
  return img.rgba;
}

TEST(ShadowRays, PacketWidthAndRayMaskFiltersLeaveTheImageAsItIs) {
  host::setPacketWidth(16);
  const std::vector<float> reference = renderMixed();
  ASSERT_FALSE(reference.empty());
  for (int width : {8, 4, 1}) {
    host::setPacketWidth(width);
    EXPECT_TRUE(renderMixed() == reference) << "packets of " << width;
  }
  host::setPacketWidth(0);
  // Ray masks tested in filter functions, as on a device without them.
  host::setRayMaskFallback(true);
  const std::vector<float> filtered = renderMixed();
  host::setRayMaskFallback(false);
  EXPECT_TRUE(filtered == reference);
}

}  // namespace

// Camera rays in packets: whatever packet width the processor runs (or a
// test forces), a render is the same bit for bit; a plug-in camera makes
// the rays of a batch before the first of them is shaded. Footprints are
// worked out only for shading that can read them.
#include <atomic>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "scene/scene_build.h"
#include "trace/packets.h"

using testing_support::Session;

namespace {

// Spheres over a floor, lit by a sampled quad light and a point light, with
// a diffuse bounce: every pixel depends on its seeds and its first hit.
std::string scene(const std::string& camera, const std::string& filter, int aa, bool uber) {
  return "options { xres 40 yres 36 bucket_size 16 camera cam background sky AA_seed 5"
         " GI_diffuse_depth 1 GI_diffuse_samples 2 filter " +
         filter + " filter_width 3 AA_samples " + std::to_string(aa) + " }\n" + camera +
         testing_support::spheresOverAFloor(uber ? testing_support::kUberSpheres
                                                 : "lambert { name left_surf Kd 0.8 Kd_color 0.8 0.3 0.2 }\n"
                                                   "flat { name right_surf color 0.5 0.6 0.7 }\n");
}

const char* kPersp = "persp_camera { name cam position 0 1 5 look_at 0 0 0 fov 45 }\n";

// A camera of the plug-in kind that makes a pinhole's rays, counting them.
std::atomic<int> g_made{0};
void pinholeRay(const AtNode*, const AtCameraInput* in, AtCameraOutput* out, int) {
  ++g_made;
  const AtVector d{in->sx * 0.4f, in->sy * 0.4f + 0.1f, -1.0f};
  out->origin = AtVector{0.0f, 1.0f, 5.0f};
  out->dir = AiV3Normalize(d);
  out->dDdx = AtVector{0.4f * in->dsx, 0.0f, 0.0f};
  out->dDdy = AtVector{0.0f, -0.4f * in->dsy, 0.0f};
  out->weight = 1.0f;
}
// A shader that notes how many camera rays were made when it first ran.
std::atomic<int> g_madeAtFirstShade{-1};
void noteEval(AtNode*, AtShaderGlobals* sg) {
  int expected = -1;
  g_madeAtFirstShade.compare_exchange_strong(expected, g_made.load());
  sg->out.RGB = AtRGB{0.5f, 0.5f, 0.5f};
}

// A background that notes the largest direction differential it was given.
std::atomic<float> g_backgroundSpread{0.0f};
void spreadEval(AtNode*, AtShaderGlobals* sg) {
  const float d = AiV3Length(sg->dDdx);
  float seen = g_backgroundSpread.load();
  while (d > seen && !g_backgroundSpread.compare_exchange_weak(seen, d)) {
  }
  sg->out.RGB = AtRGB{0.25f, 0.5f, 0.75f};
}

void registerTestTypes() {
  static const AtCommonMethods common = {
      [](AtList*, AtMetaDataStore*) {}, [](AtNode* n, AtParamValue*) { AiCameraInitialize(n, nullptr); },
      [](AtNode*, AtParamValue*) {}, [](AtNode* n) { AiCameraDestroy(n); }};
  static const AtCameraNodeMethods camera = {pinholeRay};
  static const AtNodeMethods cameraMethods = {&common, &camera};
  static const AtCommonMethods shaderCommon = {[](AtList*, AtMetaDataStore*) {},
                                               [](AtNode*, AtParamValue*) {},
                                               [](AtNode*, AtParamValue*) {}, [](AtNode*) {}};
  static const AtShaderNodeMethods shader = {noteEval};
  static const AtNodeMethods shaderMethods = {&shaderCommon, &shader};
  static const AtShaderNodeMethods spread = {spreadEval};
  static const AtNodeMethods spreadMethods = {&shaderCommon, &spread};
  AtNodeLib lib{};
  lib.node_type = AI_NODE_CAMERA;
  lib.output_type = AI_TYPE_NONE;
  lib.name = "test_pinhole";
  lib.methods = &cameraMethods;
  ASSERT_TRUE(host::registerNodeType(lib, "test"));
  lib.node_type = AI_NODE_SHADER;
  lib.output_type = AI_TYPE_RGB;
  lib.name = "test_note";
  lib.methods = &shaderMethods;
  ASSERT_TRUE(host::registerNodeType(lib, "test"));
  lib.name = "test_spread";
  lib.methods = &spreadMethods;
  ASSERT_TRUE(host::registerNodeType(lib, "test"));
}

// Forces a packet width for the life of the object.
struct ForcedWidth {
  explicit ForcedWidth(int w) { host::setPacketWidth(w); }
  ~ForcedWidth() { host::setPacketWidth(0); }
};

bool sameImages(const host::Image& a, const host::Image& b) {
  if (a.rgba.size() != b.rgba.size() || a.channels.size() != b.channels.size()) return false;
  if (std::memcmp(a.rgba.data(), b.rgba.data(), a.rgba.size() * sizeof(float)) != 0) return false;
  for (size_t c = 0; c < a.channels.size(); ++c)
    if (a.channels[c] != b.channels[c]) return false;
  return true;
}

struct WidthCase {
  const char* what;
  bool plugin;  // the plug-in pinhole rather than the built-in camera
  const char* filter;
  int aa;
  bool uber;  // the library's shader and its output channels
};

TEST(CameraPackets, EveryPacketWidthRendersTheSameImage) {
  const WidthCase cases[] = {
      {"built-in camera, one sample, box", false, "box", 1, false},
      {"built-in camera, 3x3 samples, gaussian, channels", false, "gaussian", 3, true},
      {"built-in camera, 2x2 samples, box, channels", false, "box", 2, true},
      {"plug-in camera, one sample, box", true, "box", 1, false},
      {"plug-in camera, 5x5 samples, gaussian", true, "gaussian", 5, false},
  };
  for (const WidthCase& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(c.uber);
    registerTestTypes();
    const std::string cam = c.plugin ? "test_pinhole { name cam }\n" : kPersp;
    ASSERT_TRUE(s.load(scene(cam, c.filter, c.aa, c.uber)));
    AiNodeSetInt(AiUniverseGetOptions(), "threads", 3);
    host::Image wide;
    {
      ForcedWidth w(16);
      ASSERT_TRUE(host::render(&wide));
    }
    for (int width : {8, 4, 1}) {
      SCOPED_TRACE("width " + std::to_string(width));
      ForcedWidth w(width);
      host::Image narrow;
      ASSERT_TRUE(host::render(&narrow));
      EXPECT_TRUE(sameImages(wide, narrow));
    }
  }
}

// One sample a pixel: a batch is four rows of a 16-pixel-wide bucket, so
// 64 rays are made before the first hit is shaded (and no more). Before the
// render, 9 rays (corners, edge middles and centre) check that the camera's
// rays start where rays can be traced.
TEST(CameraPackets, PluginCameraMakesABatchBeforeShadingIt) {
  Session s(false);
  registerTestTypes();
  ASSERT_TRUE(s.load(R"(
    options { xres 32 yres 32 bucket_size 16 camera cam threads 1 AA_samples 1 }
    test_pinhole { name cam }
    test_note { name grey }
    polymesh { name wall nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3
               vlist 4 1 POINT -9 -9 -2  9 -9 -2  9 9 -2  -9 9 -2 shader grey }
  )"));
  g_made = 0;
  g_madeAtFirstShade = -1;
  host::Image image;
  ASSERT_TRUE(host::render(&image));
  EXPECT_EQ(g_made.load(), 9 + 32 * 32);
  EXPECT_EQ(g_madeAtFirstShade.load(), 9 + 4 * 16);
}

// Which shader networks can read a footprint: only the built-ins known to
// read none (and, for a whole scene, lambert, which passes one on only to
// the rays it traces) go without one.
TEST(Footprints, OnlyNetworksThatCannotReadOneGoWithout) {
  Session s;
  ASSERT_TRUE(s.load(R"(
    flat { name plain }
    shading_state { name state }
    lambert { name matte }
    image { name tex filename "missing.png" }
    flat { name textured color tex }
    lambert { name textured_matte Kd_color tex }
    lambert { name stated_matte Kd_color state }
    noise { name bumps }
    flat { name noisy color bumps }
    ombrix_uber { name uber }
  )"));
  struct Case {
    const char* shader;
    bool reads;        // per shape: reads one, or passes one on to its rays
    bool sceneReads;   // for the scene: lambert's own rays count for nothing
  } cases[] = {
      {"plain", false, false},       {"state", false, false},
      {"matte", true, false},        {"textured", true, true},
      {"textured_matte", true, true}, {"stated_matte", true, false},
      {"noisy", true, true},         {"uber", true, true},
  };
  EXPECT_FALSE(host::networkReadsFootprint(nullptr, true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shader);
    const AtNode* n = AiNodeLookUpByName(c.shader);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(host::networkReadsFootprint(n, true), c.reads);
    EXPECT_EQ(host::networkReadsFootprint(n, false), c.sceneReads);
  }
}

#ifdef OMBRIX_HAS_SSE_ESTIMATES
// Four perspective rays at once have the bits of four made one by one, for
// cameras that look along an axis and askew, at positions over the screen
// and beyond it.
TEST(CameraPackets, FourPerspectiveRaysAtOnceMatchOneByOne) {
  host::BuiltinCameraData askew;
  askew.forward = AiV3Normalize(AtVector{0.3f, -0.2f, -0.93f});
  askew.right = AiV3Normalize(AiV3Cross(askew.forward, AtVector{0.0f, 1.0f, 0.0f}));
  askew.up = AiV3Cross(askew.right, askew.forward);
  askew.tanX = 0.7f;
  askew.tanY = 0.39f;
  askew.position = AtPoint{1.5f, -2.0f, 40.0f};
  const host::BuiltinCameraData cameras[] = {host::BuiltinCameraData{}, askew};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> screen(-1.3f, 1.3f);
  for (const host::BuiltinCameraData& cam : cameras) {
    const AtVector dvx = cam.right * (cam.tanX * 0.002f), dvy = cam.up * (-cam.tanY * 0.003f);
    for (int round = 0; round < 1000; ++round) {
      float sx[4], sy[4];
      for (int l = 0; l < 4; ++l) {
        sx[l] = screen(rng);
        sy[l] = screen(rng);
      }
      AtVector dir[4], dDdx[4], dDdy[4];
      cam.perspectiveRays4(sx, sy, dvx, dvy, dir, dDdx, dDdy);
      for (int l = 0; l < 4; ++l) {
        AtCameraOutput one;
        cam.perspectiveRay(sx[l], sy[l], dvx, dvy, &one);
        ASSERT_EQ(std::memcmp(&one.dir, &dir[l], sizeof(AtVector)), 0) << sx[l] << " " << sy[l];
        ASSERT_EQ(std::memcmp(&one.dDdx, &dDdx[l], sizeof(AtVector)), 0);
        ASSERT_EQ(std::memcmp(&one.dDdy, &dDdy[l], sizeof(AtVector)), 0);
      }
    }
  }
}
#endif

// Rays that leave the scene: a background that may read a footprint gets
// the camera ray's differentials, one of the flat shader shows its colour.
TEST(Footprints, BackgroundsGetDifferentialsOrTheirColour) {
  for (const char* bg : {"test_spread { name bg }", "flat { name bg color 0.25 0.5 0.75 }"}) {
    SCOPED_TRACE(bg);
    Session s(false);
    registerTestTypes();
    ASSERT_TRUE(s.load(std::string("options { xres 8 yres 8 camera cam background bg }\n") +
                       kPersp + bg + "\n"));
    g_backgroundSpread = 0.0f;
    host::Image image;
    ASSERT_TRUE(host::render(&image));
    for (size_t p = 0; p < 64; ++p) {
      EXPECT_EQ(image.rgba[4 * p + 0], 0.25f);
      EXPECT_EQ(image.rgba[4 * p + 1], 0.5f);
      EXPECT_EQ(image.rgba[4 * p + 2], 0.75f);
    }
    if (std::string(bg).find("test_spread") != std::string::npos) {
      EXPECT_GT(g_backgroundSpread.load(), 0.0f);
    }
  }
}

}  // namespace

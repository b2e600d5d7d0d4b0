// Rendering: compositing through semi-transparent surfaces, plug-in cameras,
// thread-count independence, shading state of sphere and mesh hits,
// visibility, bad meshes and the written channels.
#include <OpenImageIO/imageio.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_test_nodes.h"
#include "test_support.h"

using testing_support::pixel;
using testing_support::rgbNear;
using testing_support::Session;

namespace {

AtRGB rgb(const AtRGBA& c) { return AtRGB{c.r, c.g, c.b}; }

// Finds the channel by a linear search on its name and reads three floats per pixel, stored row by
// row. In an image 4 wide, pixel (2, 1) starts at (1 * 4 + 2) * 3 = 18. An unknown name gives -1
// in all three components, so a missing channel can't pass for a black one. x and y must lie
// inside the image, as nothing checks them here.
AtRGB channelPixel(const host::Image& img, const std::string& name, int x, int y) {
  for (size_t c = 0; c < img.channelNames.size(); ++c) {
    if (img.channelNames[c] != name) continue;
    const float* p = &img.channels[c][(static_cast<size_t>(y) * img.width + x) * 3];
    return {p[0], p[1], p[2]};
  }
  return {-1.0f, -1.0f, -1.0f};
}

// Four columns by two rows seen straight down -z through an orthographic
// camera (x centres -0.75 -0.25 0.25 0.75, y centres 0.25 -0.25).
//   top left:     a half-transparent red surface over a half-transparent green one
//   bottom left:  the red surface's shader on an opaque shape
//   right:        the green surface alone over the blue background
const char* kCompositingScene = R"(
options { xres 4 yres 2 camera cam background bg }
ortho_camera { name cam position 0 0 5 look_at 0 0 0 }
flat { name bg color 0 0 1 }
translucent { name red color 1 0 0 opacity 0.5 0.5 0.5 aov 1 1 0 aov_name "test_aov" }
translucent { name green color 0 1 0 opacity 0.5 0.5 0.5 aov 0 0 1 aov_name "test_aov" }
)";

// Shared by the compositing test and the EXR test. The scene text uses the translucent type, so
// registerTranslucent() has to run in the session before this is loaded. With the camera at z = 5,
// the two red quads at z = 1 lie in front of the green one at z = 0, which spans the whole view.
std::string compositingScene() {
  return std::string(kCompositingScene) +
         host_test::quad("front", -1, 0, 0, 1, 1, "red", "opaque off") +
         host_test::quad("front_opaque", -1, -1, 0, 0, 1, "red") +
         host_test::quad("back", -1, -1, 1, 1, 0, "green", "opaque off");
}

TEST(Render, CompositesColourAlphaAndChannelsFrontToBackByOpacity) {
  Session s(false);
  ASSERT_TRUE(host_test::registerTranslucent());
  ASSERT_TRUE(s.load(compositingScene()));
  // The counter outlives a single test, so it is zeroed right before the render; the check at the
  // end then counts this render's hits alone.
  host_test::staleChannelReads() = 0;
  host::Image img;
  ASSERT_TRUE(host::render(&img));
  ASSERT_EQ(img.width, 4);
  ASSERT_EQ(img.height, 2);
  ASSERT_EQ(img.channelNames, std::vector<std::string>{"test_aov"});

  struct Expect {
    int x, y;
    AtRGB color;
    float alpha;
    AtRGB aov;
  };
  // Each layer is weighted by its opacity times what the layers in front let through. At the top
  // left red takes 0.5, green 0.5 * 0.5 = 0.25, and 0.25 is left for the background. Alpha is the
  // sum of the surface weights, 0.75, without the background. The channel follows the same weights
  // but gets nothing from the background: 0.5 * (1, 1, 0) + 0.25 * (0, 0, 1) = (0.5, 0.5, 0.25).
  const Expect expect[] = {
      // 0.5 red + 0.5 * 0.5 green + 0.25 background; channel 0.5 a1 + 0.25 a2
      {0, 0, {0.5f, 0.25f, 0.25f}, 0.75f, {0.5f, 0.5f, 0.25f}},
      {1, 0, {0.5f, 0.25f, 0.25f}, 0.75f, {0.5f, 0.5f, 0.25f}},
      // an opaque shape ignores its shader's opacity
      {0, 1, {1.0f, 0.0f, 0.0f}, 1.0f, {1.0f, 1.0f, 0.0f}},
      {1, 1, {1.0f, 0.0f, 0.0f}, 1.0f, {1.0f, 1.0f, 0.0f}},
      // 0.5 green + 0.5 background
      {2, 0, {0.0f, 0.5f, 0.5f}, 0.5f, {0.0f, 0.0f, 0.5f}},
      {3, 1, {0.0f, 0.5f, 0.5f}, 0.5f, {0.0f, 0.0f, 0.5f}},
  };
  for (const Expect& e : expect) {
    SCOPED_TRACE("pixel " + std::to_string(e.x) + "," + std::to_string(e.y));
    EXPECT_TRUE(rgbNear(rgb(pixel(img, e.x, e.y)), e.color, 1e-5f));
    EXPECT_NEAR(pixel(img, e.x, e.y).a, e.alpha, 1e-5f);
    EXPECT_TRUE(rgbNear(channelPixel(img, "test_aov", e.x, e.y), e.aov, 1e-5f));
  }
  EXPECT_EQ(host_test::staleChannelReads().load(), 0)
      << "a hit saw a channel value written at an earlier hit";
  EXPECT_EQ(img.droppedSamples, 0);
}

TEST(Render, MissesHaveAlphaZeroAndTheBackgroundColour) {
  Session s(false);
  // There are no shapes in this scene, so no ray can hit. The background still fills the colour
  // while alpha stays at exactly 0, which is why alpha is compared without a tolerance.
  ASSERT_TRUE(s.load(R"(
options { xres 2 yres 2 camera cam background bg }
ortho_camera { name cam position 0 0 5 look_at 0 0 0 }
flat { name bg color 0.2 0.3 0.4 }
)"));
  host::Image img;
  ASSERT_TRUE(host::render(&img));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) {
      EXPECT_TRUE(rgbNear(rgb(pixel(img, x, y)), AtRGB{0.2f, 0.3f, 0.4f}, 1e-5f));
      EXPECT_EQ(pixel(img, x, y).a, 0.0f);
    }
}

// ---- a plug-in camera ----------------------------------------------------------------

int g_cameraToken = 0;
// Written by cameraRay and read by the test once the render has returned. They keep the values of
// whichever ray was written last, which is enough because the test expects the same spacing across
// the whole image.
float g_seenDsx = 0.0f, g_seenDsy = 0.0f;

// Stores the address of g_cameraToken as the camera's local data. Only the address matters:
// cameraRay and the end of the test compare it to see that the pointer comes back unchanged, and
// the int itself is not read.
void cameraInit(AtNode* node, AtParamValue*) { AiCameraInitialize(node, &g_cameraToken); }
void cameraFinish(AtNode* node) { AiCameraDestroy(node); }
void noParams(AtList*, AtMetaDataStore*) {}

// Rays straight down from (sx, sy, 1); the left half of the image gets no ray.
void cameraRay(const AtNode* node, const AtCameraInput* in, AtCameraOutput* out, int) {
  if (AiCameraGetLocalData(node) != &g_cameraToken) return;  // weight stays 1: visible fault
  g_seenDsx = in->dsx;
  g_seenDsy = in->dsy;
  out->origin = AtPoint{in->sx, in->sy, 1.0f};
  out->dir = AtVector{0.0f, 0.0f, -1.0f};
  // Weight 0 marks a screen position as having no ray. With four columns the centres are -0.75,
  // -0.25, 0.25 and 0.75, so columns 0 and 1 come out empty and columns 2 and 3 are traced.
  out->weight = in->sx < 0.0f ? 0.0f : 1.0f;
}

TEST(Render, PluginCameraGetsScreenPositionsAndWeightZeroIsEmpty) {
  Session s(false);
  ASSERT_TRUE(host_test::registerCamera("test_camera", noParams, cameraInit, cameraFinish,
                                        cameraRay));
  // The quad reaches from -2 to 2, beyond the screen range of -1 to 1, so a ray that is traced
  // can't miss it. Its shader writes the hit position as the colour, which turns the image into a
  // map of the screen positions the camera was given.
  ASSERT_TRUE(s.load("options { xres 4 yres 4 camera cam }\ntest_camera { name cam }\n"
                     "shading_state { name st variable \"P\" }\n" +
                     host_test::quad("q", -2, -2, 2, 2, 0, "st")));
  host::Image img;
  ASSERT_TRUE(host::render(&img));
  // The screen is 2 units wide and high and has 4 pixels each way, so neighbouring pixels are 2 /
  // 4 = 0.5 apart. Both spacings are expected to be positive, although screen y falls as the row
  // number grows.
  EXPECT_FLOAT_EQ(g_seenDsx, 0.5f);
  EXPECT_FLOAT_EQ(g_seenDsy, 0.5f);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
      const AtRGBA p = pixel(img, x, y);
      if (x < 2) {
        // Compared exactly: no ray was traced here and the scene sets no background, so there is
        // nothing that could leave a rounding error.
        EXPECT_TRUE(p == (AtRGBA{0, 0, 0, 0}));
      } else {
        // The hit point is the ray's origin straight below: (sx, sy, 0).
        const float sx = -1.0f + (2.0f * x + 1.0f) / 4.0f, sy = 1.0f - (2.0f * y + 1.0f) / 4.0f;
        // Pixel (2, 0) should show sx = -1 + 5 / 4 = 0.25 and sy = 1 - 1 / 4 = 0.75. Row 0 is the
        // top of the image, hence the subtraction for y.
        EXPECT_TRUE(rgbNear(rgb(p), AtRGB{sx, sy, 0.0f}, 1e-5f));
        EXPECT_EQ(p.a, 1.0f);
      }
    }
  }
  AtNode* cam = AiNodeLookUpByName("cam");
  // The pointer must still be attached after the render, so rendering may not finish the camera
  // node on its way out.
  EXPECT_EQ(AiCameraGetLocalData(cam), &g_cameraToken);
}

// ---- thread-count independence ----------------------------------------------------------

TEST(Render, SameImageWithOneAndManyThreads) {
  Session s(false);
  ASSERT_TRUE(host_test::registerTranslucent());
  // The sizes are chosen so that buckets matter. 37 and 29 are not multiples of 8, which leaves
  // strips of 5 pixels at the edges, and a filter 3 pixels wide makes samples near a bucket border
  // count in pixels of the neighbouring bucket. The order in which threads finish buckets could
  // show up there.
  ASSERT_TRUE(s.load(R"(
options { xres 37 yres 29 AA_samples 3 filter gaussian filter_width 3 bucket_size 8
          camera cam background bg AA_seed 7 }
persp_camera { name cam position 0 0 4 look_at 0 0 0 fov 50 }
flat { name bg color 0.1 0.1 0.3 }
shading_state { name normals variable "N" }
translucent { name veil color 1 0.5 0 opacity 0.4 0.4 0.4 aov 0 1 0 aov_name "veil" }
sphere { name ball center 0.3 0 -1 radius 1 shader normals }
)" + host_test::quad("pane", -1.5, -0.8, 0.6, 1.2, 0.5, "veil", "opaque off")));

  AtNode* options = AiUniverseGetOptions();
  AiNodeSetInt(options, "threads", 1);
  host::Image one;
  ASSERT_TRUE(host::render(&one));
  // Only the thread count changes between the two renders; the scene, the session and AA_seed stay
  // the same, so a difference in the pixels can come from nothing but the threading.
  AiNodeSetInt(options, "threads", 8);
  host::Image many;
  ASSERT_TRUE(host::render(&many));

  ASSERT_EQ(one.rgba.size(), many.rgba.size());
  // A byte comparison has no tolerance, so even adding the same filtered samples in another order
  // would fail it. The size check above must come first, because the length is taken from the
  // first image alone.
  EXPECT_EQ(std::memcmp(one.rgba.data(), many.rgba.data(), one.rgba.size() * sizeof(float)), 0);
  ASSERT_EQ(one.channels.size(), 1u);
  ASSERT_EQ(many.channels.size(), 1u);
  EXPECT_EQ(std::memcmp(one.channels[0].data(), many.channels[0].data(),
                        one.channels[0].size() * sizeof(float)),
            0);

  // Not a trivial image: covered, uncovered and partly covered pixels.
  int covered = 0, empty = 0, partial = 0;
  // Alpha is the fourth float of a pixel, so the walk starts at 3 and steps by 4. Pixels of the
  // pane alone have alpha 0.4 and count as partial; where the opaque ball lies behind it, 0.4 +
  // 0.6 * 1 gives full cover.
  for (size_t i = 3; i < one.rgba.size(); i += 4) {
    const float a = one.rgba[i];
    if (a == 1.0f) ++covered;
    else if (a == 0.0f) ++empty;
    else ++partial;
  }
  EXPECT_GT(covered, 0);
  EXPECT_GT(empty, 0);
  EXPECT_GT(partial, 0);
}

// ---- shading state of hits -----------------------------------------------------------

struct StateCase {
  // The value the shading_state shader is asked for; it comes back as the colour of the pixel.
  const char* variable;
  AtRGB expect;
};

// Loads and renders a new scene for each variable, since the name is part of the scene text. The
// middle pixel of the 3 by 3 image looks straight along -z. The checks are EXPECTs because ASSERT
// can't be used in a function that returns a value; if no image came out, -9 is returned, which
// matches none of the expected values.
AtRGB centreOfSphere(const char* variable) {
  Session s(false);
  const std::string scene = std::string(R"(
options { xres 3 yres 3 camera cam }
persp_camera { name cam position 0 0 0 look_at 0 0 -1 fov 10 }
sphere { name ball center 0 0 0 radius 1 shader st
         matrix 1 1 MATRIX 1 0 0 0  0 1 0 0  0 0 1 0  0 0 -5 1 }
shading_state { name st variable ")") + variable + "\" }\n";
  EXPECT_TRUE(s.load(scene));
  host::Image img;
  EXPECT_TRUE(host::render(&img));
  return img.rgba.empty() ? AtRGB{-9, -9, -9} : rgb(pixel(img, 1, 1));
}

// The matrix holds its translation in the last row and moves the sphere to z = -5. The nearest
// point is therefore at -5 + 1 = -4 in world space (P) and at 1 in object space (Po). The ray runs
// against the normal, so the facing variants Nf and Ngf equal N and Ng.
TEST(ShadingState, SphereHitAtTheFront) {
  // The front of a unit sphere at z = -5, seen from the origin; u runs
  // around the object's y axis, v from the bottom pole to the top.
  const StateCase cases[] = {
      {"P", {0, 0, -4}},   {"Po", {0, 0, 1}}, {"N", {0, 0, 1}}, {"Nf", {0, 0, 1}},
      {"Ng", {0, 0, 1}},   {"Ngf", {0, 0, 1}}, {"uv", {0.75f, 0.5f, 0}},
      {"Rd", {0, 0, -1}},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.variable);
    EXPECT_TRUE(rgbNear(centreOfSphere(c.variable), c.expect, 1e-4f));
  }
}

// Works like centreOfSphere, but reads the top left pixel, away from the middle, so that the three
// corner weights differ enough to reveal swapped corners. The normals in nlist are not of unit
// length, which makes the normalising after interpolation visible too.
AtRGB cornerOfMesh(const char* variable) {
  Session s(false);
  // A unit quad moved to z = -1 by its matrix, normals tilted along x, UVs
  // across it; orthographic view with pixel centres at +-0.25, +-0.75.
  const std::string scene = std::string(R"(
options { xres 4 yres 4 camera cam }
ortho_camera { name cam position 0 0 5 look_at 0 0 0 }
polymesh { name quad nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3
  vlist 4 1 POINT -1 -1 0  1 -1 0  1 1 0  -1 1 0
  nidxs 4 1 UINT 0 1 2 3 nlist 4 1 VECTOR -1 0 1  1 0 1  1 0 1  -1 0 1
  uvidxs 4 1 UINT 0 1 2 3 uvlist 4 1 POINT2 0 0  1 0  1 1  0 1
  matrix 1 1 MATRIX 1 0 0 0  0 1 0 0  0 0 1 0  0 0 -1 1
  shader st }
shading_state { name st variable ")") + variable + "\" }\n";
  EXPECT_TRUE(s.load(scene));
  host::Image img;
  EXPECT_TRUE(host::render(&img));
  return img.rgba.empty() ? AtRGB{-9, -9, -9} : rgb(pixel(img, 0, 0));
}

// The remaining weight, 0.125, belongs to corner 0. The normal's x is -0.125 + 0.125 - 0.75 =
// -0.75 with z = 1; its length is 1.25, which gives (-0.6, 0, 0.8). The UV is 0.125 * (1, 1) +
// 0.75 * (0, 1) = (0.125, 0.875). Ng stays (0, 0, 1) because it comes from the flat triangle and
// not from nlist.
TEST(ShadingState, PolymeshHitInterpolatesNormalsAndUVs) {
  // Pixel (0, 0) sees x = -0.75, y = 0.75 on the second fan triangle
  // (corners 0, 2, 3): barycentrics 0.125 (corner 2), 0.75 (corner 3).
  const StateCase cases[] = {
      {"P", {-0.75f, 0.75f, -1}}, {"Po", {-0.75f, 0.75f, 0}}, {"N", {-0.6f, 0, 0.8f}},
      {"Ng", {0, 0, 1}},          {"uv", {0.125f, 0.875f, 0}}, {"bary", {0.125f, 0.75f, 0.125f}},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.variable);
    EXPECT_TRUE(rgbNear(cornerOfMesh(c.variable), c.expect, 1e-4f));
  }
}

// The winding decides the side: the edges (0, 8, 0) and (8, 4, 0) have a cross product of (0, 0,
// -64), so the geometric normal points along -z. Nf has to be turned towards the viewer and come
// out as +z.
TEST(ShadingState, BackFacesFlipTheFacingNormals) {
  Session s(false);
  // The quad faces -z, away from the camera.
  ASSERT_TRUE(s.load(R"(
options { xres 1 yres 1 camera cam }
ortho_camera { name cam position 0 0 5 look_at 0 0 0 }
shading_state { name nf variable "Nf" }
polymesh { name q nsides 1 1 UINT 3 vidxs 3 1 UINT 0 1 2
  vlist 3 1 POINT -4 -4 0  -4 4 0  4 0 0 shader nf }
)"));
  host::Image img;
  ASSERT_TRUE(host::render(&img));
  EXPECT_TRUE(rgbNear(rgb(pixel(img, 0, 0)), AtRGB{0, 0, 1}, 1e-5f));
}

TEST(Scene, MeshArraysGoneAfterTheBuildUnlessPreserved) {
  for (const bool preserve : {false, true}) {
    SCOPED_TRACE(preserve ? "preserve_scene_data on" : "preserve_scene_data off");
    Session s(false);
    ASSERT_TRUE(s.load(std::string("options { xres 2 yres 2 camera cam preserve_scene_data ") +
                       (preserve ? "on" : "off") +
                       " }\northo_camera { name cam position 0 0 5 look_at 0 0 0 }\n"
                       "flat { name w }\n" +
                       host_test::quad("q", -1, -1, 1, 1, 0, "w")));
    for (int pass = 0; pass < 2; ++pass) {  // a second build reuses the geometry
      host::Image img;
      ASSERT_TRUE(host::render(&img));
      EXPECT_TRUE(pixel(img, 0, 0) == (AtRGBA{1, 1, 1, 1})) << "pass " << pass;
    }
    AtNode* q = AiNodeLookUpByName("q");
    // Without preserve_scene_data the list is left with no elements, so the second pass above can
    // only have drawn from geometry kept since the first. With it, the quad's four vertices are
    // still there.
    EXPECT_EQ(AiArrayGetNumElements(AiNodeGetArray(q, "vlist")), preserve ? 4u : 0u);
  }
}

// ---- visibility -------------------------------------------------------------------------

TEST(Scene, VisibilityMaskHidesShapesPerRayType) {
  struct Case {
    int visibility;
    AtRGB camera;    // what the camera sees at the centre
    bool shadowed;   // whether a shadow ray through the front shape is blocked
  };
  // Each case clears single bits of the full mask 255. When the front quad is hidden from the
  // camera the green one behind it shows, while the shadow result depends on the shadow bit alone.
  const Case cases[] = {
      {255, {1, 0, 0}, true},
      {255 & ~AI_RAY_CAMERA, {0, 1, 0}, true},
      {255 & ~AI_RAY_SHADOW, {1, 0, 0}, false},
      {0, {0, 1, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("visibility " + std::to_string(c.visibility));
    Session s(false);
    ASSERT_TRUE(s.load(
        "options { xres 1 yres 1 camera cam }\n"
        "ortho_camera { name cam position 0 0 5 look_at 0 0 0 }\n"
        "flat { name red color 1 0 0 }\nflat { name green color 0 1 0 }\n" +
        host_test::quad("front", -1, -1, 1, 1, 1, "red",
                        "visibility " + std::to_string(c.visibility)) +
        host_test::quad("back", -1, -1, 1, 1, 0, "green")));
    host::Image img;
    ASSERT_TRUE(host::render(&img));
    EXPECT_TRUE(rgbNear(rgb(pixel(img, 0, 0)), c.camera, 1e-5f));
    // The segment runs from z = 3 to z = 0.5. It crosses the front quad at z = 1 and ends before
    // the back one at z = 0, so only the front quad's mask can change the result: 0 where it
    // blocks, 1 where it lets the light pass.
    const AtRGB t = host::traceShadow(AtPoint{0, 0, 3}, AtPoint{0, 0, 0.5f}, nullptr);
    EXPECT_TRUE(rgbNear(t, c.shadowed ? AtRGB{0, 0, 0} : AtRGB{1, 1, 1}, 1e-5f));
  }
}

// ---- bad meshes -------------------------------------------------------------------------

TEST(Scene, BadMeshIsReportedAndSkipped) {
  struct Case {
    const char* lists;
    const char* list;  // named in the error
  };
  // Each mesh breaks one rule: an index of 7 with four vertices, three indices for a face of four
  // corners, a normal index of 5 with two normals, two UV indices for three corners, and four
  // indices where plain triangles are assumed.
  const Case cases[] = {
      {"nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 7 vlist 4 1 POINT 0 0 0 1 0 0 1 1 0 0 1 0",
       "vidxs"},
      {"nsides 1 1 UINT 4 vidxs 3 1 UINT 0 1 2 vlist 4 1 POINT 0 0 0 1 0 0 1 1 0 0 1 0",
       "vidxs"},
      {"vidxs 3 1 UINT 0 1 2 vlist 3 1 POINT 0 0 0 1 0 0 1 1 0 "
       "nidxs 3 1 UINT 0 1 5 nlist 2 1 VECTOR 0 0 1 0 0 1",
       "nidxs"},
      {"vidxs 3 1 UINT 0 1 2 vlist 3 1 POINT 0 0 0 1 0 0 1 1 0 "
       "uvidxs 2 1 UINT 0 1 uvlist 3 1 POINT2 0 0 1 0 1 1",
       "uvidxs"},
      {"nsides 0 1 UINT vidxs 4 1 UINT 0 1 2 3 vlist 4 1 POINT 0 0 0 1 0 0 1 1 0 0 1 0",
       "vidxs"},  // not a multiple of three without nsides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lists);
    Session s(false);
    ASSERT_TRUE(s.load(std::string("options { xres 2 yres 1 camera cam }\n"
                                   "ortho_camera { name cam position 0 0 5 look_at 0 0 0 }\n"
                                   "flat { name w }\n"
                                   "polymesh { name broken shader w ") +
                       c.lists + " }\n" + host_test::quad("good", 0, -1, 1, 1, 0, "w")));
    host::Image img;
    EXPECT_FALSE(host::render(&img));  // stopped by the error (abort_on_error)
    // Exactly one error has to name both the mesh and the faulty list. This is counted before the
    // second render, which works on the same broken node and could add messages of its own.
    int named = 0;
    for (const auto& m : s.messages)
      if (m.severity == AI_SEVERITY_ERROR && m.text.find("'broken'") != std::string::npos &&
          m.text.find(c.list) != std::string::npos)
        ++named;
    EXPECT_EQ(named, 1);
    // With abort_on_error off the same session renders again without a reload: the broken mesh is
    // left out and the rest of the scene is drawn.
    AiNodeSetBool(AiUniverseGetOptions(), "abort_on_error", false);
    ASSERT_TRUE(host::render(&img));
    EXPECT_EQ(pixel(img, 0, 0).a, 0.0f);  // the broken mesh is not there
    EXPECT_EQ(pixel(img, 1, 0).a, 1.0f);  // the good one is
  }
}

// ---- written channels -----------------------------------------------------------------

TEST(Output, ExrChannelsReadBack) {
  Session s(false);
  ASSERT_TRUE(host_test::registerTranslucent());
  ASSERT_TRUE(s.load(compositingScene()));
  host::Image img;
  ASSERT_TRUE(host::render(&img));
  // The process id keeps test processes that run at the same time from writing the same file.
  const std::string path = "/tmp/ombrix_render_test_" + std::to_string(getpid()) + ".exr";
  ASSERT_TRUE(host::writeImage(img, path));

  auto in = OIIO::ImageInput::open(path);
  ASSERT_TRUE(in) << OIIO::geterror();
  // The spec is copied, so it stays usable after the file is closed below.
  const OIIO::ImageSpec spec = in->spec();
  EXPECT_EQ(spec.width, 4);
  EXPECT_EQ(spec.height, 2);
  std::vector<float> data(static_cast<size_t>(spec.width) * spec.height * spec.nchannels);
  ASSERT_TRUE(in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, data.data()));
  in->close();
  // Removed before the comparisons, so that a failed check further down leaves no file behind.
  std::remove(path.c_str());

  // Channels are found by name, because the order in which they are read back need not be the
  // order of the image in memory. A missing name gives -1, which the ASSERT_GE below catches
  // before the value is used as an index.
  auto channelIndex = [&](const std::string& name) {
    for (int i = 0; i < spec.nchannels; ++i)
      if (spec.channelnames[i] == name) return i;
    return -1;
  };
  const char* names[] = {"R", "G", "B", "A", "test_aov.R", "test_aov.G", "test_aov.B"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const int ci = channelIndex(name);
    ASSERT_GE(ci, 0);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) {
        const size_t p = static_cast<size_t>(y) * 4 + x;
        // Names that start with 't' belong to the extra channel. "test_aov." is nine characters
        // long, so name[9] is the component letter: "test_aov.G" gives k = 1 and is read from
        // three floats per pixel, while "A" gives k = 3 and is read from four.
        const int k = name[0] == 't' ? std::string("RGB").find(name[9]) : std::string("RGBA").find(name[0]);
        const float want = name[0] == 't' ? img.channels[0][p * 3 + k] : img.rgba[p * 4 + k];
        EXPECT_EQ(data[p * spec.nchannels + ci], want) << x << "," << y;
      }
  }
}

}  // namespace

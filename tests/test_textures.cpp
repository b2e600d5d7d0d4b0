// Texture access: images baked in UV space read back the right way up, as
// plain files and as mip-mapped .tx files; coordinate transforms and wrap
// modes; filtering by the lookup's footprint; missing and unreadable files;
// the image shader in a render; the noise function and shader.
#include <OpenImageIO/imageio.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host_test_nodes.h"
#include "test_support.h"
#include "textures.h"

using testing_support::pixel;
using testing_support::rgbNear;
using testing_support::Session;

namespace {

// Quadrant colours of the test image, as seen in UV space (v up).
const AtRGB kTopLeft{1.0f, 0.0f, 0.0f};
const AtRGB kTopRight{0.0f, 1.0f, 0.0f};
const AtRGB kBottomLeft{0.0f, 0.0f, 1.0f};
const AtRGB kBottomRight{1.0f, 1.0f, 1.0f};

AtRGB rgb(const AtRGBA& c) { return AtRGB{c.r, c.g, c.b}; }

// A temporary folder named for these tests.
struct TempDir : testing_support::TempDir {
  TempDir() : testing_support::TempDir("ombrix_tex") {}
};

// Writes a size x size image, row 0 at the top, from a function of the
// pixel.
template <class F>
bool writeImage(const std::string& path, int size, OIIO::TypeDesc format, F colour) {
  std::vector<float> px(static_cast<size_t>(size) * size * 3);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const AtRGB c = colour(x, y);
      float* p = &px[(static_cast<size_t>(y) * size + x) * 3];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  auto out = OIIO::ImageOutput::create(path);
  if (!out) return false;
  OIIO::ImageSpec spec(size, size, 3, format);
  if (!out->open(path, spec)) return false;
  const bool ok = out->write_image(OIIO::TypeDesc::FLOAT, px.data());
  return out->close() && ok;
}

// The test image as a baker writes it: pixel row y holds v = 1 - (y + 0.5) / size.
bool writeQuadrants(const std::string& path, OIIO::TypeDesc format = OIIO::TypeDesc::UINT8) {
  const int n = 16;
  return writeImage(path, n, format, [n](int x, int y) {
    const bool left = x < n / 2, top = y < n / 2;
    return top ? (left ? kTopLeft : kTopRight) : (left ? kBottomLeft : kBottomRight);
  });
}

bool haveMaketx() { return std::system("command -v maketx > /dev/null 2>&1") == 0; }

bool makeTx(const std::string& in, const std::string& out) {
  const std::string cmd = "maketx '" + in + "' -o '" + out + "' > /dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

AtRGBA lookUp(const std::string& file, float u, float v, const AtTextureParams* tp = nullptr,
              bool* ok = nullptr) {
  host::ShadingPoint sp;
  sp.sg.u = u;
  sp.sg.v = v;
  AtTextureParams defaults;
  AiTextureParamsSetDefaults(&defaults);
  return AiTextureAccess(&sp.sg, file.c_str(), tp ? tp : &defaults, ok);
}

TEST(TextureParams, DefaultsAreSmartFilterPeriodicUnscaledUnflipped) {
  AtTextureParams p;
  std::memset(&p, 0x7f, sizeof p);
  AiTextureParamsSetDefaults(&p);
  EXPECT_EQ(p.filter, AI_TEXTURE_SMART_BICUBIC);
  EXPECT_EQ(p.wrap_s, AI_TEXTURE_WRAP_PERIODIC);
  EXPECT_EQ(p.wrap_t, AI_TEXTURE_WRAP_PERIODIC);
  EXPECT_EQ(p.scale_s, 1.0f);
  EXPECT_EQ(p.scale_t, 1.0f);
  EXPECT_EQ(p.width_s, 1.0f);
  EXPECT_EQ(p.width_t, 1.0f);
  EXPECT_EQ(p.blur_s, 0.0f);
  EXPECT_EQ(p.blur_t, 0.0f);
  EXPECT_FALSE(p.flip_s || p.flip_t || p.swap_st);
  EXPECT_EQ(p.mipmap_bias, 0);
}

// The four quadrants and the four corners of UV space, for plain 8-bit and
// float files and for a .tx made from the plain file, with every filter.
TEST(TextureAccess, BakedImageReadsBackTheRightWayUp) {
  Session s(false);
  TempDir dir;
  std::vector<std::string> files = {dir.file("quad.tif"), dir.file("quad.exr")};
  ASSERT_TRUE(writeQuadrants(files[0]));
  ASSERT_TRUE(writeQuadrants(files[1], OIIO::TypeDesc::HALF));
  if (haveMaketx()) {
    ASSERT_TRUE(makeTx(files[0], dir.file("quad.tx")));
    files.push_back(dir.file("quad.tx"));
  } else {
    std::printf("maketx not found: the .tx case is skipped\n");
  }
  struct Probe {
    float u, v;
    AtRGB want;
    bool corner;  // near the corner: only the closest texel is exact there
  };
  const Probe probes[] = {
      {0.25f, 0.75f, kTopLeft, false},     {0.75f, 0.75f, kTopRight, false},
      {0.25f, 0.25f, kBottomLeft, false},  {0.75f, 0.25f, kBottomRight, false},
      {0.01f, 0.99f, kTopLeft, true},      {0.99f, 0.99f, kTopRight, true},
      {0.01f, 0.01f, kBottomLeft, true},   {0.99f, 0.01f, kBottomRight, true},
  };
  for (const std::string& f : files)
    for (int filter : {AI_TEXTURE_CLOSEST, AI_TEXTURE_BILINEAR, AI_TEXTURE_SMART_BICUBIC})
      for (const Probe& p : probes) {
        if (p.corner && filter != AI_TEXTURE_CLOSEST) continue;
        SCOPED_TRACE(f + " filter " + std::to_string(filter) + " at " + std::to_string(p.u) +
                     ", " + std::to_string(p.v));
        AtTextureParams tp;
        AiTextureParamsSetDefaults(&tp);
        tp.filter = filter;
        bool ok = false;
        const AtRGBA c = lookUp(f, p.u, p.v, &tp, &ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(rgbNear(rgb(c), p.want, 1e-4f));
        EXPECT_FLOAT_EQ(c.a, 1.0f);  // an RGB file is opaque
      }
  EXPECT_EQ(s.errors(), 0);
}

TEST(TextureAccess, CoordinatesFollowSwapFlipsAndScale) {
  struct Case {
    const char* name;
    bool swap, flipS, flipT;
    float scaleS, scaleT;
    float s, t;  // expected image coordinates of (u, v) = (0.2, 0.3)
  };
  const Case cases[] = {
      {"plain", false, false, false, 1, 1, 0.2f, 0.7f},
      {"swap", true, false, false, 1, 1, 0.3f, 0.8f},
      {"flip s", false, true, false, 1, 1, 0.8f, 0.7f},
      {"flip t", false, false, true, 1, 1, 0.2f, 0.3f},
      {"scale", false, false, false, 2, 3, 0.4f, 0.1f},
      {"swap, flip s, scale s", true, true, false, 2, 1, 1.4f, 0.8f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AtTextureParams tp;
    AiTextureParamsSetDefaults(&tp);
    tp.swap_st = c.swap;
    tp.flip_s = c.flipS;
    tp.flip_t = c.flipT;
    tp.scale_s = c.scaleS;
    tp.scale_t = c.scaleT;
    const host::TextureCoords tc = host::textureCoords(tp, 0.2f, 0.3f, 0.01f, 0.0f, 0.0f, 0.02f);
    EXPECT_NEAR(tc.s, c.s, 1e-6f);
    EXPECT_NEAR(tc.t, c.t, 1e-6f);
    // The footprint turns with the coordinates: t runs against v.
    const float sx = c.swap ? 0.0f : 0.01f * c.scaleS * (c.flipS ? -1.0f : 1.0f);
    const float ty = c.swap ? 0.0f : -0.02f * c.scaleT * (c.flipT ? -1.0f : 1.0f);
    EXPECT_NEAR(tc.dsdx, sx, 1e-7f);
    EXPECT_NEAR(tc.dtdy, ty, 1e-7f);
  }

  // The same through the texture system: a flip in s shows the right-hand
  // quadrant on the left, a swap reads u along v.
  Session s(false);
  TempDir dir;
  ASSERT_TRUE(writeQuadrants(dir.file("quad.tif")));
  AtTextureParams tp;
  AiTextureParamsSetDefaults(&tp);
  tp.flip_s = true;
  EXPECT_TRUE(rgbNear(rgb(lookUp(dir.file("quad.tif"), 0.25f, 0.75f, &tp)), kTopRight, 1e-4f));
  AiTextureParamsSetDefaults(&tp);
  tp.swap_st = true;
  EXPECT_TRUE(rgbNear(rgb(lookUp(dir.file("quad.tif"), 0.25f, 0.75f, &tp)), kBottomRight, 1e-4f));
}

TEST(TextureAccess, WrapModes) {
  Session s(false);
  TempDir dir;
  const std::string f = dir.file("quad.tif");
  ASSERT_TRUE(writeQuadrants(f));
  const AtRGBA fill{0.2f, 0.3f, 0.4f, 0.5f};
  struct Case {
    int wrapS, wrapT;
    float u, v;
    AtRGBA want;
  };
  const AtRGBA tl{1, 0, 0, 1}, tr{0, 1, 0, 1}, bl{0, 0, 1, 1};
  const Case cases[] = {
      {AI_TEXTURE_WRAP_PERIODIC, AI_TEXTURE_WRAP_PERIODIC, 1.25f, 0.75f, tl},
      {AI_TEXTURE_WRAP_PERIODIC, AI_TEXTURE_WRAP_PERIODIC, -0.25f, 0.75f, tr},
      {AI_TEXTURE_WRAP_CLAMP, AI_TEXTURE_WRAP_PERIODIC, 1.25f, 0.75f, tr},
      {AI_TEXTURE_WRAP_CLAMP, AI_TEXTURE_WRAP_PERIODIC, -0.25f, 0.75f, tl},
      {AI_TEXTURE_WRAP_MIRROR, AI_TEXTURE_WRAP_PERIODIC, 1.25f, 0.75f, tr},
      {AI_TEXTURE_WRAP_MIRROR, AI_TEXTURE_WRAP_PERIODIC, -0.25f, 0.75f, tl},
      {AI_TEXTURE_WRAP_BLACK, AI_TEXTURE_WRAP_PERIODIC, 1.25f, 0.75f, fill},
      {AI_TEXTURE_WRAP_BLACK, AI_TEXTURE_WRAP_PERIODIC, 0.25f, 0.75f, tl},
      // t follows its own mode: v beyond the top.
      {AI_TEXTURE_WRAP_BLACK, AI_TEXTURE_WRAP_PERIODIC, 0.25f, 1.75f, tl},
      {AI_TEXTURE_WRAP_PERIODIC, AI_TEXTURE_WRAP_CLAMP, 0.25f, 1.75f, tl},
      {AI_TEXTURE_WRAP_PERIODIC, AI_TEXTURE_WRAP_MIRROR, 0.25f, 1.75f, bl},
      {AI_TEXTURE_WRAP_PERIODIC, AI_TEXTURE_WRAP_BLACK, 0.25f, 1.75f, fill},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("wrap " + std::to_string(c.wrapS) + "/" + std::to_string(c.wrapT) + " at " +
                 std::to_string(c.u) + ", " + std::to_string(c.v));
    AtTextureParams tp;
    AiTextureParamsSetDefaults(&tp);
    tp.wrap_s = c.wrapS;
    tp.wrap_t = c.wrapT;
    tp.fill = fill;
    bool ok = false;
    const AtRGBA got = lookUp(f, c.u, c.v, &tp, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(rgbNear(rgb(got), rgb(c.want), 1e-4f));
    EXPECT_FLOAT_EQ(got.a, c.want.a);
  }
}

// A one-texel checker averages to grey under a footprint many texels wide
// and stays black or white under a point lookup (no footprint, or the
// "closest" filter whatever the footprint), on a plain file (whose
// MIP levels the texture system makes) and on a .tx file.
TEST(TextureAccess, FootprintFromDerivativesFilters) {
  Session s(false);
  TempDir dir;
  std::vector<std::string> files = {dir.file("checker.tif")};
  ASSERT_TRUE(writeImage(files[0], 64, OIIO::TypeDesc::UINT8, [](int x, int y) {
    const float c = (x + y) % 2 ? 1.0f : 0.0f;
    return AtRGB{c, c, c};
  }));
  if (haveMaketx() && makeTx(files[0], dir.file("checker.tx"))) files.push_back(dir.file("checker.tx"));
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    host::ShadingPoint sp;
    sp.sg.u = (10 + 0.5f) / 64.0f;  // texel centre (10, 53): odd sum, white
    sp.sg.v = 1.0f - (53 + 0.5f) / 64.0f;
    AtTextureParams tp;
    AiTextureParamsSetDefaults(&tp);
    tp.filter = AI_TEXTURE_BILINEAR;
    EXPECT_NEAR(AiTextureAccess(&sp.sg, f.c_str(), &tp, nullptr).r, 1.0f, 1e-3f);
    sp.sg.dudx = sp.sg.dvdy = 16.0f / 64.0f;
    EXPECT_NEAR(AiTextureAccess(&sp.sg, f.c_str(), &tp, nullptr).r, 0.5f, 0.05f);
    // "closest" stays a point lookup of the finest level, footprint or not.
    tp.filter = AI_TEXTURE_CLOSEST;
    EXPECT_EQ(AiTextureAccess(&sp.sg, f.c_str(), &tp, nullptr).r, 1.0f);
  }
}

// Many lookups of a missing file and of a file that is no image, on many
// threads at once: one error for each, naming it; black, and no success.
TEST(TextureAccess, MissingOrUnreadableFileLogsOnceAndShadesBlack) {
  Session s(false);
  TempDir dir;
  const std::string missing = dir.file("no_such_map.tx");
  const std::string garbage = dir.file("garbage.png");
  std::ofstream(garbage) << "this is not an image";
  const std::string good = dir.file("quad.tif");
  ASSERT_TRUE(writeQuadrants(good));

  std::atomic<int> successes{0}, nonBlack{0};
  tbb::parallel_for(0, 2000, [&](int i) {
    const std::string& f = i % 2 ? missing : garbage;
    bool ok = true;
    const AtRGBA c = lookUp(f, 0.3f, 0.6f, nullptr, &ok);
    if (ok) ++successes;
    if (c.r != 0.0f || c.g != 0.0f || c.b != 0.0f) ++nonBlack;
  });
  EXPECT_EQ(successes.load(), 0);
  EXPECT_EQ(nonBlack.load(), 0);
  EXPECT_EQ(s.errors(), 2);
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, missing), 1);
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, garbage), 1);
  // A readable file is not affected, and an empty name is no lookup.
  bool ok = false;
  EXPECT_TRUE(rgbNear(rgb(lookUp(good, 0.25f, 0.75f, nullptr, &ok)), kTopLeft, 1e-4f));
  EXPECT_TRUE(ok);
  ok = true;
  lookUp("", 0.5f, 0.5f, nullptr, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(s.errors(), 2);
}

// Each session has its own texture system: a file rewritten between two
// sessions reads with its new content, and a missing file is reported in
// each session.
TEST(TextureAccess, EachSessionReadsFilesAfresh) {
  TempDir dir;
  const std::string f = dir.file("changing.tif");
  const std::string missing = dir.file("missing.tif");
  for (const AtRGB& colour : {AtRGB{1, 0, 0}, AtRGB{0, 0, 1}}) {
    Session s(false);
    ASSERT_TRUE(writeImage(f, 4, OIIO::TypeDesc::UINT8, [&](int, int) { return colour; }));
    EXPECT_TRUE(rgbNear(rgb(lookUp(f, 0.5f, 0.5f)), colour, 1e-4f));
    lookUp(missing, 0.5f, 0.5f);
    lookUp(missing, 0.5f, 0.5f);
    EXPECT_EQ(s.count(AI_SEVERITY_ERROR, missing), 1);
  }
}

// The image shader on a UV-mapped quad filling an orthographic view, and a
// second quad whose file is missing: every pixel of that one is black, and
// the whole render logs one error.
TEST(ImageShader, RendersAUVMappedQuad) {
  Session s(false);
  TempDir dir;
  ASSERT_TRUE(writeQuadrants(dir.file("quad.tif")));
  const std::string scene =
      "options { xres 8 yres 4 camera cam }\n"
      "ortho_camera { name cam position 0 0 5 look_at 0 0 0 screen_window_min -2 -2 "
      "screen_window_max 2 2 }\n"
      "image { name tex filename \"" + dir.file("quad.tif") + "\" multiply 0.5 0.5 0.5 "
      "offset 0.25 0 0 }\n"
      "image { name lost filename \"" + dir.file("lost.tx") + "\" }\n" +
      host_test::quad("mapped", -2, -1, 0, 1, 0, "tex") +
      host_test::quad("unmapped", 0, -1, 2, 1, 0, "lost");
  ASSERT_TRUE(s.load(scene));
  host::Image img;
  // The missing file's error stops the render unless abort_on_error is off.
  EXPECT_FALSE(host::render(&img));
  EXPECT_EQ(s.errors(), 1);
  AiNodeSetBool(AiUniverseGetOptions(), "abort_on_error", false);
  ASSERT_TRUE(host::render(&img));
  auto shaded = [](AtRGB c) { return AtRGB{c.r * 0.5f + 0.25f, c.g * 0.5f, c.b * 0.5f}; };
  // The left half of the view holds the mapped quad, 4 x 4 pixels.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      SCOPED_TRACE("pixel " + std::to_string(x) + ", " + std::to_string(y));
      const AtRGB want = y < 2 ? (x < 2 ? kTopLeft : kTopRight) : (x < 2 ? kBottomLeft : kBottomRight);
      EXPECT_TRUE(rgbNear(rgb(pixel(img, x, y)), shaded(want), 1e-4f));
      EXPECT_FLOAT_EQ(pixel(img, x, y).a, 1.0f);
      EXPECT_TRUE(rgbNear(rgb(pixel(img, x + 4, y)), AtRGB{0, 0, 0}, 1e-4f));
    }
  EXPECT_EQ(s.errors(), 1);
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "lost.tx"), 1);
}

// ---- noise ------------------------------------------------------------------------

TEST(Noise, FractalNoiseIsBoundedCentredAndDeterministic) {
  double sum = 0.0;
  float lo = 1.0f, hi = 0.0f;
  const int n = 20000;
  uint32_t state = 12345u;
  auto rnd = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  for (int i = 0; i < n; ++i) {
    const AtPoint p{rnd() * 40.0f - 20.0f, rnd() * 40.0f - 20.0f, rnd() * 40.0f - 20.0f};
    const float a = host::fractalNoise(p, 4, 1.0f, 1.3f, 2.0f);
    ASSERT_EQ(a, host::fractalNoise(p, 4, 1.0f, 1.3f, 2.0f));
    ASSERT_GE(a, 0.0f);
    ASSERT_LE(a, 1.0f);
    sum += a;
    lo = std::min(lo, a);
    hi = std::max(hi, a);
  }
  EXPECT_NEAR(sum / n, 0.5, 0.01);
  EXPECT_LT(lo, 0.3f);  // it does vary
  EXPECT_GT(hi, 0.7f);

  const AtPoint p{0.37f, 1.21f, -2.73f};
  // Amplitude scales the deviation from 0.5; none left gives 0.5.
  const float d1 = host::fractalNoise(p, 3, 1.0f, 1.0f, 2.0f) - 0.5f;
  EXPECT_NEAR(host::fractalNoise(p, 3, 0.5f, 1.0f, 2.0f) - 0.5f, 0.5f * d1, 1e-6f);
  EXPECT_EQ(host::fractalNoise(p, 3, 0.0f, 1.0f, 2.0f), 0.5f);
  EXPECT_EQ(host::fractalNoise(p, 0, 1.0f, 1.0f, 2.0f), 0.5f);
  // Frequency scales space; more octaves add detail.
  EXPECT_FLOAT_EQ(host::fractalNoise(p, 1, 1.0f, 2.0f, 2.0f),
                  host::fractalNoise(AtPoint{2 * p.x, 2 * p.y, 2 * p.z}, 1, 1.0f, 1.0f, 2.0f));
  EXPECT_NE(host::fractalNoise(p, 1, 1.0f, 1.0f, 2.0f), host::fractalNoise(p, 4, 1.0f, 1.0f, 2.0f));
  // Continuous: a tiny move changes it a little.
  EXPECT_NEAR(host::fractalNoise(p, 4, 1.0f, 1.0f, 2.0f),
              host::fractalNoise(AtPoint{p.x + 1e-4f, p.y, p.z}, 4, 1.0f, 1.0f, 2.0f), 1e-3f);
  // Points that are not finite, and far-away points, are safe.
  EXPECT_EQ(host::fractalNoise(AtPoint{NAN, 0, 0}, 2, 1.0f, 1.0f, 2.0f), 0.5f);
  const float far = host::fractalNoise(AtPoint{3e9f, -7e12f, 1e30f}, 2, 1.0f, 1.0f, 2.0f);
  EXPECT_TRUE(far >= 0.0f && far <= 1.0f);
}

TEST(Noise, ShaderReadsObjectOrWorldPoint) {
  Session s(false);
  ASSERT_TRUE(s.load(
      "noise { name obj octaves 3 amplitude 0.8 frequency 2.5 lacunarity 1.9 }\n"
      "noise { name wld octaves 3 amplitude 0.8 frequency 2.5 lacunarity 1.9 coord_space world }\n"));
  host::ShadingPoint sp;
  sp.sg.P = AtPoint{0.3f, -1.7f, 2.2f};
  sp.sg.Po = AtPoint{-4.1f, 0.6f, 0.9f};
  AiShaderEvaluate(AiNodeLookUpByName("obj"), &sp.sg);
  EXPECT_EQ(sp.sg.out.FLT, host::fractalNoise(sp.sg.Po, 3, 0.8f, 2.5f, 1.9f));
  AiShaderEvaluate(AiNodeLookUpByName("wld"), &sp.sg);
  EXPECT_EQ(sp.sg.out.FLT, host::fractalNoise(sp.sg.P, 3, 0.8f, 2.5f, 1.9f));
  EXPECT_NE(host::fractalNoise(sp.sg.P, 3, 0.8f, 2.5f, 1.9f),
            host::fractalNoise(sp.sg.Po, 3, 0.8f, 2.5f, 1.9f));
}

}  // namespace

// Regions: a render of part of the image equals the same pixels of the full
// render bit for bit, in every plane; the options' bounds are checked; EXR
// files keep the full image as display window and the region as data window.
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

using testing_support::readFloats;
using testing_support::Session;
using testing_support::setRegion;

namespace {

// 48 x 40 pixels in buckets of 16: bucket borders at 16 and 32 on both axes.
// Sampled lights, glossy and diffuse bounces and a gaussian option make every
// pixel depend on its seeds and (with the wide filter) on its neighbours.
std::string scene(const std::string& filter, int aa, bool uber) {
  // The seed and sampling are fixed in the text, so two renders of one loaded scene can differ
  // only through the region. With 40 rows and buckets of 16, the last row of buckets is just 8
  // pixels high.
  return "options { xres 48 yres 40 bucket_size 16 camera cam background sky AA_seed 3"
         " GI_diffuse_depth 1 GI_diffuse_samples 2 filter " +
         filter + " filter_width 3 AA_samples " + std::to_string(aa) + " }\n" +
         "persp_camera { name cam position 0 1 5 look_at 0 0 0 fov 45 }\n" +
         testing_support::spheresOverAFloor(uber ? testing_support::kUberSpheres
                                                 : "lambert { name left_surf Kd 0.8 Kd_color 0.8 0.3 0.2 }\n"
                                                   "lambert { name right_surf Kd 0.5 }\n");
}

// Whether `part` holds the pixels of `full` at its place, every plane bit for bit.
::testing::AssertionResult samePixels(const host::Image& full, const host::Image& part) {
  // Sizes come first because the loops below index `full` with its own width. They don't check
  // bounds, so the rectangle of `part` must lie inside `full`.
  if (part.fullWidth != full.width || part.fullHeight != full.height)
    return ::testing::AssertionFailure() << "the region's full image is " << part.fullWidth << "x"
                                         << part.fullHeight;
  // Planes are paired by index further down, so the names have to agree in order as well as in
  // number before any pixel is compared.
  if (part.channelNames != full.channelNames)
    return ::testing::AssertionFailure() << "the channel lists differ";
  int differ = 0;
  std::string first;
  for (int y = 0; y < part.height; ++y)
    for (int x = 0; x < part.width; ++x) {
      // p counts within the region and q within the full image. For the region 5 7 28 22 (24 wide)
      // of a 48-wide image, x = 2, y = 1 gives p = 1 * 24 + 2 = 26 and q = 8 * 48 + 7 = 391.
      const size_t p = static_cast<size_t>(y) * part.width + x;
      const size_t q = static_cast<size_t>(y + part.y) * full.width + (x + part.x);
      // Comparing bytes is stricter than ==, as 0 and -0 count as different, while a NaN with the
      // same bits counts as equal. rgba holds four floats a pixel, the other planes three.
      bool same = std::memcmp(&part.rgba[p * 4], &full.rgba[q * 4], 4 * sizeof(float)) == 0;
      for (size_t c = 0; c < part.channels.size(); ++c)
        same = same && std::memcmp(&part.channels[c][p * 3], &full.channels[c][q * 3],
                                   3 * sizeof(float)) == 0;
      // The increment runs only for a pixel that differs, and the old count is tested, so every
      // such pixel is counted but only the first is named, in full-image coordinates.
      if (!same && differ++ == 0)
        first = std::to_string(x + part.x) + "," + std::to_string(y + part.y);
    }
  if (differ == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differ << " pixels differ, the first at " << first;
}

struct RegionCase {
  const char* what;
  const char* filter;
  int aa;
  bool uber;  // the plug-in's shader and its channels; else no channels (the fast path)
  // Both corners are part of the region: 16 to 31 is 16 pixels, and x0 equal to x1 is one column.
  int x0, y0, x1, y1;
};

TEST(Region, EqualsTheFullRenderBitForBit) {
  // The region 5 7 28 22 crosses the borders at 16 on both axes, so it takes parts of four
  // buckets. With the gaussian, pixels at a region's edge also need samples from outside it; the
  // lone pixel at 16,16 has neighbours in the buckets to its left and above.
  const RegionCase cases[] = {
      {"bucket borders, box, one sample, no channels", "box", 1, false, 16, 16, 31, 31},
      {"off the borders, box, one sample, no channels", "box", 1, false, 5, 7, 28, 22},
      {"bucket borders, box, 3x3 samples", "box", 3, true, 16, 0, 47, 15},
      {"off the borders, box, 3x3 samples", "box", 3, true, 5, 7, 28, 22},
      {"off the borders, gaussian, one sample", "gaussian", 1, true, 10, 3, 40, 37},
      {"bucket borders, gaussian, 3x3 samples", "gaussian", 3, true, 0, 16, 47, 31},
      {"image edge, gaussian, 3x3 samples", "gaussian", 3, true, 33, 21, 47, 39},
      {"one pixel on a bucket corner, gaussian, 3x3", "gaussian", 3, true, 16, 16, 16, 16},
      {"one pixel, box, no channels", "box", 1, false, 47, 0, 47, 0},
  };
  for (const RegionCase& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(c.uber);
    ASSERT_TRUE(s.load(scene(c.filter, c.aa, c.uber)));
    // With several threads the buckets may finish in any order, and the result must not depend on
    // it.
    AiNodeSetInt(AiUniverseGetOptions(), "threads", 4);
    host::Image full, part;
    // The full render has to come before setRegion, whose bounds hold for the renders that follow
    // in this session.
    ASSERT_TRUE(host::render(&full));
    EXPECT_EQ(full.x, 0);
    EXPECT_EQ(full.width, 48);
    setRegion(c.x0, c.y0, c.x1, c.y1);
    ASSERT_TRUE(host::render(&part));
    EXPECT_EQ(part.x, c.x0);
    EXPECT_EQ(part.y, c.y0);
    EXPECT_EQ(part.width, c.x1 - c.x0 + 1);
    EXPECT_EQ(part.height, c.y1 - c.y0 + 1);
    // An empty channel list would let samePixels pass on rgba alone, so the extra planes must be
    // there.
    if (c.uber) {
      EXPECT_GT(part.channels.size(), 0u);
    }
    EXPECT_TRUE(samePixels(full, part));
  }
}

// A plug-in camera too: a region of a bake is the same texels of the whole bake.
TEST(Region, BakeRegionEqualsTheWholeBake) {
  // The scene names its mesh relative to the source tree.
  ASSERT_EQ(chdir(OMBRIX_SCENES_DIR "/.."), 0);
  Session s;
  ASSERT_TRUE(host::loadScene("scenes/bake_example.ass"));
  // The size is set after loading and before both renders, so they share it; the region below is
  // 51 x 58 texels of the 96 x 96.
  AiNodeSetInt(AiUniverseGetOptions(), "xres", 96);
  AiNodeSetInt(AiUniverseGetOptions(), "yres", 96);
  host::Image full, part;
  ASSERT_TRUE(host::render(&full));
  setRegion(20, 33, 70, 90);
  ASSERT_TRUE(host::render(&part));
  // Starting at 3 in steps of 4 visits the alpha values. Two empty images would also be equal, so
  // some of the region has to be covered for the comparison to mean anything.
  int covered = 0;
  for (size_t i = 3; i < part.rgba.size(); i += 4) covered += part.rgba[i] > 0.0f;
  EXPECT_GT(covered, 100);
  EXPECT_TRUE(samePixels(full, part));
  EXPECT_EQ(s.errors(), 0);
}

// The render itself must fail, with the message logged exactly once. A last bound of -1 counts as
// not set; the others are x reversed (10 to 5), column 48 where the last is 47, and row 40 where
// the last is 39.
TEST(Region, BadBoundsAreAnErrorNamingThem) {
  const struct {
    int b[4];
    const char* says;
  } cases[] = {
      {{0, 0, 10, -1}, "set all four bounds"},
      {{10, 0, 5, 5}, "not a rectangle inside the 48x40 image"},
      {{0, 0, 48, 39}, "region 0 0 48 39"},
      {{0, 40, 5, 40}, "not a rectangle inside"},
  };
  for (const auto& c : cases) {
    Session s(false);
    ASSERT_TRUE(s.load(scene("box", 1, false)));
    setRegion(c.b[0], c.b[1], c.b[2], c.b[3]);
    host::Image img;
    EXPECT_FALSE(host::render(&img));
    EXPECT_EQ(s.count(AI_SEVERITY_ERROR, c.says), 1) << c.says;
  }
}

TEST(Region, FilesKeepTheFullImageAsDisplayWindow) {
  Session s(false);
  ASSERT_TRUE(s.load(scene("box", 1, false)));
  setRegion(5, 7, 28, 22);
  host::Image part;
  ASSERT_TRUE(host::render(&part));
  // The process id keeps test runs going on at the same time from sharing files.
  const std::string base = "/tmp/ombrix_region_" + std::to_string(getpid());

  ASSERT_TRUE(host::writeImage(part, base + ".exr"));
  auto in = OIIO::ImageInput::open(base + ".exr");
  ASSERT_TRUE(in) << OIIO::geterror();
  const OIIO::ImageSpec spec = in->spec();
  // The data window is the region: 28 - 5 + 1 = 24 columns by 22 - 7 + 1 = 16 rows, placed at 5,7.
  EXPECT_EQ(spec.x, 5);
  EXPECT_EQ(spec.y, 7);
  EXPECT_EQ(spec.width, 24);
  EXPECT_EQ(spec.height, 16);
  EXPECT_EQ(spec.full_x, 0);
  EXPECT_EQ(spec.full_y, 0);
  EXPECT_EQ(spec.full_width, 48);
  EXPECT_EQ(spec.full_height, 40);
  // image_pixels() counts the data window only, here 24 * 16 = 384.
  std::vector<float> data(static_cast<size_t>(spec.image_pixels()) * spec.nchannels);
  ASSERT_TRUE(in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, data.data()));
  in->close();
  // This needs a file with just the four rgba channels, as this scene gives, and full 32-bit
  // floats, since rounding to half would change the bits.
  EXPECT_EQ(std::memcmp(data.data(), part.rgba.data(), part.rgba.size() * sizeof(float)), 0);

  // A PNG has no windows: the full frame, empty outside the region.
  ASSERT_TRUE(host::writeImage(part, base + ".png"));
  auto png = OIIO::ImageInput::open(base + ".png");
  ASSERT_TRUE(png) << OIIO::geterror();
  EXPECT_EQ(png->spec().width, 48);
  EXPECT_EQ(png->spec().height, 40);
  std::vector<unsigned char> px(48 * 40 * 4);
  ASSERT_TRUE(png->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, px.data()));
  png->close();
  // The PNG's rows are 48 pixels long, not the region's 24, and alpha is the last of four bytes.
  // Column 4 and row 23, used below, lie just outside the region.
  auto alpha = [&](int x, int y) { return px[(static_cast<size_t>(y) * 48 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(4, 10), 0);   // left of the region: empty
  EXPECT_EQ(alpha(10, 23), 0);  // below it
  EXPECT_EQ(alpha(10, 20), 255);  // the floor, inside it
  std::remove((base + ".exr").c_str());
  std::remove((base + ".png").c_str());
}

// ---- the command line ------------------------------------------------------------------

// The renderer's exit code; what it prints is added to *output.
int runRenderer(const std::string& args, std::string* output) {
  const testing_support::CommandResult r =
      testing_support::runCommand(std::string(OMBRIX_RENDER_EXE) + " " + args);
  // Output is appended so that a failed run can show what earlier ones printed too; callers clear
  // it before searching for one run's message.
  output->append(r.output);
  return r.code;
}

TEST(Region, CommandLineFlagAndAlias) {
  const std::string base = "/tmp/ombrix_region_cli_" + std::to_string(getpid());
  {
    FILE* f = std::fopen((base + ".ass").c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string text = scene("gaussian", 2, false);
    std::fwrite(text.data(), 1, text.size(), f);
    // Closing writes out what is still buffered. The renderer is a separate process that reads the
    // file by name, so this must happen before it starts.
    std::fclose(f);
  }
  std::string out;
  ASSERT_EQ(runRenderer(base + ".ass -q -o " + base + "-full.exr", &out), 0) << out;
  // The two regions meet between columns 20 and 21, one given by the long flag and one by the
  // short, and the second reaches the right and bottom edges of the image.
  ASSERT_EQ(runRenderer(base + ".ass -q --region 3 4 20 30 -o " + base + "-a.exr", &out), 0) << out;
  ASSERT_EQ(runRenderer(base + ".ass -q -rg 21 0 47 39 -o " + base + "-b.exr", &out), 0) << out;

  OIIO::ImageSpec fs;
  std::vector<float> full;
  ASSERT_TRUE(readFloats(base + "-full.exr", &fs, &full));
  for (const char* part : {"-a.exr", "-b.exr"}) {
    SCOPED_TRACE(part);
    OIIO::ImageSpec ps;
    std::vector<float> pixels;
    ASSERT_TRUE(readFloats(base + part, &ps, &pixels));
    EXPECT_EQ(ps.full_width, 48);
    EXPECT_EQ(ps.full_height, 40);
    int differ = 0;
    // For the first part, pixel 0,0 is 3,4 of the full image: index 4 * 48 + 3 = 195, times four
    // floats.
    for (int y = 0; y < ps.height; ++y)
      for (int x = 0; x < ps.width; ++x)
        differ += std::memcmp(&pixels[(static_cast<size_t>(y) * ps.width + x) * 4],
                              &full[(static_cast<size_t>(y + ps.y) * 48 + (x + ps.x)) * 4],
                              4 * sizeof(float)) != 0;
    EXPECT_EQ(differ, 0);
  }

  out.clear();
  // With three numbers given, the next argument, -o, is taken as the fourth bound. A command line
  // that can't be parsed exits with 2; the well-formed region further down that doesn't fit the
  // image exits with 1.
  EXPECT_EQ(runRenderer(base + ".ass --region 1 2 3 -o " + base + "-c.exr", &out), 2);
  EXPECT_NE(out.find("--region: '-o' is not an integer"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(runRenderer(base + ".ass -rg 0 0 99 9 -o " + base + "-c.exr", &out), 1);
  EXPECT_NE(out.find("not a rectangle inside the 48x40 image"), std::string::npos) << out;
  // The name ending in -c.exr is not in the list, as both runs that use it are expected to fail.
  for (const char* f : {".ass", "-full.exr", "-a.exr", "-b.exr"}) std::remove((base + f).c_str());
}

}  // namespace

// Renders whose rows go out in bands as they are done (RenderControl::rows)
// and images that keep only some channels: the bands join to the image that
// a whole render holds, bit for bit, in order and in every kept plane.
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

using testing_support::Session;
using testing_support::setRegion;

namespace {

// 40 x 70 pixels in buckets of 8 (bucket rows end off the region's edges),
// with sampled light, bounces and the plug-in's channels.
std::string scene(const std::string& filter, int aa) {
  return "options { xres 40 yres 70 bucket_size 8 threads 4 camera cam background sky"
         " GI_diffuse_depth 1 filter " + filter + " filter_width 3 AA_samples " +
         std::to_string(aa) + " }\n" + R"(
persp_camera { name cam position 0 1 6 look_at 0 0 0 fov 40 }
flat { name sky color 0.2 0.25 0.3 }
point_light { name key position 3 2 3 intensity 20 }
quad_light { name panel vertices 4 1 POINT -1 3 -1  1 3 -1  1 3 1  -1 3 1 intensity 4 samples 2 }
polymesh { name floor nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3
           vlist 4 1 POINT -4 -1 -4  -4 -1 4  4 -1 4  4 -1 -4 shader ground }
lambert { name ground Kd 0.7 }
sphere { name ball radius 0.9 shader surf }
ombrix_uber { name surf d_color 0.8 0.3 0.2 r_scale 0.6 r_roughness 0.3 }
)";
}

// Renders with the rows streamed and joins the bands into one image, checking
// that they come in order and cover the region once.
::testing::AssertionResult streamed(host::Image* joined, host::RenderControl control,
                                    int* bands = nullptr) {
  host::Image shape;
  std::string fault;
  int n = 0;
  if (control.rowsPerBand == 0) control.rowsPerBand = 11;  // two rows of buckets
  control.rows = [&](const host::Image& rows) {
    if (n++ == 0) {
      *joined = shape;  // window and channel names, set before the first band
      joined->rgba.clear();
      joined->channels.assign(shape.channelNames.size(), {});
    }
    if (rows.x != shape.x || rows.width != shape.width || rows.fullWidth != shape.fullWidth ||
        rows.channelNames != shape.channelNames || !shape.rgba.empty())
      fault = "a band's window or channels differ from the image's";
    if (rows.y != joined->y + static_cast<int>(joined->rgba.size() / 4) / joined->width)
      fault = "bands out of order";
    joined->rgba.insert(joined->rgba.end(), rows.rgba.begin(), rows.rgba.end());
    for (size_t c = 0; c < rows.channels.size() && c < joined->channels.size(); ++c)
      joined->channels[c].insert(joined->channels[c].end(), rows.channels[c].begin(),
                                 rows.channels[c].end());
    return true;
  };
  if (!host::render(&shape, nullptr, control)) return ::testing::AssertionFailure() << "failed";
  if (bands) *bands = n;
  if (n < 2 && shape.height > 16) return ::testing::AssertionFailure() << "one band only";
  if (!fault.empty()) return ::testing::AssertionFailure() << fault;
  if (joined->rgba.size() != static_cast<size_t>(shape.width) * shape.height * 4)
    return ::testing::AssertionFailure() << "the bands do not cover the region";
  return ::testing::AssertionSuccess();
}

bool samePlanes(const host::Image& a, const host::Image& b) {
  if (a.x != b.x || a.y != b.y || a.width != b.width || a.height != b.height ||
      a.channelNames != b.channelNames || a.rgba != b.rgba || a.channels.size() != b.channels.size())
    return false;
  for (size_t c = 0; c < a.channels.size(); ++c)
    if (std::memcmp(a.channels[c].data(), b.channels[c].data(), a.channels[c].size() * 4) != 0 ||
        a.channels[c].size() != b.channels[c].size())
      return false;
  return true;
}

TEST(Streaming, BandsJoinToTheWholeRenderBitForBit) {
  const struct {
    const char* what;
    const char* filter;
    int aa;
    int region[4];  // -1: the whole image
  } cases[] = {
      {"whole image, box, one sample", "box", 1, {-1, -1, -1, -1}},
      {"region off the bucket grid, gaussian, 3x3", "gaussian", 3, {5, 3, 33, 61}},
      {"one row, box, 3x3", "box", 3, {0, 17, 39, 17}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    ASSERT_TRUE(s.load(scene(c.filter, c.aa)));
    setRegion(c.region[0], c.region[1], c.region[2], c.region[3]);
    host::Image whole, joined;
    ASSERT_TRUE(host::render(&whole));
    ASSERT_GT(whole.channels.size(), 3u);
    ASSERT_TRUE(streamed(&joined, {}));
    EXPECT_TRUE(samePlanes(whole, joined));

    // Two channels kept, named out of order and with one unknown name: the
    // planes of those two, in registration order.
    const std::vector<std::string> keep = {whole.channelNames[3], "no_such", whole.channelNames[1]};
    host::Image picked, pickedStreamed;
    host::RenderControl control;
    control.channels = &keep;
    ASSERT_TRUE(host::render(&picked, nullptr, control));
    host::Image expect = whole;
    expect.channelNames = {whole.channelNames[1], whole.channelNames[3]};
    expect.channels = {whole.channels[1], whole.channels[3]};
    EXPECT_TRUE(samePlanes(expect, picked));
    ASSERT_TRUE(streamed(&pickedStreamed, control));
    EXPECT_TRUE(samePlanes(expect, pickedStreamed));
    EXPECT_EQ(s.errors(), 0);
  }
}

TEST(Streaming, InterruptsAndRefusedBandsEndTheRenderCleanly) {
  Session s;
  ASSERT_TRUE(s.load(scene("box", 1)));
  AiNodeSetInt(AiUniverseGetOptions(), "threads", 1);  // buckets run in a fixed order
  auto stopAfter = [](int buckets) {
    auto polls = std::make_shared<int>(0);
    return [polls, buckets] { return ++*polls > buckets; };
  };
  // Stopped after 7 of 45 buckets: the bands still cover the image, the
  // buckets that never ran empty, as in an image held whole.
  host::RenderControl control;
  control.stop = stopAfter(7);
  host::Image whole, joined;
  ASSERT_TRUE(host::render(&whole, nullptr, control));
  control.stop = stopAfter(7);
  ASSERT_TRUE(streamed(&joined, control));
  EXPECT_TRUE(samePlanes(whole, joined));
  EXPECT_EQ(whole.rgba[whole.rgba.size() - 1], 0.0f);

  // A receiver that refuses a band ends the render: no further band comes.
  int calls = 0;
  control = host::RenderControl();
  control.rowsPerBand = 8;
  control.rows = [&](const host::Image&) { return ++calls < 2; };
  host::Image img;
  EXPECT_FALSE(host::render(&img, nullptr, control));
  EXPECT_EQ(calls, 2);
}

// An interrupted render streamed to an EXR file: the rows after the last
// band that started go in as the same empty block stored again. The file
// holds the same pixels as one whose empty bands were made and compressed
// row by row, in every compression, with the data window on or off the
// blocks' rows and a last block of fewer rows.
TEST(Streaming, InterruptedExrTakesItsEmptyRowsAsStoredBlocks) {
  Session s;
  ASSERT_TRUE(s.load("options { xres 24 yres 600 bucket_size 8 threads 1 camera cam }\n"
                     "persp_camera { name cam position 0 0 0 look_at 0 0 -1 fov 30 }\n"
                     "flat { name f color 0.25 0.5 0.75 }\n"
                     "sphere { name room radius 10 shader f }\n"));
  char tmpl[] = "/tmp/ombrix_stream_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const struct {
    int region[4];
    int buckets;  // started before the stop
  } windows[] = {{{-1, -1, -1, -1}, 4}, {{0, 5, 23, 598}, 5}, {{0, 0, 23, 599}, 40}};
  for (const std::string compression : {"zip", "none", "rle", "zips", "piz", "pxr24", "b44", "dwaa", "dwab"}) {
    for (const auto& w : windows) {
      for (bool half : {false, true}) {
        SCOPED_TRACE(compression + (half ? " half" : "") + " from row " + std::to_string(w.region[1]) +
                     " after " + std::to_string(w.buckets) + " buckets");
        setRegion(w.region[0], w.region[1], w.region[2], w.region[3]);
        std::vector<float> pixels[2];
        for (int k = 0; k < 2; ++k) {
          const std::string path = dir + "/" + std::to_string(k) + ".exr";
          host::WriteOptions options;
          options.compression = compression;
          options.half = half;
          host::Image shape;
          std::unique_ptr<host::ImageStream> st;
          host::RenderControl control;
          control.rowsPerBand = 16;
          auto polls = std::make_shared<int>(0);
          control.stop = [polls, &w] { return ++*polls > w.buckets; };
          control.rows = [&](const host::Image& rows) {
            if (!st) st = std::make_unique<host::ImageStream>(path, shape, options);
            return st->write(rows);
          };
          if (k == 0)
            control.emptyRest = [&] {
              if (!st) st = std::make_unique<host::ImageStream>(path, shape, options);
              return st->writeEmptyRest();
            };
          ASSERT_TRUE(host::render(&shape, nullptr, control));
          ASSERT_TRUE(st && st->finish(&shape.header));
          auto in = OIIO::ImageInput::open(path);
          ASSERT_TRUE(in);
          const OIIO::ImageSpec spec = in->spec();
          EXPECT_EQ(spec.height, shape.height);
          EXPECT_EQ(spec.get_int_attribute("ombrix:interrupted"), 1);
          pixels[k].resize(static_cast<size_t>(spec.width) * spec.height * spec.nchannels);
          ASSERT_TRUE(in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, pixels[k].data()))
              << in->geterror();
          std::remove(path.c_str());
        }
        EXPECT_EQ(pixels[0], pixels[1]);
        EXPECT_EQ(pixels[0][3], 1.0f);      // the first rows are rendered
        EXPECT_EQ(pixels[0].back(), 0.0f);  // the last are empty
      }
    }
  }
  rmdir(dir.c_str());
  EXPECT_EQ(s.errors(), 0);
}

}  // namespace

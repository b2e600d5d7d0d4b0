// Image files and edge padding, on images built by hand.
#include <dirent.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

using testing_support::Session;

namespace {

// A 3 x 2 image: the left column covered (red, green), the rest empty; two
// channels "one" and "two".
host::Image sample() {
  host::Image img;
  img.width = 3;
  img.height = 2;
  img.rgba.assign(3 * 2 * 4, 0.0f);
  img.rgba[0] = 1.0f;  // (0,0) red, alpha 1
  img.rgba[3] = 1.0f;
  img.rgba[(3 + 0) * 4 + 1] = 0.5f;  // (0,1) half-covered green, premultiplied
  img.rgba[(3 + 0) * 4 + 3] = 0.5f;
  img.channelNames = {"one", "two"};
  img.channels.assign(2, std::vector<float>(3 * 2 * 3, 0.0f));
  for (size_t i = 0; i < img.channels[0].size(); ++i) {
    img.channels[0][i] = 1.0f + static_cast<float>(i);
    img.channels[1][i] = -1.0f - static_cast<float>(i);
  }
  return img;
}

class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ombrix_img_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    for (const std::string& f : entries()) std::remove((dir + "/" + f).c_str());
    rmdir(dir.c_str());
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
      while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);  // temporary files are hidden ones
      }
      closedir(d);
    }
    return out;
  }
  // Reads every channel of a file as floats.
  static bool read(const std::string& path, OIIO::ImageSpec* spec, std::vector<float>* px) {
    auto in = OIIO::ImageInput::open(path);
    if (!in) return false;
    *spec = in->spec();
    px->resize(static_cast<size_t>(spec->width) * spec->height * spec->nchannels);
    const bool ok = in->read_image(0, 0, 0, spec->nchannels, OIIO::TypeDesc::FLOAT, px->data());
    in->close();
    return ok;
  }
  std::string dir;
  Session s{false};
};

int indexOf(const OIIO::ImageSpec& spec, const std::string& name) {
  for (int i = 0; i < spec.nchannels; ++i)
    if (spec.channelnames[static_cast<size_t>(i)] == name) return i;
  return -1;
}

TEST_F(ImageFiles, ExrHoldsBeautyAndAllOrPickedChannels) {
  const host::Image img = sample();
  const std::string all = dir + "/all.exr", picked = dir + "/picked.EXR";
  ASSERT_TRUE(host::writeImage(img, all));
  ASSERT_TRUE(host::writeImage(img, picked, {"two"}));

  OIIO::ImageSpec spec;
  std::vector<float> px;
  ASSERT_TRUE(read(all, &spec, &px));
  EXPECT_EQ(spec.nchannels, 10);
  EXPECT_EQ(spec.format, OIIO::TypeDesc::FLOAT);
  const int a = indexOf(spec, "A"), one = indexOf(spec, "one.G"), two = indexOf(spec, "two.B");
  ASSERT_GE(a, 0);
  ASSERT_GE(one, 0);
  ASSERT_GE(two, 0);
  const size_t pixel = 4;  // (1, 1)
  EXPECT_FLOAT_EQ(px[0 * spec.nchannels + static_cast<size_t>(a)], 1.0f);
  EXPECT_FLOAT_EQ(px[pixel * spec.nchannels + static_cast<size_t>(one)], img.channels[0][pixel * 3 + 1]);
  EXPECT_FLOAT_EQ(px[pixel * spec.nchannels + static_cast<size_t>(two)], img.channels[1][pixel * 3 + 2]);

  ASSERT_TRUE(read(picked, &spec, &px));
  EXPECT_EQ(spec.nchannels, 7);
  EXPECT_EQ(indexOf(spec, "one.R"), -1);
  EXPECT_GE(indexOf(spec, "two.R"), 0);
}

// The rows of an image, as a render that streams them hands them on.
host::Image rowsOf(const host::Image& img, int y0, int y1) {
  host::Image r = img;
  const size_t w = static_cast<size_t>(img.width);
  r.y = img.y + y0;
  r.height = y1 - y0;
  r.rgba.assign(img.rgba.begin() + static_cast<std::ptrdiff_t>(y0 * w * 4),
                img.rgba.begin() + static_cast<std::ptrdiff_t>(y1 * w * 4));
  for (size_t c = 0; c < img.channels.size(); ++c)
    r.channels[c].assign(img.channels[c].begin() + static_cast<std::ptrdiff_t>(y0 * w * 3),
                         img.channels[c].begin() + static_cast<std::ptrdiff_t>(y1 * w * 3));
  return r;
}

// Files written row band by row band hold what a whole write does; a band
// out of order fails the file, and nothing is left behind.
TEST_F(ImageFiles, StreamsWriteWhatWholeWritesDo) {
  host::Image img = sample();
  img.fullWidth = 5;
  img.fullHeight = 4;
  img.x = 1;
  img.y = 2;
  for (const char* name : {"s.exr", "s.png"}) {
    SCOPED_TRACE(name);
    const std::string whole = dir + "/whole_" + name, streamed = dir + "/" + name;
    ASSERT_TRUE(host::writeImage(img, whole, {}));
    host::Image shape = img;
    shape.rgba.clear();
    shape.channels.clear();
    {
      host::ImageStream st(streamed, shape);
      ASSERT_TRUE(st.write(rowsOf(img, 0, 1)));
      ASSERT_TRUE(st.write(rowsOf(img, 1, 2)));
      ASSERT_TRUE(st.finish());
    }
    OIIO::ImageSpec a, b;
    std::vector<float> pa, pb;
    ASSERT_TRUE(read(whole, &a, &pa));
    ASSERT_TRUE(read(streamed, &b, &pb));
    EXPECT_EQ(a.channelnames, b.channelnames);
    EXPECT_EQ(std::vector<int>({a.x, a.y, a.width, a.height, a.full_width, a.full_height}),
              std::vector<int>({b.x, b.y, b.width, b.height, b.full_width, b.full_height}));
    EXPECT_EQ(pa, pb);
  }
  const size_t files = entries().size();
  for (const char* name : {"bad.exr", "bad.png"}) {
    host::ImageStream st(dir + "/" + name, img);
    EXPECT_TRUE(st.write(rowsOf(img, 0, 1)));
    EXPECT_FALSE(st.write(rowsOf(img, 0, 1)));  // the same rows again
    EXPECT_FALSE(st.finish());
  }
  {
    host::ImageStream unfinished(dir + "/unfinished.exr", img);
    EXPECT_TRUE(unfinished.write(rowsOf(img, 0, 1)));
  }
  EXPECT_EQ(entries().size(), files);  // no temporary files either
  EXPECT_EQ(s.errors(), 2);
}

TEST_F(ImageFiles, PngIsStraightAlphaSrgb) {
  ASSERT_TRUE(host::writeImage(sample(), dir + "/beauty.png"));
  OIIO::ImageSpec raw;  // the file's own values, not premultiplied on reading
  raw.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(dir + "/beauty.png", &raw);
  ASSERT_TRUE(in);
  ASSERT_EQ(in->spec().nchannels, 4);
  std::vector<unsigned char> px(3 * 2 * 4);
  in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, px.data());
  in->close();
  EXPECT_EQ(px[0], 255);
  EXPECT_EQ(px[3], 255);
  // 0.5 green at alpha 0.5 is full green, half transparent.
  EXPECT_EQ(px[3 * 4 + 1], 255);
  EXPECT_EQ(px[3 * 4 + 3], 128);
  EXPECT_EQ(px[1 * 4 + 3], 0);

  host::Image mid = sample();
  mid.rgba[0] = 0.5f;  // linear 0.5 encodes to 188 in sRGB
  ASSERT_TRUE(host::writeImage(mid, dir + "/mid.png"));
  auto m = OIIO::ImageInput::open(dir + "/mid.png", &raw);
  ASSERT_TRUE(m);
  m->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, px.data());
  EXPECT_EQ(px[0], 188);
}

TEST_F(ImageFiles, FailuresLeaveNoFileBehind) {
  const host::Image img = sample();
  EXPECT_FALSE(host::writeImage(img, dir + "/x.exr", {"one", "three"}));
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "'three'"), 1);
  EXPECT_FALSE(host::writeImage(img, dir + "/x.tiff"));
  EXPECT_FALSE(host::writeImage(img, dir + "/x"));
  EXPECT_FALSE(host::writeImage(img, dir + "/no_dir/x.exr"));
  host::Image broken = img;
  broken.rgba.pop_back();
  EXPECT_FALSE(host::writeImage(broken, dir + "/x.exr"));
  EXPECT_EQ(s.errors(), 5);
  EXPECT_TRUE(entries().empty());  // no temporary files either
}

TEST(Dilate, FillsRingsFromCoveredNeighboursUpToTheRadius) {
  // A 7 x 1 strip with one covered pixel in the middle of the left half.
  host::Image img;
  img.width = 7;
  img.height = 1;
  img.rgba.assign(7 * 4, 0.0f);
  auto set = [&](int x, float r, float a) {
    img.rgba[static_cast<size_t>(x) * 4] = r;
    img.rgba[static_cast<size_t>(x) * 4 + 3] = a;
  };
  set(1, 0.8f, 1.0f);
  set(6, 0.2f, 1.0f);
  img.channelNames = {"c"};
  img.channels = {std::vector<float>(7 * 3, 0.0f)};
  img.channels[0][1 * 3] = 5.0f;

  host::dilateImage(&img, 2);
  auto r = [&](int x) { return img.rgba[static_cast<size_t>(x) * 4]; };
  auto a = [&](int x) { return img.rgba[static_cast<size_t>(x) * 4 + 3]; };
  EXPECT_FLOAT_EQ(r(0), 0.8f);
  EXPECT_FLOAT_EQ(r(2), 0.8f);
  EXPECT_FLOAT_EQ(a(2), 1.0f);
  EXPECT_FLOAT_EQ(r(3), 0.8f);  // second ring
  EXPECT_FLOAT_EQ(r(5), 0.2f);
  EXPECT_FLOAT_EQ(r(4), 0.2f);  // second ring, from the right only
  EXPECT_FLOAT_EQ(img.channels[0][0], 5.0f);
  EXPECT_FLOAT_EQ(img.channels[0][3 * 3], 5.0f);

  // Between two rings the nearer covered pixels are averaged; beyond the
  // radius nothing is filled.
  host::Image gap;
  gap.width = 9;
  gap.height = 1;
  gap.rgba.assign(9 * 4, 0.0f);
  gap.rgba[0] = 1.0f;
  gap.rgba[3] = 1.0f;
  gap.rgba[2 * 4 + 3] = 1.0f;  // black, covered
  host::dilateImage(&gap, 1);
  EXPECT_FLOAT_EQ(gap.rgba[1 * 4], 0.5f);
  EXPECT_FLOAT_EQ(gap.rgba[3 * 4 + 3], 1.0f);
  EXPECT_FLOAT_EQ(gap.rgba[4 * 4 + 3], 0.0f);
}

}  // namespace

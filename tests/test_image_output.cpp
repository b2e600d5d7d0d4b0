// Image files and edge padding, on images built by hand.
#include <dirent.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

using testing_support::readFloats;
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
  ASSERT_TRUE(readFloats(all, &spec, &px));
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

  ASSERT_TRUE(readFloats(picked, &spec, &px));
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
    ASSERT_TRUE(host::writeImage(img, whole, host::WriteOptions()));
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
    ASSERT_TRUE(readFloats(whole, &a, &pa));
    ASSERT_TRUE(readFloats(streamed, &b, &pb));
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

  // Half floats and another compression; the render's time and outcome,
  // known only at the end, reach the header of a file written before.
  host::WriteOptions half;
  half.half = true;
  half.compression = "piz";
  const std::string path = dir + "/half.exr";
  host::ImageStream st(path, img, half);
  ASSERT_TRUE(st.write(rowsOf(img, 0, 2)));
  host::ImageHeader end;
  end.renderSeconds = 2.5;
  end.interrupted = true;
  ASSERT_TRUE(st.finish(&end));
  auto in = OIIO::ImageInput::open(path);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->spec().format, OIIO::TypeDesc::HALF);
  EXPECT_EQ(in->spec().get_string_attribute("compression"), "piz");
  EXPECT_FLOAT_EQ(in->spec().get_float_attribute("ombrix:render_time"), 2.5f);
  EXPECT_EQ(in->spec().get_int_attribute("ombrix:interrupted"), 1);
  std::vector<float> px(static_cast<size_t>(img.width) * img.height * 10);
  ASSERT_TRUE(in->read_image(0, 0, 0, 10, OIIO::TypeDesc::FLOAT, px.data()));
  EXPECT_FLOAT_EQ(px[static_cast<size_t>(indexOf(in->spec(), "one.G"))], img.channels[0][1]);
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
  EXPECT_FALSE(host::writeImage(img, dir + "/x.nosuchformat"));
  EXPECT_FALSE(host::writeImage(img, dir + "/x"));
  EXPECT_FALSE(host::writeImage(img, dir + "/no_dir/x.exr"));
  host::Image broken = img;
  broken.rgba.pop_back();
  EXPECT_FALSE(host::writeImage(broken, dir + "/x.exr"));
  EXPECT_EQ(s.errors(), 5);
  EXPECT_TRUE(entries().empty());  // no temporary files either
}

// Each format by its extension: float formats keep the linear,
// premultiplied beauty; 8-bit ones hold it in sRGB, straight alpha where
// they have alpha and over black where they do not.
TEST_F(ImageFiles, FormatsByExtension) {
  host::Image img = sample();  // grey 0.25 premultiplied at alpha 0.5 (even: JPEG blurs colour)
  for (size_t p = 0; p < 6; ++p)
    for (size_t k = 0; k < 4; ++k) img.rgba[p * 4 + k] = k == 3 ? 0.5f : 0.25f;
  const struct {
    const char* name;
    int nchannels;
    OIIO::TypeDesc::BASETYPE type;
    float green;  // as read back and made linear and premultiplied
    float tolerance;
  } cases[] = {
      {"a.tif", 4, OIIO::TypeDesc::FLOAT, 0.25f, 0.0f},
      {"a.TIFF", 4, OIIO::TypeDesc::FLOAT, 0.25f, 0.0f},
      {"a.hdr", 3, OIIO::TypeDesc::FLOAT, 0.25f, 0.01f},
      {"a.png", 4, OIIO::TypeDesc::UINT8, 0.25f, 0.01f},   // 0.5 straight, sRGB 188
      {"a.jpg", 3, OIIO::TypeDesc::UINT8, 0.25f, 0.01f},   // over black
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    ASSERT_TRUE(host::writeImage(img, path));
    auto in = OIIO::ImageInput::open(path);
    ASSERT_TRUE(in);
    const OIIO::ImageSpec spec = in->spec();
    EXPECT_EQ(spec.nchannels, c.nchannels);
    EXPECT_EQ(spec.format.basetype, c.type);
    std::vector<float> px(static_cast<size_t>(3 * 2 * spec.nchannels));
    ASSERT_TRUE(in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, px.data()));
    in->close();
    // Linear values, whatever the file's encoding.
    float g = px[static_cast<size_t>(3 * spec.nchannels + 1)];
    if (c.type == OIIO::TypeDesc::UINT8) {
      const float alpha = spec.nchannels == 4 ? px[static_cast<size_t>(3 * spec.nchannels + 3)] : 1.0f;
      const float straight = alpha > 0.0f ? g / alpha : g;
      const float lin = straight <= 0.04045f ? straight / 12.92f
                                             : std::pow((straight + 0.055f) / 1.055f, 2.4f);
      g = lin * alpha;
    }
    EXPECT_NEAR(g, c.green, c.tolerance + 1e-6f);
    std::remove(path.c_str());
  }
  EXPECT_EQ(s.warnings(), 0);
  EXPECT_TRUE(host::writeImage(img, dir + "/c.tif", {"one"}));  // the beauty only, and a warning
  EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "beauty only"), 1);
  std::remove((dir + "/c.tif").c_str());

  std::string why;
  EXPECT_EQ(host::outputKind("x.exr"), host::OutputKind::Exr);
  EXPECT_EQ(host::outputKind("dir.v2/x.Tif"), host::OutputKind::Float);
  EXPECT_EQ(host::outputKind("x.jpeg"), host::OutputKind::EightBit);
  EXPECT_EQ(host::outputKind("x.nosuchformat", &why), host::OutputKind::Unknown);
  EXPECT_NE(why.find("'.nosuchformat'"), std::string::npos) << why;
  EXPECT_EQ(host::outputKind("dir.v2/x", &why), host::OutputKind::Unknown);
  EXPECT_NE(why.find("extension"), std::string::npos) << why;
}

// Half floats for every channel, alpha included, in each compression.
TEST_F(ImageFiles, HalfAndCompressionsReadBack) {
  const host::Image img = sample();
  for (const std::string& compression : host::exrCompressions()) {
    SCOPED_TRACE(compression);
    host::WriteOptions options;
    options.half = true;
    options.compression = compression;
    const std::string path = dir + "/h.exr";
    ASSERT_TRUE(host::writeImage(img, path, options));
    OIIO::ImageSpec spec;
    std::vector<float> px;
    ASSERT_TRUE(readFloats(path, &spec, &px));
    EXPECT_EQ(spec.format, OIIO::TypeDesc::HALF);
    for (const OIIO::TypeDesc& t : spec.channelformats) EXPECT_EQ(t, OIIO::TypeDesc::HALF);
    EXPECT_EQ(spec.get_string_attribute("compression"), compression);
    // The values survive within half precision (lossy compressions included
    // on this small image).
    const int two = indexOf(spec, "two.B");
    ASSERT_GE(two, 0);
    EXPECT_NEAR(px[static_cast<size_t>(4 * spec.nchannels + two)], img.channels[1][4 * 3 + 2],
                0.05f);
    EXPECT_FLOAT_EQ(px[3], 1.0f);  // alpha
    std::remove(path.c_str());
  }
  host::WriteOptions bad;
  bad.compression = "lzw";
  EXPECT_FALSE(host::writeImage(img, dir + "/bad.exr", bad));
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "unknown compression 'lzw'"), 1);
  EXPECT_TRUE(entries().empty());
}

// The header attributes, read back under OpenImageIO's names; the matrices
// are checked against the camera: the centre of a small ball projects
// through worldToNDC to the middle of the ball's pixels, for both built-in
// cameras. TIFF gets the matrices it has a place for.
TEST_F(ImageFiles, HeaderRecordsTheRenderAndTheCameraMatrices) {
  const AtVector ball{0.6f, -0.4f, -0.5f};
  const char* cameras[] = {
      "persp_camera { name cam position 1.5 1 4 look_at 0 0 0 up 0.2 1 0 fov 40 }",
      "ortho_camera { name cam position 1 0.5 4 look_at 0.2 0 0 screen_window_min -1.5 -1 "
      "screen_window_max 1.5 2 }",
  };
  for (const char* camera : cameras) {
    SCOPED_TRACE(camera);
    Session render(false);
    char ballText[160];
    std::snprintf(ballText, sizeof ballText, "sphere { name ball center %g %g %g radius 0.08 shader w }\n",
                  static_cast<double>(ball.x), static_cast<double>(ball.y), static_cast<double>(ball.z));
    ASSERT_TRUE(render.load(std::string("options { xres 80 yres 60 camera cam AA_samples 2 }\n") +
                            camera + "\n" + ballText +
                            "flat { name w color 1 1 1 }\n"
                            "quad_light { name key vertices 4 1 POINT 0 3 0 1 3 0 1 3 1 0 3 1 samples 3 }\n"));
    host::Image img;
    ASSERT_TRUE(host::render(&img));
    img.header.software = "ombrix-render test";
    img.header.sceneFile = "scenes/ball.ass";
    const std::string exr = dir + "/h.exr", tif = dir + "/h.tif";
    ASSERT_TRUE(host::writeImage(img, exr));
    ASSERT_TRUE(host::writeImage(img, tif));

    auto in = OIIO::ImageInput::open(exr);
    ASSERT_TRUE(in);
    const OIIO::ImageSpec spec = in->spec();
    in->close();
    EXPECT_EQ(spec.get_string_attribute("Software"), "ombrix-render test");
    EXPECT_EQ(spec.get_string_attribute("ombrix:scene_file"), "scenes/ball.ass");
    EXPECT_EQ(spec.get_int_attribute("ombrix:AA_samples"), 2);
    EXPECT_EQ(spec.get_int_attribute("ombrix:camera_samples"), 4);
    EXPECT_EQ(spec.get_string_attribute("ombrix:light_samples"), "key 3");
    EXPECT_EQ(spec.get_string_attribute("ombrix:camera"), "cam");
    EXPECT_GT(spec.get_float_attribute("ombrix:render_time"), 0.0f);
    EXPECT_NE(spec.get_string_attribute("DateTime"), "");
    const OIIO::ParamValue* res = spec.find_attribute("ombrix:resolution");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->type().basetype, OIIO::TypeDesc::INT);
    EXPECT_EQ(static_cast<const int*>(res->data())[0], 80);
    EXPECT_EQ(static_cast<const int*>(res->data())[1], 60);
    const std::string description = spec.get_string_attribute("ImageDescription");
    EXPECT_NE(description.find("scenes/ball.ass"), std::string::npos) << description;

    const OIIO::ParamValue* toCamera = spec.find_attribute("worldToCamera", OIIO::TypeMatrix);
    const OIIO::ParamValue* toNDC = spec.find_attribute("worldToNDC", OIIO::TypeMatrix);
    ASSERT_TRUE(toCamera);
    ASSERT_TRUE(toNDC);
    const float* c = static_cast<const float*>(toCamera->data());
    const float* n = static_cast<const float*>(toNDC->data());
    auto apply = [&](const float* m, int col) {
      return ball.x * m[col] + ball.y * m[4 + col] + ball.z * m[8 + col] + m[12 + col];
    };
    EXPECT_GT(apply(c, 2), 0.0f);  // in front of the camera: positive z
    const float w = apply(n, 3);
    const float px = apply(n, 0) / w * 80.0f, py = apply(n, 1) / w * 60.0f;

    // The middle of the ball's pixels.
    double sx = 0, sy = 0, sa = 0;
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < 80; ++x) {
        const float a = img.rgba[(static_cast<size_t>(y) * 80 + x) * 4 + 3];
        sx += a * (x + 0.5);
        sy += a * (y + 0.5);
        sa += a;
      }
    ASSERT_GT(sa, 4.0);
    EXPECT_NEAR(px, sx / sa, 0.3);
    EXPECT_NEAR(py, sy / sa, 0.3);

    auto t = OIIO::ImageInput::open(tif);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->spec().find_attribute("worldtocamera", OIIO::TypeMatrix));
    const OIIO::ParamValue* toScreen = t->spec().find_attribute("worldtoscreen", OIIO::TypeMatrix);
    ASSERT_TRUE(toScreen);
    const float* sc = static_cast<const float*>(toScreen->data());
    const float sw = apply(sc, 3);
    EXPECT_NEAR((apply(sc, 0) / sw + 1.0f) * 40.0f, px, 1e-3);   // -1..1 across
    EXPECT_NEAR((1.0f - apply(sc, 1) / sw) * 30.0f, py, 1e-3);  // y up
    EXPECT_EQ(t->spec().get_string_attribute("Software"), "ombrix-render test");
    t->close();
    std::remove(exr.c_str());
    std::remove(tif.c_str());
  }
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

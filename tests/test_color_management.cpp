// Colour management: textures read from their colour space (plain files,
// .tx files, UDIM sets, alpha), a config file of the test's own with its
// own spaces, display and view, the errors for unknown names and unreadable
// configs, what 8-bit and float outputs hold, and ombrix_map_reader reading
// its maps as before unless asked otherwise.
#include <OpenImageIO/imageio.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host_test_nodes.h"
#include "render_host.h"
#include "test_support.h"

using testing_support::pixel;
using testing_support::Session;

namespace {

// A temporary folder named for these tests.
struct TempDir : testing_support::TempDir {
  TempDir() : testing_support::TempDir("ombrix_colour") {}
};

// The sRGB decoding and a plain power law, from their formulas.
double srgbToLinear(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

bool writeBytes(const std::string& path, int nch, const std::vector<unsigned char>& px);

// A constant 8 x 8 image of 8-bit values (one per channel).
bool writeBytes(const std::string& path, const std::vector<unsigned char>& value) {
  const int n = 8, nch = static_cast<int>(value.size());
  std::vector<unsigned char> px(static_cast<size_t>(n * n * nch));
  for (size_t i = 0; i < px.size(); ++i) px[i] = value[i % value.size()];
  return writeBytes(path, nch, px);
}

// An 8 x 8 grey of `a` in its left (or top) half and `b` in the other.
bool writeHalves(const std::string& path, unsigned char a, unsigned char b, bool top) {
  std::vector<unsigned char> px(8 * 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) px[static_cast<size_t>(y * 8 + x)] = (top ? y : x) < 4 ? a : b;
  return writeBytes(path, 1, px);
}

bool writeBytes(const std::string& path, int nch, const std::vector<unsigned char>& px) {
  const int n = 8;
  auto out = OIIO::ImageOutput::create(path);
  if (!out) return false;
  OIIO::ImageSpec spec(n, n, nch, OIIO::TypeDesc::UINT8);
  if (nch == 4) {
    spec.alpha_channel = 3;
    spec.attribute("oiio:UnassociatedAlpha", 1);  // the bytes as given, colour straight
  }
  if (!out->open(path, spec)) return false;
  const bool ok = out->write_image(OIIO::TypeDesc::UINT8, px.data());
  return out->close() && ok;
}

bool writeFloats(const std::string& path, float value) {
  std::vector<float> px(8 * 8 * 3, value);
  auto out = OIIO::ImageOutput::create(path);
  if (!out) return false;
  if (!out->open(path, OIIO::ImageSpec(8, 8, 3, OIIO::TypeDesc::HALF))) return false;
  const bool ok = out->write_image(OIIO::TypeDesc::FLOAT, px.data());
  return out->close() && ok;
}

AtRGBA lookUp(const std::string& file, const char* space, float u = 0.5f, float v = 0.5f,
              int wrap = AI_TEXTURE_WRAP_PERIODIC) {
  host::ShadingPoint sp;
  sp.sg.u = u;
  sp.sg.v = v;
  AtTextureParams tp;
  AiTextureParamsSetDefaults(&tp);
  tp.wrap_s = tp.wrap_t = wrap;
  return space ? AiTextureAccessColorSpace(&sp.sg, file.c_str(), space, &tp, nullptr)
               : AiTextureAccess(&sp.sg, file.c_str(), &tp, nullptr);
}

// A config of its own: scene-linear "lin", a 2.2 power law "g22", a space
// that halves ("half_lin", a matrix), and CIE XYZ for the chromaticities
// of "lin" (the Rec. 709 primaries).
const char* kConfig = R"(ocio_profile_version: 2

roles:
  scene_linear: lin
  default: lin
  cie_xyz_d65_interchange: xyz

displays:
  Monitor:
    - !<View> {name: Gamma, colorspace: g22}
    - !<View> {name: Raw, colorspace: lin}

colorspaces:
  - !<ColorSpace>
    name: lin
    encoding: scene-linear

  - !<ColorSpace>
    name: g22
    encoding: sdr-video
    from_scene_reference: !<ExponentTransform> {value: [2.2, 2.2, 2.2, 1], direction: inverse}

  - !<ColorSpace>
    name: half_lin
    to_scene_reference: !<MatrixTransform> {matrix: [0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1]}

  - !<ColorSpace>
    name: xyz
    from_scene_reference: !<MatrixTransform> {matrix: [0.4124564, 0.3575761, 0.1804375, 0, 0.2126729, 0.7151522, 0.0721750, 0, 0.0193339, 0.1191920, 0.9503041, 0, 0, 0, 0, 1]}
)";

std::string writeConfig(const TempDir& dir) {
  const std::string path = dir.file("studio.ocio");
  std::ofstream(path) << kConfig;
  return path;
}

const double k128 = srgbToLinear(128.0 / 255.0);  // 0.2158

// ---- textures ---------------------------------------------------------------

// The same 8-bit grey of 128 as a PNG, a .tx made from it and a UDIM set
// reads as its sRGB decoding (0.2158) with "auto", as 0.502 with "linear"
// or "raw", and as before through the call without a colour space; a
// half-float EXR reads bit for bit as it is.
TEST(TextureColorSpace, FilesReadFromTheirSpace) {
  Session s(false);
  TempDir dir;
  ASSERT_TRUE(writeBytes(dir.file("g128.png"), {128, 128, 128}));
  ASSERT_TRUE(writeBytes(dir.file("set.1001.png"), {128}));  // grey, as the set's other tiles
  ASSERT_TRUE(writeHalves(dir.file("set.1002.png"), 64, 32, false));
  ASSERT_TRUE(writeHalves(dir.file("set.1011.png"), 200, 100, true));
  ASSERT_EQ(std::system(("maketx '" + dir.file("g128.png") + "' -o '" + dir.file("g128.tx") +
                         "' > /dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_TRUE(writeFloats(dir.file("f.exr"), 0.3f));
  const std::string set = dir.file("set.<UDIM>.png");

  struct Case {
    std::string file;
    const char* space;
    float u, v;
    double want;
    bool set;
  };
  const Case cases[] = {
      {dir.file("g128.png"), "auto", 0.5f, 0.5f, k128, false},
      {dir.file("g128.png"), "sRGB", 0.5f, 0.5f, k128, false},
      {dir.file("g128.png"), "linear", 0.5f, 0.5f, 128.0 / 255.0, false},
      {dir.file("g128.png"), "raw", 0.5f, 0.5f, 128.0 / 255.0, false},
      {dir.file("g128.png"), nullptr, 0.5f, 0.5f, 128.0 / 255.0, false},
      {dir.file("g128.tx"), "auto", 0.5f, 0.5f, k128, false},
      {dir.file("g128.tx"), "linear", 0.5f, 0.5f, 128.0 / 255.0, false},
      // Each tile of a set, and each half of a tile (v up, the top rows
      // of a tile at its top).
      {set, "auto", 0.5f, 0.5f, k128, true},
      {set, "auto", 1.25f, 0.5f, srgbToLinear(64.0 / 255.0), true},
      {set, "auto", 1.75f, 0.5f, srgbToLinear(32.0 / 255.0), true},
      {set, "auto", 0.5f, 1.75f, srgbToLinear(200.0 / 255.0), true},
      {set, "auto", 0.5f, 1.25f, srgbToLinear(100.0 / 255.0), true},
      {set, "linear", 0.5f, 1.75f, 200.0 / 255.0, true},
      {set, "linear", 0.5f, 1.25f, 100.0 / 255.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + (c.space ? c.space : "(none)") + " at " + std::to_string(c.u) +
                 ", " + std::to_string(c.v));
    for (int wrap : {AI_TEXTURE_WRAP_PERIODIC, AI_TEXTURE_WRAP_BLACK, AI_TEXTURE_WRAP_CLAMP}) {
      if (c.set && wrap == AI_TEXTURE_WRAP_BLACK) continue;  // black outside tile 1001
      const AtRGBA t = lookUp(c.file, c.space, c.u, c.v, wrap);
      EXPECT_NEAR(t.r, c.want, 0.001);
      EXPECT_NEAR(t.b, c.want, 0.001);
      EXPECT_EQ(t.a, 1.0f);
    }
  }
  // A tile missing from the set stays a gap.
  EXPECT_EQ(lookUp(set, "auto", 2.5f, 0.5f).r, 0.0f);

  const AtRGBA plain = lookUp(dir.file("f.exr"), nullptr);
  const AtRGBA automatic = lookUp(dir.file("f.exr"), "auto");
  EXPECT_EQ(std::memcmp(&plain, &automatic, sizeof plain), 0);
  EXPECT_NEAR(plain.r, 0.3f, 1e-3f);  // as near as half holds it
  EXPECT_EQ(s.errors(), 0);
}

// Colour is converted straight, not premultiplied: a half transparent grey
// of 128 reads as 0.2158 times its alpha.
TEST(TextureColorSpace, AlphaStaysAndColourIsConvertedUnpremultiplied) {
  Session s(false);
  TempDir dir;
  ASSERT_TRUE(writeBytes(dir.file("a.png"), {128, 128, 128, 128}));
  const AtRGBA t = lookUp(dir.file("a.png"), "auto");
  const double alpha = 128.0 / 255.0;
  EXPECT_NEAR(t.a, alpha, 1e-3);
  EXPECT_NEAR(t.r, k128 * alpha, 1e-3);
  EXPECT_NEAR(t.g, k128 * alpha, 1e-3);
}

// The config of options.color_config: its own spaces convert as their
// transforms say, and its rendering space is its scene_linear.
TEST(TextureColorSpace, ConfigSpacesConvertAsTheirTransforms) {
  Session s(false);
  TempDir dir;
  AiNodeSetStr(AiUniverseGetOptions(), "color_config", writeConfig(dir).c_str());
  ASSERT_TRUE(writeBytes(dir.file("g.png"), {128, 128, 128}));
  ASSERT_TRUE(writeFloats(dir.file("f.exr"), 0.8f));
  const double v = 128.0 / 255.0;
  EXPECT_NEAR(lookUp(dir.file("g.png"), "g22").r, std::pow(v, 2.2), 1e-3);
  EXPECT_NEAR(lookUp(dir.file("f.exr"), "half_lin").r, 0.4, 1e-3);
  EXPECT_NEAR(lookUp(dir.file("f.exr"), "lin").r, 0.8, 1e-3);  // already the rendering space
  EXPECT_EQ(s.errors(), 0);
  EXPECT_NE(host::colorSummary().find("rendering space 'lin'"), std::string::npos)
      << host::colorSummary();
}

// Names the config does not have, and configs that cannot be read, each
// fail the render with one error that says which.
TEST(TextureColorSpace, UnknownNamesAndUnreadableConfigsFailTheRender) {
  TempDir dir;
  const std::string config = writeConfig(dir);
  const std::string bad = dir.file("bad.ocio");
  std::ofstream(bad) << "ocio_profile_version: 2\nroles: [this is : not\n";
  ASSERT_TRUE(writeBytes(dir.file("g.png"), {128, 128, 128}));
  struct Case {
    const char* what;
    std::string options, image;
    std::vector<std::string> said;  // all in the one error
  };
  const Case cases[] = {
      {"unknown space", "color_config \"" + config + "\"", "color_space nope",
       {"tex", "color_space", "'nope'", "g22", "half_lin"}},
      {"unknown space, built-in config", "", "color_space nope",
       {"tex", "color_space", "'nope'", "sRGB", "linear"}},
      {"auto with a config without sRGB", "color_config \"" + config + "\"", "",
       {"g.png", "no sRGB space", "g22"}},
      {"missing config", "color_config \"" + dir.file("none.ocio") + "\"", "",
       {"none.ocio", "No such file"}},
      {"malformed config", "color_config \"" + bad + "\"", "", {"bad.ocio", "yaml"}},
      {"unknown display", "color_config \"" + config + "\" output_display Nope", "",
       {"unknown display 'Nope'", "Monitor"}},
      {"unknown view", "output_view Film", "", {"unknown view 'Film'", "sRGB", "Standard, Raw"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(false);
    ASSERT_TRUE(s.load("options { xres 4 yres 4 camera cam " + c.options + " }\n" +
                       "ortho_camera { name cam position 0 0 5 look_at 0 0 0 }\n"
                       "image { name tex filename \"" + dir.file("g.png") + "\" " + c.image +
                       " }\n" + host_test::quad("q", -2, -2, 2, 2, 0, "tex")));
    host::Image img;
    EXPECT_FALSE(host::render(&img));
    ASSERT_EQ(s.errors(), 1);
    for (const auto& m : s.messages)
      if (m.severity == AI_SEVERITY_ERROR) {
        for (const std::string& word : c.said)
          EXPECT_NE(m.text.find(word), std::string::npos) << m.text;
      }
  }
}

// ---- outputs ----------------------------------------------------------------

host::Image grey(float value) {
  host::Image img;
  img.width = img.height = 2;
  img.rgba.assign(16, value);
  for (int p = 0; p < 4; ++p) img.rgba[p * 4 + 3] = 1.0f;
  return img;
}

int firstByte(const std::string& path) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) return -1;
  unsigned char px[16];
  in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, px);
  return px[0];
}

// A linear 0.2158 is 128 in an sRGB PNG; through the config's display and
// view it is what that view's transform makes of it. Float files stay
// linear and say which space they hold.
TEST(OutputColorSpace, EightBitFilesGoThroughTheDisplayFloatFilesStayLinear) {
  TempDir dir;
  {
    Session s(false);
    ASSERT_TRUE(host::writeImage(grey(static_cast<float>(k128)), dir.file("a.png")));
    EXPECT_EQ(firstByte(dir.file("a.png")), 128);
    host::WriteOptions raw;
    raw.view = "Raw";
    ASSERT_TRUE(host::writeImage(grey(0.5f), dir.file("raw.png"), raw));
    EXPECT_EQ(firstByte(dir.file("raw.png")), 128);
    ASSERT_TRUE(host::writeImage(grey(0.5f), dir.file("a.exr")));
    ASSERT_TRUE(host::writeImage(grey(0.5f), dir.file("a.tif")));
    ASSERT_TRUE(host::writeImage(grey(0.5f), dir.file("a.hdr")));
    auto exr = OIIO::ImageInput::open(dir.file("a.exr"));
    ASSERT_TRUE(exr);
    EXPECT_EQ(exr->spec().get_string_attribute("oiio:ColorSpace"), "linear");
    const OIIO::ParamValue* xy = exr->spec().find_attribute("chromaticities");
    ASSERT_TRUE(xy);
    EXPECT_FLOAT_EQ(static_cast<const float*>(xy->data())[0], 0.64f);
    EXPECT_FLOAT_EQ(static_cast<const float*>(xy->data())[7], 0.3290f);
    auto hdr = OIIO::ImageInput::open(dir.file("a.hdr"));
    ASSERT_TRUE(hdr);
    EXPECT_EQ(hdr->spec().get_string_attribute("oiio:ColorSpace"), "linear");
    // TIFF has no place for the space: its pixels are the linear values.
    auto tif = OIIO::ImageInput::open(dir.file("a.tif"));
    ASSERT_TRUE(tif);
    float px[16];
    ASSERT_TRUE(tif->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, px));
    EXPECT_EQ(tif->spec().format, OIIO::TypeDesc::FLOAT);
    EXPECT_EQ(px[0], 0.5f);
    EXPECT_EQ(s.errors(), 0);
  }
  {
    Session s(false);
    AiNodeSetStr(AiUniverseGetOptions(), "color_config", writeConfig(dir).c_str());
    ASSERT_TRUE(host::writeImage(grey(static_cast<float>(k128)), dir.file("g.png")));
    EXPECT_EQ(firstByte(dir.file("g.png")),
              static_cast<int>(std::lround(255.0 * std::pow(k128, 1.0 / 2.2))));
    host::WriteOptions bad;
    bad.display = "Nope";
    EXPECT_FALSE(host::writeImage(grey(0.5f), dir.file("bad.png"), bad));
    EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "unknown display 'Nope'"), 1);
    ASSERT_TRUE(host::writeImage(grey(0.5f), dir.file("g.exr")));
    auto exr = OIIO::ImageInput::open(dir.file("g.exr"));
    ASSERT_TRUE(exr);
    EXPECT_EQ(exr->spec().get_string_attribute("oiio:ColorSpace"), "lin");
    // The rendering space's primaries, found through the config's XYZ.
    const OIIO::ParamValue* xy = exr->spec().find_attribute("chromaticities");
    ASSERT_TRUE(xy);
    const float* f = static_cast<const float*>(xy->data());
    const float rec709[8] = {0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(f[i], rec709[i], 2e-4f) << i;
  }
}

// ---- ombrix_map_reader ----------------------------------------------------------

// By default the light map's values are read as they are, exactly as the
// call without a colour space reads them; color_space asks for a space.
TEST(MapReaderColorSpace, ReadsAsBeforeUnlessAsked) {
  Session s;
  TempDir dir;
  ASSERT_TRUE(writeBytes(dir.file("lightmap_wall.png"), {128, 128, 128}));
  ASSERT_TRUE(s.load(host_test::quad("wall", 0, 0, 1, 1, 0, "reader") +
                     "ombrix_map_reader { name reader map_directory \"" + dir.file("") +
                     "\" file_extension png }\n"));
  AtNode* reader = AiNodeLookUpByName("reader");
  auto shade = [&] {
    host::ShadingPoint sp;
    sp.sg.Op = AiNodeLookUpByName("wall");
    sp.sg.u = sp.sg.v = 0.5f;
    AiShaderEvaluate(reader, &sp.sg);
    return sp.sg.out.RGB;
  };
  ASSERT_TRUE(host::prepareScene());
  const AtRGBA before = lookUp(dir.file("lightmap_wall.png"), nullptr);
  EXPECT_EQ(shade().r, before.r);
  EXPECT_NEAR(shade().r, 128.0 / 255.0, 1e-4);
  AiNodeSetStr(reader, "color_space", "auto");
  ASSERT_TRUE(host::prepareScene());
  EXPECT_NEAR(shade().g, k128, 1e-3);
  AiNodeSetStr(reader, "color_space", "nope");
  host::prepareScene();
  EXPECT_EQ(s.count(AI_SEVERITY_ERROR, "reader: color_space: unknown colour space 'nope'"), 1);
}

}  // namespace

// ombrix_map_reader: the light-map path written on every shape, an existing
// parameter kept and overwritten, black without a path, and a render of two
// shapes with their own maps.
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "host_test_nodes.h"
#include "ombrix_map_reader.h"
#include "test_support.h"

using testing_support::pixel;
using testing_support::Session;

namespace {

// The sphere's name holds a space, so the tests see that a shape name goes into the path
// unaltered. There is no camera or options block here, because the tests using these shapes
// prepare the scene or call the shader directly and do not render.
const char* kShapes = R"(
polymesh { name ground nsides 1 1 UINT 3 vidxs 3 1 UINT 0 1 2 vlist 3 1 POINT 0 0 0 1 0 0 0 1 0 }
sphere { name "ball 2" center 0 0 -3 }
)";

// Gives "(none)" both for a missing node and for a missing parameter, so a failed string
// comparison prints readable text. The parameter is looked up before it is read, so AiNodeGetStr
// runs only on a node that has it.
const char* lightmapOf(const char* shape) {
  AtNode* n = AiNodeLookUpByName(shape);
  return n && AiNodeLookUpUserParameter(n, "lightmap_file") ? AiNodeGetStr(n, "lightmap_file")
                                                            : "(none)";
}

TEST(MapReader, EveryShapeGetsItsPathComposedFromTheParameters) {
  Session s;
  ASSERT_TRUE(s.load(std::string(kShapes) + "ombrix_map_reader { name reader }\n"));
  AtNode* reader = AiNodeLookUpByName("reader");
  struct Case {
    const char *directory, *prefix, *extension;
    const char *ground, *ball;
  };
  // The path is plain concatenation: directory, prefix, "_", shape name, ".", extension. No slash
  // is supplied, so "maps" and "lightmap" join to "mapslightmap_ground.tx", and an empty prefix or
  // extension still leaves its "_" or "." in place.
  const Case cases[] = {
      {"", "lightmap", "tx", "lightmap_ground.tx", "lightmap_ball 2.tx"},  // the defaults
      {"/maps/", "lightmap", "tx", "/maps/lightmap_ground.tx", "/maps/lightmap_ball 2.tx"},
      {"maps", "lightmap", "tx", "mapslightmap_ground.tx", "mapslightmap_ball 2.tx"},
      {"", "lightmap", "", "lightmap_ground.", "lightmap_ball 2."},
      {"a/b/", "", "exr", "a/b/_ground.exr", "a/b/_ball 2.exr"},
  };
  // All rows share one reader and the same shapes. From the second row on the parameter already
  // exists with the previous row's path, so a row passes only if the new path replaces the old
  // one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ground);
    AiNodeSetStr(reader, "map_directory", c.directory);
    AiNodeSetStr(reader, "file_prefix", c.prefix);
    AiNodeSetStr(reader, "file_extension", c.extension);
    ASSERT_TRUE(host::prepareScene());  // every pass runs Update again
    EXPECT_STREQ(lightmapOf("ground"), c.ground);
    EXPECT_STREQ(lightmapOf("ball 2"), c.ball);
    EXPECT_EQ(ombrix::lightmapNaming(c.directory, c.prefix, c.extension).pathFor("ground"),
              c.ground);
  }
  const AtUserParamEntry* e = AiNodeLookUpUserParameter(AiNodeLookUpByName("ground"),
                                                        "lightmap_file");
  EXPECT_EQ(AiUserParamGetType(e), AI_TYPE_STRING);
  // The test never clears the messages between rows, so the repeated passes over shapes that
  // already have the parameter must stay silent too.
  EXPECT_EQ(s.warnings() + s.errors(), 0) << "declared twice";
}

TEST(MapReader, AParameterAlreadyOnTheShapeIsKeptAndOverwritten) {
  Session s;
  ASSERT_TRUE(s.load(std::string(kShapes) +
                     host_test::quad("wall", 0, 0, 1, 1, -1, "",
                                     "declare lightmap_file constant STRING"
                                     " lightmap_file \"old.tx\"") +
                     "ombrix_map_reader { name reader map_directory \"maps/\" }\n"));
  AtNode* wall = AiNodeLookUpByName("wall");
  const AtUserParamEntry* before = AiNodeLookUpUserParameter(wall, "lightmap_file");
  ASSERT_NE(before, nullptr);
  ASSERT_TRUE(host::prepareScene());
  // Comparing the entry's address shows that the existing declaration was kept. The value alone
  // could not tell this from a parameter that was removed and declared again.
  EXPECT_EQ(AiNodeLookUpUserParameter(wall, "lightmap_file"), before);
  EXPECT_STREQ(lightmapOf("wall"), "maps/lightmap_wall.tx");
  EXPECT_STREQ(lightmapOf("ground"), "maps/lightmap_ground.tx");
  EXPECT_EQ(s.count(AI_SEVERITY_WARNING, "lightmap_file"), 0);
}

TEST(MapReader, NoPathShadesBlackWithoutATextureAccess) {
  Session s;
  ASSERT_TRUE(s.load(std::string(kShapes) + "ombrix_map_reader { name reader }\n"));
  // The order matters: Update has to write the paths first, and only then is the late sphere made
  // and the ball's path emptied. Preparing the scene again after that would give both of them a
  // path and spoil the cases.
  ASSERT_TRUE(host::prepareScene());
  AtNode* reader = AiNodeLookUpByName("reader");
  AtNode* ground = AiNodeLookUpByName("ground");
  AtNode* late = AiNode("sphere");  // made after Update: no parameter
  AiNodeSetStr(AiNodeLookUpByName("ball 2"), "lightmap_file", "");

  struct Case {
    const char* what;
    AtNode* object;
    bool accessed;  // a missing file reaches the texture access, which reports it
  };
  const Case cases[] = {
      {"empty path", AiNodeLookUpByName("ball 2"), false},
      {"no parameter", late, false},
      {"no object", nullptr, false},
      {"a path to no file", ground, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::ShadingPoint sp;
    sp.sg.Op = c.object;
    sp.sg.u = sp.sg.v = 0.5f;
    // Grey is put in the output beforehand so that black can only come from the shader writing it.
    sp.sg.out.RGB = AtRGB{0.3f, 0.3f, 0.3f};
    s.messages.clear();
    AiShaderEvaluate(reader, &sp.sg);
    EXPECT_TRUE(sp.sg.out.RGB == AI_RGB_BLACK);
    // An error message is the sign of a texture access. The ground's path names a file that does
    // not exist, so it must report one, while the other three cases must turn black silently.
    EXPECT_EQ(s.errors() > 0, c.accessed);
  }
}

// A scratch folder with a mip-mapped texture per shape.
class LightMaps : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/ombrix_lightmaps_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty folder, so the files go first.
    if (DIR* d = opendir(dir.c_str())) {
      while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") std::remove((dir + "/" + n).c_str());
      }
      closedir(d);
    }
    rmdir(dir.c_str());
  }
  // A solid-coloured 16 x 16 map made into a .tx file.
  void makeMap(const std::string& file, AtRGB c) {
    OIIO::ImageBuf src(OIIO::ImageSpec(16, 16, 3, OIIO::TypeDesc::FLOAT));
    const float value[3] = {c.r, c.g, c.b};
    ASSERT_TRUE(OIIO::ImageBufAlgo::fill(src, value));
    OIIO::ImageSpec config;
    ASSERT_TRUE(OIIO::ImageBufAlgo::make_texture(OIIO::ImageBufAlgo::MakeTxTexture, src,
                                                 dir + "/" + file, config))
        << OIIO::geterror();
  }
  std::string dir;
};

TEST_F(LightMaps, EachShapeShowsItsOwnMap) {
  const AtRGB leftColour{0.8f, 0.1f, 0.1f}, rightColour{0.1f, 0.2f, 0.9f};
  makeMap("lm_left.tx", leftColour);
  makeMap("lm_right.tx", rightColour);

  Session s;
  // The quads meet at x = 0 in front of the camera. The directory ends in a slash and the prefix
  // is lm, so the quad named left resolves to the lm_left.tx made above. Solid maps give the same
  // colour at any texture coordinate or mip level.
  ASSERT_TRUE(s.load("options { xres 8 yres 8 camera cam }\n"
                     "ortho_camera { name cam position 0 0 5 look_at 0 0 0 }\n"
                     "ombrix_map_reader { name reader map_directory \"" + dir + "/\""
                     " file_prefix lm }\n" +
                     host_test::quad("left", -1, -1, 0, 1, 0, "reader") +
                     host_test::quad("right", 0, -1, 1, 1, 0, "reader")));
  host::Image img;
  ASSERT_TRUE(host::render(&img));
  EXPECT_EQ(s.errors(), 0);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const AtRGBA p = pixel(img, x, y);
      // With 8 columns, x 0 to 3 belong to the left quad and 4 to 7 to the right one.
      const AtRGB want = x < img.width / 2 ? leftColour : rightColour;
      EXPECT_NEAR(p.r, want.r, 2e-3f) << x << "," << y;
      EXPECT_NEAR(p.g, want.g, 2e-3f) << x << "," << y;
      EXPECT_NEAR(p.b, want.b, 2e-3f) << x << "," << y;
    }
}

}  // namespace

// The command-line renderer, run as a separate process on small scenes.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using testing_support::CommandResult;
using testing_support::contains;
using testing_support::exists;

// The renderer with `args`, after the environment assignments in `env`.
CommandResult run(const std::string& args, const std::string& env = "") {
  return testing_support::runCommand(env + (env.empty() ? "" : " ") + OMBRIX_RENDER_EXE + " " +
                                     args);
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ombrix_cli_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const std::string& f : files()) std::remove((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir_.c_str())) {
      while (const dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
          out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }
  std::string dir_;
};

const char* kScene = R"(# a red ball
options { xres 32 yres 24 camera cam }
persp_camera { name cam position 0 0 5 look_at 0 0 0 fov 30 }
sphere { name ball radius 1 shader red }
flat { name red color 1 0 0 }
)";

// The same ball shaded by the uber shader, which registers output channels.
const char* kUberScene = R"(options { xres 16 yres 12 camera cam }
persp_camera { name cam position 0 0 5 look_at 0 0 0 fov 30 }
distant_light { name sun direction 0 0 -1 }
sphere { name ball radius 1 shader surf }
ombrix_uber { name surf r_scale 0 }
)";

// The ball with a texture whose file does not exist.
const char* kMissingTextureScene = R"(options { xres 8 yres 8 camera cam }
persp_camera { name cam position 0 0 5 look_at 0 0 0 fov 30 }
image { name tex filename "missing.png" }
sphere { name ball radius 1 shader tex }
)";

// Each row: a command line ({S} the ball scene, {U} the uber scene, {O} an
// output in the test folder), its exit code, a text the run prints, a text
// it must not print, and whether the output file exists afterwards.
TEST_F(Cli, CommandLinesExitCodesAndEffects) {
  const std::string ball = write("s.ass", kScene);
  const std::string uber = write("u.ass", kUberScene);
  const std::string lost = write("t.ass", kMissingTextureScene);
  write("typo.ass", std::string(kScene) + "ombrix_ubr { name typo }\n");
  ASSERT_EQ(std::system(("gzip -c " + ball + " > " + path("s.ass.gz")).c_str()), 0);
  write("bad.ass.gz", "not compressed at all, and not a scene either {");
  const struct {
    std::string args;
    int code;
    const char* says;
    const char* saysNot;
    bool written;
  } cases[] = {
      {"--help", 0, "Usage: ombrix-render", "", false},
      {"-h", 0, "-as N", "", false},
      {"--version", 0, "ombrix-render 0.", "ERROR", false},
      {"--bogus", 2, "Invalid option \"--bogus\"", "", false},
      {"", 2, "no scene file", "", false},
      {"{S}", 2, "no output", "", false},
      {"{S} -o " + path("x.nosuchformat"), 2, "unknown image format", "", false},
      {"{S} -o {O} -r 10", 2, "Missing parameter 2 from option \"-r\"", "", false},
      {"{S} -o {O} --aa 0", 2, "--aa: '0' is not an integer of at least 1", "", false},
      {"{S} -o {O} -as 0", 2, "-as: '0' is not an integer of at least 1", "", false},
      {"{S} -o {O} -bs 0", 2, "-bs: '0'", "", false},
      {"{S} -o {O} -t many", 2, "'many'", "", false},
      {"{S} -o {O} -r 10 99999999999", 2, "'99999999999'", "", false},
      {"{S} {S} -o {O}", 2, "more than one scene", "", false},
      {"-i {S} {S} -o {O}", 2, "more than one scene", "", false},
      {"{S} -o {O} -v 9", 2, "level '9' is not one of 0, 1, 2, 3, 4", "", false},
      {"{S} -o {O} -set red.color", 2, "NODE.PARAM VALUE", "", false},
      // Channel names are checked once the shaders have registered theirs,
      // before anything is traced: the known names are listed.
      {"{U} -o {O} --aov Arnold_Direct_Diffuse,no_such_channel", 2,
       "no output channel named 'no_such_channel' (channels: Arnold_Direct_Diffuse,",
       "samples per pixel",
       false},
      // Habitual spellings, and the level after -v not taken for a scene.
      {"-v 2 -i {S} -o {O} -as 2 -bs 8", 0, "2x2 samples per pixel", "DEBUG", true},
      {"{S} -o {O} -v 3 -bs 8", 0, "12 buckets", "DEBUG", true},
      {"{S} -o {O} -v 4", 0, "DEBUG", "", true},
      {"{S} -o {O} -v", 0, "DEBUG", "", true},
      {"{S} -v -o {O}", 0, "DEBUG", "", true},
      {"{S} -o {O} -v 1", 0, "finished", "INFO", true},
      {"{S} -o {O} -q", 0, "", "finished", true},
      {"{S} -o {O} -v 0 --set nobody.color=1", 1, "ERROR", "", false},
      // An error ends the run before anything is written, unless
      // abort_on_error is off; the closing line names the first error.
      {"{T} -o {O}", 1, "FAILED in", "wrote", false},
      {"{T} -o {O}", 1,
       "with 1 error and 0 warnings; the first error: [image 'tex'] texture: cannot read "
       "'missing.png': not found (looked for missing.png, ",
       "", false},
      {"{T} -o {O} -q", 1, "[image 'tex'] texture: cannot read", "FAILED", false},
      {"{T} -o {O} --no-abort-on-error", 0, "finished in", "FAILED", true},
      {"{T} -o {O} --set options.abort_on_error=off", 0, "with 1 error", "", true},
      {"{T} -o {O} --set options.abort_on_error=off --abort-on-error", 1, "FAILED", "", false},
      {"{D} -o {O}", 1, "unknown node type 'ombrix_ubr'", "", false},
      {"{D} -o {O} --no-abort-on-error", 0, "finished", "", true},
      // The camera, the scene from standard input or through gzip.
      {"{S} -o {O} -c cam", 0, "finished", "", true},
      {"{S} -o {O} -c nope", 1, "-c 'nope': the scene has no node of that name", "", false},
      {"{S} -o {O} -c ball", 1, "-c 'ball': that node is not a camera", "", false},
      {"- -o {O} < {S}", 0, "finished", "ERROR", true},
      {"-i - -o {O} < {S}", 0, "finished", "ERROR", true},
      {"{S}.gz -o {O}", 0, "finished", "ERROR", true},
      {"{B} -o {O}", 1, "bad.ass.gz", "", false},
      {"{S} -o {O} --info options", 0, "xres", "", false},
  };
  for (const auto& c : cases) {
    std::string args = c.args;
    for (const auto& sub : {std::make_pair(std::string("{S}"), ball),
                            std::make_pair(std::string("{U}"), uber),
                            std::make_pair(std::string("{T}"), lost),
                            std::make_pair(std::string("{D}"), path("typo.ass")),
                            std::make_pair(std::string("{B}"), path("bad.ass.gz")),
                            std::make_pair(std::string("{O}"), path("out.exr"))})
      for (size_t at; (at = args.find(sub.first)) != std::string::npos;)
        args.replace(at, sub.first.size(), sub.second);
    SCOPED_TRACE(args);
    std::remove(path("out.exr").c_str());
    CommandResult r = run(args);
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_TRUE(contains(r.output, c.says)) << r.output;
    if (*c.saysNot) {
      EXPECT_FALSE(contains(r.output, c.saysNot)) << r.output;
    }
    EXPECT_EQ(exists(path("out.exr")), c.written);
  }
}

// -set NODE.PARAM VALUE is --set NODE.PARAM=VALUE; both apply in order.
TEST_F(Cli, SetInTwoWordsAndInOne) {
  const std::string scene = write("s.ass", kScene);
  CommandResult r = run(scene + " -o " + path("a.exr") +
                 " -set red.color \"0 0 1\" --set options.xres=8 -set options.yres 6");
  ASSERT_EQ(r.code, 0) << r.output;
  auto in = OIIO::ImageInput::open(path("a.exr"));
  ASSERT_TRUE(in);
  ASSERT_EQ(in->spec().width, 8);
  ASSERT_EQ(in->spec().height, 6);
  std::vector<float> px(8 * 6 * 4);
  ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, px.data()));
  const float* centre = &px[(3 * 8 + 4) * 4];
  EXPECT_FLOAT_EQ(centre[0], 0.0f);
  EXPECT_FLOAT_EQ(centre[2], 1.0f);
}

TEST_F(Cli, MissingSceneAndSyntaxErrorsFailNamingFileAndLine) {
  CommandResult missing = run(path("absent.ass") + " -o " + path("out.exr"));
  EXPECT_NE(missing.code, 0);
  EXPECT_TRUE(contains(missing.output, path("absent.ass"))) << missing.output;

  const std::string scene = write("broken.ass", "options {\n  xres 32\n  yres twenty\n}\n");
  CommandResult broken = run(scene + " -o " + path("out.exr"));
  EXPECT_NE(broken.code, 0);
  EXPECT_TRUE(contains(broken.output, scene + ":3:")) << broken.output;
  EXPECT_TRUE(contains(broken.output, "1 error")) << broken.output;
  EXPECT_FALSE(exists(path("out.exr")));
}

// Finds the plug-in through the lib folder beside bin, without -l.
TEST_F(Cli, InfoListsBuiltInAndDefaultPluginTypes) {
  CommandResult r = run("--info");
  ASSERT_EQ(r.code, 0) << r.output;
  for (const char* type : {"options", "persp_camera", "polymesh", "flat", "ombrix_uber",
                           "ombrix_mix", "ombrix_bake", "testshader"})
    EXPECT_TRUE(contains(r.output, type)) << type;
  EXPECT_TRUE(contains(r.output, "ombrix_shaders.so"));

  // The same library again through the search path and -l: loaded once.
  const std::string again = run("--info -l " OMBRIX_PLUGIN_FILE " -l " OMBRIX_PLUGIN_DIR,
                                "OMBRIX_PLUGIN_PATH=" OMBRIX_PLUGIN_DIR)
                                .output;
  EXPECT_FALSE(contains(again, "already registered")) << again;
  EXPECT_FALSE(contains(again, "ERROR")) << again;
}

// --info and -v 3 name the colour config in use; --display and --view pick
// the display of 8-bit outputs, and an unknown one fails before tracing.
TEST_F(Cli, ColourConfigIsNamedAndDisplayChosen) {
  const std::string config = write("studio.ocio", R"(ocio_profile_version: 2
roles: {scene_linear: lin, default: lin}
displays:
  Monitor:
    - !<View> {name: Gamma, colorspace: g22}
colorspaces:
  - !<ColorSpace> {name: lin}
  - !<ColorSpace>
    name: g22
    from_scene_reference: !<ExponentTransform> {value: [2.2, 2.2, 2.2, 1], direction: inverse}
)");
  const CommandResult builtin = run("--info");
  EXPECT_TRUE(contains(builtin.output, "colour: OpenImageIO's built-in spaces")) << builtin.output;
  const CommandResult env = run("--info", "OCIO=" + config);
  EXPECT_TRUE(contains(env.output, "config '" + config + "' (from $OCIO), rendering space 'lin'"))
      << env.output;
  const std::string scene = write("s.ass", kScene);
  const CommandResult verbose =
      run(scene + " -v 3 --display Monitor --view Gamma -o " + path("a.png"), "OCIO=" + config);
  EXPECT_EQ(verbose.code, 0) << verbose.output;
  EXPECT_TRUE(contains(verbose.output, "display 'Monitor', view 'Gamma'")) << verbose.output;
  const CommandResult bad = run(scene + " --display Nope -o " + path("b.png"));
  EXPECT_EQ(bad.code, 1) << bad.output;
  EXPECT_TRUE(contains(bad.output, "unknown display 'Nope' (the built-in colour config has: sRGB)"))
      << bad.output;
  EXPECT_FALSE(exists(path("b.png")));
}

// OpenImageIO and its few hundred libraries take far longer to load than a
// small render runs: the renderer loads them only for textures and image
// formats other than EXR (which it writes with OpenEXR).
TEST_F(Cli, ImageLibraryIsLoadedOnlyForTexturesAndOtherFormats) {
  auto loadsIt = [](const CommandResult& r) {
    return contains(r.output, "libOpenImageIO.so");
  };
  const CommandResult info = run("--info", "LD_DEBUG=files");
  ASSERT_EQ(info.code, 0) << info.output;
  ASSERT_TRUE(contains(info.output, "ombrix_shaders.so")) << "no loader trace";
  EXPECT_FALSE(loadsIt(info));

  const std::string scene = write("s.ass", kScene);
  const CommandResult exr = run(scene + " -o " + path("a.exr"), "LD_DEBUG=files");
  ASSERT_EQ(exr.code, 0) << exr.output;
  EXPECT_FALSE(loadsIt(exr));
  EXPECT_TRUE(exists(path("a.exr")));
  const CommandResult png = run(scene + " -o " + path("a.png"), "LD_DEBUG=files");
  ASSERT_EQ(png.code, 0) << png.output;
  EXPECT_TRUE(loadsIt(png));
  EXPECT_TRUE(exists(path("a.png")));
}

TEST_F(Cli, InfoOfOneTypeShowsParametersDefaultsAndMetadata) {
  CommandResult r = run("--info options");
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "xres"));
  EXPECT_TRUE(contains(r.output, "320"));
  EXPECT_TRUE(contains(r.output, "min=1"));
  EXPECT_TRUE(contains(r.output, "{box, gaussian}"));

  CommandResult unknown = run("--info no_such_type");
  EXPECT_NE(unknown.code, 0);
  EXPECT_TRUE(contains(unknown.output, "no_such_type"));
}

// Needs the rendering half of the host.
TEST_F(Cli, RendersExrAndPngWithOverrides) {
  const std::string scene = write("s.ass", kScene);
  CommandResult r = run(scene + " -o " + path("a.exr") + " -o " + path("a.png") +
                 " -r 16 12 --aa 1 -t 2 -q --set red.color=\"0 1 0\" --set options.xres=99");
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_FALSE(contains(r.output, "INFO")) << r.output;  // -q
  ASSERT_TRUE(exists(path("a.png")));

  auto in = OIIO::ImageInput::open(path("a.exr"));
  ASSERT_TRUE(in);
  const OIIO::ImageSpec& spec = in->spec();
  EXPECT_EQ(spec.width, 16);  // -r applies after --set
  EXPECT_EQ(spec.height, 12);
  ASSERT_EQ(spec.nchannels, 4);
  EXPECT_EQ(spec.format, OIIO::TypeDesc::FLOAT);
  std::vector<float> px(static_cast<size_t>(16 * 12 * 4));
  ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, px.data()));
  in->close();
  const float* centre = &px[(6 * 16 + 8) * 4];
  EXPECT_FLOAT_EQ(centre[0], 0.0f);
  EXPECT_FLOAT_EQ(centre[1], 1.0f);  // --set changed the colour
  EXPECT_FLOAT_EQ(centre[3], 1.0f);
  EXPECT_FLOAT_EQ(px[3], 0.0f);  // a corner misses the ball

  CommandResult set =
      run(scene + " -o " + path("b.exr") + " --set options.xres=8 --set options.yres=6");
  ASSERT_EQ(set.code, 0) << set.output;
  auto b = OIIO::ImageInput::open(path("b.exr"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->spec().width, 8);
}

// A render stopped by an error leaves the outputs that were there as they
// were, a streamed EXR included, and no temporary file; with
// abort_on_error off they are replaced.
TEST_F(Cli, ARenderStoppedByAnErrorLeavesExistingOutputsAlone) {
  const std::string scene = write("t.ass", kMissingTextureScene);
  const std::string exr = write("out.exr", "old exr"), png = write("out.png", "old png");
  CommandResult r = run(scene + " -o " + exr + " -o " + png);
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_EQ(testing_support::readFile(exr), "old exr");
  EXPECT_EQ(testing_support::readFile(png), "old png");
  std::vector<std::string> left = files();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"out.exr", "out.png", "t.ass"}));
  r = run(scene + " -o " + exr + " -o " + png + " --no-abort-on-error");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(testing_support::readFile(exr), "old exr");
  EXPECT_NE(testing_support::readFile(png), "old png");
}

// Relative texture and OBJ paths: as given (from the working folder), then
// along the search path options (relative entries from the scene's
// folder), then in the scene's folder; an error lists where it looked.
TEST_F(Cli, RelativeInputPathsAreLookedForBesideTheSceneAndAlongTheSearchPaths) {
  ASSERT_EQ(mkdir(path("scene").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("scene/meshes").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("scene/maps").c_str(), 0755), 0);
  {
    auto out = OIIO::ImageOutput::create(path("scene/maps/green.png"));
    ASSERT_TRUE(out);
    const OIIO::ImageSpec spec(2, 2, 3, OIIO::TypeDesc::UINT8);
    const unsigned char green[12] = {0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0};
    ASSERT_TRUE(out->open(path("scene/maps/green.png"), spec) &&
                out->write_image(OIIO::TypeDesc::UINT8, green) && out->close());
  }
  write("scene/meshes/quad.obj",
        "v -1 -1 0\nv 1 -1 0\nv 1 1 0\nv -1 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
        "f 1/1 2/2 3/3 4/4\n");
  write("scene/beside.png", testing_support::readFile(path("scene/maps/green.png")));
  auto scene = [&](const std::string& options, const std::string& texture) {
    return write("scene/s.ass",
                 "options { xres 4 yres 4 camera cam " + options + " }\n"
                 "ortho_camera { name cam position 0 0 5 look_at 0 0 0 }\n"
                 "image { name tex filename \"" + texture + "\" }\n"
                 "polymesh { name quad filename \"quad.obj\" shader tex }\n");
  };
  const std::string elsewhere = "cd / && ";
  auto render = [&](const std::string& s) {
    return testing_support::runCommand(elsewhere + OMBRIX_RENDER_EXE + " " + s + " -o " +
                                       path("out.exr"));
  };
  // Both found: the mesh along procedural_searchpath, the texture along
  // texture_searchpath (an absolute entry and a relative one).
  CommandResult r = render(scene("procedural_searchpath \"nowhere:meshes\" texture_searchpath \"" +
                                     path("none") + ":maps\"",
                                 "green.png"));
  EXPECT_EQ(r.code, 0) << r.output;
  auto in = OIIO::ImageInput::open(path("out.exr"));
  ASSERT_TRUE(in);
  float px[4 * 4 * 4];
  ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, px));
  EXPECT_NEAR(px[(2 * 4 + 2) * 4 + 1], 1.0f, 1e-6f);  // green
  EXPECT_NEAR(px[(2 * 4 + 2) * 4 + 0], 0.0f, 1e-6f);
  // In the scene's folder without any search path.
  r = render(scene("procedural_searchpath \"meshes\"", "beside.png"));
  EXPECT_EQ(r.code, 0) << r.output;
  // Not found: the error lists the places, in order.
  r = render(scene("", "green.png"));
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_TRUE(contains(r.output, "polymesh 'quad': cannot read OBJ file 'quad.obj': not found "
                                 "(looked for quad.obj, " + path("scene") + "/quad.obj)"))
      << r.output;
  r = render(scene("procedural_searchpath \"meshes\" texture_searchpath \"a:/b\"", "green.png"));
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_TRUE(contains(r.output, "texture: cannot read 'green.png': not found (looked for "
                                 "green.png, " + path("scene") + "/a/green.png, /b/green.png, " +
                                 path("scene") + "/green.png)"))
      << r.output;
  for (const char* f : {"scene/meshes/quad.obj", "scene/maps/green.png", "scene/beside.png",
                        "scene/s.ass"})
    std::remove(path(f).c_str());
  rmdir(path("scene/meshes").c_str());
  rmdir(path("scene/maps").c_str());
  rmdir(path("scene").c_str());
}

// Needs the rendering half of the host.
TEST_F(Cli, FailedWritesAndBadSetsLeaveNoFile) {
  const std::string scene = write("s.ass", kScene);
  const struct {
    std::string args;
    const char* says;
  } cases[] = {
      {" --set red.colour=1", "colour"},
      {" --set nobody.color=1", "nobody"},
      {" --set red.color=\"1 0\"", "3 numbers"},
      {" --set red", "NODE.PARAM=VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    CommandResult r = run(scene + " -o " + path("out.exr") + c.args);
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(contains(r.output, c.says)) << r.output;
  }
  CommandResult dir = run(scene + " -o " + path("missing_dir/out.exr"));
  EXPECT_NE(dir.code, 0);
  EXPECT_TRUE(contains(dir.output, "missing_dir/out.exr")) << dir.output;
  // Nothing but the scene: no output and no temporary file left behind.
  EXPECT_EQ(files(), std::vector<std::string>{"s.ass"});
}

// --half and --compression from the command line, the header naming the
// program and the scene, and the other formats beside the EXR.
TEST_F(Cli, HalfDwaaHeaderAndOtherFormats) {
  const std::string scene = write("u.ass", kUberScene);
  CommandResult r = run(scene + " -r 64 48 -q -o " + path("full.exr") + " -o " + path("a.tif") +
                 " -o " + path("a.jpg"));
  ASSERT_EQ(r.code, 0) << r.output;
  CommandResult h = run(scene + " -r 64 48 -q --half --compression dwaa -o " + path("half.exr"));
  ASSERT_EQ(h.code, 0) << h.output;
  EXPECT_TRUE(exists(path("a.tif")));
  EXPECT_TRUE(exists(path("a.jpg")));

  auto full = OIIO::ImageInput::open(path("full.exr"));
  auto half = OIIO::ImageInput::open(path("half.exr"));
  ASSERT_TRUE(full);
  ASSERT_TRUE(half);
  const OIIO::ImageSpec& fs = full->spec();
  const OIIO::ImageSpec& hs = half->spec();
  EXPECT_EQ(fs.format, OIIO::TypeDesc::FLOAT);
  EXPECT_EQ(fs.get_string_attribute("compression"), "zip");
  EXPECT_EQ(hs.format, OIIO::TypeDesc::HALF);
  for (const OIIO::TypeDesc& t : hs.channelformats) EXPECT_EQ(t, OIIO::TypeDesc::HALF);
  EXPECT_EQ(hs.get_string_attribute("compression"), "dwaa");
  ASSERT_EQ(hs.nchannels, fs.nchannels);
  EXPECT_GT(hs.nchannels, 4);  // the channels too
  EXPECT_EQ(std::string(hs.get_string_attribute("Software")).substr(0, 14), "ombrix-render ");
  EXPECT_EQ(hs.get_string_attribute("ombrix:scene_file"), scene);

  const size_t n = static_cast<size_t>(64 * 48 * fs.nchannels);
  std::vector<float> a(n), b(n);
  ASSERT_TRUE(full->read_image(0, 0, 0, fs.nchannels, OIIO::TypeDesc::FLOAT, a.data()));
  ASSERT_TRUE(half->read_image(0, 0, 0, hs.nchannels, OIIO::TypeDesc::FLOAT, b.data()));
  const size_t centre = static_cast<size_t>((24 * 64 + 32) * fs.nchannels);
  for (int k = 0; k < 4; ++k)
    EXPECT_NEAR(b[centre + static_cast<size_t>(k)], a[centre + static_cast<size_t>(k)],
                0.01f * std::max(1.0f, a[centre + static_cast<size_t>(k)]));
  full->close();
  half->close();
  struct stat fst, hst;
  ASSERT_EQ(stat(path("full.exr").c_str(), &fst), 0);
  ASSERT_EQ(stat(path("half.exr").c_str(), &hst), 0);
  EXPECT_LT(hst.st_size * 2, fst.st_size);
}

// Off a terminal (here a pipe, as in a farm's log) the render reports a
// line each time it passes another tenth, and the last says 100 %.
TEST_F(Cli, ProgressLinesInAPipedLog) {
  const std::string scene = write("s.ass", kScene);
  CommandResult r = run(scene + " -r 64 48 -bs 8 -t 1 -o " + path("a.exr"));
  ASSERT_EQ(r.code, 0) << r.output;
  std::vector<int> percents;
  for (size_t at = 0; (at = r.output.find("% done", at)) != std::string::npos; ++at)
    percents.push_back(std::atoi(r.output.substr(at - 3, 3).c_str()));
  ASSERT_EQ(percents.size(), 10u) << r.output;
  for (size_t i = 0; i < percents.size(); ++i) EXPECT_EQ(percents[i] / 10, static_cast<int>(i) + 1);
  EXPECT_TRUE(contains(r.output, "100% done, ")) << r.output;
  EXPECT_TRUE(contains(r.output, "00:00 remaining")) << r.output;

  CommandResult quiet = run(scene + " -r 64 48 -bs 8 -q -o " + path("b.exr"));
  EXPECT_FALSE(contains(quiet.output, "% done")) << quiet.output;
}

// Runs the renderer with `args`, sends it `signals` one after another once
// its log shows it rendering, and returns its wait status and log.
struct Interrupted {
  int status = 0;
  std::string output;
};
Interrupted interruptWhileRendering(const std::vector<std::string>& args,
                                    const std::vector<int>& signals,
                                    const std::string& when = "% done") {
  Interrupted r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv{const_cast<char*>(OMBRIX_RENDER_EXE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(OMBRIX_RENDER_EXE, argv.data());
    _exit(127);
  }
  close(fds[1]);
  bool sent = false;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    r.output.append(buf, static_cast<size_t>(n));
    if (!sent && contains(r.output, when)) {
      for (int sig : signals) kill(pid, sig);
      sent = true;
    }
  }
  close(fds[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

// Long enough on any machine that the render is still running when the
// first progress line has been read; the ball fills the frame, so that
// every rendered pixel has alpha 1.
const char* kSlowScene = R"(options { xres 160 yres 120 camera cam AA_samples 12 bucket_size 8 }
persp_camera { name cam position 0 0 5 look_at 0 0 0 fov 30 }
quad_light { name key vertices 4 1 POINT -1 4 -1 1 4 -1 1 4 1 -1 4 1 samples 4 intensity 5 }
sphere { name ball radius 3 shader m }
lambert { name m }
)";

// An EXR file is written while the image renders; a render ended at once
// halfway through, when the first rows are in the file, leaves no file.
// On one thread the render reports each of its 300 buckets, so the signals
// always land with buckets to go; fewer samples than the slow scene keep
// it short on a loaded machine under the sanitizers too.
TEST_F(Cli, EndingAtOnceRemovesTheFileBeingWritten) {
  std::string text = kSlowScene;
  text.replace(text.find("AA_samples 12"), 13, "AA_samples 3");
  const std::string scene = write("slow.ass", text);
  Interrupted r = interruptWhileRendering({scene, "-t", "1", "-o", path("part.exr")},
                                          {SIGINT, SIGTERM}, "60% done");
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.output;
  EXPECT_EQ(files(), std::vector<std::string>{"slow.ass"});
}

// The first interrupt lets the running buckets finish and writes what is
// done, the rest empty; the exit code is 128 + the signal. A second one
// (here SIGTERM right after SIGINT: two SIGINTs sent at once may arrive as
// one) ends the program at once, and nothing is written.
TEST_F(Cli, InterruptWritesTheFinishedBuckets) {
  const std::string scene = write("slow.ass", kSlowScene);
  const struct {
    std::vector<int> signals;
    int code;  // exit code; -1: killed by the signal
  } cases[] = {
      {{SIGINT}, 128 + SIGINT},
      {{SIGTERM}, 128 + SIGTERM},
      {{SIGINT, SIGTERM}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signals.size() == 1 ? strsignal(c.signals[0]) : "twice");
    const std::string out = path("part.exr");
    std::remove(out.c_str());
    Interrupted r = interruptWhileRendering({scene, "-t", "2", "-o", out}, c.signals);
    if (c.code < 0) {
      ASSERT_TRUE(WIFSIGNALED(r.status)) << r.output;
      // Either may be handled first; the other one ends it.
      EXPECT_TRUE(WTERMSIG(r.status) == SIGINT || WTERMSIG(r.status) == SIGTERM);
      EXPECT_EQ(files(), std::vector<std::string>{"slow.ass"});  // not even a temporary file
      continue;
    }
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), c.code) << r.output;
    EXPECT_TRUE(contains(r.output, "render interrupted:")) << r.output;
    EXPECT_TRUE(contains(r.output, "INTERRUPTED")) << r.output;

    auto in = OIIO::ImageInput::open(out);
    ASSERT_TRUE(in) << r.output;
    const OIIO::ImageSpec spec = in->spec();
    ASSERT_EQ(spec.width, 160);
    ASSERT_EQ(spec.height, 120);
    EXPECT_EQ(spec.get_int_attribute("ombrix:interrupted"), 1);
    std::vector<float> px(static_cast<size_t>(160 * 120 * spec.nchannels));
    ASSERT_TRUE(in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, px.data()));
    in->close();
    // Every 8 x 8 bucket is rendered whole or empty, and as many are
    // rendered as the log says.
    int rendered = 0, empty = 0;
    for (int by = 0; by < 15; ++by)
      for (int bx = 0; bx < 20; ++bx) {
        int covered = 0;
        for (int y = by * 8; y < by * 8 + 8; ++y)
          for (int x = bx * 8; x < bx * 8 + 8; ++x)
            covered += px[static_cast<size_t>((y * 160 + x) * spec.nchannels + 3)] == 1.0f;
        if (covered == 64)
          ++rendered;
        else if (covered == 0)
          ++empty;
        else
          ADD_FAILURE() << "bucket " << bx << ", " << by << " is partly rendered";
      }
    EXPECT_GT(rendered, 0);
    EXPECT_GT(empty, 0);
    EXPECT_TRUE(contains(r.output, "render interrupted: " + std::to_string(rendered) +
                                       " of 300 buckets finished"))
        << r.output;
  }
}

// CPU seconds that process `pid` has used so far, all its threads; -1 when
// unknown.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1.0;
  std::istringstream fields(stat.substr(end + 2));
  std::string f;
  double utime = 0.0, stime = 0.0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::atof(f.c_str());
    if (i == 15) stime = std::atof(f.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// An interrupt early in a render of 16384 x 16384 pixels (262,144 buckets)
// ends it after the running buckets: the work left after the signal is
// theirs and the finished rows', not that of every bucket never started
// (their empty rows took 25 CPU seconds to compress). The file is whole.
TEST_F(Cli, InterruptEndsALargeRenderSoon) {
  const std::string scene = write("s.ass", kScene);
  const std::string out = path("big.exr");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(OMBRIX_RENDER_EXE, OMBRIX_RENDER_EXE, scene.c_str(), "-r", "16384", "16384", "-t", "2",
          "-o", out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string output;
  char buf[4096];
  double atSignal = -1.0;
  pid_t watchdog = -1;
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    output.append(buf, static_cast<size_t>(n));
    if (atSignal < 0.0 && contains(output, "% done")) {
      atSignal = cpuSeconds(pid);
      kill(pid, SIGTERM);
      // A hang check, not a measure of speed: killed if still running.
      watchdog = fork();
      if (watchdog == 0) {
        sleep(20);
        kill(pid, SIGKILL);
        _exit(0);
      }
    }
  }
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (watchdog > 0) {
    kill(watchdog, SIGKILL);
    waitpid(watchdog, nullptr, 0);
  }
  ASSERT_GE(atSignal, 0.0) << output;
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << output;
  const double total = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       1e-6 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  EXPECT_LT(total - atSignal, 5.0) << "CPU seconds after the signal\n" << output;

  auto in = OIIO::ImageInput::open(out);
  ASSERT_TRUE(in) << output;
  const OIIO::ImageSpec spec = in->spec();
  EXPECT_EQ(spec.width, 16384);
  EXPECT_EQ(spec.height, 16384);
  EXPECT_EQ(spec.get_int_attribute("ombrix:interrupted"), 1);
  std::vector<float> row(static_cast<size_t>(spec.width) * spec.nchannels, 1.0f);
  ASSERT_TRUE(in->read_scanline(spec.height - 1, 0, OIIO::TypeDesc::FLOAT, row.data()))
      << in->geterror();
  EXPECT_EQ(*std::max_element(row.begin(), row.end()), 0.0f);  // never rendered: empty
}

}  // namespace

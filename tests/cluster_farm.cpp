// The farm end to end on a private local Slurm cluster: tiles that merge
// into the full render, task files giving the files of direct renders, a
// failing task named by --wait and a rerun that redoes only what is
// missing. Run through scripts/local_slurm.sh, which brings the cluster up
// around this program and sets SLURM_CONF.
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using testing_support::CommandResult;
using testing_support::contains;
using testing_support::exists;
using testing_support::readFile;
using testing_support::runCommand;

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Whether two EXR files hold the same windows, channels and pixels, bit for bit.
::testing::AssertionResult sameImage(const std::string& a, const std::string& b) {
  auto ia = OIIO::ImageInput::open(a);
  auto ib = OIIO::ImageInput::open(b);
  if (!ia || !ib) return ::testing::AssertionFailure() << "cannot read " << (ia ? b : a);
  const OIIO::ImageSpec& sa = ia->spec();
  const OIIO::ImageSpec& sb = ib->spec();
  if (sa.x != sb.x || sa.y != sb.y || sa.width != sb.width || sa.height != sb.height ||
      sa.full_width != sb.full_width || sa.full_height != sb.full_height)
    return ::testing::AssertionFailure() << "the windows differ";
  if (sa.channelnames != sb.channelnames)
    return ::testing::AssertionFailure() << "the channels differ";
  std::vector<float> pa(static_cast<size_t>(sa.image_pixels()) * sa.nchannels);
  std::vector<float> pb(pa.size());
  if (!ia->read_image(0, 0, 0, sa.nchannels, OIIO::TypeDesc::FLOAT, pa.data()) ||
      !ib->read_image(0, 0, 0, sb.nchannels, OIIO::TypeDesc::FLOAT, pb.data()))
    return ::testing::AssertionFailure() << "cannot read the pixels";
  size_t differ = 0;
  for (size_t i = 0; i < pa.size(); ++i) differ += std::memcmp(&pa[i], &pb[i], sizeof(float)) != 0;
  if (differ) return ::testing::AssertionFailure() << differ << " values differ";
  return ::testing::AssertionSuccess();
}

class FarmCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* conf = std::getenv("SLURM_CONF");
    ASSERT_NE(conf, nullptr) << "no cluster: run this program through "
                                "scripts/local_slurm.sh run (it sets SLURM_CONF)";
    const CommandResult r = runCommand("sinfo -h -o '%P %T'");
    ASSERT_EQ(r.code, 0) << "the cluster does not answer: " << r.output;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/ombrix_cluster_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(path("scene.ass")) << testing_support::tileScene(48, 36);
  }
  void TearDown() override { runCommand("rm -rf '" + dir_ + "'"); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  CommandResult inDir(const std::string& cmd) {
    return runCommand("cd '" + dir_ + "' && " + cmd);
  }
  CommandResult farm(const std::string& args) {
    return inDir(std::string(OMBRIX_FARM_EXE) + " " + args);
  }
  CommandResult render(const std::string& args) {
    return inDir(std::string(OMBRIX_RENDER_EXE) + " scene.ass -q -t 2 " + args);
  }
  std::string dir_;
};

TEST_F(FarmCluster, TwoByTwoTilesMergeIntoTheFullRender) {
  const CommandResult r = farm("tiles scene.ass -o shot.exr --grid 2 2 --cpus 2 --wait -- --aa 3");
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "every task succeeded")) << r.output;
  ASSERT_EQ(render("--aa 3 -o full.exr").code, 0);
  EXPECT_TRUE(sameImage(path("full.exr"), path("shot.exr")));
  // Each tile's log beside it, and the merge's beside the image.
  EXPECT_TRUE(contains(readFile(path("shot.farm/tile.0003.log")), "writes"));
  EXPECT_TRUE(contains(readFile(path("shot.log")), "wrote " + path("shot.exr")));
}

TEST_F(FarmCluster, TaskLinesGiveTheFilesOfDirectRenders) {
  const std::vector<std::string> lines = {"cam.position=0 1 5",
                                          "cam.position=1 1 4; surf.d_color=0.2 0.8 0.3",
                                          "cam.fov=30; options.AA_samples=1"};
  {
    std::ofstream t(path("frames.txt"));
    for (const std::string& l : lines) t << l << "\n";
  }
  const CommandResult r = farm("tasks scene.ass --tasks frames.txt -o 'frames/f.####.exr' --wait");
  ASSERT_EQ(r.code, 0) << r.output;
  const char* sets[] = {"--set 'cam.position=0 1 5'",
                        "--set 'cam.position=1 1 4' --set 'surf.d_color=0.2 0.8 0.3'",
                        "--set 'cam.fov=30' --set 'options.AA_samples=1'"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(lines[static_cast<size_t>(i)]);
    const std::string direct = path("direct" + std::to_string(i + 1) + ".exr");
    ASSERT_EQ(render(std::string(sets[i]) + " -o " + direct).code, 0);
    EXPECT_TRUE(sameImage(direct, path("frames/f.000" + std::to_string(i + 1) + ".exr")));
    EXPECT_TRUE(exists(path("frames/f.000" + std::to_string(i + 1) + ".log")));
  }
  // The three are different pictures.
  EXPECT_FALSE(sameImage(path("direct1.exr"), path("direct2.exr")));
}

// A task whose render logs an error (here a texture that does not exist)
// fails, writes nothing, and is rendered again by the next submission.
TEST_F(FarmCluster, WaitNamesTheFailedTaskAndARerunRedoesOnlyWhatIsMissing) {
  std::ofstream(path("scene.ass"), std::ios::app) << "image { name tex filename \"missing.png\" }\n";
  {
    std::ofstream t(path("frames.txt"));
    t << "cam.fov=40\nsky.color=tex\ncam.fov=50\n";
  }
  const CommandResult r = farm("tasks scene.ass --tasks frames.txt -o 'f.##.exr' --wait");
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_TRUE(contains(r.output, "FAILED: task 2 (sky.color=tex) wrote no " + path("f.02.exr")))
      << r.output;
  EXPECT_TRUE(contains(r.output, "1 failed")) << r.output;
  EXPECT_TRUE(exists(path("f.01.exr")));
  EXPECT_TRUE(exists(path("f.03.exr")));
  EXPECT_FALSE(exists(path("f.02.exr")));
  EXPECT_TRUE(contains(readFile(path("f.02.log")), "texture: cannot read 'missing.png'"))
      << readFile(path("f.02.log"));

  // Mend the line and submit again: only task 2 runs.
  {
    std::ofstream t(path("frames.txt"));
    t << "cam.fov=40\ncam.fov=45\ncam.fov=50\n";
  }
  const CommandResult again = farm("tasks scene.ass --tasks frames.txt -o 'f.##.exr' --wait");
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_TRUE(contains(again.output, "2 of 3 outputs exist already")) << again.output;
  EXPECT_TRUE(contains(again.output, "1 of 3 tasks")) << again.output;
  EXPECT_TRUE(exists(path("f.02.exr")));
  EXPECT_EQ(count(readFile(path("f.01.log")), " writes "), 1);
  EXPECT_EQ(count(readFile(path("f.02.log")), " writes "), 2);  // failed, then rendered

  // A requeued task whose output exists does nothing.
  const CommandResult noop = farm("tasks scene.ass --tasks frames.txt -o 'f.##.exr' --wait");
  EXPECT_EQ(noop.code, 0) << noop.output;
  EXPECT_TRUE(contains(noop.output, "nothing to submit")) << noop.output;
}

TEST_F(FarmCluster, AFailedTileCancelsTheMerge) {
  // A tile's render fails (its plug-in path names nothing loadable): --wait
  // names the tiles, and the merge never runs.
  std::ofstream(path("not_a_plugin.so")) << "no library";
  const CommandResult r =
      farm("tiles scene.ass -o shot.exr --grid 2 1 --wait -- -l " + path("not_a_plugin.so"));
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_TRUE(contains(r.output, "FAILED: task 1 (region 0 0 23 35)")) << r.output;
  EXPECT_TRUE(contains(r.output, "the merge did not run")) << r.output;
  EXPECT_FALSE(exists(path("shot.exr")));
}

}  // namespace

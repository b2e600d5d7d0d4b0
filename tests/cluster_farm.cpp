// The farm end to end on a private local Slurm cluster: tiles that merge
// into the full render, task files giving the files of direct renders, a
// failing task named by --wait and a rerun that redoes only what is
// missing. Run through scripts/local_slurm.sh, which brings the cluster up
// around this program and sets SLURM_CONF.
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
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

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Drives the farm and renderer executables as shell commands against a live Slurm cluster and
// judges them by exit code, printed text and the files they leave. A fresh temporary directory
// with its own scene.ass serves each test, and farm() and render() both run from inside it, so a
// relative name in a command and path() in a check mean the same file. The suite's set-up must
// find an answering cluster first. Farm pictures are compared with direct renders through
// sameImage, and count() over a task's log tells how often that task ran.
int count(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes one character after a hit rather than past it, so overlapping matches count
  // too: "aa" is found twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Whether two EXR files hold the same windows, channels and pixels, bit for bit.
::testing::AssertionResult sameImage(const std::string& a, const std::string& b) {
  auto ia = OIIO::ImageInput::open(a);
  auto ib = OIIO::ImageInput::open(b);
  // If a opened, the culprit must be b; when neither opens, a is the one named.
  if (!ia || !ib) return ::testing::AssertionFailure() << "cannot read " << (ia ? b : a);
  const OIIO::ImageSpec& sa = ia->spec();
  const OIIO::ImageSpec& sb = ib->spec();
  // The pixel buffers below carry no position, so the window's offset and size have to be compared
  // here. Two images with equal pixels at different offsets would otherwise pass as the same.
  if (sa.x != sb.x || sa.y != sb.y || sa.width != sb.width || sa.height != sb.height ||
      sa.full_width != sb.full_width || sa.full_height != sb.full_height)
    return ::testing::AssertionFailure() << "the windows differ";
  if (sa.channelnames != sb.channelnames)
    return ::testing::AssertionFailure() << "the channels differ";
  // One size serves both buffers because the checks above have already made the width, height and
  // channel count equal.
  std::vector<float> pa(static_cast<size_t>(sa.image_pixels()) * sa.nchannels);
  std::vector<float> pb(pa.size());
  if (!ia->read_image(0, 0, 0, sa.nchannels, OIIO::TypeDesc::FLOAT, pa.data()) ||
      !ib->read_image(0, 0, 0, sb.nchannels, OIIO::TypeDesc::FLOAT, pb.data()))
    return ::testing::AssertionFailure() << "cannot read the pixels";
  size_t differ = 0;
  // Comparing bytes instead of using == makes a NaN equal to a NaN with the same bits, and tells
  // 0.0 from -0.0.
  for (size_t i = 0; i < pa.size(); ++i) differ += std::memcmp(&pa[i], &pb[i], sizeof(float)) != 0;
  if (differ) return ::testing::AssertionFailure() << differ << " values differ";
  return ::testing::AssertionSuccess();
}

class FarmCluster : public ::testing::Test {
 protected:
  // Each ASSERT returns from this function on failure, so sinfo is asked only once SLURM_CONF is
  // known to be set. The commands started later inherit the variable from this process.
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
    // The temporary stream is closed at the end of the statement, so the scene is complete on disk
    // before a command reads it.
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
  // What follows the bare -- is handed on to the tile renders. The direct render below must use
  // the same --aa 3, or the pixels could not match.
  const CommandResult r = farm("tiles scene.ass -o shot.exr --grid 2 2 --cpus 2 --wait -- --aa 3");
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "every task succeeded")) << r.output;
  ASSERT_EQ(render("--aa 3 -o full.exr").code, 0);
  EXPECT_TRUE(sameImage(path("full.exr"), path("shot.exr")));
  // Each tile's log beside it, and the merge's beside the image.
  EXPECT_TRUE(contains(readFile(path("shot.farm/tile.0003.log")), "writes"));
  // The output was given as a relative name, but the log has to show it as an absolute path.
  EXPECT_TRUE(contains(readFile(path("shot.log")), "wrote " + path("shot.exr")));
}

TEST_F(FarmCluster, TaskLinesGiveTheFilesOfDirectRenders) {
  // A semicolon separates settings within a task line, and each setting corresponds to one --set
  // option of the direct render in sets[] below. Keep the two arrays in the same order.
  const std::vector<std::string> lines = {"cam.position=0 1 5",
                                          "cam.position=1 1 4; surf.d_color=0.2 0.8 0.3",
                                          "cam.fov=30; options.AA_samples=1"};
  {
    // The enclosing braces close the file before the farm reads it.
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
    // Tasks are numbered from 1 and #### gives four digits, so i = 0 is compared with f.0001.exr.
    // The literal "000" fits only while there are fewer than ten tasks.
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
  // The scene is 48 x 36 and the grid 2 x 1, so the first tile takes columns 0 to 23 and rows 0 to
  // 35, both ends included.
  EXPECT_TRUE(contains(r.output, "FAILED: task 1 (region 0 0 23 35)")) << r.output;
  EXPECT_TRUE(contains(r.output, "the merge did not run")) << r.output;
  EXPECT_FALSE(exists(path("shot.exr")));
}

// Only the user who started a private cluster may submit to it: with the
// daemons running as root, another user's job would run as that user.
TEST_F(FarmCluster, OnlyItsStarterMaySubmit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to submit as another user";
  const CommandResult other =
      runCommand("runuser -u nobody -- sbatch --chdir=/tmp -o /dev/null --wrap true");
  EXPECT_NE(other.code, 0) << other.output;
  EXPECT_TRUE(contains(other.output, "it takes no jobs from uid 65534")) << other.output;
  EXPECT_EQ(runCommand("squeue -h -u nobody").output, "");
  const CommandResult own =
      inDir("sbatch --parsable -o /dev/null --wrap true");
  EXPECT_EQ(own.code, 0) << own.output;
}

// ---- scripts/local_slurm.sh itself, on clusters of its own ----------------------------

const std::string kLocalSlurm = std::string(OMBRIX_SCENES_DIR) + "/../scripts/local_slurm.sh";

class LocalCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ombrix_local_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (exists(dir_ + "/run/cluster")) runCommand(kLocalSlurm + " stop '" + dir_ + "'");
    runCommand("rm -rf '" + dir_ + "'");
  }
  // The live processes of the cluster in `dir`: those with its folder on
  // their command line (munged, the daemons) or its slurm.conf in their
  // environment (job steps and jobs). A zombie has neither.
  static std::string processesOf(const std::string& dir) {
    return runCommand("for p in /proc/[0-9]*; do { tr '\\0' '\\n' 2>/dev/null < $p/environ | "
                      "grep -qxF 'SLURM_CONF=" + dir + "/slurm.conf' || "
                      "tr '\\0' '\\n' 2>/dev/null < $p/cmdline | grep -qF '" + dir + "/'; } && "
                      "[ $p != /proc/$$ ] && echo \"${p#/proc/}: $(tr '\\0' ' ' 2>/dev/null < $p/cmdline)\"; done")
        .output;
  }
  std::string processesOfCluster() { return processesOf(dir_); }
  std::string dir_;
};

TEST_F(LocalCluster, StopEndsRunningJobsAndTheirStepsFirst) {
  const CommandResult up = runCommand(kLocalSlurm + " start '" + dir_ + "'");
  ASSERT_EQ(up.code, 0) << up.output;
  const std::string env = "SLURM_CONF='" + dir_ + "/slurm.conf' ";
  for (int i = 0; i < 2; ++i) {
    const CommandResult job =
        runCommand(env + "sbatch -o /dev/null --chdir='" + dir_ + "' --wrap 'sleep 300'");
    ASSERT_EQ(job.code, 0) << job.output;
  }
  const CommandResult running = runCommand(
      "for i in $(seq 300); do [ \"$(" + env + "squeue -h -t R | wc -l)\" = 2 ] && exit 0; "
      "sleep 0.1; done; exit 1");
  ASSERT_EQ(running.code, 0) << runCommand(env + "squeue").output;
  ASSERT_TRUE(contains(processesOfCluster(), "slurmstepd")) << processesOfCluster();

  const auto start = std::chrono::steady_clock::now();
  const CommandResult down = runCommand(kLocalSlurm + " stop '" + dir_ + "'");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(down.code, 0) << down.output;
  // Nothing had to be killed: the steps ended before their daemons did.
  EXPECT_FALSE(contains(down.output, "killing")) << down.output;
  EXPECT_LT(seconds, 30.0) << down.output;
  EXPECT_EQ(processesOfCluster(), "");
  EXPECT_FALSE(exists(dir_));
}

// A PID file outlives its process, and the PID can go to another program,
// even to a daemon of another cluster: stop signals neither.
TEST_F(LocalCluster, StopSignalsOnlyTheDaemonsOfItsCluster) {
  const char* conf = std::getenv("SLURM_CONF");
  ASSERT_NE(conf, nullptr) << "run through scripts/local_slurm.sh run";
  const std::string other = std::string(conf).substr(0, std::string(conf).rfind('/'));
  const std::string sleeper = trimmed(
      runCommand("sleep 120 >/dev/null 2>&1 & echo $!").output);
  ASSERT_FALSE(sleeper.empty());
  ASSERT_EQ(runCommand("cd '" + dir_ + "' && mkdir run && touch slurm.conf && echo '" + dir_ +
                       "' > run/cluster && echo " + sleeper + " > run/slurmd.pid && "
                       "cp '" + other + "/run/slurmctld.pid' '" + other + "/run/munged.pid' run/")
                .code,
            0);
  const CommandResult down = runCommand(kLocalSlurm + " stop '" + dir_ + "'");
  EXPECT_EQ(down.code, 0) << down.output;
  EXPECT_FALSE(exists(dir_));
  EXPECT_EQ(runCommand("kill -0 " + sleeper).code, 0) << "the unrelated process was signalled";
  const CommandResult alive = runCommand("sinfo -h -o %T");
  EXPECT_EQ(alive.code, 0) << "the other cluster was stopped: " << alive.output;
  runCommand("kill " + sleeper);
}

// run passes INT and TERM on to its command at once, not once the command
// has ended of itself, and takes its cluster down after it.
TEST_F(LocalCluster, RunPassesInterruptsOnToItsCommandAtOnce) {
  const struct {
    const char* signal;
    int status;
  } cases[] = {{"TERM", 143}, {"INT", 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    const std::string log = dir_ + "/run." + c.signal + ".log";
    const std::string started = dir_ + "/started." + c.signal;
    // The command stops at the signal, or by itself after a minute.
    const std::string command = dir_ + "/command." + c.signal + ".sh";
    std::ofstream(command) << "trap 'echo command got " << c.signal << "; exit 7' " << c.signal
                           << "\necho \"$SLURM_CONF\" > '" << started << "'\n"
                           << "for i in $(seq 300); do sleep 0.2; done\necho command ran to its end\n";
    // A background job of sh starts with INT ignored: env restores it.
    const CommandResult r = runCommand(
        "cd '" + dir_ + "' && env --default-signal=INT " + kLocalSlurm + " run bash '" + command +
        "' > '" + log + "' 2>&1 & pid=$!; "
        "for i in $(seq 600); do [ -s '" + started + "' ] && break; sleep 0.1; done; "
        "s=$(date +%s); kill -" + c.signal + " $pid; wait $pid; "
        "echo \"status $? after $(( $(date +%s) - s )) s\"");
    const std::string out = readFile(log);
    EXPECT_TRUE(contains(out, std::string("command got ") + c.signal)) << out;
    EXPECT_FALSE(contains(out, "ran to its end")) << out;
    EXPECT_TRUE(contains(r.output, "status " + std::to_string(c.status) + " after ")) << r.output;
    const size_t after = r.output.find(" after ");
    ASSERT_NE(after, std::string::npos) << r.output;
    EXPECT_LT(std::atoi(r.output.c_str() + after + 7), 20) << r.output;
    // Its cluster is gone with its folder.
    const std::string clusterConf = trimmed(readFile(started));
    ASSERT_FALSE(clusterConf.empty());
    EXPECT_FALSE(exists(clusterConf)) << clusterConf;
    EXPECT_EQ(processesOf(clusterConf.substr(0, clusterConf.rfind('/'))), "");
  }
}

}  // namespace

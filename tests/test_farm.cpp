// The farm without a cluster: its script pieces, the scripts and sbatch
// commands of a dry run, refusals of bad input, and the scripts it submits
// run by hand (with stand-ins for sbatch and the renderer), which must pass
// every word through untouched.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

#include "farm.h"

namespace {

using testing_support::CommandResult;
using testing_support::contains;
using testing_support::exists;
using testing_support::readFile;
using testing_support::runCommand;

// ---- script pieces ----------------------------------------------------------------------

TEST(FarmPieces, PatternsAndArrayLists) {
  // The run's length is the least width, padded with zeros: 7 in "####" gives 0007. A number wider
  // than its run is kept whole, so 12345 in "##" loses no digits and two tasks cannot end up with
  // one name.
  EXPECT_EQ(farm::expandPattern("f.####.exr", 7), "f.0007.exr");
  EXPECT_EQ(farm::expandPattern("f.##.exr", 12345), "f.12345.exr");
  // Each run is filled on its own with the same number, folder names included: "shot#" takes 3
  // where "###" takes 003.
  EXPECT_EQ(farm::expandPattern("shot#/f.###.exr", 3), "shot3/f.003.exr");
  EXPECT_EQ(farm::expandPattern("plain.exr", 3), "plain.exr");
  // Slurm's own file-name symbols: '%' is doubled, '#' runs become the task id.
  EXPECT_EQ(farm::slurmPattern("/r/100%/f.####.log"), "/r/100%%/f.%4a.log");
  // Neighbouring numbers fold into a range and a lone one stands by itself, so 1,2,3,5,7,8 becomes
  // 1-3,5,7-8. Skipped tasks show up as gaps in this list.
  EXPECT_EQ(farm::arrayList({1, 2, 3, 5, 7, 8}), "1-3,5,7-8");
  EXPECT_EQ(farm::arrayList({4}), "4");
}

// The grids are picked for their edges: 37x29 does not divide evenly by 3x4, 5x5 cut 5x5 makes
// tiles of one pixel, and 1000x7 cut into 7 rows makes tiles one pixel high.
TEST(FarmPieces, GridCoversTheImageOnce) {
  for (const auto& g : {std::vector<int>{40, 30, 2, 2}, std::vector<int>{37, 29, 3, 4},
                        std::vector<int>{5, 5, 5, 5}, std::vector<int>{1000, 7, 3, 7}}) {
    const std::vector<farm::Region> tiles = farm::gridRegions(g[0], g[1], g[2], g[3]);
    ASSERT_EQ(tiles.size(), static_cast<size_t>(g[2] * g[3]));
    // One counter per pixel, stored row by row, so pixel (x, y) is at y * width + x.
    std::vector<int> hits(static_cast<size_t>(g[0] * g[1]), 0);
    for (const farm::Region& r : tiles) {
      // Both corners belong to the region, so x0 == x1 is a tile one pixel wide. An x0 above x1
      // would be an empty tile, which the loops below would pass over without a hit.
      EXPECT_LE(r.x0, r.x1);
      EXPECT_LE(r.y0, r.y1);
      for (int y = r.y0; y <= r.y1; ++y)
        for (int x = r.x0; x <= r.x1; ++x) ++hits[static_cast<size_t>(y * g[0] + x)];
    }
    // A 0 here is a gap between tiles and a 2 an overlap; the merged image needs neither.
    for (const int h : hits) ASSERT_EQ(h, 1) << g[0] << "x" << g[1];
  }
}

// Blanks around names, '=' and ';' are dropped and a trailing ';' adds no override, while a ';'
// inside double quotes belongs to the value. One bad piece fails the whole line, even after a good
// one. Columns count from 1: in "a.b=1" followed by an escape character, the escape is in column
// 6.
TEST(FarmPieces, TaskLines) {
  const struct {
    const char* line;
    std::vector<std::string> sets;  // empty: an error
    const char* says;
  } cases[] = {
      {"cam.position=0 1 5", {"cam.position=0 1 5"}, ""},
      {" cam.fov = 40 ; options.AA_samples=3;", {"cam.fov=40", "options.AA_samples=3"}, ""},
      {"tex.filename=\"a;b.tx\"; baker.input_object=body",
       {"tex.filename=\"a;b.tx\"", "baker.input_object=body"},
       ""},
      {"cam.fov=40; nonsense", {}, "'nonsense' is not NODE.PARAM=VALUE"},
      {"fov=40", {}, "'fov=40' is not NODE.PARAM=VALUE"},
      {"   ", {}, "no overrides"},
      {"tex.filename=\"open", {}, "a double quote is not closed"},
      {"a.b=1\x1b[2J", {}, "control character in column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> sets;
    std::string error;
    const bool ok = farm::parseTaskLine(c.line, "t.txt:4", &sets, &error);
    // An empty expected list stands for a refusal, so success and an empty list must never go
    // together.
    EXPECT_EQ(ok, !c.sets.empty()) << error;
    if (ok)
      EXPECT_EQ(sets, c.sets);
    else
      EXPECT_TRUE(contains(error, std::string("t.txt:4: ") + c.says)) << error;
  }
}

TEST(FarmPieces, CommandLineLimits) {
  // Half the kernel's 128 KiB per argument, and half of ARG_MAX up to half
  // of Linux's default 2 MiB, whatever the submitting machine allows.
  for (const long argMax : {2097152L, -1L, 0L, 1L << 30}) {
    // Half of 2097152 is 1048576, which is also the ceiling that 1 << 30 is cut down to. For -1
    // and 0, which give no usable size, the same ceiling is used.
    const farm::CommandLimits l = farm::commandLimits(argMax);
    EXPECT_EQ(l.wordBytes, 65536u) << argMax;
    EXPECT_EQ(l.totalBytes, 1048576u) << argMax;
  }
  // Below the ceiling the machine's own limit counts: half of 262144 is 131072.
  EXPECT_EQ(farm::commandLimits(262144).totalBytes, 131072u);

  // Small limits, 100 bytes for a word and 400 for the whole command, keep the cases below easy to
  // work out by hand.
  const farm::CommandLimits l{100, 400};
  // A word costs its bytes, its closing NUL and one pointer, and the list ends with one more null
  // pointer. "ab" and "c" take 3 + 2 bytes and three pointers, 29 bytes where a pointer has 8.
  EXPECT_EQ(farm::commandBytes({"ab", "c"}), 3 + 2 + 3 * sizeof(char*));
  // A word of exactly 100 bytes still passes; the limit itself is allowed.
  EXPECT_EQ(farm::commandLineError({std::string(100, 'x'), "-o"}, l), "");
  // "a.b=" adds 4 bytes to the 97, giving 101, the first length that is refused.
  const std::string one = farm::commandLineError({"-o", "a.b=" + std::string(97, 'x')}, l);
  EXPECT_TRUE(contains(one, "'a.b=xxx")) << one;
  EXPECT_TRUE(contains(one, "is 101 bytes long, more than the 100 bytes")) << one;
  // Each word fits, all of them do not.
  const std::vector<std::string> many(10, std::string(40, 'x'));
  // The text alone is 10 * 40 = 400 bytes, just at the limit. The NULs and pointers take it over:
  // 410 + 11 * 8 = 498 with pointers of 8 bytes.
  EXPECT_GT(farm::commandBytes(many), 400u);
  EXPECT_TRUE(contains(farm::commandLineError(many, l), "would take")) << farm::commandLineError(many, l);
}

// ---- the program --------------------------------------------------------------------------

class Farm : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ombrix_farm_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The tests lean on these values: 40x30 is the size that grids are checked against, and cam,
    // red and tex are the nodes that the overrides name.
    write("scene.ass", R"(options { xres 40 yres 30 camera cam }
persp_camera { name cam position 0 0 5 look_at 0 0 0 fov 30 }
sphere { name ball radius 1 shader red }
flat { name red color 1 0 0 }
image { name tex filename "t.png" }
)");
    // Stand-ins: sbatch records its words and the script it was given;
    // the renderer records its words, one per line.
    ASSERT_EQ(mkdir(path("stub").c_str(), 0755), 0);
    // It appends, so two submissions in one run are both kept, each closed by a "----" line. The
    // 41 it prints is the job id that the farm reads back and that the merge's dependency must
    // name.
    write("stub/sbatch",
          "#!/bin/bash\nprintf '%s\\n' \"$@\" >> \"$STUB_DIR/sbatch.args\"\n"
          "echo '----' >> \"$STUB_DIR/sbatch.args\"\necho 41\n");
    // It writes its -o file (its last word) and exits with $STUB_EXIT.
    write("stub/ombrix-render",
          "#!/bin/bash\nprintf '%s\\n' \"$@\" > \"$STUB_DIR/render.args\"\n"
          "echo image > \"${@: -1}\"\nexit \"${STUB_EXIT:-0}\"\n");
    chmod(path("stub/sbatch").c_str(), 0755);
    chmod(path("stub/ombrix-render").c_str(), 0755);
  }
  void TearDown() override { runCommand("rm -rf '" + dir_ + "'"); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next command runs. An existing file is replaced; a missing folder is not created, which is
  // why SetUp makes "stub" first.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(path(name)) << text;
  }
  // ombrix-farm in the test folder, with the stand-in sbatch first on PATH.
  CommandResult farmRun(const std::string& args) {
    return runCommand("cd '" + dir_ + "' && STUB_DIR='" + path("stub") + "' PATH='" + path("stub") +
                 "':\"$PATH\" " + OMBRIX_FARM_EXE + " " + args);
  }
  // Sorted, so that two listings of the same tree compare equal. It shows names only; a file
  // rewritten in place would not change it.
  std::string listing() { return runCommand("cd '" + dir_ + "' && find . | sort").output; }
  std::string dir_;
};

TEST_F(Farm, DryRunPrintsTheScriptsAndWritesNothing) {
  // Task numbers are the line numbers here. The second line holds two overrides and ends in CR LF,
  // so the reader has to cope with both kinds of line end.
  write("tasks.txt", "cam.fov=30\ncam.fov=40; red.color=0 1 0\r\ncam.fov=50\n");
  write("f.0002.exr", "");  // done already: skipped
  const std::string before = listing();
  const CommandResult r = farmRun("tasks scene.ass --tasks tasks.txt -o 'f.####.exr' --cpus 3 "
                           "--partition gpu --time 10:00 --dry-run -- --aa 2");
  ASSERT_EQ(r.code, 0) << r.output;
  // Neither the script folder nor a log may appear: a dry run only prints.
  EXPECT_EQ(listing(), before);
  EXPECT_FALSE(exists(path("stub/sbatch.args")));
  // The CPU count has to show up twice, as Slurm's --cpus-per-task and as the renderer's -t. Tasks
  // 1 and 3 keep their numbers although 2 is skipped, so each output still matches its line in the
  // task file.
  for (const std::string& want : {
           std::string("1 of 3 outputs exist already"),
           std::string("'--array=1,3'"),
           std::string("'--cpus-per-task=3'"),
           std::string("'--partition=gpu'"),
           std::string("'--time=10:00'"),
           "'--output=" + path("f.%4a.log") + "'",
           "'--chdir=" + dir_ + "'",
           "1) out='" + path("f.0001.exr") + "'; words=('--set' 'cam.fov=30') ;;",
           "3) out='" + path("f.0003.exr") + "'; words=('--set' 'cam.fov=50') ;;",
           "'" + path("scene.ass") + "' '--aa' '2' '-t' '3' \"${words[@]}\" -o \"$part\"",
       })
    EXPECT_TRUE(contains(r.output, want)) << want << "\n" << r.output;
  // The skipped task gets no branch in the script either, not just no place in the array.
  EXPECT_FALSE(contains(r.output, "2) out=")) << r.output;

  const CommandResult t = farmRun("tiles scene.ass -o img.exr --grid 2 3 --dry-run -- -r 20 9");
  ASSERT_EQ(t.code, 0) << t.output;
  EXPECT_EQ(listing(), before);
  // With -r 20 9 a 2 x 3 grid has tiles of 10x3 pixels, so the sixth spans x 10 to 19 and y 6 to
  // 8. The scene's own 40x30 would give other numbers. No job id exists in a dry run, hence the
  // "<job 1>" placeholder in the dependency.
  for (const std::string& want : {
           std::string("'--array=1-6'"),
           "'--output=" + path("img.farm/tile.%4a.log") + "'",
           // The render arguments' resolution is the one split.
           std::string("words=('10' '6' '19' '8')"),
           std::string("'--region' \"${words[@]}\" -o \"$part\""),
           std::string("'--dependency=afterok:<job 1>' '--kill-on-invalid-dep=yes'"),
           "'-o' '" + path("img.exr") + "' '--' '" + path("img.farm/tile.0001.exr") + "'",
           "'--output=" + path("img.log") + "'",
       })
    EXPECT_TRUE(contains(t.output, want)) << want << "\n" << t.output;
}

TEST_F(Farm, BadInputIsRefusedWithTheReason) {
  // Each of these files fails at a different stage: a piece without '=', then a node, a parameter
  // and a value that only the loaded scene can reject, and last a scene whose options block is
  // never closed. good.txt is for the cases where something other than the task file is wrong.
  write("tasks.txt", "cam.fov=30\ncam.fov\n");
  write("good.txt", "cam.fov=30\ncam.fov=40\n");
  write("unknown.txt", "cam.fov=30\nno_such_node.fov=40\n");
  write("badparam.txt", "cam.fov=30; cam.fob=40\n");
  write("badvalue.txt", "cam.fov=wide\n");
  write("broken.ass", "options { xres 40 \n");
  const struct {
    std::string args;
    int code;
    std::string says;
  } cases[] = {
      {"tasks scene.ass --tasks tasks.txt -o 'f.#.exr' --dry-run", 1,
       "tasks.txt:2: 'cam.fov' is not NODE.PARAM=VALUE"},
      // The scene is loaded with every task's overrides before anything
      // is submitted.
      {"tasks scene.ass --tasks unknown.txt -o 'f.#.exr'", 1,
       "unknown.txt:2: 'no_such_node.fov=40': the scene has no node named 'no_such_node'; "
       "nothing submitted"},
      {"tasks scene.ass --tasks badparam.txt -o 'f.#.exr'", 1,
       "badparam.txt:1: 'cam.fob=40': node 'cam' (persp_camera) has no parameter 'fob'"},
      {"tasks scene.ass --tasks badvalue.txt -o 'f.#.exr'", 1, "badvalue.txt:1: 'cam.fov=wide': "},
      {"tasks scene.ass --tasks good.txt -o f.exr --dry-run", 1,
       "has no '#' for the task number, so the 2 tasks would all write one file"},
      {"tasks scene.ass --tasks nothing.txt -o 'f.#.exr' --dry-run", 1,
       "cannot read task file 'nothing.txt'"},
      {"tasks scene.ass --tasks good.txt -o 'f.#.exr' --dry-run -- -o x.exr", 2,
       "render argument '-o': the farm gives each task its scene and output"},
      {"tiles scene.ass -o img.exr --grid 2 2 --dry-run -- --region 0 0 1 1", 2,
       "the farm gives each tile its region"},
      {"tiles scene.ass -o img.exr --grid 2 2 --dry-run -- -t 4", 2, "use --cpus"},
      {"tiles scene.ass -o img.exr --grid 2 2 --dry-run -- --dilate 4", 2,
       "padding reaches across tile borders"},
      {"tiles scene.ass -o img.exr --grid 41 2 --dry-run", 1,
       "a grid of 41 x 2 tiles does not fit the 40x30 image"},
      {"tiles scene.ass -o img.exr --grid 2000000 2000000 --dry-run", 1,
       "is more than 100000 tasks"},
      {"tiles broken.ass -o img.exr --grid 2 2 --dry-run", 1, "cannot read the resolution"},
      {"tiles scene.ass -o img.exr --dry-run", 2, "tiles needs --grid NX NY"},
      {"tiles scene.ass -o img.exr --grid 2 2 --dry-run -- --set \"$(printf 'red.color=1\\ntouch x')\"", 2,
       "control character 0x0a"},
      {"frames scene.ass -o img.exr", 2, "unknown command 'frames'"},
      {"tiles scene.ass -o img.png --grid 2 2 --dry-run", 1, "tiles merge into an .exr file"},
      {"tasks scene.ass --tasks good.txt -o 'f#' --dry-run", 1, "has no extension"},
      {"tasks scene.ass --tasks good.txt -o 'bake.<UDIM>.exr' --dry-run", 2,
       "give each task its UV tile with CAMERA.udim=TILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The shell expands the arguments first, so the case with printf hands the farm a real
    // newline, 0x0a, inside one word.
    const CommandResult r = farmRun(c.args);
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_TRUE(contains(r.output, c.says)) << r.output;
  }
  // Several cases run without --dry-run, so this shows that they were refused before sbatch was
  // called.
  EXPECT_FALSE(exists(path("stub/sbatch.args")));
}

// A task whose command the kernel would not run (exit code 126, "Argument
// list too long", once the node starts it) is refused before anything is
// written or submitted, naming the line.
TEST_F(Farm, TaskCommandsTooLongForTheKernelAreRefused) {
  // With the 9 bytes of "cam.name=" this makes a word of 1048576 + 9 = 1048585 bytes, the number
  // the message must give. It can only come in through a file, since the kernel would not pass it
  // to the farm as an argument.
  const std::string mb(1 << 20, 'a');
  std::string many;
  // Each override is 60009 bytes, under the 65536 for one word, but twenty of them come to about
  // 1.2 million, over the 1048576 for the whole command.
  for (int i = 0; i < 20; ++i) many += "cam.name=" + std::string(60000, 'b') + "; ";
  write("huge.txt", "cam.fov=30\ncam.name=" + mb + "\n");
  write("many.txt", "cam.fov=30\ncam.fov=40\n" + many + "\n");
  write("good.txt", "cam.fov=30\n");
  // 70009 bytes is over the farm's 65536 yet under the kernel's 128 KiB, so the farm can still be
  // started with it and do the refusing itself.
  const std::string bigArg = "--set 'cam.name=" + std::string(70000, 'c') + "'";
  // 300 x 300 is 90000 tiles, within the 100000 tasks allowed, and -r 600 600 makes the grid fit.
  // So it is the merge that fails, with a path of over 40 bytes for each tile.
  const struct {
    std::string args, says;
  } cases[] = {
      {"tasks scene.ass --tasks huge.txt -o 'f.#.exr'",
       "huge.txt:2: the argument 'cam.name=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...' is 1048585 bytes "
       "long, more than the 65536 bytes one argument of a task's command may hold"},
      {"tasks scene.ass --tasks many.txt -o 'f.#.exr'",
       "many.txt:3: the task's command line would take"},
      {"tasks scene.ass --tasks good.txt -o 'f.#.exr' -- " + bigArg,
       "the renderer's command: the argument 'cam.name=ccc"},
      {"tiles scene.ass -o img.exr --grid 2 2 -- " + bigArg,
       "the renderer's command: the argument 'cam.name=ccc"},
      // The merge names every tile on its command line.
      {"tiles scene.ass -o img.exr --grid 300 300 -- -r 600 600",
       "the merge of the 90000 tiles: the task's command line would take"},
  };
  const std::string before = listing();
  for (const auto& c : cases) {
    // Some of these commands are about 70 KB long; the trace and the failure messages are cut to
    // stay readable.
    SCOPED_TRACE(c.args.substr(0, 80));
    const CommandResult r = farmRun(c.args);
    EXPECT_EQ(r.code, 1) << r.output.substr(0, 400);
    EXPECT_TRUE(contains(r.output, c.says)) << r.output.substr(0, 400);
  }
  EXPECT_FALSE(exists(path("stub/sbatch.args")));
  // These runs are not dry, so an unchanged listing means the check comes before any folder or
  // script is made.
  EXPECT_EQ(listing(), before);
}

// The words of a task reach the renderer exactly as written, whatever shell
// syntax they hold, and run nothing on the way.
TEST_F(Farm, SubmittedScriptsPassEveryWordThroughUntouched) {
  // The value mixes both kinds of quote, a ';', two forms of command substitution, a variable and
  // a backslash. The ';' is inside the double quotes and must not split the line, whereas the one
  // added after the value below must.
  const std::string hostile =
      "tex.filename=\"it's; $(touch PWNED1) `touch PWNED2` ${HOME} ' \\ \"";
  write("tasks.txt", "cam.fov=30\n" + hostile + "; cam.fov=10\n");
  const CommandResult r =
      farmRun("tasks scene.ass --tasks tasks.txt -o 'out dir/f $x.##.exr' --bin '" + path("stub") +
              "' --cpus 2 -- --set 'cam.look_at=0 0 0' '$(touch PWNED3)'");
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "submitted job 41")) << r.output;
  const std::string args = readFile(path("stub/sbatch.args"));
  EXPECT_TRUE(contains(args, "--array=1-2\n")) << args;
  EXPECT_TRUE(contains(args, "--output=" + path("out dir/f $x.%2a.log") + "\n")) << args;
  const std::string script = path("out dir/f $x.farm/tasks.sh");
  ASSERT_TRUE(exists(script)) << listing();

  auto task2 = [&](const std::string& env) {
    return runCommand("cd '" + dir_ + "' && " + env + " STUB_DIR='" + path("stub") +
                 "' SLURM_JOB_ID=77 SLURM_ARRAY_TASK_ID=2 bash '" + script + "'");
  };
  const CommandResult run = task2("");
  ASSERT_EQ(run.code, 0) << run.output;
  // The order is the scene, the arguments shared by all tasks, the threads, the task's own
  // overrides and the output. That output is a hidden partial name beside the final one, carrying
  // the job id 77.
  const std::string want = path("scene.ass") + "\n--set\ncam.look_at=0 0 0\n$(touch PWNED3)\n-t\n2\n"
                           "--set\n" + hostile + "\n--set\ncam.fov=10\n-o\n" +
                           path("out dir/.f $x.02.partial-77.exr") + "\n";
  EXPECT_EQ(readFile(path("stub/render.args")), want);
  // A substitution that ran would leave its file here, as both the farm and the script are started
  // in this folder.
  for (const char* f : {"PWNED1", "PWNED2", "PWNED3"}) EXPECT_FALSE(exists(path(f))) << f;
  // Renamed into place once the renderer succeeded.
  EXPECT_EQ(readFile(path("out dir/f $x.02.exr")), "image\n");
  EXPECT_FALSE(exists(path("out dir/.f $x.02.partial-77.exr")));

  // A render that fails (or is interrupted, and writes the buckets it
  // finished) leaves no output, so a rerun renders the task again.
  std::remove(path("out dir/f $x.02.exr").c_str());
  const CommandResult failed = task2("STUB_EXIT=143");
  EXPECT_EQ(failed.code, 143) << failed.output;
  EXPECT_TRUE(contains(failed.output, "task 2 failed (exit code 143)")) << failed.output;
  EXPECT_FALSE(exists(path("out dir/f $x.02.exr")));
  EXPECT_FALSE(exists(path("out dir/.f $x.02.partial-77.exr")));

  // A task whose output exists does nothing when it runs again.
  write("out dir/f $x.01.exr", "");
  // The record of the earlier run has to go, or its presence below would say nothing about whether
  // the renderer was started again.
  std::remove(path("stub/render.args").c_str());
  const CommandResult again = runCommand("cd '" + dir_ + "' && STUB_DIR='" + path("stub") +
                             "' SLURM_ARRAY_TASK_ID=1 bash '" + script + "'");
  EXPECT_EQ(again.code, 0) << again.output;
  EXPECT_TRUE(contains(again.output, "task 1 has nothing to do")) << again.output;
  EXPECT_FALSE(exists(path("stub/render.args")));
}

// The real renderer, stopped by SIGTERM mid-render as a time limit or
// scancel stops it: it writes the buckets it finished, and none of that
// reaches the task's output.
TEST_F(Farm, AStoppedRenderLeavesNoOutput) {
  write("tasks.txt", "red.color=0 1 0\n");
  const CommandResult r =
      farmRun("tasks scene.ass --tasks tasks.txt -o 'f.#.exr' -- -r 3000 3000 --aa 4");
  ASSERT_EQ(r.code, 0) << r.output;
  // setsid gives the script its own process group, so the kill on -$pid reaches the script and the
  // renderer together. The loop waits up to 300 * 0.1 = 30 seconds for the first progress line, so
  // that the signal arrives during the render and not before it.
  write("stop.sh",
        "SLURM_JOB_ID=5 SLURM_ARRAY_TASK_ID=1 setsid bash f.farm/tasks.sh > task.log 2>&1 &\n"
        "pid=$!\n"
        "for i in $(seq 300); do grep -q '% done' task.log && break; sleep 0.1; done\n"
        "kill -TERM -- -$pid\nwait $pid\necho \"status $?\"\n");
  const CommandResult run = runCommand("cd '" + dir_ + "' && bash stop.sh");
  EXPECT_TRUE(contains(run.output, "status 143")) << run.output << readFile(path("task.log"));
  const std::string log = readFile(path("task.log"));
  EXPECT_TRUE(contains(log, "interrupted")) << log;
  EXPECT_FALSE(exists(path("f.1.exr"))) << log;
  EXPECT_FALSE(exists(path(".f.1.partial-5.exr"))) << log;
}

TEST_F(Farm, TilesSubmitTheMergeAfterTheRenders) {
  const CommandResult r =
      farmRun("tiles scene.ass -o img.exr --grid 2 2 --bin '" + path("stub") + "'");
  ASSERT_EQ(r.code, 0) << r.output;
  const std::string args = readFile(path("stub/sbatch.args"));
  const size_t split = args.find("----\n");
  ASSERT_NE(split, std::string::npos) << args;
  // The 5 skips "----\n", leaving the words of the second submission.
  const std::string tiles = args.substr(0, split), merge = args.substr(split + 5);
  EXPECT_TRUE(contains(tiles, "--array=1-4\n")) << tiles;
  // 41 is the id returned for the tile job. With afterok the merge starts only if all tiles
  // succeed, and kill-on-invalid-dep has Slurm cancel it when one fails instead of leaving it
  // pending.
  EXPECT_TRUE(contains(merge, "--dependency=afterok:41\n--kill-on-invalid-dep=yes\n")) << merge;
  EXPECT_TRUE(exists(path("img.farm/tiles.sh")));
  EXPECT_TRUE(exists(path("img.farm/merge.sh")));

  // Once every tile exists, only the merge is left, with nothing to wait for.
  for (int i = 1; i <= 4; ++i) write("img.farm/tile.000" + std::to_string(i) + ".exr", "");
  std::remove(path("stub/sbatch.args").c_str());
  const CommandResult m =
      farmRun("tiles scene.ass -o img.exr --grid 2 2 --bin '" + path("stub") + "'");
  ASSERT_EQ(m.code, 0) << m.output;
  EXPECT_TRUE(contains(m.output, "4 of 4 outputs exist already")) << m.output;
  const std::string only = readFile(path("stub/sbatch.args"));
  EXPECT_FALSE(contains(only, "--array")) << only;
  EXPECT_FALSE(contains(only, "--dependency")) << only;
  EXPECT_TRUE(contains(only, "merge.sh")) << only;

  // With the merged image there as well, the farm has no work left and ends with 0, so running the
  // same command again is not an error.
  write("img.exr", "");
  const CommandResult none = farmRun("tiles scene.ass -o img.exr --grid 2 2");
  EXPECT_EQ(none.code, 0);
  EXPECT_TRUE(contains(none.output, "nothing to submit")) << none.output;
}

}  // namespace

// Hostile scenes, meshes, textures, options and output paths, each through
// the command-line renderer as a child process: the exit code, the message
// that names the cause, and bounds on the time and memory the run takes.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "output_file.h"

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The `__has_feature` test is nested because a preprocessor without that operator could not parse
// it on the line that asks whether it is defined. Clang reports sanitizers this way, GCC through
// the `__SANITIZE_` macros; this macro joins the two.
#define OMBRIX_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(OMBRIX_TEST_SANITIZED)
constexpr double kSlow = 8.0;  // sanitizer builds run several times slower
// Switches off the address-space limit in render() and the memory checks: AddressSanitizer
// reserves terabytes of address space for its shadow memory, so neither number would say anything
// about the renderer.
constexpr bool kSanitized = true;
#else
// Multiplies both the kill timeout and the asserted time bound, so the two stay in step.
constexpr double kSlow = 1.0;
constexpr bool kSanitized = false;
#endif

// What one child run leaves behind. A run that is killed for taking too long has timedOut set and
// normally code 128 + 9 = 137, as it ends by SIGKILL.
struct Outcome {
  int code = -1;      // exit code, or 128 + signal
  double seconds = 0;
  long maxRssMB = 0;
  bool timedOut = false;
  std::string output;  // standard output and standard error
};

// Starts `exe` (the renderer unless given) with `args`, its output going
// to `logPath`; `inChild` runs in the child before the program starts.
// Outside sanitizer builds its address space is limited (to 12 GB unless
// given), so that a regression fails the test rather than the machine.
pid_t start(const std::vector<std::string>& args, const std::string& logPath,
            const std::function<void()>& inChild = {}, const std::string& exe = OMBRIX_RENDER_EXE,
            size_t addressSpace = size_t(12) << 30) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (!kSanitized) {
      rlimit lim{addressSpace, addressSpace};
      setrlimit(RLIMIT_AS, &lim);
    }
    if (inChild) inChild();
    std::vector<char*> argv;
    std::string program = exe;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for the program started as `pid`, killed after `timeout` seconds.
Outcome finish(pid_t pid, double timeout, const std::string& logPath) {
  Outcome r;
  const auto begun = std::chrono::steady_clock::now();
  int status = 0;
  rusage ru{};
  for (;;) {
    const pid_t w = wait4(pid, &status, WNOHANG, &ru);
    if (w == pid) break;
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    if (t > timeout && !r.timedOut) {
      r.timedOut = true;
      kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  r.maxRssMB = ru.ru_maxrss / 1024;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(logPath);
  std::stringstream ss;
  ss << in.rdbuf();
  r.output = ss.str();
  return r;
}

// Runs the renderer with `args`, killed after `timeout` seconds.
Outcome render(const std::vector<std::string>& args, double timeout, const std::string& logPath,
               size_t addressSpace = size_t(12) << 30) {
  return finish(start(args, logPath, {}, OMBRIX_RENDER_EXE, addressSpace), timeout, logPath);
}

// The RGBA of pixel (x, y) of an image file; empty when it cannot be read.
std::vector<float> pixel(const std::string& path, int x, int y) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) return {};
  const OIIO::ImageSpec& spec = in->spec();
  // Room for the whole image in all its channels; the first factor is widened so that the product
  // is computed in size_t and not in int.
  std::vector<float> all(static_cast<size_t>(spec.width) * spec.height * spec.nchannels);
  if (!in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, all.data())) return {};
  // Channels are interleaved, rows run from the top. In a 16 pixel wide RGBA image, pixel (8, 8)
  // starts at (8 * 16 + 8) * 4 = 544.
  const size_t at = (static_cast<size_t>(y) * spec.width + x) * spec.nchannels;
  // An RGB file gives three values, so a caller that asks for a size of 4 checks both that the
  // file could be read and that it has a fourth channel.
  return std::vector<float>(all.begin() + at, all.begin() + at + std::min(4, spec.nchannels));
}

// Reads in binary so that files can be compared byte for byte. A file that cannot be opened gives
// an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a fresh directory for its scenes, textures, logs and outputs, and removes it
// afterwards. The members are public because the scene builders outside the class, such as
// stackedQuadsBake() and the lambdas of the case table, write their files through it.
class HostileInputs : public ::testing::Test {
 public:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place. If it fails, the
    // assertion in SetUp keeps the test body from running.
    char tmpl[] = "/tmp/ombrix_hostile_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string write(const std::string& name, const std::string& text) {
    const std::string p = path(name);
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before a renderer opens it.
    std::ofstream(p) << text;
    return p;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Puts the scene first on the command line and stretches the timeout for sanitizer builds.
  // `args` is taken by value, so the caller's list stays as it was. Every run writes the same
  // log.txt; its text survives in Outcome::output.
  Outcome renderScene(const std::string& scene, std::vector<std::string> args, double timeout) {
    args.insert(args.begin(), scene);
    return render(args, timeout * kSlow, path("log.txt"));
  }
  std::string dir_;
};

// The name has to be "cam", which options() selects. Scenes that need another view define their
// own "cam" and leave this one out. The default view centres on the origin, where most scenes put
// a unit sphere for the centre pixel to hit.
constexpr const char* kCamera =
    "persp_camera { name cam position 0 0 3 look_at 0 0 0 fov 50 }\n";

// `extra` lands inside the braces, so it holds further parameters of the options node, not further
// nodes.
std::string options(const std::string& extra = "") {
  return "options { xres 16 yres 16 camera \"cam\" " + extra + " }\n";
}

// A chain of `n` flat shaders, f0 <- f1 <- ... <- fn, the last one coloured
// (0.25, 0.5, 0.75), written first to last or last to first.
std::string chain(int n, bool reversed) {
  // n links make n + 1 nodes: for n = 2, f0 takes its colour from f1, f1 from f2, and f2 holds the
  // constant. The sphere uses f0, so the constant reaches the image only if the whole chain has
  // been followed.
  std::vector<std::string> nodes;
  for (int i = 0; i < n; ++i)
    nodes.push_back("flat { name f" + std::to_string(i) + " color f" + std::to_string(i + 1) + " }\n");
  nodes.push_back("flat { name f" + std::to_string(n) + " color 0.25 0.5 0.75 }\n");
  // Written first to last, each link names a node that the file defines only later; reversed, it
  // names one already defined. The loader has to cope with both orders.
  if (reversed) std::reverse(nodes.begin(), nodes.end());
  std::string s = options() + kCamera + "sphere { name s radius 1 shader f0 }\n";
  for (const std::string& node : nodes) s += node;
  return s;
}

// A 16 x 16 bake of `n` quads stacked on one another, each covering the
// whole UV square.
std::string stackedQuadsBake(HostileInputs& t, int n, const std::string& acc) {
  // All quads have the same four corners but vertices of their own, so the mesh really holds n
  // separate faces.
  std::string obj;
  for (int i = 0; i < n; ++i) obj += "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n";
  obj += "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n";
  for (int i = 0; i < n; ++i) {
    // OBJ indices count from 1: quad 0 uses vertices 1 to 4, quad 1 uses 5 to 8. The four UV
    // points are shared, so a point of the UV square lies in all n quads at once, the worst case
    // for a grid that sorts faces by UV.
    const std::string b[] = {std::to_string(4 * i + 1), std::to_string(4 * i + 2),
                             std::to_string(4 * i + 3), std::to_string(4 * i + 4)};
    obj += "f " + b[0] + "/1 " + b[1] + "/2 " + b[2] + "/3 " + b[3] + "/4\n";
  }
  const std::string mesh = t.write("quads" + std::to_string(n) + ".obj", obj);
  // The bake node takes the place of the camera. `acc` holds the parameters that choose its
  // acceleration structure.
  return "options { xres 16 yres 16 camera \"baker\" preserve_scene_data on }\n"
         "ombrix_bake { name baker input_object \"m\" " + acc + " }\n"
         "polymesh { name m filename \"" + mesh + "\" }\n";
}

// The start of an OpenEXR file: one attribute of the given declared size
// (its value `ints`, as many as given), and the end of the header.
std::string exrHeader(const std::string& name, const std::string& type, int32_t size,
                      const std::vector<int32_t>& ints = {}) {
  // The length is given because the bytes include zeros, at which a plain string literal would
  // end.
  std::string h("\x76\x2f\x31\x01\x02\x00\x00\x00", 8);
  auto le = [&](int32_t v) {
    // Lowest byte first, whatever the byte order of the host: 16 is written as 10 00 00 00 in
    // hexadecimal.
    for (int k = 0; k < 4; ++k) h.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * k)) & 0xFF));
  };
  h += name + '\0' + type + '\0';
  // The declared size is not compared with `ints`, so a caller can announce far more bytes than it
  // supplies.
  le(size);
  for (int32_t v : ints) le(v);
  // An empty attribute name ends the header. Without the explicit length this would append
  // nothing.
  h += std::string("\0", 1);
  return h;
}

// Links the image to a flat shader on the sphere, so that rendering has to look the texture up.
// The cases with a bad texture still expect exit code 0: the texture is reported and the image is
// written all the same.
std::string textured(const std::string& texture) {
  return options() + kCamera + "image { name i filename \"" + texture +
         "\" }\nflat { name f color i }\nsphere { name s radius 1 shader f }\n";
}

// A 2 x 2 half-float EXR of constant grey: a good tile of a set.
void writeGreyExr(const std::string& path, float grey = 0.5f, int channels = 3) {
  auto out = OIIO::ImageOutput::create(path);
  OIIO::ImageSpec spec(2, 2, channels, OIIO::TypeDesc::HALF);
  const std::vector<float> pixels(2 * 2 * channels, grey);
  if (!out || !out->open(path, spec) || !out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()) ||
      !out->close())
    ADD_FAILURE() << "cannot write " << path;
}

// What a hostile tile of a set or of a merge is: a pipe with no writer, a
// link to /dev/zero, or an EXR file whose header declares a 1.1 GB
// attribute in 28 bytes.
enum class BadFile { Fifo, DevZero, DamagedExr };

void makeBadFile(BadFile kind, const std::string& path) {
  switch (kind) {
    case BadFile::Fifo:
      if (mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
      break;
    case BadFile::DevZero:
      if (symlink("/dev/zero", path.c_str()) != 0) ADD_FAILURE() << "symlink " << path;
      break;
    case BadFile::DamagedExr:
      std::ofstream(path, std::ios::binary) << exrHeader("capDate", "string", 1107296275);
      break;
  }
}

const char* badFileMessage(BadFile kind) {
  return kind == BadFile::DamagedExr ? "its header attribute 'capDate' declares 1107296275 bytes"
                                     : "it is not a regular file";
}

// One row of the table in the test below. The scene is a function because its files can only be
// written once the fixture has a directory; it runs just before the render.
struct Case {
  const char* what;
  std::function<std::string(HostileInputs&)> scene;  // returns the scene path
  std::vector<std::string> args;                     // after the scene; "OUT" is the output
  int code;                                           // expected exit code
  const char* message;                                // expected in the output
  // Serves twice, as the timeout that kills the child and as the bound asserted afterwards, both
  // times scaled by kSlow.
  double seconds;                                     // bound on the run
  long megabytes;                                     // bound on its peak memory
  std::vector<float> centre;                          // expected RGB at the image centre, if any
};

TEST_F(HostileInputs, EachEndsInAClearErrorOrTheRightImage) {
  const std::string sphere = "sphere { name s radius 1 }\n";
  const std::vector<Case> cases = {
      {"ray depths of 5000 in a closed room",
       [&](HostileInputs& t) {
         return t.write("room.ass",
                        options("GI_diffuse_depth 5000 GI_total_depth 5000 GI_diffuse_samples 1") +
                            "persp_camera { name cam position 0 0 0 look_at 0 0 -1 }\n"
                            "point_light { name l position 0 0 0 }\nlambert { name w Kd 0.9 }\n"
                            "sphere { name room radius 5 shader w }\n");
       },
       {"-o", "OUT.png"}, 0, "options.GI_diffuse_depth 5000 is above the limit of 255", 30, 1024, {}},
      {"reflection depth of 5000 through the plug-in's shader",
       [&](HostileInputs& t) {
         return t.write("mirror.ass",
                        options("GI_reflection_depth 5000 GI_total_depth 5000") +
                            "persp_camera { name cam position 0 0 0 look_at 0 0 -1 }\n"
                            "point_light { name l position 0 0 0 }\nombrix_uber { name w }\n"
                            "sphere { name room radius 5 shader w }\n");
       },
       {"-o", "OUT.png"}, 0, "options.GI_reflection_depth 5000 is above the limit of 255", 60, 1024, {}},
      {"a camera at 2e18",
       [&](HostileInputs& t) {
         return t.write("far.ass", options() + "persp_camera { name cam position 0 0 2e18 look_at 0 0 0 }\n" + sphere);
       },
       {"-o", "OUT.png"}, 1, "camera 'cam' starts rays at (0, 0, 2e+18), beyond the range", 10, 1024, {}},
      {"an orthographic window of 1e30",
       [&](HostileInputs& t) {
         return t.write("ortho.ass", options() +
                                         "ortho_camera { name cam position 0 0 3 look_at 0 0 0 "
                                         "screen_window_min -1e30 -1e30 screen_window_max 1e30 1e30 }\n" +
                                         sphere);
       },
       {"-o", "OUT.png"}, 1, "beyond the range that can be traced", 10, 1024, {}},
      {"-r 65536 65536",
       [&](HostileInputs& t) { return t.write("res.ass", options() + kCamera + sphere); },
       {"-r", "65536", "65536", "-o", "OUT.png"}, 1, "a 65536x65536 image needs 68.7 GB of memory for this format", 30, 3072, {}},
      {"-r 65536 65536 with --dilate, which holds the whole image",
       [&](HostileInputs& t) { return t.write("res2.ass", options() + kCamera + sphere); },
       {"-r", "65536", "65536", "--dilate", "2", "-o", "OUT.exr"}, 1, "render: a 65536x65536 image with 0 output channels needs", 10, 1024, {}},
      {"/dev/zero as the scene", [](HostileInputs&) { return std::string("/dev/zero"); },
       {"-o", "OUT.png"}, 1, "cannot read scene file '/dev/zero': it is not a regular file", 10, 1024, {}},
      {"a directory as the scene", [](HostileInputs& t) { return t.dir_; },
       {"-o", "OUT.png"}, 1, "it is a directory", 10, 1024, {}},
      {"/dev/zero as a polymesh file",
       [&](HostileInputs& t) {
         return t.write("mesh.ass", options() + kCamera + "polymesh { name m filename \"/dev/zero\" }\n");
       },
       {"-o", "OUT.png"}, 1, "'/dev/zero': it is not a regular file", 10, 1024, {}},
      {"a directory as a polymesh file",
       [&](HostileInputs& t) {
         return t.write("meshdir.ass", options() + kCamera + "polymesh { name m filename \"" + t.dir_ + "\" }\n");
       },
       {"-o", "OUT.png"}, 1, "it is a directory", 10, 1024, {}},
      {"/dev/zero as a texture",
       [&](HostileInputs& t) {
         return t.write("tex.ass", options() + kCamera +
                                       "image { name i filename \"/dev/zero\" }\nflat { name f color i }\n"
                                       "sphere { name s radius 1 shader f }\n");
       },
       {"-o", "OUT.png"}, 1, "texture: cannot read '/dev/zero': it is not a regular file", 10, 1024, {}},
      {"an EXR texture whose header declares a 1.1 GB attribute in 40 bytes",
       [&](HostileInputs& t) {
         const std::string exr = t.write("attr.exr", exrHeader("capDate", "string", 1107296275));
         return t.write("attr.ass", textured(exr));
       },
       {"-o", "OUT.png"}, 1, "its header attribute 'capDate' declares 1107296275 bytes", 10, 1024, {}},
      {"an EXR texture whose data window needs a block table larger than the file",
       [&](HostileInputs& t) {
         const std::string exr = t.write("window.exr", exrHeader("dataWindow", "box2i", 16, {0, 0, 999, 999999}));
         return t.write("window.ass", textured(exr));
       },
       {"-o", "OUT.png"}, 1, "needs more blocks than the", 10, 1024, {}},
      {"an EXR texture whose display window is a billion rows high",
       [&](HostileInputs& t) {
         const std::string exr = t.write("display.exr", exrHeader("displayWindow", "box2i", 16, {0, 0, 3, 1065353219}));
         return t.write("display.ass", textured(exr));
       },
       {"-o", "OUT.png"}, 1, "its displayWindow of 4 x 1065353220 pixels is empty or larger than", 10, 1024, {}},
      {"an EXR texture whose channel list runs past its declared size to a billion-row display window",
       [&](HostileInputs& t) {
         // The library reads a channel list to its empty name, whatever
         // size it declares: the display window after it is one it sees.
         std::string exr = exrHeader("channels", "chlist", 4);
         exr.pop_back();  // the header goes on
         exr += std::string("R\0\1\0\0\0\0\0\0\0\1\0\0\0\1\0\0\0", 18) + std::string(1, '\0');
         const std::string window = exrHeader("displayWindow", "box2i", 16, {0, 0, 3, 1065353219});
         exr += window.substr(8);
         return t.write("chlist.ass", textured(t.write("chlist.exr", exr)));
       },
       {"-o", "OUT.png"}, 1, "its displayWindow of 4 x 1065353220 pixels is empty or larger than", 10, 1024, {}},
      {"an EXR texture of 4 x 4 pixels in a display window of 227445 x 196865, without MIP levels",
       [&](HostileInputs& t) {
         // The levels the cache would make cover the display window: tens
         // of billions of pixels, made one by one.
         const std::string exr = t.path("vast.exr");
         auto out = OIIO::ImageOutput::create(exr);
         OIIO::ImageSpec spec(4, 4, 3, OIIO::TypeDesc::HALF);
         spec.full_width = 227445;
         spec.full_height = 196865;
         const std::vector<float> pixels(4 * 4 * 3, 0.5f);
         if (!out || !out->open(exr, spec) || !out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()) ||
             !out->close())
           ADD_FAILURE() << "cannot write " << exr;
         return t.write("vast.ass", textured(exr));
       },
       {"-o", "OUT.png"}, 0,
       "has no MIP levels and a display window of 227445 x 196865 pixels around a data window of 4 x 4",
       10, 1024, {}},
      {"a Radiance texture whose header declares 4 x 0 pixels",
       [&](HostileInputs& t) {
         const std::string hdr = t.write("rows.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 0 +X 4\n"
                                                    "\x40\x80\xc0\x82\x40\x80\xc0\x82");
         return t.write("rows.ass", textured(hdr));
       },
       {"-o", "OUT.png"}, 1, "it declares an image of 4 x 0 pixels, with none to read", 10, 1024, {}},
      {"a Radiance texture whose header declares 2147483647 rows",
       [&](HostileInputs& t) {
         // The cache stops on an assertion when it lays out such a file.
         const std::string hdr = t.write("tall.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2147483647 +X 4\n"
                                                    "\x40\x80\xc0\x82\x40\x80\xc0\x82");
         return t.write("tall.ass", textured(hdr));
       },
       {"-o", "OUT.png"}, 1,
       "its data window of 4 x 2147483647 or display window of 4 x 2147483647 pixels is larger than", 10,
       1024, {}},
      {"a UDIM texture set with one such tile",
       [&](HostileInputs& t) {
         std::string good = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 2\n";
         for (int i = 0; i < 4; ++i) good += "\x40\x80\xc0\x82";
         t.write("set.1001.hdr", good);
         t.write("set.1002.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2147483647 +X 4\n\x40\x80\xc0\x82");
         return t.write("set.ass", textured(t.path("set.<UDIM>.hdr")));
       },
       {"-o", "OUT.png"}, 1, "set.1002.hdr': its data window of 4 x 2147483647", 10, 1024, {}},
      {"an EXR texture whose header claims tiles of 16447751 x 8 pixels",
       [&](HostileInputs& t) {
         const std::string exr = t.write("tiles.exr", exrHeader("tiles", "tiledesc", 9, {16447751, 8}));
         return t.write("tiles.ass", textured(exr));
       },
       {"-o", "OUT.png"}, 1, "its tiles of 16447751 x 8 pixels are larger than the 16777216 pixels", 10, 1024, {}},
      {"bucket_size 2147483647",
       [&](HostileInputs& t) {
         return t.write("bucket.ass", options("bucket_size 2147483647") + kCamera +
                                          "flat { name f color 0.5 0.25 1 }\nsphere { name s radius 1 shader f }\n");
       },
       {"-o", "OUT.exr"}, 0, "options.bucket_size 2147483647 is above the limit of 1024", 10, 1024, {0.5f, 0.25f, 1.0f}},
      {"a float of 6666666666 driving an integer parameter",
       [&](HostileInputs& t) {
         return t.write("bigfloat.ass", options() + kCamera +
                                            "flat { name big color 6666666666 0 0 }\nnoise { name n octaves big }\n"
                                            "flat { name f color n }\nsphere { name s radius 1 shader f }\n");
       },
       {"-o", "OUT.exr"}, 0, "finished", 10, 1024, {}},
      {"a chain of 100 links",
       [&](HostileInputs& t) { return t.write("chain100.ass", chain(100, false)); },
       {"-o", "OUT.exr"}, 0, "finished in", 10, 1024, {0.25f, 0.5f, 0.75f}},
      {"a chain of 10,000 links written last to first",
       [&](HostileInputs& t) { return t.write("chain10k.ass", chain(10000, true)); },
       {"-o", "OUT.exr"}, 0, "finished in", 5, 1024, {0.25f, 0.5f, 0.75f}},
      {"a chain of 1,000,000 links, deeper than any stack",
       [&](HostileInputs& t) { return t.write("chain1m.ass", chain(1000000, false)); },
       {"-o", "OUT.exr"}, 1, "nest deeper than the stack holds", 30, 4096, {}},
      {"200,000 shapes that name one shader",
       [&](HostileInputs& t) {
         std::string s = options() + kCamera + "flat { name f color 1 0 0 }\n";
         for (int i = 0; i < 200000; ++i)
           s += "sphere { name s" + std::to_string(i) + " center " + std::to_string(i) +
                " 0 -50 radius 0.1 shader f }\n";
         return t.write("shapes.ass", s);
       },
       {"-o", "OUT.png"}, 0, "finished in", 15, 2048, {}},
      {"500 identical quads over the UV square, baked through a 1024 x 1024 grid",
       [&](HostileInputs& t) {
         return t.write("quads.ass", stackedQuadsBake(t, 500, "acc_type \"Grid\" grid_size 1024"));
       },
       {"-o", "OUT.exr"}, 0, "finished in", 10, 1024, {}},
      {"10,000 identical quads over the UV square, baked through the adaptive grid",
       [&](HostileInputs& t) {
         return t.write("quads10k.ass", stackedQuadsBake(t, 10000, "acc_type \"Adaptive\""));
       },
       {"-o", "OUT.exr"}, 0, "finished in", 10, 1024, {}},
      {"a scene that starts with a UTF-8 byte-order mark",
       [&](HostileInputs& t) {
         return t.write("bom.ass", "\xEF\xBB\xBF" + options() + kCamera +
                                       "flat { name f color 0.5 0.25 1 }\nsphere { name s radius 1 shader f }\n");
       },
       {"-o", "OUT.exr"}, 0, "with 0 errors and 0 warnings", 10, 1024, {0.5f, 0.25f, 1.0f}},
      {"two node names that differ only after a NUL byte",
       [&](HostileInputs& t) {
         return t.write("nul.ass", options() + kCamera + std::string("flat { name a\0x }\nflat { name a\0y }\n", 36) +
                                       "sphere { name s radius 1 shader a }\n");
       },
       {"-o", "OUT.png"}, 1, "nul.ass:3: a NUL byte in the text", 10, 1024, {}},
      {"a polymesh whose shader is a light",
       [&](HostileInputs& t) {
         return t.write("lightshader.ass",
                        options() + kCamera + "point_light { name key_light position 0 0 3 }\n"
                        "polymesh { name floor nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3\n"
                        " vlist 4 1 POINT -1 -1 0 1 -1 0 1 1 0 -1 1 0 shader key_light }\n");
       },
       {"-o", "OUT.png"}, 1, "polymesh 'floor': shader 'key_light' is a light (point_light), not a shader",
       10, 1024, {}},
      {"an output name of 250 characters",
       [&](HostileInputs& t) { return t.write("long.ass", options() + kCamera + sphere); },
       {"-o", std::string(246, 'n') + ".png"}, 0, "finished in", 10, 1024, {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string scene = c.scene(*this);
    std::vector<std::string> args = c.args;
    std::string out;
    for (std::string& a : args) {
      if (a.rfind("OUT", 0) == 0) a = path(a);
      if (a.size() > 200) a = path(a);
      if (a.find(".exr") != std::string::npos || a.find(".png") != std::string::npos) out = a;
    }
    std::remove(out.c_str());
    const Outcome r = renderScene(scene, args, c.seconds);
    EXPECT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_LT(r.seconds, c.seconds * kSlow);
    if (!kSanitized) {
      EXPECT_LT(r.maxRssMB, c.megabytes);
    }
    if (c.code == 0) {
      EXPECT_EQ(access(out.c_str(), R_OK), 0) << out;
    } else {
      EXPECT_NE(access(out.c_str(), F_OK), 0) << out;  // a failed render writes nothing
    }
    if (!c.centre.empty()) {
      const std::vector<float> p = pixel(out, 8, 8);
      ASSERT_EQ(p.size(), 4u);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], c.centre[k], 1e-6f) << k;
    }
  }
}

// All the pixels of an image file; empty when it cannot be read.
std::vector<float> pixels(const std::string& path) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) return {};
  const OIIO::ImageSpec& spec = in->spec();
  std::vector<float> all(static_cast<size_t>(spec.width) * spec.height * spec.nchannels);
  if (!in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, all.data())) return {};
  return all;
}

// Sample counts of lights and of the plug-in's blur above their limit are
// brought to it with a warning naming the node: the render is the one at
// the limit, which itself renders without a word.
TEST_F(HostileInputs, SampleCountsAboveTheLimitRenderAsTheLimit) {
  const std::string lit = "lambert { name m }\nsphere { name s radius 1 shader m }\n";
  const struct {
    const char* what;
    std::string scene;  // SAMPLES stands for the count
    const char* warning;
  } cases[] = {
      {"skydome_light", options() + kCamera + "skydome_light { name sky samples SAMPLES }\n" + lit,
       "skydome_light 'sky'.samples 2147483647 is above the limit of 32; using 32"},
      {"quad_light",
       options() + kCamera +
           "quad_light { name key vertices 4 1 POINT -1 2 1 1 2 1 1 2 3 -1 2 3 samples SAMPLES }\n" + lit,
       "quad_light 'key'.samples 2147483647 is above the limit of 32; using 32"},
      {"solid_texture_blur",
       options() + kCamera +
           "noise { name n }\nsolid_texture_blur { name b input n radius 0.3 samples SAMPLES }\n"
           "flat { name f color b }\nsphere { name s radius 1 shader f }\n",
       "solid_texture_blur 'b'.samples 2147483647 is above the limit of 32; using 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> image[2];
    const char* counts[] = {"2147483647", "32"};
    for (int k = 0; k < 2; ++k) {
      std::string text = c.scene;
      text.replace(text.find("SAMPLES"), 7, counts[k]);
      const std::string out = path(std::string(c.what) + counts[k] + ".exr");
      const Outcome r = renderScene(write("samples.ass", text), {"-o", out}, 20);
      EXPECT_FALSE(r.timedOut) << r.output;
      EXPECT_EQ(r.code, 0) << r.output;
      EXPECT_EQ(r.output.find("is above the limit") != std::string::npos, k == 0) << r.output;
      if (k == 0) {
        EXPECT_NE(r.output.find(c.warning), std::string::npos) << r.output;
      }
      image[k] = pixels(out);
    }
    ASSERT_EQ(image[0].size(), 16u * 16u * 4u);
    EXPECT_GT(image[0][(8 * 16 + 8) * 4], 0.0f);  // the centre is lit
    EXPECT_EQ(image[0], image[1]);
  }
}

// A streamed EXR of 65536 x 65536 pixels in an address space of 1 or 3 GB:
// the render ends in an error naming what did not fit and its size, and
// leaves no file (a band that could not be made crashed the render).
TEST_F(HostileInputs, LargeRenderInASmallAddressSpaceFailsWithTheSize) {
  if (kSanitized) {
    GTEST_SKIP() << "sanitizers reserve far more address space than the limit";
  }
  const std::string scene = write("big.ass", options() + kCamera + "sphere { name s radius 1 }\n");
  for (size_t gb : {1, 3}) {
    SCOPED_TRACE(std::to_string(gb) + " GB");
    const std::string out = path("big.exr");
    const Outcome r = render({scene, "-r", "65536", "65536", "-o", out}, 60, path("log.txt"),
                             gb << 30);
    EXPECT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("render: out of memory: a band of rows of 65536 x "), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(" MB"), std::string::npos) << r.output;
    EXPECT_NE(access(out.c_str(), F_OK), 0);
  }
}

// Tile sets: every tile passes the checks a plain texture name does before
// the cache opens any of them, whatever the pattern; the error names the set
// and the tile. A good set renders.
TEST_F(HostileInputs, EveryTileOfATextureSetIsCheckedAsAPlainTexture) {
  struct Pattern {
    const char* name;        // the set's name in the scene
    const char* good, *bad;  // a tile of it of each kind
  };
  const Pattern patterns[] = {{"set.<UDIM>.exr", "set.1001.exr", "set.1002.exr"},
                              {"set_<uvtile>.exr", "set_u0_v0.exr", "set_u1_v0.exr"},
                              {"set_<U>_<V>.exr", "set_u1_v1.exr", "set_u1_v2.exr"},
                              {"set.%(UDIM)d.exr", "set.1001.exr", "set.1011.exr"}};
  const BadFile kinds[] = {BadFile::Fifo, BadFile::DevZero, BadFile::DamagedExr};
  int n = 0;
  for (const Pattern& p : patterns) {
    for (BadFile kind : kinds) {
      SCOPED_TRACE(std::string(p.name) + ", bad tile " + std::to_string(static_cast<int>(kind)));
      const std::string dir = path("set" + std::to_string(n++));
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      writeGreyExr(dir + "/" + p.good);
      makeBadFile(kind, dir + "/" + p.bad);
      const std::string set = dir + "/" + p.name;
      const std::string scene = write("set.ass", textured(set));
      const Outcome r = renderScene(scene, {"-o", dir + "/out.png"}, 10);
      EXPECT_FALSE(r.timedOut) << r.output;
      EXPECT_EQ(r.code, 1) << r.output;  // the error stops the render (abort_on_error)
      const std::string says = "texture: cannot read '" + set + "': its tile '" + dir + "/" + p.bad +
                               "': " + badFileMessage(kind);
      EXPECT_NE(r.output.find(says), std::string::npos) << r.output;
      if (!kSanitized) {
        EXPECT_LT(r.maxRssMB, 1024);
      }
    }
  }

  // A name with a pattern that is a file itself is a plain name.
  const std::string literal = path("t<UDIM>.exr");
  makeBadFile(BadFile::Fifo, literal);
  Outcome r = renderScene(write("literal.ass", textured(literal)), {"-o", path("literal.png")}, 10);
  EXPECT_FALSE(r.timedOut) << r.output;
  EXPECT_NE(r.output.find("texture: cannot read '" + literal + "': it is not a regular file"),
            std::string::npos)
      << r.output;

  // A set of good tiles, the lookups reaching both.
  writeGreyExr(path("good.1001.exr"));
  writeGreyExr(path("good.1002.exr"));
  const std::string good =
      options() + kCamera + "image { name i filename \"" + path("good.<UDIM>.exr") +
      "\" sscale 2 }\nflat { name f color i }\nsphere { name s radius 1 shader f }\n";
  r = renderScene(write("good.ass", good), {"-o", path("good.exr")}, 10);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
  for (int x : {5, 10}) {
    const std::vector<float> px = pixel(path("good.exr"), x, 8);
    ASSERT_EQ(px.size(), 4u);
    EXPECT_NEAR(px[0], 0.5f, 1e-3f) << x;
  }

  // A set with a gap: the lookups that fall in the missing tile get the
  // fill (transparent black), and those in the other tiles still read them.
  writeGreyExr(path("gap.1001.exr"), 0.25f);
  writeGreyExr(path("gap.1003.exr"), 0.75f);
  const std::string gap =
      options() + kCamera + "image { name i filename \"" + path("gap.<UDIM>.exr") +
      "\" sscale 3 }\nflat { name f color i }\nsphere { name s radius 1 shader f }\n";
  r = renderScene(write("gap.ass", gap), {"-o", path("gap.exr")}, 10);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
  std::string row;  // '1', '3': the tiles; '-': the gap; '.': no sphere
  for (int x = 0; x < 16; ++x) {
    const std::vector<float> px = pixel(path("gap.exr"), x, 8);
    ASSERT_EQ(px.size(), 4u);
    row += px[3] == 0.0f ? '.' : px[0] > 0.5f ? '3' : px[0] > 0.1f ? '1' : '-';
  }
  EXPECT_NE(row.find('-'), std::string::npos) << row;
  EXPECT_NE(row.find('3'), std::string::npos) << row;

  // Tiles that differ in their channels are refused with the reason (the
  // set answers only for what all its tiles agree on).
  writeGreyExr(path("mixed.1001.exr"));
  writeGreyExr(path("mixed.1002.exr"), 0.5f, 4);
  r = renderScene(write("mixed.ass", textured(path("mixed.<UDIM>.exr"))), {"-o", path("mixed.png")}, 10);
  EXPECT_NE(r.output.find("mixed.<UDIM>.exr': its tiles have different numbers of channels"),
            std::string::npos)
      << r.output;
}

// ombrix-merge checks each tile as the renderer checks a texture, before
// the image library opens it.
TEST_F(HostileInputs, MergeRefusesTilesThatAreNotFilesOrHaveDamagedHeaders) {
  const std::string good = path("good.exr");
  writeGreyExr(good);
  for (BadFile kind : {BadFile::Fifo, BadFile::DevZero, BadFile::DamagedExr}) {
    const std::string bad = path("bad" + std::to_string(static_cast<int>(kind)) + ".exr");
    SCOPED_TRACE(bad);
    makeBadFile(kind, bad);
    const std::string merged = path("merged.exr");
    const Outcome r =
        finish(start({"-o", merged, good, bad}, path("log.txt"), {}, OMBRIX_MERGE_EXE),
               10 * kSlow, path("log.txt"));
    EXPECT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("cannot read tile '" + bad + "': " + badFileMessage(kind)),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("nothing written"), std::string::npos) << r.output;
    if (!kSanitized) {
      EXPECT_LT(r.maxRssMB, 512);
    }
    EXPECT_NE(access(merged.c_str(), F_OK), 0);
  }
}

// An existing read-only output is left as it is; a writable one that is
// replaced keeps its mode.
TEST_F(HostileInputs, OutputsReplaceOnlyWritableFilesAndKeepTheirMode) {
  const std::string scene = write("s.ass", options() + kCamera + "sphere { name s radius 1 }\n");
  const std::string ro = write("ro.png", "not an image");
  // Root can write to a file of mode 0444, so when the test runs as root, the refusal has to come
  // from the renderer looking at the mode.
  ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
  Outcome r = renderScene(scene, {"-o", ro}, 10);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.output.find("cannot write '" + ro + "': the file exists and is read-only"), std::string::npos)
      << r.output;
  EXPECT_EQ(slurp(ro), "not an image");
  struct stat st;
  ASSERT_EQ(stat(ro.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and keeps the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0444u);

  const std::string rw = write("rw.png", "old");
  // 0640 differs from the 0644 that a new file gets under the usual umask, so a replacement that
  // did not carry the mode over would show.
  ASSERT_EQ(chmod(rw.c_str(), 0640), 0);
  r = renderScene(scene, {"-o", rw}, 10);
  EXPECT_EQ(r.code, 0) << r.output;
  ASSERT_EQ(stat(rw.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The old content was the text "old"; four channels at the centre prove that a real image took
  // its place.
  EXPECT_EQ(pixel(rw, 8, 8).size(), 4u);

  // Something that is not a regular file is never replaced.
  const std::string sub = path("sub.png");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  r = renderScene(scene, {"-o", sub}, 10);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.output.find("it is a directory"), std::string::npos) << r.output;
}

// A PNG written over an existing one on a full disk: the render fails and
// the old file is kept whole. Needs a small file system of its own, so it
// runs only where the test may mount one (as root).
TEST_F(HostileInputs, FullDiskFailsTheRenderAndKeepsTheOldFile) {
  const std::string mnt = path("small");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  // The mount can be refused even to root, for example in a container, so that skips the test too.
  // The skip comes before the Unmount object exists, when there is nothing to undo.
  if (geteuid() != 0 || mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  }
  // Unmounts when the test body is left, also through a failed ASSERT, and so before TearDown
  // deletes the directory that holds the mount point.
  struct Unmount {
    std::string at;
    ~Unmount() { umount(at.c_str()); }
  } unmount{mnt};
  const std::string scene = write("s.ass", options() + kCamera + "sphere { name s radius 1 }\n");
  const std::string old = mnt + "/old.png";
  // The first render, while there is still space, makes the valid image that the later failure
  // must not touch.
  Outcome r = renderScene(scene, {"-o", old}, 10);
  ASSERT_EQ(r.code, 0) << r.output;
  const std::string before = slurp(old);
  {
    // Fill what is left.
    std::ofstream fill(mnt + "/fill", std::ios::binary);
    const std::string block(4096, 'x');
    // Up to 64 blocks of 4096 bytes, 256 KB for a disk of 64 KB; the stream turns false at the
    // first failed write and ends the loop. The enclosing scope closes the file before the next
    // render starts.
    for (int i = 0; i < 64 && fill; ++i) fill << block;
  }
  // Covers both a target that exists and one that does not: the first must keep its bytes, the
  // second must not appear at all.
  for (const char* name : {"old.png", "new.exr"}) {
    SCOPED_TRACE(name);
    r = renderScene(scene, {"-r", "256", "256", "-o", mnt + "/" + name}, 10);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("cannot write '" + mnt + "/" + name + "'"), std::string::npos) << r.output;
    // A run that fails must not also report that it wrote the image.
    EXPECT_EQ(r.output.find("wrote"), std::string::npos) << r.output;
  }
  EXPECT_EQ(slurp(old), before);
  EXPECT_NE(access((mnt + "/new.exr").c_str(), F_OK), 0);
  // No temporary file is left behind.
  int entries = 0;
  if (DIR* d = opendir(mnt.c_str())) {
    while (const dirent* e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
  }
  // The two entries are old.png and fill.
  EXPECT_EQ(entries, 2);
}

// An untiled image far larger than the texture cache is read in tiles, and
// at its finest level only (its coarser levels would be made from the whole
// image in memory), with a warning that says so.
TEST_F(HostileInputs, LargeUntiledTextureStaysWithinTheCache) {
  if (kSanitized) {
    GTEST_SKIP() << "memory is not measured in sanitizer builds";
  }
  const std::string tex = path("big.png");
  {
    const int n = 16384;
    auto out = OIIO::ImageOutput::create(tex);
    ASSERT_TRUE(out);
    OIIO::ImageSpec spec(n, n, 3, OIIO::TypeDesc::UINT8);
    ASSERT_TRUE(out->open(tex, spec));
    std::vector<unsigned char> row(static_cast<size_t>(n) * 3);
    for (int x = 0; x < n; ++x) {
      row[3 * x] = 51;
      row[3 * x + 1] = 102;
      row[3 * x + 2] = 153;
    }
    for (int y = 0; y < n; ++y) ASSERT_TRUE(out->write_scanline(y, 0, OIIO::TypeDesc::UINT8, row.data()));
    ASSERT_TRUE(out->close());
  }
  const std::string scene =
      // Read as it is: converted from sRGB its tiles would be float, four
      // times the bytes, up to the cache's limit of 1 GB.
      write("t.ass", options() + kCamera + "image { name i filename \"" + tex +
                         "\" color_space raw }\nflat { name f color i }\n"
                         "sphere { name s radius 1 shader f }\n");
  const Outcome r = renderScene(scene, {"-o", path("t.exr")}, 120);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_LT(r.maxRssMB, 600) << "the image alone is 768 MB";
  EXPECT_NE(r.output.find("is a large untiled image without MIP levels; it is read at its finest level only"),
            std::string::npos)
      << r.output;
  const std::vector<float> p = pixel(path("t.exr"), 8, 8);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_GT(p[0], 0.0f);
  EXPECT_LT(p[0], p[1]);
  EXPECT_LT(p[1], p[2]);
}


// ---- output files: their temporaries, their modes, their failures ----------

// The names in folder `dir` (without "." and "..").
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> t;
  for (const std::string& n : entries(dir))
    if (n.find(".tmp-") != std::string::npos) t.push_back(n);
  return t;
}

// The ID of a process that has ended.
pid_t deadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

bool isLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

constexpr uid_t kNobody = 65534;

// Symbolic links and files planted at the names the temporaries of an
// output could take, the old predictable ones (DIR/.NAME.tmp-PID-N.EXT for
// the PIDs the next processes will get) and the present pattern, are never
// opened, followed or removed: the file they point to keeps its contents,
// mode and owner, and the output appears as a new regular file.
TEST_F(HostileInputs, PlantedTemporaryNamesAreNeverOpened) {
  const std::string scene = write("s.ass", options() + kCamera + "sphere { name s radius 1 }\n");
  const std::string victim = write("victim", "secret");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  const bool root = geteuid() == 0;
  const std::string outs[] = {path("out.exr"), path("out.png"), path("merged.exr")};
  std::vector<std::string> planted;
  const pid_t next = getpid();
  for (const std::string& out : outs) {
    const std::string name = out.substr(out.find_last_of('/') + 1);
    const std::string ext = name.substr(name.find_last_of('.'));
    for (pid_t pid = next; pid < next + 400; ++pid)
      for (int n = 0; n < 3; ++n)
        planted.push_back(path("." + name + ".tmp-" + std::to_string(pid) + "-" +
                               std::to_string(n) + ext));
    for (const char* random : {"AAAAAA", "zzzzzz"})
      planted.push_back(path(host::temporaryName(out, deadPid(), random)));
  }
  for (const std::string& p : planted) {
    ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0) << p;
    if (root) lchown(p.c_str(), kNobody, kNobody);  // planted by another user
  }
  Outcome r = renderScene(scene, {"-o", outs[0], "-o", outs[1]}, 20);
  ASSERT_EQ(r.code, 0) << r.output;
  r = finish(start({"-o", outs[2], outs[0]}, path("merge.txt"), {}, OMBRIX_MERGE_EXE), 20 * kSlow,
             path("merge.txt"));
  ASSERT_EQ(r.code, 0) << r.output;

  EXPECT_EQ(slurp(victim), "secret");
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  for (const std::string& p : planted) EXPECT_TRUE(isLink(p)) << p;
  for (const std::string& out : outs) {
    ASSERT_EQ(lstat(out.c_str(), &st), 0) << out;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << out;
    EXPECT_EQ(pixel(out, 8, 8).size(), 4u) << out;
  }
  EXPECT_EQ(temporaries(dir_).size(), planted.size());
}

// Run by an unprivileged user (as root: through runuser) into a folder of
// that user's, the render does the same there: a link at the output is
// replaced, and what it and the planted names point to is left alone.
TEST_F(HostileInputs, UnprivilegedRenderLeavesPlantedFilesAlone) {
  if (geteuid() != 0 || access("/usr/sbin/runuser", X_OK) != 0)
    GTEST_SKIP() << "needs root and runuser to render as another user";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string scene = write("s.ass", options() + kCamera + "sphere { name s radius 1 }\n");
  // Writable by all: what keeps it whole is that the link is never written
  // through (a link to a file the user cannot write is not replaced).
  const std::string victim = write("victim", "secret");
  ASSERT_EQ(chmod(victim.c_str(), 0666), 0);
  const std::string folder = path("nobody");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
  const std::string out = folder + "/out.exr";
  ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
  std::vector<std::string> planted;
  for (const char* random : {"AAAAAA", "BBBBBB"}) {
    planted.push_back(folder + "/" + host::temporaryName(out, deadPid(), random));
    std::ofstream(planted.back()) << "root's";  // a file of another user: never removed
  }
  const std::string probe = path("probe.txt");
  Outcome r = finish(start({"-u", "nobody", "--", OMBRIX_RENDER_EXE, "--version"}, probe, {},
                           "/usr/sbin/runuser"),
                     20, probe);
  if (r.code != 0) GTEST_SKIP() << "'nobody' cannot run the renderer here: " << r.output;
  r = finish(start({"-u", "nobody", "--", OMBRIX_RENDER_EXE, scene, "-o", out}, path("log.txt"),
                   {}, "/usr/sbin/runuser"),
             20 * kSlow, path("log.txt"));
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(slurp(victim), "secret");
  struct stat st;
  ASSERT_EQ(lstat(out.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(pixel(out, 8, 8).size(), 4u);
  for (const std::string& p : planted) EXPECT_EQ(slurp(p), "root's") << p;
  EXPECT_EQ(temporaries(folder).size(), planted.size());
}

// A replaced output keeps the mode and owner of the file it replaces only
// where that is a regular file of the renderer's own user: a link at -o, or
// a file of another user, is replaced by a new file of the renderer's user
// with the usual mode, and a link's target is untouched.
TEST_F(HostileInputs, ReplacedOutputKeepsOnlyItsOwnFilesMode) {
  if (geteuid() != 0) GTEST_SKIP() << "files of another user need root to be made";
  const std::string scene = write("s.ass", options() + kCamera + "sphere { name s radius 1 }\n");
  const mode_t mask = umask(0);
  umask(mask);
  const mode_t fresh = 0666 & ~mask;
  struct ModeCase {
    const char* what;
    bool link;       // -o is a link to the file, else the file itself
    uid_t owner;     // of the file
    mode_t mode;     // of the file
    uid_t newOwner;  // of the output written
    mode_t newMode;
  } cases[] = {
      {"a link to another user's file", true, kNobody, 0606, 0, fresh},
      {"another user's file", false, kNobody, 0606, 0, fresh},
      {"a link to a file of ours", true, 0, 0604, 0, fresh},
      {"a file of ours", false, 0, 0604, 0, 0604},
  };
  int i = 0;
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* ext : {".exr", ".png"}) {
      const std::string target = write("target" + std::to_string(i) + ext, "old");
      ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
      ASSERT_EQ(chown(target.c_str(), c.owner, c.owner), 0);
      std::string out = target;
      if (c.link) {
        out = path("link" + std::to_string(i) + ext);
        ASSERT_EQ(symlink(target.c_str(), out.c_str()), 0);
      }
      ++i;
      Outcome r = renderScene(scene, {"-o", out}, 10);
      ASSERT_EQ(r.code, 0) << r.output;
      struct stat st;
      ASSERT_EQ(lstat(out.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, c.newOwner);
      EXPECT_EQ(st.st_mode & 07777, c.newMode) << ext;
      if (c.link) {
        EXPECT_EQ(slurp(target), "old");
      }
    }
  }
}

// A file-size limit smaller than the output (ulimit -f) fails its write
// with a message naming the file and the limit, rather than killing the
// render with SIGXFSZ: the old file stays, no temporary is left, exit 1.
TEST_F(HostileInputs, FileSizeLimitFailsTheWriteWithAMessage) {
  const std::string scene = write("s.ass", options() + kCamera + "sphere { name s radius 1 }\n");
  const std::string old = path("old.exr"), png = path("new.png");
  ASSERT_EQ(renderScene(scene, {"-o", old}, 10).code, 0);
  const std::string before = slurp(old);
  const auto limit = [] {
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
  };
  for (const std::vector<std::string>& extra : {std::vector<std::string>{},
                                                std::vector<std::string>{"--dilate", "2"}}) {
    std::vector<std::string> args = {scene, "-r", "128", "128", "-o", old, "-o", png};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome r = finish(start(args, path("log.txt"), limit), 20 * kSlow, path("log.txt"));
    EXPECT_EQ(r.code, 1) << r.output;
    for (const std::string& out : {old, png})
      EXPECT_NE(r.output.find("cannot write '" + out +
                              "': it would pass the file-size limit of 4096 bytes"),
                std::string::npos)
          << r.output;
    EXPECT_EQ(slurp(old), before);
    EXPECT_NE(access(png.c_str(), F_OK), 0);
    EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
  }
}

// One output that cannot be written (its folder is missing) fails the run,
// named, and the others are written all the same, streamed or written at the
// end (--dilate).
TEST_F(HostileInputs, EveryOutputIsWrittenOrItsFailureNamed) {
  const std::string scene = write("s.ass", options() + kCamera + "sphere { name s radius 1 }\n");
  int run = 0;
  for (const std::vector<std::string>& extra : {std::vector<std::string>{},
                                                std::vector<std::string>{"--dilate", "2"}}) {
    for (bool badFirst : {true, false}) {
      SCOPED_TRACE(std::to_string(run) + (badFirst ? ": the bad output first" : ": last"));
      const std::string tag = std::to_string(run++);
      const std::string bad = path("missing/x" + tag + ".exr"), badPng = path("missing/y.png");
      const std::vector<std::string> good = {path("a" + tag + ".exr"), path("b" + tag + ".png"),
                                             path("c" + tag + ".tif")};
      std::vector<std::string> args = extra;
      if (badFirst) args.insert(args.end(), {"-o", bad});
      for (const std::string& g : good) args.insert(args.end(), {"-o", g});
      if (!badFirst) args.insert(args.end(), {"-o", bad, "-o", badPng});
      Outcome r = renderScene(scene, args, 20);
      EXPECT_EQ(r.code, 1) << r.output;
      EXPECT_NE(r.output.find("cannot write '" + bad + "': its folder '" + path("missing") + "'"),
                std::string::npos)
          << r.output;
      if (!badFirst) {
        EXPECT_NE(r.output.find("cannot write '" + badPng + "'"), std::string::npos);
      }
      for (const std::string& g : good) {
        EXPECT_EQ(pixel(g, 8, 8).size(), 4u) << g;
        EXPECT_NE(r.output.find("wrote " + g), std::string::npos) << r.output;
      }
    }
  }
}

// A render long enough that its outputs' temporaries are there a while.
std::string slowScene(HostileInputs& t) {
  return t.write("slow.ass", R"(options { xres 320 yres 240 camera cam AA_samples 8 bucket_size 8 }
persp_camera { name cam position 0 0 5 look_at 0 0 0 fov 30 }
quad_light { name key vertices 4 1 POINT -1 4 -1 1 4 -1 1 4 1 -1 4 1 samples 4 intensity 5 }
sphere { name ball radius 3 shader m }
lambert { name m }
)");
}

// Waits (at most `seconds`) until folder `dir` holds a temporary file.
bool awaitTemporary(const std::string& dir, double seconds) {
  const auto begun = std::chrono::steady_clock::now();
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count() < seconds) {
    if (!temporaries(dir).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The output's folder removed or moved away while the image renders: the
// render fails naming the folder, and a moved folder keeps no temporary.
TEST_F(HostileInputs, OutputFolderGoneWhileRenderingIsNamed) {
  const std::string scene = slowScene(*this);
  for (bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved" : "removed");
    const std::string folder = path("out"), away = path("away");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const pid_t pid = start({scene, "-t", "2", "-o", folder + "/x.exr", "-o", folder + "/y.png"},
                            path("log.txt"));
    ASSERT_TRUE(awaitTemporary(folder, 60 * kSlow));
    ASSERT_EQ(std::system(((moved ? "mv '" + folder + "' '" + away : "rm -rf '" + folder) + "'")
                              .c_str()),
              0);
    Outcome r = finish(pid, 120 * kSlow, path("log.txt"));
    EXPECT_EQ(r.code, 1) << r.output;
    // Gone while the file was being written, or already gone when the
    // output that is written at the end was begun (slower builds).
    for (const char* name : {"/x.exr", "/y.png"})
      EXPECT_TRUE(r.output.find("cannot write '" + folder + name + "': its folder '" + folder +
                                "' is gone") != std::string::npos ||
                  r.output.find("cannot write '" + folder + name + "': its folder '" + folder +
                                "': No such file or directory") != std::string::npos)
          << r.output;
    if (moved) {
      EXPECT_EQ(entries(away), std::vector<std::string>{});
    }
    std::system(("rm -rf '" + away + "'").c_str());
  }
}

// A render killed while it streams an EXR file leaves the old output whole
// and a hidden temporary; the next render of that output removes it, but
// not the temporaries of live processes, of other users, of other outputs,
// or links.
TEST_F(HostileInputs, RerunRemovesTheTemporariesOfAKilledRender) {
  const std::string scene = slowScene(*this);
  const std::string quick = write("s.ass", options() + kCamera + "sphere { name s radius 1 }\n");
  const std::string out = path("x.exr");
  ASSERT_EQ(renderScene(quick, {"-o", out}, 10).code, 0);
  const std::string before = slurp(out);
  const pid_t pid = start({scene, "-t", "2", "-o", out}, path("log.txt"));
  ASSERT_TRUE(awaitTemporary(dir_, 60 * kSlow));
  kill(pid, SIGKILL);
  Outcome r = finish(pid, 20, path("log.txt"));
  ASSERT_EQ(r.code, 128 + SIGKILL);
  EXPECT_EQ(slurp(out), before);
  const std::vector<std::string> left = temporaries(dir_);
  ASSERT_EQ(left.size(), 1u);

  // What the rerun must keep.
  std::vector<std::string> kept = {
      host::temporaryName(out, getpid(), "LIVE00"),              // a live process's
      host::temporaryName(path("other.exr"), deadPid(), "DEAD00"),  // another output's
  };
  std::ofstream(path(kept[0])) << "live";
  std::ofstream(path(kept[1])) << "other";
  const std::string link = host::temporaryName(out, deadPid(), "LINK00");
  ASSERT_EQ(symlink(path("s.ass").c_str(), path(link).c_str()), 0);
  kept.push_back(link);
  if (geteuid() == 0) {
    const std::string theirs = host::temporaryName(out, deadPid(), "THEIRS");
    std::ofstream(path(theirs)) << "theirs";
    ASSERT_EQ(chown(path(theirs).c_str(), kNobody, kNobody), 0);
    kept.push_back(theirs);
  }
  // Names near the pattern that are not of it.
  for (const std::string& n : {host::temporaryName(out, deadPid(), "SHORT"),
                               host::temporaryName(out, deadPid(), "ABCDEF") + ".bak"}) {
    std::ofstream(path(n)) << "not ours";
    kept.push_back(n);
  }
  std::sort(kept.begin(), kept.end());

  r = renderScene(quick, {"-o", out}, 10);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(access(path(left[0]).c_str(), F_OK), -1);
  EXPECT_EQ(temporaries(dir_), kept);
}

}  // namespace

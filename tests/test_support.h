// Shared fixtures for the tests: a renderer session per test, captured log
// messages, small helpers to build scenes from text, regions and image
// files, and running the programs as separate processes.
#pragma once

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "render_api.h"
#include "render_host.h"

namespace testing_support {

struct Message {
  int severity;
  std::string text;
};

// A fresh universe for one test. Captures every message; loads the plug-in
// when asked.
class Session {
 public:
  explicit Session(bool load_plugin = true) {
    AiBegin();
    host::resetMessageCounts();
    previous_ = host::setMessageCallback(
        [this](int severity, const std::string& text) { messages.push_back({severity, text}); });
    if (load_plugin) host::loadPlugins(OMBRIX_PLUGIN_FILE);
  }
  ~Session() {
    AiEnd();
    host::setMessageCallback(previous_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool load(const std::string& text) { return host::loadSceneString(text, "test.ass"); }

  // Messages of at least `severity` whose text contains `needle`.
  int count(int severity, const std::string& needle) const {
    int n = 0;
    for (const auto& m : messages)
      if (m.severity >= severity && m.text.find(needle) != std::string::npos) ++n;
    return n;
  }
  int errors() const { return count(AI_SEVERITY_ERROR, ""); }
  int warnings() const { return count(AI_SEVERITY_WARNING, "") - errors(); }

  std::vector<Message> messages;

 private:
  host::MessageCallback previous_;
};

// Loads the plug-in through a link in a folder of its own, where no
// metadata file lies beside it: its node types carry only the metadata
// that they declare themselves.
inline bool loadPluginWithoutMetadataFile() {
  char dir[] = "/tmp/ombrix_bare_plugin_XXXXXX";
  if (!::mkdtemp(dir)) return false;
  const std::string link = std::string(dir) + "/ombrix_shaders.so";
  if (::symlink(OMBRIX_PLUGIN_FILE, link.c_str()) != 0) return false;
  const bool ok = host::loadPlugins(link);
  std::remove(link.c_str());  // the library stays loaded
  ::rmdir(dir);
  return ok;
}

// A folder of the test's own under /tmp, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ombrix_test") {
    std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
    path_ = ::mkdtemp(&tmpl[0]) ? tmpl : "/tmp";
  }
  ~TempDir() {
    if (path_ != "/tmp") std::system(("rm -rf '" + path_ + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Pixel access into a rendered image (top row first).
inline AtRGBA pixel(const host::Image& img, int x, int y) {
  const float* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}
inline AtRGB channelPixel(const host::Image& img, const std::string& name, int x, int y) {
  const std::vector<float>* c = img.channel(name);
  if (!c) return {-1.0f, -1.0f, -1.0f};
  const float* p = &(*c)[(static_cast<size_t>(y) * img.width + x) * 3];
  return {p[0], p[1], p[2]};
}

// Comparisons with an absolute tolerance on every channel or component.
namespace detail {
inline ::testing::AssertionResult componentsNear(std::initializer_list<float> got,
                                                 std::initializer_list<float> want, float eps) {
  bool ok = true;
  for (auto g = got.begin(), w = want.begin(); g != got.end(); ++g, ++w)
    ok = ok && std::fabs(*g - *w) <= eps;
  if (ok) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  const char* label = "got (";
  for (std::initializer_list<float> side : {got, want}) {
    failure << label;
    const char* sep = "";
    for (float v : side) {
      failure << sep << v;
      sep = ", ";
    }
    failure << ")";
    label = ", want (";
  }
  return failure;
}
}  // namespace detail

inline ::testing::AssertionResult rgbNear(AtRGB got, AtRGB want, float eps) {
  return detail::componentsNear({got.r, got.g, got.b}, {want.r, want.g, want.b}, eps);
}
inline ::testing::AssertionResult rgbaNear(AtRGBA got, AtRGBA want, float eps) {
  return detail::componentsNear({got.r, got.g, got.b, got.a}, {want.r, want.g, want.b, want.a},
                                eps);
}
inline ::testing::AssertionResult vecNear(AtVector got, AtVector want, float eps) {
  return detail::componentsNear({got.x, got.y, got.z}, {want.x, want.y, want.z}, eps);
}

// ---- regions and tiles ------------------------------------------------------------------

// Limits the next render to pixels x0..x1, y0..y1 (inclusive).
inline void setRegion(int x0, int y0, int x1, int y1) {
  AtNode* o = AiUniverseGetOptions();
  AiNodeSetInt(o, "region_min_x", x0);
  AiNodeSetInt(o, "region_min_y", y0);
  AiNodeSetInt(o, "region_max_x", x1);
  AiNodeSetInt(o, "region_max_y", y1);
}

// A small scene in which every pixel depends on its seeds and, through the
// wide gaussian filter, on its neighbours: tiles of it paste into the full
// render bit for bit only if nothing shifts at their borders.
// Two spheres over a floor under a sampled quad light and a point light,
// seen against the flat "sky": every pixel depends on its seeds (lights,
// bounces) and its first hit. The floor is a lambert; `shaders` defines the
// spheres' "left_surf" and "right_surf".
inline std::string spheresOverAFloor(const std::string& shaders) {
  return R"(
flat { name sky color 0.2 0.25 0.3 }
quad_light { name panel vertices 4 1 POINT -1 3 -1  1 3 -1  1 3 1  -1 3 1 intensity 4 samples 2 }
point_light { name key position 3 2 3 intensity 20 }
polymesh { name floor nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3
           vlist 4 1 POINT -4 -1 -4  -4 -1 4  4 -1 4  4 -1 -4 shader ground }
lambert { name ground Kd 0.7 }
sphere { name left center -0.9 0 0 radius 0.8 shader left_surf }
sphere { name right center 0.9 0 0 radius 0.8 shader right_surf }
)" + shaders;
}
// The library's shaders for them, with their output channels.
inline const char* kUberSpheres =
    "ombrix_uber { name left_surf d_color 0.8 0.3 0.2 r_scale 0.6 r_roughness 0.3 }\n"
    "ombrix_uber { name right_surf d_scale 0.2 rf_scale 0.8 rf_roughness 0.2 r_scale 0.3 }\n";

inline std::string tileScene(int xres, int yres) {
  return "options { xres " + std::to_string(xres) + " yres " + std::to_string(yres) +
         " bucket_size 16 AA_samples 2 filter gaussian filter_width 3\n"
         "          camera cam background sky }\n" +
         R"(persp_camera { name cam position 0 1 5 look_at 0 0 0 fov 45 }
flat { name sky color 0.2 0.25 0.3 }
point_light { name key position 3 2 3 intensity 20 }
quad_light { name panel vertices 4 1 POINT -1 3 -1  1 3 -1  1 3 1  -1 3 1 intensity 4 samples 2 }
sphere { name ball radius 1 shader surf }
ombrix_uber { name surf d_color 0.8 0.3 0.2 r_scale 0.6 r_roughness 0.3 }
)";
}

// Reads every channel of an image file as floats; its windows and channel
// names in *spec.
inline bool readFloats(const std::string& path, OIIO::ImageSpec* spec, std::vector<float>* data) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) return false;
  *spec = in->spec();
  data->resize(static_cast<size_t>(spec->image_pixels()) * spec->nchannels);
  const bool ok = in->read_image(0, 0, 0, spec->nchannels, OIIO::TypeDesc::FLOAT, data->data());
  in->close();
  return ok;
}

// ---- commands and files -----------------------------------------------------------------

// How a command ended and what it printed.
struct CommandResult {
  int code = -1;       // its exit status; -1 when it did not start or was ended by a signal
  std::string output;  // standard output and standard error, as they came
};

// Runs `command` through the shell, its standard error merged into the output
// (the redirection applies to the last command of a list).
inline CommandResult runCommand(const std::string& command) {
  CommandResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace testing_support

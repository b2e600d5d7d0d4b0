#include "harness.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "render_api.h"
#include "render_host.h"

namespace fuzzing {
namespace {

std::string g_plugin;
std::string g_dir;

// A file of the process's own, rewritten for every input.
std::string writeInput(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = g_dir + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return path;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

void setIntAtMost(AtNode* node, const char* name, int most) {
  if (AiNodeGetInt(node, name) > most) AiNodeSetInt(node, name, most);
}

// Small enough that each input renders in milliseconds.
void capOptions() {
  AtNode* o = AiUniverseGetOptions();
  if (!o) return;
  // Every path of the render runs as well on 4 x 4 pixels as on more; one
  // indirect sample a bounce keeps three bounces from branching.
  setIntAtMost(o, "xres", 4);
  setIntAtMost(o, "yres", 4);
  setIntAtMost(o, "AA_samples", 2);
  for (const char* depth : {"GI_diffuse_depth", "GI_glossy_depth", "GI_reflection_depth",
                            "GI_refraction_depth", "GI_total_depth"})
    setIntAtMost(o, depth, 3);
  for (const char* samples : {"GI_diffuse_samples", "GI_glossy_samples", "GI_refraction_samples"})
    setIntAtMost(o, samples, 1);
  AiNodeSetInt(o, "threads", 1);
  for (const char* r : {"region_min_x", "region_min_y", "region_max_x", "region_max_y"})
    if (AiNodeEntryLookUpParameter(AiNodeGetNodeEntry(o), r)) AiNodeSetInt(o, r, -1);
  // One sample a light: each of a light's samples is a shadow ray a hit.
  AtNodeIterator* it = AiUniverseGetNodeIterator(AI_NODE_LIGHT);
  while (!AiNodeIteratorFinished(it)) {
    AtNode* light = AiNodeIteratorGetNext(it);
    const AtParamEntry* p = AiNodeEntryLookUpParameter(AiNodeGetNodeEntry(light), "samples");
    if (p && AiParamGetType(p) == AI_TYPE_INT) setIntAtMost(light, "samples", 1);
  }
  AiNodeIteratorDestroy(it);
  // Subsurface point clouds are shaded point by point before the render:
  // they took most of the time at 0.05 (a million points take seconds).
  if (AiNodeGetFlt(o, "sss_sample_spacing") < 0.25f) AiNodeSetFlt(o, "sss_sample_spacing", 0.25f);
}

void renderScene(const std::string& text) {
  AiBegin();
  host::loadPlugins(g_plugin);
  if (host::loadSceneString(text, "fuzz.ass")) {
    capOptions();
    host::Image image;
    host::render(&image);
  }
  AiEnd();
}

}  // namespace

void initialize(const std::string& plugin) {
  g_plugin = plugin;
  if (g_plugin.empty()) {  // the plug-in of the program's own build: bin/../lib
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.find_last_of('/'));
    g_plugin = dir.substr(0, dir.find_last_of('/')) + "/lib/ombrix_shaders.so";
  }
  host::setMessageLevel(AI_SEVERITY_ERROR + 1);
  // A huge shape's subsurface cloud is capped at a million points, seconds
  // each; a few thousand show every path of the cloud as well.
  host::setMaxCloudPoints(4096);
  // A reference of our own keeps the library mapped between sessions.
  dlopen(g_plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  char tmpl[] = "/tmp/ombrix_fuzz_XXXXXX";
  if (const char* d = mkdtemp(tmpl)) g_dir = d;
}

void runScene(const uint8_t* data, size_t size) {
  renderScene(std::string(reinterpret_cast<const char*>(data), size));
}

void runObj(const uint8_t* data, size_t size) {
  const std::string obj = writeInput("mesh.obj", data, size);
  const std::string scene =
      "options { xres 8 yres 8 camera \"baker\" preserve_scene_data on threads 1 }\n"
      "ombrix_bake { name baker input_object \"mesh\" acc_type \"Adaptive\" }\n"
      "persp_camera { name eye position 0 0 5 look_at 0 0 0 }\n"
      "distant_light { name sun direction -0.3 -1 -0.4 }\n"
      "lambert { name grey }\n"
      "polymesh { name mesh filename \"" + obj + "\" shader grey }\n";
  AiBegin();
  host::loadPlugins(g_plugin);
  if (host::loadSceneString(scene, "fuzz_obj.ass")) {
    host::Image image;
    host::render(&image);
    AiNodeSetStr(AiUniverseGetOptions(), "camera", "eye");
    host::render(&image);
  }
  AiEnd();
}

void runTexture(const uint8_t* data, size_t size) {
  static const char* const kExtensions[] = {".exr", ".png", ".tif", ".tx", ".jpg", ".hdr"};
  const size_t pick = size ? data[0] % (sizeof kExtensions / sizeof kExtensions[0]) : 0;
  const std::string tex = writeInput(std::string("texture") + kExtensions[pick],
                                     size ? data + 1 : data, size ? size - 1 : 0);
  renderScene(
      "options { xres 4 yres 4 camera \"cam\" threads 1 }\n"
      "persp_camera { name cam position 0 0 3 look_at 0 0 0 fov 40 }\n"
      "image { name tex filename \"" + tex + "\" filter bilinear }\n"
      "flat { name f color tex }\n"
      "sphere { name ball radius 1 shader f }\n");
}

}  // namespace fuzzing

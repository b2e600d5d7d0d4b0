#include "harness.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// Removes every file of the folder `dir` (not its subfolders).
void emptyFolder(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ::unlink((dir + "/" + e->d_name).c_str());
    ::closedir(d);
  }
}

// A 2 x 2 image of one colour, written by the renderer's own writer.
void writeSmallImage(const std::string& path, float grey) {
  host::Image image;
  image.width = image.height = 2;
  image.rgba.assign(2 * 2 * 4, grey);
  host::writeImage(image, path);
}

// The tiles of four texture sets that scene text names as "@tiles/...":
// good tiles in three formats and patterns (a gap where a tile is missing
// among them), and sets holding a damaged EXR, a pipe and /dev/zero, which
// are refused.
void writeSceneTiles(const std::string& dir) {
  ::mkdir(dir.c_str(), 0700);
  for (const char* tile : {"1001", "1002", "1011"})
    writeSmallImage(dir + "/tex." + tile + ".png", tile[3] == '1' ? 0.25f : 0.75f);
  writeSmallImage(dir + "/tex_u0_v0.exr", 0.5f);
  writeSmallImage(dir + "/tex_u1_v1.exr", 1.0f);
  writeSmallImage(dir + "/tex.1001.tif", 0.5f);
  writeSmallImage(dir + "/bad.1001.exr", 0.5f);
  // An EXR header that declares a 1.1 GB attribute in 28 bytes.
  static const uint8_t kDamaged[] = {0x76, 0x2f, 0x31, 0x01, 0x02, 0, 0, 0, 'c', 'a', 'p', 'D',
                                     'a', 't', 'e', 0, 's', 't', 'r', 'i', 'n', 'g', 0, 0x13,
                                     0x00, 0x00, 0x42, 0};
  writeInput("scene_tiles/bad.1002.exr", kDamaged, sizeof kDamaged);
  writeSmallImage(dir + "/pipe.1001.exr", 0.5f);
  ::mkfifo((dir + "/pipe.1002.exr").c_str(), 0600);
  writeSmallImage(dir + "/zero.1002.exr", 0.5f);
  ::symlink("/dev/zero", (dir + "/zero.1001.exr").c_str());
}

// Scene text with every "@tiles/" made the folder of writeSceneTiles.
std::string withTileFolder(std::string text) {
  static const std::string kToken = "@tiles/";
  const std::string folder = g_dir + "/scene_tiles/";
  for (size_t at = text.find(kToken); at != std::string::npos;
       at = text.find(kToken, at + folder.size()))
    text.replace(at, kToken.size(), folder);
  return text;
}

void setIntAtMost(AtNode* node, const char* name, int most) {
  if (AiNodeGetInt(node, name) > most) AiNodeSetInt(node, name, most);
}

// Small enough that each input renders in milliseconds.
void capOptions() {
  AtNode* o = AiUniverseGetOptions();
  if (!o) return;
  // The render goes on past errors, so that the paths after them are tried.
  AiNodeSetBool(o, "abort_on_error", false);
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

// `asMetadata`: the text is also read as a node metadata file first (the
// readers share the session's node types, and a file's faults are warnings).
void renderScene(const std::string& text, bool asMetadata = false) {
  AiBegin();
  host::loadPlugins(g_plugin);
  if (asMetadata) host::loadMetadataString(text, "fuzz.mtd");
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
  writeSceneTiles(g_dir + "/scene_tiles");
  ::mkdir((g_dir + "/tiles").c_str(), 0700);
  // The folder goes with the process.
  std::atexit([] {
    for (const char* sub : {"/tiles", "/scene_tiles", ""}) {
      emptyFolder(g_dir + sub);
      ::rmdir((g_dir + sub).c_str());
    }
  });
}

void runScene(const uint8_t* data, size_t size) {
  renderScene(withTileFolder(std::string(reinterpret_cast<const char*>(data), size)), true);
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
    AiNodeSetBool(AiUniverseGetOptions(), "abort_on_error", false);
    host::Image image;
    host::render(&image);
    AiNodeSetStr(AiUniverseGetOptions(), "camera", "eye");
    host::render(&image);
  }
  AiEnd();
}

void runTexture(const uint8_t* data, size_t size) {
  static const char* const kExtensions[] = {".exr", ".png", ".tif", ".tx", ".jpg", ".hdr"};
  constexpr unsigned kExtensionCount = sizeof kExtensions / sizeof kExtensions[0];
  const unsigned first = size ? data[0] : 0;
  const char* ext = kExtensions[first % kExtensionCount];
  const unsigned layout = first / kExtensionCount;
  if (layout == 0 || size < 2) {  // a plain name
    const std::string tex =
        writeInput(std::string("texture") + ext, size ? data + 1 : data, size ? size - 1 : 0);
    renderScene(
        "options { xres 4 yres 4 camera \"cam\" threads 1 }\n"
        "persp_camera { name cam position 0 0 3 look_at 0 0 0 fov 40 }\n"
        "image { name tex filename \"" + tex + "\" filter bilinear }\n"
        "flat { name f color tex }\n"
        "sphere { name ball radius 1 shader f }\n");
    return;
  }
  // A tile set of tiles (u, v) in [0, 1]²: the low four bits of the second
  // byte pick the tiles that are the file, the high four those that are a
  // small good image (none at all: tile (0, 0) is the file).
  struct Pattern {
    const char* token;
    int first;  // the number of the first tile in u and in v
    bool udim;  // 1001 + u + 10 v, else u<u>_v<v>
  };
  static const Pattern kPatterns[] = {{"<UDIM>", 0, true}, {"<uvtile>", 0, false},
                                      {"<U>_<V>", 1, false}};
  const Pattern& pattern = kPatterns[(layout - 1) % (sizeof kPatterns / sizeof kPatterns[0])];
  const unsigned tiles = data[1] ? data[1] : 1u;
  const std::string dir = g_dir + "/tiles";
  emptyFolder(dir);
  for (int i = 0; i < 4; ++i) {
    const int u = i % 2 + pattern.first, v = i / 2 + pattern.first;
    const std::string tile =
        pattern.udim ? std::to_string(1001 + u + 10 * v)
                     : "u" + std::to_string(u) + "_v" + std::to_string(v);
    const std::string name = "tiles/tex." + tile + ext;
    if (tiles & (1u << i))
      writeInput(name, data + 2, size - 2);
    else if (tiles & (16u << i))
      writeSmallImage(g_dir + "/" + name, 0.25f * static_cast<float>(i + 1));
  }
  // Two spheres, each half of its u range in a tile: the left one in the
  // first row of tiles, the right one, whose t runs from 1 to 2, in the
  // second.
  const std::string set = dir + "/tex." + pattern.token + ext;
  renderScene(
      "options { xres 4 yres 4 camera \"cam\" threads 1 }\n"
      "persp_camera { name cam position 0 0 5 look_at 0 0 0 fov 50 }\n"
      "image { name low filename \"" + set + "\" filter bilinear sscale 2 }\n"
      "image { name high filename \"" + set + "\" filter bilinear sscale 2 tscale -1 }\n"
      "flat { name f0 color low }\n"
      "flat { name f1 color high }\n"
      "sphere { name a center -1.1 0 0 radius 1 shader f0 }\n"
      "sphere { name b center 1.1 0 0 radius 1 shader f1 }\n");
}

}  // namespace fuzzing

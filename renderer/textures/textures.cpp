// Texture access and the built-in image and noise shaders.
//
// All lookups of a session go through one texture system of the image
// module, made on the first lookup and emptied when the session ends. Each file is opened
// once per session; the result (handle and channel count, or the failure)
// is kept in a table that the render threads read through a small cache of
// their own, so that a lookup takes no lock once a thread has seen its file.
// A file that cannot be read is reported once, by name, and shades black.
//
// A lookup is filtered over the footprint of the shading point (its dudx,
// dudy, dvdx, dvdy, from the ray differentials), anisotropically between
// two MIP levels; the "closest" filter stays a point lookup of the finest
// level.
#include "textures/textures.h"

#include <OpenImageIO/strutil.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "session/core.h"
#include "textures/color_management.h"
#include "textures/image_io.h"
#include "scene/search_paths.h"
#include "render_host.h"
#include "file_checks.h"
#include "system/saturate.h"


// ---------------------------------------------------------------------------
// Defaults
// ---------------------------------------------------------------------------

// Smart bicubic filtering (bicubic when magnified, bilinear between MIP
// levels otherwise), periodic wrap, scale 1, derivative widths 1, no blur,
// no flips, no swap, no MIP bias; outside the image with WRAP_BLACK the
// lookup returns transparent black.
void AiTextureParamsSetDefaults(AtTextureParams* params) {
  if (!params) return;
  params->filter = AI_TEXTURE_SMART_BICUBIC;
  params->wrap_s = params->wrap_t = AI_TEXTURE_WRAP_PERIODIC;
  params->scale_s = params->scale_t = 1.0f;
  params->width_s = params->width_t = 1.0f;
  params->blur_s = params->blur_t = 0.0f;
  params->flip_s = params->flip_t = false;
  params->swap_st = false;
  params->mipmap_bias = 0;
  params->fill = AtRGBA{0.0f, 0.0f, 0.0f, 0.0f};
}

namespace host {

// ---------------------------------------------------------------------------
// Coordinates
// ---------------------------------------------------------------------------

TextureCoords textureCoords(const AtTextureParams& p, float u, float v, float dudx, float dudy,
                            float dvdx, float dvdy) {
  float a = u, b = v, dax = dudx, day = dudy, dbx = dvdx, dby = dvdy;
  if (p.swap_st) {
    std::swap(a, b);
    std::swap(dax, dbx);
    std::swap(day, dby);
  }
  if (p.flip_s) {
    a = 1.0f - a;
    dax = -dax;
    day = -day;
  }
  if (p.flip_t) {
    b = 1.0f - b;
    dbx = -dbx;
    dby = -dby;
  }
  a *= p.scale_s;
  dax *= p.scale_s;
  day *= p.scale_s;
  b *= p.scale_t;
  dbx *= p.scale_t;
  dby *= p.scale_t;
  // Row 0 of an image is its top, where v = 1.
  return TextureCoords{a, 1.0f - b, dax, -dbx, day, -dby};
}

// ---------------------------------------------------------------------------
// The session's texture system
// ---------------------------------------------------------------------------
namespace {

using TextureSystem = imageio::TextureSystem;
using Perthread = TextureSystem::Thread;

// Handle and channels are set once, under the state's mutex, before any
// other thread can see the record; `good` may later turn false when a
// lookup fails, while other threads read it.
struct TextureFile {
  TextureSystem::File* handle = nullptr;
  int channels = 0;
  // A single-level image whose coarser levels are too large to be made on
  // the fly: looked up at its finest level only.
  bool finestOnly = false;
  std::atomic<bool> good{false};
  bool reported = false;  // its failure has been logged (guarded by the state's mutex)
};

// Above this many pixels an untiled plain image is not mip-mapped on the
// fly (that reads it whole), nor is any plain image whose display window is
// mostly empty: 4096 x 4096, 64 MB as 8-bit RGBA.
constexpr double kMaxAutoMipPixels = 4096.0 * 4096.0;

// Why the file `name`, or any tile of the set it names, may not be handed
// to the image library, or empty. Only regular files are: a device or a
// pipe would be read without end. An EXR file's header must hold what it
// declares, or the library would allocate for it. A name that is no file
// and holds a tile pattern names a set whose tiles the cache opens one by
// one, as lookups reach them: every tile is checked before any is opened.
std::string refusedTexture(const char* name, imageio::TextureSystem* ts,
                           imageio::TextureSystem::Thread* pt) {
  std::vector<std::string> tiles;
  struct stat st;
  // The library's tile patterns: <UDIM>, <u>, <uvtile>, ..., %(UDIM)d, _u##v##.
  const bool pattern = std::strpbrk(name, "<%#") != nullptr;
  if (!pattern || ::stat(name, &st) == 0 || errno != ENOENT || !ts->tileSet(name, pt, &tiles))
    return refusedImageFile(name);
  for (const std::string& tile : tiles) {
    const std::string why = refusedImageFile(tile);
    if (!why.empty()) return "its tile '" + tile + "': " + why;
  }
  return std::string();
}

struct TextureState {
  uint64_t generation = 0;
  std::atomic<TextureSystem*> system{nullptr};
  std::unique_ptr<TextureSystem> owned;  // set with `system`
  bool unavailable = false;  // the image module could not be loaded (logged once)
  std::mutex mutex;  // creation of the system, the file table, failure reports
  std::unordered_map<std::string, std::unique_ptr<TextureFile>> files;

  // Null when the image module cannot be loaded.
  TextureSystem* get() {
    TextureSystem* ts = system.load(std::memory_order_acquire);
    if (ts) return ts;
    std::lock_guard<std::mutex> lock(mutex);
    ts = system.load(std::memory_order_relaxed);
    if (!ts && !unavailable) {
      std::string why;
      if (imageio::Module* m = imageio::module(&why)) {
        // Without a readable config (an error already logged as the render
        // was prepared) textures that need converting fail to open.
        owned = m->createTextureSystem(colorConfig(nullptr));
        ts = owned.get();
        system.store(ts, std::memory_order_release);
      } else {
        unavailable = true;
        AiMsgError("texture: %s", why.c_str());
      }
    }
    return ts;
  }

  // Logs the failure of `file` unless it has been logged already.
  void report(TextureFile* file, const char* name, TextureSystem* ts) {
    reportReason(file, name, ts->error());
  }
  void reportReason(TextureFile* file, const char* name, std::string why) {
    std::lock_guard<std::mutex> lock(mutex);
    file->good.store(false, std::memory_order_relaxed);
    if (file->reported) return;
    file->reported = true;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    if (why.empty())
      AiMsgError("texture: cannot read '%s'", name);
    else
      AiMsgError("texture: cannot read '%s': %s", name, why.c_str());
  }

  // The record of `name` read from the colour space `space` ("" for
  // unconverted), opening the file on first use.
  TextureFile* open(const char* name, const std::string& space, TextureSystem* ts, Perthread* pt) {
    std::unique_lock<std::mutex> lock(mutex);
    const std::string key = space.empty() ? std::string(name) : name + std::string(1, '\0') + space;
    auto it = files.find(key);
    if (it != files.end()) return it->second.get();
    auto file = std::make_unique<TextureFile>();
    TextureFile* f = file.get();
    files.emplace(key, std::move(file));
    // A relative name is looked for along options.texture_searchpath and
    // in the scene file's folder too.
    std::vector<std::string> looked;
    const std::string found = findInput(name, SearchPath::Textures, &looked);
    if (found.empty()) {
      lock.unlock();
      reportReason(f, name, lookedInText(looked));
      return f;
    }
    const char* path = found.c_str();
    const std::string notFile = refusedTexture(path, ts, pt);
    if (!notFile.empty()) {
      lock.unlock();
      reportReason(f, name, notFile);
      return f;
    }
    int channels = 0;
    std::string finestOnly;
    f->handle = ts->open(path, space.empty() ? nullptr : space.c_str(), pt, &channels,
                         kMaxAutoMipPixels, &finestOnly);
    const bool good = f->handle && channels > 0;
    f->channels = channels;
    f->finestOnly = good && !finestOnly.empty();
    f->good.store(good, std::memory_order_relaxed);
    if (!good) {
      lock.unlock();
      report(f, name, ts);
    } else if (f->finestOnly) {
      AiMsgWarning("texture: '%s' %s; it is read at its finest level only (unfiltered when seen "
                   "small): make it a .tx file with maketx",
                   name, finestOnly.c_str());
    }
    return f;
  }
};

std::atomic<uint64_t> g_generation{0};
std::atomic<TextureState*> g_state{nullptr};

// A thread's view of the file table: a few recently used files, and the
// texture system's per-thread record. Tagged with the session so that a
// new session never sees the entries of an old one.
struct ThreadCache {
  static constexpr int kSlots = 8;
  uint64_t generation = 0;
  Perthread* perthread = nullptr;
  uint64_t hash[kSlots] = {};
  std::string name[kSlots];
  std::string space[kSlots];
  TextureFile* file[kSlots] = {};
};

AtRGBA opaqueBlack() { return AtRGBA{0.0f, 0.0f, 0.0f, 1.0f}; }

imageio::Wrap wrapMode(int wrap) {
  switch (wrap) {
    case AI_TEXTURE_WRAP_BLACK: return imageio::Wrap::Black;
    case AI_TEXTURE_WRAP_CLAMP: return imageio::Wrap::Clamp;
    case AI_TEXTURE_WRAP_MIRROR: return imageio::Wrap::Mirror;
    default: return imageio::Wrap::Periodic;
  }
}

bool outside(float x) { return !(x >= 0.0f && x <= 1.0f); }

}  // namespace
}  // namespace host

namespace host {
namespace {

// A lookup of `filename` read from the colour space `space` (null or "":
// unconverted).
AtRGBA textureAccess(const AtShaderGlobals* sg, const char* filename, const char* space,
                     const AtTextureParams* params, bool* success) {
  if (success) *success = false;
  if (!filename || !*filename) return opaqueBlack();
  TextureState* st = g_state.load(std::memory_order_acquire);
  if (!st) return opaqueBlack();  // outside a session
  TextureSystem* ts = st->get();
  if (!ts) return opaqueBlack();

  thread_local ThreadCache cache;
  if (cache.generation != st->generation) {
    cache.generation = st->generation;
    cache.perthread = ts->threadInfo();
    std::fill(cache.file, cache.file + ThreadCache::kSlots, nullptr);
  }
  // "linear" and "raw" read the file as it is, as no space does.
  if (space && (!*space || !std::strcmp(space, "linear") || !std::strcmp(space, "raw")))
    space = nullptr;
  uint64_t h = OIIO::Strutil::strhash(filename);
  if (space) h = h * 31u + OIIO::Strutil::strhash(space);
  const int slot = static_cast<int>(h & (ThreadCache::kSlots - 1));
  TextureFile* file = cache.file[slot];
  if (!file || cache.hash[slot] != h || cache.name[slot] != filename ||
      cache.space[slot] != (space ? space : "")) {
    file = st->open(filename, space ? space : "", ts, cache.perthread);
    cache.file[slot] = file;
    cache.hash[slot] = h;
    cache.name[slot] = filename;
    cache.space[slot] = space ? space : "";
  }
  if (!file->good.load(std::memory_order_relaxed)) return opaqueBlack();

  AtTextureParams defaults;
  if (!params) {
    AiTextureParamsSetDefaults(&defaults);
    params = &defaults;
  }
  TextureCoords c =
      sg ? textureCoords(*params, sg->u, sg->v, sg->dudx, sg->dudy, sg->dvdx, sg->dvdy)
         : textureCoords(*params, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
  if (!std::isfinite(c.s) || !std::isfinite(c.t)) return opaqueBlack();
  // A footprint that cannot be measured makes a point lookup.
  if (!std::isfinite(c.dsdx + c.dtdx + c.dsdy + c.dtdy)) c.dsdx = c.dtdx = c.dsdy = c.dtdy = 0.0f;
  if ((params->wrap_s == AI_TEXTURE_WRAP_BLACK && outside(c.s)) ||
      (params->wrap_t == AI_TEXTURE_WRAP_BLACK && outside(c.t))) {
    if (success) *success = true;
    return params->fill;
  }

  imageio::TextureOptions opt;
  opt.swrap = wrapMode(params->wrap_s);
  opt.twrap = wrapMode(params->wrap_t);
  switch (params->filter) {
    case AI_TEXTURE_CLOSEST:  // a point lookup of the finest level, whatever the footprint
      opt.interp = imageio::Interp::Closest;
      opt.oneMipLevel = true;
      c.dsdx = c.dtdx = c.dsdy = c.dtdy = 0.0f;
      break;
    case AI_TEXTURE_BILINEAR:
      opt.interp = imageio::Interp::Bilinear;
      break;
    default:
      opt.interp = imageio::Interp::SmartBicubic;
      break;
  }
  if (file->finestOnly) {
    opt.oneMipLevel = true;
    c.dsdx = c.dtdx = c.dsdy = c.dtdy = 0.0f;
  }
  // The MIP bias widens (or narrows) the footprint by powers of two.
  const float bias = std::ldexp(1.0f, std::max(-16, std::min(16, params->mipmap_bias)));
  opt.swidth = params->width_s * bias;
  opt.twidth = params->width_t * bias;
  opt.sblur = params->blur_s;
  opt.tblur = params->blur_t;
  // A footprint longer than eight times its width is widened to that: at
  // the horizon, where footprints grow longest, the texture averages out
  // anyway, and every further unit of anisotropy costs one more sample.
  opt.anisotropy = 8;

  const int n = std::min(file->channels, 4);
  float r[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  const TextureSystem::Lookup done =
      ts->lookup(file->handle, cache.perthread, opt, c.s, c.t, c.dsdx, c.dtdx, c.dsdy, c.dtdy, n, r);
  if (done == TextureSystem::Lookup::Failed) {
    st->report(file, filename, ts);
    return opaqueBlack();
  }
  // A tile missing from a set is outside the texture, as for WRAP_BLACK.
  if (done == TextureSystem::Lookup::NoTile) {
    if (success) *success = true;
    return params->fill;
  }
  if (success) *success = true;
  switch (n) {
    case 1: return AtRGBA{r[0], r[0], r[0], 1.0f};        // grey
    case 2: return AtRGBA{r[0], r[0], r[0], r[1]};        // grey and alpha
    case 3: return AtRGBA{r[0], r[1], r[2], 1.0f};
    default: return AtRGBA{r[0], r[1], r[2], r[3]};
  }
}

}  // namespace
}  // namespace host

AtRGBA AiTextureAccess(const AtShaderGlobals* sg, const char* filename,
                       const AtTextureParams* params, bool* success) {
  return host::textureAccess(sg, filename, nullptr, params, success);
}

AtRGBA AiTextureAccessColorSpace(const AtShaderGlobals* sg, const char* filename,
                                 const char* color_space, const AtTextureParams* params,
                                 bool* success) {
  return host::textureAccess(sg, filename, color_space, params, success);
}

bool AiTextureCheckColorSpace(const AtNode* node, const char* param, const char* color_space) {
  return host::checkTextureColorSpace(host::nodeName(node), host::str(param), color_space);
}

namespace host {

// ---------------------------------------------------------------------------
// Noise
// ---------------------------------------------------------------------------
namespace {

// The reference permutation of gradient noise.
const uint8_t kPerm[256] = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,
    103, 30,  69,  142, 8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,
    0,   26,  197, 62,  94,  252, 219, 203, 117, 35,  11,  32,  57,  177, 33,  88,  237, 149,
    56,  87,  174, 20,  125, 136, 171, 168, 68,  175, 74,  165, 71,  134, 139, 48,  27,  166,
    77,  146, 158, 231, 83,  111, 229, 122, 60,  211, 133, 230, 220, 105, 92,  41,  55,  46,
    245, 40,  244, 102, 143, 54,  65,  25,  63,  161, 1,   216, 80,  73,  209, 76,  132, 187,
    208, 89,  18,  169, 200, 196, 135, 130, 116, 188, 159, 86,  164, 100, 109, 198, 173, 186,
    3,   64,  52,  217, 226, 250, 124, 123, 5,   202, 38,  147, 118, 126, 255, 82,  85,  212,
    207, 206, 59,  227, 47,  16,  58,  17,  182, 189, 28,  42,  223, 183, 170, 213, 119, 248,
    152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,   129, 22,  39,  253,
    19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,  228, 251, 34,
    242, 193, 238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107,
    49,  192, 214, 31,  199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,   150,
    254, 138, 236, 205, 93,  222, 114, 67,  29,  24,  72,  243, 141, 128, 195, 78,  66,  215,
    61,  156, 180};

inline int perm(int i) { return kPerm[i & 255]; }
inline float fade(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }
inline float lerp(float t, float a, float b) { return a + t * (b - a); }

// Dot product of the offset with one of twelve edge gradients of a cube.
inline float grad(int hash, float x, float y, float z) {
  const int h = hash & 15;
  const float a = h < 8 ? x : y;
  const float b = h < 4 ? y : (h == 12 || h == 14 ? x : z);
  return ((h & 1) ? -a : a) + ((h & 2) ? -b : b);
}

// The lattice cell and the offset in it, with the coordinate first brought
// into one period so that the cell index always fits an int.
inline void cell(float x, int* i, float* f) {
  const float r = x - 256.0f * std::floor(x * (1.0f / 256.0f));
  const float fl = std::floor(r);
  *i = saturatedInt(fl) & 255;
  *f = r - fl;
}

}  // namespace

float gradientNoise(const AtPoint& p) {
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return 0.0f;
  int X, Y, Z;
  float x, y, z;
  cell(p.x, &X, &x);
  cell(p.y, &Y, &y);
  cell(p.z, &Z, &z);
  const float u = fade(x), v = fade(y), w = fade(z);
  const int A = perm(X) + Y, AA = perm(A) + Z, AB = perm(A + 1) + Z;
  const int B = perm(X + 1) + Y, BA = perm(B) + Z, BB = perm(B + 1) + Z;
  return lerp(w,
              lerp(v, lerp(u, grad(perm(AA), x, y, z), grad(perm(BA), x - 1, y, z)),
                   lerp(u, grad(perm(AB), x, y - 1, z), grad(perm(BB), x - 1, y - 1, z))),
              lerp(v, lerp(u, grad(perm(AA + 1), x, y, z - 1), grad(perm(BA + 1), x - 1, y, z - 1)),
                   lerp(u, grad(perm(AB + 1), x, y - 1, z - 1),
                        grad(perm(BB + 1), x - 1, y - 1, z - 1))));
}

float fractalNoise(const AtPoint& p, int octaves, float amplitude, float frequency,
                   float lacunarity) {
  if (octaves < 1 || !std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
    return 0.5f;
  octaves = std::min(octaves, 16);
  if (!(lacunarity > 0.0f) || !std::isfinite(lacunarity)) lacunarity = 2.0f;
  float sum = 0.0f, weights = 0.0f, f = frequency, w = 1.0f;
  for (int i = 0; i < octaves; ++i) {
    // Each octave is shifted so that the lattice points, where gradient
    // noise is 0, do not line up across octaves.
    const float o = 17.173f * static_cast<float>(i);
    sum += w * gradientNoise(AtPoint{p.x * f + o, p.y * f - 0.61f * o, p.z * f + 0.37f * o});
    weights += w;
    f *= lacunarity;
    w /= lacunarity;
  }
  const float n = weights > 0.0f && std::isfinite(weights) ? sum / weights : 0.0f;
  const float out = 0.5f + 0.5f * amplitude * n;
  if (!(out > 0.0f)) return 0.0f;  // also a NaN from an infinite amplitude
  return out < 1.0f ? out : 1.0f;
}

// ---------------------------------------------------------------------------
// The image and noise shaders
// ---------------------------------------------------------------------------
namespace {

void noInitialize(AtNode*, AtParamValue*) {}
void noUpdate(AtNode*, AtParamValue*) {}
void noFinish(AtNode*) {}

const char* kFilterNames[] = {"closest", "bilinear", "smart_bicubic", nullptr};
const char* kWrapNames[] = {"periodic", "black", "clamp", "mirror", nullptr};

enum ImageParam {
  kFilename, kFilter, kSwrap, kTwrap, kSscale, kTscale, kSflip, kTflip, kSwapST, kMultiply, kOffset,
  kColorSpace
};

void imageParams(AtList* params, AtMetaDataStore*) {
  AiNodeParamStr(params, -1, "filename", "");
  AiNodeParamEnum(params, -1, "filter", AI_TEXTURE_SMART_BICUBIC, kFilterNames);
  AiNodeParamEnum(params, -1, "swrap", AI_TEXTURE_WRAP_PERIODIC, kWrapNames);
  AiNodeParamEnum(params, -1, "twrap", AI_TEXTURE_WRAP_PERIODIC, kWrapNames);
  AiNodeParamFlt(params, -1, "sscale", 1.0f);
  AiNodeParamFlt(params, -1, "tscale", 1.0f);
  AiNodeParamBool(params, -1, "sflip", false);
  AiNodeParamBool(params, -1, "tflip", false);
  AiNodeParamBool(params, -1, "swap_st", false);
  AiNodeParamRGB(params, -1, "multiply", 1.0f, 1.0f, 1.0f);
  AiNodeParamRGB(params, -1, "offset", 0.0f, 0.0f, 0.0f);
  // The space the file's colours are read from: "auto" (sRGB for 8- and
  // 16-bit integer files and files tagged sRGB, as they are for float
  // files), "linear" or "raw" (as they are), or a space of the colour
  // config.
  AiNodeParamStr(params, -1, "color_space", "auto");
}

void imageUpdate(AtNode* node, AtParamValue*) {
  AiTextureCheckColorSpace(node, "color_space", AiNodeGetStr(node, "color_space"));
}

void imageEvaluate(AtNode* node, AtShaderGlobals* sg) {
  AtTextureParams tp;
  AiTextureParamsSetDefaults(&tp);
  tp.filter = AiShaderEvalParamFuncInt(sg, node, kFilter);
  tp.wrap_s = AiShaderEvalParamFuncInt(sg, node, kSwrap);
  tp.wrap_t = AiShaderEvalParamFuncInt(sg, node, kTwrap);
  tp.scale_s = AiShaderEvalParamFuncFlt(sg, node, kSscale);
  tp.scale_t = AiShaderEvalParamFuncFlt(sg, node, kTscale);
  tp.flip_s = AiShaderEvalParamFuncBool(sg, node, kSflip);
  tp.flip_t = AiShaderEvalParamFuncBool(sg, node, kTflip);
  tp.swap_st = AiShaderEvalParamFuncBool(sg, node, kSwapST);
  const char* file = AiShaderEvalParamFuncStr(sg, node, kFilename);
  const char* space = AiShaderEvalParamFuncStr(sg, node, kColorSpace);
  const AtRGBA t = AiTextureAccessColorSpace(sg, file, space, &tp, nullptr);
  const AtRGB mul = AiShaderEvalParamFuncRGB(sg, node, kMultiply);
  const AtRGB off = AiShaderEvalParamFuncRGB(sg, node, kOffset);
  sg->out.RGBA = AtRGBA{t.r * mul.r + off.r, t.g * mul.g + off.g, t.b * mul.b + off.b, t.a};
}

const char* kSpaceNames[] = {"world", "object", nullptr};
enum NoiseParam { kOctaves, kAmplitude, kFrequency, kLacunarity, kCoordSpace };
enum NoiseSpace { kWorld, kObject };

void noiseParams(AtList* params, AtMetaDataStore*) {
  AiNodeParamInt(params, -1, "octaves", 1);
  AiNodeParamFlt(params, -1, "amplitude", 1.0f);
  AiNodeParamFlt(params, -1, "frequency", 1.0f);
  AiNodeParamFlt(params, -1, "lacunarity", 2.0f);
  AiNodeParamEnum(params, -1, "coord_space", kObject, kSpaceNames);
}

void noiseEvaluate(AtNode* node, AtShaderGlobals* sg) {
  const int octaves = AiShaderEvalParamFuncInt(sg, node, kOctaves);
  const float amplitude = AiShaderEvalParamFuncFlt(sg, node, kAmplitude);
  const float frequency = AiShaderEvalParamFuncFlt(sg, node, kFrequency);
  const float lacunarity = AiShaderEvalParamFuncFlt(sg, node, kLacunarity);
  const AtPoint& p = AiShaderEvalParamFuncInt(sg, node, kCoordSpace) == kWorld ? sg->P : sg->Po;
  sg->out.FLT = fractalNoise(p, octaves, amplitude, frequency, lacunarity);
}

const AtCommonMethods kImageCommon = {imageParams, noInitialize, imageUpdate, noFinish};
const AtShaderNodeMethods kImageShader = {imageEvaluate};
const AtNodeMethods kImageMethods = {&kImageCommon, &kImageShader};

const AtCommonMethods kNoiseCommon = {noiseParams, noInitialize, noUpdate, noFinish};
const AtShaderNodeMethods kNoiseShader = {noiseEvaluate};
const AtNodeMethods kNoiseMethods = {&kNoiseCommon, &kNoiseShader};

}  // namespace

void registerTextureShaderTypes() {
  registerBuiltin("image", AI_NODE_SHADER, AI_TYPE_RGBA, &kImageMethods, imageParams);
  registerBuiltin("noise", AI_NODE_SHADER, AI_TYPE_FLOAT, &kNoiseMethods, noiseParams);

  // The texture state lives as long as the session. It is made here, while
  // the session starts on one thread, so that lookups on render threads
  // only ever read the pointer; its texture system is made on first use.
  auto* st = new TextureState();
  st->generation = ++g_generation;
  delete g_state.exchange(st);
  universe().endHooks.push_back([] { delete g_state.exchange(nullptr); });
}

TextureStatistics textureStatistics() {
  TextureStatistics out;
  TextureState* state = g_state.load();
  TextureSystem* ts = state ? state->system.load(std::memory_order_acquire) : nullptr;
  if (!ts) return out;
  const TextureSystem::Statistics s = ts->statistics();
  out.files = s.files;
  out.bytesRead = s.bytesRead;
  out.cacheBytes = s.cacheBytes;
  return out;
}

}  // namespace host

// The image module: image files and textures through OpenImageIO, loaded by
// the renderer the first time it needs them (see image_io.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/texture.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "checked_file.h"
#include "image_io.h"

namespace {

using namespace host::imageio;
using host::CheckedFile;

OIIO::TypeDesc typeDesc(PixelType t) {
  switch (t) {
    case PixelType::UInt8: return OIIO::TypeDesc::UINT8;
    case PixelType::Half: return OIIO::TypeDesc::HALF;
    default: return OIIO::TypeDesc::FLOAT;
  }
}

class Writer final : public ImageWriter {
 public:
  Writer(std::unique_ptr<CheckedFile> file, std::unique_ptr<OIIO::ImageOutput> out, int y)
      : file_(std::move(file)), out_(std::move(out)), y_(y) {}
  ~Writer() override {
    if (out_) out_->close();
  }
  bool writeRows(int y0, int y1, PixelType type, const void* pixels) override {
    if (!ok_) return false;
    if (!out_->write_scanlines(y_ + y0, y_ + y1, 0, typeDesc(type), pixels)) fail();
    return ok_;
  }
  bool close() override {
    if (!out_) return ok_;
    if (!out_->close() && ok_) fail();
    out_.reset();
    if (file_) {
      file_->close();
      if (ok_ && !file_->good()) {
        ok_ = false;
        error_ = file_->why();
      }
    }
    return ok_;  // the caller flushes the descriptor to the disk
  }
  std::string error() const override { return error_; }

 private:
  void fail() {
    ok_ = false;
    error_ = file_ && !file_->good() ? file_->why() : out_->geterror();
    if (error_.empty()) error_ = "unknown error";
  }
  std::unique_ptr<CheckedFile> file_;  // outlives the writer that writes to it
  std::unique_ptr<OIIO::ImageOutput> out_;
  int y_;  // the data window's first row
  bool ok_ = true;
  std::string error_;
};

OIIO::TextureOpt::Wrap wrapMode(Wrap w) {
  switch (w) {
    case Wrap::Black: return OIIO::TextureOpt::WrapBlack;
    case Wrap::Clamp: return OIIO::TextureOpt::WrapClamp;
    case Wrap::Mirror: return OIIO::TextureOpt::WrapMirror;
    default: return OIIO::TextureOpt::WrapPeriodic;
  }
}

// Why a texture of this header is refused, or empty. No image has sides
// of more than a million pixels: a damaged header that declares such a
// window would have the cache fill and filter it. One with no pixels (a
// header that says 0 rows) makes the library's filters divide by zero.
std::string refusedSpec(const OIIO::ImageSpec& spec) {
  constexpr long long kMaxSide = 1048576;
  constexpr double kMaxTilePixels = 4096.0 * 4096.0;
  if (spec.width < 1 || spec.height < 1 || spec.depth < 1)
    return OIIO::Strutil::fmt::format("it declares an image of {} x {} pixels, with none to read",
                                      spec.width, spec.height);
  // The cache reads whole tiles: one of 16 million pixels would take more
  // memory than all of it.
  if (static_cast<double>(spec.tile_width) * spec.tile_height * std::max(1, spec.tile_depth) >
      kMaxTilePixels)
    return OIIO::Strutil::fmt::format(
        "its tiles of {} x {} pixels are larger than the {} pixels a tile may hold",
        spec.tile_width, spec.tile_height, static_cast<long long>(kMaxTilePixels));
  if (spec.width > kMaxSide || spec.height > kMaxSide || spec.full_width > kMaxSide ||
      spec.full_height > kMaxSide)
    return OIIO::Strutil::fmt::format(
        "its data window of {} x {} or display window of {} x {} pixels is larger than {} "
        "pixels a side",
        spec.width, spec.height, spec.full_width, spec.full_height, kMaxSide);
  return std::string();
}

// Why the coarser MIP levels of an image with this header (of its first
// level) cannot be made on the fly, or empty; see TextureSystem::open.
std::string noLevelsOnTheFly(const OIIO::ImageSpec& spec, bool mipmapped, double pixels) {
  if (mipmapped) return std::string();
  // The levels the cache makes cover the display window, pixel by pixel:
  // a few data pixels in a vast display window would have it make
  // billions of empty ones.
  const double data = static_cast<double>(spec.width) * spec.height;
  const double full = static_cast<double>(spec.full_width) * spec.full_height;
  if (full > pixels && full > 4.0 * data)
    return OIIO::Strutil::fmt::format(
        "has no MIP levels and a display window of {} x {} pixels around a data window of {} x {}",
        spec.full_width, spec.full_height, spec.width, spec.height);
  if (spec.tile_width == 0 && data > pixels) return "is a large untiled image without MIP levels";
  return std::string();
}

// The header of every subimage and MIP level of the file `name`, checked
// as above; `noLevels`, when given, is set as noLevelsOnTheFly says. The
// file's own header is read because the cache describes an untiled image
// as tiled and mip-mapped once it has made it so. A file the reader cannot
// open is left to the cache, which reports why.
std::string refusedHeader(const char* name, double mipPixels = 0.0,
                          std::string* noLevels = nullptr) {
  auto in = OIIO::ImageInput::open(name);
  if (!in) {
    OIIO::geterror();  // taken: the cache reports its own
    return std::string();
  }
  if (noLevels) {
    const OIIO::ImageSpec first = in->spec();
    *noLevels = noLevelsOnTheFly(first, in->seek_subimage(0, 1), mipPixels);
  }
  std::string why;
  // Levels and subimages each take bytes of the file; the bound only
  // keeps the loop short on a file that claims very many.
  int checked = 0;
  for (int s = 0; why.empty() && checked < 4096 && in->seek_subimage(s, 0); ++s)
    for (int m = 0; why.empty() && checked < 4096 && in->seek_subimage(s, m); ++m, ++checked)
      why = refusedSpec(in->spec());
  in->close();
  OIIO::geterror();
  return why;
}

class Textures final : public TextureSystem {
 public:
  Textures() : ts_(OIIO::TextureSystem::create(true)) {
    // Plain images get MIP levels made on the fly, so that filtered
    // lookups work on them as on prepared .tx files.
    ts_->attribute("automip", 1);
    // Untiled images are read in tiles too, so that a large scanline image
    // costs no more memory than the cache holds.
    ts_->attribute("autotile", 64);
    ts_->attribute("autoscanline", 1);
    // A damaged header may declare an image of any size: the library
    // refuses one whose pixels would not fit the machine's memory.
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
      OIIO::attribute("limits:imagesize_MB",
                      static_cast<int>(std::min<long long>(
                          (static_cast<long long>(pages) * pageSize) >> 20, INT_MAX)));
  }
  // The system is the process's shared one: with the OpenImageIO we build
  // against a private system cannot be destroyed cleanly (its destroy frees
  // the object with the wrong size) and tearing down the shared one's cache
  // leaves it unusable for the next session. So the session's end drops
  // every tile and open file of the cache and releases the session's
  // reference; the next session opens and reads every file afresh.
  ~Textures() override {
    ts_->invalidate_all(true);
    OIIO::TextureSystem::destroy(ts_);
  }
  Thread* threadInfo() override { return reinterpret_cast<Thread*>(ts_->get_perthread_info()); }
  Statistics statistics() override {
    Statistics s;
    int files = 0;
    int64_t bytes = 0, memory = 0;
    ts_->getattribute("stat:unique_files", files);
    ts_->getattribute("stat:bytes_read", OIIO::TypeDesc::INT64, &bytes);
    ts_->getattribute("stat:cache_memory_used", OIIO::TypeDesc::INT64, &memory);
    s.files = files;
    s.bytesRead = bytes;
    s.cacheBytes = memory;
    return s;
  }
  File* open(const char* name, Thread* thread, int* channels, double mipPixels,
             std::string* noLevels) override {
    auto* pt = reinterpret_cast<OIIO::TextureSystem::Perthread*>(thread);
    *channels = 0;
    noLevels->clear();
    refused_.clear();
    // The header is checked before the cache opens the file: the cache
    // lays out its tiles when it opens a file, and stops on an assertion
    // for a header it cannot lay out (a Radiance file of 2147483647 rows).
    // The tiles of a UDIM set are checked one by one.
    const bool udim = ts_->is_udim(OIIO::ustring(name));
    if (!udim) {
      refused_ = refusedHeader(name, mipPixels, noLevels);
      if (!refused_.empty()) return nullptr;
    }
    OIIO::TextureSystem::TextureHandle* h = ts_->get_texture_handle(OIIO::ustring(name), pt);
    int tileCount = 0;
    if (udim && h) {
      std::vector<OIIO::ustring> tiles;
      int nu = 0, nv = 0;
      ts_->inventory_udim(h, pt, tiles, nu, nv);
      for (const OIIO::ustring& tile : tiles) {
        if (tile.empty()) continue;
        ++tileCount;
        // One tile whose levels cannot be made on the fly has the whole set
        // looked up at its finest level: a lookup options all its tiles.
        std::string tileNoLevels;
        const std::string why = refusedHeader(tile.c_str(), mipPixels, &tileNoLevels);
        if (!why.empty()) {
          refused_ = OIIO::Strutil::fmt::format("its tile '{}': {}", tile, why);
          return nullptr;
        }
        if (noLevels->empty() && !tileNoLevels.empty())
          *noLevels = OIIO::Strutil::fmt::format("has a tile '{}' that {}", tile, tileNoLevels);
      }
    }
    if (!h || !ts_->good(h) ||
        !ts_->get_texture_info(h, pt, 0, OIIO::ustring("channels"), OIIO::TypeDesc::INT, channels)) {
      *channels = 0;
      // A set answers only for what all its tiles agree on.
      if (udim && h) {
        ts_->geterror();
        refused_ = tileCount == 0 ? "the set has no tiles"
                                  : "its tiles have different numbers of channels";
      }
    }
    // The windows the cache has read are checked again, for what the
    // header check could not open itself. A set has no header of its own:
    // its tiles' were checked above.
    const OIIO::ImageSpec* spec = *channels > 0 && !udim ? ts_->imagespec(h, pt, 0) : nullptr;
    if (spec) refused_ = refusedSpec(*spec);
    if (!refused_.empty()) *channels = 0;
    return reinterpret_cast<File*>(h);
  }
  bool tileSet(const char* name, Thread* thread, std::vector<std::string>* tiles) override {
    tiles->clear();
    const OIIO::ustring uname(name);
    if (!ts_->is_udim(uname)) return false;
    // The cache lists a set's tiles from the folder when it makes the
    // handle; it opens a tile on its first lookup.
    auto* pt = reinterpret_cast<OIIO::TextureSystem::Perthread*>(thread);
    OIIO::TextureSystem::TextureHandle* h = ts_->get_texture_handle(uname, pt);
    if (!h) return true;
    std::vector<OIIO::ustring> found;
    int nu = 0, nv = 0;
    ts_->inventory_udim(h, pt, found, nu, nv);
    for (const OIIO::ustring& tile : found)
      if (!tile.empty()) tiles->push_back(tile.string());
    return true;
  }
  Lookup lookup(File* file, Thread* thread, const TextureOptions& o, float s, float t, float dsdx,
                float dtdx, float dsdy, float dtdy, int nchannels, float* result) override {
    auto* h = reinterpret_cast<OIIO::TextureSystem::TextureHandle*>(file);
    auto* pt = reinterpret_cast<OIIO::TextureSystem::Perthread*>(thread);
    // The library fails a lookup in a tile of a set that has no file, as
    // if the set could not be read; it is a gap in the set instead.
    if (ts_->is_udim(h) && !ts_->resolve_udim(h, pt, s, t)) return Lookup::NoTile;
    OIIO::TextureOpt opt;
    opt.swrap = wrapMode(o.swrap);
    opt.twrap = wrapMode(o.twrap);
    switch (o.interp) {
      case Interp::Closest: opt.interpmode = OIIO::TextureOpt::InterpClosest; break;
      case Interp::Bilinear: opt.interpmode = OIIO::TextureOpt::InterpBilinear; break;
      default: opt.interpmode = OIIO::TextureOpt::InterpSmartBicubic; break;
    }
    if (o.oneMipLevel) opt.mipmode = OIIO::TextureOpt::MipModeNoMIP;
    opt.anisotropic = o.anisotropy;
    opt.swidth = o.swidth;
    opt.twidth = o.twidth;
    opt.sblur = o.sblur;
    opt.tblur = o.tblur;
    return ts_->texture(h, pt, opt, s, t, dsdx, dtdx, dsdy, dtdy, nchannels, result)
               ? Lookup::Done
               : Lookup::Failed;
  }
  std::string error() override {
    std::string why = ts_->geterror();
    return refused_.empty() ? why : refused_;
  }

 private:
  OIIO::TextureSystem* ts_;
  // Why the last open on this thread refused a file the library read.
  static thread_local std::string refused_;
};

thread_local std::string Textures::refused_;

class OiioModule final : public Module {
 public:
  std::unique_ptr<ImageWriter> createWriter(const std::string& path, int fd,
                                            const ImageDesc& desc, std::string* error) override {
    auto out = OIIO::ImageOutput::create(path);
    if (!out) {
      *error = OIIO::geterror();
      if (error->empty()) *error = "no writer for this file name";
      return nullptr;
    }
    OIIO::ImageSpec spec(desc.width, desc.height, desc.channels, typeDesc(desc.type));
    spec.x = desc.x;
    spec.y = desc.y;
    if (desc.fullWidth > 0 && desc.fullHeight > 0) {
      spec.full_x = spec.full_y = 0;
      spec.full_width = desc.fullWidth;
      spec.full_height = desc.fullHeight;
    }
    if (!desc.channelNames.empty()) spec.channelnames = desc.channelNames;
    spec.alpha_channel = desc.alphaChannel;
    for (const Attribute& a : desc.attributes) {
      switch (a.kind) {
        case Attribute::Kind::Int: spec.attribute(a.name, a.i); break;
        case Attribute::Kind::Float: spec.attribute(a.name, a.f[0]); break;
        case Attribute::Kind::String: spec.attribute(a.name, a.s); break;
        case Attribute::Kind::Matrix44: spec.attribute(a.name, OIIO::TypeMatrix44, a.f); break;
        case Attribute::Kind::Int2: {
          const int v[2] = {a.i, a.i2};
          spec.attribute(a.name, OIIO::TypeDesc(OIIO::TypeDesc::INT, OIIO::TypeDesc::VEC2), v);
          break;
        }
      }
    }
    // Formats whose writer cannot write through a proxy open the file
    // themselves: through the descriptor's own name in /proc, which is the
    // file already open and never whatever the folder holds by its name.
    std::unique_ptr<CheckedFile> file;
    std::string target = path;
    if (out->supports("ioproxy")) {
      file = std::make_unique<CheckedFile>(fd, path);
      OIIO::Filesystem::IOProxy* proxy = file.get();
      spec.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxy);
    } else {
      target = "/proc/self/fd/" + std::to_string(fd);
    }
    if (!out->open(target, spec)) {
      *error = file && !file->good() ? file->why() : out->geterror();
      if (error->empty()) *error = "unknown error";
      return nullptr;
    }
    return std::make_unique<Writer>(std::move(file), std::move(out), desc.y);
  }
  std::unique_ptr<TextureSystem> createTextureSystem() override {
    return std::make_unique<Textures>();
  }
  bool describeFormat(const std::string& path, std::string* format, bool* alpha) override {
    auto out = OIIO::ImageOutput::create(path);
    if (!out) {
      OIIO::geterror();  // taken, so that it is not reported later
      return false;
    }
    *format = out->format_name();
    *alpha = out->supports("alpha");
    return true;
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) host::imageio::Module* OmbrixImageModule() {
  static OiioModule module;
  return &module;
}

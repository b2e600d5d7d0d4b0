// The image module: image files and textures through OpenImageIO, loaded by
// the renderer the first time it needs them (see image_io.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/color.h>
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imagecache.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/texture.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "output/checked_file.h"
#include "textures/image_io.h"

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
// `first`, when given, is set to the header of the first level (left as
// it is when the file cannot be opened).
std::string refusedHeader(const char* name, double mipPixels = 0.0,
                          std::string* noLevels = nullptr, OIIO::ImageSpec* first = nullptr) {
  auto in = OIIO::ImageInput::open(name);
  if (!in) {
    OIIO::geterror();  // taken: the cache reports its own
    return std::string();
  }
  if (first) *first = in->spec();
  if (noLevels) {
    const OIIO::ImageSpec level0 = in->spec();
    *noLevels = noLevelsOnTheFly(level0, in->seek_subimage(0, 1), mipPixels);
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

// ---------------------------------------------------------------------------
// Colour
// ---------------------------------------------------------------------------

bool iequals(const std::string& a, const std::string& b) { return OIIO::Strutil::iequals(a, b); }

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "none" : out;
}

class Transform final : public ColorTransform {
 public:
  explicit Transform(OIIO::ColorProcessorHandle p) : p_(std::move(p)) {}
  void apply(float* data, long long pixels, int channels) const override {
    const OIIO::stride_t xstride = static_cast<OIIO::stride_t>(channels) * sizeof(float);
    // The processor takes an int count of pixels per call.
    constexpr long long kChunk = 1 << 20;
    for (long long done = 0; done < pixels; done += kChunk) {
      const int n = static_cast<int>(std::min(kChunk, pixels - done));
      p_->apply(data + done * channels, n, 1, 3, sizeof(float), xstride, xstride * n);
    }
  }
  const OIIO::ColorProcessor& processor() const { return *p_; }

 private:
  OIIO::ColorProcessorHandle p_;
};

// Names under which configs commonly hold the sRGB texture space, which
// "auto" reads 8-bit files from.
const char* const kSrgbNames[] = {"sRGB", "srgb_texture", "sRGB - Texture",
                                  "Utility - sRGB - Texture", "srgb_tx", "sRGB Texture"};

// Without a config file: OpenImageIO's own spaces, displayed through the
// sRGB curve ("Standard") or as they are ("Raw").
const char* const kBuiltinDisplay = "sRGB";

class Config final : public ColorConfig {
 public:
  Config(const std::string& file, std::unique_ptr<OIIO::ColorConfig> cc)
      : file_(file), cc_(std::move(cc)) {
    const char* linear = cc_->getColorSpaceNameByRole("scene_linear");
    rendering_ = linear && *linear ? linear : "linear";
    cc_->geterror();
  }
  std::string file() const override { return file_; }
  std::string renderingSpace() const override { return rendering_; }
  std::vector<std::string> colorSpaces() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return cc_->getColorSpaceNames();
  }
  std::string resolveSpace(const std::string& name) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (name.empty()) return std::string();
    for (const std::string& s : cc_->getColorSpaceNames()) {
      if (s == name) return s;
    }
    for (const std::string& s : cc_->getColorSpaceNames()) {
      if (iequals(s, name)) return s;
      for (const std::string& a : cc_->getAliases(s))
        if (iequals(a, name)) return s;
    }
    const char* role = cc_->getColorSpaceNameByRole(name);
    cc_->geterror();
    return role && *role ? std::string(role) : std::string();
  }
  // The config's sRGB texture space, or empty.
  std::string srgbSpace() const {
    for (const char* n : kSrgbNames) {
      const std::string s = resolveSpace(n);
      if (!s.empty()) return s;
    }
    return std::string();
  }
  std::vector<std::string> displays() const override {
    if (file_.empty()) return {kBuiltinDisplay};
    std::lock_guard<std::mutex> lock(mutex_);
    return cc_->getDisplayNames();
  }
  std::vector<std::string> views(const std::string& display) const override {
    if (file_.empty())
      return display == kBuiltinDisplay ? std::vector<std::string>{"Standard", "Raw"}
                                        : std::vector<std::string>{};
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<std::string> d = cc_->getDisplayNames();
    if (std::find(d.begin(), d.end(), display) == d.end()) return {};
    return cc_->getViewNames(display);
  }
  std::string defaultDisplay() const override {
    if (file_.empty()) return kBuiltinDisplay;
    std::lock_guard<std::mutex> lock(mutex_);
    const char* d = cc_->getDefaultDisplayName();
    return d ? d : "";
  }
  std::string defaultView(const std::string& display) const override {
    if (file_.empty()) return display == kBuiltinDisplay ? "Standard" : "";
    std::lock_guard<std::mutex> lock(mutex_);
    const char* v = cc_->getDefaultViewName(display);
    return v ? v : "";
  }
  std::string displaySpace(const std::string& display, const std::string& view) const override {
    if (file_.empty()) return view == "Raw" ? rendering_ : "sRGB";
    std::lock_guard<std::mutex> lock(mutex_);
    const char* s = cc_->getDisplayViewColorSpaceName(display, view);
    cc_->geterror();
    return s ? s : "";
  }
  std::unique_ptr<ColorTransform> displayTransform(const std::string& display,
                                                   const std::string& view,
                                                   std::string* error) const override {
    error->clear();
    if (file_.empty()) {
      if (display != kBuiltinDisplay || (view != "Standard" && view != "Raw")) {
        *error = "no such display and view";
        return nullptr;
      }
      if (view == "Raw") return nullptr;
      return processor(rendering_, "sRGB", error);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    OIIO::ColorProcessorHandle p = cc_->createDisplayTransform(display, view, rendering_);
    return wrap(std::move(p), error);
  }
  std::unique_ptr<ColorTransform> toRendering(const std::string& from,
                                              std::string* error) const override {
    return processor(from, rendering_, error);
  }
  bool chromaticities(float xy[8]) const override {
    if (file_.empty() || iequals(rendering_, "linear")) {
      // OpenImageIO's linear: the primaries and white of Rec. 709.
      const float rec709[8] = {0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f};
      std::copy(rec709, rec709 + 8, xy);
      return true;
    }
    // Through the config's CIE XYZ space, when it names one.
    std::string xyz;
    for (const char* n : {"cie_xyz_d65_interchange", "XYZ", "CIE-XYZ-D65", "CIE-XYZ D65"}) {
      xyz = resolveSpace(n);
      if (!xyz.empty()) break;
    }
    if (xyz.empty()) return false;
    std::string why;
    auto t = processor(rendering_, xyz, &why);
    if (!t) return false;
    float c[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1};
    t->apply(c, 4, 3);
    for (int i = 0; i < 4; ++i) {
      const float sum = c[i * 3] + c[i * 3 + 1] + c[i * 3 + 2];
      if (!(std::fabs(sum) > 1e-6f)) return false;
      xy[i * 2] = c[i * 3] / sum;
      xy[i * 2 + 1] = c[i * 3 + 1] / sum;
    }
    return true;
  }
  // Null with `error` empty when the conversion does nothing.
  std::unique_ptr<Transform> processor(const std::string& from, const std::string& to,
                                       std::string* error) const {
    error->clear();
    if (from == to) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    return wrap(cc_->createColorProcessor(from, to), error);
  }

 private:
  // Called with the mutex held.
  std::unique_ptr<Transform> wrap(OIIO::ColorProcessorHandle p, std::string* error) const {
    std::string why = cc_->geterror();
    if (!p) {
      *error = why.empty() ? "the config cannot make the conversion" : why;
      return nullptr;
    }
    if (p->isNoOp()) return nullptr;
    return std::make_unique<Transform>(std::move(p));
  }
  std::string file_;
  std::unique_ptr<OIIO::ColorConfig> cc_;
  std::string rendering_;
  mutable std::mutex mutex_;  // the library's config is not safe to query from many threads
};

// ---------------------------------------------------------------------------
// Textures read through a colour conversion
//
// The cache reads such a file through a ConvertingInput, under a name of
// its own: the file's path, then "/", which no file's path continues with,
// then the conversion's number. The input opens the file itself and hands
// the cache every scanline and tile converted to the rendering space, in
// float, so that the cache holds converted tiles and a lookup costs
// what it costs without conversion.
// ---------------------------------------------------------------------------

struct ConvertedSource {
  std::string path;
  std::shared_ptr<const Transform> transform;
  std::string space;  // the rendering space, for the header the cache sees
};

std::mutex g_sourcesMutex;
std::unordered_map<std::string, std::shared_ptr<const ConvertedSource>> g_sources;
std::atomic<unsigned long long> g_nextSource{0};

std::string registerSource(const std::string& path, std::shared_ptr<const Transform> transform,
                           const std::string& space) {
  const std::string name =
      path + "/:colour:" + std::to_string(g_nextSource.fetch_add(1) + 1);
  auto source = std::make_shared<ConvertedSource>();
  source->path = path;
  source->transform = std::move(transform);
  source->space = space;
  std::lock_guard<std::mutex> lock(g_sourcesMutex);
  g_sources.emplace(name, std::move(source));
  return name;
}

std::shared_ptr<const ConvertedSource> findSource(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_sourcesMutex);
  auto it = g_sources.find(name);
  return it == g_sources.end() ? nullptr : it->second;
}

// Converts `n` pixels of `nch` channels in place, and leaves them
// premultiplied; `alpha` is the alpha channel or -1, and `straight` says
// that the colours come unpremultiplied. Colour is converted
// unpremultiplied; one or two channels are a grey (and alpha), converted
// as an RGB grey.
void convertPixels(const Transform& t, float* px, long long n, int nch, int alpha,
                   bool straight) {
  if (n <= 0 || nch <= 0) return;
  const bool hasAlpha = alpha >= 0 && alpha < nch && alpha >= (nch >= 3 ? 3 : 1);
  auto unpremultiply = [&](float* p, int colours) {
    const float a = p[alpha];
    if (a > 0.0f && a != 1.0f)
      for (int k = 0; k < colours; ++k) p[k] /= a;
  };
  auto premultiply = [&](float* p, int colours) {
    const float a = p[alpha];
    if (a > 0.0f && a != 1.0f)
      for (int k = 0; k < colours; ++k) p[k] *= a;
  };
  if (nch >= 3) {
    if (hasAlpha && !straight)
      for (long long i = 0; i < n; ++i) unpremultiply(px + i * nch, 3);
    t.apply(px, n, nch);
    if (hasAlpha)
      for (long long i = 0; i < n; ++i) premultiply(px + i * nch, 3);
    return;
  }
  std::vector<float> rgb(static_cast<size_t>(n) * 3);
  for (long long i = 0; i < n; ++i) {
    float* p = px + i * nch;
    if (hasAlpha && !straight) unpremultiply(p, 1);
    rgb[i * 3] = rgb[i * 3 + 1] = rgb[i * 3 + 2] = p[0];
  }
  t.apply(rgb.data(), n, 3);
  for (long long i = 0; i < n; ++i) {
    float* p = px + i * nch;
    p[0] = (rgb[i * 3] + rgb[i * 3 + 1] + rgb[i * 3 + 2]) * (1.0f / 3.0f);
    if (hasAlpha) premultiply(p, 1);
  }
}

class ConvertingInput final : public OIIO::ImageInput {
 public:
  const char* format_name() const override { return "ombrix_converted"; }
  int supports(OIIO::string_view feature) const override {
    return feature == "multiimage" || feature == "mipmap";
  }
  bool open(const std::string& name, OIIO::ImageSpec& newspec) override {
    return open(name, newspec, OIIO::ImageSpec());
  }
  bool open(const std::string& name, OIIO::ImageSpec& newspec,
            const OIIO::ImageSpec& config) override {
    source_ = findSource(name);
    if (!source_) {
      errorfmt("'{}' names no converted texture", name);
      return false;
    }
    // Colours are asked for unpremultiplied where the file holds them so,
    // converted so, and premultiplied here, as the cache keeps them.
    OIIO::ImageSpec straight = config;
    straight.attribute("oiio:UnassociatedAlpha", 1);
    in_ = OIIO::ImageInput::open(source_->path, &straight);
    if (!in_) {
      errorfmt("{}", OIIO::geterror());
      return false;
    }
    describe();
    newspec = m_spec;
    return true;
  }
  bool close() override {
    if (in_) in_->close();
    in_.reset();
    return true;
  }
  int current_subimage() const override { return subimage_; }
  int current_miplevel() const override { return miplevel_; }
  bool seek_subimage(int subimage, int miplevel) override {
    if (!in_) return false;
    if (subimage == subimage_ && miplevel == miplevel_) return true;
    if (!in_->seek_subimage(subimage, miplevel)) {
      const std::string why = in_->geterror();
      if (!why.empty()) errorfmt("{}", why);
      return false;
    }
    describe();
    return true;
  }
  bool read_native_scanline(int subimage, int miplevel, int y, int z, void* data) override {
    return read_native_scanlines(subimage, miplevel, y, y + 1, z, 0, m_spec.nchannels, data);
  }
  bool read_native_scanlines(int subimage, int miplevel, int ybegin, int yend, int z,
                             void* data) override {
    return read_native_scanlines(subimage, miplevel, ybegin, yend, z, 0, m_spec.nchannels, data);
  }
  bool read_native_scanlines(int subimage, int miplevel, int ybegin, int yend, int z,
                             int chbegin, int chend, void* data) override {
    const long long n = static_cast<long long>(m_spec.width) * std::max(0, yend - ybegin);
    if (!reserve(n)) return false;
    if (!in_->read_scanlines(subimage, miplevel, ybegin, yend, z, 0, m_spec.nchannels,
                             OIIO::TypeFloat, buffer_.data()))
      return failed();
    return deliver(n, chbegin, chend, data);
  }
  bool read_native_tile(int subimage, int miplevel, int x, int y, int z, void* data) override {
    return read_native_tiles(subimage, miplevel, x, x + m_spec.tile_width, y,
                             y + m_spec.tile_height, z, z + std::max(1, m_spec.tile_depth), 0,
                             m_spec.nchannels, data);
  }
  bool read_native_tiles(int subimage, int miplevel, int xbegin, int xend, int ybegin, int yend,
                         int zbegin, int zend, void* data) override {
    return read_native_tiles(subimage, miplevel, xbegin, xend, ybegin, yend, zbegin, zend, 0,
                             m_spec.nchannels, data);
  }
  bool read_native_tiles(int subimage, int miplevel, int xbegin, int xend, int ybegin, int yend,
                         int zbegin, int zend, int chbegin, int chend, void* data) override {
    const long long n = static_cast<long long>(std::max(0, xend - xbegin)) *
                        std::max(0, yend - ybegin) * std::max(0, zend - zbegin);
    if (!reserve(n)) return false;
    if (!in_->read_tiles(subimage, miplevel, xbegin, xend, ybegin, yend, zbegin, zend, 0,
                         m_spec.nchannels, OIIO::TypeFloat, buffer_.data()))
      return failed();
    return deliver(n, chbegin, chend, data);
  }

 private:
  // The header of the file's current level, as the cache is to see it.
  void describe() {
    subimage_ = in_->current_subimage();
    miplevel_ = in_->current_miplevel();
    m_spec = in_->spec();
    straight_ = m_spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
    m_spec.erase_attribute("oiio:UnassociatedAlpha");
    // Float: filtered lookups of float tiles cost no more than of the
    // file's own 8-bit ones (half tiles cost a tenth more), at four times
    // their memory in the cache.
    m_spec.set_format(OIIO::TypeFloat);
    m_spec.channelformats.clear();
    m_spec.attribute("oiio:ColorSpace", source_->space);
    // The file's fingerprint would have the cache share the tiles of the
    // file as it is with its converted form, and the colours maketx notes
    // for constant images are the file's, not the converted ones.
    for (const char* name : {"oiio:SHA-1", "oiio:ConstantColor", "oiio:AverageColor"})
      m_spec.erase_attribute(name);
  }
  bool reserve(long long pixels) {
    try {
      buffer_.resize(static_cast<size_t>(pixels) * static_cast<size_t>(m_spec.nchannels));
    } catch (const std::bad_alloc&) {
      errorfmt("out of memory for {} pixels", pixels);
      return false;
    }
    return true;
  }
  bool failed() {
    std::string why = in_->geterror();
    errorfmt("{}", why.empty() ? std::string("cannot read the file") : why);
    return false;
  }
  // Converts the `n` pixels read and copies channels [chbegin, chend) to
  // `data` in the header's format.
  bool deliver(long long n, int chbegin, int chend, void* data) {
    const int nch = m_spec.nchannels;
    convertPixels(*source_->transform, buffer_.data(), n, nch, m_spec.alpha_channel, straight_);
    const int out = chend - chbegin;
    if (out <= 0 || chbegin < 0 || chend > nch) return true;
    const OIIO::TypeDesc type = m_spec.format;
    const size_t size = type.size();
    auto* dst = static_cast<unsigned char*>(data);
    if (out == nch)
      return OIIO::convert_pixel_values(OIIO::TypeFloat, buffer_.data(), type, dst,
                                        static_cast<int>(n * nch));
    for (long long i = 0; i < n; ++i)
      OIIO::convert_pixel_values(OIIO::TypeFloat, &buffer_[i * nch + chbegin], type,
                                 dst + static_cast<size_t>(i) * out * size, out);
    return true;
  }
  std::shared_ptr<const ConvertedSource> source_;
  std::unique_ptr<OIIO::ImageInput> in_;
  int subimage_ = 0, miplevel_ = 0;
  bool straight_ = false;  // the file's reader hands its colours unpremultiplied
  std::vector<float> buffer_;
};

OIIO::ImageInput* createConvertingInput() { return new ConvertingInput; }

// What "auto" reads a file of this header as: sRGB for integer pixels and
// for files tagged sRGB, nothing to convert (empty) otherwise.
bool autoIsSrgb(const OIIO::ImageSpec& spec) {
  const std::string tag = spec.get_string_attribute("oiio:ColorSpace");
  if (OIIO::Strutil::istarts_with(tag, "srgb")) return true;
  const OIIO::TypeDesc t = spec.format;
  return t.basetype != OIIO::TypeDesc::FLOAT && t.basetype != OIIO::TypeDesc::HALF &&
         t.basetype != OIIO::TypeDesc::DOUBLE;
}

}  // namespace

// An open texture: the cache's handle of the file (or of its converted
// form), and for a set whose tiles are converted, each tile's converted
// handle beside the handle the cache resolves the set's tiles to.
struct host::imageio::TextureSystem::File {
  OIIO::TextureSystem::TextureHandle* handle = nullptr;
  struct Tile {
    OIIO::TextureSystem::TextureHandle* file = nullptr;       // as the set resolves
    OIIO::TextureSystem::TextureHandle* converted = nullptr;  // what is looked up
    float u = 0.0f, v = 0.0f;                                 // its corner in the set
  };
  std::vector<Tile> tiles;
};

namespace {

class Textures final : public TextureSystem {
 public:
  explicit Textures(const Config* config)
      : config_(config), ts_(OIIO::TextureSystem::create(true)) {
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
  File* open(const char* name, const char* colorSpace, Thread* thread, int* channels,
             double mipPixels, std::string* noLevels) override {
    auto* pt = reinterpret_cast<OIIO::TextureSystem::Perthread*>(thread);
    *channels = 0;
    noLevels->clear();
    refused_.clear();
    const std::string space = colorSpace ? colorSpace : "";
    const bool converts = !space.empty() && !iequals(space, "linear") && !iequals(space, "raw");
    // The header is checked before the cache opens the file: the cache
    // lays out its tiles when it opens a file, and stops on an assertion
    // for a header it cannot lay out (a Radiance file of 2147483647 rows).
    // The tiles of a UDIM set are checked one by one.
    const bool udim = ts_->is_udim(OIIO::ustring(name));
    std::string cacheName = name;
    if (!udim) {
      OIIO::ImageSpec first;
      refused_ = refusedHeader(name, mipPixels, noLevels, &first);
      if (!refused_.empty()) return nullptr;
      // A file the header check could not open is left to the cache, which
      // says why.
      if (converts && first.width > 0) {
        std::shared_ptr<const Transform> t;
        if (!conversion(space, first, &t, &refused_)) return nullptr;
        if (t) cacheName = sourceName(name, std::move(t));
      }
    }
    OIIO::TextureSystem::TextureHandle* h =
        ts_->get_texture_handle(OIIO::ustring(cacheName), pt);
    int tileCount = 0;
    std::vector<OIIO::ustring> tiles;
    std::vector<OIIO::ImageSpec> tileSpecs;
    int nu = 0, nv = 0;
    if (udim && h) {
      ts_->inventory_udim(h, pt, tiles, nu, nv);
      tileSpecs.resize(tiles.size());
      for (size_t i = 0; i < tiles.size(); ++i) {
        const OIIO::ustring& tile = tiles[i];
        if (tile.empty()) continue;
        ++tileCount;
        // One tile whose levels cannot be made on the fly has the whole set
        // looked up at its finest level: a lookup options all its tiles.
        std::string tileNoLevels;
        const std::string why = refusedHeader(tile.c_str(), mipPixels, &tileNoLevels, &tileSpecs[i]);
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
    auto file = std::make_unique<File>();
    file->handle = h;
    // A set whose tiles are converted: each tile that converts is read under
    // a name of its own, looked up when the set resolves to that tile.
    if (udim && converts && *channels > 0 && nu > 0) {
      bool any = false;
      for (size_t i = 0; i < tiles.size(); ++i) {
        if (tiles[i].empty()) continue;
        File::Tile tile;
        tile.file = ts_->get_texture_handle(tiles[i], pt);
        tile.converted = tile.file;
        tile.u = static_cast<float>(static_cast<int>(i) % nu);
        tile.v = static_cast<float>(static_cast<int>(i) / nu);
        std::shared_ptr<const Transform> t;
        if (tileSpecs[i].width > 0) {
          std::string why;
          if (!conversion(space, tileSpecs[i], &t, &why)) {
            refused_ = OIIO::Strutil::fmt::format("its tile '{}': {}", tiles[i], why);
            *channels = 0;
            break;
          }
        }
        if (t) {
          tile.converted =
              ts_->get_texture_handle(OIIO::ustring(sourceName(tiles[i].string(), std::move(t))), pt);
          any = true;
        }
        if (tile.file && tile.converted) file->tiles.push_back(tile);
      }
      if (!any) file->tiles.clear();
      std::sort(file->tiles.begin(), file->tiles.end(),
                [](const File::Tile& a, const File::Tile& b) {
                  return std::less<const void*>()(a.file, b.file);
                });
    }
    std::lock_guard<std::mutex> lock(filesMutex_);
    files_.push_back(std::move(file));
    return files_.back().get();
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
    OIIO::TextureSystem::TextureHandle* h = file->handle;
    auto* pt = reinterpret_cast<OIIO::TextureSystem::Perthread*>(thread);
    const bool set = !file->tiles.empty() || ts_->is_udim(h);
    // A set's rows of tiles run up with v, and each tile's rows down from
    // its top: t = 1 - v, as it comes, holds for the first row only.
    if (set) t += 2.0f * std::floor(1.0f - t);
    // The library fails a lookup in a tile of a set that has no file, as
    // if the set could not be read; it is a gap in the set instead.
    if (!file->tiles.empty()) {
      OIIO::TextureSystem::TextureHandle* tile = ts_->resolve_udim(h, pt, s, t);
      if (!tile) return Lookup::NoTile;
      auto it = std::lower_bound(file->tiles.begin(), file->tiles.end(), tile,
                                 [](const File::Tile& a, const void* b) {
                                   return std::less<const void*>()(a.file, b);
                                 });
      if (it == file->tiles.end() || it->file != tile) return Lookup::NoTile;
      // The tile's own coordinates, as the set would look it up.
      h = it->converted;
      s -= it->u;
      t -= it->v;
    } else if (set && !ts_->resolve_udim(h, pt, s, t)) {
      return Lookup::NoTile;
    }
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
  // The conversion of a file of header `spec` from `space` to the
  // rendering space: false with the reason for a space the config does not
  // have; `t` left null when nothing is to be converted.
  bool conversion(const std::string& space, const OIIO::ImageSpec& spec,
                  std::shared_ptr<const Transform>* t, std::string* why) {
    if (!config_) {
      *why = "no colour config could be read to convert it from '" + space + "'";
      return false;
    }
    std::string from;
    if (iequals(space, "auto")) {
      if (!autoIsSrgb(spec)) return true;
      from = config_->srgbSpace();
      if (from.empty()) {
        *why = OIIO::Strutil::fmt::format(
            "color_space \"auto\" reads it as sRGB, and the colour config '{}' has no sRGB space "
            "(name the file's space in color_space; the config has: {})",
            config_->file(), joined(config_->colorSpaces()));
        return false;
      }
    } else {
      from = config_->resolveSpace(space);
      if (from.empty()) {
        *why = OIIO::Strutil::fmt::format("unknown colour space '{}' (the colour config {} has: {})",
                                          space, configText(), joined(config_->colorSpaces()));
        return false;
      }
    }
    std::lock_guard<std::mutex> lock(filesMutex_);
    auto it = transforms_.find(from);
    if (it != transforms_.end()) {
      *t = it->second;
      return true;
    }
    std::string err;
    std::shared_ptr<const Transform> made = config_->processor(from, config_->renderingSpace(), &err);
    if (!made && !err.empty()) {
      *why = OIIO::Strutil::fmt::format("cannot convert from '{}' to '{}': {}", from,
                                        config_->renderingSpace(), err);
      return false;
    }
    transforms_.emplace(from, made);
    *t = std::move(made);
    return true;
  }
  std::string configText() const {
    return config_->file().empty() ? std::string("(built-in)") : "'" + config_->file() + "'";
  }
  // The cache's name for `path` read through `t`.
  std::string sourceName(const std::string& path, std::shared_ptr<const Transform> t) {
    const std::string name = registerSource(path, std::move(t), config_->renderingSpace());
    ts_->imagecache()->add_file(OIIO::ustring(name), &createConvertingInput);
    return name;
  }

  const Config* config_;
  OIIO::TextureSystem* ts_;
  std::mutex filesMutex_;
  std::vector<std::unique_ptr<File>> files_;
  std::unordered_map<std::string, std::shared_ptr<const Transform>> transforms_;  // by source space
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
        case Attribute::Kind::Chromaticities:
          spec.attribute(a.name, OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 8), a.f);
          break;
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
  std::unique_ptr<TextureSystem> createTextureSystem(const ColorConfig* config) override {
    return std::make_unique<Textures>(static_cast<const Config*>(config));
  }
  std::unique_ptr<ColorConfig> loadColorConfig(const std::string& file,
                                               std::string* error) override {
    // The caller names the file, from its option or $OCIO; none means the
    // built-in spaces (which is what the library makes of an empty name
    // while $OCIO is unset).
    if (file.empty()) {
      auto cc = std::make_unique<OIIO::ColorConfig>("");
      cc->geterror();  // "no config file", which is meant
      return std::make_unique<Config>(std::string(), std::move(cc));
    }
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
      *error = std::strerror(errno);
      return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
      *error = "not a regular file";
      return nullptr;
    }
    auto cc = std::make_unique<OIIO::ColorConfig>(file);
    const std::string why = cc->geterror();
    if (!why.empty() || cc->has_error()) {
      *error = why.empty() ? "the config cannot be read" : why;
      return nullptr;
    }
    return std::make_unique<Config>(file, std::move(cc));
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

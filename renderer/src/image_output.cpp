// Image output and edge padding.
//
// EXR files hold 32-bit float R, G, B, A and then NAME.R, NAME.G, NAME.B for
// each output channel. PNG files hold the beauty in 8-bit sRGB with straight
// (unpremultiplied) alpha. An image of a region keeps the full image as the
// EXR display window and the region as its data window; a PNG, which has no
// such windows, gets the full frame with the pixels outside the region
// empty (black, alpha 0), so that it lines up with the full render. Every file is written to a temporary file beside
// its destination and renamed into place, so a file is either whole or absent.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core.h"
#include "exr_output.h"
#include "image_io.h"

namespace {

// Returns the extension with its dot, or "" if there is none. A dot before the last slash belongs
// to a folder: "out.v2/frame" gives "", while "out/A.EXR" gives ".exr".
std::string lowerExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  // tolower() is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast to unsigned char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// A name beside `path` that keeps its extension (the writer picks the format
// from it): dir/.NAME.tmp-PID-N.EXT
std::string temporaryPath(const std::string& path, const std::string& ext) {
  // The process id keeps processes apart and the counter keeps calls within one process apart, so
  // two writers of the same path do not share a temporary file. Staying in the destination's
  // folder lets rename() replace the file in one step, which it cannot do across file systems.
  static std::atomic<unsigned> counter{0};
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + ext;
}

float finite(float x) { return std::isfinite(x) ? x : 0.0f; }

// Clamps to 0..1, applies the sRGB curve and rounds to the nearest step: 0.5 becomes about 0.735,
// then 188.
uint8_t toSRGB8(float linear) {
  float x = std::min(1.0f, std::max(0.0f, linear));
  x = x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
  return static_cast<uint8_t>(std::lround(x * 255.0f));
}

using host::imageio::ImageDesc;
using host::imageio::PixelType;

// Writes the temporary file, closes it and only then renames it over `path`. On failure the
// temporary file is removed, an existing file at `path` is left as it was, and the error is
// reported here, so callers need only pass on the result.
bool writeFile(const std::string& path, const ImageDesc& spec, PixelType type,
               const void* pixels) {
  const std::string ext = lowerExtension(path);
  const std::string tmp = temporaryPath(path, ext);
  std::string why;
  host::imageio::Module* io = host::imageio::module(&why);
  if (!io) {
    AiMsgError("cannot write '%s': %s", path.c_str(), why.c_str());
    return false;
  }
  auto out = io->createWriter(tmp, spec, &why);
  if (!out) {
    std::remove(tmp.c_str());
    AiMsgError("cannot write '%s': %s", path.c_str(), why.c_str());
    return false;
  }
  // close() runs only if the rows were written, and its result counts too, since an encoder may
  // fail while finishing the file.
  bool ok = out->writeRows(0, spec.height, type, pixels) && out->close();
  // The message must be fetched before reset() destroys the writer that holds it.
  if (!ok) why = out->error();
  out.reset();
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    why = std::strerror(errno);
  }
  if (!ok) {
    std::remove(tmp.c_str());
    AiMsgError("cannot write '%s': %s", path.c_str(), why.empty() ? "unknown error" : why.c_str());
  }
  return ok;
}

}  // namespace

namespace host {

// Exported: the class carries no visibility of its own.
AI_API const std::vector<float>* Image::channel(const std::string& name) const {
  // Stops at the shorter of the two lists, so a name without data is not found. The pointer refers
  // into `channels` and is invalid once that vector is resized.
  for (size_t i = 0; i < channelNames.size() && i < channels.size(); ++i)
    if (channelNames[i] == name) return &channels[i];
  return nullptr;
}

// EXR output goes through an ImageStream as a single band. In the other direction,
// ImageStream::finish() calls this function for every other format, so the two do not call each
// other in a loop.
bool writeImage(const Image& image, const std::string& path,
                const std::vector<std::string>& channels) {
  // A negative size would turn into a huge size_t, so it is raised to 0 before the cast and
  // rejected below.
  const size_t npix = static_cast<size_t>(std::max(0, image.width)) *
                      static_cast<size_t>(std::max(0, image.height));
  if (image.width <= 0 || image.height <= 0 || image.rgba.size() != npix * 4) {
    AiMsgError("cannot write '%s': the image is empty or malformed", path.c_str());
    return false;
  }
  const std::string ext = lowerExtension(path);
  // A full size of 0 or less means that the image is not a region but the whole frame.
  const int fullW = image.fullWidth > 0 ? image.fullWidth : image.width;
  const int fullH = image.fullHeight > 0 ? image.fullHeight : image.height;
  if (image.x < 0 || image.y < 0 || image.x + image.width > fullW ||
      image.y + image.height > fullH) {
    AiMsgError("cannot write '%s': its pixels (%d, %d, %dx%d) lie outside the %dx%d image",
               path.c_str(), image.x, image.y, image.width, image.height, fullW, fullH);
    return false;
  }

  if (ext == ".exr") {
    std::vector<std::string> names;
    if (channels.empty()) {
      names = image.channelNames;
    } else {
      for (const std::string& n : channels) {
        if (!image.channel(n)) {
          std::string known;
          for (const auto& k : image.channelNames) known += (known.empty() ? "" : ", ") + k;
          AiMsgError("cannot write '%s': no output channel named '%s' (channels: %s)",
                     path.c_str(), n.c_str(), known.empty() ? "none" : known.c_str());
          return false;
        }
        // A channel asked for twice is written once, at its first position.
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
      }
    }
    // `names` is empty here only if the image has no channels, so the stream's reading of an empty
    // list as "all channels" still adds none.
    ImageStream stream(path, image, names);
    return stream.write(image) && stream.finish();
  }

  if (ext == ".png") {
    if (!channels.empty())
      AiMsgWarning("'%s': a PNG file holds the beauty only; channels are not written",
                   path.c_str());
    ImageDesc spec;
    spec.width = fullW;
    spec.height = fullH;
    spec.channels = 4;
    spec.type = PixelType::UInt8;
    spec.alphaChannel = 3;
    using Kind = host::imageio::Attribute::Kind;
    spec.attributes.push_back({"oiio:UnassociatedAlpha", Kind::Int, 1, {}, ""});  // converted here already
    spec.attributes.push_back({"oiio:ColorSpace", Kind::String, 0, {}, "sRGB"});
    // Starts the full frame as transparent black, so that only the region's pixels need to be
    // filled in.
    std::vector<uint8_t> pixels(static_cast<size_t>(fullW) * static_cast<size_t>(fullH) * 4, 0);
    for (size_t p = 0; p < npix; ++p) {
      const float* in = &image.rgba[p * 4];
      // Maps the pixel's index in the region to its place in the frame. For a region 5 wide at
      // (10, 20), p = 7 is column 2 of row 1, so it lands at (12, 21).
      const size_t px = static_cast<size_t>(image.x) + p % static_cast<size_t>(image.width);
      const size_t py = static_cast<size_t>(image.y) + p / static_cast<size_t>(image.width);
      uint8_t* o = &pixels[(py * static_cast<size_t>(fullW) + px) * 4];
      // Alpha is clamped before it divides the colour, so an alpha of 2 counts as 1.
      const float a = std::min(1.0f, std::max(0.0f, finite(in[3])));
      for (int k = 0; k < 3; ++k) {
        const float c = finite(in[k]);
        // Undoes the premultiplication before the sRGB curve, which must act on the straight
        // colour: 0.25 at alpha 0.5 is 0.5 and is stored as 188. At alpha 0 there is nothing to
        // divide by, and the colour is kept as it is.
        o[k] = toSRGB8(a > 0.0f ? c / a : c);
      }
      // Alpha is stored linearly, without the sRGB curve: 0.5 becomes 128.
      o[3] = static_cast<uint8_t>(std::lround(a * 255.0f));
    }
    return writeFile(path, spec, PixelType::UInt8, pixels.data());
  }

  AiMsgError("cannot write '%s': unknown image format '%s' (use .exr or .png)", path.c_str(),
             ext.empty() ? "(none)" : ext.c_str());
  return false;
}

// A stream works in one of two ways: with `exr` set, bands go straight to the temporary file;
// without it, they collect in `beauty`. `failed` is never reset, so after one error every later
// write() and finish() returns false.
struct ImageStream::Impl {
  std::string path, ext, tmp;
  std::vector<std::string> channels;  // as asked for
  bool failed = false, finished = false;
  std::unique_ptr<ExrFile> exr;
  Image beauty;     // other formats: the beauty, gathered until the end
  int nextRow = 0;  // of `beauty`

  void fail(const std::string& why) {
    // Only the first failure is reported; those that follow from it stay silent.
    if (!failed) AiMsgError("cannot write '%s': %s", path.c_str(), why.c_str());
    failed = true;
  }
};

// Takes only the geometry and channel names from `shape`; the pixels come later through write(). A
// constructor cannot return a failure, so a bad shape or channel is reported here and shows to the
// caller as write() and finish() returning false.
ImageStream::ImageStream(const std::string& path, const Image& shape,
                         const std::vector<std::string>& channels)
    : impl_(new Impl) {
  Impl& m = *impl_;
  m.path = path;
  m.ext = lowerExtension(path);
  m.channels = channels;
  const int fullW = shape.fullWidth > 0 ? shape.fullWidth : shape.width;
  const int fullH = shape.fullHeight > 0 ? shape.fullHeight : shape.height;
  if (shape.width <= 0 || shape.height <= 0) {
    m.fail("the image is empty or malformed");
    return;
  }
  if (shape.x < 0 || shape.y < 0 || shape.x + shape.width > fullW ||
      shape.y + shape.height > fullH) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "its pixels (%d, %d, %dx%d) lie outside the %dx%d image",
                  shape.x, shape.y, shape.width, shape.height, fullW, fullH);
    m.fail(buf);
    return;
  }
  if (m.ext == ".exr") {
    ExrLayout layout;
    layout.fullWidth = fullW;
    layout.fullHeight = fullH;
    layout.x = shape.x;
    layout.y = shape.y;
    layout.width = shape.width;
    layout.height = shape.height;
    // An empty request means every channel of the image.
    for (const std::string& n : channels.empty() ? shape.channelNames : channels) {
      if (std::find(shape.channelNames.begin(), shape.channelNames.end(), n) ==
          shape.channelNames.end()) {
        std::string known;
        for (const auto& k : shape.channelNames) known += (known.empty() ? "" : ", ") + k;
        m.fail("no output channel named '" + n + "' (channels: " +
               (known.empty() ? "none" : known) + ")");
        return;
      }
      if (std::find(layout.channels.begin(), layout.channels.end(), n) == layout.channels.end())
        layout.channels.push_back(n);
    }
    m.tmp = temporaryPath(path, m.ext);
    std::string why;
    m.exr = ExrFile::create(m.tmp, layout, &why);
    if (!m.exr) {
      std::remove(m.tmp.c_str());
      m.fail(why);
      return;
    }
    return;
  }
  // Any extension other than .exr gets here, even an unknown one, which is rejected only when
  // finish() calls writeImage(). This path holds the whole region in memory, while the EXR path
  // needs only the current band.
  m.beauty.x = shape.x;
  m.beauty.y = shape.y;
  m.beauty.width = shape.width;
  m.beauty.height = shape.height;
  m.beauty.fullWidth = fullW;
  m.beauty.fullHeight = fullH;
  m.beauty.rgba.assign(static_cast<size_t>(shape.width) * static_cast<size_t>(shape.height) * 4,
                       0.0f);
}

// Cleans up an EXR stream dropped before finish() or after a failed write(). The file is closed
// first and then removed, so no partial output stays behind.
ImageStream::~ImageStream() {
  if (impl_->exr && !impl_->finished) {
    impl_->exr.reset();
    std::remove(impl_->tmp.c_str());
  }
}

bool ImageStream::write(const Image& rows) {
  Impl& m = *impl_;
  if (m.failed || m.finished) return false;
  std::string why;
  if (m.exr) {
    if (!m.exr->write(rows, &why)) m.fail(why);
    return !m.failed;
  }
  const size_t n = static_cast<size_t>(std::max(0, rows.width)) *
                   static_cast<size_t>(std::max(0, rows.height));
  // The same rule as in ExrFile::write(): full-width bands from the top down, without gaps. The
  // size test also keeps the copy below inside `beauty`.
  if (rows.x != m.beauty.x || rows.width != m.beauty.width || rows.y != m.beauty.y + m.nextRow ||
      rows.y + rows.height > m.beauty.y + m.beauty.height || rows.rgba.size() != n * 4) {
    m.fail("rows out of order");
    return false;
  }
  m.nextRow += rows.height;
  // The offset is counted from the top of the region, not of the frame: with the region at y = 20
  // and 5 pixels wide, a band at y = 22 starts at float 2 * 5 * 4 = 40. Extra channels in `rows`
  // are ignored here.
  std::copy(rows.rgba.begin(), rows.rgba.end(),
            m.beauty.rgba.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(rows.y - m.beauty.y) *
                                                                 static_cast<size_t>(rows.width) * 4));
  return true;
}

bool ImageStream::finish() {
  Impl& m = *impl_;
  if (m.failed || m.finished) return false;
  // Set before the work starts, so a second call returns false even if this one fails. The
  // destructor then no longer removes the temporary file, so the failure path below does it.
  m.finished = true;
  if (!m.exr) {
    if (m.nextRow != m.beauty.height) {
      m.fail("the image is incomplete");
      return false;
    }
    return writeImage(m.beauty, m.path, m.channels);
  }
  std::string why;
  bool ok = m.exr->close(&why);
  // Destroys the writer before the rename, so that nothing can still write to the file once it has
  // its final name.
  m.exr.reset();
  if (ok && std::rename(m.tmp.c_str(), m.path.c_str()) != 0) {
    ok = false;
    why = std::strerror(errno);
  }
  if (!ok) {
    std::remove(m.tmp.c_str());
    m.fail(why);
  }
  return ok;
}

// Grows the covered area outwards by up to `radius` pixels, one ring per step, by filling empty
// pixels from their neighbours. Pixels that were covered at the start keep their values. An image
// whose size does not match its data is left untouched.
void dilateImage(Image* image, int radius) {
  if (!image || radius <= 0 || image->width <= 0 || image->height <= 0) return;
  const int w = image->width, h = image->height;
  const size_t npix = static_cast<size_t>(w) * static_cast<size_t>(h);
  if (image->rgba.size() != npix * 4) return;
  std::vector<uint8_t> covered(npix);
  // Coverage is read from alpha once and then tracked apart from it, so a filled pixel counts as
  // covered whatever alpha it receives.
  for (size_t p = 0; p < npix; ++p) covered[p] = image->rgba[p * 4 + 3] > 0.0f;

  // One ring per step: every uncovered pixel next to a covered one (eight
  // neighbours) takes the mean of those neighbours, read from the state
  // before the step, so the result does not depend on the visiting order.
  std::vector<size_t> ring;
  for (int step = 0; step < radius; ++step) {
    ring.clear();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t p = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
        // With one covered pixel at x = 0 in a row of 5 and a radius of 2, the first step fills x
        // = 1 and the second x = 2, while x = 3 and 4 stay empty.
        if (covered[p]) continue;
        bool near = false;
        for (int dy = -1; dy <= 1 && !near; ++dy)
          for (int dx = -1; dx <= 1 && !near; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
            near = covered[static_cast<size_t>(ny) * static_cast<size_t>(w) +
                           static_cast<size_t>(nx)] != 0;
          }
        if (near) ring.push_back(p);
      }
    // Nothing to fill means that the image is fully covered or has no covered pixel at all, and
    // further steps would change nothing.
    if (ring.empty()) break;

    // The new values are gathered here and stored only after the whole ring is computed; writing
    // them at once would let ring pixels feed each other.
    std::vector<float> rgba(ring.size() * 4, 0.0f);
    std::vector<std::vector<float>> chans(image->channels.size(),
                                          std::vector<float>(ring.size() * 3, 0.0f));
    for (size_t r = 0; r < ring.size(); ++r) {
      const int x = static_cast<int>(ring[r] % static_cast<size_t>(w));
      const int y = static_cast<int>(ring[r] / static_cast<size_t>(w));
      int n = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          const size_t q =
              static_cast<size_t>(ny) * static_cast<size_t>(w) + static_cast<size_t>(nx);
          if (!covered[q]) continue;
          ++n;
          for (size_t k = 0; k < 4; ++k) rgba[r * 4 + k] += image->rgba[q * 4 + k];
          // A channel whose size does not match the image is skipped here and when storing, so it
          // stays as it is instead of being read out of bounds.
          for (size_t c = 0; c < chans.size(); ++c)
            if (image->channels[c].size() == npix * 3)
              for (size_t k = 0; k < 3; ++k) chans[c][r * 3 + k] += image->channels[c][q * 3 + k];
        }
      // n is at least 1, because a pixel joins the ring only if it has a covered neighbour. Two
      // neighbours with values 1.0 and 0.5 give 0.75.
      const float inv = 1.0f / static_cast<float>(n);
      for (size_t k = 0; k < 4; ++k) rgba[r * 4 + k] *= inv;
      for (auto& c : chans)
        for (size_t k = 0; k < 3; ++k) c[r * 3 + k] *= inv;
    }
    for (size_t r = 0; r < ring.size(); ++r) {
      const size_t p = ring[r];
      for (size_t k = 0; k < 4; ++k) image->rgba[p * 4 + k] = rgba[r * 4 + k];
      for (size_t c = 0; c < chans.size(); ++c)
        if (image->channels[c].size() == npix * 3)
          for (size_t k = 0; k < 3; ++k) image->channels[c][p * 3 + k] = chans[c][r * 3 + k];
      // Marked only now, after the gathering, so that this ring serves as a source from the next
      // step on.
      covered[p] = 1;
    }
  }
}

}  // namespace host

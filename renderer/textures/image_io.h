// Image files and textures, behind an interface of plain types.
//
// OpenImageIO and the libraries it needs (a few hundred on a Debian system)
// take longer to load than a small render takes to run, so its calls live in
// a module of their own, lib/ombrix_modules/ombrix_imageio.so beside the
// renderer library, that is loaded the first time an image is read or
// written. A process that never touches an image file never loads it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace host {
namespace imageio {

enum class PixelType { UInt8, Half, Float };

// A header attribute; the format keeps it where it has a place for it.
struct Attribute {
  // Chromaticities: f[0..7], the x and y of red, green, blue and white.
  enum class Kind { Int, Float, String, Matrix44, Int2, Chromaticities };
  std::string name;
  Kind kind = Kind::Int;
  int i = 0, i2 = 0;  // Int: i; Int2: i, i2
  float f[16] = {};  // Float: f[0]; Matrix44: row by row
  std::string s;
};

struct ImageDesc {
  int width = 0, height = 0, channels = 0;
  int x = 0, y = 0;                  // the data window's top left corner
  int fullWidth = 0, fullHeight = 0;  // the display window, from (0, 0); 0: the data window
  PixelType type = PixelType::Float;  // what the file stores
  std::vector<std::string> channelNames;
  int alphaChannel = -1;
  std::vector<Attribute> attributes;
};

// One file being written, row by row from the top.
class ImageWriter {
 public:
  virtual ~ImageWriter() = default;
  // Rows [y0, y1) counted from the top of the data window, every pixel's channels side by side, tightly packed, in
  // `type` (converted to the file's type).
  virtual bool writeRows(int y0, int y1, PixelType type, const void* pixels) = 0;
  // Finishes the file; false when this or anything before failed.
  virtual bool close() = 0;
  virtual std::string error() const = 0;
};

enum class Wrap { Periodic, Black, Clamp, Mirror };
enum class Interp { Closest, Bilinear, SmartBicubic };

struct TextureOptions {
  Wrap swrap = Wrap::Periodic, twrap = Wrap::Periodic;
  Interp interp = Interp::SmartBicubic;
  bool oneMipLevel = false;  // the finest level only
  float swidth = 1.0f, twidth = 1.0f, sblur = 0.0f, tblur = 0.0f;
  int anisotropy = 32;       // longest footprint, in multiples of its width, filtered as such
};

// A colour conversion of RGB pixels.
class ColorTransform {
 public:
  virtual ~ColorTransform() = default;
  // Converts the first three of the `channels` floats of each of `pixels`
  // pixels in place.
  virtual void apply(float* data, long long pixels, int channels) const = 0;
};

// A colour configuration: an OpenColorIO config file, or OpenImageIO's
// built-in spaces (linear, sRGB, Rec709) when there is none.
class ColorConfig {
 public:
  virtual ~ColorConfig() = default;
  // The config file, or empty for the built-in spaces.
  virtual std::string file() const = 0;
  // The space renders are made in: the config's scene_linear role.
  virtual std::string renderingSpace() const = 0;
  virtual std::vector<std::string> colorSpaces() const = 0;
  // The space `name` names (a space, an alias or a role of the config), or
  // empty.
  virtual std::string resolveSpace(const std::string& name) const = 0;
  virtual std::vector<std::string> displays() const = 0;
  virtual std::vector<std::string> views(const std::string& display) const = 0;
  virtual std::string defaultDisplay() const = 0;
  virtual std::string defaultView(const std::string& display) const = 0;
  // The space that `display` and `view` encode into, for file headers.
  virtual std::string displaySpace(const std::string& display, const std::string& view) const = 0;
  // From the rendering space to `display` and `view`; a transform that does
  // nothing is null with `error` left empty; null with the reason in `error`
  // when it cannot be made.
  virtual std::unique_ptr<ColorTransform> displayTransform(const std::string& display,
                                                           const std::string& view,
                                                           std::string* error) const = 0;
  // From the space `from` to the rendering space; as displayTransform.
  virtual std::unique_ptr<ColorTransform> toRendering(const std::string& from,
                                                      std::string* error) const = 0;
  // The CIE xy of the rendering space's primaries and white (red, green,
  // blue, white), when the config can say.
  virtual bool chromaticities(float xy[8]) const = 0;
};

// The texture cache of a session. Destroying it drops every tile and open
// file of the cache.
class TextureSystem {
 public:
  struct File;    // an open texture file
  struct Thread;  // a render thread's own record
  virtual ~TextureSystem() = default;
  virtual Thread* threadInfo() = 0;
  // The file `name`, opened on first use, with its channel count; null or
  // no channels when it cannot be read (error() says why). `noLevels` is
  // left empty when the coarser MIP levels of the file can be made on the
  // fly, and otherwise says why not: it has one level and is untiled with
  // more than `mipPixels` pixels (making them would read it whole), or its
  // display window, which those levels cover, has more than `mipPixels`
  // pixels and more than four times its data window's.
  // `colorSpace` is the space the file's colours are read from and
  // converted to the rendering space, tile by tile as the cache reads them:
  // "auto" (sRGB for 8- and 16-bit integer files and files tagged sRGB,
  // none for float files), "linear" or "raw" (none), or a space of the
  // texture system's config.
  virtual File* open(const char* name, const char* colorSpace, Thread* thread, int* channels,
                     double mipPixels, std::string* noLevels) = 0;
  // True when `name` is a tile set: a name with a tile pattern (<UDIM>,
  // <uvtile>, <u>, ...) that is no file itself; `tiles` is then set to the
  // files of the set that exist, the ones the cache will open. Opens none
  // of them.
  virtual bool tileSet(const char* name, Thread* thread, std::vector<std::string>* tiles) = 0;
  // Filtered lookup of the first `nchannels` channels at (s, t) with the
  // footprint of one pixel step. NoTile: (s, t) lies in a tile of a set
  // that has no file, and `result` is untouched.
  enum class Lookup { Done, NoTile, Failed };
  virtual Lookup lookup(File* file, Thread* thread, const TextureOptions& opt, float s, float t,
                        float dsdx, float dtdx, float dsdy, float dtdy, int nchannels,
                        float* result) = 0;
  // The last error of the calling thread, taken (cleared) by the call.
  virtual std::string error() = 0;
  // The cache's figures: files opened, bytes of pixels read, and the memory
  // its tiles hold (the cache never shrinks below its limit, so at the end
  // of a render this is its peak).
  struct Statistics {
    long long files = 0, bytesRead = 0, cacheBytes = 0;
  };
  virtual Statistics statistics() = 0;
};

class Module {
 public:
  virtual ~Module() = default;
  // Writes the file open at `fd` (and left open: its owner flushes and
  // closes it), the format chosen by the extension of `path`, its name;
  // null with the reason in `error` when it cannot.
  virtual std::unique_ptr<ImageWriter> createWriter(const std::string& path, int fd,
                                                    const ImageDesc& desc,
                                                    std::string* error) = 0;
  // Textures whose colours are converted through `config`, which must
  // outlive the system.
  virtual std::unique_ptr<TextureSystem> createTextureSystem(const ColorConfig* config) = 0;
  // The OpenColorIO config `file`, or with an empty name the built-in
  // spaces; null with the reason when the file cannot be read.
  virtual std::unique_ptr<ColorConfig> loadColorConfig(const std::string& file,
                                                       std::string* error) = 0;
  // The name of the format that `path`'s extension writes ("openexr",
  // "tiff", "png", ...) and whether it has an alpha channel; false when no
  // format writes that extension.
  virtual bool describeFormat(const std::string& path, std::string* format, bool* alpha) = 0;
};

// The module, loaded on the first call and kept for the life of the
// process; null, with the reason in `error`, when it cannot be loaded.
Module* module(std::string* error);

}  // namespace imageio
}  // namespace host

// The module's one export.
extern "C" host::imageio::Module* OmbrixImageModule();

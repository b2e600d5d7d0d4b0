// Image output and edge padding.
//
// The format follows the file name's extension. EXR files hold R, G, B, A
// and then NAME.R, NAME.G, NAME.B for each output channel, 32-bit float or
// half. Other float formats (TIFF, Radiance HDR) hold the linear beauty;
// 8-bit formats (PNG, JPEG, ...) hold the beauty in sRGB, with straight
// (unpremultiplied) alpha where the format has alpha and over black where it
// has none. An image of a region keeps the full image as the EXR display
// window and the region as its data window; the other formats, which have
// no such windows, get the full frame with the pixels outside the region
// empty (black, alpha 0), so that they line up with the full render. Every
// file is written to a temporary file beside its destination (an
// OutputFile: created exclusively, written through its descriptor), every
// write checked and the data flushed to the disk, and renamed into place,
// so a file is either whole or absent.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <ctime>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/strutil.h>

#include "session/core.h"
#include "film/cryptomatte.h"
#include "output/exr_output.h"
#include "textures/color_management.h"
#include "textures/image_io.h"
#include "output_file.h"
#include "render_host.h"

namespace {

// The extension comes back with its leading dot, so formatOf compares against ".exr", not "exr".
// Lowercasing makes "A.EXR" and "a.exr" choose the same format.
std::string lowerExtension(const std::string& path) {
  return OIIO::Strutil::lower(OIIO::Filesystem::extension(path));
}

// NaN and both infinities become 0, so an overflowed sample turns black rather than white and
// cannot spread through the alpha division or the display transform.
float finite(float x) { return std::isfinite(x) ? x : 0.0f; }

// Clamps before scaling, because a value above 1 would wrap in the cast: 1.01 would round to 258
// and be stored as 2. Rounding is to nearest with halves upward, so 0.5 gives 127.5 and is stored
// as 128. Positive infinity gives 0, not 255.
uint8_t toUInt8(float encoded) {
  const float x = std::isfinite(encoded) ? std::min(1.0f, std::max(0.0f, encoded)) : 0.0f;
  return static_cast<uint8_t>(std::lround(x * 255.0f));
}

using host::imageio::ImageDesc;
using host::imageio::PixelType;

// Writes `path` through `file`, the temporary made for it (or, when null,
// one made here).
bool writeFile(const std::string& path, host::OutputFile* file, const ImageDesc& spec,
               PixelType type, const void* pixels) {
  std::string why;
  // Declared outside the branch so that it lives until the function returns; it stays uncreated
  // when the caller brought a temporary of its own.
  host::OutputFile own;
  if (!file) {
    file = &own;
    if (!own.create(path, &why)) {
      AiMsgError("cannot write '%s': %s", path.c_str(), why.c_str());
      return false;
    }
  }
  host::imageio::Module* io = host::imageio::module(&why);
  if (!io) {
    file->discard();
    AiMsgError("cannot write '%s': %s", path.c_str(), why.c_str());
    return false;
  }
  // The writer works on the temporary's descriptor. From here on, each failure path discards the
  // file before reporting, so no partial output is left beside the destination.
  auto out = io->createWriter(file->temporaryPath(), file->fd(), spec, &why);
  if (!out) {
    file->discard();
    AiMsgError("cannot write '%s': %s", path.c_str(), why.c_str());
    return false;
  }
  // The short circuit skips close() after failed rows, so the error text read next belongs to the
  // step that failed first.
  bool ok = out->writeRows(0, spec.height, type, pixels) && out->close();
  if (!ok) why = out->error();
  // The writer is destroyed after its error text is taken and before the commit, so that nothing
  // of it is still attached to the file when it is renamed into place.
  out.reset();
  ok = ok && file->commit(&why);
  if (!ok) {
    file->discard();
    AiMsgError("cannot write '%s': %s", path.c_str(), why.empty() ? "unknown error" : why.c_str());
  }
  return ok;
}

using Kind = host::imageio::Attribute::Kind;

// The overload is chosen by the argument's type, and that sets the kind stored in the header. A
// double would be ambiguous between int and float, so callers cast such values.
host::imageio::Attribute attribute(const std::string& name, int i) {
  host::imageio::Attribute a;
  a.name = name;
  a.kind = Kind::Int;
  a.i = i;
  return a;
}
host::imageio::Attribute attribute(const std::string& name, float f) {
  host::imageio::Attribute a;
  a.name = name;
  a.kind = Kind::Float;
  a.f[0] = f;
  return a;
}
host::imageio::Attribute attribute(const std::string& name, const std::string& s) {
  host::imageio::Attribute a;
  a.name = name;
  a.kind = Kind::String;
  a.s = s;
  return a;
}
// The sixteen floats are copied in the order given; for EXR, addAttribute later reads the same
// array as four rows of four.
host::imageio::Attribute matrixAttribute(const std::string& name, const float m[16]) {
  host::imageio::Attribute a;
  a.name = name;
  a.kind = Kind::Matrix44;
  std::copy(m, m + 16, a.f);
  return a;
}

struct Format {
  host::OutputKind kind = host::OutputKind::Unknown;
  bool alpha = false;  // the format has an alpha channel
  std::string why;     // for Unknown
};

// Each early return leaves the kind Unknown and puts the reason in `why`, which callers print as
// it is. Only a recognised format clears that path, so checking the kind is enough.
Format formatOf(const std::string& path) {
  Format f;
  const std::string ext = lowerExtension(path);
  if (ext.empty()) {
    f.why = "no file extension to choose the image format by";
    return f;
  }
  // Decided before the module is looked up, so EXR output works even where the image module cannot
  // be loaded.
  if (ext == ".exr") {  // written without the image module
    f.kind = host::OutputKind::Exr;
    f.alpha = true;
    return f;
  }
  std::string why;
  host::imageio::Module* io = host::imageio::module(&why);
  if (!io) {
    f.why = why;
    return f;
  }
  std::string name;
  if (!io->describeFormat(path, &name, &f.alpha)) {
    f.why = "unknown image format '" + ext + "'";
    return f;
  }
  // Another extension that the module reports as openexr also takes the EXR path. A name not
  // listed here falls through to 8-bit, so a further float format must be added to this chain to
  // keep its range.
  if (name == "openexr")
    f.kind = host::OutputKind::Exr;
  else if (name == "tiff" || name == "hdr")
    f.kind = host::OutputKind::Float;
  else
    f.kind = host::OutputKind::EightBit;
  return f;
}

// Joins name and count pairs as "key 4, fill 2". Without lights the text is empty, which addHeader
// takes as the sign to leave the entry out.
std::string lightSamplesText(const host::ImageHeader& h) {
  std::string t;
  for (const auto& l : h.lightSamples)
    t += (t.empty() ? "" : ", ") + l.first + " " + std::to_string(l.second);
  return t;
}

// The header's values under OpenImageIO's names, which each format's writer
// maps to its own place (EXR: "capDate", "comments", "worldToNDC", ...) or
// leaves out where it has none. Every format with a description gets them
// all in one line.
// With `final` false (a file whose header is written before the render
// ends), the description leaves out the render's time and outcome, and the
// render time and the interrupt flag are placeholders for their final values.
void addHeader(ImageDesc* spec, const host::ImageHeader& h, host::OutputKind kind, int fullW,
               int fullH, bool final = true) {
  auto& out = spec->attributes;
  if (!h.software.empty()) out.push_back(attribute("Software", h.software));
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char date[32];
  // The text is 19 characters and its terminator, well within the buffer. If either call fails the
  // date is left out instead of being written half filled.
  if (localtime_r(&now, &local) && std::strftime(date, sizeof date, "%Y:%m:%d %H:%M:%S", &local))
    out.push_back(attribute("DateTime", std::string(date)));

  const std::string lights = lightSamplesText(h);
  char line[256];
  std::snprintf(line, sizeof line, "%dx%d, %dx%d camera samples per pixel", fullW, fullH,
                h.aaSamples, h.aaSamples);
  // Stays empty when the header is not final, so appending it below adds nothing to the
  // description.
  char time[64] = "";
  if (final) std::snprintf(time, sizeof time, ", %.2f s", h.renderSeconds);
  std::string description = h.software.empty() ? "" : h.software + ": ";
  if (!h.sceneFile.empty()) description += h.sceneFile + ", ";
  // With all parts present the description reads like "Renderer: scene, 1920x1080, 4x4 camera
  // samples per pixel, 12.50 s, camera main, light samples key 4". Each optional part brings its
  // own separator, so a missing one leaves no stray comma.
  description += std::string(line) + time;
  if (!h.camera.empty()) description += ", camera " + h.camera;
  if (!lights.empty()) description += ", light samples " + lights;
  if (final && h.interrupted)
    description += ", interrupted after " + std::to_string(h.bucketsDone) + " of " +
                   std::to_string(h.buckets) + " buckets";
  out.push_back(attribute("ImageDescription", description));

  if (!h.sceneFile.empty()) out.push_back(attribute("ombrix:scene_file", h.sceneFile));
  // The cast selects the float overload. ImageStream::finish later overwrites this value in place
  // and finds it by this name, the type "float" and a size of four bytes, so all three must stay
  // in step with it.
  out.push_back(attribute("ombrix:render_time", static_cast<float>(h.renderSeconds)));
  // Built as a single integer holding the width, then turned into a pair by changing the kind and
  // adding the height.
  host::imageio::Attribute resolution = attribute("ombrix:resolution", fullW);
  resolution.kind = Kind::Int2;
  resolution.i2 = fullH;
  out.push_back(resolution);
  out.push_back(attribute("ombrix:AA_samples", h.aaSamples));
  // aaSamples is the count along one side of the pixel, so a setting of 4 is recorded here as 16
  // samples.
  out.push_back(attribute("ombrix:camera_samples", h.aaSamples * h.aaSamples));
  out.push_back(attribute("ombrix:GI_diffuse_samples", h.giDiffuseSamples));
  out.push_back(attribute("ombrix:GI_glossy_samples", h.giGlossySamples));
  out.push_back(attribute("ombrix:GI_refraction_samples", h.giRefractionSamples));
  if (!lights.empty()) out.push_back(attribute("ombrix:light_samples", lights));
  if (!h.camera.empty()) out.push_back(attribute("ombrix:camera", h.camera));
  // A header that is not final gets the flag even when it is 0, because patchExrAttribute can
  // overwrite an existing attribute but cannot insert one. A final header carries it only for an
  // interrupted render.
  if (!final || h.interrupted) out.push_back(attribute("ombrix:interrupted", h.interrupted ? 1 : 0));
  if (h.hasMatrices) {
    out.push_back(matrixAttribute("worldtocamera", h.worldToCamera));
    if (kind == host::OutputKind::Exr)
      out.push_back(matrixAttribute("worldtoNDC", h.worldToNDC));
    else  // TIFF's place for the projection is in screen space
      out.push_back(matrixAttribute("worldtoscreen", h.worldToScreen));
  }
}

}  // namespace

namespace host {

// Exported: the class carries no visibility of its own.
AI_API const std::vector<float>* Image::channel(const std::string& name) const {
  // Stopping at the shorter of the two lists keeps a name without data from indexing past the
  // planes. The first match wins. The pointer leads into this image, so it does not survive a
  // change to the list of channels.
  for (size_t i = 0; i < channelNames.size() && i < channels.size(); ++i)
    if (channelNames[i] == name) return &channels[i];
  return nullptr;
}

// Finds a layer by its name, not by the names of its channels. The pointer leads into `layers` and
// is null when there is no match.
AI_API const Image::Layer* Image::layer(const std::string& name) const {
  for (const Layer& l : layers)
    if (l.name == name) return &l;
  return nullptr;
}

// `why` may be null. Where it is given it is overwritten on success too, with an empty text.
OutputKind outputKind(const std::string& path, std::string* why) {
  Format f = formatOf(path);
  if (why) *why = f.why;
  return f.kind;
}

// The list is built once, on the first call, and the reference stays valid afterwards. The names
// must match the table in compression() of the EXR writer, which silently falls back to ZIP for a
// name it does not know; callers therefore check against this list first.
const std::vector<std::string>& exrCompressions() {
  static const std::vector<std::string> names = {"zip",  "none",  "rle", "zips", "piz",
                                                 "pxr24", "b44", "b44a", "dwaa", "dwab"};
  return names;
}

bool writeImage(const Image& image, const std::string& path,
                const std::vector<std::string>& channels) {
  WriteOptions options;
  options.channels = channels;
  return writeImage(image, path, options);
}

namespace {

// writeImage, through `file` where it is not null (an end-written stream's
// temporary, made when the stream began).
bool writeImageTo(const Image& image, const std::string& path, const WriteOptions& options,
                  OutputFile* file) {
  // Negative sizes are raised to 0 before the conversion, since -1 as a size_t would be an
  // enormous count. The check below then rejects the image.
  const size_t npix = static_cast<size_t>(std::max(0, image.width)) *
                      static_cast<size_t>(std::max(0, image.height));
  if (image.width <= 0 || image.height <= 0 || image.rgba.size() != npix * 4) {
    AiMsgError("cannot write '%s': the image is empty or malformed", path.c_str());
    return false;
  }
  // A full size of 0 means the image is not a region: its own size is the full frame.
  const int fullW = image.fullWidth > 0 ? image.fullWidth : image.width;
  const int fullH = image.fullHeight > 0 ? image.fullHeight : image.height;
  if (image.x < 0 || image.y < 0 || image.x + image.width > fullW ||
      image.y + image.height > fullH) {
    AiMsgError("cannot write '%s': its pixels (%d, %d, %dx%d) lie outside the %dx%d image",
               path.c_str(), image.x, image.y, image.width, image.height, fullW, fullH);
    return false;
  }
  const std::vector<std::string>& channels = options.channels;
  const Format format = formatOf(path);
  if (format.kind == OutputKind::Unknown) {
    AiMsgError("cannot write '%s': %s", path.c_str(), format.why.c_str());
    return false;
  }
  const std::vector<std::string>& known = exrCompressions();
  // Checked for each known format, even those that make no use of the setting, so a misspelt name
  // does not go unnoticed.
  if (std::find(known.begin(), known.end(), options.compression) == known.end()) {
    AiMsgError("cannot write '%s': unknown compression '%s'", path.c_str(),
               options.compression.c_str());
    return false;
  }

  if (format.kind == OutputKind::Exr) {
    std::vector<std::string> names;
    // An empty request means all output channels, and likewise all layers in the loop further
    // down.
    if (channels.empty()) {
      names = image.channelNames;
    } else {
      for (const std::string& n : channels) {
        if (!image.channel(n) && image.layer(n)) continue;  // the renderer's own, checked below
        if (!image.channel(n)) {
          std::string list;
          for (const auto& k : image.channelNames) list += (list.empty() ? "" : ", ") + k;
          for (const auto& k : image.layers) list += (list.empty() ? "" : ", ") + k.name;
          AiMsgError("cannot write '%s': no output channel named '%s' (channels: %s)",
                     path.c_str(), n.c_str(), list.empty() ? "none" : list.c_str());
          return false;
        }
        // A name asked for twice is kept once.
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
      }
    }
    // The sizes are checked before the stream exists, so a malformed image is refused without a
    // temporary file being made.
    for (const std::string& n : names) {
      const std::vector<float>* c = image.channel(n);
      if (!c || c->size() != npix * 3) {
        AiMsgError("cannot write '%s': channel '%s' has the wrong size", path.c_str(), n.c_str());
        return false;
      }
    }
    for (const Image::Layer& l : image.layers) {
      if (!channels.empty() && std::find(channels.begin(), channels.end(), l.name) == channels.end())
        continue;
      if (l.pixels.size() != npix * l.channelNames.size()) {
        AiMsgError("cannot write '%s': channel '%s' has the wrong size", path.c_str(),
                   l.name.c_str());
        return false;
      }
    }
    // The whole image goes through the streaming path as a single band. The header is final from
    // the start, so its time and outcome need no later patching. There is no endless recursion:
    // for EXR, finish() closes the file itself and does not come back to writeImageTo.
    ImageStream stream(path, image, options, /*headerIsFinal=*/true);
    return stream.write(image) && stream.finish();
  }

  if (!channels.empty())
    AiMsgWarning("'%s': this format holds the beauty only; channels are not written",
                 path.c_str());
  const int nch = format.alpha ? 4 : 3;
  ImageDesc spec;
  spec.width = fullW;
  spec.height = fullH;
  spec.channels = nch;
  if (format.alpha) spec.alphaChannel = 3;
  // True when the pixels held are exactly the full frame, so their order in memory is already that
  // of the file.
  const bool whole = image.x == 0 && image.y == 0 && image.width == fullW && image.height == fullH;
  // The full frame's index of the held pixel p.
  auto framed = [&](size_t p) {
    // With a region 4 pixels wide at (10, 5) in a frame 100 wide, held pixel 6 is column 2 of row
    // 1, so it lands at (12, 6), index 612.
    const size_t px = static_cast<size_t>(image.x) + p % static_cast<size_t>(image.width);
    const size_t py = static_cast<size_t>(image.y) + p / static_cast<size_t>(image.width);
    return py * static_cast<size_t>(fullW) + px;
  };
  const size_t nfull = static_cast<size_t>(fullW) * static_cast<size_t>(fullH);

  if (format.kind == OutputKind::Float) {
    // Linear and premultiplied, as rendered; 32-bit (the TIFF writer has no
    // half floats).
    spec.type = PixelType::Float;
    addHeader(&spec, image.header, format.kind, fullW, fullH);
    for (const auto& a : host::linearOutputAttributes(false)) spec.attributes.push_back(a);
    // The buffer already has the file's layout here, which saves a second copy of the image.
    if (whole && nch == 4) return writeFile(path, file, spec, PixelType::Float, image.rgba.data());
    // The zero fill is what makes the pixels outside the region empty. With three channels the
    // copy below drops alpha, and the premultiplied colour that remains is the image over black.
    std::vector<float> pixels(nfull * static_cast<size_t>(nch), 0.0f);
    for (size_t p = 0; p < npix; ++p)
      for (int k = 0; k < nch; ++k)
        pixels[framed(p) * static_cast<size_t>(nch) + static_cast<size_t>(k)] =
            image.rgba[p * 4 + static_cast<size_t>(k)];
    return writeFile(path, file, spec, PixelType::Float, pixels.data());
  }

  // The colours go through the display and view of the colour config.
  std::string space, why;
  const std::unique_ptr<imageio::ColorTransform> display =
      outputTransform(options.display, options.view, &space, &why);
  // A null transform with an empty reason is no error: the colours are then written without one,
  // only clamped and rounded.
  if (!display && !why.empty()) {
    AiMsgError("cannot write '%s': %s", path.c_str(), why.c_str());
    return false;
  }
  spec.type = PixelType::UInt8;
  if (format.alpha)
    spec.attributes.push_back(attribute("oiio:UnassociatedAlpha", 1));  // converted here already
  if (!space.empty()) spec.attributes.push_back(attribute("oiio:ColorSpace", space));
  addHeader(&spec, image.header, format.kind, fullW, fullH);
  // Holds just the region's pixels, so the display transform is not spent on the empty part of the
  // frame.
  std::vector<float> rgb(npix * 3);
  for (size_t p = 0; p < npix; ++p) {
    const float* in = &image.rgba[p * 4];
    const float a = std::min(1.0f, std::max(0.0f, finite(in[3])));
    // Without alpha the premultiplied colour is the image over black.
    for (int k = 0; k < 3; ++k) {
      const float c = finite(in[k]);
      // Colour 0.25 at alpha 0.5 becomes 0.5. At alpha 0 the colour is kept as it is, which avoids
      // dividing by zero, and alpha above 1 was clamped, so it does not darken the colour.
      rgb[p * 3 + static_cast<size_t>(k)] = format.alpha && a > 0.0f ? c / a : c;
    }
  }
  // Works in place on three channels, so alpha stays out of it. It must follow the division above:
  // a display curve is not linear, and applying it to premultiplied colour would shift the tones
  // of half-transparent edges.
  if (display) display->apply(rgb.data(), static_cast<long long>(npix), 3);
  std::vector<uint8_t> pixels(nfull * static_cast<size_t>(nch), 0);
  for (size_t p = 0; p < npix; ++p) {
    uint8_t* o = &pixels[framed(p) * static_cast<size_t>(nch)];
    for (int k = 0; k < 3; ++k) o[k] = toUInt8(rgb[p * 3 + static_cast<size_t>(k)]);
    // Alpha is scaled linearly with no display curve, so 0.5 is stored as 128.
    if (format.alpha)
      o[3] = static_cast<uint8_t>(
          std::lround(std::min(1.0f, std::max(0.0f, finite(image.rgba[p * 4 + 3]))) * 255.0f));
  }
  return writeFile(path, file, spec, PixelType::UInt8, pixels.data());
}

}  // namespace

bool writeImage(const Image& image, const std::string& path, const WriteOptions& options) {
  // The object covers the whole write through its lifetime. ImageStream's methods open one of
  // their own, so the scopes nest when an EXR is written from here.
  const OutputErrorScope writing;
  return writeImageTo(image, path, options, nullptr);
}

// An EXR file's header under OpenEXR's own names for the standard
// attributes (the names the image module's writer would give them).
std::vector<imageio::Attribute> exrAttributes(const ImageDesc& spec) {
  std::vector<imageio::Attribute> out;
  // Taken by value so that renaming does not touch the caller's description.
  for (imageio::Attribute a : spec.attributes) {
    // The compression is set from the layout, and names starting with "oiio:" are instructions to
    // the image module. ExrFile would store either as a plain attribute of the file.
    if (a.name == "compression" || a.name.compare(0, 5, "oiio:") == 0) continue;
    if (a.name == "DateTime") a.name = "capDate";
    else if (a.name == "ImageDescription") a.name = "comments";
    else if (a.name == "worldtocamera") a.name = "worldToCamera";
    else if (a.name == "worldtoNDC") a.name = "worldToNDC";
    out.push_back(a);
  }
  return out;
}

// State shared by the stream's methods. `exr` is set only for the EXR format and decides which
// path each method takes; the other formats use `beauty` and `nextRow`. `failed` stays set once
// raised, and it or `finished` makes write, writeEmptyRest and finish return false.
struct ImageStream::Impl {
  std::string path;
  OutputFile file;  // made when the stream begins, for every format
  WriteOptions options;
  bool failed = false, finished = false;
  std::unique_ptr<ExrFile> exr;
  Image beauty;     // other formats: the beauty, gathered until the end
  int nextRow = 0;  // of `beauty`

  // Reports the first failure only, so a render that goes on handing over bands after a full disk
  // does not print one error for each.
  void fail(const std::string& why) {
    if (!failed) AiMsgError("cannot write '%s': %s", path.c_str(), why.c_str());
    failed = true;
  }
};

ImageStream::ImageStream(const std::string& path, const Image& shape, const WriteOptions& options,
                         bool headerIsFinal)
    : impl_(new Impl) {
  // A constructor has no result to return, so a failure is recorded in the state and shows up as
  // false from the first write. `shape` supplies sizes, names and the header; its pixels are not
  // read here, so it may come without any.
  const OutputErrorScope writing;
  Impl& m = *impl_;
  m.path = path;
  m.options = options;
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
  const Format format = formatOf(path);
  if (format.kind == OutputKind::Unknown) {
    m.fail(format.why);
    return;
  }
  const std::vector<std::string>& known = exrCompressions();
  if (std::find(known.begin(), known.end(), options.compression) == known.end()) {
    m.fail("unknown compression '" + options.compression + "'");
    return;
  }
  if (format.kind == OutputKind::Exr) {
    ExrLayout layout;
    layout.fullWidth = fullW;
    layout.fullHeight = fullH;
    layout.x = shape.x;
    layout.y = shape.y;
    layout.width = shape.width;
    layout.height = shape.height;
    layout.half = options.half;
    layout.compression = options.compression;
    const std::vector<std::string>& asked = options.channels;
    for (const std::string& n : asked.empty() ? shape.channelNames : asked) {
      const bool registered = std::find(shape.channelNames.begin(), shape.channelNames.end(), n) !=
                              shape.channelNames.end();
      // An output channel takes precedence over a layer of the same name; only a name that is a
      // layer alone is left for the loop below.
      if (!registered && shape.layer(n)) continue;  // the renderer's own, below
      if (!registered) {
        std::string list;
        for (const auto& k : shape.channelNames) list += (list.empty() ? "" : ", ") + k;
        for (const auto& k : shape.layers) list += (list.empty() ? "" : ", ") + k.name;
        m.fail("no output channel named '" + n + "' (channels: " + (list.empty() ? "none" : list) +
               ")");
        return;
      }
      if (std::find(layout.channels.begin(), layout.channels.end(), n) == layout.channels.end())
        layout.channels.push_back(n);
    }
    // The layers are collected in the image's order, not in the order asked for, and a layer's
    // `exact` flag goes along so that its values are kept in 32 bits in a half float file.
    for (const Image::Layer& l : shape.layers)
      if (asked.empty() || std::find(asked.begin(), asked.end(), l.name) != asked.end())
        layout.layers.push_back(ExrLayout::Layer{l.name, l.channelNames, l.exact});
    // The header attributes of the ID mattes written.
    for (const ExrLayout::Layer& l : layout.layers) {
      // The trailing slash matters: without it, a key that begins with another layer's key would
      // match too and bring in foreign entries.
      const std::string prefix = "cryptomatte/" + crypto::layerKey(l.name) + "/";
      for (const auto& kv : shape.header.metadata)
        if (kv.first.compare(0, prefix.size(), prefix) == 0) layout.strings.push_back(kv);
    }
    ImageDesc spec;
    addHeader(&spec, shape.header, format.kind, fullW, fullH, headerIsFinal);
    layout.attributes = exrAttributes(spec);
    for (const auto& a : linearOutputAttributes(true)) layout.attributes.push_back(a);
    std::string why;
    // Created after the checks above, so a refused request leaves nothing on the disk.
    if (!m.file.create(path, &why)) {
      m.fail(why);
      return;
    }
    // The EXR writer borrows the descriptor, which `file` keeps owning, so `file` has to outlast
    // `exr`.
    m.exr = ExrFile::create(m.file.fd(), m.file.temporaryPath(), layout, &why);
    if (!m.exr) {
      m.file.discard();
      m.fail(why);
    }
    return;
  }
  m.beauty.x = shape.x;
  m.beauty.y = shape.y;
  m.beauty.width = shape.width;
  m.beauty.height = shape.height;
  m.beauty.fullWidth = fullW;
  m.beauty.fullHeight = fullH;
  m.beauty.header = shape.header;
  // These formats are written at the end: the beauty is held whole.
  const size_t npix = static_cast<size_t>(shape.width) * static_cast<size_t>(shape.height);
  // Sixteen bytes per pixel, computed in double so that huge sizes cannot overflow: 1920x1080
  // needs about 33 MB, 100000x100000 needs 160 GB.
  const double needed = static_cast<double>(npix) * 4.0 * sizeof(float);
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  const double memory = pages > 0 && pageSize > 0 ? static_cast<double>(pages) * pageSize : 0.0;
  char buf[256];
  // Checked ahead of the allocation, since a system that overcommits can grant more than it has
  // and run out only while the zeros are written. If the machine's memory cannot be determined,
  // `memory` is 0 and the check is skipped.
  if (memory > 0.0 && needed > memory) {
    std::snprintf(buf, sizeof buf,
                  "a %dx%d image needs %.1f GB of memory for this format, more than the %.1f GB "
                  "of this machine; lower the resolution or write EXR, which is written as it "
                  "renders",
                  shape.width, shape.height, needed / 1e9, memory / 1e9);
    m.fail(buf);
    return;
  }
  try {
    // The zeros are more than a default: writeEmptyRest relies on them for rows that are not
    // delivered.
    m.beauty.rgba.assign(npix * 4, 0.0f);
  } catch (const std::bad_alloc&) {
    std::snprintf(buf, sizeof buf, "out of memory for a %dx%d image", shape.width, shape.height);
    m.fail(buf);
    return;
  }
  std::string why;
  // The pixels are written at the end, but the file is made now, so an unwritable destination is
  // reported before the render rather than after it.
  if (!m.file.create(path, &why)) m.fail(why);
}

ImageStream::~ImageStream() {
  // The EXR writer goes first because destroying an open OpenEXR file can still write its block
  // table through the descriptor. The discard also runs after a successful finish, so it must
  // leave a committed file alone.
  impl_->exr.reset();
  impl_->file.discard();
}

bool ImageStream::write(const Image& rows) {
  const OutputErrorScope writing;
  Impl& m = *impl_;
  if (m.failed || m.finished) return false;
  std::string why;
  if (m.exr) {
    if (!m.exr->write(rows, &why)) m.fail(why);
    return !m.failed;
  }
  const size_t n = static_cast<size_t>(std::max(0, rows.width)) *
                   static_cast<size_t>(std::max(0, rows.height));
  // Bands must have the full width and follow each other from the top without gaps. For a region
  // starting at row 100, after 64 rows the next band has to begin at 164. A band out of place
  // fails the stream for good.
  if (rows.x != m.beauty.x || rows.width != m.beauty.width || rows.y != m.beauty.y + m.nextRow ||
      rows.y + rows.height > m.beauty.y + m.beauty.height || rows.rgba.size() != n * 4) {
    m.fail("rows out of order");
    return false;
  }
  m.nextRow += rows.height;
  // The target offset counts from the region's top: a band 64 rows down in an image 100 wide
  // starts at float 64 * 100 * 4 = 25600.
  std::copy(rows.rgba.begin(), rows.rgba.end(),
            m.beauty.rgba.begin() +
                static_cast<std::ptrdiff_t>(static_cast<size_t>(rows.y - m.beauty.y) *
                                            static_cast<size_t>(rows.width) * 4));
  return true;
}

// Afterwards the row count stands at the full height, so finish() accepts the image, while a
// further band with rows in it is refused.
bool ImageStream::writeEmptyRest() {
  const OutputErrorScope writing;
  Impl& m = *impl_;
  if (m.failed || m.finished) return false;
  if (m.exr) {
    std::string why;
    if (!m.exr->writeEmptyRest(&why)) m.fail(why);
    return !m.failed;
  }
  m.nextRow = m.beauty.height;  // the beauty starts empty
  return true;
}

bool ImageStream::finish(const ImageHeader* header) {
  const OutputErrorScope writing;
  Impl& m = *impl_;
  if (m.failed || m.finished) return false;
  // Set before any work, so a second call returns false even if this one fails.
  m.finished = true;
  if (!m.exr) {
    if (m.nextRow != m.beauty.height) {
      m.fail("the image is incomplete");
      return false;
    }
    if (header) m.beauty.header = *header;
    // writeImageTo reports its own errors, so none is raised here. It receives the temporary made
    // at the start and commits or discards it through writeFile.
    return writeImageTo(m.beauty, m.path, m.options, &m.file);
  }
  std::string why;
  // The order from here is fixed: close completes the file, the header is then patched through the
  // descriptor, and the commit comes last, so the destination does not appear with placeholder
  // values in it.
  bool ok = m.exr->close(&why);
  m.exr.reset();
  if (ok && header) {
    const float seconds = static_cast<float>(header->renderSeconds);
    const int interrupted = header->interrupted ? 1 : 0;
    const int fd = m.file.fd();
    // Both attributes must already be in the header with this type and size. A stream begun with a
    // final header has no interrupt flag unless the render was interrupted, so pass a header here
    // only for streams begun without a final one.
    ok = patchExrAttribute(fd, "ombrix:render_time", "float", &seconds, sizeof seconds, &why) &&
         patchExrAttribute(fd, "ombrix:interrupted", "int", &interrupted, sizeof interrupted,
                           &why);
  }
  ok = ok && m.file.commit(&why);
  if (!ok) {
    m.file.discard();
    m.fail(why);
  }
  return ok;
}

// Spreads colour outward from covered pixels, alpha included, by up to `radius` pixels. It changes
// the image in place, leaves its layers alone, and returns without a word when the sizes do not
// fit.
void dilateImage(Image* image, int radius) {
  if (!image || radius <= 0 || image->width <= 0 || image->height <= 0) return;
  const int w = image->width, h = image->height;
  const size_t npix = static_cast<size_t>(w) * static_cast<size_t>(h);
  if (image->rgba.size() != npix * 4) return;
  std::vector<uint8_t> covered(npix);
  // Coverage is any alpha above 0. A NaN alpha compares false, so such a pixel counts as uncovered
  // and is filled if it has a covered neighbour.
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
    // Nothing borders a covered pixel any more: either the image is full or it had no covered
    // pixel to begin with. Later steps would find the same, so a large radius costs nothing extra.
    if (ring.empty()) break;

    std::vector<float> rgba(ring.size() * 4, 0.0f);
    // A channel of the wrong size still gets an entry, so that the indices match; it is skipped
    // when reading and when writing back.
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
          for (size_t c = 0; c < chans.size(); ++c)
            if (image->channels[c].size() == npix * 3)
              for (size_t k = 0; k < 3; ++k) chans[c][r * 3 + k] += image->channels[c][q * 3 + k];
        }
      // n is at least 1: a pixel entered the ring because of a covered neighbour, and `covered`
      // has not changed since. Two neighbours of 0.2 and 0.4 give 0.3, whatever the number of
      // uncovered ones around them.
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
      // Marked only after all means have been taken, so the filled pixels serve as sources from
      // the next step on.
      covered[p] = 1;
    }
  }
}

}  // namespace host

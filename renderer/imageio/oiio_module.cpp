// The image module: image files and textures through OpenImageIO, loaded by
// the renderer the first time it needs them (see image_io.h).
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/texture.h>

#include "image_io.h"

namespace {

using namespace host::imageio;

OIIO::TypeDesc typeDesc(PixelType t) {
  switch (t) {
    case PixelType::UInt8: return OIIO::TypeDesc::UINT8;
    case PixelType::Half: return OIIO::TypeDesc::HALF;
    default: return OIIO::TypeDesc::FLOAT;
  }
}

class Writer final : public ImageWriter {
 public:
  Writer(std::unique_ptr<OIIO::ImageOutput> out, int y) : out_(std::move(out)), y_(y) {}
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
    return ok_;
  }
  std::string error() const override { return error_; }

 private:
  void fail() {
    ok_ = false;
    error_ = out_->geterror();
    if (error_.empty()) error_ = "unknown error";
  }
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

class Textures final : public TextureSystem {
 public:
  Textures() : ts_(OIIO::TextureSystem::create(true)) {
    // Plain images get MIP levels made on the fly, so that filtered
    // lookups work on them as on prepared .tx files.
    ts_->attribute("automip", 1);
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
  File* open(const char* name, Thread* thread, int* channels) override {
    auto* pt = reinterpret_cast<OIIO::TextureSystem::Perthread*>(thread);
    OIIO::TextureSystem::TextureHandle* h = ts_->get_texture_handle(OIIO::ustring(name), pt);
    *channels = 0;
    if (!h || !ts_->good(h) ||
        !ts_->get_texture_info(h, pt, 0, OIIO::ustring("channels"), OIIO::TypeDesc::INT, channels))
      *channels = 0;
    return reinterpret_cast<File*>(h);
  }
  bool lookup(File* file, Thread* thread, const TextureOptions& o, float s, float t, float dsdx,
              float dtdx, float dsdy, float dtdy, int nchannels, float* result) override {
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
    return ts_->texture(reinterpret_cast<OIIO::TextureSystem::TextureHandle*>(file),
                        reinterpret_cast<OIIO::TextureSystem::Perthread*>(thread), opt, s, t,
                        dsdx, dtdx, dsdy, dtdy, nchannels, result);
  }
  std::string error() override { return ts_->geterror(); }

 private:
  OIIO::TextureSystem* ts_;
};

class OiioModule final : public Module {
 public:
  std::unique_ptr<ImageWriter> createWriter(const std::string& path, const ImageDesc& desc,
                                            std::string* error) override {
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
    if (!out->open(path, spec)) {
      *error = out->geterror();
      if (error->empty()) *error = "unknown error";
      return nullptr;
    }
    return std::make_unique<Writer>(std::move(out), desc.y);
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

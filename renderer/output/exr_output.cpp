// EXR output through OpenEXR (see exr_output.h). Each call hands OpenEXR a
// band of rows, which its thread pool compresses in parallel, one block of
// rows per thread.
#include "output/exr_output.h"

#include "output/write_errors.h"
#include "render_host.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfChromaticitiesAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfMatrixAttribute.h>
#include <OpenEXR/ImfStdIO.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfVecAttribute.h>
#include <OpenEXR/ImfThreading.h>

#include <Imath/half.h>
#include <tbb/parallel_for.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

namespace {

// OpenEXR's output stream over a descriptor. A failed write is kept by its
// errno, so that the message says why rather than what OpenEXR was doing.
class FdStream final : public Imf::OStream {
 public:
  FdStream(int fd, const std::string& name) : Imf::OStream(name.c_str()), fd_(fd) {}
  void write(const char c[], int n) override {
    size_t done = 0;
    const size_t size = static_cast<size_t>(std::max(0, n));
    while (done < size) {
      const ssize_t k = ::pwrite(fd_, c + done, size - done, static_cast<off_t>(pos_ + done));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        if (!error_) error_ = k < 0 ? errno : ENOSPC;
        throw std::runtime_error(writeErrorText(error_));
      }
      done += static_cast<size_t>(k);
    }
    pos_ += done;
  }
  uint64_t tellp() override { return pos_; }
  void seekp(uint64_t pos) override { pos_ = pos; }
  int error() const { return error_; }
  // The size of the file written so far.
  uint64_t size() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : pos_;
  }

 private:
  int fd_;
  uint64_t pos_ = 0;
  int error_ = 0;
};

}  // namespace

struct ExrFile::Impl {
  ExrLayout layout;
  std::unique_ptr<FdStream> stream;
  std::unique_ptr<Imf::OutputFile> file;
  Imf::Header header;  // as written
  int nextRow = 0;  // in the data window, from its top
  std::vector<Imath::half> halves;  // a band in half floats, every channel of a pixel together
  std::vector<Imath::half> layerHalves;  // the band's layers in half floats, layer by layer
};

namespace {

const char* const kRGBA[] = {"R", "G", "B", "A"};
const char* const kRGB[] = {".R", ".G", ".B"};

void startThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    Imf::setGlobalThreadCount(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  });
}

Imf::Compression compression(const std::string& name) {
  static const struct {
    const char* name;
    Imf::Compression c;
  } kNames[] = {{"none", Imf::NO_COMPRESSION},   {"rle", Imf::RLE_COMPRESSION},
                {"zips", Imf::ZIPS_COMPRESSION}, {"zip", Imf::ZIP_COMPRESSION},
                {"piz", Imf::PIZ_COMPRESSION},   {"pxr24", Imf::PXR24_COMPRESSION},
                {"b44", Imf::B44_COMPRESSION},   {"b44a", Imf::B44A_COMPRESSION},
                {"dwaa", Imf::DWAA_COMPRESSION}, {"dwab", Imf::DWAB_COMPRESSION}};
  for (const auto& k : kNames)
    if (name == k.name) return k.c;
  return Imf::ZIP_COMPRESSION;
}

void addAttribute(Imf::Header* h, const imageio::Attribute& a) {
  using Kind = imageio::Attribute::Kind;
  switch (a.kind) {
    case Kind::Int: h->insert(a.name, Imf::IntAttribute(a.i)); break;
    case Kind::Float: h->insert(a.name, Imf::FloatAttribute(a.f[0])); break;
    case Kind::String: h->insert(a.name, Imf::StringAttribute(a.s)); break;
    case Kind::Int2: h->insert(a.name, Imf::V2iAttribute(Imath::V2i(a.i, a.i2))); break;
    case Kind::Chromaticities: {
      const Imf::Chromaticities c(Imath::V2f(a.f[0], a.f[1]), Imath::V2f(a.f[2], a.f[3]),
                                  Imath::V2f(a.f[4], a.f[5]), Imath::V2f(a.f[6], a.f[7]));
      h->insert(a.name, Imf::ChromaticitiesAttribute(c));
      break;
    }
    case Kind::Matrix44: {
      const float(*m)[4] = reinterpret_cast<const float(*)[4]>(a.f);
      h->insert(a.name, Imf::M44fAttribute(Imath::M44f(m)));
      break;
    }
  }
}

}  // namespace

ExrFile::ExrFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ExrFile::~ExrFile() = default;

std::unique_ptr<ExrFile> ExrFile::create(int fd, const std::string& name, const ExrLayout& layout,
                                         std::string* error) {
  startThreads();
  auto impl = std::make_unique<Impl>();
  impl->layout = layout;
  try {
    const Imath::Box2i display(Imath::V2i(0, 0),
                               Imath::V2i(layout.fullWidth - 1, layout.fullHeight - 1));
    const Imath::Box2i data(Imath::V2i(layout.x, layout.y),
                            Imath::V2i(layout.x + layout.width - 1, layout.y + layout.height - 1));
    Imf::Header header(display, data, 1.0f, Imath::V2f(0.0f, 0.0f), 1.0f, Imf::INCREASING_Y,
                       compression(layout.compression));
    for (const imageio::Attribute& a : layout.attributes) addAttribute(&header, a);
    const Imf::PixelType type = layout.half ? Imf::HALF : Imf::FLOAT;
    for (const char* c : kRGBA) header.channels().insert(c, Imf::Channel(type));
    for (const std::string& n : layout.channels)
      for (const char* c : kRGB) header.channels().insert(n + c, Imf::Channel(type));
    for (const auto& l : layout.layers)
      for (const std::string& c : l.channelNames)
        header.channels().insert(c, Imf::Channel(l.exact ? Imf::FLOAT : type));
    for (const auto& kv : layout.strings) header.insert(kv.first, Imf::StringAttribute(kv.second));
    impl->stream = std::make_unique<FdStream>(fd, name);
    impl->file = std::make_unique<Imf::OutputFile>(*impl->stream, header, Imf::globalThreadCount());
    impl->header = header;
  } catch (const std::bad_alloc&) {
    *error = "out of memory for the buffers of blocks of rows " + std::to_string(layout.width) +
             " pixels wide";
    return nullptr;
  } catch (const std::exception& e) {
    *error = impl->stream && impl->stream->error() ? writeErrorText(impl->stream->error())
                                                   : e.what();
    return nullptr;
  }
  return std::unique_ptr<ExrFile>(new ExrFile(std::move(impl)));
}

bool ExrFile::write(const Image& rows, std::string* error) {
  Impl& m = *impl_;
  const ExrLayout& l = m.layout;
  if (rows.x != l.x || rows.width != l.width || rows.y != l.y + m.nextRow || rows.height < 0 ||
      m.nextRow + rows.height > l.height) {
    *error = "rows out of order";
    return false;
  }
  const size_t n = static_cast<size_t>(rows.width) * static_cast<size_t>(rows.height);
  if (rows.rgba.size() != n * 4) {
    *error = "the image is empty or malformed";
    return false;
  }
  std::vector<const float*> planes;  // the layout's channels
  for (const std::string& name : l.channels) {
    const std::vector<float>* plane = rows.channel(name);
    if (!plane || plane->size() != n * 3) {
      *error = "channel '" + name + "' has the wrong size";
      return false;
    }
    planes.push_back(plane->data());
  }
  std::vector<const Image::Layer*> layers;  // the layout's layers
  for (const auto& want : l.layers) {
    const Image::Layer* layer = rows.layer(want.name);
    if (!layer || layer->channelNames != want.channelNames ||
        layer->pixels.size() != n * want.channelNames.size()) {
      *error = "channel '" + want.name + "' has the wrong size";
      return false;
    }
    layers.push_back(layer);
  }
  try {
    Imf::FrameBuffer fb;
    const Imath::V2i origin(rows.x, rows.y);
    const size_t w = static_cast<size_t>(rows.width);
    if (l.half) {
      // The file's channels take slices of their own type only.
      const size_t nc = 4 + 3 * planes.size();
      m.halves.resize(n * nc);
      tbb::parallel_for(size_t(0), static_cast<size_t>(rows.height), [&](size_t y) {
        for (size_t p = y * w; p < (y + 1) * w; ++p) {
          Imath::half* o = &m.halves[p * nc];
          for (size_t k = 0; k < 4; ++k) o[k] = rows.rgba[p * 4 + k];
          for (size_t c = 0; c < planes.size(); ++c)
            for (size_t k = 0; k < 3; ++k) o[4 + 3 * c + k] = planes[c][p * 3 + k];
        }
      });
      const size_t xs = nc * sizeof(Imath::half);
      for (size_t k = 0; k < 4; ++k)
        fb.insert(kRGBA[k], Imf::Slice::Make(Imf::HALF, &m.halves[k], origin, rows.width,
                                             rows.height, xs, xs * w));
      for (size_t c = 0; c < planes.size(); ++c)
        for (size_t k = 0; k < 3; ++k)
          fb.insert(l.channels[c] + kRGB[k],
                    Imf::Slice::Make(Imf::HALF, &m.halves[4 + 3 * c + k], origin, rows.width,
                                     rows.height, xs, xs * w));
      // The renderer's own layers: converted a layer at a time; IDs stay
      // as they are.
      size_t halfFloats = 0;
      for (const Image::Layer* layer : layers)
        if (!layer->exact) halfFloats += layer->pixels.size();
      m.layerHalves.resize(halfFloats);
      size_t at = 0;
      for (const Image::Layer* layer : layers) {
        const size_t lc = layer->channelNames.size(), ls = lc * sizeof(float);
        if (layer->exact) {
          for (size_t k = 0; k < lc; ++k)
            fb.insert(layer->channelNames[k],
                      Imf::Slice::Make(Imf::FLOAT, layer->pixels.data() + k, origin, rows.width,
                                       rows.height, ls, ls * w));
          continue;
        }
        Imath::half* const o = m.layerHalves.data() + at;
        tbb::parallel_for(size_t(0), layer->pixels.size(), [&](size_t i) { o[i] = layer->pixels[i]; });
        const size_t hs = lc * sizeof(Imath::half);
        for (size_t k = 0; k < lc; ++k)
          fb.insert(layer->channelNames[k], Imf::Slice::Make(Imf::HALF, o + k, origin, rows.width,
                                                             rows.height, hs, hs * w));
        at += layer->pixels.size();
      }
    } else {
      for (size_t k = 0; k < 4; ++k)
        fb.insert(kRGBA[k], Imf::Slice::Make(Imf::FLOAT, rows.rgba.data() + k, origin,
                                             rows.width, rows.height, 4 * sizeof(float),
                                             4 * sizeof(float) * w));
      for (size_t c = 0; c < planes.size(); ++c)
        for (size_t k = 0; k < 3; ++k)
          fb.insert(l.channels[c] + kRGB[k],
                    Imf::Slice::Make(Imf::FLOAT, planes[c] + k, origin, rows.width, rows.height,
                                     3 * sizeof(float), 3 * sizeof(float) * w));
      for (const Image::Layer* layer : layers) {
        const size_t nc = layer->channelNames.size(), ls = nc * sizeof(float);
        for (size_t k = 0; k < nc; ++k)
          fb.insert(layer->channelNames[k],
                    Imf::Slice::Make(Imf::FLOAT, layer->pixels.data() + k, origin, rows.width,
                                     rows.height, ls, ls * w));
      }
    }
    m.file->setFrameBuffer(fb);
    m.file->writePixels(rows.height);
    std::vector<Imath::half>().swap(m.halves);
    std::vector<Imath::half>().swap(m.layerHalves);
  } catch (const std::bad_alloc&) {
    std::vector<Imath::half>().swap(m.halves);
    std::vector<Imath::half>().swap(m.layerHalves);
    const double bytes = static_cast<double>(n) * (4 + 3 * planes.size()) * (l.half ? 2 : 4);
    *error = "out of memory for rows " + std::to_string(rows.y) + " to " +
             std::to_string(rows.y + rows.height - 1) + " (" +
             std::to_string(static_cast<long long>(bytes / 1e6)) +
             " MB of pixels to convert and compress)";
    return false;
  } catch (const std::exception& e) {
    *error = m.stream->error() ? writeErrorText(m.stream->error()) : e.what();
    return false;
  }
  m.nextRow += rows.height;
  return true;
}

namespace {

// Rows in a block of a scanline file, by compression.
int linesPerBlock(Imf::Compression c) {
  switch (c) {
    case Imf::ZIP_COMPRESSION: case Imf::PXR24_COMPRESSION: return 16;
    case Imf::PIZ_COMPRESSION: case Imf::B44_COMPRESSION: case Imf::B44A_COMPRESSION:
    case Imf::DWAA_COMPRESSION: return 32;
    case Imf::DWAB_COMPRESSION: return 256;
    default: return 1;  // none, RLE, ZIPS
  }
}

struct EmptyBlock {
  size_t headerBytes = 0;  // where the table of blocks starts
  std::string data;        // the block's bytes as stored, after its row and size
};

// The block of `rows` empty rows (black, alpha 0) of files with `header`,
// as the library stores it: taken from a file of that one block written in
// memory. Its header has the size of every file's with `header`, whatever
// the data window.
bool emptyBlock(const Imf::Header& header, int rows, EmptyBlock* out, std::string* error) {
  Imf::Header one = header;
  const Imath::Box2i& w = header.dataWindow();
  one.dataWindow() = Imath::Box2i(Imath::V2i(w.min.x, 0), Imath::V2i(w.max.x, rows - 1));
  Imf::StdOSStream os;
  {
    Imf::OutputFile file(os, one, 1);
    file.setFrameBuffer(Imf::FrameBuffer());  // channels without slices are written as zeros
    file.writePixels(rows);
  }
  const std::string bytes = os.str();
  // Magic number and version, then attributes (name, type, size, value)
  // up to an empty name; then one offset and the block: row, size, data.
  size_t at = 8;
  while (at < bytes.size() && bytes[at] != '\0') {
    const size_t name = bytes.find('\0', at);
    const size_t type = name == std::string::npos ? name : bytes.find('\0', name + 1);
    if (type == std::string::npos || type + 5 > bytes.size()) break;
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + type + 1, 4);  // x86: little-endian
    at = type + 5 + size;
  }
  const size_t block = at + 1 + 8;
  uint32_t size = 0;
  if (block + 8 <= bytes.size()) std::memcpy(&size, bytes.data() + block + 4, 4);
  if (block + 8 > bytes.size() || size != bytes.size() - block - 8) {
    *error = "cannot lay out the empty rows";
    return false;
  }
  out->headerBytes = at + 1;
  out->data = bytes.substr(block + 8);
  return true;
}

void putLE(Imf::OStream& os, uint64_t v, int bytes) {
  char b[8];
  for (int k = 0; k < bytes; ++k) b[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  os.write(b, bytes);
}

}  // namespace

bool ExrFile::writeEmptyRest(std::string* error) {
  Impl& m = *impl_;
  const ExrLayout& l = m.layout;
  if (!m.file) {
    *error = "the file is closed";
    return false;
  }
  try {
    // The library writes the rows up to the next block, which its last
    // block of rendered rows shares...
    const int lines = linesPerBlock(m.header.compression());
    const int share = std::min(l.height - m.nextRow, (lines - m.nextRow % lines) % lines);
    if (share > 0) {
      m.file->setFrameBuffer(Imf::FrameBuffer());
      m.file->writePixels(share);
      m.nextRow += share;
    }
    if (m.nextRow == l.height) return true;
    // ...and the blocks after it are all one empty block, made once and
    // stored again and again (a large image has millions of rows to go).
    EmptyBlock full, last;
    const int blocks = (l.height + lines - 1) / lines, first = m.nextRow / lines;
    const int lastRows = l.height - (blocks - 1) * lines;
    if (!emptyBlock(m.header, lines, &full, error) ||
        !emptyBlock(m.header, lastRows, &last, error))
      return false;
    m.file.reset();  // writes the table of the blocks so far
    FdStream& os = *m.stream;
    if (os.error()) {
      *error = writeErrorText(os.error());
      return false;
    }
    std::vector<uint64_t> offsets;
    os.seekp(os.size());
    for (int b = first; b < blocks; ++b) {
      const std::string& data = b == blocks - 1 ? last.data : full.data;
      offsets.push_back(os.tellp());
      putLE(os, static_cast<uint32_t>(l.y + b * lines), 4);
      putLE(os, static_cast<uint32_t>(data.size()), 4);
      os.write(data.data(), static_cast<int>(data.size()));
    }
    os.seekp(full.headerBytes + 8 * static_cast<uint64_t>(first));
    for (uint64_t o : offsets) putLE(os, o, 8);
  } catch (const std::exception& e) {
    *error = m.stream && m.stream->error() ? writeErrorText(m.stream->error()) : e.what();
    return false;
  }
  m.nextRow = l.height;
  return true;
}

bool ExrFile::close(std::string* error) {
  Impl& m = *impl_;
  if (m.nextRow != m.layout.height) {
    *error = "the image is incomplete";
    return false;
  }
  try {
    m.file.reset();  // writes the table of row blocks
  } catch (const std::exception& e) {
    *error = m.stream->error() ? writeErrorText(m.stream->error()) : e.what();
    return false;
  }
  // OpenEXR's destructor swallows what fails in it.
  if (m.stream->error()) {
    *error = writeErrorText(m.stream->error());
    return false;
  }
  m.stream.reset();
  return true;
}

bool patchExrAttribute(int fd, const std::string& name, const std::string& type,
                       const void* value, size_t size, std::string* error) {
  // The header: magic number and version, then attributes, each its name
  // and type name (ended by 0), its size (4 bytes, little-endian) and its
  // value, until an empty name. (On the heap: a thread-local buffer this
  // size would be part of every thread the process starts.)
  std::vector<char> header(1 << 16);
  char* const buf = header.data();
  ssize_t got;
  do got = ::pread(fd, buf, header.size(), 0);
  while (got < 0 && errno == EINTR);
  const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
  size_t at = 8;
  auto text = [&](std::string* out) {
    const void* end = at < n ? std::memchr(buf + at, 0, n - at) : nullptr;
    if (!end) return false;
    out->assign(static_cast<const char*>(buf + at), static_cast<const char*>(end));
    at = static_cast<size_t>(static_cast<const char*>(end) - buf) + 1;
    return true;
  };
  std::string aname, atype;
  while (n >= 8 && text(&aname) && !aname.empty() && text(&atype) && at + 4 <= n) {
    const uint32_t asize = static_cast<uint32_t>(static_cast<unsigned char>(buf[at])) |
                           static_cast<uint32_t>(static_cast<unsigned char>(buf[at + 1])) << 8 |
                           static_cast<uint32_t>(static_cast<unsigned char>(buf[at + 2])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(buf[at + 3])) << 24;
    at += 4;
    if (aname == name && atype == type && asize == size) {
      // x86: little-endian, as the file
      ssize_t put;
      do put = ::pwrite(fd, value, size, static_cast<off_t>(at));
      while (put < 0 && errno == EINTR);
      if (put == static_cast<ssize_t>(size)) return true;
      *error = put < 0 ? writeErrorText(errno) : "cannot update the header";
      return false;
    }
    at += asize;
  }
  *error = "no header attribute '" + name + "' to update";
  return false;
}

}  // namespace host

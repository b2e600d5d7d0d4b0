// EXR output through OpenEXR (see exr_output.h). Each call hands OpenEXR a
// band of rows, which its thread pool compresses in parallel, one block of
// rows per thread.
#include "exr_output.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStdIO.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfThreading.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>

namespace host {

// The members depend on each other from the bottom up: `file` writes through `stream`, and
// `stream` writes through `os`. C++ destroys members in reverse order of declaration, so `file`
// goes first, while the streams it may still write to exist. Keep this order when adding members.
struct ExrFile::Impl {
  ExrLayout layout;
  std::ofstream os;
  std::unique_ptr<Imf::StdOFStream> stream;
  std::unique_ptr<Imf::OutputFile> file;
  int nextRow = 0;  // in the data window, from its top
};

namespace {

const char* const kRGBA[] = {"R", "G", "B", "A"};
const char* const kRGB[] = {".R", ".G", ".B"};

// The thread count is global to OpenEXR, so it is set once however many files are made.
// hardware_concurrency() may return 0 when it cannot tell; max() then keeps one thread.
void startThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    Imf::setGlobalThreadCount(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  });
}

}  // namespace

ExrFile::ExrFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ExrFile::~ExrFile() = default;

// On failure returns null with the reason in *error, which must not be null. A partly written file
// may then remain at `path`; removing it is left to the caller, as ImageStream does.
std::unique_ptr<ExrFile> ExrFile::create(const std::string& path, const ExrLayout& layout,
                                         std::string* error) {
  startThreads();
  auto impl = std::make_unique<Impl>();
  impl->layout = layout;
  try {
    // Both windows include their last pixel, hence the - 1: a region at x = 10 that is 5 wide
    // covers columns 10 to 14.
    const Imath::Box2i display(Imath::V2i(0, 0),
                               Imath::V2i(layout.fullWidth - 1, layout.fullHeight - 1));
    const Imath::Box2i data(Imath::V2i(layout.x, layout.y),
                            Imath::V2i(layout.x + layout.width - 1, layout.y + layout.height - 1));
    Imf::Header header(display, data, 1.0f, Imath::V2f(0.0f, 0.0f), 1.0f, Imf::INCREASING_Y,
                       Imf::ZIP_COMPRESSION);
    // When the file was made, as image tools write it.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char date[32];
    if (localtime_r(&now, &local) && std::strftime(date, sizeof date, "%Y:%m:%d %H:%M:%S", &local))
      Imf::addCapDate(header, date);
    for (const char* c : kRGBA) header.channels().insert(c, Imf::Channel(Imf::FLOAT));
    for (const std::string& n : layout.channels)
      for (const char* c : kRGB) header.channels().insert(n + c, Imf::Channel(Imf::FLOAT));
    impl->os.open(path, std::ios::binary | std::ios::trunc);
    if (!impl->os) {
      *error = "cannot create the file";
      return nullptr;
    }
    impl->stream = std::make_unique<Imf::StdOFStream>(impl->os, path.c_str());
    impl->file = std::make_unique<Imf::OutputFile>(*impl->stream, header, Imf::globalThreadCount());
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
  return std::unique_ptr<ExrFile>(new ExrFile(std::move(impl)));
}

bool ExrFile::write(const Image& rows, std::string* error) {
  Impl& m = *impl_;
  const ExrLayout& l = m.layout;
  // Bands must span the full width of the data window and follow each other without gap or
  // overlap. With y = 20 and height = 64, after a first band of 32 rows the next must start at y =
  // 52 and hold at most 32 rows.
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
  try {
    Imf::FrameBuffer fb;
    const Imath::V2i origin(rows.x, rows.y);
    const size_t w = static_cast<size_t>(rows.width);
    // The components are interleaved, so slice k starts k floats in and steps four floats per
    // pixel: at width 100, 16 bytes per pixel and 1600 per row. Slices are addressed by absolute
    // pixel coordinates, and `origin` maps those onto the start of this band.
    for (size_t k = 0; k < 4; ++k)
      fb.insert(kRGBA[k], Imf::Slice::Make(Imf::FLOAT, rows.rgba.data() + k, origin, rows.width,
                                           rows.height, 4 * sizeof(float), 4 * sizeof(float) * w));
    for (const std::string& name : l.channels) {
      const std::vector<float>* plane = rows.channel(name);
      if (!plane || plane->size() != n * 3) {
        *error = "channel '" + name + "' has the wrong size";
        return false;
      }
      for (size_t k = 0; k < 3; ++k)
        fb.insert(name + kRGB[k],
                  Imf::Slice::Make(Imf::FLOAT, plane->data() + k, origin, rows.width, rows.height,
                                   3 * sizeof(float), 3 * sizeof(float) * w));
    }
    m.file->setFrameBuffer(fb);
    m.file->writePixels(rows.height);
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  // Advanced only once the rows are written, so a band that failed is not counted as present by
  // close().
  m.nextRow += rows.height;
  return true;
}

// Refuses an image with rows still to come before touching the file. Past that check the OpenEXR
// objects are gone, so no write() may follow.
bool ExrFile::close(std::string* error) {
  Impl& m = *impl_;
  if (m.nextRow != m.layout.height) {
    *error = "the image is incomplete";
    return false;
  }
  try {
    m.file.reset();  // writes the table of row blocks
    m.stream.reset();
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  // Closing flushes what is still buffered, so a write error such as a full disk may show only
  // now, in the stream's state.
  m.os.close();
  if (!m.os) {
    *error = "cannot finish writing the file";
    return false;
  }
  return true;
}

}  // namespace host

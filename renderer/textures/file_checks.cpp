// The checks made before a file from outside is opened (file_checks.h): a
// regular file, and an OpenEXR header that does not declare more than the
// file holds.
#include "file_checks.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>

namespace host {

std::string notARegularFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISREG(st.st_mode)) return "";
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  return "it is not a regular file";
}

namespace {

// Lines of pixels in one block of a scanline file, by compression (the
// library's numbering); 256 for values it does not know, the most any has.
int linesPerBlock(int compression) {
  switch (compression) {
    case 0: case 1: case 2: return 1;  // none, RLE, ZIPS
    case 3: case 5: return 16;         // ZIP, PXR24
    case 4: case 6: case 7: case 8: return 32;  // PIZ, B44, B44A, DWAA
    default: return 256;               // DWAB
  }
}

// Bytes of a value of a known type of fixed size, -1 for other types.
int fixedValueSize(const std::string& type) {
  static const std::pair<const char*, int> kSizes[] = {
      {"box2i", 16}, {"box2f", 16},  {"compression", 1}, {"lineOrder", 1}, {"envmap", 1},
      {"deepImageState", 1}, {"tiledesc", 9}, {"int", 4}, {"float", 4}, {"double", 8},
      {"v2i", 8},  {"v2f", 8}, {"v2d", 16}, {"v3i", 12}, {"v3f", 12}, {"v3d", 24},
      {"m33f", 36}, {"m33d", 72}, {"m44f", 64}, {"m44d", 128}, {"rational", 8},
      {"timecode", 8}, {"keycode", 28}, {"chromaticities", 32}};
  for (const auto& s : kSizes)
    if (type == s.first) return s.second;
  return -1;
}

}  // namespace

std::string damagedExrHeader(const std::string& path) {
  constexpr double kMaxSide = 1048576.0;
  constexpr double kMaxTilePixels = 4096.0 * 4096.0;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  struct stat st;
  if (::fstat(fileno(f), &st) != 0) return "";
  const long long fileSize = st.st_size;
  unsigned char head[8];
  if (std::fread(head, 1, 8, f) != 8 || head[0] != 0x76 || head[1] != 0x2f || head[2] != 0x31 ||
      head[3] != 0x01)
    return "";  // not an OpenEXR file
  const bool multipart = (head[5] & 0x10) != 0;
  const bool tiledFlag = (head[5] & 0x02) != 0;
  auto readName = [&](std::string* out) {
    out->clear();
    for (int c; (c = std::fgetc(f)) != 0;) {
      if (c == EOF || out->size() >= 255) return false;
      out->push_back(static_cast<char>(c));
    }
    return true;
  };
  auto le32 = [](const unsigned char* b) {
    return static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                                uint32_t(b[3]) << 24);
  };
  for (int part = 0;; ++part) {
    bool empty = true, tiled = tiledFlag, haveWindow = false;
    int compression = 0;
    int32_t box[4] = {0, 0, 0, 0};
    uint32_t tileW = 0, tileH = 0;
    std::string name, type;
    for (;;) {
      if (!readName(&name)) return "its header ends early or holds a name that is too long";
      if (name.empty()) break;
      empty = false;
      if (!readName(&type)) return "its header ends early after attribute '" + name + "'";
      unsigned char sz[4];
      if (std::fread(sz, 1, 4, f) != 4) return "its header ends early in attribute '" + name + "'";
      const long long size = le32(sz);
      const long long left = fileSize - std::ftell(f);
      if (size < 0 || size > left)
        return "its header attribute '" + name + "' declares " + std::to_string(size) +
               " bytes, more than the " + std::to_string(left) + " left in the file";
      // The library reads a value as its type says, not as its declared
      // size says: a known type of fixed size whole, a channel list and a
      // preview by their content. Follow it, so that the attributes below
      // are the ones the library sees.
      unsigned char v[20];
      long long take = size;
      if (type == "chlist") {
        take = 0;
        for (std::string channel;;) {
          if (!readName(&channel)) return "its channel list ends early or holds a name that is too long";
          if (channel.empty()) break;
          if (std::fseek(f, 16, SEEK_CUR) != 0 || std::ftell(f) > fileSize)
            return "its channel list ends early";
        }
      } else if (type == "preview") {
        if (std::fread(v, 1, 8, f) != 8) return "its header ends early in attribute '" + name + "'";
        const double bytes = 4.0 * static_cast<uint32_t>(le32(v)) * static_cast<uint32_t>(le32(v + 4));
        if (bytes > static_cast<double>(fileSize - std::ftell(f)))
          return "its preview image declares more pixels than the file holds";
        take = static_cast<long long>(bytes);
      } else if (const int fixed = fixedValueSize(type); fixed >= 0) {
        take = fixed;
      }
      const bool small = take <= static_cast<long long>(sizeof v);
      if (small && std::fread(v, 1, static_cast<size_t>(take), f) != static_cast<size_t>(take))
        return "its header ends early in attribute '" + name + "'";
      if (!small && std::fseek(f, static_cast<long>(take), SEEK_CUR) != 0) return "";
      if ((name == "dataWindow" || name == "displayWindow") && type == "box2i") {
        int32_t b[4];
        for (int k = 0; k < 4; ++k) b[k] = le32(v + 4 * k);
        // No image has sides of more than a million pixels; the library
        // fills and filters over the display window as over the data.
        const double w = static_cast<double>(b[2]) - b[0] + 1.0;
        const double h = static_cast<double>(b[3]) - b[1] + 1.0;
        if (!(w >= 1.0 && h >= 1.0 && w <= kMaxSide && h <= kMaxSide))
          return "its " + name + " of " + std::to_string(static_cast<long long>(w)) + " x " +
                 std::to_string(static_cast<long long>(h)) + " pixels is empty or larger than " +
                 std::to_string(static_cast<long long>(kMaxSide)) + " pixels a side";
        if (name == "dataWindow") {
          std::copy(b, b + 4, box);
          haveWindow = true;
        }
      } else if (name == "compression" && type == "compression") {
        compression = v[0];
      } else if (name == "tiles" && type == "tiledesc") {
        tileW = static_cast<uint32_t>(le32(v));
        tileH = static_cast<uint32_t>(le32(v + 4));
        tiled = true;
        // The library makes room for a whole tile when it opens the file.
        if (static_cast<double>(tileW) * tileH > kMaxTilePixels)
          return "its tiles of " + std::to_string(tileW) + " x " + std::to_string(tileH) +
                 " pixels are larger than the " +
                 std::to_string(static_cast<long long>(kMaxTilePixels)) +
                 " pixels a tile may hold";
      } else if (name == "type" && type == "string") {
        tiled = small && take >= 9 && std::memcmp(v, "tiledimage", 9) == 0;
      }
    }
    if (empty && (part > 0 || !multipart)) return "";  // the end of the headers
    if (haveWindow) {
      // Every block of pixels has its place in a table of 8-byte offsets
      // that the file holds whole.
      const double w = static_cast<double>(box[2]) - box[0] + 1.0;
      const double h = static_cast<double>(box[3]) - box[1] + 1.0;
      if (!(w >= 1.0 && h >= 1.0)) return "its data window is empty or inverted";
      const double blocks = tiled && tileW > 0 && tileH > 0
                                ? std::ceil(w / tileW) * std::ceil(h / tileH)
                                : std::ceil(h / linesPerBlock(compression));
      if (blocks * 8.0 > static_cast<double>(fileSize))
        return "its data window of " + std::to_string(static_cast<long long>(w)) + " x " +
               std::to_string(static_cast<long long>(h)) + " pixels needs more blocks than the " +
               std::to_string(fileSize) + "-byte file can hold";
    }
    if (!multipart) return "";
  }
}

std::string refusedImageFile(const std::string& path) {
  std::string why = notARegularFile(path);
  if (why.empty()) why = damagedExrHeader(path);
  return why;
}

}  // namespace host

// Pasting tiles (renders of regions of one image) into the whole image.
//
// The tiles must share their display window and channels (names and pixel
// formats), and their data windows must cover the display window once:
// without gaps, without overlaps. Pixels are copied in the files' own
// formats, never converted, so the result equals a render of the whole
// image bit for bit. The output is written a band of rows at a time, with
// only the tiles that reach the band open, so that the memory held stays
// small whatever the image size; it goes to a temporary file first (an
// OutputFile) and is renamed into place, so it is whole or absent. The ID
// mattes' manifests of the tiles are joined into one; tiles that give one
// name two IDs are refused.
#include "tile_merge.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/strutil.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "checked_file.h"
#include "film/cryptomatte.h"
#include "file_checks.h"
#include "output_file.h"
#include "render_host.h"

namespace host {

namespace {

std::string formatText(const OIIO::ImageSpec& spec) {
  if (spec.channelformats.empty()) return spec.format.c_str();
  std::string text;
  for (const OIIO::TypeDesc& t : spec.channelformats)
    text += (text.empty() ? "" : ",") + std::string(t.c_str());
  return text;
}

std::string channelText(const OIIO::ImageSpec& spec) {
  std::string text;
  for (const std::string& n : spec.channelnames) text += (text.empty() ? "" : " ") + n;
  return text;
}

// The ID mattes' attributes of a tile ("cryptomatte/KEY/..."), by name.
std::map<std::string, std::string> cryptomatteAttributes(const OIIO::ImageSpec& spec) {
  std::map<std::string, std::string> out;
  for (const OIIO::ParamValue& p : spec.extra_attribs) {
    const std::string name = p.name().string();
    if (name.compare(0, 12, "cryptomatte/") == 0 && p.type() == OIIO::TypeDesc::STRING)
      out[name] = p.get_string();
  }
  return out;
}

bool endsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The ID mattes' manifests of all the tiles, each the union of the tiles'
// own (a tile lists what it saw); the other attributes of the mattes must be
// the same in every tile, and a name must have the same ID in every tile
// that lists it. False with the reason otherwise.
bool mergeManifests(const std::vector<OIIO::ImageSpec>& specs,
                    const std::vector<std::string>& tiles,
                    std::map<std::string, std::string>* merged, std::string* error) {
  const std::map<std::string, std::string> first = cryptomatteAttributes(specs[0]);
  std::map<std::string, crypto::Manifest> manifests;    // by attribute name
  std::map<std::string, std::map<std::string, size_t>> from;  // the tile that gave each name
  for (size_t i = 0; i < specs.size(); ++i) {
    const std::map<std::string, std::string> attrs = cryptomatteAttributes(specs[i]);
    for (const auto& kv : attrs) {
      if (!endsWith(kv.first, "/manifest")) continue;
      crypto::Manifest m;
      std::string why;
      if (!crypto::parseManifest(kv.second, &m, &why)) {
        *error = "tile '" + tiles[i] + "': its " + kv.first + " cannot be read: " + why;
        return false;
      }
      crypto::Manifest& all = manifests[kv.first];
      for (const auto& entry : m) {
        const auto it = all.find(entry.first);
        if (it == all.end()) {
          all.emplace(entry.first, entry.second);
          from[kv.first][entry.first] = i;
        } else if (it->second != entry.second) {
          *error = "tiles '" + tiles[i] + "' and '" + tiles[from[kv.first][entry.first]] +
                   "' give '" + entry.first + "' different IDs (" + entry.second + " against " +
                   it->second + ") in " + kv.first;
          return false;
        }
      }
    }
    // The same mattes, named and hashed the same way, in every tile.
    auto others = [](const std::map<std::string, std::string>& a) {
      std::map<std::string, std::string> o;
      for (const auto& kv : a)
        if (!endsWith(kv.first, "/manifest")) o.insert(kv);
      return o;
    };
    auto has = [](const std::map<std::string, std::string>& a, const std::string& k) {
      return a.count(k) != 0;
    };
    bool sameManifests = true;
    for (const auto& kv : first)
      if (endsWith(kv.first, "/manifest")) sameManifests = sameManifests && has(attrs, kv.first);
    for (const auto& kv : attrs)
      if (endsWith(kv.first, "/manifest")) sameManifests = sameManifests && has(first, kv.first);
    if (others(attrs) != others(first) || !sameManifests) {
      *error = "'" + tiles[i] + "' and '" + tiles[0] +
               "' have different ID mattes (their cryptomatte attributes differ)";
      return false;
    }
  }
  merged->clear();
  for (const auto& kv : manifests) (*merged)[kv.first] = crypto::manifestJson(kv.second);
  return true;
}

}  // namespace

bool mergeTiles(const std::string& output, const std::vector<std::string>& tiles,
                std::string* error, size_t bandBytes) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (tiles.empty()) return fail("no tiles to merge");
  if (OIIO::Strutil::lower(OIIO::Filesystem::extension(output)) != ".exr")
    return fail("'" + output + "': the merged image must be an .exr file");

  // Headers first: nothing is written unless every tile fits.
  std::vector<OIIO::ImageSpec> specs;
  std::vector<TileWindow> windows;
  for (const std::string& path : tiles) {
    // As for textures: a pipe or a device would be read without end, a
    // damaged EXR header have the library allocate what it declares.
    const std::string refused = refusedImageFile(path);
    if (!refused.empty()) return fail("cannot read tile '" + path + "': " + refused);
    auto in = OIIO::ImageInput::open(path);
    if (!in) return fail("cannot read tile '" + path + "': " + OIIO::geterror());
    const OIIO::ImageSpec& spec = in->spec();
    if (spec.deep || spec.depth != 1 || spec.z != 0)
      return fail("tile '" + path + "': deep or volume images cannot be merged");
    // An interrupted render holds only the buckets it finished.
    if (spec.get_int_attribute("ombrix:interrupted", 0) != 0)
      return fail("tile '" + path + "' is an interrupted render (ombrix:interrupted in its "
                  "header); render it again");
    specs.push_back(spec);
    TileWindow w;
    w.x = spec.x;
    w.y = spec.y;
    w.width = spec.width;
    w.height = spec.height;
    windows.push_back(w);
    in->close();
  }
  const OIIO::ImageSpec& first = specs[0];
  TileWindow display;
  display.x = first.full_x;
  display.y = first.full_y;
  display.width = first.full_width;
  display.height = first.full_height;
  for (size_t i = 1; i < specs.size(); ++i) {
    const OIIO::ImageSpec& s = specs[i];
    const std::string pair = "'" + tiles[i] + "' and '" + tiles[0] + "'";
    if (s.full_x != first.full_x || s.full_y != first.full_y ||
        s.full_width != first.full_width || s.full_height != first.full_height) {
      TileWindow d{s.full_x, s.full_y, s.full_width, s.full_height};
      return fail(pair + " are parts of different images (full image " + windowText(d) +
                  " against " + windowText(display) + ")");
    }
    if (s.channelnames != first.channelnames)
      return fail(pair + " have different channels (" + channelText(s) + " against " +
                  channelText(first) + ")");
    if (s.format != first.format || s.channelformats != first.channelformats)
      return fail(pair + " store their pixels differently (" + formatText(s) + " against " +
                  formatText(first) + ")");
  }
  const std::string cover = tileCoverError(display, windows, tiles);
  if (!cover.empty()) return fail(cover);
  std::map<std::string, std::string> manifests;
  {
    std::string why;
    if (!mergeManifests(specs, tiles, &manifests, &why)) return fail(why);
  }

  OIIO::ImageSpec spec = first;
  spec.x = display.x;
  spec.y = display.y;
  spec.width = display.width;
  spec.height = display.height;
  spec.tile_width = spec.tile_height = spec.tile_depth = 0;
  // The header is the first tile's, but the image took all the tiles' time.
  float seconds = 0.0f;
  bool timed = true;
  for (const OIIO::ImageSpec& s : specs) {
    const OIIO::ParamValue* p = s.find_attribute("ombrix:render_time", OIIO::TypeDesc::FLOAT);
    timed = timed && p;
    if (p) seconds += p->get_float();
  }
  if (timed) spec.attribute("ombrix:render_time", seconds);
  for (const auto& kv : manifests) spec.attribute(kv.first, kv.second);
  const size_t pixelBytes = first.pixel_bytes(true);
  const size_t rowBytes = pixelBytes * static_cast<size_t>(display.width);
  if (rowBytes > (size_t(1) << 30))
    return fail("the full image is " + std::to_string(display.width) + " pixels of " +
                std::to_string(pixelBytes) + " bytes wide: over 1 GiB a row");
  // Rows of about bandBytes, and at least 16 where they fit in four times
  // that, so that compressed files are read in whole chunks.
  size_t rowsFit = std::max<size_t>(1, bandBytes / std::max<size_t>(1, rowBytes));
  if (rowsFit < 16 && rowBytes * 16 <= 4 * std::max(bandBytes, size_t(64) << 20)) rowsFit = 16;
  const int bandRows =
      static_cast<int>(std::min<size_t>(static_cast<size_t>(display.height), rowsFit));

  auto out = OIIO::ImageOutput::create(output);
  if (!out) return fail("cannot write '" + output + "': " + OIIO::geterror());
  // Written through the temporary's descriptor, never by a name.
  OutputFile file;
  std::string why;
  if (!file.create(output, &why)) return fail("cannot write '" + output + "': " + why);
  CheckedFile proxy(file.fd(), file.temporaryPath());
  OIIO::Filesystem::IOProxy* io = &proxy;
  spec.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &io);
  auto writeError = [&] {
    const std::string e = proxy.good() ? out->geterror() : proxy.why();
    return "cannot write '" + output + "': " + (e.empty() ? std::string("unknown error") : e);
  };
  if (!out->open(file.temporaryPath(), spec)) return fail(writeError());
  auto abandon = [&](const std::string& reason) {
    out->close();
    out.reset();
    file.discard();
    return fail(reason);
  };

  std::vector<unsigned char> band(rowBytes * static_cast<size_t>(bandRows));
  std::vector<unsigned char> rows;
  std::map<size_t, std::unique_ptr<OIIO::ImageInput>> open;  // the tiles that reach the band
  for (int b0 = display.y; b0 < display.y + display.height; b0 += bandRows) {
    const int b1 = std::min(display.y + display.height, b0 + bandRows);
    for (size_t i = 0; i < windows.size(); ++i) {
      const TileWindow& w = windows[i];
      const int y0 = std::max(b0, w.y), y1 = std::min(b1, w.y + w.height);
      if (y0 >= y1) continue;
      std::unique_ptr<OIIO::ImageInput>& in = open[i];
      if (!in) {
        in = OIIO::ImageInput::open(tiles[i]);
        if (!in) return abandon("cannot read tile '" + tiles[i] + "': " + OIIO::geterror());
      }
      const size_t tileRow = pixelBytes * static_cast<size_t>(w.width);
      rows.resize(tileRow * static_cast<size_t>(y1 - y0));
      if (!in->read_scanlines(0, 0, y0, y1, 0, 0, first.nchannels, OIIO::TypeDesc::UNKNOWN,
                              rows.data()))
        return abandon("cannot read tile '" + tiles[i] + "': " + in->geterror());
      for (int y = y0; y < y1; ++y)
        std::memcpy(&band[static_cast<size_t>(y - b0) * rowBytes +
                          static_cast<size_t>(w.x - display.x) * pixelBytes],
                    &rows[static_cast<size_t>(y - y0) * tileRow], tileRow);
      if (w.y + w.height <= b1) open.erase(i);  // done with this tile
    }
    if (!out->write_scanlines(b0, b1, 0, OIIO::TypeDesc::UNKNOWN, band.data()) || !proxy.good())
      return abandon(writeError());
  }
  open.clear();
  if (!out->close() || !proxy.good()) return abandon(writeError());
  out.reset();
  if (!file.commit(&why)) return fail("cannot write '" + output + "': " + why);
  return true;
}

}  // namespace host

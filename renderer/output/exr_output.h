// EXR files written with OpenEXR, straight from the image's planes and in
// bands of rows as they come, so that no interleaved copy of the image is
// ever made and a render that streams its rows never holds them all.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "textures/image_io.h"

namespace host {

struct Image;  // render_host.h

struct ExrLayout {
  int fullWidth = 0, fullHeight = 0;  // the display window, from (0, 0)
  int x = 0, y = 0, width = 0, height = 0;  // the data window
  std::vector<std::string> channels;  // output channels, written as NAME.R, NAME.G, NAME.B
  // The renderer's own outputs by Image::Layer name; their channels follow.
  struct Layer {
    std::string name;
    std::vector<std::string> channelNames;
    bool exact = false;  // 32-bit float whatever `half` says
  };
  std::vector<Layer> layers;
  bool half = false;                  // half floats, alpha too
  std::string compression = "zip";    // one of exrCompressions()
  std::vector<imageio::Attribute> attributes;  // under OpenEXR's names
  std::vector<std::pair<std::string, std::string>> strings;  // further string attributes
};

class ExrFile {
 public:
  // Writes the file for the layout to the descriptor `fd` (open for
  // writing and reading, and left open), `name` its name for messages;
  // null with the reason in `error`.
  static std::unique_ptr<ExrFile> create(int fd, const std::string& name, const ExrLayout& layout,
                                         std::string* error);
  ~ExrFile();
  // The next rows of the data window, top first: `rows` holds whole rows of
  // it and the layout's channels by name.
  bool write(const Image& rows, std::string* error);
  // The rows not written yet, empty (black, alpha 0): the blocks that the
  // last rows written share are finished, and every block after them is
  // the same, compressed once.
  bool writeEmptyRest(std::string* error);
  // Writes the rest of the file (every row must have been written).
  bool close(std::string* error);

 private:
  struct Impl;
  explicit ExrFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Overwrites the value of the fixed-size attribute `name` of type `type`
// ("float", "int") in the header of the EXR file open at `fd`; false, with
// the reason, when the file has no such attribute of that size.
bool patchExrAttribute(int fd, const std::string& name, const std::string& type,
                       const void* value, size_t size, std::string* error);

}  // namespace host

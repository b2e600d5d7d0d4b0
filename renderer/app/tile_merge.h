// Pasting the tiles of a region-split render into one image file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace host {

// Pastes image files of regions of one image into `output` (an EXR), pixel
// data copied as stored. The tiles must share display window, channel names
// and pixel formats and cover the display window once; otherwise false with
// the reason in `error`, and nothing is written. The output is whole or
// absent. It is written in bands of rows of about `bandBytes`.
bool mergeTiles(const std::string& output, const std::vector<std::string>& tiles,
                std::string* error, size_t bandBytes = size_t(64) << 20);

}  // namespace host

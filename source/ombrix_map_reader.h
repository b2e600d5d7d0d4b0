// ombrix_map_reader: how a shape's light-map path is composed from the
// node's parameters, kept apart so that tests can call it directly.
#pragma once

#include <string>

namespace ombrix {

// The parts of every light-map path that do not depend on the shape: the
// path of a shape is stem + shape name + suffix.
struct LightmapNaming {
  std::string stem;    // map_directory + file_prefix + "_"
  std::string suffix;  // "." + file_extension

  std::string pathFor(const char* shapeName) const {
    return stem + (shapeName ? shapeName : "") + suffix;
  }
};

// The directory is used as given: it carries its own trailing separator and
// nothing is inserted, trimmed or normalised. Null parameters read as empty.
inline LightmapNaming lightmapNaming(const char* directory, const char* prefix,
                                     const char* extension) {
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  return {text(directory) + text(prefix) + "_", "." + text(extension)};
}

}  // namespace ombrix

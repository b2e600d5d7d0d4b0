// Checks made before a file from outside is opened: that it is a regular
// file, and that an OpenEXR file's header does not declare more than the
// file holds. Every reader of scenes, meshes, textures and merged tiles
// makes them, so that none blocks on, reads without end from or allocates
// for what a damaged or hostile file declares.
#pragma once

#include <string>

#include "render_api.h"

namespace host {

// Empty when `path` names a regular file (following links), else why not:
// "no such file", "it is a directory", "it is not a regular file" (a device,
// a socket, a pipe), so that scene, mesh and texture readers never block on
// or read without end from something that is not a file.
AI_API std::string notARegularFile(const std::string& path);

// Empty unless `path` is an OpenEXR file whose header declares more than the
// file can hold: an attribute larger than the bytes that follow it, a data
// window whose table of pixel blocks alone would be larger than the file,
// or a data or display window of more than a million pixels a side. The
// image library would allocate such sizes before it finds the file short;
// this check reads the header only.
AI_API std::string damagedExrHeader(const std::string& path);

// Both checks, in that order: empty when `path` may be handed to the image
// library.
AI_API std::string refusedImageFile(const std::string& path);

}  // namespace host

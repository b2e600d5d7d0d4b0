// One run of each fuzzing harness: the renderer takes bytes as a scene, an
// OBJ mesh or a texture file, loads them with the plug-in and renders a
// tiny image. The same functions replay saved inputs in the test suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

// Silences the renderer's messages and keeps the plug-in `plugin` (empty:
// lib/ombrix_shaders.so beside the program's bin/) loaded for the life of
// the process; called once before the first run.
void initialize(const std::string& plugin);

// Scene text through loadSceneString, then a render of at most 8 x 8 pixels
// with small sample counts and ray depths. "@tiles/" in the text is a
// folder of texture tile sets written by initialize: tex.<UDIM>.png (tiles
// 1001, 1002, 1011), tex_<uvtile>.exr (u0_v0, u1_v1), tex.<UDIM>.tif
// (1001), and the sets bad, pipe and zero (.<UDIM>.exr), each with one good
// tile and one that is a damaged EXR, a pipe or /dev/zero.
void runScene(const uint8_t* data, size_t size);

// An OBJ file baked through the bake camera, then seen by a camera.
void runObj(const uint8_t* data, size_t size);

// A texture file looked up by an image node. The first byte chooses the
// extension the file is given (its value modulo 6) and how it is named (the
// value divided by 6): 0, a plain name, the rest of the input the file;
// otherwise a tile set, of <UDIM>, <uvtile> or <U>_<V> tiles in turn, the
// second byte choosing its tiles (see runTexture) and the rest the file.
void runTexture(const uint8_t* data, size_t size);

}  // namespace fuzzing

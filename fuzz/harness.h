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
// with small sample counts and ray depths.
void runScene(const uint8_t* data, size_t size);

// An OBJ file baked through the bake camera, then seen by a camera.
void runObj(const uint8_t* data, size_t size);

// A texture file looked up by an image node. The first byte chooses the
// extension the file is given; the rest is the file.
void runTexture(const uint8_t* data, size_t size);

}  // namespace fuzzing

// The render settings: every option that the renderer reads, read from the
// options node in one place, with the defaults that the node type declares
// (and `--info options` lists) and the bounds that keep a hostile scene
// within what the renderer can run.
#pragma once

#include <string>

#include "render_api.h"

namespace host {

constexpr int kMaxRayDepth = 255;     // bounce counters are 8-bit
constexpr int kMaxAASamples = 64;     // per axis: 4096 camera samples a pixel
constexpr int kMaxSampleCount = 32;   // per axis, GI and light samples: 1024 rays a hit
constexpr int kMaxBucketSize = 1024;  // pixels per side

enum class PixelFilter { Box, Gaussian };

struct RenderSettings {
  int xres = 320, yres = 240;
  int region[4] = {-1, -1, -1, -1};  // min x, min y, max x, max y, inclusive; -1: all
  int aaSamples = 1;                 // per axis, at least 1
  int aaSeed = 0;
  int threads = 0;                   // 0: all
  int bucketSize = 32;
  PixelFilter filter = PixelFilter::Box;
  float filterWidth = 2.0f;          // pixels, positive and finite
  int giDiffuseDepth = 1, giGlossyDepth = 1, giReflectionDepth = 2, giRefractionDepth = 2;
  unsigned totalDepth = 10;
  int giDiffuseSamples = 2, giGlossySamples = 2, giRefractionSamples = 2;
  bool preserveSceneData = false;
  float sssSampleSpacing = 0.1f;
  bool abortOnError = true;
  std::string textureSearchpath, proceduralSearchpath;
  AtNode* background = nullptr;
  int cryptomatteDepth = 6;          // IDs per pixel of an ID matte; bounded where it is used
  // The colour config (empty: $OCIO, else the built-in spaces), and the
  // display and view of 8-bit outputs (empty: the config's defaults).
  std::string colorConfig, outputDisplay, outputView;
};

// The settings of `options` (null: the defaults), defaulted and bounded.
// Reads only: the warnings and the limits written back are boundOptions'.
RenderSettings readSettings(const AtNode* options);

// Brings the options node's depths, sample counts and bucket size within the
// limits above, with a warning naming each option changed; warns of an
// AA_samples below 1 and a filter width that is not positive, which
// readSettings replaces.
void boundOptions(AtNode* options);

// The options of the current universe (null without one).
const AtNode* currentOptions();

}  // namespace host

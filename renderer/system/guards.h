// Limits that keep hostile scenes, meshes and textures from crashing the
// renderer or exhausting the machine: the stack that nested rays and shader
// links may use, the numeric range of rays, the files that may be opened and
// the bounds of render options.
#pragma once

#include <cmath>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "file_checks.h"
#include "render_api.h"

namespace host {

// ---- stack ------------------------------------------------------------------------------
// Rays nest (a shader traces, the trace shades) and so do shader links, and
// the scene decides how deep. Before each level the renderer asks whether
// enough stack is left for one more; when it is not, the level is not run
// and the place is recorded, so that the render fails with an error instead
// of dying of a signal.

// Stack size given to render threads.
constexpr size_t kRenderThreadStack = size_t(64) << 20;

// Sets the stack size of worker threads for the rest of the process; called
// before the first worker thread starts (ray tracing device, render arena).
void reserveRenderThreadStacks();

// Runs `work` on a thread with a stack of kRenderThreadStack bytes: the
// calling thread when its own is as large, else a thread started for it.
void runWithRenderStack(const std::function<void()>& work);

// True when the calling thread has less than a safe reserve of stack left.
bool stackNearlyExhausted();

// Records that a level was refused for lack of stack, at `what` (a node name
// or a kind of ray). The first record of a render is kept.
void noteStackExhausted(const std::string& what);

// The record since the last call, and clears it; false when there is none.
bool takeStackExhaustion(std::string* what);

// ---- numbers ----------------------------------------------------------------------------
// Embree's rays must stay within about ±1.8e18 in every coordinate; the
// renderer traces none that start farther out than this.
constexpr float kMaxRayCoordinate = 1e18f;

inline bool withinRayRange(const AtVector& p) {
  return std::fabs(p.x) <= kMaxRayCoordinate && std::fabs(p.y) <= kMaxRayCoordinate &&
         std::fabs(p.z) <= kMaxRayCoordinate;
}

// A float or double as an int, saturated at the ends of the range; NaN gives
// 0 (a plain conversion of a value out of range is undefined).
inline int saturatedInt(double v) {
  if (!(v == v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

// The same for 64-bit cell indices, saturated at ±2^62 so that a neighbour's
// index (one more or less) cannot overflow either.
inline int64_t saturatedInt64(double v) {
  constexpr double kEnd = 4611686018427387904.0;  // 2^62
  if (!(v == v)) return 0;
  if (v >= kEnd) return int64_t(1) << 62;
  if (v <= -kEnd) return -(int64_t(1) << 62);
  return static_cast<int64_t>(v);
}

// ---- files ------------------------------------------------------------------------------
// notARegularFile, damagedExrHeader and refusedImageFile: file_checks.h.

// ---- options ----------------------------------------------------------------------------
constexpr int kMaxRayDepth = 255;     // bounce counters are 8-bit
constexpr int kMaxAASamples = 64;     // per axis: 4096 camera samples a pixel
constexpr int kMaxSampleCount = 32;   // per axis, GI and light samples: 1024 rays a hit
constexpr int kMaxBucketSize = 1024;  // pixels per side

// Brings the options node's depths, sample counts and bucket size within the
// limits above, with a warning naming each option changed.
void boundOptions(AtNode* options);

}  // namespace host

// Stratified, jittered 2D samples for shaders and for the renderer's own
// integrators, with seeds taken from the shading point so that a render is
// the same whatever thread shades which pixel.
//
// Sample counts: a sampler of n samples per axis yields n × n samples at the
// hits of camera rays (recursion level 0) and a single sample at every
// deeper hit. A camera hit therefore branches into n × n rays at most and
// each hit below it into one, so the work grows linearly with depth.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "render_api.h"

struct AtSampler {
  int perAxis;  // samples per axis at camera-ray hits, 0 for none
  int ndim;     // values written per sample
};

struct AtSamplerIterator {
  uint64_t seed;
  int strata;  // cells per axis; 1 on deeper rays
  int count;   // samples this iterator yields
  int next;    // samples handed out so far
  int ndim;
};

namespace host {

constexpr int kMaxSamplesPerAxis = 4096;  // keeps n × n within an int
constexpr int kMaxSampleDims = 64;

// The finaliser of SplitMix64: a bijective mix with good avalanche.
inline uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline uint64_t hashCombine(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return mix64(h);
}

inline uint64_t floatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// A double in [0, 1) from the top 53 bits.
inline double unitDouble(uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }

// The largest double below 1: (i + jitter) / n may round up to 1 otherwise.
constexpr double kOneMinusEpsilon = 0x1.fffffffffffffp-1;

// A sample in [0, 1) handed on as a float: the conversion alone may round
// a value just below 1 up to 1, which callbacks are promised never to get.
inline float sampleAsFloat(double x) {
  return std::fmin(static_cast<float>(x), 0x1.fffffep-1f);
}

// Seed of one sampling call at a shading point: the render's AA_seed, the
// pixel, the camera sample's screen position, the recursion level, the ray
// direction, the point itself and the number of the call at this point.
// Nothing in it depends on the thread or on the order in which pixels are
// rendered. AA_seed 0 leaves the seed as it has always been, so that
// existing images stay as they were.
inline uint64_t globalsSeed(const AtShaderGlobals& sg, uint64_t call, int renderSeed = 0) {
  uint64_t h = 0x51ED270B27A4C3F1ull;
  if (renderSeed != 0) h = hashCombine(h, static_cast<uint32_t>(renderSeed));
  h = hashCombine(h, static_cast<uint32_t>(sg.x) | (static_cast<uint64_t>(static_cast<uint32_t>(sg.y)) << 32));
  h = hashCombine(h, floatBits(sg.sx) | (floatBits(sg.sy) << 32));
  h = hashCombine(h, sg.Rr);
  h = hashCombine(h, floatBits(sg.Rd.x) | (floatBits(sg.Rd.y) << 32));
  h = hashCombine(h, floatBits(sg.Rd.z) | (floatBits(sg.P.x) << 32));
  h = hashCombine(h, floatBits(sg.P.y) | (floatBits(sg.P.z) << 32));
  return hashCombine(h, call);
}

// Samples yielded for `perAxis` samples per axis at recursion level `depth`.
inline int samplesAtDepth(int perAxis, unsigned depth) {
  if (perAxis <= 0) return 0;
  if (perAxis > kMaxSamplesPerAxis) perAxis = kMaxSamplesPerAxis;
  return depth == 0 ? perAxis * perAxis : 1;
}

// Sample `index` of `strata` × `strata` jittered cells (row by row), in
// [0, 1)².
inline void stratifiedSample(uint64_t seed, int index, int strata, double* x, double* y) {
  const uint64_t h = hashCombine(seed, static_cast<uint64_t>(index));
  const double jx = unitDouble(h), jy = unitDouble(mix64(h ^ 0xD6E8FEB86659FD93ull));
  const double inv = 1.0 / strata;
  const double sx = (index % strata + jx) * inv, sy = (index / strata + jy) * inv;
  *x = sx < kOneMinusEpsilon ? sx : kOneMinusEpsilon;
  *y = sy < kOneMinusEpsilon ? sy : kOneMinusEpsilon;
}

// The same for the renderer's own integrators, in single precision from one
// hash: cell (i, j) of `strata` × `strata`, sample number `index`.
inline void stratifiedSampleF(uint64_t seed, int index, int i, int j, float invStrata, float* x,
                              float* y) {
  const uint64_t h = hashCombine(seed, static_cast<uint64_t>(index));
  constexpr float k24 = 1.0f / 16777216.0f, kBelowOne = 0x1.fffffep-1f;
  const float jx = static_cast<float>(h >> 40) * k24;
  const float jy = static_cast<float>((h >> 8) & 0xFFFFFFu) * k24;
  // Never NaN: a compare does what fmin would, without its call.
  const float sx = (static_cast<float>(i) + jx) * invStrata;
  const float sy = (static_cast<float>(j) + jy) * invStrata;
  *x = sx < kBelowOne ? sx : kBelowOne;
  *y = sy < kBelowOne ? sy : kBelowOne;
}

// The next seed for a sampling call at `sg` (advances the point's call
// counter; a point without a context always gets call 0).
uint64_t nextSamplingSeed(const AtShaderGlobals* sg);

// An iterator over `perAxis` samples per axis for the point `sg`.
void initSamplerIterator(AtSamplerIterator* it, int perAxis, int ndim, const AtShaderGlobals* sg);

}  // namespace host

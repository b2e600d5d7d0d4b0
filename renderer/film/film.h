// The film: the camera samples that reach a bucket's pixels, added up under
// the pixel filter and resolved into the output planes. Both filters go
// through it; the sums of each pixel run in the order its samples arrive, so
// that a pixel's value does not depend on the bucket or thread it falls to.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "film/builtin_outputs.h"

namespace host {

// Where resolved pixels go: the planes of a rectangle of the full image (the
// whole region, or a band of its rows), with a plane for each registered
// channel that is kept and none for the others.
struct PixelPlanes {
  float* rgba = nullptr;
  std::vector<float*> channels;  // per registered channel; null: not kept
  int x0 = 0, y0 = 0;            // the rectangle's top left pixel
  size_t width = 0;
  BuiltinPlanes builtin;         // the planes of the renderer's own outputs
  size_t index(int x, int y) const {
    return static_cast<size_t>(y - y0) * width + static_cast<size_t>(x - x0);
  }
};

// Smooth bell that falls to zero at the edge of the support.
inline float gaussianWeight(float d2, float r2) {
  if (d2 >= r2) return 0.0f;
  return std::exp(-2.0f * d2 / r2) - 0.1353352832366127f;  // minus exp(-2)
}

// The pixel filter: a box (each sample counts in its own pixel only) or a
// gaussian of `radius` pixels, whose samples reach `margin` pixels around
// the pixel they are taken in.
struct PixelFilterShape {
  bool gaussian = false;
  float radius = 0.5f;
  int margin = 0;
};

// The sums of one bucket's pixels. One per thread, reused from bucket to
// bucket: begin() clears it for the next.
class Film {
 public:
  // The bucket [x0, x1) x [y0, y1); samples carry `nch` RGB channels after
  // the beauty's RGBA, and with `builtins` (null: none) the record of what
  // each sample met, for the renderer's own outputs.
  void begin(const PixelFilterShape& filter, int x0, int y0, int x1, int y1, size_t nch,
             const BuiltinOutputs* builtins = nullptr);
  // Values per sample: RGBA, then 3 per channel.
  size_t stride() const { return stride_; }
  // A sample taken in pixel (px, py) at film position (fx, fy), in pixels;
  // `record` is its record when the film has built-in outputs.
  void add(int px, int py, float fx, float fy, const float* values,
           const SampleRecord* record = nullptr) {
    if (!filter_.gaussian) {
      if (px < x0_ || px >= x1_ || py < y0_ || py >= y1_) return;
      const size_t q = pixel(px, py);
      float* a = &sums_[q * stride_];
      if (stride_ == 4) {  // colour and alpha alone, the common case
        a[0] += values[0];
        a[1] += values[1];
        a[2] += values[2];
        a[3] += values[3];
      } else {
        for (size_t k = 0; k < stride_; ++k) a[k] += values[k];
      }
      weights_[q] += 1.0f;
      if (builtins_ && record) extras_[q].add(*builtins_, *record, 1.0f, true);
      return;
    }
    splat(px, py, fx, fy, values, record);
  }
  // Writes every pixel of the bucket to `out`: its sums over its weight,
  // black with alpha 0 where no sample reached it, and the built-in outputs.
  void resolve(const PixelPlanes& out);

 private:
  size_t pixel(int x, int y) const {
    return static_cast<size_t>(y - y0_) * static_cast<size_t>(x1_ - x0_) +
           static_cast<size_t>(x - x0_);
  }
  void splat(int px, int py, float fx, float fy, const float* values, const SampleRecord* record);

  PixelFilterShape filter_;
  int x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
  size_t nch_ = 0, stride_ = 4;
  std::vector<float> sums_, weights_;
  const BuiltinOutputs* builtins_ = nullptr;
  std::vector<BuiltinPixel> extras_;  // per pixel with built-in outputs; kept for reuse
};

}  // namespace host

/*
 * Accumulates filter-weighted samples for one bucket and divides by the summed weights at the end.
 * begin() sizes and clears the sums, samples then arrive through add(), which hands gaussian ones
 * to splat(), and resolve() writes the planes. Built-in outputs run alongside in extras_, one
 * entry per pixel under the same index as the sums.
 */
#include "film/film.h"

#include <algorithm>

namespace host {

void Film::begin(const PixelFilterShape& filter, int x0, int y0, int x1, int y1, size_t nch,
                 const BuiltinOutputs* builtins) {
  filter_ = filter;
  x0_ = x0;
  y0_ = y0;
  x1_ = x1;
  y1_ = y1;
  nch_ = nch;
  stride_ = 4 + 3 * nch;
  const size_t n = static_cast<size_t>(x1 - x0) * static_cast<size_t>(y1 - y0);
  sums_.assign(n * stride_, 0.0f);
  weights_.assign(n, 0.0f);
  builtins_ = builtins;
  if (builtins_) {
    // Only grows, so it may be larger than the bucket; the first n entries are cleared of the
    // previous bucket's samples.
    if (extras_.size() < n) extras_.resize(n);
    for (size_t q = 0; q < n; ++q) extras_[q].clear();
  }
}

void Film::splat(int px, int py, float fx, float fy, const float* values,
                 const SampleRecord* record) {
  const float r2 = filter_.radius * filter_.radius;
  const int m = filter_.margin;
  // Clipped to the bucket, so a sample taken just outside it still reaches the border pixels
  // within its margin.
  const int qy0 = std::max(y0_, py - m), qy1 = std::min(y1_, py + m + 1);
  const int qx0 = std::max(x0_, px - m), qx1 = std::min(x1_, px + m + 1);
  for (int qy = qy0; qy < qy1; ++qy) {
    for (int qx = qx0; qx < qx1; ++qx) {
      const float dx = fx - (static_cast<float>(qx) + 0.5f);
      const float dy = fy - (static_cast<float>(qy) + 0.5f);
      const float w = gaussianWeight(dx * dx + dy * dy, r2);
      if (!(w > 0.0f)) continue;
      const size_t q = pixel(qx, qy);
      float* a = &sums_[q * stride_];
      for (size_t k = 0; k < stride_; ++k) a[k] += w * values[k];
      weights_[q] += w;
      if (builtins_ && record) extras_[q].add(*builtins_, *record, w, qx == px && qy == py);
    }
  }
}

void Film::resolve(const PixelPlanes& out) {
  for (int y = y0_; y < y1_; ++y) {
    for (int x = x0_; x < x1_; ++x) {
      const size_t q = pixel(x, y);
      // Zero weight gives a factor of 0, which avoids a division by zero.
      const float inv = weights_[q] > 0.0f ? 1.0f / weights_[q] : 0.0f;
      const float* a = &sums_[q * stride_];
      const size_t p = out.index(x, y);
      for (int k = 0; k < 4; ++k) out.rgba[p * 4 + k] = a[k] * inv;
      for (size_t c = 0; c < nch_; ++c)
        if (float* const ch = out.channels[c])
          for (int k = 0; k < 3; ++k) ch[p * 3 + k] = a[4 + 3 * c + k] * inv;
      if (builtins_) extras_[q].resolve(*builtins_, inv, out.builtin, p);
    }
  }
}

}  // namespace host

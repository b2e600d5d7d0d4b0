// solid_texture_blur: where one sample of the blur disc lands, kept apart so
// that tests can call it directly.
#pragma once

#include <cmath>

namespace ombrix {

struct DiscOffset {
  float a, b;  // along the first and second axis of the disc's plane
};

// Maps a point (s0, s1) of the unit square to a uniformly spread point of the
// disc of the given radius: the square root of s0 as the distance keeps equal
// areas equally likely.
inline DiscOffset blurDiscOffset(double s0, double s1, float radius) {
  const float r = static_cast<float>(std::sqrt(s0));
  const float theta = static_cast<float>(6.283185307179586476925 * s1);
  return {radius * r * std::cos(theta), radius * r * std::sin(theta)};
}

}  // namespace ombrix

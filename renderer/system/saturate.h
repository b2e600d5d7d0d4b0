// Conversions of untrusted floating-point values to integers, saturated at
// the ends of the range.
#pragma once

#include <climits>
#include <cstdint>

namespace host {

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

}  // namespace host

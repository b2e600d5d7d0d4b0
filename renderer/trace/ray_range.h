// The numeric range of traced rays.
#pragma once

#include <cmath>

#include "render_api.h"

namespace host {

// Embree's rays must stay within about ±1.8e18 in every coordinate; the
// renderer traces none that start farther out than this.
constexpr float kMaxRayCoordinate = 1e18f;

inline bool withinRayRange(const AtVector& p) {
  return std::fabs(p.x) <= kMaxRayCoordinate && std::fabs(p.y) <= kMaxRayCoordinate &&
         std::fabs(p.z) <= kMaxRayCoordinate;
}

}  // namespace host

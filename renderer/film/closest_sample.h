// The closest-sample filter of the depth, normal and position outputs: of a
// pixel's samples, the one whose surface lies nearest the camera gives all
// three, so that values are never blended across an edge. A pixel whose
// samples all miss keeps depth +infinity and a zero normal and position.
#pragma once

#include <limits>

#include "render_api.h"

namespace host {

class ClosestSample {
 public:
  void clear() {
    z_ = std::numeric_limits<float>::infinity();
    N_ = AtVector{0.0f, 0.0f, 0.0f};
    P_ = AtPoint{0.0f, 0.0f, 0.0f};
  }
  // A sample's surface at depth z; the first of equal depths stays.
  void add(float z, const AtVector& N, const AtPoint& P) {
    if (!(z < z_)) return;
    z_ = z;
    N_ = N;
    P_ = P;
  }
  float z() const { return z_; }
  const AtVector& N() const { return N_; }
  const AtPoint& P() const { return P_; }

 private:
  float z_ = std::numeric_limits<float>::infinity();
  AtVector N_{0.0f, 0.0f, 0.0f};
  AtPoint P_{0.0f, 0.0f, 0.0f};
};

}  // namespace host

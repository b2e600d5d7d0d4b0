// What a camera sample records for the renderer's own outputs (depth,
// normal, position, ID mattes) as its ray goes through the scene: the first
// surface that stops any of its light, and every surface with the alpha it
// adds to the sample. The render hands a record to the tracing of a camera
// ray (traceRayOn); rays traced from shading points never see it.
#pragma once

#include "render_api.h"

namespace host {

struct SampleRecord {
  static constexpr int kMaxHits = 32;  // surfaces kept per sample; the rest are passed over
  struct Hit {
    unsigned geomID;
    float coverage;  // the alpha the surface adds to the sample
  };
  float weight = 1.0f;  // the camera's weight of the sample
  bool surface = false;  // whether a surface was recorded below
  double distance = 0.0;  // along the ray, to that surface
  AtPoint P{0.0f, 0.0f, 0.0f};
  AtVector N{0.0f, 0.0f, 0.0f};
  int hits = 0;
  Hit hit[kMaxHits];

  void clear() {
    weight = 1.0f;
    surface = false;
    hits = 0;
  }
  // A surface the ray met: `opacity` its mean opacity, `coverage` the alpha
  // it adds; N its shading normal after shading.
  void add(unsigned geomID, float opacity, float coverage, double dist, const AtPoint& p,
           const AtVector& n) {
    if (!surface && opacity > 0.0f) {
      surface = true;
      distance = dist;
      P = p;
      N = n;
    }
    if (coverage > 0.0f && hits < kMaxHits) hit[hits++] = Hit{geomID, coverage};
  }
};

}  // namespace host

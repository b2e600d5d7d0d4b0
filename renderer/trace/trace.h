// The ray calls inside the renderer: camera and secondary rays, their first
// segments in batches, and shadow rays. Lights and subsurface scattering
// trace through these; this header knows nothing of lights.
#pragma once

#include <embree3/rtcore.h>

#include <cstddef>
#include <vector>

#include "render_api.h"
#include "trace/packets.h"

namespace host {

struct RenderContext;
struct ThreadState;
struct RayPacket;
struct SampleRecord;

// Traces a ray as AiTrace does. For camera rays, `aovs` (may be null)
// receives the composited values of the first `naovs` registered channels,
// three floats each. `hs` is the scene to trace (null: the current one),
// `tid` the render thread (-1: find out).
bool traceRay(const AtRay* ray, AtScrSample* sample, float* aovs, size_t naovs,
              const RenderContext* hs = nullptr, int tid = -1);
// The same on the calling thread's state `ts` (threadState()), for callers
// that hold it already.
// `first`, when not null, is the ray's first segment traced already: for a
// ray without a parent shading point as packFirstSegment set it up, for one
// with a parent point as packFirstSegments set it up. `record`, when not
// null, receives what a camera ray without a parent point meets.
bool traceRayOn(ThreadState& ts, const AtRay& ray, AtScrSample* sample, float* aovs,
                size_t naovs, const RenderContext* hs, int tid, const RTCRayHit* first = nullptr,
                SampleRecord* record = nullptr);

// Sets lane `lane` of `p` up as the first segment of the ray `ray`, one
// without a parent shading point (a camera ray), exactly as traceRayOn
// would trace it first; traced as a packet, the lane's hit is then the
// `first` that traceRayOn takes. False, leaving the lane alone, for a ray
// that traceRayOn would not trace either.
bool packFirstSegment(const RenderContext* hs, const AtRay& ray, RayPacket* p, int lane);

// Sets lanes 0 .. n-1 of `p` up as the first segments of `ray` (one with a
// parent shading point, or rays of a camera that differ in their direction
// only) along the directions dirs[0 .. n-1], each as
// traceRayOn would trace the ray along that direction: from its origin
// offset off the point's surface, along the unit direction, over its span,
// with its mask. A lane along which traceRayOn traces nothing is left
// alone (RayPacket::traced is false). Once the packet is traced, a lane's
// hit (RayPacket::get) goes to traceRayOn, with ray.dir = dirs[lane], as
// the ray's `first`.
void packFirstSegments(const AtRay& ray, const AtVector* dirs, int n, const RenderContext* hs,
                       RayPacket* p);

// The transmission along a shadow ray from `origin` to `target` (white when
// unblocked), after running the shaders of the non-opaque shapes it crosses;
// `psg` (may be null) is the shading point it leaves from.
AtRGB shadowTransmission(const AtPoint& origin, const AtPoint& target, const AtShaderGlobals* psg);

// A shadow ray as traced: from the offset origin along the unit `dir` up to
// `tmax`, just short of the target `dist` away from `from`.
struct ShadowRay {
  AtPoint from, origin;
  AtVector dir;
  float dist;
  double tmax;
};

// What a shadow ray's start depends on of the point it leaves.
struct ShadowSource {
  const AtShaderGlobals* psg;
  AtVector Ng, Ngf, Ro;
  double Rl;
  const AtNode* Op;
};

// The shadow rays of one point towards several targets (the samples of one
// light), traced up front: their test against opaque shapes goes through in
// packets, and transmission(i) then gives what shadowTransmission would
// give for target i, walking the non-opaque shapes along it (running their
// shaders) only when asked.
class ShadowBatch {
 public:
  // Traces the rays from `from` towards the wanted targets (the others are
  // white), for the point psg. A target may bring the unit direction and
  // the distance to it (dist > 0), when computed exactly as
  // (point - from) / |point - from| and |point - from|.
  struct Target {
    AtPoint point;
    AtVector dir;
    float dist;
    bool wanted;
  };
  // `converging`: the targets lie on one light of some size (or one
  // point), so that the rays leave in much the same direction and go
  // faster as packets; rays spread over the sky go faster one by one.
  void trace(const AtShaderGlobals* psg, const AtPoint& from, const Target* targets, size_t n,
             bool converging);
  // The transmission towards targets[i] of the last trace.
  AtRGB transmission(size_t i, const AtPoint& target, const AtShaderGlobals* psg) const;

 private:
  enum State : unsigned char { kNotWanted, kWhite, kBlack, kWalk };
  const RenderContext* hs_ = nullptr;
  ShadowSource source_{};
  AtPoint from_{};
  std::vector<ShadowRay> rays_;
  std::vector<State> state_;
};

}  // namespace host

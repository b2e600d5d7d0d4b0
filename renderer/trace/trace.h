// The ray calls inside the renderer: camera and secondary rays, their first
// segments in batches, and shadow rays. Lights and subsurface scattering
// trace through these; this header knows nothing of lights.
#pragma once

#include <embree3/rtcore.h>

#include <cstddef>

#include "render_api.h"
#include "trace/packets.h"

namespace host {

struct RenderContext;
struct ThreadState;

// Traces a ray as AiTrace does. For camera rays, `aovs` (may be null)
// receives the composited values of the first `naovs` registered channels,
// three floats each. `hs` is the scene to trace (null: the current one),
// `tid` the render thread (-1: find out).
bool traceRay(const AtRay* ray, AtScrSample* sample, float* aovs, size_t naovs,
              const RenderContext* hs = nullptr, int tid = -1);
// The same on the calling thread's state `ts` (threadState()), for callers
// that hold it already.
// `first`, when not null, is the ray's first segment traced already: for a
// ray without a parent shading point as intersectFirstSegments traced it,
// for one with a parent point as packFirstSegments set it up.
bool traceRayOn(ThreadState& ts, const AtRay& ray, AtScrSample* sample, float* aovs,
                size_t naovs, const RenderContext* hs, int tid, const RTCRayHit* first = nullptr);

// Intersects the first segments of `n` rays without a parent shading point
// (camera rays) in one tight loop, the same segments that traceRayOn would
// trace first: consecutive intersections then overlap in the processor
// rather than each waiting behind the shading of the one before. traced[i]
// tells on entry whether ray i is wanted, on return whether hits[i] holds
// its segment (a wanted ray that is not traced is one that traceRayOn
// would not trace either).
void intersectFirstSegments(const RenderContext* hs, const AtRay* rays, size_t n, RTCRayHit* hits,
                            bool* traced);

// Sets lanes 0 .. n-1 of `p` up as the first segments of `ray` (one with a
// parent shading point) along the directions dirs[0 .. n-1], each as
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

}  // namespace host

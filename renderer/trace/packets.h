// Rays in packets: up to 16 rays kept as a structure of arrays and traced
// through one call of the tracing kernel, at the widest packet this CPU
// runs natively (16, 8 or 4 lanes; a packet of 16 goes through as 1, 2 or
// 4 native packets). Hits come back lane by lane in the single-ray record,
// so the code that shades a hit does not care how it was traced.
//
// A lane's hit is the hit the single-ray call would find, except where a
// ray meets an edge or a vertex shared by two triangles exactly: either
// triangle is then a valid first hit, and the two kernels may pick
// differently.
#pragma once

#include <embree3/rtcore.h>

#include <cstdint>

#include "render_api.h"

namespace host {

constexpr int kPacketSize = 16;

// The native packet width of `device`: 16, 8 or 4, or 1 when it runs none.
// Asked once per device; cheap to call.
int nativePacketWidth(RTCDevice device);
// setPacketWidth (render_host.h) makes nativePacketWidth answer the width
// it was given whatever the CPU runs.
AI_API void setPacketWidth(int width);

// Lane `i` of a 16-wide ray record: a ray from `o` along `d` over
// [tnear, tfar] with `mask`, its id the lane.
inline void setLane(RTCRay16* r, int i, const AtPoint& o, const AtVector& d, float tnear,
                    float tfar, unsigned mask) {
  r->org_x[i] = o.x;
  r->org_y[i] = o.y;
  r->org_z[i] = o.z;
  r->tnear[i] = tnear;
  r->dir_x[i] = d.x;
  r->dir_y[i] = d.y;
  r->dir_z[i] = d.z;
  r->time[i] = 0.0f;
  r->tfar[i] = tfar;
  r->mask[i] = mask;
  r->id[i] = static_cast<unsigned>(i);
  r->flags[i] = 0;
}

// Which lanes of a packet are in use: lanes 0 .. n-1 at most; valid[i] is
// -1 for a lane to trace, 0 for one to leave alone.
struct alignas(64) PacketLanes {
  alignas(64) int valid[kPacketSize];
  int n = 0;

  void clear() {
    n = 0;
    for (int i = 0; i < kPacketSize; ++i) valid[i] = 0;
  }
  void use(int i) {
    valid[i] = -1;
    if (i >= n) n = i + 1;
  }
};

// 16 rays with their hits.
struct alignas(64) RayPacket : PacketLanes {
  RTCRayHit16 rh;

  // Sets lane `i` up as a ray from `o` along `d` over [tnear, tfar], and
  // marks it for tracing. `n` grows to cover it.
  void set(int i, const AtPoint& o, const AtVector& d, float tnear, float tfar, unsigned mask) {
    setLane(&rh.ray, i, o, d, tnear, tfar, mask);
    rh.hit.geomID[i] = RTC_INVALID_GEOMETRY_ID;
    rh.hit.primID[i] = RTC_INVALID_GEOMETRY_ID;
    rh.hit.instID[0][i] = RTC_INVALID_GEOMETRY_ID;
    use(i);
  }
  bool traced(int i) const { return valid[i] != 0; }
  bool hit(int i) const { return rh.hit.geomID[i] != RTC_INVALID_GEOMETRY_ID; }
  // Lane i as the single-ray record (ray and hit).
  void get(int i, RTCRayHit* out) const;
};

// Traces the lanes marked valid. `coherent`: rays that start close together
// and run nearly parallel (camera rays of neighbouring samples), which the
// kernel then traverses as one.
void intersectPacket(RTCScene scene, int width, bool coherent, RayPacket* p);

// 16 occlusion rays, lanes as in RayPacket; after occludedPacket,
// blocked(i) tells whether lane i met anything its mask admits.
struct alignas(64) ShadowPacket : PacketLanes {
  RTCRay16 ray;

  void set(int i, const AtPoint& o, const AtVector& d, float tnear, float tfar, unsigned mask) {
    setLane(&ray, i, o, d, tnear, tfar, mask);
    use(i);
  }
  // The kernel marks an occluded ray by setting its tfar to -infinity.
  bool blocked(int i) const { return valid[i] != 0 && !(ray.tfar[i] >= 0.0f); }
};

void occludedPacket(RTCScene scene, int width, bool coherent, ShadowPacket* p);

}  // namespace host

// Packets of rays through the native packet calls of the tracing kernel.
#include "trace/packets.h"

#include <atomic>
#include <mutex>

namespace host {

namespace {
// Zero means no override, which is why nativePacketWidth can test the loaded value as a condition.
std::atomic<int> g_widthOverride{0};
}  // namespace

// A width other than 16, 8, 4 or 1 clears the override: 12 is stored as 0 and the device decides
// again.
void setPacketWidth(int width) {
  g_widthOverride.store(width == 16 || width == 8 || width == 4 || width == 1 ? width : 0,
                        std::memory_order_relaxed);
}

int nativePacketWidth(RTCDevice device) {
  // A forced width wins before the device is looked at, even if the device lacks native support
  // for it; a forced 1 is nonzero and so counts too.
  if (const int forced = g_widthOverride.load(std::memory_order_relaxed)) return forced;
  // One device serves the process; its answer is kept with it.
  static std::atomic<RTCDevice> asked{nullptr};
  static std::atomic<int> width{1};
  // The acquire load pairs with the release store of the device below: a thread that sees its
  // device here also sees the width stored before it. A null device matches the initial state and
  // gets 1.
  if (asked.load(std::memory_order_acquire) == device) return width.load(std::memory_order_relaxed);
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  int w = 1;
  if (device) {
    // Asked from widest to narrowest, so the first supported width is the largest; with none
    // supported, w stays 1 and rays are traced singly.
    if (rtcGetDeviceProperty(device, RTC_DEVICE_PROPERTY_NATIVE_RAY16_SUPPORTED))
      w = 16;
    else if (rtcGetDeviceProperty(device, RTC_DEVICE_PROPERTY_NATIVE_RAY8_SUPPORTED))
      w = 8;
    else if (rtcGetDeviceProperty(device, RTC_DEVICE_PROPERTY_NATIVE_RAY4_SUPPORTED))
      w = 4;
  }
  // The width has to be stored before the device, or a reader on the path without the lock could
  // match the device and take a stale width.
  width.store(w, std::memory_order_relaxed);
  asked.store(device, std::memory_order_release);
  return w;
}

// Gathers lane i into a single-ray record, hit fields included, so what the packet holds in geomID
// reaches the kernel as its starting value. One instancing level is copied.
void RayPacket::get(int i, RTCRayHit* out) const {
  out->ray.org_x = rh.ray.org_x[i];
  out->ray.org_y = rh.ray.org_y[i];
  out->ray.org_z = rh.ray.org_z[i];
  out->ray.tnear = rh.ray.tnear[i];
  out->ray.dir_x = rh.ray.dir_x[i];
  out->ray.dir_y = rh.ray.dir_y[i];
  out->ray.dir_z = rh.ray.dir_z[i];
  out->ray.time = rh.ray.time[i];
  out->ray.tfar = rh.ray.tfar[i];
  out->ray.mask = rh.ray.mask[i];
  out->ray.id = rh.ray.id[i];
  out->ray.flags = rh.ray.flags[i];
  out->hit.Ng_x = rh.hit.Ng_x[i];
  out->hit.Ng_y = rh.hit.Ng_y[i];
  out->hit.Ng_z = rh.hit.Ng_z[i];
  out->hit.u = rh.hit.u[i];
  out->hit.v = rh.hit.v[i];
  out->hit.primID = rh.hit.primID[i];
  out->hit.geomID = rh.hit.geomID[i];
  out->hit.instID[0] = rh.hit.instID[0][i];
}

namespace {

// A packet of 16 goes through the narrower native calls a part at a time,
// copied lane by lane into the kernel's record of that width and back.
// Lane i of a 16-wide ray record into lane k of a narrower one.
template <class Small>
void copyRayLane(const RTCRay16& from, int i, Small* to, int k) {
  to->org_x[k] = from.org_x[i];
  to->org_y[k] = from.org_y[i];
  to->org_z[k] = from.org_z[i];
  to->tnear[k] = from.tnear[i];
  to->dir_x[k] = from.dir_x[i];
  to->dir_y[k] = from.dir_y[i];
  to->dir_z[k] = from.dir_z[i];
  to->time[k] = from.time[i];
  to->tfar[k] = from.tfar[i];
  to->mask[k] = from.mask[i];
  to->id[k] = from.id[i];
  to->flags[k] = from.flags[i];
}

// Walks the packet in groups of W lanes. The last group is read in full even past n: with n = 10
// and W = 8 it covers lanes 8 to 15, so the valid entries of lanes 10 to 15 must be set, and be 0.
template <class SmallHit, int W>
void intersectNarrow(RTCScene scene, RTCIntersectContext* ctx, RayPacket* p,
                     void (*call)(const int*, RTCScene, RTCIntersectContext*, SmallHit*)) {
  for (int base = 0; base < p->n; base += W) {
    bool any = false;
    for (int k = 0; k < W; ++k) any = any || p->valid[base + k] != 0;
    // A group without active rays is skipped, saving the copies and the kernel call.
    if (!any) continue;
    alignas(64) SmallHit s;
    alignas(64) int valid[W];
    for (int k = 0; k < W; ++k) {
      const int i = base + k;
      // The mask is copied to a local array to give the kernel the alignment it requires for this
      // width. Values pass unchanged; the kernel expects -1 for active and 0 for inactive.
      valid[k] = p->valid[i];
      copyRayLane(p->rh.ray, i, &s.ray, k);
      // The kernel leaves the hit fields alone on a miss, so the ids must start out invalid; a
      // miss then writes invalid ids back to the packet instead of leftover stack values.
      s.hit.geomID[k] = RTC_INVALID_GEOMETRY_ID;
      s.hit.primID[k] = RTC_INVALID_GEOMETRY_ID;
      s.hit.instID[0][k] = RTC_INVALID_GEOMETRY_ID;
    }
    call(valid, scene, ctx, &s);
    for (int k = 0; k < W; ++k) {
      const int i = base + k;
      // Inactive lanes keep whatever the packet held before the call.
      if (!valid[k]) continue;
      // The kernel shortens tfar to the hit distance and fills in the hit; origin, direction and
      // the other ray inputs do not change, so they are not copied back.
      p->rh.ray.tfar[i] = s.ray.tfar[k];
      p->rh.hit.Ng_x[i] = s.hit.Ng_x[k];
      p->rh.hit.Ng_y[i] = s.hit.Ng_y[k];
      p->rh.hit.Ng_z[i] = s.hit.Ng_z[k];
      p->rh.hit.u[i] = s.hit.u[k];
      p->rh.hit.v[i] = s.hit.v[k];
      p->rh.hit.primID[i] = s.hit.primID[k];
      p->rh.hit.geomID[i] = s.hit.geomID[k];
      p->rh.hit.instID[0][i] = s.hit.instID[0][k];
    }
  }
}

// The same grouping as intersectNarrow, with the same demand on valid entries past n, but the
// record has no hit part: the answer comes back in tfar alone, which the kernel sets to minus
// infinity for a blocked ray and leaves as it was otherwise.
template <class SmallRay, int W>
void occludedNarrow(RTCScene scene, RTCIntersectContext* ctx, ShadowPacket* p,
                    void (*call)(const int*, RTCScene, RTCIntersectContext*, SmallRay*)) {
  for (int base = 0; base < p->n; base += W) {
    bool any = false;
    for (int k = 0; k < W; ++k) any = any || p->valid[base + k] != 0;
    if (!any) continue;
    alignas(64) SmallRay s;
    alignas(64) int valid[W];
    for (int k = 0; k < W; ++k) {
      const int i = base + k;
      valid[k] = p->valid[i];
      copyRayLane(p->ray, i, &s, k);
    }
    call(valid, scene, ctx, &s);
    for (int k = 0; k < W; ++k)
      if (valid[k]) p->ray.tfar[base + k] = s.tfar[k];
  }
}

// The coherence flag is a hint for how the kernel traverses and does not change which hits are
// found. Initialisation comes first because it resets the flags.
void initContext(RTCIntersectContext* ctx, bool coherent) {
  rtcInitIntersectContext(ctx);
  ctx->flags = coherent ? RTC_INTERSECT_CONTEXT_FLAG_COHERENT : RTC_INTERSECT_CONTEXT_FLAG_INCOHERENT;
}

}  // namespace

// The 16-wide and single-ray paths hand over the packet's own hit fields, so the caller must have
// set geomID to invalid in the active lanes; only the 8- and 4-wide paths reset it themselves.
void intersectPacket(RTCScene scene, int width, bool coherent, RayPacket* p) {
  RTCIntersectContext ctx;
  initContext(&ctx, coherent);
  switch (width) {
    case 16: rtcIntersect16(p->valid, scene, &ctx, &p->rh); return;
    case 8: intersectNarrow<RTCRayHit8, 8>(scene, &ctx, p, rtcIntersect8); return;
    case 4: intersectNarrow<RTCRayHit4, 4>(scene, &ctx, p, rtcIntersect4); return;
    // Width 1 and any unlisted width land here. This loop stops exactly at n, unlike the grouped
    // paths.
    default:
      for (int i = 0; i < p->n; ++i) {
        if (!p->valid[i]) continue;
        RTCRayHit one;
        p->get(i, &one);
        rtcIntersect1(scene, &ctx, &one);
        p->rh.ray.tfar[i] = one.ray.tfar;
        p->rh.hit.Ng_x[i] = one.hit.Ng_x;
        p->rh.hit.Ng_y[i] = one.hit.Ng_y;
        p->rh.hit.Ng_z[i] = one.hit.Ng_z;
        p->rh.hit.u[i] = one.hit.u;
        p->rh.hit.v[i] = one.hit.v;
        p->rh.hit.primID[i] = one.hit.primID;
        p->rh.hit.geomID[i] = one.hit.geomID;
        p->rh.hit.instID[0][i] = one.hit.instID[0];
      }
  }
}

// Results are read from tfar in each path: a shadow ray with tfar 5 still has 5 afterwards when
// nothing blocks it, and minus infinity when something does.
void occludedPacket(RTCScene scene, int width, bool coherent, ShadowPacket* p) {
  RTCIntersectContext ctx;
  initContext(&ctx, coherent);
  switch (width) {
    case 16: rtcOccluded16(p->valid, scene, &ctx, &p->ray); return;
    case 8: occludedNarrow<RTCRay8, 8>(scene, &ctx, p, rtcOccluded8); return;
    case 4: occludedNarrow<RTCRay4, 4>(scene, &ctx, p, rtcOccluded4); return;
    default:
      for (int i = 0; i < p->n; ++i) {
        if (!p->valid[i]) continue;
        RTCRay one;
        one.org_x = p->ray.org_x[i];
        one.org_y = p->ray.org_y[i];
        one.org_z = p->ray.org_z[i];
        one.tnear = p->ray.tnear[i];
        one.dir_x = p->ray.dir_x[i];
        one.dir_y = p->ray.dir_y[i];
        one.dir_z = p->ray.dir_z[i];
        one.time = p->ray.time[i];
        one.tfar = p->ray.tfar[i];
        one.mask = p->ray.mask[i];
        one.id = p->ray.id[i];
        one.flags = p->ray.flags[i];
        rtcOccluded1(scene, &ctx, &one);
        // Lanes skipped above keep their tfar, so a caller must check valid before reading it as
        // an answer.
        p->ray.tfar[i] = one.tfar;
      }
  }
}

}  // namespace host

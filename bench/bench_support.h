// Scene helpers shared by the benchmarks.
#pragma once

#include <embree3/rtcore.h>

#include <algorithm>
#include <vector>

#include "render_api.h"

namespace bench_support {

// A polymesh of triangles: `xyz` holds x, y, z per vertex, `indices` three
// vertex indices per triangle. The mesh is shaded by `shader`.
inline AtNode* makeTriangleMesh(const std::vector<float>& xyz, const std::vector<unsigned>& indices,
                                AtNode* shader) {
  AtNode* shape = AiNode("polymesh");
  const unsigned nv = static_cast<unsigned>(xyz.size() / 3);
  const unsigned nt = static_cast<unsigned>(indices.size() / 3);
  AtArray* nsides = AiArrayAllocate(nt, 1, AI_TYPE_UINT);
  AtArray* vidxs = AiArrayAllocate(nt * 3, 1, AI_TYPE_UINT);
  AtArray* vlist = AiArrayAllocate(nv, 1, AI_TYPE_POINT);
  for (unsigned t = 0; t < nt; ++t) AiArraySetUInt(nsides, t, 3u);
  for (unsigned i = 0; i < nt * 3; ++i) AiArraySetUInt(vidxs, i, indices[i]);
  for (unsigned i = 0; i < nv; ++i)
    AiArraySetPnt(vlist, i, AiVector(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]));
  AiNodeSetArray(shape, "nsides", nsides);
  AiNodeSetArray(shape, "vidxs", vidxs);
  AiNodeSetArray(shape, "vlist", vlist);
  AiNodeSetPtr(shape, "shader", shader);
  return shape;
}

// The same triangles as a bare Embree scene on `device`, for the loops that
// the renderer is compared with.
inline RTCScene makeBareTriangleScene(RTCDevice device, const std::vector<float>& xyz,
                                      const std::vector<unsigned>& indices,
                                      RTCBuildQuality quality = RTC_BUILD_QUALITY_MEDIUM) {
  RTCScene scene = rtcNewScene(device);
  RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
  const size_t nv = xyz.size() / 3, nt = indices.size() / 3;
  auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0,
                                                        RTC_FORMAT_FLOAT3, 3 * sizeof(float), nv));
  std::copy(xyz.begin(), xyz.end(), v);
  auto* idx = static_cast<unsigned*>(rtcSetNewGeometryBuffer(
      geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), nt));
  std::copy(indices.begin(), indices.end(), idx);
  rtcCommitGeometry(geom);
  rtcAttachGeometry(scene, geom);
  rtcReleaseGeometry(geom);
  rtcSetSceneBuildQuality(scene, quality);
  rtcCommitScene(scene);
  return scene;
}

}  // namespace bench_support

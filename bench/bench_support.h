// Scene helpers shared by the benchmarks.
#pragma once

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

}  // namespace bench_support

// The Gaussian point tree of subsurface clouds: built over a cloud's
// points, it sums the Gaussian-weighted radiance of the points around a
// lookup (sss.h describes the model).
#include "subsurface/sss.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <unordered_map>

#include "lighting/integrators.h"
#include "lighting/lights.h"
#include "trace/samplers.h"
#include "scene/scene_build.h"
#include "trace/shading.h"

namespace host {
namespace sss {

// ---------------------------------------------------------------------------
// GaussianTree
// ---------------------------------------------------------------------------
namespace {
// Only ranges above this size are split, so 9 points become leaves of 4 and 5, and a leaf below 4
// points occurs only when the whole cloud is that small.
constexpr uint32_t kLeafSize = 8;
}  // namespace

// Sorts point indices into tree order, then stores points and areas in that order so that each
// node covers one contiguous range. Entries beyond the shorter input are ignored. Node sums stay
// zero until setValues runs, so a lookup before that gives black. Each build needs a new setValues
// call, with values permuted by the returned order.
std::vector<uint32_t> GaussianTree::build(const std::vector<AtPoint>& positions,
                                          const std::vector<float>& areas) {
  nodes_.clear();
  const size_t n = std::min(positions.size(), areas.size());
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  points_.clear();
  areas_.clear();
  weighted_.assign(n, AtRGB{0.0f, 0.0f, 0.0f});
  if (n == 0) return order;
  // An estimate, not a bound: 100 points end in 16 leaves and 31 nodes, while this reserves 26, so
  // the vector may still grow during the recursion.
  nodes_.reserve(2 * (n / kLeafSize + 1));
  buildNode(0, static_cast<uint32_t>(n), order, positions);
  points_.resize(n);
  areas_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    points_[i] = positions[order[i]];
    areas_[i] = areas[order[i]];
  }
  // Centroids need the areas in tree order: weighted by area, so that a
  // node stands where its area is.
  for (size_t k = nodes_.size(); k-- > 0;) {
    // Each node is summed straight from its own point range rather than from its children, in
    // double so that many small areas are not lost to rounding.
    Node& nd = nodes_[k];
    double a = 0.0, c[3] = {0.0, 0.0, 0.0};
    for (uint32_t i = nd.first; i < nd.first + nd.count; ++i) {
      const double w = areas_[i];
      a += w;
      c[0] += w * points_[i].x;
      c[1] += w * points_[i].y;
      c[2] += w * points_[i].z;
    }
    nd.area = static_cast<float>(a);
    if (a > 0.0)
      nd.centroid = AtPoint{static_cast<float>(c[0] / a), static_cast<float>(c[1] / a),
                            static_cast<float>(c[2] / a)};
    else
      nd.centroid = AtPoint{0.5f * (nd.lo[0] + nd.hi[0]), 0.5f * (nd.lo[1] + nd.hi[1]),
                            0.5f * (nd.lo[2] + nd.hi[2])};
  }
  return order;
}

uint32_t GaussianTree::buildNode(uint32_t first, uint32_t count, std::vector<uint32_t>& order,
                                 const std::vector<AtPoint>& positions) {
  // The slot is claimed before the children are built, which puts the root at 0 and each parent
  // ahead of its descendants.
  const uint32_t index = static_cast<uint32_t>(nodes_.size());
  nodes_.emplace_back();
  float lo[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                 std::numeric_limits<float>::max()};
  float hi[3] = {-lo[0], -lo[1], -lo[2]};
  for (uint32_t i = first; i < first + count; ++i) {
    const AtPoint& p = positions[order[i]];
    const float v[3] = {p.x, p.y, p.z};
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], v[k]);
      hi[k] = std::max(hi[k], v[k]);
    }
  }
  uint32_t right = 0;
  if (count > kLeafSize) {
    int axis = 0;
    for (int k = 1; k < 3; ++k)
      if (hi[k] - lo[k] > hi[axis] - lo[axis]) axis = k;
    // Halving the count rather than the box keeps both sides non-empty even when all points
    // coincide, and bounds the depth: 2^20 points reach leaves of 8 after 17 splits.
    const uint32_t half = count / 2;
    auto coord = [&](uint32_t i) {
      const AtPoint& p = positions[i];
      return axis == 0 ? p.x : (axis == 1 ? p.y : p.z);
    };
    // Ties broken by index: the same input always gives the same tree.
    std::nth_element(order.begin() + first, order.begin() + first + half,
                     order.begin() + first + count, [&](uint32_t a, uint32_t b) {
                       const float ca = coord(a), cb = coord(b);
                       return ca < cb || (ca == cb && a < b);
                     });
    // The first half must be built first: its node then lands at index + 1, which setValues and
    // lookup rely on instead of a stored link. The second child can never be node 0, so 0 is free
    // to mark a leaf.
    buildNode(first, half, order, positions);
    right = buildNode(first + half, count - half, order, positions);
  }
  // The reference is taken only now, because the recursive calls append to nodes_ and may move its
  // storage.
  Node& nd = nodes_[index];
  for (int k = 0; k < 3; ++k) {
    nd.lo[k] = lo[k];
    nd.hi[k] = hi[k];
  }
  const float dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
  nd.diagonal = std::sqrt(dx * dx + dy * dy + dz * dz);
  nd.first = first;
  nd.count = count;
  nd.right = right;
  nd.area = 0.0f;
  nd.sum = AtRGB{0.0f, 0.0f, 0.0f};
  nd.centroid = AtPoint{0.0f, 0.0f, 0.0f};
  return index;
}

// May be called again with new values without rebuilding, as all weights and sums are overwritten.
// Points past the end of values count as black.
void GaussianTree::setValues(const std::vector<AtRGB>& values) {
  const size_t n = points_.size();
  for (size_t i = 0; i < n; ++i)
    weighted_[i] = i < values.size() ? values[i] * areas_[i] : AtRGB{0.0f, 0.0f, 0.0f};
  // Children follow their parent, so a backward pass sees them first.
  for (size_t k = nodes_.size(); k-- > 0;) {
    Node& nd = nodes_[k];
    if (nd.right == 0) {
      double s[3] = {0.0, 0.0, 0.0};
      for (uint32_t i = nd.first; i < nd.first + nd.count; ++i) {
        s[0] += weighted_[i].r;
        s[1] += weighted_[i].g;
        s[2] += weighted_[i].b;
      }
      nd.sum = AtRGB{static_cast<float>(s[0]), static_cast<float>(s[1]), static_cast<float>(s[2])};
    } else {
      nd.sum = nodes_[k + 1].sum + nodes_[nd.right].sum;
    }
  }
}

// Walks the tree from the root, skipping nodes out of reach and merging small ones. Every sigma
// must be above zero, since it divides both the exponent and the final normalisation.
AtRGB GaussianTree::lookup(const AtPoint& p, const float sigma[3]) const {
  double acc[3] = {0.0, 0.0, 0.0};
  if (nodes_.empty()) return AtRGB{0.0f, 0.0f, 0.0f};
  // gaussianWeight, split into the exponential per point and the
  // normalisation applied once at the end.
  const bool grey = sigma[0] == sigma[1] && sigma[1] == sigma[2];
  float reach2[3], inv2s2[3];
  for (int c = 0; c < 3; ++c) {
    reach2[c] = kCutoffSigmas * kCutoffSigmas * sigma[c] * sigma[c];
    inv2s2[c] = 0.5f / (sigma[c] * sigma[c]);
  }
  auto add = [&](float d2, const AtRGB& v, const bool active[3]) {
    // With equal sigmas one exponential serves all three channels, and active can be ignored
    // because they share one reach.
    if (grey) {
      if (d2 > reach2[0]) return;
      const double w = std::exp(-d2 * inv2s2[0]);
      acc[0] += w * v.r;
      acc[1] += w * v.g;
      acc[2] += w * v.b;
      return;
    }
    const float vc[3] = {v.r, v.g, v.b};
    for (int c = 0; c < 3; ++c)
      if (active[c] && d2 <= reach2[c]) acc[c] += std::exp(-d2 * inv2s2[c]) * vc[c];
  };
  auto dist2 = [&](const AtPoint& q) {
    const float dx = q.x - p.x, dy = q.y - p.y, dz = q.z - p.z;
    return dx * dx + dy * dy + dz * dz;
  };

  uint32_t stack[128];
  int top = 0;
  stack[top++] = 0;
  const float pc[3] = {p.x, p.y, p.z};
  while (top > 0) {
    const Node& nd = nodes_[stack[--top]];
    float d2box = 0.0f;
    for (int k = 0; k < 3; ++k) {
      // Per-axis gap to the box, zero inside its extent: for a box from 2 to 5, a coordinate of 1
      // gives 1 and a coordinate of 3 gives 0.
      const float d = pc[k] < nd.lo[k] ? nd.lo[k] - pc[k] : (pc[k] > nd.hi[k] ? pc[k] - nd.hi[k] : 0.0f);
      d2box += d * d;
    }
    // Channels whose cut-off sphere reaches the node; the narrowest of
    // them decides how finely the node must be resolved.
    bool active[3];
    float sigmaMin = std::numeric_limits<float>::max();
    bool any = false;
    for (int c = 0; c < 3; ++c) {
      // The box distance is never more than the distance to a point inside, so a skipped node
      // holds nothing within the cut-off.
      active[c] = d2box <= reach2[c];
      if (active[c]) {
        any = true;
        sigmaMin = std::min(sigmaMin, sigma[c]);
      }
    }
    if (!any) continue;
    if (nd.right == 0) {
      for (uint32_t i = nd.first; i < nd.first + nd.count; ++i)
        add(dist2(points_[i]), weighted_[i], active);
    } else if (nd.diagonal <= kClusterRatio * sigmaMin) {
      // With sigmas 0.5 and 2 both active, nodes up to 0.15 across are merged; where only the
      // wider one reaches, up to 0.6. The centroid alone is tested against the cut-off, so the sum
      // counts whole or not at all.
      add(dist2(nd.centroid), nd.sum, active);
    } else if (top + 2 <= static_cast<int>(sizeof stack / sizeof stack[0])) {
      // Each inner node replaces itself with two entries, so the stack grows by one per level and
      // stays far below 128 in a tree halved by count.
      stack[top++] = nd.right;
      stack[top++] = static_cast<uint32_t>(&nd - nodes_.data()) + 1;
    }
  }
  // At 3 sigmas this is 1 − e^−4.5, about 0.989, so dividing by it raises the result by roughly
  // 1.1% to make up for the cut tail.
  const float kept = -std::expm1(-0.5f * kCutoffSigmas * kCutoffSigmas);
  float out[3];
  for (int c = 0; c < 3; ++c)
    out[c] = static_cast<float>(acc[c] / (AI_PITIMES2 * sigma[c] * sigma[c] * kept));
  return AtRGB{out[0], out[1], out[2]};
}

}  // namespace sss
}  // namespace host

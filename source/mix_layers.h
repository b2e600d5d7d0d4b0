// The layer mixer's arithmetic: which layers take part, how heights, colours
// and output channels blend, and the record that the height callback reads.
// Kept apart from the node so that tests can call it directly.
#pragma once

#include <cstdint>

#include "aov_channels.h"
#include "render_api.h"

namespace ombrix {

// The base (0) and layers 1 to 4.
constexpr int kMixLayerCount = 5;

// Parameter indices of ombrix_mix. Layer k (1 to 4) takes five consecutive
// parameters from 5k - 2: switch, colour, weight, height scale, height.
namespace mixparam {
constexpr int kColorBase = 0;
constexpr int kWeight0 = 1;
constexpr int kBump0 = 2;
constexpr int active(int k) { return 5 * k - 2; }
constexpr int color(int k) { return k == 0 ? kColorBase : 5 * k - 1; }
constexpr int weight(int k) { return k == 0 ? kWeight0 : 5 * k; }
constexpr int heightScale(int k) { return 5 * k + 1; }
constexpr int height(int k) { return k == 0 ? kBump0 : 5 * k + 2; }
constexpr int kCount = 23;
}  // namespace mixparam

// What one Evaluate hands to the height callback. Lives on Evaluate's stack.
struct MixLayerData {
  int32_t heightParam[kMixLayerCount];  // bump_0 .. bump_4
  int32_t weightParam[kMixLayerCount];  // weight_0 .. weight_4
  float heightScale[kMixLayerCount];    // read only for selected layers
  bool selected[kMixLayerCount];
  float colorWeight[kMixLayerCount];    // 1 for the base
  const AtNode* node;                   // the mixer, for evaluating parameters
};

// A record with the fixed indices filled in, nothing selected, scales and
// colour weights zero (the base's colour weight 1).
inline MixLayerData makeMixLayerData(const AtNode* node) {
  MixLayerData d{};
  for (int k = 0; k < kMixLayerCount; ++k) {
    d.heightParam[k] = mixparam::height(k);
    d.weightParam[k] = mixparam::weight(k);
  }
  d.colorWeight[0] = 1.0f;
  d.node = node;
  return d;
}

// The selection walk, from layer 4 down to the base. A layer at weight 0 is
// dropped without hiding anything; one at 1 or more hides every layer below
// it. NaN compares false both ways, so it neither drops nor hides. Entry 0
// of `active` and `weight` is ignored: the base is always on.
inline void selectMixLayers(const bool active[kMixLayerCount],
                            const float weight[kMixLayerCount],
                            bool selected[kMixLayerCount]) {
  bool hidden = false;
  for (int k = kMixLayerCount - 1; k >= 1; --k) {
    selected[k] = false;
    if (!active[k] || hidden) continue;
    if (weight[k] == 0.0f) continue;
    selected[k] = true;
    if (weight[k] >= 1.0f) hidden = true;
  }
  selected[0] = !hidden;
}

// One value of the layer at weight w over the value below; weights are not
// clamped, so w < 0 extrapolates away from the layer.
inline float mixBlend(float below, float layer, float w) { return below * (1.0f - w) + layer * w; }

inline AtRGB mixBlend(AtRGB below, AtRGB layer, float w) {
  return {mixBlend(below.r, layer.r, w), mixBlend(below.g, layer.g, w),
          mixBlend(below.b, layer.b, w)};
}

// Alpha blends like the colour; it is not a mask.
inline AtRGBA mixBlend(AtRGBA below, AtRGBA layer, float w) {
  return {mixBlend(below.r, layer.r, w), mixBlend(below.g, layer.g, w),
          mixBlend(below.b, layer.b, w), mixBlend(below.a, layer.a, w)};
}

// The height fold: a weight of 1 or more replaces what is below.
inline float mixHeightStep(float below, float layerHeight, float w) {
  return w >= 1.0f ? layerHeight : mixBlend(below, layerHeight, w);
}

// The mixer's channels, in blend order (aov::kMixBlendOrder).
struct MixAovSet {
  AtRGB slot[aov::kMixChannelCount];
};

// The partial-layer step on the channels: output = running blended with the
// layer's read-back at w, and the running set follows the output.
inline void blendMixAovs(MixAovSet& running, const MixAovSet& layer, float w,
                         MixAovSet& output) {
  for (size_t i = 0; i < aov::kMixChannelCount; ++i) {
    output.slot[i] = mixBlend(running.slot[i], layer.slot[i], w);
    running.slot[i] = output.slot[i];
  }
}

// The height callback handed to AiShaderGlobalsEvaluateBump: the weighted
// fold of the selected layers' scaled heights at the (possibly shifted)
// point. Weights are evaluated afresh here; a height whose scale is not
// positive is never evaluated. The inputs may run shaders that move the
// normals, so they are put back before returning.
inline float mixHeight(AtShaderGlobals* sg, void* data) {
  const MixLayerData& d = *static_cast<const MixLayerData*>(data);
  const AtVector savedN = sg->N;
  const AtVector savedNf = sg->Nf;
  float h = 0.0f;
  for (int k = 0; k < kMixLayerCount; ++k) {
    if (!d.selected[k]) continue;
    const float w = AiShaderEvalParamFuncFlt(sg, d.node, d.weightParam[k]);
    const float s = d.heightScale[k];
    const float hk = s > 0.0f ? AiShaderEvalParamFuncFlt(sg, d.node, d.heightParam[k]) * s : 0.0f;
    h = mixHeightStep(h, hk, w);
  }
  sg->N = savedN;
  sg->Nf = savedNf;
  return h;
}

}  // namespace ombrix

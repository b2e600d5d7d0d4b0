// ombrix_mix: composites a base and up to four weighted RGBA layers, bumps
// the surface with the weighted mix of their heights, and blends the output
// channels that the layers' shaders wrote in the proportions of the colour.
// Keeps no node data; everything of one call lives on its stack.
#include "aov_channels.h"
#include "mix_layers.h"
#include "node_library.h"

namespace {

using ombrix::kMixLayerCount;
using ombrix::MixAovSet;
using ombrix::MixLayerData;
namespace mixparam = ombrix::mixparam;
namespace aov = ombrix::aov;

void Parameters(AtList* params, AtMetaDataStore* /*mds*/) {
  // The defaults differ between layers on purpose: layer 3's colour is
  // transparent black, and bump_1 and bump_3 are not 0.
  AiNodeParamRGBA(params, -1, "RGBA_in_base", 0.1f, 0.0f, 0.0f, 0.0f);
  AiNodeParamFlt(params, -1, "weight_0", 1.0f);
  AiNodeParamFlt(params, -1, "bump_0", 0.0f);
  AiNodeParamBool(params, -1, "active_1", false);
  AiNodeParamRGBA(params, -1, "RGBA_in_1", 0.1f, 0.0f, 0.0f, 0.0f);
  AiNodeParamFlt(params, -1, "weight_1", 0.0f);
  AiNodeParamFlt(params, -1, "bump_1_scl", 0.0f);
  AiNodeParamFlt(params, -1, "bump_1", 1.0f);
  AiNodeParamBool(params, -1, "active_2", false);
  AiNodeParamRGBA(params, -1, "RGBA_in_2", 0.1f, 0.0f, 0.0f, 0.0f);
  AiNodeParamFlt(params, -1, "weight_2", 0.0f);
  AiNodeParamFlt(params, -1, "bump_2_scl", 0.0f);
  AiNodeParamFlt(params, -1, "bump_2", 0.0f);
  AiNodeParamBool(params, -1, "active_3", false);
  AiNodeParamRGBA(params, -1, "RGBA_in_3", 0.0f, 0.0f, 0.0f, 0.0f);
  AiNodeParamFlt(params, -1, "weight_3", 0.0f);
  AiNodeParamFlt(params, -1, "bump_3_scl", 0.0f);
  AiNodeParamFlt(params, -1, "bump_3", 0.1f);
  AiNodeParamBool(params, -1, "active_4", false);
  AiNodeParamRGBA(params, -1, "RGBA_in_4", 0.1f, 0.0f, 0.0f, 0.0f);
  AiNodeParamFlt(params, -1, "weight_4", 0.0f);
  AiNodeParamFlt(params, -1, "bump_4_scl", 0.0f);
  AiNodeParamFlt(params, -1, "bump_4", 0.0f);
}

void Initialize(AtNode* /*node*/, AtParamValue* /*params*/) {
  for (const char* name : aov::kMixRegistrationOrder)
    AiAOVRegister(name, AI_TYPE_RGB, AI_AOV_BLEND_OPACITY);
}

// Reads the channels back as the shaders evaluated so far left them; one
// that cannot be read counts as black.
void gatherMixAovs(AtShaderGlobals* sg, MixAovSet& set) {
  for (size_t i = 0; i < aov::kMixChannelCount; ++i)
    if (!AiAOVGetRGB(sg, aov::kMixBlendOrder[i], &set.slot[i])) set.slot[i] = AI_RGB_BLACK;
}

// A blend that is not finite (a weight that is not) leaves the channel as
// the layers wrote it.
void writeMixAovs(AtShaderGlobals* sg, const MixAovSet& set) {
  for (size_t i = 0; i < aov::kMixChannelCount; ++i)
    if (AiIsFinite(set.slot[i])) AiAOVSetRGB(sg, aov::kMixBlendOrder[i], set.slot[i]);
}

// A layer's colour with the opacity its shader set; a layer that runs no
// shader (or one that leaves the opacity alone) is opaque.
AtRGBA evaluateLayer(AtShaderGlobals* sg, const AtNode* node, int param, AtRGB* opacity) {
  sg->out_opacity = AI_RGB_WHITE;
  const AtRGBA colour = AiShaderEvalParamFuncRGBA(sg, node, param);
  *opacity = sg->out_opacity;
  return colour;
}

void Evaluate(AtNode* node, AtShaderGlobals* sg) {
  bool active[kMixLayerCount] = {true, false, false, false, false};
  for (int k = 1; k < kMixLayerCount; ++k)
    active[k] = AiShaderEvalParamFuncBool(sg, node, mixparam::active(k));

  // The weight and scale inputs may run shaders that move the normals.
  const AtVector savedN = sg->N;
  const AtVector savedNf = sg->Nf;

  MixLayerData data = ombrix::makeMixLayerData(node);
  for (int k = 1; k < kMixLayerCount; ++k)
    if (active[k]) data.colorWeight[k] = AiShaderEvalParamFuncFlt(sg, node, mixparam::weight(k));

  ombrix::selectMixLayers(active, data.colorWeight, data.selected);
  if (data.selected[0]) data.heightScale[0] = 1.0f;
  for (int k = 1; k < kMixLayerCount; ++k)
    if (data.selected[k])
      data.heightScale[k] = AiShaderEvalParamFuncFlt(sg, node, mixparam::heightScale(k));

  sg->N = savedN;
  sg->Nf = savedNf;

  // The bump restores what it shifts, so N is the unperturbed normal again
  // here; the perturbed one is turned into N's hemisphere.
  AtVector bumped = AiShaderGlobalsEvaluateBump(sg, ombrix::mixHeight, &data);
  AiFaceForward(&bumped, sg->N);
  sg->N = -bumped;
  sg->Nf = AiV3Dot(sg->Ng, sg->Rd) > 0.0f ? -sg->N : sg->N;
  // N and Nf stay perturbed: the colour inputs below, and whatever runs on
  // these globals after the mixer, shade with the bumped normal.

  // The opacity blends like the colour, so that a surface that is not
  // opaque shows the layers' mix rather than whichever layer ran last.
  AtRGBA result = {0.0f, 0.0f, 0.0f, 0.0f};
  AtRGB opacity = AI_RGB_WHITE;
  MixAovSet running{};
  MixAovSet layer;
  MixAovSet output;
  if (data.selected[0]) {
    result = evaluateLayer(sg, node, mixparam::kColorBase, &opacity);
    gatherMixAovs(sg, running);
  }
  for (int k = 1; k < kMixLayerCount; ++k) {
    if (!data.selected[k]) continue;
    AtRGB layerOpacity;
    const AtRGBA colour = evaluateLayer(sg, node, mixparam::color(k), &layerOpacity);
    const float w = data.colorWeight[k];
    if (w >= 1.0f) {
      // The lowest selected layer: the channels already hold its values.
      result = colour;
      opacity = layerOpacity;
      gatherMixAovs(sg, running);
    } else {
      gatherMixAovs(sg, layer);
      ombrix::blendMixAovs(running, layer, w, output);
      writeMixAovs(sg, output);
      result = ombrix::mixBlend(result, colour, w);
      opacity = ombrix::mixBlend(opacity, layerOpacity, w);
    }
  }
  sg->out.RGBA = result;
  sg->out_opacity = opacity;
}

const AtCommonMethods kCommon = {Parameters, Initialize,
                                 ombrix::sharedNoOp<AtNode*, AtParamValue*>,
                                 ombrix::sharedNoOp<AtNode*>};
const AtShaderNodeMethods kShader = {Evaluate};
const AtNodeMethods kMethods = {&kCommon, &kShader};

}  // namespace

const AtNodeMethods* const ombrix::OmbrixMixMethods = &kMethods;

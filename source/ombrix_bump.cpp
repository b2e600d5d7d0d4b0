// ombrix_bump: evaluates an input shader, then perturbs the shading normal
// from a linked height shader for whatever is shaded next at this point.
#include <new>

#include "node_library.h"
#include "ombrix_bump.h"

namespace {

enum Param { kInputBump = 0, kBumpScale = 1, kBumpMap = 2 };

// What Update learnt about the links; read-only while rendering.
struct BumpData {
  AtNode* heightShader;  // meaningful only when heightLinked
  AtNode* inputShader;   // meaningful only when inputLinked
  bool heightLinked;
  bool inputLinked;
};

// Handed to the height callback by one Evaluate call, on its stack.
struct BumpHeightData {
  AtNode* heightShader;
  float scale;
};

float bumpHeight(AtShaderGlobals* sg, void* data) {
  const auto* hd = static_cast<const BumpHeightData*>(data);
  AiShaderEvaluate(hd->heightShader, sg);
  return ombrix::bumpHeightFromValue(sg->out.FLT, hd->scale);
}

void Parameters(AtList* params, AtMetaDataStore* /*mds*/) {
  AiNodeParamRGB(params, -1, "input_bump", 0.0f, 0.0f, 0.0f);
  AiNodeParamFlt(params, -1, "bump_scale", 0.01f);
  AiNodeParamFlt(params, -1, "bump_map", 0.01f);
}

void Initialize(AtNode* node, AtParamValue* /*params*/) {
  void* block = AiMalloc_func(sizeof(BumpData), __FILE__, __LINE__, "Initialize");
  // Update fills it in; start from "nothing linked" so that an Evaluate
  // before any Update does nothing.
  AiNodeSetLocalData(node, block ? new (block) BumpData{} : nullptr);
}

void Update(AtNode* node, AtParamValue* /*params*/) {
  auto* data = static_cast<BumpData*>(AiNodeGetLocalData(node));
  if (!data) return;
  // A link field is left alone when its input is no longer linked: the flag
  // alone decides.
  data->inputLinked = AiNodeIsLinked(node, "input_bump");
  if (data->inputLinked) data->inputShader = AiNodeGetLink(node, "input_bump", nullptr);
  data->heightLinked = AiNodeIsLinked(node, "bump_map");
  if (data->heightLinked) data->heightShader = AiNodeGetLink(node, "bump_map", nullptr);
}

void Finish(AtNode* node) {
  void* data = AiNodeGetLocalData(node);
  AiFree_func(data, __FILE__, __LINE__, "Finish");
  AiNodeSetLocalData(node, nullptr);
}

void Evaluate(AtNode* node, AtShaderGlobals* sg) {
  if (sg->Rt & AI_RAY_SHADOW) return;
  const auto* data = static_cast<const BumpData*>(AiNodeGetLocalData(node));
  if (!data) return;
  if (data->inputLinked) AiShaderEvaluate(data->inputShader, sg);
  if (!data->heightLinked) return;

  const AtVector savedN = sg->N;
  const AtPoint savedP = sg->P;
  // The scale is read once, at the shading point, not at the shifted points.
  BumpHeightData height{data->heightShader, AiShaderEvalParamFuncFlt(sg, node, kBumpScale)};
  AtVector bumped = AiShaderGlobalsEvaluateBump(sg, bumpHeight, &height);
  sg->P = savedP;

  // Into the hemisphere of the unperturbed normal.
  AiFaceForward(&bumped, savedN);
  sg->N = -bumped;
  sg->Nf = AiV3Dot(sg->Ng, sg->Rd) > 0.0f ? -sg->N : sg->N;
}

const AtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const AtShaderNodeMethods kShader = {Evaluate};
const AtNodeMethods kMethods = {&kCommon, &kShader};

}  // namespace

const AtNodeMethods* const ombrix::OmbrixBumpMethods = &kMethods;

// Built-in shaders for scenes and tests: a flat colour and a view of the
// shading state.
#include "session/core.h"

namespace host {
namespace {

// Both shaders share these empty hooks: their evaluate functions read the parameters afresh on
// each call and keep no state on the node, so there is nothing to prepare or release.
void noInitialize(AtNode*, AtParamValue*) {}
void noUpdate(AtNode*, AtParamValue*) {}
void noFinish(AtNode*) {}

// ---- flat -------------------------------------------------------------------
void flatParams(AtList* params, AtMetaDataStore*) {
  // The only parameter, hence index 0, which flatEvaluate uses directly for links, values and the
  // evaluation call; one declared ahead of it would shift that index.
  AiNodeParamRGB(params, -1, "color", 1.0f, 1.0f, 1.0f);
}

void flatEvaluate(AtNode* node, AtShaderGlobals* sg) {
  // Unlinked, the colour is the node's own value (the common case, read
  // without a call); linked, it is evaluated.
  sg->out.RGB = node->links[0].src ? AiShaderEvalParamFuncRGB(sg, node, 0) : node->values[0].RGB;
}

// ---- shading_state ----------------------------------------------------------
enum StateVariable { kP, kPo, kN, kNf, kNg, kNgf, kUV, kBary, kRd };
// Indexed by StateVariable, so both lists must keep the same order: kUV is 6 and picks "uv". The
// null pointer ends the list.
const char* kStateNames[] = {"P", "Po", "N", "Nf", "Ng", "Ngf", "uv", "bary", "Rd", nullptr};

void stateParams(AtList* params, AtMetaDataStore*) {
  AiNodeParamEnum(params, -1, "variable", kN, kStateNames);
}

// Components pass through without remapping, so a normal facing down an axis gives a negative
// colour channel.
AtRGB rgb(const AtVector& v) { return AtRGB{v.x, v.y, v.z}; }

void stateEvaluate(AtNode* node, AtShaderGlobals* sg) {
  // The selector goes through parameter evaluation, so it can vary from point to point when
  // linked; a value outside the enum ends in the black default.
  switch (AiShaderEvalParamFuncInt(sg, node, 0)) {
    case kP: sg->out.RGB = rgb(sg->P); break;
    case kPo: sg->out.RGB = rgb(sg->Po); break;
    case kN: sg->out.RGB = rgb(sg->N); break;
    case kNf: sg->out.RGB = rgb(sg->Nf); break;
    case kNg: sg->out.RGB = rgb(sg->Ng); break;
    case kNgf: sg->out.RGB = rgb(sg->Ngf); break;
    case kUV: sg->out.RGB = AtRGB{sg->u, sg->v, 0.0f}; break;
    // Blue carries the weight of the remaining vertex, so the channels sum to 1: bu 0.2 and bv 0.3
    // give blue 0.5.
    case kBary: sg->out.RGB = AtRGB{sg->bu, sg->bv, 1.0f - sg->bu - sg->bv}; break;
    case kRd: sg->out.RGB = rgb(sg->Rd); break;
    default: sg->out.RGB = AtRGB{0.0f, 0.0f, 0.0f}; break;
  }
}

const AtCommonMethods kFlatCommon = {flatParams, noInitialize, noUpdate, noFinish};
const AtShaderNodeMethods kFlatShader = {flatEvaluate};
const AtNodeMethods kFlatMethods = {&kFlatCommon, &kFlatShader};

const AtCommonMethods kStateCommon = {stateParams, noInitialize, noUpdate, noFinish};
const AtShaderNodeMethods kStateShader = {stateEvaluate};
const AtNodeMethods kStateMethods = {&kStateCommon, &kStateShader};

}  // namespace

void registerShaderTypes() {
  registerBuiltin("flat", AI_NODE_SHADER, AI_TYPE_RGB, &kFlatMethods, flatParams);
  registerBuiltin("shading_state", AI_NODE_SHADER, AI_TYPE_RGB, &kStateMethods, stateParams);
}

}  // namespace host

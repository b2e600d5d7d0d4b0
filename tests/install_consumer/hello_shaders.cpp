// hello_flat: one colour, `color`, times `gain`.
#include <render_api.h>

#include <cstdio>

namespace {

// evaluate reads parameters by position, color as 0 and gain as 1, so the declaration order here
// is part of its contract. The metadata gives gain a minimum of 0.
void parameters(AtList* params, AtMetaDataStore* mds) {
  AiNodeParamRGB(params, -1, "color", 1.0f, 0.0f, 0.0f);
  AiNodeParamFlt(params, -1, "gain", 1.0f);
  AiMetaDataSetFlt(mds, "gain", "min", 0.0f);
}

void nothing(AtNode*, AtParamValue*) {}
void finish(AtNode*) {}

void evaluate(AtNode* node, AtShaderGlobals* sg) {
  const AtRGB c = AiShaderEvalParamFuncRGB(sg, node, 0);
  const float g = AiShaderEvalParamFuncFlt(sg, node, 1);
  sg->out.RGB = {c.r * g, c.g * g, c.b * g};
}

const AtCommonMethods kCommon = {parameters, nothing, nothing, finish};
const AtShaderNodeMethods kShader = {evaluate};
const AtNodeMethods kMethods = {&kCommon, &kShader};

}  // namespace

// Index 0 is the only node. The version string is written before the index test, so it is filled
// in even when the call returns false.
extern "C" __attribute__((visibility("default"))) bool NodeLoader(int i, AtNodeLib* lib) {
  std::snprintf(lib->version, AI_MAXSIZE_VERSION, "%s", AI_VERSION);
  if (i != 0) return false;
  lib->node_type = AI_NODE_SHADER;
  lib->output_type = AI_TYPE_RGB;
  lib->name = "hello_flat";
  lib->methods = &kMethods;
  return true;
}

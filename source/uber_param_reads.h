// Parameter reads of ombrix_uber: the value Update kept for an unlinked
// parameter, or the renderer's evaluation (which runs the link) otherwise.
// Both give the same value for an unlinked parameter, as Update takes the
// kept one from the same conversions.
#pragma once

#include "ombrix_datatypes.h"
#include "render_api.h"

namespace ombrix {
namespace uber {

// The record a node holds (null when it has none).
inline const ShaderData* nodeData(const AtNode* node) {
  return static_cast<const ShaderData*>(AiNodeGetLocalData(node));
}

inline const ShaderData::Constant* keptConstant(const ShaderData* data, int i) {
  if (!data || !data->constantsRead || i < 0 || i >= kParamCount) return nullptr;
  const ShaderData::Constant& c = data->constants[i];
  return c.linked ? nullptr : &c;
}

inline float readFlt(AtShaderGlobals* sg, const AtNode* node, const ShaderData* data, int i) {
  const ShaderData::Constant* c = keptConstant(data, i);
  return c ? c->flt : AiShaderEvalParamFuncFlt(sg, node, i);
}
inline int readInt(AtShaderGlobals* sg, const AtNode* node, const ShaderData* data, int i) {
  const ShaderData::Constant* c = keptConstant(data, i);
  return c ? c->integer : AiShaderEvalParamFuncInt(sg, node, i);
}
inline bool readBool(AtShaderGlobals* sg, const AtNode* node, const ShaderData* data, int i) {
  const ShaderData::Constant* c = keptConstant(data, i);
  return c ? c->boolean : AiShaderEvalParamFuncBool(sg, node, i);
}
inline AtRGB readRGB(AtShaderGlobals* sg, const AtNode* node, const ShaderData* data, int i) {
  const ShaderData::Constant* c = keptConstant(data, i);
  return c ? c->rgb : AiShaderEvalParamFuncRGB(sg, node, i);
}

// Keeps every parameter of `node` for the render pass (from Update).
inline void keepConstants(ShaderData* data, AtNode* node) {
  for (int i = 0; i < kParamCount; ++i) {
    ShaderData::Constant& c = data->constants[i];
    c.linked = AiNodeIsLinked(node, kParamNames[i]);
    // Without shader globals the renderer converts the stored value only.
    c.flt = AiShaderEvalParamFuncFlt(nullptr, node, i);
    c.integer = AiShaderEvalParamFuncInt(nullptr, node, i);
    c.boolean = AiShaderEvalParamFuncBool(nullptr, node, i);
    c.rgb = AiShaderEvalParamFuncRGB(nullptr, node, i);
  }
  data->constantsRead = true;
}

}  // namespace uber
}  // namespace ombrix

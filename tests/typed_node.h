// A test shader type, "typed", with one parameter of every declarable kind,
// registered the way a plug-in's NodeLoader record describes a node type.
#pragma once

#include "render_api.h"
#include "render_host.h"

namespace typed_node {

// Declaration order, which is also the parameter index.
enum Index {
  // Values count up from 0, so kByte is 0, kPtr is 17 and kCount equals the 18 declarations in
  // parameters(). Adding or moving a parameter means changing both lists together.
  kByte, kInt, kUInt, kBool, kFlt, kRGB, kRGBA, kVec, kPnt, kPnt2, kStr, kEnum, kNode,
  kArray, kUIntArray, kMtxArray, kMtx, kPtr, kCount
};

// The array is static so that the returned pointer stays valid, and the closing nullptr marks its
// end.
inline const char** enumNames() {
  static const char* names[] = {"low", "mid", "high", nullptr};
  return names;
}

inline void parameters(AtList* p, AtMetaDataStore* mds) {
  AiNodeParamByte(p, -1, "byte", 7);
  AiNodeParamInt(p, -1, "int", -3);
  AiNodeParamUInt(p, -1, "uint", 4000000000u);
  AiNodeParamBool(p, -1, "flag", true);
  AiNodeParamFlt(p, -1, "flt", 0.25f);
  AiNodeParamRGB(p, -1, "color", 0.1f, 0.2f, 0.3f);
  AiNodeParamRGBA(p, -1, "color4", 0.1f, 0.2f, 0.3f, 0.4f);
  AiNodeParamVec(p, -1, "vec", 1.0f, 0.0f, 0.0f);
  AiNodeParamPnt(p, -1, "pnt", 0.0f, 1.0f, 0.0f);
  AiNodeParamPnt2(p, -1, "uv", 0.5f, 0.75f);
  AiNodeParamStr(p, -1, "str", "hello");
  // The default is an index into enumNames(), so 1 selects "mid".
  AiNodeParamEnum(p, -1, "mode", 1, enumNames());
  AiNodeParamNode(p, -1, "other", nullptr);
  // This array has a null default, whereas the next two start as empty arrays with a fixed element
  // type.
  AiNodeParamArray(p, -1, "any_array", nullptr);
  AiNodeParamArray(p, -1, "uints", AiArrayAllocate(0, 1, AI_TYPE_UINT));
  AiNodeParamArray(p, -1, "matrix", AiArrayAllocate(0, 1, AI_TYPE_MATRIX));
  AiNodeParamMtx(p, -1, "xform", AI_M4_IDENTITY);
  AiNodeParamPtr(p, -1, "ptr", nullptr);
  AiMetaDataSetFlt(mds, "flt", "min", 0.0f);
  AiMetaDataSetFlt(mds, "flt", "softmax", 2.0f);
  AiMetaDataSetInt(mds, "int", "max", 10);
  // A null parameter name attaches the entry to the node type itself, unlike "flt" and "int"
  // above.
  AiMetaDataSetBool(mds, nullptr, "supports_bump", true);
  AiMetaDataSetStr(mds, "", "desc", "every kind of parameter");
}

inline void nothing(AtNode*, AtParamValue*) {}
inline void finish(AtNode*) {}
inline void evaluate(AtNode*, AtShaderGlobals* sg) { sg->out.RGB = AI_RGB_WHITE; }

// Registers "typed" (or another name) in the current session.
inline bool registerType(const char* name = "typed") {
  // The tables are static because lib holds only a pointer to methods, which in turn points to
  // common and shader. The same no-op function fills both slots between parameters and finish.
  static const AtCommonMethods common = {parameters, nothing, nothing, finish};
  static const AtShaderNodeMethods shader = {evaluate};
  static const AtNodeMethods methods = {&common, &shader};
  AtNodeLib lib{};
  lib.node_type = AI_NODE_SHADER;
  // Must agree with evaluate(), which writes its result to out.RGB.
  lib.output_type = AI_TYPE_RGB;
  lib.name = name;
  lib.methods = &methods;
  return host::registerNodeType(lib, "test");
}

}  // namespace typed_node

// Node types that the host tests register for themselves, and scene-text
// helpers for the shapes they render.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "render_api.h"
#include "render_host.h"

namespace host_test {

// Builds shader and camera node types for tests out of plain function pointers, and scene text for
// quads to show them on. The two register functions fill a Record with method tables, point an
// AtNodeLib at it and pass that to the host, with noInit and noFinish in the slots that have
// nothing to do. The translucent shader registers its channel in Update, before Evaluate writes to
// it.
inline void noInit(AtNode*, AtParamValue*) {}
inline void noFinish(AtNode*) {}

// The methods member points at the tables beside it in the same Record, so a Record must not be
// copied or moved once filled. A deque keeps its elements in place as it grows, where a vector
// would move them.
struct Record {
  AtCommonMethods common{};
  AtShaderNodeMethods shader{};
  AtCameraNodeMethods camera{};
  AtNodeMethods methods{};
};

inline Record& newRecord() {
  static std::deque<Record> records;  // stable addresses for the session's lifetime
  records.emplace_back();
  return records.back();
}

inline bool registerShader(const char* name, int outputType, AtParametersMethod params,
                           AtEvaluateMethod eval, AtUpdateMethod update = noInit) {
  Record& r = newRecord();
  r.common = {params, noInit, update, noFinish};
  r.shader = {eval};
  r.methods = {&r.common, &r.shader};
  AtNodeLib lib{};
  lib.node_type = AI_NODE_SHADER;
  lib.output_type = static_cast<uint8_t>(outputType);
  lib.name = name;
  lib.methods = &r.methods;
  std::snprintf(lib.version, sizeof lib.version, "%s", AI_VERSION);
  return host::registerNodeType(lib, "test");
}

inline bool registerCamera(const char* name, AtParametersMethod params, AtInitializeMethod init,
                           AtFinishMethod finish, AtCreateRayMethod createRay) {
  Record& r = newRecord();
  r.common = {params, init, noInit, finish};
  r.camera = {createRay};
  r.methods = {&r.common, &r.camera};
  AtNodeLib lib{};
  lib.node_type = AI_NODE_CAMERA;
  lib.output_type = AI_TYPE_NONE;
  lib.name = name;
  lib.methods = &r.methods;
  std::snprintf(lib.version, sizeof lib.version, "%s", AI_VERSION);
  return host::registerNodeType(lib, "test");
}

// An axis-aligned quad facing +z at depth z, UVs 0..1 across it.
inline std::string quad(const std::string& name, float x0, float y0, float x1, float y1, float z,
                        const std::string& shader, const std::string& extra = "") {
  // At most 511 characters fit, and snprintf cuts off the rest, closing brace included, so keep
  // name, shader and extra short.
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "polymesh { name %s nsides 1 1 UINT 4 vidxs 4 1 UINT 0 1 2 3\n"
                "  vlist 4 1 POINT %g %g %g  %g %g %g  %g %g %g  %g %g %g\n"
                "  uvidxs 4 1 UINT 0 1 2 3 uvlist 4 1 POINT2 0 0 1 0 1 1 0 1\n"
                "  %s%s %s }\n",
                name.c_str(), x0, y0, z, x1, y0, z, x1, y1, z, x0, y1, z,
                shader.empty() ? "" : "shader ", shader.c_str(), extra.c_str());
  return buf;
}

// "translucent": colour, opacity and one output channel written at every
// hit. Parameters: color, opacity, aov (RGB) and aov_name; the channel is
// registered in Update. Counts hits that found the channel already written.
inline std::atomic<int>& staleChannelReads() {
  // The counter is atomic so that render threads can raise it at once. It is not reset here and
  // runs on across tests in one program.
  static std::atomic<int> n{0};
  return n;
}

// Evaluate fetches these by position: color 0, opacity 1, aov 2, aov_name 3. Reordering them means
// changing those indices too.
inline void translucentParams(AtList* p, AtMetaDataStore*) {
  AiNodeParamRGB(p, -1, "color", 1.0f, 1.0f, 1.0f);
  AiNodeParamRGB(p, -1, "opacity", 1.0f, 1.0f, 1.0f);
  AiNodeParamRGB(p, -1, "aov", 0.0f, 0.0f, 0.0f);
  AiNodeParamStr(p, -1, "aov_name", "");
}

inline void translucentUpdate(AtNode* node, AtParamValue*) {
  const char* name = AiNodeGetStr(node, "aov_name");
  if (name && *name) AiAOVRegister(name, AI_TYPE_RGB, AI_AOV_BLEND_OPACITY);
}

inline void translucentEvaluate(AtNode* node, AtShaderGlobals* sg) {
  const char* name = AiShaderEvalParamFuncStr(sg, node, 3);
  if (name && *name) {
    AtRGB before;
    // The read must come before the write below, or a hit would find its own value.
    if (AiAOVGetRGB(sg, name, &before)) ++staleChannelReads();
    AiAOVSetRGB(sg, name, AiShaderEvalParamFuncRGB(sg, node, 2));
  }
  sg->out.RGB = AiShaderEvalParamFuncRGB(sg, node, 0);
  sg->out_opacity = AiShaderEvalParamFuncRGB(sg, node, 1);
}

inline bool registerTranslucent() {
  return registerShader("translucent", AI_TYPE_RGB, translucentParams, translucentEvaluate,
                        translucentUpdate);
}

}  // namespace host_test

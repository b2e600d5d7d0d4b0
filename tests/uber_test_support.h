// Helpers for evaluating ombrix_uber on hand-made shader globals: a probe
// shader that records which inputs are read, in which order and on which
// normals; a shader that tilts the normals as a bump shader would; and a
// fixture with one shading point.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "aov_channels.h"
#include "host_test_nodes.h"
#include "ombrix_uber_params.h"
#include "render_api.h"
#include "render_host.h"
#include "shading.h"
#include "test_support.h"

namespace uber_test {

// ---- probe: "uber_probe" { tag value } --------------------------------------------

struct ProbeLog {
  std::vector<std::string> reads;           // tags in the order they were evaluated
  std::map<std::string, AtVector> normalN;  // sg->N seen by each tag (last read)
  std::map<std::string, AtVector> normalNf;
};

inline ProbeLog& probeLog() {
  static ProbeLog log;
  return log;
}

inline void probeParams(AtList* p, AtMetaDataStore*) {
  AiNodeParamStr(p, -1, "tag", "");
  AiNodeParamRGB(p, -1, "value", 0.0f, 0.0f, 0.0f);
}

inline void probeEvaluate(AtNode* node, AtShaderGlobals* sg) {
  const std::string tag = AiNodeGetStr(node, "tag");
  ProbeLog& log = probeLog();
  log.reads.push_back(tag);
  log.normalN[tag] = sg->N;
  log.normalNf[tag] = sg->Nf;
  sg->out.RGB = AiNodeGetRGB(node, "value");
}

// ---- tilt: "uber_tilt" { normal } sets N and Nf, as a bump shader does ------------

inline void tiltParams(AtList* p, AtMetaDataStore*) {
  AiNodeParamVec(p, -1, "normal", 0.0f, 0.0f, 1.0f);
}

inline void tiltEvaluate(AtNode* node, AtShaderGlobals* sg) {
  sg->N = sg->Nf = AiNodeGetVec(node, "normal");
  sg->out.RGB = AtRGB{0.0f, 0.0f, 0.0f};
}

inline bool registerTestShaders() {
  return host_test::registerShader("uber_probe", AI_TYPE_RGB, probeParams, probeEvaluate) &&
         host_test::registerShader("uber_tilt", AI_TYPE_RGB, tiltParams, tiltEvaluate);
}

// ---- parameters -------------------------------------------------------------------

inline const AtParamEntry* paramEntry(const AtNode* node, const std::string& name) {
  return AiNodeEntryLookUpParameter(AiNodeGetNodeEntry(node), name.c_str());
}

// The parameter's current value as the probe's colour, so that linking a
// probe leaves what the shader reads unchanged.
inline AtRGB valueAsColor(const AtNode* node, const std::string& name) {
  const char* n = name.c_str();
  switch (AiParamGetType(paramEntry(node, name))) {
    case AI_TYPE_FLOAT: {
      const float f = AiNodeGetFlt(node, n);
      return AtRGB{f, f, f};
    }
    case AI_TYPE_INT: {
      const float f = static_cast<float>(AiNodeGetInt(node, n));
      return AtRGB{f, f, f};
    }
    case AI_TYPE_BOOLEAN: {
      const float f = AiNodeGetBool(node, n) ? 1.0f : 0.0f;
      return AtRGB{f, f, f};
    }
    default:
      return AiNodeGetRGB(node, n);
  }
}

inline AtNode* linkProbe(AtNode* node, const std::string& name) {
  AtNode* probe = AiNode("uber_probe");
  AiNodeSetStr(probe, "tag", name.c_str());
  const AtRGB v = valueAsColor(node, name);
  AiNodeSetRGB(probe, "value", v.r, v.g, v.b);
  EXPECT_TRUE(AiNodeLink(probe, name.c_str(), node)) << name;
  return probe;
}

// Links a probe to every parameter (after the values are set).
inline void probeAll(AtNode* node) {
  for (const char* name : ombrix::uber::kParamNames) linkProbe(node, name);
}

// Sets parameters from "name", "value" pairs in scene-file syntax.
using Settings = std::vector<std::pair<const char*, const char*>>;
inline void apply(AtNode* node, const Settings& settings) {
  for (const auto& s : settings) {
    std::string error;
    EXPECT_TRUE(host::setParameterFromString(node, s.first, s.second, &error))
        << s.first << " = " << s.second << ": " << error;
  }
}

// Inputs read inside the specular layers and the refraction lobe; the
// pipeline's own order is checked with these left out.
inline bool readByTheLobes(const std::string& name) {
  static const char* const names[] = {
      "r_brdf",      "r_roughness",    "r_aniso_u",      "r_aniso_v",     "r_aniso_rot",
      "rays_reflect", "r_useEnv",      "r_exitCol",      "r_brdf_cc",     "r_roughness_cc",
      "r_aniso_u_cc", "r_aniso_v_cc",  "r_aniso_rot_cc", "rays_reflect_cc", "r_useEnv_cc",
      "r_exitCol_cc", "rf_BRDF",       "rf_roughness",   "rf_IOR_out",    "rf_exitCol",
      "rf_useEnv",   "rf_useTrans",    "rf_transCol",    "rf_transExp"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

inline std::vector<std::string> pipelineReads() {
  std::vector<std::string> out;
  for (const std::string& r : probeLog().reads)
    if (!readByTheLobes(r)) out.push_back(r);
  return out;
}

inline bool wasRead(const std::string& name) {
  const auto& r = probeLog().reads;
  return std::find(r.begin(), r.end(), name) != r.end();
}

// ---- comparisons ------------------------------------------------------------------

using testing_support::rgbNear;

inline ::testing::AssertionResult vecEq(AtVector got, AtVector want) {
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << got.x << ", " << got.y << ", " << got.z
                                       << "), want (" << want.x << ", " << want.y << ", "
                                       << want.z << ")";
}

inline AtRGB grey(float v) { return AtRGB{v, v, v}; }

// ---- fixture ----------------------------------------------------------------------

// A session with the plug-in, the test shaders and one shading point facing
// a ray straight down its normal (+z), a camera hit by default.
class UberPoint : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registerTestShaders()); }

  AtNode* makeUber(const Settings& settings = {}) {
    AtNode* node = AiNode("ombrix_uber");
    apply(node, settings);
    return node;
  }

  void prepare() { ASSERT_TRUE(host::prepareScene()); }

  // Evaluates `node` at the point; `keepMessages` carries the ray messages
  // over from the previous evaluation (the hits of one shadow ray).
  void evaluate(AtNode* node, bool keepMessages = false) {
    probeLog() = ProbeLog{};
    if (!keepMessages) sp.reset();
    sp.sg.ctx->samplerCalls = 0;
    AiShaderEvaluate(node, &sp.sg);
  }

  bool channel(const char* name, AtRGB* value = nullptr) const {
    AtRGB v;
    const bool written = sp.channel(name, &v);
    if (written && value) *value = v;
    return written;
  }

  // Every channel the uber shader can write.
  std::vector<std::string> writtenChannels() const {
    std::vector<std::string> out;
    for (const char* name : ombrix::aov::kMixRegistrationOrder)
      if (channel(name)) out.push_back(name);
    if (channel(ombrix::aov::kRefractionHoldout)) out.push_back(ombrix::aov::kRefractionHoldout);
    return out;
  }

  AtRGB result() const { return sp.sg.out.RGB; }

  testing_support::Session session;
  host::ShadingPoint sp;
};

}  // namespace uber_test

// testshader: declares three parameters and computes nothing.
#include "node_library.h"

namespace {

// Arnold numbers parameters in the order of these calls, so reordering them changes their indices.
void Parameters(AtList* params, AtMetaDataStore* /*mds*/) {
  AiNodeParamFlt(params, -1, "param_scalar_1", 0.1f);
  AiNodeParamFlt(params, -1, "param_scalar_2", 0.0f);
  AiNodeParamRGB(params, -1, "param_color_1", 0.0f, 0.0f, 0.0f);
}

// Filled by position: parameters, initialise, update, finish. Stages without work get a no-op of
// the matching signature.
const AtCommonMethods kCommon = {Parameters, ombrix::sharedNoOp<AtNode*, AtParamValue*>,
                                 ombrix::sharedNoOp<AtNode*, AtParamValue*>,
                                 ombrix::sharedNoOp<AtNode*>};
const AtShaderNodeMethods kShader = {ombrix::sharedNoOp<AtNode*, AtShaderGlobals*>};
const AtNodeMethods kMethods = {&kCommon, &kShader};

}  // namespace

// Points to tables with static storage, so it stays valid until the program or plugin unloads.
const AtNodeMethods* const ombrix::TestShaderMethods = &kMethods;

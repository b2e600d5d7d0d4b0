// ombrix_bump: the bump node.
// Not built yet: the node is registered so that scenes can name it, but it
// declares no parameters and leaves the renderer's default output.
#include "node_library.h"

namespace {

const AtCommonMethods kCommon = {ombrix::sharedNoOp<AtList*, AtMetaDataStore*>,
                                 ombrix::sharedNoOp<AtNode*, AtParamValue*>,
                                 ombrix::sharedNoOp<AtNode*, AtParamValue*>,
                                 ombrix::sharedNoOp<AtNode*>};
const AtShaderNodeMethods kShader = {ombrix::sharedNoOp<AtNode*, AtShaderGlobals*>};
const AtNodeMethods kMethods = {&kCommon, &kShader};

}  // namespace

const AtNodeMethods* const ombrix::OmbrixBumpMethods = &kMethods;

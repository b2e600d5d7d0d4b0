// ombrix_bake: the texture-baking camera.
// Not built yet: the camera is registered and valid, but every ray it makes
// has weight 0.
#include "node_library.h"

namespace {

void Initialize(AtNode* node, AtParamValue* /*params*/) { AiCameraInitialize(node, nullptr); }

void Finish(AtNode* node) { AiCameraDestroy(node); }

void CreateRay(const AtNode* /*node*/, const AtCameraInput* /*input*/, AtCameraOutput* output,
               int /*tid*/) {
  output->weight = 0.0f;
}

const AtCommonMethods kCommon = {ombrix::sharedNoOp<AtList*, AtMetaDataStore*>, Initialize,
                                 ombrix::sharedNoOp<AtNode*, AtParamValue*>, Finish};
const AtCameraNodeMethods kCamera = {CreateRay};
const AtNodeMethods kMethods = {&kCommon, &kCamera};

}  // namespace

const AtNodeMethods* const ombrix::OmbrixBakeMethods = &kMethods;

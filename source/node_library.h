// The plug-in's registry of node types and the conventions its nodes share.
#pragma once

#include "render_api.h"

namespace ombrix {

// The one body that fills every method slot with nothing to do. A template
// so that the same empty body takes each slot's own signature.
template <typename... Args>
void sharedNoOp(Args...) {}

// Method records of the node types, defined in each node's own file.
extern const AtNodeMethods* const OmbrixUberMethods;
extern const AtNodeMethods* const OmbrixMixMethods;
extern const AtNodeMethods* const OmbrixMapReaderMethods;
extern const AtNodeMethods* const SolidTextureBlurMethods;
extern const AtNodeMethods* const OmbrixBumpMethods;
extern const AtNodeMethods* const OmbrixBakeMethods;
extern const AtNodeMethods* const TestShaderMethods;

}  // namespace ombrix

// Light node types. None yet: they arrive together with the light loop
// (AiLightsPrepare, AiLightsGetSample, AiEvaluateLightSample), which will use
// host::traceShadow for their shadows.
#include "core.h"

namespace host {

void registerLightTypes() {}

}  // namespace host

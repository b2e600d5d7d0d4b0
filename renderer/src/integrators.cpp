// Diffuse integrators, Fresnel and the built-in lambert shader.
#include "core.h"

namespace host {

void registerIntegratorShaderTypes() {}

}  // namespace host

// Texture access and the built-in image and noise shaders.
#include "core.h"

namespace host {

void registerTextureShaderTypes() {}

}  // namespace host

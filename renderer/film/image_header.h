// What the render writes into an image's header about itself.
#pragma once

#include "render_api.h"

namespace host {

struct ImageHeader;
struct RenderContext;

// Fills what the render knows of an image's header (not the software, the
// scene file or the render time).
void fillImageHeader(ImageHeader* header, const RenderContext& ctx);

}  // namespace host

// The render context: what one render reads, built once by scene
// preparation and left unchanged while it traces. Tracing, shading, lights
// and subsurface scattering reach it through the shading context
// (AtShadingContext::scene), or for points set up by hand through the
// universe that owns it.
#pragma once

#include <embree3/rtcore.h>

#include <memory>
#include <string>
#include <vector>

#include "session/options.h"
#include "trace/shading.h"

namespace host {

struct ShapeData;  // scene_build.h
struct LightData;  // lighting/lights.h

// The skydomes as rays that leave the scene see them: their summed radiance,
// and which lobes the light loop already gives it to.
struct SkyDome {
  AtRGB radiance{0.0f, 0.0f, 0.0f};
  bool present = false;
  bool diffuse = false, specular = false;  // a skydome with that weight above 0

  // True when the light loop already brings the sky's light to the points
  // that rays of `rayType` leave from (diffuse rays when a skydome has a
  // diffuse weight, glossy rays when one has a specular weight). Such rays
  // see black where they leave the scene, also with a background shader:
  // the sky is counted once, through light sampling. Camera, mirror and
  // refraction rays see the background, or without one the skydome.
  bool lightsRays(unsigned rayType) const {
    if (!(rayType & (AI_RAY_DIFFUSE | AI_RAY_GLOSSY))) return false;
    return ((rayType & AI_RAY_DIFFUSE) && diffuse) || ((rayType & AI_RAY_GLOSSY) && specular);
  }
  // What a ray of `rayType` that leaves the scene sees of the skydomes when
  // no background shader is set: diffuse, glossy and shadow rays see black.
  AtRGB seenBy(unsigned rayType) const {
    if (rayType & (AI_RAY_DIFFUSE | AI_RAY_GLOSSY | AI_RAY_SHADOW)) return AtRGB{0.0f, 0.0f, 0.0f};
    return present ? radiance : AtRGB{0.0f, 0.0f, 0.0f};
  }
};

struct RenderContext {
  RenderSettings settings;
  // The render camera, or null with the reason in cameraError.
  AtNode* camera = nullptr;
  std::string cameraError;
  AtNode* background = nullptr;  // the shader of rays that leave the scene
  // A background of the built-in flat shader with its colour unlinked
  // shows that colour in every direction, known without a shader call.
  bool backgroundConstant = false;
  AtRGB backgroundColor{0.0f, 0.0f, 0.0f};
  AovTable aovTable;             // the output channels registered by then
  // The lights in creation order (those that give light), and the sky.
  std::vector<std::shared_ptr<const LightData>> lights;
  SkyDome sky;
  // The shapes and the acceleration structure built over them.
  RTCDevice device = nullptr;
  RTCScene scene = nullptr;
  std::vector<std::shared_ptr<ShapeData>> shapes;  // keeps the geometry alive
  std::vector<const ShapeData*> byGeomID;
  // Whether any shading of the scene can read a hit's footprint (a shape's
  // or the background's); when none can, rays carry no differentials.
  bool footprints = true;
  // Whether the background's shading can read the footprint of a ray that
  // leaves the scene (or pass it on to rays it traces).
  bool backgroundFootprint = true;
  // Some non-opaque shape is visible to shadow rays: a shadow ray that no
  // opaque shape blocks must still be walked through them.
  bool shadowsCrossNonOpaque = false;
  // Those shapes alone, under the same geometry ids: the walk of a shadow
  // ray through them traverses them rather than the whole scene.
  RTCScene seeThrough = nullptr;

  RenderContext() = default;
  ~RenderContext();
  RenderContext(const RenderContext&) = delete;
  RenderContext& operator=(const RenderContext&) = delete;
};

// Builds the context of the current universe (nodes already updated).
bool buildRenderContext();
// Makes the scenes built from now on test ray masks in filter functions, as
// on a device without ray-mask support (off: the device's own masks, where
// it has them). For tests.
AI_API void setRayMaskFallback(bool on);
// The context of the current universe, null before prepareScene.
const RenderContext* currentContext();
// The context a shading point is traced in: its shading context's, or for a
// point set up by hand (no context) the current one.
inline const RenderContext* contextOf(const AtShaderGlobals* sg) {
  if (sg && sg->ctx && sg->ctx->scene) return sg->ctx->scene;
  return currentContext();
}

}  // namespace host

// Cameras: the built-in perspective and orthographic cameras, the camera
// state calls that plug-in cameras use, and the choice of render camera.
//
// Every camera, built-in or plug-in, makes its rays through CreateRay from a
// screen position sx, sy in [-1, 1] across the whole image (sy = 1 at the top
// row). The built-ins keep their frame as camera data, refreshed in Update.
#include <cmath>
#include <new>

#include "scene/scene_build.h"

// Stores the pointer as given, so whoever allocated the data must free it. A second call
// overwrites the first pointer.
void AiCameraInitialize(AtNode* node, void* data) {
  if (!node) return;
  node->cameraData = data;
  node->cameraInitialized = true;
}

void* AiCameraGetLocalData(const AtNode* node) { return node ? node->cameraData : nullptr; }

// Only forgets the data and frees nothing, so a camera has to fetch and delete its data before
// this call.
void AiCameraDestroy(AtNode* node) {
  if (!node) return;
  node->cameraData = nullptr;
  node->cameraInitialized = false;
}

namespace host {
namespace {

// Builds a right-handed frame of unit axes. With the default parameters forward is (0, 0, -1),
// right is (1, 0, 0) and up is (0, 1, 0).
void frameFrom(AtNode* node, BuiltinCameraData* d) {
  d->position = AiNodeGetPnt(node, "position");
  const AtPoint lookAt = AiNodeGetPnt(node, "look_at");
  AtVector up = AiNodeGetVec(node, "up");
  AtVector fwd = AiV3Normalize(lookAt - d->position);
  // When look_at coincides with position there is no direction to normalize, so the camera looks
  // down -Z.
  if (AiV3IsZero(fwd)) fwd = AtVector{0.0f, 0.0f, -1.0f};
  AtVector right = AiV3Normalize(AiV3Cross(fwd, up));
  if (AiV3IsZero(right)) {  // up along the view direction: pick any other up
    // World Y serves unless the view runs close to it, where X keeps the cross product away from
    // zero. Looking straight down, (0, -1, 0), picks X and gives right = (0, 0, 1).
    up = std::fabs(fwd.y) < 0.9f ? AtVector{0.0f, 1.0f, 0.0f} : AtVector{1.0f, 0.0f, 0.0f};
    right = AiV3Normalize(AiV3Cross(fwd, up));
  }
  d->forward = fwd;
  d->right = right;
  // Recomputed because the node's up need not be perpendicular to the view. Right and forward are
  // perpendicular unit vectors, so the result has length one already.
  d->up = AiV3Cross(right, fwd);
  const RenderSettings settings = readSettings(currentOptions());
  const int xres = settings.xres, yres = settings.yres;
  // Height over width: 1920 by 1080 gives 0.5625. A resolution that is not positive gives 1 and
  // avoids a division by zero.
  d->yScale = xres > 0 && yres > 0 ? static_cast<float>(yres) / static_cast<float>(xres) : 1.0f;
}

// The frame is not computed here; the update methods fill it in.
void cameraInitialize(AtNode* node, AtParamValue*) {
  AiCameraInitialize(node, new BuiltinCameraData());
}

// The delete comes first because AiCameraDestroy clears the only pointer to the data.
void cameraFinish(AtNode* node) {
  delete static_cast<BuiltinCameraData*>(AiCameraGetLocalData(node));
  AiCameraDestroy(node);
}

void perspUpdate(AtNode* node, AtParamValue*) {
  auto* d = static_cast<BuiltinCameraData*>(AiCameraGetLocalData(node));
  if (!d) return;
  frameFrom(node, d);
  d->ortho = false;
  float fov = AiNodeGetFlt(node, "fov");
  // Written as a negated range test so that a NaN, which fails both comparisons, also takes the
  // fallback.
  if (!(fov > 0.0f && fov < 179.0f)) {
    AiMsgWarning("persp_camera '%s': fov %g is out of range; using 54.43", node->name.c_str(),
                 static_cast<double>(fov));
    fov = 54.43f;
  }
  // fov is the full horizontal angle in degrees. At 90 the half-angle tangent is 1, and a 1920 by
  // 1080 image then gets tanY = 0.5625.
  d->tanX = std::tan(fov * 0.5f * AI_PI / 180.0f);
  d->tanY = d->tanX * d->yScale;
}

void orthoUpdate(AtNode* node, AtParamValue*) {
  auto* d = static_cast<BuiltinCameraData*>(AiCameraGetLocalData(node));
  if (!d) return;
  frameFrom(node, d);
  d->ortho = true;
  d->wmin = AiNodeGetPnt2(node, "screen_window_min");
  d->wmax = AiNodeGetPnt2(node, "screen_window_max");
}

void cameraCreateRay(const AtNode* node, const AtCameraInput* in, AtCameraOutput* out, int) {
  const auto* d = static_cast<const BuiltinCameraData*>(node->cameraData);
  if (!d) {
    // Without camera data the sample gets zero weight, and the other outputs stay as the caller
    // set them.
    out->weight = 0.0f;
    return;
  }
  d->makeRay(in->sx, in->sy, in->dsx, in->dsy, out);
}

void perspParams(AtList* params, AtMetaDataStore*) {
  AiNodeParamPnt(params, -1, "position", 0.0f, 0.0f, 0.0f);
  AiNodeParamPnt(params, -1, "look_at", 0.0f, 0.0f, -1.0f);
  AiNodeParamVec(params, -1, "up", 0.0f, 1.0f, 0.0f);
  // The same value as the fallback in perspUpdate; change both together.
  AiNodeParamFlt(params, -1, "fov", 54.43f);
}

void orthoParams(AtList* params, AtMetaDataStore*) {
  AiNodeParamPnt(params, -1, "position", 0.0f, 0.0f, 0.0f);
  AiNodeParamPnt(params, -1, "look_at", 0.0f, 0.0f, -1.0f);
  AiNodeParamVec(params, -1, "up", 0.0f, 1.0f, 0.0f);
  AiNodeParamPnt2(params, -1, "screen_window_min", -1.0f, -1.0f);
  AiNodeParamPnt2(params, -1, "screen_window_max", 1.0f, 1.0f);
}

const AtCommonMethods kPerspCommon = {perspParams, cameraInitialize, perspUpdate, cameraFinish};
const AtCommonMethods kOrthoCommon = {orthoParams, cameraInitialize, orthoUpdate, cameraFinish};
const AtCameraNodeMethods kCameraRay = {cameraCreateRay};
const AtNodeMethods kPerspMethods = {&kPerspCommon, &kCameraRay};
const AtNodeMethods kOrthoMethods = {&kOrthoCommon, &kCameraRay};

}  // namespace

void registerCameraTypes() {
  registerBuiltin("persp_camera", AI_NODE_CAMERA, AI_TYPE_NONE, &kPerspMethods, perspParams);
  registerBuiltin("ortho_camera", AI_NODE_CAMERA, AI_TYPE_NONE, &kOrthoMethods, orthoParams);
}

// Recognizes the built-ins by the address of their method table, not by type name, so a plug-in
// camera's data is never cast to BuiltinCameraData. The result is also null for a built-in that
// holds no data yet.
const BuiltinCameraData* builtinCameraData(const AtNode* camera) {
  if (!camera || !camera->entry) return nullptr;
  const AtNodeMethods* m = camera->entry->methods;
  if (m != &kPerspMethods && m != &kOrthoMethods) return nullptr;
  return static_cast<const BuiltinCameraData*>(camera->cameraData);
}

// Writes `why` only when returning null, and `why` must not be null itself.
AtNode* findRenderCamera(std::string* why) {
  Universe& u = universe();
  if (u.options) {
    const int i = u.options->paramIndex("camera");
    AtNode* cam = nodeParameter(u.options, "camera");
    if (cam) {
      if (cam->entry && cam->entry->kind == AI_NODE_CAMERA) return cam;
      *why = "options.camera '" + cam->name + "' is not a camera";
      return nullptr;
    }
    // A name still held as a string did not resolve to a node. That is an error, not a reason to
    // render through another camera; an empty name falls through to the search below.
    if (i >= 0 && u.options->entry->params[i]->type == AI_TYPE_STRING) {
      const char* name = u.options->values[i].STR;
      if (name && *name) {
        *why = std::string("options.camera names '") + name + "', which is not in the scene";
        return nullptr;
      }
    }
  }
  // With no camera chosen in the options, the first one in the universe's node order wins.
  for (const auto& n : u.nodes)
    if (n->entry && n->entry->kind == AI_NODE_CAMERA) return n.get();
  *why = "render: the scene has no camera";
  return nullptr;
}

}  // namespace host

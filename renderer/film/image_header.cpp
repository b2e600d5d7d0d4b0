// What the render records in the header of its image: sample counts, the
// lights' sample counts and the camera's view matrices.
#include "scene/scene_build.h"
#include "film/image_header.h"
#include "render_host.h"

namespace host {
namespace {

// out = a * b for 4 x 4 row-major matrices.
void multiply(const float a[16], const float b[16], float out[16]) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      float v = 0.0f;
      for (int k = 0; k < 4; ++k) v += a[i * 4 + k] * b[k * 4 + j];
      out[i * 4 + j] = v;
    }
}

}  // namespace

void viewMatrices(const BuiltinCameraData& d, float worldToCamera[16], float worldToNDC[16],
                  float worldToScreen[16]) {
  // The camera frame (right, up, forward) is left-handed, as camera space is.
  const AtVector axes[3] = {d.right, d.up, d.forward};
  for (int j = 0; j < 3; ++j) {
    worldToCamera[0 * 4 + j] = axes[j].x;
    worldToCamera[1 * 4 + j] = axes[j].y;
    worldToCamera[2 * 4 + j] = axes[j].z;
    worldToCamera[3 * 4 + j] = -AiV3Dot(axes[j], d.position);
  }
  worldToCamera[3] = worldToCamera[7] = worldToCamera[11] = 0.0f;
  worldToCamera[15] = 1.0f;

  // Camera space to NDC: u = (sx + 1) / 2 and v = (1 - sy) / 2 for the
  // screen position (sx, sy) the camera makes its ray from.
  float cameraToNDC[16] = {};
  if (d.ortho) {
    const float wx = d.wmax.x - d.wmin.x, wy = (d.wmax.y - d.wmin.y) * d.yScale;
    cameraToNDC[0] = 1.0f / wx;
    cameraToNDC[5] = -1.0f / wy;
    cameraToNDC[10] = 1.0f;  // z stays the depth
    cameraToNDC[12] = -d.wmin.x / wx;
    cameraToNDC[13] = 1.0f + d.wmin.y * d.yScale / wy;
    cameraToNDC[15] = 1.0f;
  } else {
    // Homogeneous: w is the depth; z becomes 1 / depth so that the matrix
    // can be inverted.
    cameraToNDC[0] = 0.5f / d.tanX;
    cameraToNDC[5] = -0.5f / d.tanY;
    cameraToNDC[8] = 0.5f;
    cameraToNDC[9] = 0.5f;
    cameraToNDC[11] = 1.0f;
    cameraToNDC[14] = 1.0f;
  }
  multiply(worldToCamera, cameraToNDC, worldToNDC);
  // NDC to screen: sx = 2u - 1, sy = 1 - 2v (in homogeneous terms).
  const float ndcToScreen[16] = {2.0f, 0.0f, 0.0f, 0.0f, 0.0f, -2.0f, 0.0f, 0.0f,
                                 0.0f, 0.0f, 1.0f, 0.0f, -1.0f, 1.0f, 0.0f, 1.0f};
  multiply(worldToNDC, ndcToScreen, worldToScreen);
}

void fillImageHeader(ImageHeader* h, const RenderContext& ctx) {
  const AtNode* camera = ctx.camera;
  h->aaSamples = ctx.settings.aaSamples;
  h->giDiffuseSamples = ctx.settings.giDiffuseSamples;
  h->giGlossySamples = ctx.settings.giGlossySamples;
  h->giRefractionSamples = ctx.settings.giRefractionSamples;
  h->lightSamples.clear();
  for (const auto& n : universe().nodes)
    if (n->entry && n->entry->kind == AI_NODE_LIGHT && n->paramIndex("samples") >= 0)
      h->lightSamples.emplace_back(n->name, AiNodeGetInt(n.get(), "samples"));
  h->camera = camera ? camera->name : "";
  const BuiltinCameraData* d = builtinCameraData(camera);
  h->hasMatrices = d != nullptr;
  if (d) viewMatrices(*d, h->worldToCamera, h->worldToNDC, h->worldToScreen);
}

}  // namespace host

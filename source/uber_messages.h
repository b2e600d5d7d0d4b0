// Ray messages of ombrix_uber: absorbing shadows through refractive
// objects, and the sharpness limit that an earlier glossy bounce puts on the
// glossy reflections traced from it.
#pragma once

#include "ombrix_datatypes.h"
#include "ombrix_uber_params.h"
#include "render_api.h"
#include "uber_formulas.h"
#include "uber_param_reads.h"

namespace ombrix {
namespace uber {

constexpr const char* kMsgShadowHitPrevious = "s_hit_previous";
constexpr const char* kMsgShadowTransPrevious = "s_trans_previous";
constexpr const char* kMsgShadowHitEntering = "s_hit_entering";
constexpr const char* kMsgPreviousRoughness = "previous_roughness";
constexpr const char* kMsgPreviousRoughnessCC = "previous_roughness_cc";
constexpr const char* kMsgRefractionHitPrevious = "rf_hit_previous";

// The opacity of a shadow-ray hit. out_opacity holds `opacity` on entry and
// keeps it when the surface does not refract. Along one shadow ray the
// messages carry the previous hit and the transmission colour of the
// segment after it, so that a leaving hit can absorb over the path inside.
// The transmission parameters come from `data`, the node's record.
inline void shadowRayOpacity(AtRGB F, float rfScale, bool colShadows, AtRGB rfColor,
                             AtShaderGlobals* sg, const AtNode* node, const ShaderData* data) {
  const AtRGB white{1.0f, 1.0f, 1.0f};
  const bool useTrans = readBool(sg, node, data, p_rf_useTrans);
  if (!(rfScale > 0.0f)) return;

  AtRGB A{0.0f, 0.0f, 0.0f};
  if (useTrans && colShadows) {
    AtRGB T = readRGB(sg, node, data, p_rf_transCol);
    AtPoint previous;
    if (AiMessageGetPntFunc(sg, kMsgShadowHitPrevious, &previous)) {
      AiMessageGetRGBFunc(sg, kMsgShadowTransPrevious, &T);
      bool absorb = true;
      if (AiV3Dot(sg->N, sg->Rd) < 0.0f) {
        // Entering: the segment before this hit lay outside the medium
        // unless the ray says otherwise.
        bool entering = false;
        AiMessageGetBoolFunc(sg, kMsgShadowHitEntering, &entering);
        if (!entering) {
          T = white;
          absorb = false;
        }
      } else {
        AiMessageSetBoolFunc(sg, kMsgShadowHitEntering, false);
      }
      if (absorb) {
        T = 1.0f - T;
        const float distance = AiV3Dist(previous, sg->P);
        const float density = readFlt(sg, node, data, p_rf_transExp);
        A = shadowAbsorption(T, distance, density);
      }
    }
    AiMessageSetRGBFunc(sg, kMsgShadowTransPrevious, T);
    AiMessageSetBoolFunc(sg, kMsgShadowHitEntering, false);
  } else {
    AiMessageSetRGBFunc(sg, kMsgShadowTransPrevious, white);
  }

  sg->out_opacity = shadowOpacity(rfScale, F.r, rfColor, A);
  AiMessageSetPntFunc(sg, kMsgShadowHitPrevious, sg->P);
}

// The same with the record the node holds.
inline void shadowRayOpacity(AtRGB F, float rfScale, bool colShadows, AtRGB rfColor,
                             AtShaderGlobals* sg, const AtNode* node) {
  shadowRayOpacity(F, rfScale, colShadows, rfColor, sg, node, nodeData(node));
}

// Sharpness v of a glossy layer (0 base, 1 clear coat) after the limit of
// the glossy bounce before it; records v for the bounces after. Called on
// glossy rays only, for the models 0 and 1; other models keep v and leave
// the message alone.
inline float limitPathRoughness(AtShaderGlobals* sg, int layer, int model, float v) {
  if (model != 0 && model != 1) return v;
  const char* name = layer == 0 ? kMsgPreviousRoughness : kMsgPreviousRoughnessCC;
  float previous;
  if (AiMessageGetFltFunc(sg, name, &previous)) v = pathRoughnessLimit(model, previous, v);
  AiMessageSetFltFunc(sg, name, v);
  return v;
}

}  // namespace uber
}  // namespace ombrix

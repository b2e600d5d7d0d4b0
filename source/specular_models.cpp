// Setups of the two reflection models: a layer's parameters become the
// lobe record that the light loop's callbacks read, plus what the indirect
// loops need.
#include "specular_models.h"

#include <new>

#include "ombrix_datatypes.h"
#include "ombrix_uber_params.h"
#include "uber_param_reads.h"

namespace ombrix {
namespace uber {
namespace {

struct LobeParams {
  int roughness, anisoU, anisoV, anisoRot;
};

// Row 0 is the base layer, row 1 the clear coat; the entries of a row must follow the field order
// of LobeParams.
const LobeParams kLobeParams[2] = {
    {p_r_roughness, p_r_aniso_u, p_r_aniso_v, p_r_aniso_rot},
    {p_r_roughness_cc, p_r_aniso_u_cc, p_r_aniso_v_cc, p_r_aniso_rot_cc},
};

// Any layer other than 0 reads the clear coat row, so the index stays within the table.
const LobeParams& lobeParams(int layer) { return kLobeParams[layer == 0 ? 0 : 1]; }

}  // namespace

// Returns null when the scratch allocation fails, so callers must test the record before using it.
const MicrofacetLobeData* makeMicrofacetLobeData(float alpha, const AtShaderGlobals* sg) {
  void* p = AiShaderGlobalsQuickAlloc(sg, sizeof(MicrofacetLobeData));
  if (!p) return nullptr;
  return new (p) MicrofacetLobeData{alpha, alpha * alpha, sg->Nf, sg->Ngf, -sg->Rd, sg->Rd};
}

MicrofacetLobe setupMicrofacetLobe(AtShaderGlobals* sg, const AtNode* node,
                                   const ShaderData* data, int layer, bool fromSSS) {
  MicrofacetLobe lobe;
  float r = readFlt(sg, node, data, lobeParams(layer).roughness);
  // Stored before the subsurface override: a roughness of 0.3 on such a point still counts against
  // the glossy depth limit, while lobe.roughness becomes 0 and the record gets alpha 0.001.
  lobe.classificationRoughness = r;
  // Points shaded for the subsurface point cloud see mirror reflection only.
  if (fromSSS) r = 0.0f;
  lobe.data = makeMicrofacetLobeData(microfacetLobeAlpha(r), sg);
  lobe.roughness = r;
  return lobe;
}

AnisoLobe setupAnisoLobe(AtShaderGlobals* sg, const AtNode* node, const ShaderData* data,
                         int layer, bool fromSSS) {
  const LobeParams& p = lobeParams(layer);
  const float ru = readFlt(sg, node, data, p.anisoU);
  const float rv = readFlt(sg, node, data, p.anisoV);
  const float rot = readFlt(sg, node, data, p.anisoRot);

  const TangentPair frame = anisoFrame(sg->dPdu, sg->dPdv, sg->Nf);
  // A rotation of 0.25 is a quarter turn: u becomes -frame.v and v becomes frame.u.
  const TangentPair t = rotateTangents(frame.u, frame.v, rot);
  const bool secondary = sg->Rr_diff + sg->Rr_gloss != 0;
  // With ru 0.5 and rv 1 on a primary hit the exponents are 8 and 1. For fromSSS both become about
  // 1e9, yet shape.ru and shape.rv keep the pair from before that override.
  const AnisoShape shape = anisoLobeShape(ru, rv, secondary, fromSSS);

  AnisoLobe lobe;
  lobe.ru = shape.ru;
  lobe.rv = shape.rv;
  lobe.expU = shape.expU;
  lobe.expV = shape.expV;
  lobe.tangentU = t.u;
  lobe.tangentV = t.v;
  // The exponents and tangents are also held in the lobe itself, so they remain available when
  // this allocation fails and data is null.
  void* mem = AiShaderGlobalsQuickAlloc(sg, sizeof(AnisoLobeData));
  lobe.data = mem ? new (mem) AnisoLobeData{shape.expU, shape.expV, -sg->Rd, t.u, t.v, sg->N}
                  : nullptr;
  return lobe;
}

MicrofacetLobe setupMicrofacetLobe(AtShaderGlobals* sg, const AtNode* node, int layer,
                                   bool fromSSS) {
  return setupMicrofacetLobe(sg, node, nodeData(node), layer, fromSSS);
}

AnisoLobe setupAnisoLobe(AtShaderGlobals* sg, const AtNode* node, int layer, bool fromSSS) {
  return setupAnisoLobe(sg, node, nodeData(node), layer, fromSSS);
}

}  // namespace uber
}  // namespace ombrix

// ombrix_uber: the layered surface shader. Specular layers and clear coat,
// Oren-Nayar diffuse with a term lit from behind, three subsurface layers,
// refraction, emission, holdouts, a depth channel and two custom channels,
// each lobe also written to its own output channels on camera hits. The
// specular layers and refraction are in ombrix_uber_specular.cpp.
#include <cmath>

#include "aov_channels.h"
#include "node_library.h"
#include "ombrix_datatypes.h"
#include "ombrix_uber_params.h"
#include "ombrix_uber_specular.h"
#include "uber_formulas.h"
#include "uber_messages.h"
#include "uber_param_reads.h"

namespace {

using namespace ombrix::uber;
namespace aov = ombrix::aov;
using ombrix::ShaderData;

const AtRGB kBlack{0.0f, 0.0f, 0.0f};
const AtRGB kWhite{1.0f, 1.0f, 1.0f};
// Stands in for the record of a node whose allocation failed.
const ShaderData kNoData{};

bool allFinite(AtRGB a, AtRGB b) { return AiIsFinite(a) && AiIsFinite(b); }

// No channel receives a value that is not finite (a compositor would spread
// it over its filters); the result itself still gets what the lobes gave.
void setChannel(AtShaderGlobals* sg, const char* name, AtRGB value) {
  if (AiIsFinite(value)) AiAOVSetRGB(sg, name, value);
}

// The shading normal and its face-forward twin, as the bump left them.
struct ShadingNormals {
  AtVector N, Nf;
};

// Normals of the shading point changed for one scope: the constructor puts
// the new ones in place (when `active`), the destructor puts back exactly
// the ones it replaced.
class NormalSwap {
 public:
  // Other shading normals (the unbumped ones) in place of the current ones.
  NormalSwap(AtShaderGlobals* sg, bool active, const ShadingNormals& n)
      : sg_(sg), kind_(active ? kShading : kNone), N_(sg->N), Nf_(sg->Nf), Ngf_(sg->Ngf) {
    if (kind_ == kNone) return;
    sg->N = n.N;
    sg->Nf = n.Nf;
  }
  // Nf and Ngf turned round: the far side of the surface faces the viewer.
  struct FarSide {};
  NormalSwap(AtShaderGlobals* sg, bool active, FarSide)
      : sg_(sg), kind_(active ? kFacing : kNone), N_(sg->N), Nf_(sg->Nf), Ngf_(sg->Ngf) {
    if (kind_ == kNone) return;
    sg->Nf = -sg->Nf;
    sg->Ngf = -sg->Ngf;
  }
  ~NormalSwap() {
    if (kind_ == kShading) {
      sg_->N = N_;
      sg_->Nf = Nf_;
    } else if (kind_ == kFacing) {
      sg_->Nf = Nf_;
      sg_->Ngf = Ngf_;
    }
  }
  NormalSwap(const NormalSwap&) = delete;
  NormalSwap& operator=(const NormalSwap&) = delete;

 private:
  enum Kind { kNone, kShading, kFacing };
  AtShaderGlobals* sg_;
  Kind kind_;
  AtVector N_, Nf_, Ngf_;
};

// ---- Parameters -----------------------------------------------------------------

// Publishes a table row's range (ombrix_uber_params.h).
enum class ParamType { Flt, RGB, Int, Bool };
void publishRange(AtMetaDataStore* mds, const char* name, ParamType type, const Range& r) {
  if (r.kind == Range::kNone) return;
  const char* target = r.group ? r.group : name;
  const char* upper = r.kind == Range::kHard ? "max" : "softmax";
  if (type == ParamType::Int) {
    AiMetaDataSetInt(mds, target, "min", static_cast<int>(r.lo));
    AiMetaDataSetInt(mds, target, upper, static_cast<int>(r.hi));
  } else {
    AiMetaDataSetFlt(mds, target, "min", r.lo);
    AiMetaDataSetFlt(mds, target, upper, r.hi);
  }
}

#define OMBRIX_UBER_UNPACK(...) __VA_ARGS__

void Parameters(AtList* params, AtMetaDataStore* mds) {
  AiMetaDataSetBool(mds, nullptr, "maya.supports_bump", true);
#define OMBRIX_UBER_DECLARE(name, type, dflt, range)             \
  AiNodeParam##type(params, -1, #name, OMBRIX_UBER_UNPACK dflt); \
  publishRange(mds, #name, ParamType::type, range);
  OMBRIX_UBER_PARAMETERS(OMBRIX_UBER_DECLARE)
#undef OMBRIX_UBER_DECLARE
}

// ---- lifecycle ------------------------------------------------------------------

void Initialize(AtNode* node, AtParamValue* /*params*/) {
  AiNodeSetLocalData(node, new ShaderData());
}

// Depth limits and samplers for this render pass, then the output channels.
// The switches and depths come from the raw values: a link on them is not
// evaluated here.
void Update(AtNode* node, AtParamValue* params) {
  auto* data = static_cast<ShaderData*>(AiNodeGetLocalData(node));
  AtNode* options = AiUniverseGetOptions();
  if (data && options) {
    data->diffuseDepth = params[p_rays_diffuse].BOOL ? params[p_rays_diffuse_or].INT
                                                     : AiNodeGetInt(options, "GI_diffuse_depth");
    data->reflectionDepth = params[p_rays_reflect].BOOL
                                ? params[p_rays_reflect_or].INT
                                : AiNodeGetInt(options, "GI_reflection_depth");
    // The clear coat has no render option of its own.
    data->ccReflectionDepth = params[p_rays_reflect_cc].BOOL
                                  ? params[p_rays_reflect_or_cc].INT
                                  : AiNodeGetInt(options, "GI_reflection_depth");
    data->refractionDepth = params[p_rays_refract].BOOL
                                ? params[p_rays_refract_or].INT
                                : AiNodeGetInt(options, "GI_refraction_depth");
    data->glossyDepth = AiNodeGetInt(options, "GI_glossy_depth");

    AiSamplerDestroy(data->glossySampler);
    AiSamplerDestroy(data->refractionSampler);
    data->glossySampler = AiSampler(AiNodeGetInt(options, "GI_glossy_samples"), 2);
    data->refractionSampler = AiSampler(AiNodeGetInt(options, "GI_refraction_samples"), 2);
  }
  if (data) keepConstants(data, node);

  for (const char* name : aov::kUberChannels)
    AiAOVRegister(name, AI_TYPE_RGB, AI_AOV_BLEND_OPACITY);
  if (params[p_cc_active].BOOL) {
    for (const char* name : aov::kUberClearCoatChannels)
      AiAOVRegister(name, AI_TYPE_RGB, AI_AOV_BLEND_OPACITY);
  }
}

void Finish(AtNode* node) {
  auto* data = static_cast<ShaderData*>(AiNodeGetLocalData(node));
  if (!data) return;
  AiSamplerDestroy(data->glossySampler);
  AiSamplerDestroy(data->refractionSampler);
  AiFree_func(data, __FILE__, __LINE__, "Finish");
  AiNodeSetLocalData(node, nullptr);
}

// ---- Fresnel --------------------------------------------------------------------

// Fresnel weight of one specular layer (0 base, 1 clear coat). Each mode
// reads only the parameters it needs, in a fixed order.
AtRGB fresnelWeight(AtShaderGlobals* sg, const AtNode* node, const ShaderData* data,
                    int layer, float ior) {
  const int o = layer == 0 ? 0 : kClearCoatFresnelOffset;
  const int mode = readInt(sg, node, data, p_f_type + o);
  switch (mode) {
    case 0: {  // normal-incidence reflectance
      const float rr = readFlt(sg, node, data, p_f_fres_r + o);
      if (!readBool(sg, node, data, p_f_RGB + o)) {
        const float w = AiFresnelWeight(sg->Nf, sg->Rd, rr);
        return AtRGB{w, w, w};
      }
      AtRGB w;
      w.r = AiFresnelWeight(sg->Nf, sg->Rd, rr);
      w.g = AiFresnelWeight(sg->Nf, sg->Rd, readFlt(sg, node, data, p_f_fres_g + o));
      w.b = AiFresnelWeight(sg->Nf, sg->Rd, readFlt(sg, node, data, p_f_fres_b + o));
      return w;
    }
    case 1: {  // dielectric
      const float w = AiFresnelWeight(sg->Nf, sg->Rd, dielectricReflectance(ior));
      return AtRGB{w, w, w};
    }
    case 2: {  // face/away blend
      const float e = readFlt(sg, node, data, p_f_exp + o);
      const float away = readFlt(sg, node, data, p_f_away + o);
      const float face = readFlt(sg, node, data, p_f_face + o);
      const float w = faceAwayWeight(AiV3Dot(-sg->Rd, sg->Nf), e, away, face);
      return AtRGB{w, w, w};
    }
    case 3: {  // conductor, on the unflipped normal
      const float nr = readFlt(sg, node, data, p_f_kIOR_r + o);
      const float kr = readFlt(sg, node, data, p_f_k_r + o);
      const bool perChannel = readBool(sg, node, data, p_f_RGB + o);
      const float c = std::fabs(AiV3Dot(sg->N, sg->Rd));
      AtRGB w;
      w.r = conductorWeight(nr, kr, c);
      if (!perChannel) return AtRGB{w.r, w.r, w.r};
      const float ng = readFlt(sg, node, data, p_r_kIOR_g + o);
      const float kg = readFlt(sg, node, data, p_f_k_g + o);
      w.g = conductorWeight(ng, kg, c);
      const float nb = readFlt(sg, node, data, p_r_kIOR_b + o);
      const float kb = readFlt(sg, node, data, p_f_k_b + o);
      w.b = conductorWeight(nb, kb, c);
      return w;
    }
    default:
      return kWhite;
  }
}

// ---- diffuse and subsurface -------------------------------------------------------

// What the pipeline hands to the diffuse and subsurface lobes.
struct LobeInputs {
  AtRGB F;
  float dScale, sssScale, rfScale;
  bool camera;
  bool writeChannels;  // camera ray and write_aovs
};

// Direct light through the light loop with an Oren-Nayar lobe on the
// current normals.
AtRGB orenNayarDirect(AtShaderGlobals* sg, const void* lobe) {
  AtRGB direct = kBlack;
  while (AiLightsGetSample(sg)) {
    direct += AiEvaluateLightSample(sg, lobe, AiOrenNayarMISSample, AiOrenNayarMISBRDF,
                                    AiOrenNayarMISPDF) *
              AiLightGetDiffuse(sg->Lp);
  }
  return direct;
}

void diffuseLobe(AtShaderGlobals* sg, const AtNode* node, const ShaderData* data,
                 const LobeInputs& in, int depthLimit, AtRGB& total) {
  if (!diffuseGate(in.dScale, sg->Rr_diff, depthLimit, in.rfScale, in.F.r)) return;
  const float roughness = readFlt(sg, node, data, p_d_roughness);

  AiLightsPrepare(sg);
  const void* lobe = AiOrenNayarMISCreateData(sg, roughness);
  const AtRGB direct = orenNayarDirect(sg, lobe);
  const AtRGB indirect = AiOrenNayarIntegrate(&sg->Nf, sg, roughness);

  // Light from behind: the same lobe on the flipped normals, which are put
  // back before anything else reads them.
  AtRGB back = kBlack;
  const float backScale = readFlt(sg, node, data, p_d_back_scale);
  const bool backFacing = backScale > kNegligible;
  if (backFacing) {
    AtRGB backLight;
    {
      const NormalSwap farSide(sg, true, NormalSwap::FarSide{});
      const void* backLobe = AiOrenNayarMISCreateData(sg, roughness);
      AiLightsPrepare(sg);
      const AtRGB backDirect = orenNayarDirect(sg, backLobe);
      backLight = backDirect + AiIndirectDiffuse(&sg->Nf, sg);
    }
    back = backLight * backScale * readRGB(sg, node, data, p_d_back_color);
    total += back;
  }

  const AtRGB color = readRGB(sg, node, data, p_d_color);
  const AtRGB w = diffuseWeight(in.F, in.dScale, in.sssScale, in.rfScale);
  const AtRGB Dw = color * direct * w;
  const AtRGB Iw = color * indirect * w;
  if (readBool(sg, node, data, p_d_no_direct) && in.camera)
    total += Iw;
  else
    total += Dw + Iw;

  if (in.writeChannels) {
    setChannel(sg, aov::kDirectDiffuse, Dw);
    setChannel(sg, aov::kIndirectDiffuse, Iw);
    setChannel(sg, aov::kDirectDiffuseRaw, direct);
    setChannel(sg, aov::kIndirectDiffuseRaw, indirect);
    setChannel(sg, aov::kDiffuseColor, color);
    if (backFacing) setChannel(sg, aov::kDiffuseBackfacing, back);
  }
}

struct SubsurfaceLayer {
  int enabledBy;  // -1: always on
  int useRGB, radiusRGB, radiusScalar, method, g, ior, weight, color;
};
const SubsurfaceLayer kSubsurfaceLayers[3] = {
    {-1, p_sss_use_rgb1, p_sss_radius1, p_sss_radius_scl1, p_sss_type1, p_sss_ss_g1,
     p_sss_ss_ior1, p_sss_weight1, p_sss_color1},
    {p_sss_active2, p_sss_use_rgb2, p_sss_radius2, p_sss_radius_scl2, p_sss_type2, p_sss_ss_g2,
     p_sss_ss_ior2, p_sss_weight2, p_sss_color2},
    {p_sss_active3, p_sss_use_rgb3, p_sss_radius3, p_sss_radius_scl3, p_sss_type3, p_sss_ss_g3,
     p_sss_ss_ior3, p_sss_weight3, p_sss_color3},
};

void subsurfaceLobe(AtShaderGlobals* sg, const AtNode* node, const ShaderData* data,
                    const LobeInputs& in, AtRGB& total) {
  if (!subsurfaceGate(in.sssScale, in.rfScale, in.F.r)) return;
  const bool normalize = readBool(sg, node, data, p_sss_normalize);
  const float radiusMulti = readFlt(sg, node, data, p_sss_radius_multi);

  // A layer that is off is black with weight 0 and reads nothing.
  AtRGB result[3] = {kBlack, kBlack, kBlack};
  AtRGB color[3] = {kBlack, kBlack, kBlack};
  float weight[3] = {0.0f, 0.0f, 0.0f};
  for (int n = 0; n < 3; ++n) {
    const SubsurfaceLayer& layer = kSubsurfaceLayers[n];
    if (layer.enabledBy >= 0 && !readBool(sg, node, data, layer.enabledBy)) continue;
    AtRGB radius;
    if (readBool(sg, node, data, layer.useRGB)) {
      radius = readRGB(sg, node, data, layer.radiusRGB);
    } else {
      const float r = readFlt(sg, node, data, layer.radiusScalar);
      radius = AtRGB{r, r, r};
    }
    switch (readInt(sg, node, data, layer.method)) {
      case 0:
        result[n] = AiSSSPointCloudLookupGaussian(sg, radius * radiusMulti);
        break;
      case 1: {
        const float g = readFlt(sg, node, data, layer.g);
        const float ior = readFlt(sg, node, data, layer.ior);
        result[n] = AiSSSTraceSingleScatter(sg, kWhite,
                                            singleScatterMeanFreePath(radius, radiusMulti), g, ior);
        break;
      }
      default:
        break;  // no method: black, but the weight still counts
    }
    weight[n] = readFlt(sg, node, data, layer.weight);
    color[n] = readRGB(sg, node, data, layer.color);
  }

  const float sum = weight[0] + weight[1] + weight[2];
  // Normalised layers whose weights leave no finite reciprocal (a sum of 0)
  // are black rather than not finite.
  const float inverse = normalize ? 1.0f / sum : 1.0f;
  const bool usable = std::isfinite(inverse);
  AtRGB L[3];
  for (int n = 0; n < 3; ++n) {
    L[n] = result[n] * weight[n] * in.sssScale;
    if (normalize) L[n] = usable ? L[n] * inverse : kBlack;
  }

  const AtRGB k = subsurfaceWeight(in.F, in.dScale, in.sssScale, in.rfScale);
  const AtRGB S = (L[0] * color[0] + L[1] * color[1] + L[2] * color[2]) * k;
  total += S;

  if (in.writeChannels) {
    setChannel(sg, aov::kSSS, S);
    setChannel(sg, aov::kSSS1Raw, L[0] * k);
    setChannel(sg, aov::kSSS2Raw, L[1] * k);
    setChannel(sg, aov::kSSS3Raw, L[2] * k);
    setChannel(sg, aov::kSSS1Color, color[0]);
    setChannel(sg, aov::kSSS2Color, color[1]);
    setChannel(sg, aov::kSSS3Color, color[2]);
  }
}

// ---- custom channels --------------------------------------------------------------

// The custom channels, in the order they are written: each row names the
// output channel and the parameters that drive it.
struct CustomChannel {
  const char* channel;
  int active, affectedByBump, color, addToBeauty;
};
const CustomChannel kCustomChannels[] = {
    {aov::kAOV1, p_aov1_active, p_aov1_affectedByBump, p_aov1_color, p_aov1_addToBeauty},
    {aov::kAOV2, p_aov2_active, p_aov2_affectedByBump, p_aov2_color, p_aov2_addToBeauty},
};

// One custom channel, evaluated on the unbumped normals unless it asks for
// the bumped ones.
void customChannel(AtShaderGlobals* sg, const AtNode* node, const ShaderData* data,
                   const CustomChannel& row, const ShadingNormals& unbumped, AtRGB& total) {
  if (!readBool(sg, node, data, row.active)) return;
  const NormalSwap swap(sg, !readBool(sg, node, data, row.affectedByBump), unbumped);
  const AtRGB value = readRGB(sg, node, data, row.color);
  setChannel(sg, row.channel, value);
  if (readBool(sg, node, data, row.addToBeauty)) total += value;
}

// ---- Evaluate -------------------------------------------------------------------

void Evaluate(AtNode* node, AtShaderGlobals* sg) {
  const auto* stored = static_cast<const ShaderData*>(AiNodeGetLocalData(node));
  const ShaderData* data = stored ? stored : &kNoData;
  const bool camera = (sg->Rt & AI_RAY_CAMERA) != 0;

  // 1. Camera holdout: nothing else is shaded or written.
  if (readBool(sg, node, data, p_holdout_camera) && camera) {
    sg->out.RGBA = AtRGBA{0.0f, 0.0f, 0.0f, 0.0f};
    return;
  }

  // 2. Opacity; a fully transparent point is done.
  sg->out_opacity = readRGB(sg, node, data, p_opacity);
  const AtRGB& o = sg->out_opacity;
  if (o.r < kNegligible && o.g < kNegligible && o.b < kNegligible) return;

  // 3. Inputs shared by the shadow and the shading paths.
  const float rfScale = readFlt(sg, node, data, p_rf_scale);
  const bool colShadows = readBool(sg, node, data, p_rf_col_shadows);
  const bool ccActive = readBool(sg, node, data, p_cc_active);
  const float ior = readFlt(sg, node, data, p_rf_IOR);
  const AtRGB rfColor = readRGB(sg, node, data, p_rf_color);
  const float rScale = readFlt(sg, node, data, p_r_scale);
  const float rScaleCC = readFlt(sg, node, data, p_r_scale_cc);

  // 4. Specular weights.
  const AtRGB F0 = fresnelWeight(sg, node, data, 0, ior);
  const bool clearCoat = ccActive && rScaleCC > kNegligible;
  const AtRGB F1 = clearCoat ? fresnelWeight(sg, node, data, 1, ior) : kBlack;
  const SpecularWeights sw = specularWeights(F0, F1, clearCoat, rScale, rScaleCC);
  const AtRGB F = sw.F;

  // 5. Shadow rays get an opacity and no colour.
  if (sg->Rt & AI_RAY_SHADOW) {
    shadowRayOpacity(F, rfScale, colShadows, rfColor, sg, node, data);
    return;
  }

  // 6. Bump: a linked bump shader perturbs N and Nf for everything after.
  const ShadingNormals unbumped{sg->N, sg->Nf};
  readRGB(sg, node, data, p_bump);
  AtRGB total = kBlack;

  // 7. Common inputs.
  const float dScale = readFlt(sg, node, data, p_d_scale);
  const float sssScale = readFlt(sg, node, data, p_sss_scale);
  const bool fromSSS = AiShaderGlobalsFromSSS(sg);
  const bool writeAovs = readBool(sg, node, data, p_write_aovs);
  const float zMax = readFlt(sg, node, data, p_z_max);
  const float depth = camera ? depthValue(sg->Rl, zMax) : 0.0f;
  const int diffuseDepth = data->diffuseDepth;
  const bool noRefract = readBool(sg, node, data, p_r_noRefract);
  const bool writeChannels = camera && writeAovs;

  // 8. Specular layers only off diffuse paths (and r_noRefract's rule).
  const bool specular =
      specularGate(sg->Rr_diff, noRefract, (sg->Rt & AI_RAY_REFRACTED) != 0, sg->Rr);

  // 9. Base specular layer.
  if (rScale >= kNegligible && specular) {
    AtRGB D = kBlack, I = kBlack;
    evaluateSpecularLayer(sg, data, node, fromSSS, 0, D, I);
    const AtRGB w = baseLayerWeight(rScale, sw.Wc, rScaleCC, sw.Wb);
    const AtRGB color = readRGB(sg, node, data, p_r_color);
    const AtRGB Dw = D * w * color;
    const AtRGB Iw = I * w * color;
    total += Dw + Iw;
    // Values that are not finite still reach the result, never a channel.
    if (writeChannels && allFinite(Dw, Iw)) {
      setChannel(sg, aov::kDirectSpecular, Dw);
      setChannel(sg, aov::kIndirectSpecular, Iw);
      setChannel(sg, aov::kIndirectSpecularRaw, I * rScale);
      setChannel(sg, aov::kDirectSpecularRaw, D * rScale);
      setChannel(sg, aov::kSpecularColor, color);
    }
  }

  // 10. Clear coat, on the bumped, unbumped or its own bumped normals.
  if (ccActive && rScaleCC >= kNegligible && specular) {
    const bool useBump = readBool(sg, node, data, p_cc_usebump);
    const bool useOwnBump = readBool(sg, node, data, p_cc_useccbump);
    // The bumped normals come back at the end of this block.
    const NormalSwap swap(sg, !useBump || useOwnBump, unbumped);
    if (useOwnBump) readRGB(sg, node, data, p_cc_ccbump);
    AtRGB D = kBlack, I = kBlack;
    evaluateSpecularLayer(sg, data, node, fromSSS, 1, D, I);
    const AtRGB w = clearCoatLayerWeight(rScaleCC, sw.Wc);
    const AtRGB color = readRGB(sg, node, data, p_r_color_cc);
    const AtRGB Dc = D * w * color;
    const AtRGB Ic = I * w * color;
    total += Dc + Ic;
    if (writeChannels && allFinite(Dc, Ic)) {
      setChannel(sg, aov::kDirectSpecularCC, Dc);
      setChannel(sg, aov::kIndirectSpecularCC, Ic);
    }
  }

  // 11, 12. Diffuse and subsurface share what the specular layers and
  // refraction leave.
  const LobeInputs lobes{F, dScale, sssScale, rfScale, camera, writeChannels};
  diffuseLobe(sg, node, data, lobes, diffuseDepthLimit(diffuseDepth, fromSSS), total);
  subsurfaceLobe(sg, node, data, lobes, total);

  // 13. Refraction.
  if (rfScale >= kNegligible && sg->Rr_diff == 0) {
    AtRGB R = kBlack;
    evaluateRefraction(sg, node, data, ior, fromSSS, R);
    const AtRGB Rs = R * rfScale;
    const AtRGB Rw = (1.0f - F) * rfColor * Rs;
    total += Rw;
    if (writeChannels) {
      setChannel(sg, aov::kRefraction, Rw);
      setChannel(sg, aov::kRefractionRaw, Rs);
      setChannel(sg, aov::kRefractionColor, rfColor);
    }
  }

  // 14. Emission.
  const float emScale = readFlt(sg, node, data, p_em_scale);
  if (emScale > kNegligible) {
    const AtRGB E = readRGB(sg, node, data, p_em_color) * emScale;
    total += E;
    if (writeChannels) setChannel(sg, aov::kEmission, E);
  }

  // 15. Channels of camera hits only; the custom channels are not even
  // evaluated otherwise.
  if (writeChannels) {
    const float g = depthSpecularWeight(rScale, rScaleCC);
    if (AiIsFinite(depth) && AiIsFinite(g)) setChannel(sg, aov::kDepth, AtRGB{depth, g, depth});
    setChannel(sg, aov::kHoldout, readRGB(sg, node, data, p_holdout));
    setChannel(sg, aov::kFresnel, F);
    AtRGB holdout;
    if (AiMessageGetRGBFunc(sg, kMsgRefractionHitPrevious, &holdout))
      setChannel(sg, aov::kRefractionHoldout, holdout);
    for (const CustomChannel& row : kCustomChannels)
      customChannel(sg, node, data, row, unbumped, total);
  }

  // 16. Result.
  sg->out.RGBA = AtRGBA{total.r, total.g, total.b, 1.0f};
}

const AtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const AtShaderNodeMethods kShader = {Evaluate};
const AtNodeMethods kMethods = {&kCommon, &kShader};

}  // namespace

const AtNodeMethods* const ombrix::OmbrixUberMethods = &kMethods;

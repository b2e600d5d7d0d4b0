// The options node type: image size, sampling, ray depths, region and the
// rest of the render settings.
#include "session/options.h"

#include <algorithm>
#include <cmath>

#include "session/core.h"
#include "system/saturate.h"

namespace {

const char* kFilterNames[] = {"box", "gaussian", nullptr};

void optionsParameters(AtList* params, AtMetaDataStore* mds) {
  // The defaults are the settings' own (options.h).
  const host::RenderSettings d;
  AiNodeParamInt(params, -1, "xres", d.xres);
  AiNodeParamInt(params, -1, "yres", d.yres);
  AiNodeParamInt(params, -1, "AA_samples", d.aaSamples);
  AiNodeParamNode(params, -1, "camera", nullptr);
  AiNodeParamNode(params, -1, "background", nullptr);
  AiNodeParamInt(params, -1, "threads", d.threads);
  AiNodeParamInt(params, -1, "bucket_size", d.bucketSize);
  AiNodeParamEnum(params, -1, "filter", 0, kFilterNames);
  AiNodeParamFlt(params, -1, "filter_width", d.filterWidth);
  AiNodeParamInt(params, -1, "GI_diffuse_depth", d.giDiffuseDepth);
  AiNodeParamInt(params, -1, "GI_glossy_depth", d.giGlossyDepth);
  AiNodeParamInt(params, -1, "GI_reflection_depth", d.giReflectionDepth);
  AiNodeParamInt(params, -1, "GI_refraction_depth", d.giRefractionDepth);
  AiNodeParamInt(params, -1, "GI_total_depth", static_cast<int>(d.totalDepth));
  AiNodeParamInt(params, -1, "GI_diffuse_samples", d.giDiffuseSamples);
  AiNodeParamInt(params, -1, "GI_glossy_samples", d.giGlossySamples);
  AiNodeParamInt(params, -1, "GI_refraction_samples", d.giRefractionSamples);
  AiNodeParamBool(params, -1, "preserve_scene_data", d.preserveSceneData);
  AiNodeParamFlt(params, -1, "sss_sample_spacing", d.sssSampleSpacing);
  AiNodeParamInt(params, -1, "AA_seed", d.aaSeed);
  // Inclusive pixel bounds of the part to render; -1 for the whole image.
  AiNodeParamInt(params, -1, "region_min_x", d.region[0]);
  AiNodeParamInt(params, -1, "region_min_y", d.region[1]);
  AiNodeParamInt(params, -1, "region_max_x", d.region[2]);
  AiNodeParamInt(params, -1, "region_max_y", d.region[3]);
  // The first error logged while loading, preparing or rendering ends the
  // render, and nothing is written.
  AiNodeParamBool(params, -1, "abort_on_error", d.abortOnError);
  // IDs kept per pixel in each ID matte (two to a layer of the file).
  AiNodeParamInt(params, -1, "cryptomatte_depth", d.cryptomatteDepth);
  // Colon-separated folders where relative texture and OBJ paths are looked
  // for (relative entries are relative to the scene file's folder).
  AiNodeParamStr(params, -1, "texture_searchpath", "");
  AiNodeParamStr(params, -1, "procedural_searchpath", "");
  // The OpenColorIO config (overrides $OCIO; neither: OpenImageIO's
  // built-in spaces), and the display and view that 8-bit outputs are
  // encoded through (empty: the config's defaults, sRGB without a config).
  AiNodeParamStr(params, -1, "color_config", "");
  AiNodeParamStr(params, -1, "output_display", "");
  AiNodeParamStr(params, -1, "output_view", "");
  AiMetaDataSetInt(mds, "xres", "min", 1);
  AiMetaDataSetInt(mds, "yres", "min", 1);
  AiMetaDataSetInt(mds, "AA_samples", "min", 1);
  AiMetaDataSetInt(mds, "bucket_size", "min", 1);
  AiMetaDataSetInt(mds, "cryptomatte_depth", "min", 1);
  AiMetaDataSetStr(mds, nullptr, "desc", "render options");
}

}  // namespace

namespace host {

namespace {

// The stored value of a declared option (the options type declares every
// one of them; a missing one reads as zero).
AtParamValue optionValue(const AtNode* options, const char* name) {
  const int i = options ? options->paramIndex(name) : -1;
  return i >= 0 ? options->values[static_cast<size_t>(i)] : AtParamValue{};
}

std::string optionText(const AtNode* options, const char* name) {
  const char* s = optionValue(options, name).STR;
  return s ? s : "";
}

}  // namespace

const AtNode* currentOptions() {
  const Universe* u = universeOrNull();
  return u ? u->options : nullptr;
}

RenderSettings readSettings(const AtNode* options) {
  RenderSettings s;
  if (!options) return s;
  auto integer = [&](const char* name) { return optionValue(options, name).INT; };
  s.xres = integer("xres");
  s.yres = integer("yres");
  s.region[0] = integer("region_min_x");
  s.region[1] = integer("region_min_y");
  s.region[2] = integer("region_max_x");
  s.region[3] = integer("region_max_y");
  s.aaSamples = std::max(1, integer("AA_samples"));
  s.aaSeed = integer("AA_seed");
  s.threads = integer("threads");
  // The declared default where the size is not usable; the limit above.
  const int bucket = integer("bucket_size");
  s.bucketSize = bucket < 1 ? RenderSettings().bucketSize : std::min(bucket, kMaxBucketSize);
  s.filter = integer("filter") == 1 ? PixelFilter::Gaussian : PixelFilter::Box;
  const float width = optionValue(options, "filter_width").FLT;
  s.filterWidth = width > 0.0f && std::isfinite(width) ? width : RenderSettings().filterWidth;
  s.giDiffuseDepth = integer("GI_diffuse_depth");
  s.giGlossyDepth = integer("GI_glossy_depth");
  s.giReflectionDepth = integer("GI_reflection_depth");
  s.giRefractionDepth = integer("GI_refraction_depth");
  s.totalDepth = static_cast<unsigned>(std::max(0, integer("GI_total_depth")));
  s.giDiffuseSamples = integer("GI_diffuse_samples");
  s.giGlossySamples = integer("GI_glossy_samples");
  s.giRefractionSamples = integer("GI_refraction_samples");
  s.preserveSceneData = optionValue(options, "preserve_scene_data").BOOL;
  s.sssSampleSpacing = optionValue(options, "sss_sample_spacing").FLT;
  s.abortOnError = optionValue(options, "abort_on_error").BOOL;
  s.textureSearchpath = optionText(options, "texture_searchpath");
  s.proceduralSearchpath = optionText(options, "procedural_searchpath");
  s.background = nodeParameter(options, "background");
  s.cryptomatteDepth = integer("cryptomatte_depth");
  s.colorConfig = optionText(options, "color_config");
  s.outputDisplay = optionText(options, "output_display");
  s.outputView = optionText(options, "output_view");
  return s;
}

void boundOptions(AtNode* options) {
  if (!options) return;
  struct Bound {
    const char* name;
    int max;
  };
  static const Bound bounds[] = {
      {"GI_diffuse_depth", kMaxRayDepth},     {"GI_glossy_depth", kMaxRayDepth},
      {"GI_reflection_depth", kMaxRayDepth},  {"GI_refraction_depth", kMaxRayDepth},
      {"GI_total_depth", kMaxRayDepth},       {"AA_samples", kMaxAASamples},
      {"GI_diffuse_samples", kMaxSampleCount}, {"GI_glossy_samples", kMaxSampleCount},
      {"GI_refraction_samples", kMaxSampleCount}, {"bucket_size", kMaxBucketSize},
  };
  const AtNodeEntry* entry = AiNodeGetNodeEntry(options);
  for (const Bound& b : bounds) {
    const AtParamEntry* p = AiNodeEntryLookUpParameter(entry, b.name);
    if (!p || AiParamGetType(p) != AI_TYPE_INT) continue;
    const int v = AiNodeGetInt(options, b.name);
    if (v <= b.max) continue;
    AiMsgWarning("options.%s %d is above the limit of %d; using %d", b.name, v, b.max, b.max);
    AiNodeSetInt(options, b.name, b.max);
  }
  // Below their minimum these are replaced where they are read
  // (readSettings), not in the node.
  const RenderSettings s = readSettings(options);
  const int aa = optionValue(options, "AA_samples").INT;
  if (aa < 1) AiMsgWarning("render: AA_samples %d is below 1; using 1", aa);
  const float width = optionValue(options, "filter_width").FLT;
  if (s.filter == PixelFilter::Gaussian && (!(width > 0.0f) || !std::isfinite(width)))
    AiMsgWarning("render: filter_width %g is not positive; using 2", static_cast<double>(width));
}


void registerOptionsType() {
  registerBuiltin("options", AI_NODE_OPTIONS, AI_TYPE_NONE, nullptr, optionsParameters);
}

}  // namespace host

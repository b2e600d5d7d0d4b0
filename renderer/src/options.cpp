// The options node type: image size, sampling, ray depths, region and the
// rest of the render settings.
#include "core.h"

namespace {

// Declares the settings of the "options" node with their defaults and some metadata, then
// registers the type by handing optionsParameters to registerBuiltin as the function that fills
// the parameter list. This array gives the enum "filter" its values: a name's position is the
// stored number, so the default 0 means "box", and inserting a name earlier in the list would
// shift the meaning of stored indices. The nullptr ends the list.
const char* kFilterNames[] = {"box", "gaussian", nullptr};

void optionsParameters(AtList* params, AtMetaDataStore* mds) {
  AiNodeParamInt(params, -1, "xres", 320);
  AiNodeParamInt(params, -1, "yres", 240);
  AiNodeParamInt(params, -1, "AA_samples", 1);
  AiNodeParamNode(params, -1, "camera", nullptr);
  AiNodeParamNode(params, -1, "background", nullptr);
  AiNodeParamInt(params, -1, "threads", 0);
  AiNodeParamInt(params, -1, "bucket_size", 32);
  AiNodeParamEnum(params, -1, "filter", 0, kFilterNames);
  AiNodeParamFlt(params, -1, "filter_width", 2.0f);
  AiNodeParamInt(params, -1, "GI_diffuse_depth", 1);
  AiNodeParamInt(params, -1, "GI_glossy_depth", 1);
  AiNodeParamInt(params, -1, "GI_reflection_depth", 2);
  AiNodeParamInt(params, -1, "GI_refraction_depth", 2);
  AiNodeParamInt(params, -1, "GI_total_depth", 10);
  AiNodeParamInt(params, -1, "GI_diffuse_samples", 2);
  AiNodeParamInt(params, -1, "GI_glossy_samples", 2);
  AiNodeParamInt(params, -1, "GI_refraction_samples", 2);
  AiNodeParamBool(params, -1, "preserve_scene_data", false);
  AiNodeParamFlt(params, -1, "sss_sample_spacing", 0.1f);
  AiNodeParamInt(params, -1, "AA_seed", 0);
  // Inclusive pixel bounds of the part to render; -1 for the whole image.
  AiNodeParamInt(params, -1, "region_min_x", -1);
  AiNodeParamInt(params, -1, "region_min_y", -1);
  AiNodeParamInt(params, -1, "region_max_x", -1);
  AiNodeParamInt(params, -1, "region_max_y", -1);
  // The first error logged while loading, preparing or rendering ends the
  // render, and nothing is written.
  AiNodeParamBool(params, -1, "abort_on_error", true);
  // IDs kept per pixel in each ID matte (two to a layer of the file).
  AiNodeParamInt(params, -1, "cryptomatte_depth", 6);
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

void registerOptionsType() {
  registerBuiltin("options", AI_NODE_OPTIONS, AI_TYPE_NONE, nullptr, optionsParameters);
}

}  // namespace host

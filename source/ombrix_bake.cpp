// ombrix_bake: the texture-baking camera. Each image position is a UV
// position on the input mesh; the camera finds the surface point that
// carries it and shoots a ray from just above that point back at it, so the
// rendered image is the mesh's shading laid out as a texture.
#include <exception>
#include <memory>
#include <new>

#include "node_library.h"
#include "ombrix_bake.h"

namespace ombrix {

void* ombrix_bakeData::operator new(size_t size) {
  void* p = AiMalloc_func(size, __FILE__, __LINE__, "ombrix_bakeData::operator new");
  if (!p) throw std::bad_alloc();
  return p;
}

void ombrix_bakeData::operator delete(void* p) {
  AiFree_func(p, __FILE__, __LINE__, "ombrix_bakeData::operator delete");
}

}  // namespace ombrix

namespace {

using ombrix::ombrix_bakeData;

const char* const kAccTypes[] = {"Null", "Grid", "Adaptive", nullptr};

void Parameters(AtList* params, AtMetaDataStore* /*mds*/) {
  AiNodeParamStr(params, -1, "input_object", "");
  AiNodeParamFlt(params, -1, "normal_offset", 0.1f);
  AiNodeParamBool(params, -1, "hide_destination_object", true);
  AiNodeParamEnum(params, -1, "acc_type", static_cast<int>(ombrix::UVAccel::Grid),
                  const_cast<const char**>(kAccTypes));
  AiNodeParamInt(params, -1, "grid_size", 16);
  AiNodeParamInt(params, -1, "udim", ombrix::kFirstUdim);
}

// Builds the baker; on any failure the camera stays inert.
void buildBaker(AtNode* node, ombrix_bakeData* data, AtNode* input) {
  try {
    data->baker.reset(new ombrix::COmbrixBaker(input, node));
    data->normalOffset = AiNodeGetFlt(node, "normal_offset");
    data->hideDestination = AiNodeGetBool(node, "hide_destination_object");
    // Hides the node being initialised, the camera itself, where the
    // renderer gives it a visibility to set.
    if (data->hideDestination &&
        AiNodeEntryLookUpParameter(AiNodeGetNodeEntry(node), "visibility"))
      AiNodeSetInt(node, "visibility", 0);
  } catch (const std::exception& e) {
    data->baker.reset();
    AiMsgError("[OmbrixBaker] Exception caught at Node Initialize %s", e.what());
  } catch (...) {
    data->baker.reset();
    AiMsgError("[OmbrixBaker] Exception caught at Node Initialize %s", "unknown exception");
  }
}

void Initialize(AtNode* node, AtParamValue* /*params*/) {
  ombrix_bakeData* data = nullptr;
  try {
    data = new ombrix_bakeData();
  } catch (...) {
    AiMsgError("[OmbrixBaker] Exception caught at Node Initialize %s", "out of memory");
    AiCameraInitialize(node, nullptr);
    return;
  }
  // Looked up first, but used (or reported missing) only with the option set.
  AtNode* input = AiNodeLookUpByName(AiNodeGetStr(node, "input_object"));
  if (!AiNodeGetBool(AiUniverseGetOptions(), "preserve_scene_data")) {
    AiMsgError("Preserve Scene Data is not set!");
  } else if (!input) {
    AiMsgError("The input object is not found!");
  } else {
    buildBaker(node, data, input);
  }
  AiCameraInitialize(node, data);
}

// Counts the texels of this bake that lie on more than one triangle, once
// per tile and resolution, and tells the artist when there are any.
void reportOverlaps(ombrix_bakeData* data) {
  const AtNode* options = AiUniverseGetOptions();
  const int width = AiNodeGetInt(options, "xres"), height = AiNodeGetInt(options, "yres");
  const int tile = data->baker->getTile();
  if (tile == data->countedTile && width == data->countedWidth && height == data->countedHeight)
    return;
  data->countedTile = tile;
  data->countedWidth = width;
  data->countedHeight = height;
  const unsigned long long n =
      data->baker->countOverlappedTexels(width, height, AiNodeGetInt(options, "threads"));
  if (n > 0)
    AiMsgWarning("[OmbrixBaker] overlapping UVs: %llu of the %d x %d texels of tile %d lie on "
                 "more than one triangle; each bakes the first of them in the mesh",
                 n, width, height, tile);
}

// Follows the camera's udim to another tile between renders.
void Update(AtNode* node, AtParamValue* /*params*/) {
  auto* data = static_cast<ombrix_bakeData*>(AiCameraGetLocalData(node));
  if (!data || !data->baker) return;
  const int udim = AiNodeGetInt(node, "udim");
  if (udim != data->baker->getTile() || !data->tileUsable) {
    try {
      data->baker->setTile(udim);
      data->tileUsable = true;
    } catch (const std::exception& e) {
      data->tileUsable = false;
      AiMsgError("[OmbrixBaker] %s; the camera renders nothing", e.what());
      return;
    }
  }
  try {
    reportOverlaps(data);
  } catch (const std::exception& e) {
    AiMsgWarning("[OmbrixBaker] overlapping UVs were not counted: %s", e.what());
  }
}

void Finish(AtNode* node) {
  delete static_cast<ombrix_bakeData*>(AiCameraGetLocalData(node));
  AiCameraDestroy(node);
}

void CreateRay(const AtNode* node, const AtCameraInput* input, AtCameraOutput* output,
               int /*tid*/) {
  const auto* data = static_cast<const ombrix_bakeData*>(AiCameraGetLocalData(node));
  output->weight = 0.0f;
  if (!data || !data->baker || !data->tileUsable) return;
  // The screen square [-1, 1]^2 is the UV unit square, no flip, no swap.
  const AtPoint2 uv{(input->sx + 1.0f) * 0.5f, (input->sy + 1.0f) * 0.5f};
  AtPoint p;
  AtVector n, dPdu, dPdv;
  if (!data->baker->getBakePoint(uv, p, n, &dPdu, &dPdv)) return;
  output->dir = AtVector{0.0f - n.x, 0.0f - n.y, 0.0f - n.z};
  const float d = data->normalOffset;
  output->origin = AtPoint{p.x + d * n.x, p.y + d * n.y, p.z + d * n.z};
  // Parallel rays whose footprint is one texel of the surface: a pixel step
  // right is a step of dsx / 2 in u, a step down one of -dsy / 2 in v.
  output->dOdx = dPdu * (0.5f * input->dsx);
  output->dOdy = dPdv * (-0.5f * input->dsy);
  output->dDdx = AI_V3_ZERO;
  output->dDdy = AI_V3_ZERO;
  output->weight = 1.0f;
}

const AtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const AtCameraNodeMethods kCamera = {CreateRay};
const AtNodeMethods kMethods = {&kCommon, &kCamera};

}  // namespace

const AtNodeMethods* const ombrix::OmbrixBakeMethods = &kMethods;

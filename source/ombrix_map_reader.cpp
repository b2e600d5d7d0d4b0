// ombrix_map_reader: gives every shape of the scene the path of its own
// light map and looks that map up at shading time.
#include <cstdlib>

#include "node_library.h"
#include "ombrix_map_reader.h"

namespace {

const char* const kUserParam = "lightmap_file";

void Parameters(AtList* params, AtMetaDataStore* /*mds*/) {
  AiNodeParamStr(params, -1, "map_directory", "");
  AiNodeParamStr(params, -1, "file_prefix", "lightmap");
  AiNodeParamStr(params, -1, "file_extension", "tx");
}

void Initialize(AtNode* node, AtParamValue* /*params*/) {
  auto* texture = static_cast<AtTextureParams*>(std::calloc(1, sizeof(AtTextureParams)));
  AiNodeSetLocalData(node, texture);
  if (texture) AiTextureParamsSetDefaults(texture);
}

// Stamps every shape, shaded by this node or not, with its path. Paths are
// composed here once per shape, never while shading.
void stampShapes(AtNode* node) {
  const ombrix::LightmapNaming naming =
      ombrix::lightmapNaming(AiNodeGetStr(node, "map_directory"),
                             AiNodeGetStr(node, "file_prefix"),
                             AiNodeGetStr(node, "file_extension"));
  // Destroyed on every way out of here.
  struct Iterator {
    AtNodeIterator* it = AiUniverseGetNodeIterator(AI_NODE_SHAPE);
    ~Iterator() { AiNodeIteratorDestroy(it); }
  } shapes;
  AtNodeIterator* it = shapes.it;
  while (!AiNodeIteratorFinished(it)) {
    AtNode* shape = AiNodeIteratorGetNext(it);
    const char* name = AiNodeGetName(shape);
    // A parameter from an earlier Update or from the scene is kept as
    // declared and only gets the new value.
    if (!AiNodeLookUpUserParameter(shape, kUserParam))
      AiNodeDeclare(shape, kUserParam, "CONST STRING");
    AiNodeSetStr(shape, kUserParam, naming.pathFor(name).c_str());
  }
}

void Update(AtNode* node, AtParamValue* /*params*/) {
  try {
    stampShapes(node);
  } catch (...) {
    // Out of memory while composing a path: the shapes not reached keep
    // what they had, and nothing leaves the node.
  }
}

void Finish(AtNode* node) {
  std::free(AiNodeGetLocalData(node));
  AiNodeSetLocalData(node, nullptr);
}

void Evaluate(AtNode* node, AtShaderGlobals* sg) {
  const char* path = nullptr;
  const auto* texture = static_cast<const AtTextureParams*>(AiNodeGetLocalData(node));
  if (!texture || !AiUserGetStrFunc(kUserParam, sg, &path) || !path || path[0] == '\0') {
    sg->out.RGB = AI_RGB_BLACK;
    return;
  }
  const AtRGBA c = AiTextureAccess(sg, path, texture, nullptr);
  sg->out.RGB = AtRGB{c.r, c.g, c.b};
}

const AtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const AtShaderNodeMethods kShader = {Evaluate};
const AtNodeMethods kMethods = {&kCommon, &kShader};

}  // namespace

const AtNodeMethods* const ombrix::OmbrixMapReaderMethods = &kMethods;

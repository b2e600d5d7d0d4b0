// ombrix_map_reader: gives every shape of the scene the path of its own
// light map and looks that map up at shading time.
#include <new>
#include <string>

#include "node_library.h"
#include "ombrix_map_reader.h"

namespace {

const char* const kUserParam = "lightmap_file";

void Parameters(AtList* params, AtMetaDataStore* /*mds*/) {
  AiNodeParamStr(params, -1, "map_directory", "");
  AiNodeParamStr(params, -1, "file_prefix", "lightmap");
  AiNodeParamStr(params, -1, "file_extension", "tx");
  // The space the maps' colours are read from; "linear" reads their values
  // as they are.
  AiNodeParamStr(params, -1, "color_space", "linear");
}

struct Lookup {
  AtTextureParams texture;
  std::string colorSpace = "linear";  // set by Update
};

void Initialize(AtNode* node, AtParamValue* /*params*/) {
  auto* lookup = new (std::nothrow) Lookup;
  AiNodeSetLocalData(node, lookup);
  if (lookup) AiTextureParamsSetDefaults(&lookup->texture);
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
  const char* space = AiNodeGetStr(node, "color_space");
  if (!space || !*space) space = "linear";
  AiTextureCheckColorSpace(node, "color_space", space);
  try {
    if (auto* lookup = static_cast<Lookup*>(AiNodeGetLocalData(node))) lookup->colorSpace = space;
    stampShapes(node);
  } catch (...) {
    // Out of memory while composing a path: the shapes not reached keep
    // what they had, and nothing leaves the node.
  }
}

void Finish(AtNode* node) {
  delete static_cast<Lookup*>(AiNodeGetLocalData(node));
  AiNodeSetLocalData(node, nullptr);
}

void Evaluate(AtNode* node, AtShaderGlobals* sg) {
  const char* path = nullptr;
  const auto* lookup = static_cast<const Lookup*>(AiNodeGetLocalData(node));
  if (!lookup || !AiUserGetStrFunc(kUserParam, sg, &path) || !path || path[0] == '\0') {
    sg->out.RGB = AI_RGB_BLACK;
    return;
  }
  const AtRGBA c =
      lookup->colorSpace == "linear"
          ? AiTextureAccess(sg, path, &lookup->texture, nullptr)
          : AiTextureAccessColorSpace(sg, path, lookup->colorSpace.c_str(), &lookup->texture,
                                      nullptr);
  sg->out.RGB = AtRGB{c.r, c.g, c.b};
}

const AtCommonMethods kCommon = {Parameters, Initialize, Update, Finish};
const AtShaderNodeMethods kShader = {Evaluate};
const AtNodeMethods kMethods = {&kCommon, &kShader};

}  // namespace

const AtNodeMethods* const ombrix::OmbrixMapReaderMethods = &kMethods;

// NodeLoader: the plug-in's only export. The renderer asks for index 0, 1,
// 2, ... until the answer is false.
#include "node_library.h"

#include <cstdio>

namespace {

struct RegistryRow {
  const char* name;
  int nodeType;
  uint8_t outputType;
  const AtNodeMethods* const* methods;
};

// Order matters: the index is the renderer's enumeration index.
const RegistryRow kRegistry[] = {
    {"ombrix_uber", AI_NODE_SHADER, AI_TYPE_RGBA, &ombrix::OmbrixUberMethods},
    {"ombrix_mix", AI_NODE_SHADER, AI_TYPE_RGBA, &ombrix::OmbrixMixMethods},
    {"ombrix_map_reader", AI_NODE_SHADER, AI_TYPE_RGB, &ombrix::OmbrixMapReaderMethods},
    {"solid_texture_blur", AI_NODE_SHADER, AI_TYPE_RGB, &ombrix::SolidTextureBlurMethods},
    {"ombrix_bump", AI_NODE_SHADER, AI_TYPE_RGB, &ombrix::OmbrixBumpMethods},
    {"ombrix_bake", AI_NODE_CAMERA, AI_TYPE_NONE, &ombrix::OmbrixBakeMethods},
    {"testshader", AI_NODE_SHADER, AI_TYPE_RGB, &ombrix::TestShaderMethods},
};
constexpr unsigned kRegistrySize = sizeof(kRegistry) / sizeof(kRegistry[0]);

}  // namespace

extern "C" __attribute__((visibility("default"))) bool NodeLoader(int i, AtNodeLib* node) {
  // The version is written first, whatever the index.
  std::snprintf(node->version, AI_MAXSIZE_VERSION, "%s", AI_VERSION);
  // Unsigned, so that negative indices fall out of range too.
  const unsigned index = static_cast<unsigned>(i);
  if (index >= kRegistrySize) return false;
  const RegistryRow& row = kRegistry[index];
  node->node_type = row.nodeType;
  node->output_type = row.outputType;
  node->name = row.name;
  node->methods = *row.methods;
  return true;
}

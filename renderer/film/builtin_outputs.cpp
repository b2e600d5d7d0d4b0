// The renderer's own outputs (see builtin_outputs.h): which are made, their
// layers and header attributes, and the IDs of the scene's shapes.
#include "film/builtin_outputs.h"

#include <algorithm>
#include <cstdio>

#include "render_host.h"
#include "scene/render_context.h"
#include "scene/scene_build.h"

namespace host {

namespace {

// Indexed by BuiltinLayer, so the order must match that enum. The three matte names stand together
// at the end, which lets the code below reach kind k as kLayerCryptoObject + k.
const char* const kNames[kBuiltinLayers] = {"Z", "N", "P", "crypto_object", "crypto_material",
                                             "crypto_asset"};

// A shape's asset: its user parameter crypto_asset (a string) when it has
// one, else its name up to the first '/'.
std::string assetOf(const AtNode* shape) {
  const AtUserParamEntry* e = AiNodeLookUpUserParameter(shape, "crypto_asset");
  // The type is checked before the value is read as a string. A parameter of another type, or an
  // empty string, falls through to the shape's name.
  if (e && AiUserParamGetType(e) == AI_TYPE_STRING) {
    const char* v = AiNodeGetStr(shape, "crypto_asset");
    if (v && *v) return v;
  }
  const std::string name = shape->name;
  // "car/door/handle" gives "car"; without a '/', find returns npos and substr keeps the whole
  // name.
  return name.substr(0, name.find('/'));
}

}  // namespace

const std::vector<std::string>& builtinOutputs() {
  static const std::vector<std::string> names(kNames, kNames + kBuiltinLayers);
  return names;
}

void setupBuiltinOutputs(const RenderContext& hs, const std::vector<std::string>* keep,
                         const std::vector<::AovChannel>& registered,
                         const BuiltinCameraData* camera, int depth, BuiltinOutputs* out) {
  *out = BuiltinOutputs();
  if (!keep) return;
  for (int l = 0; l < kBuiltinLayers; ++l) {
    const std::string name = kNames[l];
    const bool asked = std::find(keep->begin(), keep->end(), name) != keep->end();
    // A registered channel of the same name wins, so the built-in layer is not made and the image
    // never gets both from here.
    const bool taken = std::any_of(registered.begin(), registered.end(),
                                   [&](const ::AovChannel& c) { return c.name == name; });
    out->made[l] = asked && !taken;
    out->any = out->any || out->made[l];
    if (l >= kLayerCryptoObject) out->crypto = out->crypto || out->made[l];
  }
  if (!out->any) return;
  // Checked only once some layer is known to be made, so a render without built-in outputs gives
  // no warning about the depth.
  if (depth < 1 || depth > kMaxCryptoDepth) {
    const int kept = std::min(std::max(depth, 1), kMaxCryptoDepth);
    AiMsgWarning("render: cryptomatte_depth %d is outside 1..%d; using %d", depth,
                 kMaxCryptoDepth, kept);
    depth = kept;
  }
  // One RGBA layer part holds two (ID, coverage) pairs, so an odd depth is rounded up: 5 gives 6
  // ranks, 1 gives 2, and 6 stays 6.
  out->ranks = (depth + 1) / 2 * 2;
  if (camera) {
    out->view = true;
    out->eye = camera->position;
    out->forward = camera->forward;
  }
  if (!out->crypto) return;
  // Indexed by geomID, as BuiltinPixel::add looks hits up. Slots skipped below keep has false, so
  // hits on them add to no matte.
  out->ids.resize(hs.byGeomID.size());
  for (size_t g = 0; g < hs.byGeomID.size(); ++g) {
    const ShapeData* s = hs.byGeomID[g];
    if (!s || !s->node) continue;
    BuiltinOutputs::Ids& ids = out->ids[g];
    const std::string names[kCryptoKinds] = {s->node->name,
                                             s->shader ? s->shader->name : std::string(),
                                             assetOf(s->node)};
    for (int k = 0; k < kCryptoKinds; ++k) {
      // The index k follows the order of names above: 0 object, 1 material, 2 asset. The shader
      // test keeps the empty placeholder name from being hashed and listed as a material.
      if (!out->made[kLayerCryptoObject + k] || (k == 1 && !s->shader)) continue;
      ids.has[k] = true;
      ids.id[k] = crypto::idOfName(names[k]);
      crypto::addName(&out->manifest[k], names[k]);
    }
  }
}

void setBuiltinLayers(const BuiltinOutputs* outputs, Image* image) {
  std::vector<Image::Layer>& layers = image->layers;
  layers.clear();
  if (!outputs) return;
  const BuiltinOutputs& b = *outputs;
  static const char* const kRGB[] = {".R", ".G", ".B"};
  static const char* const kRGBA[] = {".R", ".G", ".B", ".A"};
  for (int l = 0; l < kBuiltinLayers; ++l) {
    if (!b.made[l]) continue;
    Image::Layer layer;
    layer.name = kNames[l];
    if (l == kLayerZ) {
      layer.channelNames = {"Z"};
    } else if (l < kLayerCryptoObject) {
      for (const char* c : kRGB) layer.channelNames.push_back(layer.name + c);
    } else {
      layer.exact = true;
      // With 6 ranks this makes parts 00, 01 and 02, twelve channels in all. R and G of part 00
      // take the strongest ID and its coverage, B and A the second, matching the pairs
      // IdCoverage::resolve writes.
      for (int part = 0; part < b.ranks / 2; ++part) {
        char number[16];
        std::snprintf(number, sizeof number, "%02d", part);
        for (const char* c : kRGBA) layer.channelNames.push_back(layer.name + number + c);
      }
    }
    layers.push_back(std::move(layer));
  }
}

size_t builtinFloatsPerPixel(const BuiltinOutputs& b) {
  size_t n = 0;
  // Z and crypto_object at 6 ranks come to 1 + 12 = 13 floats.
  for (int l = 0; l < kBuiltinLayers; ++l)
    if (b.made[l]) n += static_cast<size_t>(b.components(l));
  return n;
}

void addBuiltinMetadata(const BuiltinOutputs& b, ImageHeader* header) {
  for (int k = 0; k < kCryptoKinds; ++k) {
    if (!b.made[kLayerCryptoObject + k]) continue;
    const std::string name = kNames[kLayerCryptoObject + k];
    // The key is hashed from the layer's name, so each matte's four attributes share a prefix of
    // their own.
    const std::string prefix = "cryptomatte/" + crypto::layerKey(name) + "/";
    header->metadata.emplace_back(prefix + "conversion", "uint32_to_float32");
    header->metadata.emplace_back(prefix + "hash", "MurmurHash3_32");
    header->metadata.emplace_back(prefix + "manifest", crypto::manifestJson(b.manifest[k]));
    header->metadata.emplace_back(prefix + "name", name);
  }
}

BuiltinPlanes builtinPlanes(const BuiltinOutputs& b, Image& img) {
  BuiltinPlanes planes;
  // Counts made layers only, because setBuiltinLayers adds no entry for the others. With just Z
  // and P made, P's plane is layers[1]. A layer without pixels still takes its place in the count
  // but leaves its plane null, which BuiltinPixel::resolve passes over.
  size_t next = 0;
  for (int l = 0; l < kBuiltinLayers; ++l) {
    if (!b.made[l]) continue;
    if (next < img.layers.size() && !img.layers[next].pixels.empty())
      planes.plane[l] = img.layers[next].pixels.data();
    ++next;
  }
  return planes;
}

}  // namespace host

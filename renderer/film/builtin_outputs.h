// The renderer's own outputs, made when asked for by name: the depth "Z"
// (along the camera's view axis, +infinity where nothing is hit), the
// world-space shading normal "N" and position "P" (closest-sample
// filtered), and the ID mattes "crypto_object", "crypto_material" and
// "crypto_asset" (every sample's IDs summed by filter weight, ranked by
// coverage).
//
// A surface's coverage is the alpha it adds to its sample, so a pixel's
// coverages add up to its alpha: a surface seen through a transparent one
// shares the sample by what passes, and a holdout, which adds no alpha,
// has no coverage (its pixels are as empty in the mattes as in the alpha).
#pragma once

#include <string>
#include <vector>

#include "film/closest_sample.h"
#include "film/cryptomatte.h"
#include "film/sample_record.h"
#include "render_api.h"

struct AovChannel;

namespace host {

struct RenderContext;  // scene/render_context.h
struct BuiltinCameraData;
struct Image;        // render_host.h
struct ImageHeader;  // render_host.h

enum BuiltinLayer { kLayerZ, kLayerN, kLayerP, kLayerCryptoObject, kLayerCryptoMaterial,
                    kLayerCryptoAsset, kBuiltinLayers };
constexpr int kCryptoKinds = 3;  // object, material, asset
constexpr int kMaxCryptoDepth = 32;

// What one render makes of them.
struct BuiltinOutputs {
  bool made[kBuiltinLayers] = {};
  bool any = false;
  bool crypto = false;  // any ID matte
  int ranks = 6;        // IDs kept per pixel: cryptomatte_depth, rounded up to even
  // Per geometry of the traced scene: its IDs of each kind (has: whether it
  // has one; a shape without a shader has no material).
  struct Ids {
    float id[kCryptoKinds] = {};
    bool has[kCryptoKinds] = {};
  };
  std::vector<Ids> ids;
  // Depth along the view axis of a built-in camera; other cameras give the
  // distance along the ray.
  bool view = false;
  AtPoint eye{0.0f, 0.0f, 0.0f};
  AtVector forward{0.0f, 0.0f, -1.0f};
  crypto::Manifest manifest[kCryptoKinds];  // every shape's name, material, asset

  int components(int layer) const { return layer < kLayerCryptoObject ? (layer == kLayerZ ? 1 : 3) : 2 * ranks; }
};

// The outputs of `keep` (null: none; registered channels take their names
// first), for the scene `hs` seen through `camera` (null: a plug-in camera),
// with `depth` IDs a pixel. The depth is kept within 1..kMaxCryptoDepth.
void setupBuiltinOutputs(const RenderContext& hs, const std::vector<std::string>* keep,
                         const std::vector<::AovChannel>& registered,
                         const BuiltinCameraData* camera, int depth, BuiltinOutputs* out);
// Gives `image` the layers to make, in BuiltinLayer order, without pixels
// (null outputs: none).
void setBuiltinLayers(const BuiltinOutputs* b, Image* image);
// Floats a pixel of the layers holds.
size_t builtinFloatsPerPixel(const BuiltinOutputs& b);
// The ID mattes' header attributes.
void addBuiltinMetadata(const BuiltinOutputs& b, ImageHeader* header);

// Where the layers' pixels go: per BuiltinLayer, the plane (null: not made).
struct BuiltinPlanes {
  float* plane[kBuiltinLayers] = {};
};
// The planes of `img`, whose layers are builtinLayerShapes(b).
BuiltinPlanes builtinPlanes(const BuiltinOutputs& b, Image& img);

// One pixel's share of the outputs while its samples come in.
class BuiltinPixel {
 public:
  void clear() {
    closest_.clear();
    for (auto& c : ids_) c.clear();
  }
  // A sample of filter weight `w`; `own` when it lies in this pixel (the
  // samples the closest one is chosen from).
  void add(const BuiltinOutputs& b, const SampleRecord& r, float w, bool own) {
    if (own && r.surface) {
      const float z = b.view ? AiV3Dot(r.P - b.eye, b.forward) : static_cast<float>(r.distance);
      closest_.add(z, r.N, r.P);
    }
    if (!b.crypto) return;
    const float sw = w * r.weight;
    if (!(sw > 0.0f)) return;
    for (int h = 0; h < r.hits; ++h) {
      const SampleRecord::Hit& hit = r.hit[h];
      if (hit.geomID >= b.ids.size()) continue;
      const BuiltinOutputs::Ids& ids = b.ids[hit.geomID];
      for (int k = 0; k < kCryptoKinds; ++k)
        if (b.made[kLayerCryptoObject + k] && ids.has[k]) ids_[k].add(ids.id[k], sw * hit.coverage);
    }
  }
  // Writes pixel `p` of the planes; `inv` is one over the filter weights'
  // sum (0 when no sample counted).
  void resolve(const BuiltinOutputs& b, float inv, const BuiltinPlanes& planes, size_t p) {
    if (float* z = planes.plane[kLayerZ]) z[p] = closest_.z();
    if (float* n = planes.plane[kLayerN]) {
      n[3 * p] = closest_.N().x;
      n[3 * p + 1] = closest_.N().y;
      n[3 * p + 2] = closest_.N().z;
    }
    if (float* q = planes.plane[kLayerP]) {
      q[3 * p] = closest_.P().x;
      q[3 * p + 1] = closest_.P().y;
      q[3 * p + 2] = closest_.P().z;
    }
    for (int k = 0; k < kCryptoKinds; ++k)
      if (float* c = planes.plane[kLayerCryptoObject + k])
        ids_[k].resolve(inv, b.ranks, c + static_cast<size_t>(2 * b.ranks) * p);
  }

 private:
  ClosestSample closest_;
  crypto::IdCoverage ids_[kCryptoKinds];
};

}  // namespace host

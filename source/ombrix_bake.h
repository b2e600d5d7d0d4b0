// The bake camera's per-node record.
#pragma once

#include <cstddef>
#include <memory>

#include "OmbrixBaker.h"

namespace ombrix {

// What a bake camera keeps between its methods, as its camera data.
struct ombrix_bakeData {
  std::unique_ptr<COmbrixBaker> baker;  // null: the camera is inert
  float normalOffset = 0.001f;          // normal_offset, read in Initialize
  bool hideDestination = false;         // hide_destination_object, read in Initialize
  bool tileUsable = true;               // udim names a tile (checked in Update)
  // The bake whose overlapping texels were last counted: tile and size.
  int countedTile = 0, countedWidth = 0, countedHeight = 0;

  static void* operator new(size_t size);
  static void operator delete(void* p);
};

}  // namespace ombrix

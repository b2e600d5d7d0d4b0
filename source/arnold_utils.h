// Small helpers around the renderer's array interface.
#pragma once

#include <vector>

#include "render_api.h"

namespace ombrix {

namespace detail {

// The renderer's typed element getter for each element type we copy.
template <typename T>
struct ArrayElement;

template <>
struct ArrayElement<unsigned> {
  static unsigned get(const AtArray* a, unsigned i) {
    return AiArrayGetUIntFunc(a, i, __FILE__, __LINE__);
  }
};

template <>
struct ArrayElement<AtVector> {
  static AtVector get(const AtArray* a, unsigned i) {
    return AiArrayGetVecFunc(a, i, __FILE__, __LINE__);
  }
};

template <>
struct ArrayElement<AtPoint2> {
  static AtPoint2 get(const AtArray* a, unsigned i) {
    return AiArrayGetPnt2Func(a, i, __FILE__, __LINE__);
  }
};

}  // namespace detail

// Copies a renderer array into `target`, element by element. An array
// without elements leaves `target` as it was and logs a warning. The array
// must exist; callers that may meet a missing one test for it first.
template <typename T>
void readArnoldArray(std::vector<T>& target, const AtArray* array) {
  const unsigned count = AiArrayGetNumElements(array);
  if (count == 0) {
    AiMsgWarning("[readArnoldArray] Trying to read an empty vector!");
    return;
  }
  target.resize(count);
  for (unsigned i = 0; i < count; ++i) target[i] = detail::ArrayElement<T>::get(array, i);
}

// The same for the array parameter `name` of `node`.
template <typename T>
void readArnoldArray(std::vector<T>& target, const AtNode* node, const char* name) {
  readArnoldArray(target, AiNodeGetArray(node, name));
}

}  // namespace ombrix

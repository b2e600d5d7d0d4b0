// Records that the library's nodes keep between their methods.
#pragma once

#include <cstddef>
#include <cstring>

#include "ombrix_uber_params.h"
#include "render_api.h"

namespace ombrix {

// Per-node record of ombrix_uber: what stays fixed between the shading
// points of one render pass. Written by Initialize, Update and Finish only;
// Evaluate and the lobes read it from every render thread without locks.
class ShaderData {
 public:
  // Taken from the renderer's allocator so that its memory accounting sees
  // the record; zero-filled, so both samplers start null and every depth 0.
  // A failed allocation gives null rather than an exception, which must not
  // leave a node method.
  static void* operator new(std::size_t size) noexcept {
    void* p = AiMalloc_func(size, __FILE__, __LINE__, "ShaderData::operator new");
    if (p) std::memset(p, 0, size);
    return p;
  }
  static void operator delete(void* p) noexcept {
    AiFree_func(p, __FILE__, __LINE__, "ShaderData::operator delete");
  }

  // The initialisers repeat the zero fill: the compiler may treat storage
  // as undefined until construction, so the fill alone is not relied on.
  AtSampler* glossySampler = nullptr;      // glossy reflection of both specular layers
  AtSampler* refractionSampler = nullptr;  // rough refraction
  int diffuseDepth = 0;                    // deepest diffuse level still shaded
  int reflectionDepth = 0;                 // base specular layer
  int ccReflectionDepth = 0;               // clear coat
  int refractionDepth = 0;
  int glossyDepth = 0;                     // the render's, shared by both layers

  // Each parameter as Update found it, converted to every type Evaluate
  // reads it as, so that a shading call evaluates only the linked ones (a
  // link is still run per call, on that call's shader globals). Unused
  // until `constantsRead` is set: a record made by hand reads everything.
  struct Constant {
    AtRGB rgb;
    float flt;
    int integer;
    bool boolean;
    bool linked;
  };
  bool constantsRead = false;
  Constant constants[uber::kParamCount] = {};
};

}  // namespace ombrix

// Fast reciprocals for the per-ray and per-sample arithmetic, where a square
// root and a division take far longer than everything around them. On x86
// the processor's estimate is refined by one Newton step (relative error
// near 1e-7); elsewhere the exact operations stand in. Header-only, so that
// the plug-in and the renderer each compile it in.
#pragma once

#include <cmath>

#if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define OMBRIX_HAS_SSE_ESTIMATES 1
#endif

namespace ombrix {

// 1 / sqrt(x).
inline float reciprocalSqrt(float x) {
#ifdef OMBRIX_HAS_SSE_ESTIMATES
  const float e = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x)));
  return e * (1.5f - 0.5f * x * e * e);
#else
  return 1.0f / std::sqrt(x);
#endif
}

// 1 / x.
inline float reciprocal(float x) {
#ifdef OMBRIX_HAS_SSE_ESTIMATES
  const float e = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x)));
  return e * (2.0f - x * e);
#else
  return 1.0f / x;
#endif
}

}  // namespace ombrix

// ombrix_bump: the height rule of the bump node, kept apart so that tests can
// call it directly.
#pragma once

namespace ombrix {

// A height shader value of 0.5 is the zero level of the relief; values above
// it raise the surface and values below it lower it, in proportion to scale.
inline float bumpHeightFromValue(float value, float scale) { return (value - 0.5f) * scale; }

}  // namespace ombrix

// Texture coordinates and procedural noise: the formulas behind
// AiTextureAccess and the built-in image and noise shaders, kept apart from
// the texture system so that they can be checked on their own.
#pragma once

#include "render_api.h"

namespace host {

// Where a lookup lands in the image: (s, t) with t = 0 at the top row, as
// the texture system addresses it, and the footprint of one pixel step.
struct TextureCoords {
  float s, t;
  float dsdx, dtdx, dsdy, dtdy;
};

// Maps surface coordinates (u, v) and their screen derivatives to image
// coordinates: swap_st first, then the flips (u -> 1 - u, in the unit
// square), then the scales, and finally t = 1 - v, so that an image baked
// in UV space (v up, row 0 at the top) reads back the right way up.
AI_API TextureCoords textureCoords(const AtTextureParams& params, float u, float v, float dudx,
                                   float dudy, float dvdx, float dvdy);

// Gradient noise of the point, in about [-1, 1], 0 at the lattice points;
// periodic with period 256 on every axis.
AI_API float gradientNoise(const AtPoint& p);

// Fractal sum of `octaves` gradient noises at frequency f, f * lacunarity,
// f * lacunarity^2, ..., each octave weighted 1 / lacunarity^i and the sum
// normalised by the weights; mapped to 0.5 + 0.5 * amplitude * sum and
// clamped to [0, 1]. The mean over space is 0.5. Fewer than one octave, or
// a point that is not finite, gives 0.5; octaves past 16 are dropped; a
// lacunarity that is not positive and finite is taken as 2.
AI_API float fractalNoise(const AtPoint& p, int octaves, float amplitude, float frequency,
                          float lacunarity);

}  // namespace host

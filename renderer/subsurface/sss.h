// Subsurface scattering: the formulas of the single-scattering trace and of
// the point-cloud lookup as small pure functions, the point cloud's spatial
// tree, and the hook that drops the clouds when the scene is rebuilt.
//
// Point clouds (AiSSSPointCloudLookupGaussian). A shape's cloud is made on
// the first lookup on that shape after a scene build and kept until the
// next build or the end of the session. Its points cover the surface with
// one point per sss_sample_spacing² of area (world space). Meshes: the
// triangles are ordered along a Hilbert curve and the points stratified
// along their running area, each placed in its triangle by an equal-area
// bisection; a few rounds of repulsion along the surface then even the
// points out (points near open edges stay put), and each stands for an
// equal share of the area. Spheres use a spherical Fibonacci set, each
// point's area scaled by the shape's matrix. At most kMaxCloudPoints per
// shape: a finer spacing is coarsened with a warning. Every point is
// shaded once by the shape's own shader, seen from the side its shading
// normal points to (Rd = −N, ray type AI_RAY_SUBSURFACE, recursion level
// 1, so samplers draw one sample), with AiShaderGlobalsFromSSS true; its
// colour result is the point's value. The first thread to need a cloud
// places its points; every thread that needs it while it is being shaded
// shades chunks of it, then waits for the rest. Lookups made while a cloud
// is being shaded, also from rays traced by its points, return black. A
// lookup sums value × area × a normalised 2D Gaussian of standard
// deviation `radius` (per channel, of the distance in space, cut off at 3σ
// and renormalised for the cut), so that a uniformly shaded flat surface
// gives back its value away from its edges (and half of it at an edge).
// The cloud cannot resolve detail finer than its spacing: σ is raised to
// at least kMinSigmaPerSpacing × spacing.
//
// Single scattering (AiSSSTraceSingleScatter). The view ray refracts into
// the surface (transmittance 1 − Fresnel for the index `ior`) and travels
// to where it would leave the object. Scattering distances along it follow
// the exponential of the per-channel mean free path ℓ (σt = 1/ℓ), truncated
// to that length; one channel is picked per sample and the three densities
// are combined (balance heuristic over channels). At each scattering point
// X, for each light, the surface point x where the light enters is found
// by a ray from X towards the light; the light loop runs at x (shadows and
// fall-off as seen there) with a lobe that carries the light's refraction
// into the surface, the attenuation exp(−σt z / cos θt) over the refracted
// path to X at depth z below the tangent plane at x (the planar
// approximation), the Henyey–Greenstein phase function of g and the ratio
// cos θi / cos θt of solid angles across the interface. The result is
//   L = Ft(ωo) / η² · E[ albedo σt e^{−σt s} / pdf(s) · Σ_lights diffuse × light loop ],
// the radiance of light scattered once inside a homogeneous medium of
// single-scattering albedo `scattering_color` (η² because radiance spreads
// over a wider cone as it leaves a denser medium). For a half-space under
// a distant light this is exactly singleScatterHalfSpace below.
// Sampling: GI_diffuse_samples² distances at camera hits and one on deeper
// rays (the sampler's rule); per distance and light, one light loop at the
// entry point, one recursion level deeper, so that area lights draw one
// sample there. A skydome enters above the shading point. Lights count with
// their diffuse multiplier. Shadow-ray hits, and hits at the scene's total
// depth, get black.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "render_api.h"

namespace host {

struct RenderContext;

// Drops every point cloud; the scene build calls it before it builds.
void releaseSubsurfaceClouds();

namespace sss {

// Smallest Gaussian σ a cloud resolves, in units of its point spacing.
constexpr float kMinSigmaPerSpacing = 1.0f;
// The Gaussian is cut off at this many σ.
constexpr float kCutoffSigmas = 3.0f;
// Most points one shape's cloud may have; a finer spacing is coarsened.
constexpr size_t kMaxCloudPoints = size_t(1) << 20;
// Relaxation of a mesh's points: rounds, the reach of the repulsion and
// its gain, and the longest move per round, in spacings.
constexpr int kRelaxRounds = 8;
constexpr float kRelaxReach = 3.0f;
constexpr float kRelaxGain = 0.5f;
constexpr float kRelaxStep = 0.3f;
// A point with fewer neighbours than this share of a full disc's is taken
// to lie near an open edge.
constexpr double kRelaxEdgeShare = 0.8;

// ---------------------------------------------------------------------------
// Scattering formulas
// ---------------------------------------------------------------------------

// Henyey–Greenstein phase function: density per steradian of scattering by
// the angle whose cosine is cosTheta (between the propagation directions
// before and after), for anisotropy g in (−1, 1); integrates to 1 over the
// sphere. g > 0 scatters forwards.
inline float hgPhase(float cosTheta, float g) {
  const float g2 = g * g;
  const float denom = 1.0f + g2 - 2.0f * g * cosTheta;
  return (1.0f - g2) / (4.0f * AI_PI * denom * std::sqrt(denom));
}

// g as the phase function accepts it: finite and inside (−1, 1).
inline float clampAnisotropy(float g) {
  if (!std::isfinite(g)) return 0.0f;
  return g < -0.999f ? -0.999f : (g > 0.999f ? 0.999f : g);
}

// Fresnel reflectance of unpolarised light arriving at cosine cosi (> 0)
// on an interface into a medium of relative index eta (= n_inside /
// n_outside). 1 under total internal reflection.
inline float fresnelDielectric(float cosi, float eta) {
  cosi = cosi < 0.0f ? 0.0f : (cosi > 1.0f ? 1.0f : cosi);
  const float sin2t = (1.0f - cosi * cosi) / (eta * eta);
  if (sin2t >= 1.0f) return 1.0f;
  const float cost = std::sqrt(1.0f - sin2t);
  const float rs = (cosi - eta * cost) / (cosi + eta * cost);
  const float rp = (eta * cosi - cost) / (eta * cosi + cost);
  return 0.5f * (rs * rs + rp * rp);
}

// Refraction of the unit direction I (travelling towards the surface)
// through the unit normal n (facing against I) into a medium of relative
// index eta. False under total internal reflection.
inline bool refractInto(const AtVector& I, const AtVector& n, float eta, AtVector* T) {
  const float cosi = -AiV3Dot(I, n);
  const float inv = 1.0f / eta;
  const float k = 1.0f - inv * inv * (1.0f - cosi * cosi);
  if (k < 0.0f) return false;
  *T = AiV3Normalize(I * inv + n * (inv * cosi - std::sqrt(k)));
  return true;
}

// The exponential distribution of rate sigma truncated to [0, dmax]
// (dmax may be infinite): a distance from u in [0, 1), and the density.
inline float sampleTruncatedExp(float u, float sigma, float dmax) {
  const float span = std::isinf(dmax) ? -1.0f : std::expm1(-sigma * dmax);  // −(1 − e^{−σd})
  return -std::log1p(u * span) / sigma;
}
inline float truncatedExpPdf(float s, float sigma, float dmax) {
  if (s < 0.0f || s > dmax) return 0.0f;
  const float norm = std::isinf(dmax) ? 1.0f : -std::expm1(-sigma * dmax);
  return norm > 0.0f ? sigma * std::exp(-sigma * s) / norm : 0.0f;
}

// What the light loop at the entry point x of the light sees: the light in
// the outside direction w (unit) enters through the shading normal n
// (outward), refracts, crosses the medium down to depth z below the tangent
// plane and scatters there towards `toViewer` (the propagation direction of
// the light that leaves towards the camera, inside). Per channel: the
// transmittance, the attenuation for the extinction sigma (0: the channel
// does not scatter), the phase function and cos θi / cos θt; the cosine of
// the light's incidence is included, as the light loop expects.
inline AtRGB entryLobe(const AtVector& w, const AtVector& n, const AtVector& toViewer, float z,
                       const float sigma[3], float g, float eta) {
  const AtRGB black{0.0f, 0.0f, 0.0f};
  const float cosi = AiV3Dot(w, n);
  if (!(cosi > 0.0f)) return black;
  AtVector T;
  if (!refractInto(-w, n, eta, &T)) return black;
  const float cost = std::fmax(-AiV3Dot(T, n), 1e-4f);
  const float common = (1.0f - fresnelDielectric(cosi, eta)) * hgPhase(AiV3Dot(T, toViewer), g) *
                       cosi / cost;
  const float path = (z > 0.0f ? z : 0.0f) / cost;
  float c[3];
  for (int k = 0; k < 3; ++k) c[k] = sigma[k] > 0.0f ? common * std::exp(-sigma[k] * path) : 0.0f;
  return AtRGB{c[0], c[1], c[2]};
}

// Single scattering of a homogeneous half-space (surface normal n) of
// albedo `albedo` under a distant light of unit irradiance at normal
// incidence from direction wi, seen from direction wo (both unit, outside):
//   L = Ft(wi) Ft(wo) / η² · albedo · p(θ) · cos θi / (cos θt,i + cos θt,o).
// The reference the trace reproduces for a plane; independent of the mean
// free path.
inline float singleScatterHalfSpace(const AtVector& wi, const AtVector& wo, const AtVector& n,
                                    float eta, float g, float albedo) {
  const float ci = AiV3Dot(wi, n), co = AiV3Dot(wo, n);
  if (!(ci > 0.0f) || !(co > 0.0f)) return 0.0f;
  AtVector Ti, To;
  if (!refractInto(-wi, n, eta, &Ti) || !refractInto(-wo, n, eta, &To)) return 0.0f;
  const float cti = -AiV3Dot(Ti, n), cto = -AiV3Dot(To, n);
  const float ft = (1.0f - fresnelDielectric(ci, eta)) * (1.0f - fresnelDielectric(co, eta));
  return ft / (eta * eta) * albedo * hgPhase(AiV3Dot(Ti, -To), g) * ci / (cti + cto);
}

// ---------------------------------------------------------------------------
// Point placement
// ---------------------------------------------------------------------------

// The point of a triangle (corners v) at fraction f in [0, 1) of a
// recursive equal-area split: at each step the triangle is cut through the
// middle of its longest edge and f picks a half (and is rescaled). Evenly
// spaced fractions give points stratified over the triangle. Returns the
// barycentric weights of the corners.
inline void triangleAtFraction(const AtPoint v[3], double f, float b[3]) {
  AtPoint p[3] = {v[0], v[1], v[2]};
  double w[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int level = 0; level < 40; ++level) {
    const AtVector e01 = p[1] - p[0], e12 = p[2] - p[1], e20 = p[0] - p[2];
    const float l01 = AiV3Dot(e01, e01), l12 = AiV3Dot(e12, e12), l20 = AiV3Dot(e20, e20);
    int i = 0, j = 1, k = 2;  // longest edge (i, j), opposite corner k
    if (l12 >= l01 && l12 >= l20) {
      i = 1, j = 2, k = 0;
    } else if (l20 >= l01 && l20 >= l12) {
      i = 2, j = 0, k = 1;
    }
    const AtPoint m = (p[i] + p[j]) * 0.5f;
    double wm[3];
    for (int c = 0; c < 3; ++c) wm[c] = 0.5 * (w[i][c] + w[j][c]);
    AtPoint np[3];
    double nw[3][3];
    const bool first = f < 0.5;
    f = first ? 2.0 * f : 2.0 * f - 1.0;
    const int keep = first ? i : j;  // the half keeps k, m and one end
    np[0] = p[k];
    np[1] = first ? p[keep] : m;
    np[2] = first ? m : p[keep];
    for (int c = 0; c < 3; ++c) {
      nw[0][c] = w[k][c];
      nw[1][c] = first ? w[keep][c] : wm[c];
      nw[2][c] = first ? wm[c] : w[keep][c];
    }
    for (int r = 0; r < 3; ++r) {
      p[r] = np[r];
      for (int c = 0; c < 3; ++c) w[r][c] = nw[r][c];
    }
  }
  for (int c = 0; c < 3; ++c) b[c] = static_cast<float>((w[0][c] + w[1][c] + w[2][c]) / 3.0);
}

// Index along a 3D Hilbert curve of the cell q (each coordinate below
// 2^bits, bits at most 21): cells close on the curve are close in space.
inline uint64_t hilbertKey3(const uint32_t q[3], int bits) {
  uint32_t X[3] = {q[0], q[1], q[2]};
  const uint32_t M = 1u << (bits - 1);
  // Inverse undo, then Gray encode (Skilling's transpose form).
  for (uint32_t Q = M; Q > 1; Q >>= 1) {
    const uint32_t P = Q - 1;
    for (int i = 0; i < 3; ++i) {
      if (X[i] & Q) {
        X[0] ^= P;
      } else {
        const uint32_t t = (X[0] ^ X[i]) & P;
        X[0] ^= t;
        X[i] ^= t;
      }
    }
  }
  for (int i = 1; i < 3; ++i) X[i] ^= X[i - 1];
  uint32_t t = 0;
  for (uint32_t Q = M; Q > 1; Q >>= 1)
    if (X[2] & Q) t ^= Q - 1;
  for (int i = 0; i < 3; ++i) X[i] ^= t;
  uint64_t key = 0;
  for (int b = bits - 1; b >= 0; --b)
    for (int i = 0; i < 3; ++i) key = (key << 1) | ((X[i] >> b) & 1u);
  return key;
}

// Point i of an n-point spherical Fibonacci set: unit vectors of nearly
// equal spacing, each standing for 4π / n of the sphere.
inline AtVector sphericalFibonacci(uint32_t i, uint32_t n) {
  constexpr double kGoldenAngle = 2.39996322972865332223;  // π (3 − √5)
  const double z = 1.0 - (2.0 * i + 1.0) / n;
  const double r = std::sqrt(std::fmax(0.0, 1.0 - z * z));
  const double phi = kGoldenAngle * i;
  return AtVector{static_cast<float>(r * std::cos(phi)), static_cast<float>(z),
                  static_cast<float>(r * std::sin(phi))};
}

// How many of n points of equal area fall on each of a list of areas laid
// end to end, point k standing at (k + ½) × total / n: stratified; the
// counts add up to n (to within rounding of the running sum, which can
// only move a point between neighbours).
inline std::vector<uint32_t> pointsPerArea(const std::vector<double>& areas, size_t n) {
  std::vector<uint32_t> counts(areas.size(), 0);
  double total = 0.0;
  for (double a : areas) total += a;
  if (!(total > 0.0) || n == 0) return counts;
  const double step = total / static_cast<double>(n);
  double cum = 0.0;
  size_t given = 0;
  for (size_t t = 0; t < areas.size(); ++t) {
    cum += areas[t];
    // Points whose position (k + ½) × step lies below the running sum.
    size_t upto = static_cast<size_t>(std::floor(cum / step + 0.5));
    if (upto > n) upto = n;
    if (upto < given) upto = given;
    counts[t] = static_cast<uint32_t>(upto - given);
    given = upto;
  }
  return counts;
}

// The normalised 2D Gaussian of standard deviation sigma at squared
// distance d2, cut off at kCutoffSigmas σ and scaled so that what is left
// still integrates to 1 over the plane.
inline float gaussianWeight(float d2, float sigma) {
  const float s2 = sigma * sigma;
  if (d2 > kCutoffSigmas * kCutoffSigmas * s2) return 0.0f;
  // 1 − e^{−c²/2} of the mass lies within the cut-off radius.
  const float kept = -std::expm1(-0.5f * kCutoffSigmas * kCutoffSigmas);
  return std::exp(-0.5f * d2 / s2) / (AI_PITIMES2 * s2 * kept);
}

// ---------------------------------------------------------------------------
// The cloud's tree: a kd-tree over the points whose nodes also hold the sum
// of area × value, the area and the area-weighted centroid of their points,
// so that a node small against σ counts as one point.
// ---------------------------------------------------------------------------
class AI_API GaussianTree {
 public:
  // Builds the tree over `positions` and returns the order it keeps them
  // in: point i of the tree is positions[order[i]].
  std::vector<uint32_t> build(const std::vector<AtPoint>& positions,
                              const std::vector<float>& areas);
  // Values in tree order; computes the node sums.
  void setValues(const std::vector<AtRGB>& values);
  // Σ value × area × gaussianWeight(|p − point|², σ) per channel.
  AtRGB lookup(const AtPoint& p, const float sigma[3]) const;
  size_t size() const { return points_.size(); }
  const AtPoint& point(size_t i) const { return points_[i]; }

  // A node is taken as one point when its box's diagonal is at most this
  // many σ.
  static constexpr float kClusterRatio = 0.3f;

 private:
  struct Node {
    float lo[3], hi[3];
    AtPoint centroid;
    float area;
    AtRGB sum;         // Σ area × value
    uint32_t first, count;
    uint32_t right;    // second child; the first one follows the node; 0: leaf
    float diagonal;
  };
  uint32_t buildNode(uint32_t first, uint32_t count, std::vector<uint32_t>& order,
                     const std::vector<AtPoint>& positions);
  std::vector<Node> nodes_;
  std::vector<AtPoint> points_;
  std::vector<float> areas_;
  std::vector<AtRGB> weighted_;  // area × value per point
};

}  // namespace sss
}  // namespace host

// A chi-square goodness-of-fit harness for samplers: directions binned on
// a sphere, the density integrated over the same bins, and Pearson's test
// of the one against the other.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "render_api.h"

namespace chi_square {

// The regularised upper incomplete gamma function Q(a, x).
inline double gammaQ(double a, double x) {
  if (x <= 0.0) return 1.0;
  const double lead = std::exp(-x + a * std::log(x) - std::lgamma(a));
  if (x < a + 1.0) {  // series for P
    double ap = a, term = 1.0 / a, sum = term;
    for (int n = 0; n < 10000 && std::fabs(term) > std::fabs(sum) * 1e-16; ++n) {
      ap += 1.0;
      term *= x / ap;
      sum += term;
    }
    return 1.0 - sum * lead;
  }
  // Continued fraction (modified Lentz).
  const double tiny = 1e-300;
  double b = x + 1.0 - a, c = 1.0 / tiny, d = 1.0 / b, h = d;
  for (int i = 1; i < 10000; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) < 1e-16) break;
  }
  return lead * h;
}

struct ChiSquare {
  double pValue = 0.0;
  std::string failure;  // samples where the density says there are none
};

// Pearson's test of observed counts against expected ones (n draws in
// all), with cells of low expected count pooled until they reach 5. A cell
// whose expected count is 0 fails the test outright once it holds more
// than a trace (n * 1e-5) of the draws.
inline ChiSquare chiSquare(const std::vector<double>& obs, const std::vector<double>& exp, int n) {
  std::vector<size_t> order(obs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return exp[a] < exp[b]; });
  ChiSquare r;
  double chsq = 0.0, pooledObs = 0.0, pooledExp = 0.0;
  int dof = 0;
  for (size_t i : order) {
    if (exp[i] == 0.0) {
      if (obs[i] > n * 1e-5) {
        std::ostringstream s;
        s << obs[i] << " samples in cell " << i << ", where the density is 0";
        r.failure = s.str();
        return r;
      }
    } else if (exp[i] < 5.0 || (pooledExp > 0.0 && pooledExp < 5.0)) {
      pooledObs += obs[i];
      pooledExp += exp[i];
    } else {
      const double d = obs[i] - exp[i];
      chsq += d * d / exp[i];
      ++dof;
    }
  }
  if (pooledExp > 0.0 || pooledObs > 0.0) {
    const double d = pooledObs - pooledExp;
    chsq += d * d / std::max(pooledExp, 1e-12);
    ++dof;
  }
  dof -= 1;
  r.pValue = dof > 0 ? gammaQ(0.5 * dof, 0.5 * chsq) : 1.0;
  return r;
}

// Directions binned on a (θ, φ) grid about the axis `z` of a frame, plus
// one bin for draws that gave no direction.
class SphereHistogram {
 public:
  static constexpr int kTheta = 36, kPhi = 72;
  static constexpr int kCells = kTheta * kPhi + 1;
  static constexpr int kNone = kCells - 1;

  explicit SphereHistogram(const AtVector& z) : z_(z) {
    AiBuildLocalFramePolar(&x_, &y_, &z_);
  }

  int cell(const AtVector& d) const {
    const double c = std::clamp<double>(AiV3Dot(d, z_), -1.0, 1.0);
    const double theta = std::acos(c);
    double phi = std::atan2(AiV3Dot(d, y_), AiV3Dot(d, x_));
    if (phi < 0) phi += 2 * M_PI;
    const int i = std::min(kTheta - 1, static_cast<int>(theta / M_PI * kTheta));
    const int j = std::min(kPhi - 1, static_cast<int>(phi / (2 * M_PI) * kPhi));
    return i * kPhi + j;
  }

  AtVector direction(double theta, double phi) const {
    const float st = static_cast<float>(std::sin(theta));
    return x_ * (st * static_cast<float>(std::cos(phi))) +
           y_ * (st * static_cast<float>(std::sin(phi))) + z_ * static_cast<float>(std::cos(theta));
  }

  // Draws `n` directions (false: no direction) from pairs of uniform numbers.
  std::vector<double> observe(const std::function<bool(float, float, AtVector*)>& draw, int n,
                              unsigned seed) const {
    std::vector<double> obs(kCells, 0.0);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(0.0f, 1.0f);
    for (int k = 0; k < n; ++k) {
      const float a = uni(rng), b = uni(rng);
      AtVector d;
      if (draw(a, b, &d) && !AiV3IsZero(d))
        obs[cell(AiV3Normalize(d))] += 1.0;
      else
        obs[kNone] += 1.0;
    }
    return obs;
  }

  // The density integrated over each cell (midpoint rule on a sub-grid),
  // times n; what it leaves of 1 goes to the no-direction bin.
  std::vector<double> expect(const std::function<double(const AtVector&)>& pdf, int n) const {
    constexpr int kSub = 20;
    std::vector<double> e(kCells, 0.0);
    const double dt = M_PI / kTheta / kSub, dp = 2 * M_PI / kPhi / kSub;
    double total = 0.0;
    for (int i = 0; i < kTheta; ++i)
      for (int j = 0; j < kPhi; ++j) {
        double sum = 0.0;
        for (int a = 0; a < kSub; ++a) {
          const double theta = (i * kSub + a + 0.5) * dt;
          for (int b = 0; b < kSub; ++b) {
            const double phi = (j * kSub + b + 0.5) * dp;
            sum += pdf(direction(theta, phi)) * std::sin(theta);
          }
        }
        e[i * kPhi + j] = sum * dt * dp * n;
        total += e[i * kPhi + j];
      }
    // A remainder lost in the rule's own error is pooled, not taken as 0.
    e[kNone] = std::max(1e-9, n - total);
    return e;
  }

 private:
  AtVector x_, y_, z_;
};

}  // namespace chi_square

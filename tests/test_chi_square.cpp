// The goodness-of-fit harness that the sampler tests rest on: a p-value
// that came out 1 whatever the counts would pass every sampler.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "chi_square.h"

namespace {

using chi_square::chiSquare;
using chi_square::gammaQ;

TEST(ChiSquareHarness, GammaQMatchesClosedFormsOnBothBranches) {
  struct Case {
    double a, x, want;
  };
  const Case cases[] = {
      // Q(1, x) = e^-x; Q(2, x) = (1 + x) e^-x; Q(1/2, x) = erfc(sqrt(x)).
      // x below a + 1 takes the series, above it the continued fraction.
      {1.0, 0.5, std::exp(-0.5)},
      {1.0, 7.0, std::exp(-7.0)},
      {2.0, 1.5, 2.5 * std::exp(-1.5)},
      {2.0, 30.0, 31.0 * std::exp(-30.0)},
      {0.5, 0.2, std::erfc(std::sqrt(0.2))},
      {0.5, 12.0, std::erfc(std::sqrt(12.0))},
      // Tabled critical values of the chi-square law: P(X > x) for k dof
      // is Q(k / 2, x / 2).
      {5.0, 18.307 / 2, 0.05},   // 10 dof
      {50.0, 135.807 / 2, 0.01},  // 100 dof
      {1.0, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "Q(" << c.a << ", " << c.x << ")");
    EXPECT_NEAR(gammaQ(c.a, c.x), c.want, 1e-4 * c.want + 1e-15);
  }
}

TEST(ChiSquareHarness, AcceptsAFairDieAndRejectsALoadedOne) {
  constexpr int kFaces = 6, kDraws = 60000;
  const std::vector<double> expected(kFaces, double(kDraws) / kFaces);
  std::mt19937 rng(3);
  std::vector<double> fair(kFaces, 0.0), loaded(kFaces, 0.0);
  std::uniform_int_distribution<int> face(0, kFaces - 1);
  std::discrete_distribution<int> biased({1.0, 1.0, 1.0, 1.0, 1.0, 1.1});
  for (int k = 0; k < kDraws; ++k) {
    fair[face(rng)] += 1.0;
    loaded[biased(rng)] += 1.0;
  }
  const chi_square::ChiSquare f = chiSquare(fair, expected, kDraws);
  EXPECT_TRUE(f.failure.empty());
  EXPECT_GT(f.pValue, 0.01);
  const chi_square::ChiSquare l = chiSquare(loaded, expected, kDraws);
  EXPECT_TRUE(l.failure.empty());
  EXPECT_LT(l.pValue, 1e-6);
}

TEST(ChiSquareHarness, DrawsWhereTheDensityIsZeroFailOutright) {
  constexpr int kDraws = 1000000;  // a trace is up to 10 draws
  const std::vector<double> expected = {500000.0, 500000.0, 0.0};
  const chi_square::ChiSquare r = chiSquare({499980.0, 500000.0, 20.0}, expected, kDraws);
  EXPECT_NE(r.failure.find("cell 2"), std::string::npos) << r.failure;
  const chi_square::ChiSquare trace = chiSquare({499995.0, 500000.0, 5.0}, expected, kDraws);
  EXPECT_TRUE(trace.failure.empty()) << trace.failure;
  EXPECT_GT(trace.pValue, 0.5);
}

TEST(ChiSquareHarness, PoolsCellsOfLowExpectation) {
  // A thousand cells expected to hold 0.01 draws each, and ten draws in
  // one of them: together they hold what they should. Taken one by one that
  // cell alone would weigh in at (10 - 0.01)^2 / 0.01 ~ 10^4, against
  // about a thousand degrees of freedom.
  std::vector<double> obs(1001, 0.0), exp(1001, 0.01);
  obs[500] = 10.0;
  obs[1000] = exp[1000] = 1000.0;
  const chi_square::ChiSquare r = chiSquare(obs, exp, 1010);
  EXPECT_TRUE(r.failure.empty());
  EXPECT_GT(r.pValue, 0.5);
}

}  // namespace

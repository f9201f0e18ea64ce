// The conformal order statistic: the rank floor(alpha x (n + 1)) picks,
// the +inf of a calibration set too small for alpha, and selection under
// the f64 total order (signed zeros, infinities and NaNs of both signs).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "conformal/quantile.h"
#include "data/float_order.h"
#include "rng/rng.h"

namespace velmarind::conformal {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// 1, 2, ..., n in a scrambled order.
std::vector<double> scrambled(std::size_t n) {
  std::vector<double> s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<double>((i * 7 + 3) % n + 1));
  return s;
}

TEST(ConformalQuantile, RankFollowsTheFloorOfAlphaTimesNPlusOne) {
  struct Case {
    std::size_t n;
    double alpha;
    double expected;  // of the scores 1..n
  };
  const Case cases[] = {
      {9, 0.1, 9.0},     // j = 1: the largest
      {19, 0.1, 18.0},   // j = 2: the second largest
      {8, 0.1, INF},     // j = 0: too few rows
      {1, 0.4, INF},     // floor(0.8) = 0
      {0, 0.5, INF},     // no scores
      {19, 0.05, 19.0},  // j = 1
      {18, 0.05, INF},   // floor(0.95) = 0
      {99, 0.29, 72.0},  // 0.29 x 100 is 28.999999999999996 in f64: j = 28, not 29
      {3, 0.99, 1.0},    // j = 3 = n: the smallest
      {5, 0.5, 3.0},     // j = 3
  };
  for (const Case& c : cases) {
    std::vector<double> s = scrambled(c.n);
    EXPECT_EQ(conformal_quantile(s, c.alpha), c.expected) << "n " << c.n << " alpha " << c.alpha;
  }
}

TEST(ConformalQuantile, AnInfiniteResultLeavesTheScoresInTheirOrder) {
  for (const double alpha : {0.1, -0.5, std::numeric_limits<double>::quiet_NaN()}) {
    std::vector<double> s = {5.0, 1.0, 4.0, 2.0, 3.0, 8.0, 7.0, 6.0};
    const std::vector<double> before = s;
    EXPECT_EQ(conformal_quantile(s, alpha), INF) << alpha;
    EXPECT_EQ(s, before) << alpha;
  }
}

TEST(ConformalQuantile, SelectsUnderTheTotalOrder) {
  const double qnan = std::numeric_limits<double>::quiet_NaN();
  const double neg_nan = -qnan;
  struct Case {
    std::vector<double> scores;
    double alpha;
    std::uint64_t expected_bits;
  };
  const Case cases[] = {
      // +0 ranks above -0: the largest of the two is +0, the smallest -0.
      {{0.0, -0.0}, 0.4, bits(0.0)},
      {{-0.0, 0.0}, 0.4, bits(0.0)},
      {{0.0, -0.0}, 0.7, bits(-0.0)},
      // +NaN ranks above +inf, -NaN below -inf.
      {{1.0, qnan, INF}, 0.25, bits(qnan)},
      {{1.0, qnan, INF}, 0.5, bits(INF)},
      {{0.0, -INF, neg_nan}, 0.75, bits(neg_nan)},
      {{0.0, -INF, neg_nan}, 0.5, bits(-INF)},
      // Negative scores (conformalized-quantile bands) rank below zero.
      {{-3.0, -1.0, -2.0}, 0.25, bits(-1.0)},
  };
  for (const Case& c : cases) {
    std::vector<double> s = c.scores;
    EXPECT_EQ(bits(conformal_quantile(s, c.alpha)), c.expected_bits) << "alpha " << c.alpha;
  }
}

TEST(ConformalQuantile, EqualsTheSortedRankOnRandomScores) {
  rng::Rng r(17);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = r.below(300);
    std::vector<double> s(n);
    for (double& v : s) {
      // Few distinct values, so ties are common; some negative.
      v = static_cast<double>(r.below(20)) - 5.0;
      if (r.below(10) == 0) v = r.next_f64() * 1e-300;
    }
    const double alpha = r.next_f64();
    std::vector<double> sorted = s;
    std::sort(sorted.begin(), sorted.end(),
              [](double a, double b) { return data::signed_total_order_key(a) < data::signed_total_order_key(b); });
    const auto j = static_cast<std::size_t>(std::floor(alpha * static_cast<double>(n + 1)));
    const double expected = j == 0 ? INF : sorted[n - j];
    EXPECT_EQ(bits(conformal_quantile(s, alpha)), bits(expected)) << "n " << n << " alpha " << alpha;
  }
}

}  // namespace
}  // namespace velmarind::conformal

// The scalar kernels (reference formulas, clamps and floors), the four-lane
// metric sums, and the polynomial exponential.
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "simd/gradient.h"
#include "simd/lanes.h"
#include "simd/scalar.h"
#include "simd/sums.h"
#include "test_objective_support.h"

namespace velmarind::simd {
namespace {

using velmarind::testing::bits;
using velmarind::testing::ulps;
using velmarind::testing::uniform;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Turns a vector into a span of const float, as WeightView and the weighted kernels take.
std::span<const float> as_span(const std::vector<float>& v) { return v; }

TEST(SimdScalar, WeightedSumsFollowTheirTerms) {
  const std::vector<float> two = {2.0f};
  // With a stride of 2, rows 0 and 1 share the single weight 2.0. Squared distances 1 and 4 then
  // give a sum of 2 × (1 + 4) = 10 and a weight of 2 × 2 = 4, against 5 and 2 unweighted.
  const WeightView stride2{as_span(two), 2};
  const WeightView none{};
  EXPECT_EQ(
      scalar::distance_sum(Distance::Squared, std::vector<float>{1, 2}, std::vector<float>{0, 0}, stride2, 0, 2),
      (SumPair{10.0, 4.0}));
  EXPECT_EQ(scalar::distance_sum(Distance::Squared, std::vector<float>{1, 2}, std::vector<float>{0, 0}, none, 0, 2),
            (SumPair{5.0, 2.0}));
  // Covers rows 1 and 2 only, since the start is inclusive and the end exclusive: |-2| + |7| = 9
  // with weight 2.
  EXPECT_EQ(scalar::distance_sum(Distance::Absolute, std::vector<float>{1, -2, 7}, std::vector<float>{0, 0, 0},
                                 none, 1, 3),
            (SumPair{9.0, 2.0}));

  struct Case {
    const char* what;
    SumPair got;
    double term;
  };
  // Log loss floors the probability at 1e-16 in float. So p = 0 with y = 1, and p = 1 with y = 0
  // (where 1 - p = 0), both cost -log(1e-16f) taken in double.
  const double floor16 = -std::log(static_cast<double>(1e-16f));
  const std::vector<float> p = {0.0f, 1.0f, 0.5f, 0.5f, NaN};
  const std::vector<float> y = {1.0f, 0.0f, 0.5f, 1.0f, 1.0f};
  // Runs a kernel over the single row i, unweighted.
  auto one = [&](auto kernel, std::size_t i) { return kernel(p, y, none, i, i + 1); };
  // p = 0.5 counts as a prediction of 0, so with y = 1 it is an error. Poisson raises a zero or
  // NaN prediction to 1e-8, and with y = 1 the cost is p - log p. Gamma gives log p + y / p.
  const Case cases[] = {
      {"log_loss y=1 p=0", one(scalar::log_loss, 0), floor16},
      {"log_loss y=0 p=1", one(scalar::log_loss, 1), floor16},
      {"log_loss y=0.5 p=0.5", one(scalar::log_loss, 2), std::log(2.0)},
      {"log_loss y=1 p=NaN", one(scalar::log_loss, 4), std::nan("")},
      {"error at p=0.5 y=1", one(scalar::classification_error_sum, 3), 1.0},
      {"error at p=1 y=0", one(scalar::classification_error_sum, 1), 1.0},
      {"poisson at p=0", scalar::positive_nloglik(PositiveFamily::Poisson, p, y, none, 0, 1),
       1e-8 - std::log(1e-8)},
      {"poisson at NaN", scalar::positive_nloglik(PositiveFamily::Poisson, p, y, none, 4, 5),
       1e-8 - std::log(1e-8)},
      {"gamma at p=0.5 y=1", scalar::positive_nloglik(PositiveFamily::Gamma, p, y, none, 3, 4),
       std::log(0.5) + 2.0},
      {"tweedie rho=1.5 p=0.5 y=1", scalar::tweedie_nloglik(p, y, none, 1.5, 3, 4),
       std::pow(0.5, 0.5) / 0.5 - std::pow(0.5, -0.5) / -0.5},
  };
  for (const Case& c : cases) {
    if (std::isnan(c.term)) {
      EXPECT_TRUE(std::isnan(c.got.sum)) << c.what;
    } else {
      EXPECT_DOUBLE_EQ(c.got.sum, c.term) << c.what;
    }
    // Each case covers one unweighted row, so the weight is 1 even when the sum is NaN.
    EXPECT_EQ(c.got.weight, 1.0) << c.what;
  }
}

TEST(SimdScalar, MulticlassLogLossClampsButLetsNaNThrough) {
  // Three rows of k = 2 probabilities; labels pick the true class.
  const std::vector<float> probs = {0.0f, 1.0f, 0.3f, 1.2f, NaN, 0.5f};
  const std::vector<float> labels = {0.0f, 1.0f, 0.0f};
  const std::vector<float> weights = {1.0f, 3.0f, 1.0f};
  const SumPair clamped = scalar::multiclass_log_loss(probs, labels, std::nullopt, 2, 0, 2);
  // Row 0 puts probability 0 on its true class, clamped to 1e-15. Row 1 puts 1.2 on class 1, which
  // clamps to 1 and adds nothing.
  EXPECT_DOUBLE_EQ(clamped.sum, -std::log(1e-15));  // 34.54, plus 0 for the 1.2
  EXPECT_EQ(clamped.weight, 2.0);
  // Row 1 alone, weighted 3: no loss, weight 3.
  const SumPair weighted = scalar::multiclass_log_loss(probs, labels, as_span(weights), 2, 1, 2);
  EXPECT_EQ(weighted, (SumPair{0.0, 3.0}));
  // Row 2's true class holds NaN, which passes the clamp and makes the sum NaN.
  EXPECT_TRUE(std::isnan(scalar::multiclass_log_loss(probs, labels, std::nullopt, 2, 2, 3).sum));
}

TEST(SimdScalar, LogisticKernelCapsTheExponentAndFloorsTheHessian) {
  const std::vector<float> m = {-100.0f, NaN, 0.0f, 0.0f};
  const std::vector<float> y = {0.0f, 0.0f, 1.0f, 0.999f};
  std::vector<GradPair> out(4);
  scalar::logistic_gradient(m, y, std::nullopt, out, 0, 4, 3.0f);
  // Margins below the cap are read at an exponent of 88.7, so -100 and NaN both give this tiny
  // gradient, and the hessian is raised to 1e-16.
  const float capped = 1.0f / (1.0f + std::exp(88.7f));  // about 3.1e-39
  EXPECT_EQ(bits(out[0].grad), bits(capped));
  EXPECT_EQ(out[0].hess, 1e-16f);
  EXPECT_EQ(bits(out[1].grad), bits(capped));  // a NaN margin reads as the cap
  // A scale of 3 applies only when the label is exactly 1: the gradient is (0.5 - 1) × 3 and the
  // hessian 0.25 × 3.
  EXPECT_EQ(out[2].grad, -1.5f);               // (0.5 - 1) * 3: label exactly 1
  EXPECT_EQ(out[2].hess, 0.75f);
  EXPECT_EQ(out[3].grad, 0.5f - 0.999f);  // 0.999 is not scaled
  EXPECT_EQ(out[3].hess, 0.25f);
}

TEST(SimdScalar, SoftmaxRowsShiftByTheFloorAndRescueUnderflow) {
  const std::size_t k = 2;
  // Row 0: all-negative margins shift by 2^-126, not by -10.
  // Row 1: every exponential underflows at the floor shift; the true
  //        maximum takes over.
  // Row 2: all NaN stays NaN.
  // Row 3: label 2 (k) names no class.
  const std::vector<float> m = {-10.0f, -100.0f, -200.0f, -201.0f, NaN, NaN, 1.0f, 1.0f};
  const std::vector<float> labels = {0.0f, 1.0f, 0.0f, 2.0f};
  std::vector<GradPair> out(8);
  softmax_gradient_rows_scalar(m, labels, std::nullopt, out, 0, 4, k);

  const float e0 = std::exp(-10.0f - 0x1p-126f);
  const float e1 = std::exp(-100.0f - 0x1p-126f);
  // The sum is formed in double and rounded once to float, as the kernel is expected to do.
  const auto s = static_cast<float>(static_cast<double>(e0) + static_cast<double>(e1));
  EXPECT_EQ(out[0].grad, e0 / s - 1.0f);
  EXPECT_EQ(out[1].grad, e1 / s);
  EXPECT_GT(out[1].grad, 0.0f);
  EXPECT_LT(out[1].grad, 1e-38f);
  EXPECT_EQ(out[0].hess, 1e-16f);
  EXPECT_EQ(out[1].hess, 1e-16f);

  const float top = 1.0f / (1.0f + std::exp(-1.0f));
  // Row 1 shifts by its true maximum -200, which leaves margins 0 and -1. Class 0 gets 1/(1 +
  // e^-1), class 1 (the label) its complement minus 1, and the hessian carries a factor of 2.
  EXPECT_NEAR(out[2].grad, top, 1e-6f);
  EXPECT_NEAR(out[3].grad, (1.0f - top) - 1.0f, 1e-6f);
  EXPECT_NEAR(out[2].hess, 2.0f * top * (1.0f - top), 1e-6f);

  EXPECT_TRUE(std::isnan(out[4].grad) && std::isnan(out[5].grad));
  // A label equal to k names no class, so both cells keep their plain probability of 0.5.
  EXPECT_EQ(out[6].grad, 0.5f);
  EXPECT_EQ(out[7].grad, 0.5f);
}

// label_class truncates toward zero, maps negatives and NaN to 0, and saturates infinity and huge
// values at UINT64_MAX.
TEST(SimdScalar, LabelClassTruncatesAndSaturates) {
  const struct {
    float y;
    std::uint64_t c;
  } cases[] = {{2.9f, 2}, {-0.0f, 0}, {-3.0f, 0}, {NaN, 0}, {INF, UINT64_MAX}, {1e30f, UINT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(label_class(c.y), c.c) << c.y;
}

TEST(SimdSums, ShortRangesEqualTheScalarKernelAndLongOnesUseFourLanes) {
  const auto p = uniform(40, -3.0f, 3.0f, 1);
  const auto y = uniform(40, -3.0f, 3.0f, 2);
  const auto w = uniform(20, 0.0f, 2.0f, 3);
  // Stride 2 lets 20 weights cover 40 rows.
  const WeightView weights{as_span(w), 2};
  // Up to end 15 the lane sum equals the scalar kernel exactly; over 40 rows only a relative 1e-12
  // is required, because the summation order differs.
  for (std::size_t end : {5u, 15u}) {
    EXPECT_EQ(distance_sum(Distance::Squared, p, y, weights, 0, end),
              scalar::distance_sum(Distance::Squared, p, y, weights, 0, end));
  }
  for (std::size_t start : {0u, 3u}) {
    const SumPair lanes = log_loss(p, y, weights, start, 40);
    const SumPair reference = scalar::log_loss(p, y, weights, start, 40);
    EXPECT_NEAR(lanes.sum, reference.sum, 1e-12 * std::fabs(reference.sum));
    EXPECT_NEAR(lanes.weight, reference.weight, 1e-12 * reference.weight);
  }

  // Order shows: 2^53 sits in lane 0, ones in lanes 1 to 3 and in the
  // tail. In index order every 1 is lost against 2^53; the lanes keep
  // them: (2^53 + 4) + (4 + 4) + tail 2.
  std::vector<float> big(18, 1.0f);
  big[0] = 0x1p53f;
  // Zeros at 4, 8 and 12 leave 2^53 alone in lane 0, so the other lane sums stay exact; in index
  // order each added 1 rounds away.
  for (std::size_t i = 4; i < 16; i += 4) big[i] = 0.0f;
  const std::vector<float> zeros(18, 0.0f);
  EXPECT_EQ(scalar::distance_sum(Distance::Absolute, big, zeros, {}, 0, 18).sum, 0x1p53);
  EXPECT_EQ(distance_sum(Distance::Absolute, big, zeros, {}, 0, 18), (SumPair{0x1p53 + 14.0, 18.0}));

  const std::vector<float> probs = uniform(60, 0.0f, 1.0f, 4);
  std::vector<float> labels(20);
  for (std::size_t r = 0; r < 20; ++r) labels[r] = static_cast<float>(r % 3);
  const SumPair mc = multiclass_log_loss(probs, labels, std::nullopt, 3, 1, 20);
  const SumPair mc_ref = scalar::multiclass_log_loss(probs, labels, std::nullopt, 3, 1, 20);
  EXPECT_NEAR(mc.sum, mc_ref.sum, 1e-12 * mc_ref.sum);
  // Rows 1 to 19, unweighted, give a weight of 19.
  EXPECT_EQ(mc.weight, 19.0);
}

// Same helper as in the gradient tests: only the instruction sets this machine reports run.
std::vector<Isa> available_isas() {
  std::vector<Isa> out;
  for (Isa isa : {Isa::Portable, Isa::X86Fma}) {
    if (isa_available(isa)) out.push_back(isa);
  }
  return out;
}

// Zero must give exactly 1. The ends ±80 and ±0.5 must lie within 2 ulp, and a sweep of 4096
// values within 3 ulp of std::exp.
TEST(SimdExp, PolynomialExponentialStaysWithinAFewUlpOfThePlatformExp) {
  for (Isa isa : available_isas()) {
    EXPECT_EQ(bits(exp_f32x4(isa, {0.0f, -0.0f, 0.0f, 0.0f})[0]), bits(1.0f));
    const auto edges = exp_f32x4(isa, {-80.0f, 80.0f, -0.5f, 0.5f});
    const float expected[] = {std::exp(-80.0f), std::exp(80.0f), std::exp(-0.5f), std::exp(0.5f)};
    for (int l = 0; l < 4; ++l) EXPECT_LE(ulps(edges[l], expected[l]), 2) << l;
    const auto r = uniform(4096, -80.0f, 80.0f, 7);
    std::int64_t worst = 0;
    for (std::size_t i = 0; i < r.size(); i += 4) {
      const auto e = exp_f32x4(isa, {r[i], r[i + 1], r[i + 2], r[i + 3]});
      for (std::size_t l = 0; l < 4; ++l) worst = std::max(worst, ulps(e[l], std::exp(r[i + l])));
    }
    EXPECT_LE(worst, 3);
  }
}

TEST(SimdLanes, FusedStepRoundsOnceLikeStdFma) {
  // Random operands over wide exponent spreads, and products cancelled by
  // their own rounding, where a double rounding would show.
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> mantissa(-2.0f, 2.0f);
  std::uniform_int_distribution<int> exponent(-60, 60);
  auto draw = [&] { return std::ldexp(mantissa(gen), exponent(gen)); };
  for (int i = 0; i < 200000; ++i) {
    const float a = draw(), b = draw();
    // Three kinds of c in turn: -(a*b), which leaves only the product's rounding error; a random
    // value; and a value near -(a*b) plus a small offset.
    const float c = i % 3 == 0 ? -(a * b) : (i % 3 == 1 ? draw() : std::ldexp(draw(), -30) - a * b);
    ASSERT_EQ(bits(lanes::fma_f32(a, b, c)), bits(std::fma(a, b, c))) << a << " " << b << " " << c;
  }
  for (float x : {-115.5f, -2.5f, -0.5f, -0.3f, 0.5f, 1.5f, 2.5f, 115.5f}) {
    // Halfway values test ties to even. Adding 0.0f turns the -0 that nearbyint gives for -0.5 and
    // -0.3 into +0, so round_even must return +0 there.
    EXPECT_EQ(bits(lanes::round_even(x)), bits(std::nearbyint(x) + 0.0f)) << x;
  }
}

// Each available path's four-lane exponential must equal lanes::exp_lane bit for bit, tying the
// hardware path to the portable formula.
TEST(SimdExp, EveryPathEqualsTheLaneFormula) {
  const auto r = uniform(4096, -80.0f, 80.0f, 8);
  for (Isa isa : available_isas()) {
    for (std::size_t i = 0; i < r.size(); i += 4) {
      const auto e = exp_f32x4(isa, {r[i], r[i + 1], r[i + 2], r[i + 3]});
      for (std::size_t l = 0; l < 4; ++l) {
        ASSERT_EQ(bits(e[l]), bits(lanes::exp_lane(r[i + l]))) << r[i + l];
      }
    }
  }
}

}  // namespace
}  // namespace velmarind::simd

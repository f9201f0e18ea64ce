// The survival losses: Cox gradients with tied and censored times, the
// time order, AFT gradients against the derivatives of their likelihood,
// the limits, the mends for infinite and inverted bounds, the bound check,
// transforms, intercepts and thread independence.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "objective/driver.h"
#include "objective/survival.h"
#include "test_config_support.h"
#include "test_objective_support.h"

namespace velmarind::objective {
namespace {

using velmarind::testing::bits;
using velmarind::testing::error_text;
using velmarind::testing::in_pool;
using velmarind::testing::same_bits;
using velmarind::testing::uniform;
using velmarind::testing::view;

constexpr float INF_F = std::numeric_limits<float>::infinity();
constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();

// Runs a fresh Cox objective once and returns one pair per label; the margins must be as long as
// the labels, and a null weights pointer passes std::nullopt, which the cases below expect to act
// as weight 1.
std::vector<GradPair> cox_pairs(const std::vector<float>& margins, const std::vector<float>& labels,
                                const std::vector<float>* weights = nullptr) {
  std::vector<GradPair> out(labels.size());
  Cox().gradient(margins, labels, weights ? Weights(*weights) : std::nullopt, out);
  return out;
}

// Rounds a double-precision expected value to float once, so the bit comparisons below meet the
// value the objective should round to.
GradPair pair_of(double grad, double hess) { return GradPair{static_cast<float>(grad), static_cast<float>(hess)}; }

// Orders rows by absolute label, ties by row index: {3, -1, 1, -3} has magnitudes 3, 1, 1, 3, so
// rows 1 and 2 come first in row order, then rows 0 and 3.
TEST(ObjectiveSurvival, AbsLabelOrder) {
  EXPECT_EQ(abs_label_order(std::vector<float>{3, -1, 1, -3}), (std::vector<std::size_t>{1, 2, 0, 3}));
  // -0 and 0 tie and keep row order, both infinities tie after 2, and the NaN label sorts last.
  EXPECT_EQ(abs_label_order(std::vector<float>{NAN_F, INF_F, -0.0f, 0.0f, -INF_F, 2.0f}),
            (std::vector<std::size_t>{2, 3, 5, 1, 4, 0}));
  EXPECT_TRUE(abs_label_order(std::vector<float>{}).empty());

  // Many labels with many ties and both signs: stable, and the same order
  // on every pool.
  std::vector<float> labels = uniform(70'000, -50.0f, 50.0f, 3);
  // Rounding leaves only the 51 magnitudes 0 to 50 for 70,000 rows, so nearly every row sits in a
  // long tie and stability is tested hard.
  for (float& y : labels) y = std::round(y);
  const auto one = in_pool(1, [&] { return abs_label_order(labels); });
  const auto four = in_pool(4, [&] { return abs_label_order(labels); });
  EXPECT_EQ(one, four);
  // Each step must grow in magnitude or, on a tie, in row index; all labels here are finite, so
  // NaN never meets the comparison.
  for (std::size_t k = 1; k < one.size(); ++k) {
    const float a = std::fabs(labels[one[k - 1]]);
    const float b = std::fabs(labels[one[k]]);
    ASSERT_TRUE(a < b || (a == b && one[k - 1] < one[k])) << k;
  }
}

TEST(ObjectiveSurvival, CoxEdgeCases) {
  // All margins are 0, so every e^m is 1 and each risk-set sum S counts the rows whose absolute
  // time is at least the event's.
  const double third = 1.0 / 3.0;
  const std::vector<float> w = {2.0f, 0.5f};
  // First case traced: the events at 1, 2, 3 meet S = 3, 2, 1, so row 1 sums r = 1/3 + 1/2 and q =
  // 1/9 + 1/4, giving grad r - 1 and hess r - q; in the censored-first tie, row 0 comes before the
  // only event and gets (0, 0).
  const struct {
    const char* what;
    std::vector<float> margins, labels;
    // The weighted case gives (-1, 0.5) and (0.25, 0.125), the plain tie case scaled per row by 2
    // and 0.5, so weights scale each row's pair but do not enter S.
    const std::vector<float>* weights;
    std::vector<GradPair> want;
  } cases[] = {
      {"events at 1, 2, 3: the risk set shrinks",
       {0, 0, 0},
       {1, 2, 3},
       nullptr,
       {pair_of(third - 1.0, third - 1.0 / 9.0), pair_of(third + 0.5 - 1.0, (third + 0.5) - (1.0 / 9.0 + 0.25)),
        pair_of(third + 0.5 + 1.0 - 1.0, (third + 0.5 + 1.0) - (1.0 / 9.0 + 0.25 + 1.0))}},
      {"tie at 2, the second censored", {0, 0}, {2, -2}, nullptr, {{-0.5f, 0.25f}, {0.5f, 0.25f}}},
      {"tie at 2, the censored row first: (0, 0)", {0, 0}, {-2, 2}, nullptr, {{0.0f, 0.0f}, {-0.5f, 0.25f}}},
      {"label 0 is censored at time 0", {0, 0}, {0, 1}, nullptr, {{0.0f, 0.0f}, {0.0f, 0.0f}}},
      {"-0 is censored too", {0, 0}, {-0.0f, 1}, nullptr, {{0.0f, 0.0f}, {0.0f, 0.0f}}},
      {"weights scale both", {0, 0}, {2, -2}, &w, {{-1.0f, 0.5f}, {0.25f, 0.125f}}},
  };
  // Compared bit for bit, so any change in summation order that moves a last bit fails here.
  for (const auto& c : cases) {
    const std::vector<GradPair> got = cox_pairs(c.margins, c.labels, c.weights);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(same_bits(got[i], c.want[i]))
          << c.what << " row " << i << ": (" << got[i].grad << ", " << got[i].hess << ")";
    }
  }
}

// Breslow's gradient written out per row: the events met so far in time
// order (ties in row order) each add 1/S and 1/S^2, S being the sum of e^m
// over the rows whose time is at least the event's.
TEST(ObjectiveSurvival, CoxMatchesTheRiskSetsWrittenOut) {
  // The check rebuilds each risk set from scratch, roughly cubic in n, so n stays small.
  const std::size_t n = 300;
  std::vector<float> margins = uniform(n, -2.0f, 2.0f, 11);
  std::vector<float> labels = uniform(n, -20.0f, 20.0f, 12);
  // Even integers from -20 to 20: ties across event and censored rows, and 0 labels, which count
  // as censored.
  for (float& y : labels) y = std::round(y / 2.0f) * 2.0f;  // many ties, zeros, both signs
  const std::vector<float> weights = uniform(n, 0.0f, 3.0f, 13);
  const std::vector<GradPair> got = cox_pairs(margins, labels, &weights);
  const std::vector<std::size_t> order = abs_label_order(labels);
  std::vector<std::size_t> position(n);
  // Inverts the permutation: position[i] is row i's place in the time order, which decides which
  // tied events a row has already met.
  for (std::size_t k = 0; k < n; ++k) position[order[k]] = k;
  for (std::size_t i = 0; i < n; ++i) {
    double r = 0.0, q = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      // Only events (labels above 0, so not 0, -0 or negative) placed at or before row i
      // contribute; tied events after i in row order do not.
      if (!(labels[j] > 0.0f) || position[j] > position[i]) continue;
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        // The risk set of event j takes every row at its absolute time or later, censored ties
        // included, with unweighted e^m.
        if (std::fabs(labels[k]) >= std::fabs(labels[j])) s += std::exp(static_cast<double>(margins[k]));
      }
      r += 1.0 / s;
      q += 1.0 / (s * s);
    }
    const double p = std::exp(static_cast<double>(margins[i]));
    // The event indicator subtracts 1 only for a positive label; the weight scales the whole pair.
    const double grad = (p * r - (labels[i] > 0.0f ? 1.0 : 0.0)) * weights[i];
    const double hess = (p * r - p * p * q) * weights[i];
    // The tolerance is relative, 1e-5 times (1 + |value|), since the float sums drift from the
    // double reference.
    EXPECT_NEAR(got[i].grad, grad, 1e-5 * (1.0 + std::fabs(grad))) << i;
    EXPECT_NEAR(got[i].hess, hess, 1e-5 * (1.0 + std::fabs(hess))) << i;
  }
}

TEST(ObjectiveSurvival, CoxTransformsDomainsAndIntercept) {
  const Cox cox;
  EXPECT_EQ(cox.name(), "survival:cox");
  EXPECT_EQ(cox.default_metric().name(), "cox-nloglik");
  EXPECT_TRUE(cox.requires_labels());
  // pred_transform exponentiates: 0, 1, -1 give 1, e, 1/e.
  std::vector<float> v = {0.0f, 1.0f, -1.0f};
  cox.pred_transform(v);
  EXPECT_EQ(v, (std::vector<float>{1.0f, std::exp(1.0f), std::exp(-1.0f)}));
  // eval_transform also exponentiates: v[0] was 1 and becomes e.
  cox.eval_transform(v);
  EXPECT_EQ(v[0], std::exp(1.0f));
  // probs_to_margins takes the log back; compared to log(exp(1)) as computed in float rather than
  // to 1.
  cox.probs_to_margins(v);
  EXPECT_EQ(v[0], std::log(std::exp(1.0f)));
  // The output domain is positive: 0, negative values and NaN get the same message, while 0.5
  // passes.
  for (double b : {0.0, -1.0, std::nan("")}) {
    EXPECT_EQ(error_text([&] { cox.validate_base_score(b); }),
              "invalid parameter `base_score`: is outside the objective's valid output domain");
  }
  EXPECT_NO_THROW(cox.validate_base_score(0.5));
  const std::vector<float> labels = {1, -2, 3, 4}, short_weights = {1.0f};
  EXPECT_NO_THROW(cox.validate_info(view(&labels, nullptr, 4)));

  // The one-step Newton estimate at margin 0, through e^x and ln x.
  const std::vector<GradPair> pairs = cox_pairs(std::vector<float>(4, 0.0f), labels);
  // The expected base margin passes through exp and then log, and the comparison below is exact,
  // so the round trip's rounding must match too.
  std::vector<float> want = fit_stump(pairs, 1);
  cox.pred_transform(want);
  cox.probs_to_margins(want);
  EXPECT_EQ(cox.base_margins_info(view(&labels, nullptr, 4)), want);
  // A weight array of 1 for 4 rows yields a NaN base margin here rather than an exception.
  EXPECT_TRUE(std::isnan(cox.base_margins_info(view(&labels, &short_weights, 4))[0]));
}

TEST(ObjectiveSurvival, CoxDoesNotDependOnThePoolSize) {
  const std::size_t n = 40'000;  // above the parallel sort threshold
  const std::vector<float> margins = uniform(n, -3.0f, 3.0f, 21);
  std::vector<float> labels = uniform(n, -100.0f, 100.0f, 22);
  for (float& y : labels) y = std::round(y);
  const std::vector<float> weights = uniform(n, 0.0f, 2.0f, 23);
  // Compared bit for bit across 1 and 4 threads, so the result must not depend on how work is
  // split among threads.
  const auto one = in_pool(1, [&] { return cox_pairs(margins, labels, &weights); });
  const auto four = in_pool(4, [&] { return cox_pairs(margins, labels, &weights); });
  EXPECT_TRUE(same_bits(one, four));
}

// ---- AFT

const AftDistribution DISTRIBUTIONS[] = {AftDistribution::Normal, AftDistribution::Logistic,
                                         AftDistribution::Extreme};

// Runs the AFT loss on a single row with bounds [lower, upper] at scale sigma, weighted only when
// a weight is given.
GradPair aft_pair(AftDistribution d, float sigma, float margin, float lower, float upper,
                  std::optional<float> weight = std::nullopt) {
  const std::vector<float> m = {margin}, l = {lower}, u = {upper};
  std::vector<float> w;
  if (weight) w = {*weight};
  std::vector<GradPair> out(1);
  AftLoss::dispatch(d, m, l, u, weight ? Weights(w) : std::nullopt, sigma, out);
  return out[0];
}

// The negative log-likelihood of one row, written from the distributions'
// textbook forms (std::erf for the normal).
double nll(AftDistribution d, double sigma, double m, double lower, double upper) {
  auto cdf = [d](double z) {
    switch (d) {
      // Normal cdf through erfc of -z/sqrt(2), which keeps accuracy in the far left tail where 1 +
      // erf would cancel.
      case AftDistribution::Normal: return 0.5 * std::erfc(-z / std::sqrt(2.0));
      case AftDistribution::Logistic: return 1.0 / (1.0 + std::exp(-z));
      case AftDistribution::Extreme: break;
    }
    // Extreme cdf 1 - exp(-e^z) written with expm1 so that a small e^z keeps its digits.
    return -std::expm1(-std::exp(z));
  };
  auto pdf = [d](double z) {
    switch (d) {
      case AftDistribution::Normal: return std::exp(-z * z / 2.0) / std::sqrt(2.0 * M_PI);
      case AftDistribution::Logistic: return std::exp(-z) / ((1.0 + std::exp(-z)) * (1.0 + std::exp(-z)));
      case AftDistribution::Extreme: break;
    }
    return std::exp(z - std::exp(z));
  };
  // An exact time t contributes the density of ln t: pdf(z) / (sigma t), with z = (ln t - m) /
  // sigma.
  if (lower == upper) return -std::log(pdf((std::log(lower) - m) / sigma) / (sigma * lower));
  // An infinite upper bound means cdf 1; a lower bound at or below 0 means cdf 0 without taking
  // its log.
  const double hi = std::isinf(upper) ? 1.0 : cdf((std::log(upper) - m) / sigma);
  const double lo = lower <= 0.0 ? 0.0 : cdf((std::log(lower) - m) / sigma);
  return -std::log(hi - lo);
}

TEST(ObjectiveSurvival, AftPairsAreTheDerivativesOfTheLikelihood) {
  const struct {
    const char* what;
    float lower, upper;
  } rows[] = {
      {"uncensored", 3.0f, 3.0f},        {"right-censored", 2.0f, INF_F},
      {"left-censored", 0.0f, 4.0f},     {"left-censored below 0", -1.0f, 4.0f},
      {"interval-censored", 2.0f, 6.0f},
  };
  const float w = 2.5f;
  for (AftDistribution d : DISTRIBUTIONS) {
    for (float sigma : {0.7f, 1.0f, 1.6f}) {
      for (float m : {-0.5f, 0.4f, 1.3f}) {
        for (const auto& r : rows) {
          // Central differences with step 1e-4 on the double likelihood; the 2e-4 relative
          // tolerance covers their truncation error.
          const double h = 1e-4;
          auto f = [&](double x) { return nll(d, sigma, x, r.lower, r.upper); };
          // The clips: [-15, 15] and [1e-16, 15].
          const double grad = std::clamp((f(m + h) - f(m - h)) / (2.0 * h), -15.0, 15.0);
          const double hess = std::clamp((f(m + h) - 2.0 * f(m) + f(m - h)) / (h * h), 1e-16, 15.0);
          const GradPair got = aft_pair(d, sigma, m, r.lower, r.upper, w);
          const std::string at = std::string(name(d)) + " " + r.what + " sigma " + std::to_string(sigma) +
                                 " margin " + std::to_string(m);
          // The weight multiplies the clipped values, so w times the clamped difference is the
          // reference.
          EXPECT_NEAR(got.grad, w * grad, 2e-4 * (1.0 + std::fabs(w * grad))) << at;
          EXPECT_NEAR(got.hess, w * hess, 2e-4 * (1.0 + std::fabs(w * hess))) << at;
          const GradPair unweighted = aft_pair(d, sigma, m, r.lower, r.upper);
          // The weighted pair must equal the unweighted float pair times w in float, bit for bit,
          // so the weight is applied last, after the clip.
          EXPECT_EQ(bits(got.grad), bits(unweighted.grad * w)) << at;
          EXPECT_EQ(bits(got.hess), bits(unweighted.hess * w)) << at;
        }
      }
    }
  }
}

// Standard normal pdf and cdf, used to state the inverted-interval gradients in closed form.
double phi(double z) { return std::exp(-z * z / 2.0) / std::sqrt(2.0 * M_PI); }
double Phi(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

TEST(ObjectiveSurvival, AftEdgeCases) {
  const AftDistribution N = AftDistribution::Normal, L = AftDistribution::Logistic, E = AftDistribution::Extreme;
  // Near the limits the gradient clips to ±15 before weighting, so sigma 2 with weight 3 gives
  // -45, and that case's hessian limit gives 0.75, a quarter per unit weight.
  const struct {
    const char* what;
    AftDistribution d;
    // An interval covering every positive time has probability 1: gradient 0 and hessian at its
    // lower clip 1e-16, doubled by weight 2 in the first such case; a negative lower bound acts
    // like 0.
    float sigma, margin, lower, upper, weight;
    // [1, 0] traced: upper 0 gives zu = -inf, fu = 0 and cu = 0, lower 1 gives zl = 0, so grad =
    // (0 - phi(0)) / (0 - 0.5) = 2 phi(0).
    float grad, hess;
  } cases[] = {
      {"exact time 1 at margin 0", N, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f},
      {"interval [2, 3] at margin 0", N, 1.0f, 0.0f, 2.0f, 3.0f, 1.0f, -0.88369966f, 0.9864633f},
      {"right tail rounding to 0: the limits", N, 1.0f, -40.0f, 1.0f, INF_F, 1.0f, -15.0f, 1.0f},
      {"right tail limits at sigma 2", N, 2.0f, -80.0f, 1.0f, INF_F, 3.0f, -45.0f, 0.75f},
      {"(0, +inf) tells nothing", N, 1.0f, 0.3f, 0.0f, INF_F, 2.0f, 0.0f, 2e-16f},
      {"(0, +inf) logistic", L, 0.5f, -4.0f, 0.0f, INF_F, 1.0f, 0.0f, 1e-16f},
      {"(0, +inf) extreme", E, 3.0f, 7.0f, 0.0f, INF_F, 1.0f, 0.0f, 1e-16f},
      {"(-2, +inf) tells nothing", N, 1.0f, 0.0f, -2.0f, INF_F, 1.0f, 0.0f, 1e-16f},
      {"exact time 0: the limits", N, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 15.0f, 1.0f},
      {"exact time +inf: the limits", N, 1.0f, 0.0f, INF_F, INF_F, 1.0f, -15.0f, 1.0f},
      {"logistic far right tail", L, 2.0f, -200.0f, 1.0f, INF_F, 1.0f, -0.5f, 1e-16f},
      {"extreme far right tail", E, 1.0f, -40.0f, 1.0f, INF_F, 1.0f, -15.0f, 15.0f},
      // Inverted intervals meet infinity times 0 on one side: the gradient
      // stays the quotient, the NaN hessian takes its limit.
      {"[1, 0]", N, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, static_cast<float>(2.0 * phi(0.0)), 1.0f},
      {"[+inf, 2]", N, 1.0f, 0.0f, INF_F, 2.0f, 1.0f,
       static_cast<float>(phi(std::log(2.0)) / (Phi(std::log(2.0)) - 1.0)), 1.0f},
      {"a NaN margin takes the limits", N, 1.0f, NAN_F, 1.0f, 2.0f, 1.0f, 15.0f, 1.0f},
  };
  // EXPECT_FLOAT_EQ allows 4 ulps, since these expectations are rounded literals or double
  // formulas.
  for (const auto& c : cases) {
    const GradPair got = aft_pair(c.d, c.sigma, c.margin, c.lower, c.upper, c.weight);
    EXPECT_FLOAT_EQ(got.grad, c.grad) << c.what;
    EXPECT_FLOAT_EQ(got.hess, c.hess) << c.what;
  }
}

// Every bound pair the bound check accepts gives finite pairs within the
// clips, for finite margins, every distribution and scale; every refused
// pair gets its message.
TEST(ObjectiveSurvival, AcceptedBoundsGiveFinitePairs) {
  // Eleven bound values, including -0 and 0, tiny and huge times and both infinities, are paired
  // every way.
  const float values[] = {-INF_F, -3.0f, -0.5f, -0.0f, 0.0f, 1e-30f, 0.5f, 1.0f, 3.0f, 1e30f, INF_F};
  // Finite margins from far below to far above the log-times, so both tails of each distribution
  // are reached.
  const float margins[] = {-1e4f, -60.0f, -3.0f, 0.0f, 0.7f, 5.0f, 60.0f, 1e4f};
  std::size_t accepted = 0;
  for (float lower : values) {
    for (float upper : values) {
      const std::vector<float> l = {lower}, u = {upper};
      data::MetaInfo info;
      info.n_rows = 1;
      info.label_lower_bound = std::span<const float>(l);
      info.label_upper_bound = std::span<const float>(u);
      for (AftDistribution d : DISTRIBUTIONS) {
        const AftLoss loss(1.0f, d);
        // The negative-upper check comes first, so [3, -3] gets the domain message, not the
        // inverted one; -0.0f < 0.0f is false, so -0 passes as an upper bound.
        const std::string refusal = upper < 0.0f ? "invalid label_bounds: outside the objective's valid domain"
                                    : lower > upper
                                        ? "invalid label_bounds: a lower bound above its upper bound at row 0"
                                        : "";
        if (!refusal.empty()) {
          EXPECT_EQ(error_text([&] { loss.validate_info(info); }), refusal) << lower << " " << upper;
          continue;
        }
        EXPECT_NO_THROW(loss.validate_info(info)) << lower << " " << upper;
        ++accepted;
        for (float sigma : {0.05f, 1.0f, 20.0f}) {
          for (float m : margins) {
            const GradPair p = aft_pair(d, sigma, m, lower, upper, 0.5f);
            // With weight 0.5 the clips become [-7.5, 7.5] for the gradient and [0.5e-16, 7.5] for
            // the hessian.
            EXPECT_TRUE(p.grad >= -7.5f && p.grad <= 7.5f)
                << name(d) << " [" << lower << ", " << upper << "] sigma " << sigma << " margin " << m << ": "
                << p.grad;
            EXPECT_TRUE(p.hess >= 0.5e-16f && p.hess <= 7.5f)
                << name(d) << " [" << lower << ", " << upper << "] sigma " << sigma << " margin " << m << ": "
                << p.hess;
          }
        }
      }
    }
  }
  // Per distribution: for each of the 8 upper bounds >= 0, the lower
  // bounds not above it (5 + 5 + 6 + 7 + 8 + 9 + 10 + 11).
  EXPECT_EQ(accepted, 3u * 61u);
}

// The pair of one row taken function by function from the distribution's
// public pdf, cdf, grad_pdf and hess_pdf (the loss shares exponentials
// between them and must give the same bits).
template <class D>
GradPair literal_pair(double sigma, float margin, float lower, float upper, float weight) {
  const double m = margin;
  // Exact when the bounds are equal, which includes two infinite bounds.
  const bool exact = lower == upper;
  // Left-censored when the lower bound is not above 0, which also catches -0 and NaN.
  const bool left = !(lower > 0.0f);
  double d, grad, h, hess;
  if (exact) {
    const double z = (std::log(static_cast<double>(lower)) - m) / sigma;
    d = sigma * D::pdf(z);
    grad = D::grad_pdf(z) / d;
    // The products keep the grouping shown because the match is bit for bit, and regrouping float
    // products can move the last bit.
    h = ((sigma * sigma) * D::pdf(z)) * D::pdf(z);
    hess = -(D::pdf(z) * D::hess_pdf(z) - D::grad_pdf(z) * D::grad_pdf(z)) / h;
  } else {
    // An infinite upper bound drops its density terms and sets its cdf to 1; a left-censored lower
    // bound drops its terms and sets its cdf to 0.
    const double zu = std::isinf(upper) ? 0.0 : (std::log(static_cast<double>(upper)) - m) / sigma;
    const double zl = left ? 0.0 : (std::log(static_cast<double>(lower)) - m) / sigma;
    const double fu = std::isinf(upper) ? 0.0 : D::pdf(zu), fl = left ? 0.0 : D::pdf(zl);
    const double cu = std::isinf(upper) ? 1.0 : D::cdf(zu), cl = left ? 0.0 : D::cdf(zl);
    const double gu = std::isinf(upper) ? 0.0 : D::grad_pdf(zu), gl = left ? 0.0 : D::grad_pdf(zl);
    d = sigma * (cu - cl);
    grad = (fu - fl) / d;
    h = d * d;
    hess = -((cu - cl) * (gu - gl) - (fu - fl) * (fu - fl)) / h;
  }
  // Only rows away from the limits are compared.
  if (!std::isfinite(grad) || !std::isfinite(hess) || d < 1e-12 || h < 1e-12) return {NAN_F, NAN_F};
  // Clips in double, then converts to float and applies the weight in float, the order the
  // weighted test above requires.
  grad = std::clamp(grad, -15.0, 15.0);
  hess = std::clamp(hess, 1e-16, 15.0);
  return GradPair{static_cast<float>(grad) * weight, static_cast<float>(hess) * weight};
}

TEST(ObjectiveSurvival, AftPairsFollowThePublicFunctionsBitForBit) {
  const std::size_t n = 4000;
  const std::vector<float> margins = uniform(n, -6.0f, 6.0f, 41);
  // Times start at 0.01 so every log is finite.
  const std::vector<float> times = uniform(n, 0.01f, 20.0f, 42);
  const std::vector<float> weights = uniform(n, 0.1f, 3.0f, 43);
  std::vector<float> lower(n), upper(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Row i % 4 chooses the censoring: 0 exact [t, t], 1 right [t, +inf), 2 interval [t, 1.7t], 3
    // left [0, t].
    lower[i] = i % 4 == 3 ? 0.0f : times[i];
    upper[i] = i % 4 == 1 ? INF_F : (i % 4 == 2 ? times[i] * 1.7f : times[i]);
    if (i % 4 == 3) upper[i] = times[i];
  }
  for (AftDistribution d : DISTRIBUTIONS) {
    for (float sigma : {0.3f, 1.0f, 2.5f}) {
      std::vector<GradPair> got(n);
      AftLoss::dispatch(d, margins, lower, upper, Weights(weights), sigma, got);
      std::size_t compared = 0;
      for (std::size_t i = 0; i < n; ++i) {
        GradPair want;
        switch (d) {
          case AftDistribution::Normal:
            want = literal_pair<aft::Normal>(sigma, margins[i], lower[i], upper[i], weights[i]);
            break;
          case AftDistribution::Logistic:
            want = literal_pair<aft::Logistic>(sigma, margins[i], lower[i], upper[i], weights[i]);
            break;
          case AftDistribution::Extreme:
            want = literal_pair<aft::Extreme>(sigma, margins[i], lower[i], upper[i], weights[i]);
            break;
        }
        // Rows near the limits come back as NaN from the reference and are skipped.
        if (std::isnan(want.grad)) continue;
        ++compared;
        ASSERT_TRUE(same_bits(got[i], want)) << name(d) << " sigma " << sigma << " row " << i;
      }
      // More than a third of the 4000 rows must still be compared, so the skip cannot empty the
      // test.
      EXPECT_GT(compared, n / 3) << name(d) << " sigma " << sigma;
    }
  }
}

TEST(ObjectiveSurvival, AftBoundCheck) {
  const AftLoss loss(1.0f, AftDistribution::Normal);
  const std::vector<float> labels = {1.0f, 2.0f};
  // Labels alone are refused by the bound check, although gradient_info further down reads them as
  // exact times.
  EXPECT_EQ(error_text([&] { loss.validate_info(view(&labels, nullptr, 2)); }),
            "invalid label_bounds: missing; survival:aft needs `label_lower_bound` and "
            "`label_upper_bound` (DMatrix::with_label_bounds)");
  // Row 1 both inverts and has a negative upper bound, row 2 has upper -inf; the domain message is
  // the one expected.
  const std::vector<float> lower = {-5.0f, 1.0f, 2.0f}, upper = {0.0f, -1.0f, -INF_F};
  data::MetaInfo info;
  info.n_rows = 3;
  info.label_lower_bound = std::span<const float>(lower);
  info.label_upper_bound = std::span<const float>(upper);
  // Catches directly so the kind can be checked as well as the text.
  try {
    loss.validate_info(info);
    ADD_FAILURE() << "accepted a negative upper bound";
  } catch (const VelmarindError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    EXPECT_EQ(e.display(), "invalid label_bounds: outside the objective's valid domain");
  }
  // An upper bound of 0 with lower -5, an exact [1, 1] and [2, +inf) all pass.
  const std::vector<float> fine_upper = {0.0f, 1.0f, INF_F};
  info.label_upper_bound = std::span<const float>(fine_upper);
  EXPECT_NO_THROW(loss.validate_info(info));
}

TEST(ObjectiveSurvival, AftReadsBoundsOrLabels) {
  const AftLoss loss(1.5f, AftDistribution::Logistic);
  const std::vector<float> margins = {0.2f, -0.4f, 1.0f};
  const std::vector<float> labels = {1.0f, 2.0f, 5.0f}, weights = {1.0f, 2.0f, 0.5f};
  const std::vector<float> lower = {1.0f, 0.0f, 2.0f}, upper = {1.0f, 3.0f, INF_F};

  std::vector<GradPair> from_labels(3), uncensored(3), from_bounds(3), direct(3);
  loss.gradient_info(margins, view(&labels, &weights, 3), from_labels);
  // Without bounds, each label is read as an exact time: lower and upper are both the label.
  AftLoss::dispatch(AftDistribution::Logistic, margins, labels, labels, Weights(weights), 1.5f, uncensored);
  EXPECT_TRUE(same_bits(from_labels, uncensored));
  loss.gradient(margins, labels, Weights(weights), direct);
  EXPECT_TRUE(same_bits(direct, uncensored));

  data::MetaInfo info = view(&labels, &weights, 3);
  info.label_lower_bound = std::span<const float>(lower);
  info.label_upper_bound = std::span<const float>(upper);
  // With bounds present they are used in place of the labels.
  loss.gradient_info(margins, info, from_bounds);
  std::vector<GradPair> want(3);
  AftLoss::dispatch(AftDistribution::Logistic, margins, lower, upper, Weights(weights), 1.5f, want);
  EXPECT_TRUE(same_bits(from_bounds, want));
  // Guards the check above: rows 1 and 2 are censored, so their pairs must differ from the
  // exact-time ones.
  EXPECT_FALSE(same_bits(from_bounds, uncensored));
}

TEST(ObjectiveSurvival, AftTransformsInterceptAndMetric) {
  const AftLoss loss(1.2f, AftDistribution::Extreme);
  EXPECT_EQ(loss.name(), "survival:aft");
  // Bounds alone suffice, so labels are not required.
  EXPECT_FALSE(loss.requires_labels());
  std::vector<float> v = {0.0f, 2.0f};
  // eval_transform leaves margins as they are, while pred_transform exponentiates.
  loss.eval_transform(v);
  EXPECT_EQ(v, (std::vector<float>{0.0f, 2.0f}));
  loss.pred_transform(v);
  EXPECT_EQ(v, (std::vector<float>{1.0f, std::exp(2.0f)}));
  loss.probs_to_margins(v);
  EXPECT_EQ(v[1], std::log(std::exp(2.0f)));
  // The base margin from empty meta is a single fixed value, pinned by its bits.
  const std::vector<float> base = loss.base_margins_info(data::MetaInfo{});
  ASSERT_EQ(base.size(), 1u);
  EXPECT_EQ(bits(base[0]), 0xbf317218u);
  for (double b : {0.0, -2.0, std::nan("")}) {
    EXPECT_EQ(error_text([&] { loss.validate_base_score(b); }),
              "invalid parameter `base_score`: is outside the objective's valid output domain");
  }
  const metric::EvalMetric m = loss.default_metric();
  EXPECT_EQ(m.name(), "aft-nloglik");
  // The default metric reads scale 1.0 and carries the loss's distribution.
  EXPECT_EQ(m.aft().aft_loss_distribution_scale, 1.0);
  EXPECT_EQ(m.aft().aft_loss_distribution, AftDistribution::Extreme);
}

TEST(ObjectiveSurvival, AftDoesNotDependOnThePoolSize) {
  const std::size_t n = 20'003;  // above the parallel threshold, a partial last piece
  const std::vector<float> margins = uniform(n, -3.0f, 3.0f, 31);
  std::vector<float> lower = uniform(n, -1.0f, 8.0f, 32);
  std::vector<float> upper = uniform(n, 0.0f, 12.0f, 33);
  // Every fifth row is right-censored and every seventh exact (multiples of 35 end exact); lower
  // bounds below 0 give left-censoring, and the independent draws also give inverted intervals.
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 5 == 0) upper[i] = INF_F;
    if (i % 7 == 0) upper[i] = lower[i];
  }
  const std::vector<float> weights = uniform(n, 0.0f, 2.0f, 34);
  for (AftDistribution d : DISTRIBUTIONS) {
    auto run = [&] {
      std::vector<GradPair> out(n);
      AftLoss::dispatch(d, margins, lower, upper, Weights(weights), 0.8f, out);
      return out;
    };
    // Runs the same lambda on a 1-thread and a 4-thread pool and needs identical bits.
    EXPECT_TRUE(same_bits(in_pool(1, run), in_pool(4, run))) << name(d);
  }
}

TEST(ObjectiveSurvival, ErfAndTheNormalDistributionFunction) {
  // The platform's erf (glibc's descends from the same routine) agrees
  // within one unit in the last place across every range.
  std::size_t exact = 0, total = 0;
  // Step 0.00137 across [-7, 7] gives about 10,220 points.
  for (double x = -7.0; x <= 7.0; x += 0.00137) {
    const double got = aft::erf(x);
    const double want = std::erf(x);
    ++total;
    if (got == want) {
      ++exact;
      continue;
    }
    // A mismatch may be at most one ulp of want, measured toward zero.
    EXPECT_LE(std::fabs(got - want), std::fabs(std::nextafter(want, 0.0) - want)) << x;
  }
  // At least 90% of the points must match exactly.
  EXPECT_GT(exact, total * 9 / 10);
  for (double x : {1e-300, 1e-10, 0.5, 0.84375, 1.0, 1.25, 2.5, 1 / 0.35, 4.0, 5.99, 6.0, 30.0}) {
    // Odd symmetry must hold exactly from tiny arguments to saturated ones.
    EXPECT_EQ(aft::erf(-x), -aft::erf(x)) << x;
  }
  EXPECT_EQ(aft::erf(0.0), 0.0);
  EXPECT_EQ(aft::erf(std::numeric_limits<double>::infinity()), 1.0);
  EXPECT_EQ(aft::erf(-std::numeric_limits<double>::infinity()), -1.0);
  EXPECT_TRUE(std::isnan(aft::erf(std::nan(""))));
  // Normal::cdf is exact at 0, saturates to 1 and 0 by ±40, and matches Φ(1) to within 1e-16.
  EXPECT_EQ(aft::Normal::cdf(0.0), 0.5);
  EXPECT_EQ(aft::Normal::cdf(40.0), 1.0);
  EXPECT_EQ(aft::Normal::cdf(-40.0), 0.0);
  EXPECT_NEAR(aft::Normal::cdf(1.0), 0.8413447460685429, 1e-16);
}

}  // namespace
}  // namespace velmarind::objective

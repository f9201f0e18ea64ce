// The loss of the "dist:*" objectives: gradients against central
// differences of -log p, the three hessian kinds, transforms, split
// gradients, intercepts, data checks and thread-count independence.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error/error.h"
#include "objective/dist.h"
#include "objective/distributional.h"
#include "objective/math_functions.h"
#include "rng/rng.h"
#include "test_config_support.h"
#include "test_objective_support.h"

namespace velmarind::objective {
namespace {

using velmarind::testing::error_text;
using velmarind::testing::in_pool;
using velmarind::testing::same_bits;
using velmarind::testing::view;

// Every loss built by loss_of gets this direction, and SplitGradient shows that split_gradient
// then returns nothing.
constexpr auto NONE = NO_SPLIT_DIRECTION;
// Pairs hold float hessians, so an exact match against a floored hessian needs the floor rounded
// to float first.
constexpr float FLOOR_F32 = static_cast<float>(DIST_HESSIAN_FLOOR);

// Seed 0 and no split direction, so only the family and the hessian kind vary between the losses
// the tests build.
DistLoss loss_of(DistFamily family, DistGradient kind = DistGradient::Fisher) {
  return DistLoss(NONE, 0, family, kind);
}

// The distribution a row's margins predict, in f64.
Dist dist_at(DistFamily family, const std::vector<double>& theta) {
  // Normal and log-normal take their first margin as the location as it stands; every other
  // parameter goes through exp_margin. Poisson reads one margin and leaves p2 at 0.
  switch (family) {
    case DistFamily::Normal:
    case DistFamily::LogNormal: return {family, theta[0], exp_margin(theta[1])};
    case DistFamily::Poisson: return {family, exp_margin(theta[0]), 0.0};
    default: return {family, exp_margin(theta[0]), exp_margin(theta[1])};
  }
}

// The reference -ln p in f64. Theta is taken by value, so each perturbed copy in the tests leaves
// the original untouched.
double nll(DistFamily family, std::vector<double> theta, double y) { return -dist_at(family, theta).log_prob(y); }

// The pairs of one row from `gradient`.
std::vector<GradPair> row_pairs(const DistLoss& loss, const std::vector<float>& margins, float y, float w = 1.0f) {
  // One row: labels and weights hold one value each, and out gets one pair per margin, so a
  // two-output family returns two pairs.
  std::vector<GradPair> out(margins.size());
  const std::vector<float> labels = {y};
  const std::vector<float> weights = {w};
  loss.gradient(margins, labels, std::span<const float>(weights), out);
  return out;
}

// One test row: the margins hold one value per output (one for Poisson, two for the others) and
// the label is a single observation.
struct Point {
  DistFamily family;
  std::vector<float> margins;
  float label;
};

// Built once on first call. The labels include a count of 0 and points on both sides of each mode,
// so both signs of the gradient are exercised.
const std::vector<Point>& points() {
  static const std::vector<Point> P = {
      {DistFamily::Normal, {0.3f, -0.2f}, -1.0f},
      {DistFamily::Normal, {0.3f, -0.2f}, 2.5f},
      {DistFamily::LogNormal, {0.1f, 0.4f}, 0.5f},
      {DistFamily::LogNormal, {0.1f, 0.4f}, 4.0f},
      {DistFamily::Gamma, {0.5f, 0.8f}, 0.3f},
      {DistFamily::Gamma, {0.5f, 0.8f}, 5.0f},
      {DistFamily::Gamma, {-0.2f, 3.0f}, 1.1f},
      {DistFamily::Poisson, {1.1f}, 0.0f},
      {DistFamily::Poisson, {1.1f}, 7.0f},
      {DistFamily::NegativeBinomial, {1.5f, 0.3f}, 0.0f},
      {DistFamily::NegativeBinomial, {1.5f, 0.3f}, 12.0f},
      {DistFamily::NegativeBinomial, {0.2f, 4.0f}, 3.0f},
  };
  return P;
}

// Gradients equal central differences of -ln p in the margins, and the
// observed hessians the central second differences, for every family.
TEST(ObjectiveDistributional, GradientsAndHessiansAreDerivativesOfTheNll) {
  for (const Point& p : points()) {
    const DistLoss loss = loss_of(p.family, DistGradient::Hessian);
    const float w = 2.5f;
    const auto pairs = row_pairs(loss, p.margins, p.label, w);
    // The float margins are widened rather than retyped, so the differences are taken around
    // exactly the point the loss saw.
    const std::vector<double> theta(p.margins.begin(), p.margins.end());
    for (std::size_t j = 0; j < theta.size(); ++j) {
      // With a step of 1e-5, the truncation error of the central difference is about h^2 = 1e-10
      // times the third derivative, well inside the 2e-6 bound.
      const double h = 1e-5;
      auto at = [&](double d) {
        std::vector<double> t = theta;
        t[j] += d;
        return nll(p.family, t, p.label);
      };
      const double grad = (at(h) - at(-h)) / (2 * h);
      // The second difference divides rounding error by hh^2, so it needs a wider step. At 1e-5 an
      // nll near 1 would carry about 1e-16 / 1e-10 = 1e-6 of noise; at 1e-4 it carries about 1e-8.
      const double hh = 1e-4;
      const double hess = (at(hh) - 2 * at(0) + at(-hh)) / (hh * hh);
      const std::string where = loss.name() + " margin " + std::to_string(j) + " label " + std::to_string(p.label);
      // The loss multiplies each pair by the row weight, so the reference gradient is scaled by w
      // = 2.5. The bound is relative, with a minimum scale of 1.
      EXPECT_NEAR(pairs[j].grad, grad * w, 2e-6 * std::max(1.0, std::fabs(grad * w))) << where;
      // The floor applies to the unweighted hessian before the weight scales it, so the reference
      // floors first and then multiplies by w.
      EXPECT_NEAR(pairs[j].hess, std::max(hess, DIST_HESSIAN_FLOOR) * w, 2e-4 * std::max(1.0, std::fabs(hess * w)))
          << where;
    }
  }
}

// "fisher" pairs the gradient with the floored information, "natural"
// divides the gradient by it and pairs it with the weight.
TEST(ObjectiveDistributional, FisherAndNaturalKinds) {
  for (const Point& p : points()) {
    const float w = 0.75f;
    const auto observed = row_pairs(loss_of(p.family, DistGradient::Hessian), p.margins, p.label, w);
    const auto with_fisher = row_pairs(loss_of(p.family, DistGradient::Fisher), p.margins, p.label, w);
    const auto natural = row_pairs(loss_of(p.family, DistGradient::Natural), p.margins, p.label, w);
    const std::vector<double> theta(p.margins.begin(), p.margins.end());
    // The Fisher information depends only on the margins, not on the label, so one pair of values
    // serves every label of a point.
    const auto [i1, i2] = fisher(p.family, theta);
    const double info[] = {std::max(i1, DIST_HESSIAN_FLOOR), std::max(i2, DIST_HESSIAN_FLOOR)};
    for (std::size_t j = 0; j < theta.size(); ++j) {
      // Fisher keeps the observed gradient bit for bit and replaces only the hessian.
      EXPECT_EQ(with_fisher[j].grad, observed[j].grad);
      // Exact equality holds because the loss forms the floored information times w in double and
      // rounds once to float, just as this line does.
      EXPECT_EQ(with_fisher[j].hess, static_cast<float>(info[j] * w));
      // The natural gradient is the weighted gradient divided by the unweighted information, and
      // its hessian is the weight alone, checked on the next line.
      EXPECT_NEAR(natural[j].grad, observed[j].grad / info[j], 1e-6 * std::fabs(observed[j].grad / info[j]));
      EXPECT_EQ(natural[j].hess, w);
    }
  }
  // "dist:normal" with "fisher": (-z / sigma w, w / sigma^2) and (1 - z^2, 2 w).
  const auto normal = row_pairs(loss_of(DistFamily::Normal), {1.0f, std::log(2.0f)}, 4.0f, 3.0f);
  // The loss sees exp of the float-rounded ln 2, not 2 itself, so sigma is rebuilt from that same
  // float for FLOAT_EQ to hold.
  const double sigma = std::exp(double{std::log(2.0f)});
  // z = (4 - 1) / sigma ≈ 1.5 with w = 3. The expected pairs are then about -2.25 and 0.75 for the
  // mean, and (1 - 2.25) * 3 = -3.75 and 2 * 3 = 6 for the log-scale.
  const double z = 3.0 / sigma;
  EXPECT_FLOAT_EQ(normal[0].grad, static_cast<float>(-z / sigma * 3));
  EXPECT_FLOAT_EQ(normal[0].hess, static_cast<float>(3 / (sigma * sigma)));
  EXPECT_FLOAT_EQ(normal[1].grad, static_cast<float>((1 - z * z) * 3));
  EXPECT_EQ(normal[1].hess, 6.0f);
  // "hessian" at y = mu: g2 = 1 and h2 = 2 z^2 = 0, which takes the floor.
  const auto at_mean = row_pairs(loss_of(DistFamily::Normal, DistGradient::Hessian), {1.0f, 0.0f}, 1.0f);
  // At y = mu, z = 0, so -ln p in the log-scale has gradient 1 (weight 1) and a curvature of 0
  // that falls below the floor.
  EXPECT_EQ(at_mean[1].grad, 1.0f);
  EXPECT_EQ(at_mean[1].hess, FLOOR_F32);
  // A NaN hessian takes the floor too.
  const auto nan_label = row_pairs(loss_of(DistFamily::Normal, DistGradient::Hessian), {1.0f, 0.0f}, std::nanf(""));
  // The mean's observed hessian is 1 / sigma^2 = 1 at sigma 1, whatever the label, so a NaN label
  // leaves it at 1. Only 2 z^2 turns NaN, and that value takes the floor.
  EXPECT_EQ(nan_label[0].hess, 1.0f);
  EXPECT_EQ(nan_label[1].hess, FLOOR_F32);
}

// Under the model, the observed hessian of a count family averages to its
// Fisher information: a check of the information's count walk.
TEST(ObjectiveDistributional, ObservedHessiansAverageToTheInformation) {
  const struct {
    DistFamily family;
    std::vector<float> margins;
  } cases[] = {{DistFamily::Poisson, {1.3f}},
               {DistFamily::NegativeBinomial, {1.5f, 0.3f}},
               {DistFamily::NegativeBinomial, {4.0f, 2.5f}}};
  for (const auto& c : cases) {
    const std::vector<double> theta(c.margins.begin(), c.margins.end());
    const Dist d = dist_at(c.family, theta);
    const std::size_t k = c.margins.size();
    std::vector<float> labels;
    std::vector<float> weights;
    // Each count y is weighted by its own probability, so the weighted sum of observed hessians is
    // their expectation. The means here are e^1.3 ≈ 3.7, e^1.5 ≈ 4.5 and e^4 ≈ 55, so the mass at
    // 2000 and beyond is negligible.
    for (int y = 0; y < 2000; ++y) {
      labels.push_back(static_cast<float>(y));
      weights.push_back(static_cast<float>(std::exp(d.log_prob(y))));
    }
    std::vector<float> margins;
    // Margins are row-major with k values per row, so the same margins are repeated once for every
    // label.
    for (std::size_t i = 0; i < labels.size(); ++i)
      margins.insert(margins.end(), c.margins.begin(), c.margins.end());
    std::vector<GradPair> out(margins.size());
    loss_of(c.family, DistGradient::Hessian).gradient(margins, labels, std::span<const float>(weights), out);
    double mean[2] = {0, 0};
    for (std::size_t i = 0; i < labels.size(); ++i) {
      // The returned hessians already include the weight, so summing them gives the expectation
      // directly, with no division.
      for (std::size_t j = 0; j < k; ++j) mean[j] += out[i * k + j].hess;
    }
    const auto [i1, i2] = fisher(c.family, theta);
    // The tolerance is relative, 1e-5, which leaves room for float weights and the floor applied
    // to single rows.
    EXPECT_NEAR(mean[0], i1, 1e-5 * i1);
    if (k == 2) {
      EXPECT_NEAR(mean[1], i2, 1e-5 * i2);
    }
  }
}

TEST(ObjectiveDistributional, ZeroWeightRowsGetZeroPairs) {
  for (DistFamily family : {DistFamily::Normal, DistFamily::Gamma, DistFamily::Poisson}) {
    const DistLoss loss = loss_of(family);
    // Two rows of constant margins. The first row has weight 0; the second row has weight 1 and a
    // label inside every domain.
    const std::vector<float> margins(2 * loss.n_outputs(), 0.5f);
    // -3 lies outside the Gamma and Poisson domains, so a zero weight must zero the pair before
    // the label could make it NaN.
    const std::vector<float> labels = {-3.0f, 2.0f};  // the first is outside two of the domains
    const std::vector<float> weights = {0.0f, 1.0f};
    // Prefilling 7 shows that the zero-weight row is written with zeros, not skipped.
    std::vector<GradPair> out(margins.size(), GradPair{7.0f, 7.0f});
    loss.gradient(margins, labels, std::span<const float>(weights), out);
    for (std::size_t j = 0; j < loss.n_outputs(); ++j) {
      EXPECT_EQ(out[j].grad, 0.0f);
      EXPECT_EQ(out[j].hess, 0.0f);
    }
    EXPECT_NE(out[loss.n_outputs()].hess, 0.0f);
  }
}

TEST(ObjectiveDistributional, TransformsRoundTrip) {
  const DistLoss gamma = loss_of(DistFamily::Gamma);
  std::vector<float> v = {50.0f, -50.0f, 0.25f, 1.5f};
  gamma.pred_transform(v);
  // Margins of 50 and -50 come out as e^30 and e^-30, so the transform reads margins only within
  // [-30, 30].
  EXPECT_EQ(v[0], static_cast<float>(std::exp(30.0)));
  EXPECT_EQ(v[1], static_cast<float>(std::exp(-30.0)));
  // Only the in-range entries are checked after the inverse, because the clamped ones cannot map
  // back to ±50.
  gamma.probs_to_margins(v);
  EXPECT_NEAR(v[2], 0.25f, 1e-6f);
  EXPECT_NEAR(v[3], 1.5f, 1e-6f);

  const DistLoss normal = loss_of(DistFamily::Normal);
  std::vector<float> n = {50.0f, 0.5f, -3.0f, -0.25f, 9.0f};  // a trailing partial row stays
  // Normal rows are (mean, log-scale): only the second entry of each full pair is exponentiated.
  // The fifth value has no partner and is left as it is.
  normal.eval_transform(n);
  EXPECT_EQ(n[0], 50.0f);
  EXPECT_EQ(n[1], static_cast<float>(std::exp(0.5)));
  EXPECT_EQ(n[2], -3.0f);
  EXPECT_EQ(n[4], 9.0f);
  normal.probs_to_margins(n);
  EXPECT_EQ(n[0], 50.0f);
  EXPECT_NEAR(n[1], 0.5f, 1e-6f);
  EXPECT_NEAR(n[3], -0.25f, 1e-6f);

  std::vector<float> bad = {1.0f, 0.0f, 1.0f, -1.0f};
  // A scale of 0 or below has no margin, and each gives NaN. That includes 0, even though its log
  // would be -inf.
  normal.probs_to_margins(bad);
  EXPECT_TRUE(std::isnan(bad[1]));
  EXPECT_TRUE(std::isnan(bad[3]));

  const DistLoss poisson = loss_of(DistFamily::Poisson);
  std::vector<float> rate = {0.5f};
  // Poisson accepts a positive scalar base score. Its rate inverts to ln 0.5 computed in float,
  // which matches exactly.
  poisson.validate_base_score(0.5);
  poisson.probs_to_margins(rate);
  EXPECT_EQ(rate[0], std::log(0.5f));
}

TEST(ObjectiveDistributional, SplitGradient) {
  std::vector<GradPair> pairs;
  // Six pairs read as three Gamma rows of two outputs: grads 0..5, with hessians 10 more than the
  // grads.
  for (int i = 0; i < 6; ++i) pairs.push_back(GradPair{static_cast<float>(i), static_cast<float>(10 + i)});
  const DistLoss cyclic(static_cast<std::uint8_t>(DistSplitDirection::Cyclic), 5, DistFamily::Gamma,
                        DistGradient::Fisher);
  for (std::size_t round : {0u, 1u, 2u, 7u}) {
    const auto s = cyclic.split_gradient(round, pairs);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->width, 1u);
    ASSERT_EQ(s->pairs.size(), 3u);
    // Cyclic picks output round % 2: rounds 0, 1, 2 and 7 take outputs 0, 1, 0 and 1. Row i of
    // that output holds grad 2i plus the output index.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s->pairs[i].grad, static_cast<float>(2 * i + round % 2));
  }
  // Random: the lowest bit of F(F(round) ^ seed), F one SplitMix64 output.
  const auto f = [](std::uint64_t x) { return rng::mix64(x + rng::GOLDEN); };
  for (std::uint64_t seed : {0ull, 42ull}) {
    const DistLoss random(static_cast<std::uint8_t>(DistSplitDirection::Random), seed, DistFamily::Normal,
                          DistGradient::Fisher);
    int picked[2] = {0, 0};
    for (std::size_t round = 0; round < 40; ++round) {
      const auto s = random.split_gradient(round, pairs);
      ASSERT_TRUE(s.has_value());
      const std::size_t j = f(f(round) ^ seed) & 1;
      EXPECT_EQ(s->pairs[0].grad, static_cast<float>(j));
      // The same round gives the same pairs on a second call, so the pick depends only on the
      // round and the seed.
      EXPECT_EQ(s->pairs, random.split_gradient(round, pairs)->pairs);
      ++picked[j];
    }
    // Forty rounds under each seed must reach both outputs, so the pick is not stuck on one value.
    EXPECT_GT(picked[0], 0);
    EXPECT_GT(picked[1], 0);
  }
  // No pairs come back for the All direction, for no direction, or for a one-output family even
  // under Cyclic.
  EXPECT_FALSE(
      DistLoss(static_cast<std::uint8_t>(DistSplitDirection::All), 1, DistFamily::Normal, DistGradient::Fisher)
          .split_gradient(0, pairs));
  EXPECT_FALSE(loss_of(DistFamily::Normal).split_gradient(0, pairs));
  EXPECT_FALSE(
      DistLoss(static_cast<std::uint8_t>(DistSplitDirection::Cyclic), 1, DistFamily::Poisson, DistGradient::Fisher)
          .split_gradient(0, pairs));
}

std::vector<float> intercepts(DistFamily family, const std::vector<float>& labels,
                              const std::vector<float>* weights = nullptr) {
  // The view presents the labels with optional weights, and labels.size() as the row count.
  return loss_of(family).base_margins_info(view(&labels, weights, labels.size()));
}

TEST(ObjectiveDistributional, Intercepts) {
  const auto gamma = intercepts(DistFamily::Gamma, {1, 2, 3, 4});
  // The first intercept is ln of the mean, ln 2.5 ≈ 0.91629.
  EXPECT_FLOAT_EQ(gamma[0], 0.91629076f);
  EXPECT_FLOAT_EQ(gamma[1], 1.4505426f);
  // Equal labels have no spread, so the second margin goes to its upper end of 30.
  EXPECT_EQ(intercepts(DistFamily::Gamma, {2, 2, 2, 2}), (std::vector<float>{std::log(2.0f), 30.0f}));
  EXPECT_EQ(intercepts(DistFamily::Poisson, {1, 2, 3}), std::vector<float>{static_cast<float>(std::log(2.0))});
  // A mean of 0 has no log, so the rate margin takes its lower end of -30.
  EXPECT_EQ(intercepts(DistFamily::Poisson, {0, 0}), std::vector<float>{-30.0f});
  // Normal: the weighted mean and ln of the weighted standard deviation.
  const std::vector<float> w = {1, 3};
  const auto normal = intercepts(DistFamily::Normal, {1, 5}, &w);
  // The weighted mean is (1·1 + 3·5) / 4 = 4, and the weighted variance is (1·9 + 3·1) / 4 = 3,
  // which gives ln √3.
  EXPECT_FLOAT_EQ(normal[0], 4.0f);
  EXPECT_FLOAT_EQ(normal[1], static_cast<float>(std::log(std::sqrt(3.0))));
  EXPECT_EQ(intercepts(DistFamily::LogNormal, {2, 2})[1], -30.0f);
  // No overdispersion: the poisson limit; all zeros: the smallest size.
  EXPECT_EQ(intercepts(DistFamily::NegativeBinomial, {2, 2, 2, 2})[1], 30.0f);
  // All zeros: the smallest mean, and a score that is 0 at the largest size.
  EXPECT_EQ(intercepts(DistFamily::NegativeBinomial, {0, 0, 0}), (std::vector<float>{-30.0f, 30.0f}));
  // Overdispersed counts: the size where the score changes sign.
  const std::vector<float> counts = {0, 0, 1, 2, 9, 15, 0, 3};
  const auto nb = intercepts(DistFamily::NegativeBinomial, counts);
  double mean = 0;
  for (float y : counts) mean += y / 8.0;
  // The mean of the counts is 30 / 8 = 3.75, and its log is the mean margin.
  EXPECT_FLOAT_EQ(nb[0], static_cast<float>(std::log(mean)));
  const auto score = [&](double log_r) {
    double s = 0;
    for (float y : counts) s += mathfn::nb_size_score(mean, std::exp(log_r), y);
    return s;
  };
  // The summed size score is positive just below the fitted log-size and negative just above it,
  // which brackets the root to within 1e-4.
  EXPECT_GT(score(nb[1] - 1e-4), 0.0);
  EXPECT_LT(score(nb[1] + 1e-4), 0.0);
  // No labels or no weight: zeros.
  EXPECT_EQ(intercepts(DistFamily::Gamma, {}), (std::vector<float>{0.0f, 0.0f}));
  const std::vector<float> zero_w = {0, 0};
  EXPECT_EQ(intercepts(DistFamily::Normal, {1, 2}, &zero_w), (std::vector<float>{0.0f, 0.0f}));
  // Weights that do not cover the labels are not read past their end.
  const std::vector<float> short_w = {1};
  const auto unread = intercepts(DistFamily::Gamma, {1, 2, 3}, &short_w);
  ASSERT_EQ(unread.size(), 2u);
  // Weights shorter than the labels make both intercepts NaN rather than reading past the weights'
  // end.
  EXPECT_TRUE(std::isnan(unread[0]) && std::isnan(unread[1]));
}

TEST(ObjectiveDistributional, DataAndBaseScoreChecks) {
  const std::vector<float> zero = {1, 0}, negative = {1, -0.5f}, nan = {std::nanf(""), 2};
  // Returns the refusal message, or an empty string when validate_info accepts the labels.
  const auto refused = [&](DistFamily family, const std::vector<float>& labels) {
    try {
      loss_of(family).validate_info(view(&labels, nullptr, labels.size()));
    } catch (const VelmarindError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  const std::string domain = "invalid labels: outside the objective's valid domain";
  EXPECT_EQ(refused(DistFamily::Normal, negative), "");
  for (DistFamily f : {DistFamily::LogNormal, DistFamily::Gamma}) {
    EXPECT_EQ(refused(f, zero), domain);
    // A NaN label is not refused by this check; only finite values outside the domain are.
    EXPECT_EQ(refused(f, nan), "");
  }
  for (DistFamily f : {DistFamily::Poisson, DistFamily::NegativeBinomial}) {
    EXPECT_EQ(refused(f, zero), "");
    EXPECT_EQ(refused(f, negative), domain);
    EXPECT_EQ(refused(f, {0.5f}), "");  // counts need not be whole
  }
  for (double b : {0.0, -1.0, std::nan("")}) {
    // Poisson accepts a scalar base score only when it is positive, so 0, -1 and NaN are all
    // refused with the same message.
    EXPECT_EQ(error_text([&] { loss_of(DistFamily::Poisson).validate_base_score(b); }),
              "invalid parameter `base_score`: is outside the objective's valid output domain");
  }
  for (DistFamily f : {DistFamily::Normal, DistFamily::Gamma, DistFamily::NegativeBinomial}) {
    // Families with two parameters refuse even an in-domain scalar, because one value cannot set
    // both margins.
    EXPECT_EQ(error_text([&] { loss_of(f).validate_base_score(0.5); }),
              "invalid parameter `base_score`: a scalar cannot set the several parameters of a `dist:*` "
              "objective; supply per-row `base_margin` instead");
  }
  EXPECT_EQ(loss_of(DistFamily::Gamma).default_metric(),
            metric::EvalMetric::distributional(metric::MetricKind::Nll, DistFamily::Gamma));
}

// Arrays of unequal lengths are read only where all of them reach.
TEST(ObjectiveDistributional, ShortArraysAreNotOverrun) {
  const DistLoss loss = loss_of(DistFamily::Normal);
  const std::vector<float> margins(8, 0.0f);
  const std::vector<float> labels = {1.0f};
  std::vector<GradPair> out(8, GradPair{5.0f, 5.0f});
  // Eight margins make four Normal rows, but only one label exists, so only row 0 (out[0..1]) is
  // written.
  loss.gradient(margins, labels, std::nullopt, out);
  EXPECT_NE(out[0].grad, 5.0f);
  EXPECT_EQ(out[2].grad, 5.0f);
  const std::vector<float> three = {1.0f, 2.0f, 3.0f};
  const std::vector<float> one_weight = {1.0f};
  // Three labels but one weight: the row count is still cut to 1, so out[2] keeps its prefilled 5.
  loss.gradient(margins, three, std::span<const float>(one_weight), out);
  EXPECT_EQ(out[2].grad, 5.0f);
}

TEST(ObjectiveDistributional, PoolSizeDoesNotChangeGradients) {
  const std::size_t n = 40000;
  // 2n values serve as the margins of n two-output rows. The first n of them also make counts from
  // 0 to 19.
  const std::vector<float> noise = velmarind::testing::uniform(2 * n, -1.0f, 1.0f, 3);
  std::vector<float> labels(n);
  for (std::size_t i = 0; i < n; ++i) labels[i] = std::floor(std::fabs(noise[i]) * 20);
  const std::vector<float> weights = velmarind::testing::uniform(n, 0.0f, 2.0f, 4);
  for (DistGradient kind : {DistGradient::Fisher, DistGradient::Natural}) {
    const DistLoss loss = loss_of(DistFamily::NegativeBinomial, kind);
    const auto run = [&](std::size_t threads) {
      std::vector<GradPair> out(2 * n);
      in_pool(threads, [&] { loss.gradient(noise, labels, std::span<const float>(weights), out); });
      return out;
    };
    // The results on 1 and 4 threads must match bit for bit, not just within a tolerance, for both
    // kinds that use the information.
    EXPECT_TRUE(same_bits(run(1), run(4)));
  }
}

}  // namespace
}  // namespace velmarind::objective

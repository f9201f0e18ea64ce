// The absolute, quantile and expectile losses: residual scales, smoothed
// cells, transforms, intercepts, label checks and how they are built.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "objective/build.h"
#include "objective/location.h"
#include "test_config_support.h"
#include "test_objective_support.h"

namespace velmarind::objective {
namespace {

using velmarind::testing::error_text;
using velmarind::testing::view;

// Runs one gradient pass into a fresh buffer. When no weights vector is given, Weights stays
// default-constructed, which is the unweighted call the other tests also make with std::nullopt.
std::vector<GradPair> pairs_of(const Loss& loss, const std::vector<float>& preds, const std::vector<float>& labels,
                               const std::vector<float>* weights = nullptr) {
  // One GradPair per prediction cell, so a multi-output loss needs rows times outputs predictions
  // here.
  std::vector<GradPair> out(preds.size());
  Weights w;
  if (weights) w = std::span<const float>(*weights);
  loss.gradient(preds, labels, w, out);
  return out;
}

TEST(ObjectiveLocation, ScalesAreTheSquaredMeanRootResidual) {
  // Margins 0, labels 1..4: ((1 + sqrt 2 + sqrt 3 + 2) / 4)^2.
  const std::vector<float> zeros(4, 0.0f), labels = {1, 2, 3, 4};
  // Roots 1, 1.4142, 1.7321 and 2 sum to 6.1463. Divided by 4 that is 1.5366, and squared it gives
  // the expected 2.3610.
  const auto s = residual_scales(zeros, labels, std::nullopt, 1, 1);
  EXPECT_EQ(s, std::vector<float>{2.3610353f});
  const AbsoluteError abs(1);
  // Row 0 predicts 0 against label 1, so its gradient is negative, and its hessian has the same
  // magnitude.
  const auto p = pairs_of(abs, zeros, labels);
  EXPECT_FLOAT_EQ(p[0].grad, -0.92081314f);
  EXPECT_FLOAT_EQ(p[0].hess, 0.92081314f);

  // Two outputs with their own label columns, weights, a zero-weight row
  // with an infinite residual adding nothing.
  const std::vector<float> preds = {0, 0, 0, 0, 1e38f, 0}, cols = {1, 4, 9, 16, -1e38f, 0};
  // Three rows with one weight each. The third row's residual, 1e38 against -1e38, overflows a
  // float to infinity, yet its zero weight keeps it out of both scales.
  const std::vector<float> w = {1, 3, 0};
  const auto s2 = residual_scales(preds, cols, std::span<const float>(w), 2, 2);
  // Output 0 reads labels 1 and 9, whose roots are 1 and 3, so (1 + 3 * 3) / (1 + 3) = 2.5 and the
  // scale is 6.25. Output 1 reads labels 4 and 16, giving (2 + 12) / 4 = 3.5 and a scale of 12.25.
  EXPECT_FLOAT_EQ(s2[0], std::pow((1.0f + 3.0f * 3.0f) / 4.0f, 2.0f));
  EXPECT_FLOAT_EQ(s2[1], std::pow((2.0f + 3.0f * 4.0f) / 4.0f, 2.0f));

  // Weights summing to less than 1e-6 in size, or fewer predictions than
  // outputs: every scale 0.
  const std::vector<float> tiny = {5e-7f, 4e-7f, 0.0f};
  // These weights sum to 9e-7, which is under the 1e-6 threshold.
  EXPECT_EQ(residual_scales(preds, cols, std::span<const float>(tiny), 2, 2), (std::vector<float>{0, 0}));
  const std::vector<float> none = {0, 0, 0};
  EXPECT_EQ(residual_scales(preds, cols, std::span<const float>(none), 2, 2), (std::vector<float>{0, 0}));
  const std::vector<float> one = {1};
  // One prediction for two outputs is too few, so both scales come back zero rather than reading
  // past the buffer.
  EXPECT_EQ(residual_scales(one, one, std::nullopt, 2, 1), (std::vector<float>{0, 0}));
}

TEST(ObjectiveLocation, AbsoluteCells) {
  const AbsoluteError abs(1);
  struct Case {
    const char* what;
    std::vector<float> preds, labels, weights;
    std::size_t row;
    GradPair expected;
  };
  // Each case names the cell it checks. A zero or sub-threshold weight gives an all-zero pair,
  // while an exact fit keeps its weight as the hessian.
  const Case cases[] = {
      // One row with residual 1 has scale 1.
      {"scale 1, e = 1", {3}, {2}, {}, 0, {0.70710677f, 0.70710677f}},
      {"exact fit: scale 0, (0, 1)", {2}, {2}, {}, 0, {0.0f, 1.0f}},
      {"exact fit weighted: (0, w)", {2}, {2}, {2.5f}, 0, {0.0f, 2.5f}},
      {"scale 0 (weights below 1e-6), e = 2", {2}, {0}, {1e-7f}, 0, {0.0f, 0.0f}},
      {"zero weight row", {3, 5}, {2, 2}, {0, 1}, 0, {0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    // An empty weights vector stands for the unweighted call, not for zero weights.
    const auto p = pairs_of(abs, c.preds, c.labels, c.weights.empty() ? nullptr : &c.weights);
    EXPECT_FLOAT_EQ(p[c.row].grad, c.expected.grad) << c.what;
    EXPECT_FLOAT_EQ(p[c.row].hess, c.expected.hess) << c.what;
  }
}

TEST(ObjectiveLocation, QuantileCellsAtScaleOne) {
  const Quantile q({0.5});
  // Residual 1024 among 31 exact fits: mean root residual 1, scale 1.
  std::vector<float> preds(32, 0.0f), labels(32, 0.0f);
  preds[0] = 1024.0f;
  auto p = pairs_of(q, preds, labels);
  EXPECT_EQ(p[0].grad, 0.5f);
  EXPECT_FLOAT_EQ(p[0].hess, 0.00375f);  // the floor 3e-4 * 12.5
  EXPECT_EQ(p[1].grad, 0.0f);
  EXPECT_EQ(p[1].hess, 12.5f);
  // Residual 100 among 9 exact fits.
  preds.assign(10, 0.0f);
  labels.assign(10, 0.0f);
  preds[0] = 100.0f;
  p = pairs_of(q, preds, labels);
  EXPECT_EQ(p[0].grad, 0.5f);
  EXPECT_FLOAT_EQ(p[0].hess, 0.005f);
  // Residuals 0.04 and 3.24: root mean (0.2 + 1.8) / 2, scale 1 up to
  // rounding.
  p = pairs_of(q, {0.04f, 3.24f}, {0.0f, 0.0f});
  EXPECT_NEAR(p[0].grad, 0.3807971f, 1e-5f);
  EXPECT_NEAR(p[0].hess, 9.519927f, 1e-4f);
  // Level 0.9: about 0.1 s above the label and -0.9 s below it.
  const Quantile q9({0.9});
  // Two rows are off by 1024 in opposite directions and two fit exactly. The mean root residual is
  // (32 + 32) / 4 = 16, giving the scale 256 used below.
  p = pairs_of(q9, {1024.0f, 0, 0, 0}, {0, 1024.0f, 0, 0});
  EXPECT_NEAR(p[0].grad, 0.1f * 256.0f, 1e-3f);
  EXPECT_NEAR(p[1].grad, -0.9f * 256.0f, 1e-3f);
}

TEST(ObjectiveLocation, QuantileZeroWeightsGiveZeroPairs) {
  const Quantile q({0.1, 0.9});
  const std::vector<float> preds = {0, 1, 2, 3}, labels = {5, -5};
  // Two levels per row, so cells 0 and 1 belong to row 0 and cells 2 and 3 to row 1. Only row 1
  // carries weight, 2.
  const std::vector<float> zero = {0, 0}, some = {0, 2};
  for (const GradPair& g : pairs_of(q, preds, labels, &zero)) {
    EXPECT_EQ(g.grad, 0.0f);
    EXPECT_EQ(g.hess, 0.0f);
  }
  const auto p = pairs_of(q, preds, labels, &some);
  EXPECT_EQ(p[0].grad, 0.0f);
  // Cell 1 is row 0's second level, which is zeroed too because the weight is applied per row.
  EXPECT_EQ(p[1].hess, 0.0f);
  EXPECT_NE(p[2].hess, 0.0f);
}

TEST(ObjectiveLocation, ExpectileCells) {
  const Expectile e({0.9});
  // Level 0.9 weights a prediction below the label by 0.9: residual -2 gives grad 0.9 * -2 = -1.8
  // and hess 0.9. A prediction above the label is weighted by 1 - 0.9.
  auto p = pairs_of(e, {-2.0f, 2.0f}, {0.0f, 0.0f});
  EXPECT_FLOAT_EQ(p[0].grad, -1.8f);
  EXPECT_FLOAT_EQ(p[0].hess, 0.9f);
  // The f32 level 0.9 makes 1 - 0.9 not exactly 0.1.
  EXPECT_NEAR(p[1].grad, 0.2f, 1e-6f);
  EXPECT_NEAR(p[1].hess, 0.1f, 1e-6f);
  const std::vector<float> w = {3.0f, 1.0f};
  p = pairs_of(e, {-2.0f, 2.0f}, {0.0f, 0.0f}, &w);
  // A row weight of 3 scales the pair: 3 * -1.8 = -5.4.
  EXPECT_FLOAT_EQ(p[0].grad, -5.4f);

  // Two levels: output 1 is the softplus increment; its gradient is the
  // second level's term times the softplus derivative, and output 0 sums
  // both terms.
  const Expectile two({0.25, 0.75});
  p = pairs_of(two, {1.0f, 0.0f}, {3.0f});
  // The second level is the first plus softplus(0) = ln 2 plus 1e-6, about 1.6931.
  const float q1 = 1.0f + (std::log1p(std::exp(0.0f)) + 1e-6f);
  const float a0 = 0.25f, a1 = 0.75f;
  EXPECT_FLOAT_EQ(p[0].grad, a0 * (1.0f - 3.0f) + a1 * (q1 - 3.0f));
  EXPECT_FLOAT_EQ(p[0].hess, a0 + a1);
  // The softplus derivative at margin 0 is 0.5, so the gradient takes one factor of 0.5 and the
  // hessian takes its square, 0.25.
  EXPECT_FLOAT_EQ(p[1].grad, a1 * (q1 - 3.0f) * 0.5f);
  EXPECT_FLOAT_EQ(p[1].hess, a1 * 0.25f);
}

TEST(ObjectiveLocation, Transforms) {
  const Quantile three({0.1, 0.5, 0.9});
  // Three levels per row. Each full row of three is sorted ascending, and the trailing 7 is too
  // short to form a row, so it is left as it is.
  std::vector<float> v = {3, 1, 2, 9, 9, -1, 7};  // two rows and a partial row
  three.pred_transform(v);
  EXPECT_EQ(v, (std::vector<float>{1, 2, 3, -1, 9, 9, 7}));
  const Quantile one({0.5});
  v = {3, 1, 2};
  one.pred_transform(v);
  EXPECT_EQ(v, (std::vector<float>{3, 1, 2}));

  const Expectile e({0.1, 0.9});
  v = {1, 0};
  // The output equals 1 + ln 2 + 1e-6, matching the second level in the gradient case above.
  e.pred_transform(v);
  EXPECT_FLOAT_EQ(v[0], 1.0f);
  EXPECT_FLOAT_EQ(v[1], 1.6931481f);
  const Expectile e3({0.1, 0.5, 0.9});
  v = {0.5f, 0.5f, 0.5f};
  // Equal levels leave no positive gap. Each later margin comes out near -13.8155, which is
  // ln(1e-6), a large negative increment.
  e3.probs_to_margins(v);
  EXPECT_EQ(v[0], 0.5f);
  EXPECT_NEAR(v[1], -13.81551f, 1e-4f);
  EXPECT_NEAR(v[2], -13.81551f, 1e-4f);
  // A configured base score b starts all three levels within a few
  // millionths of b.
  for (float b : {0.5f, -3.0f, 120.0f}) {
    v = {b, b, b};
    e3.probs_to_margins(v);
    e3.margins_to_probs(v);
    // The tolerance is relative for large b such as 120, because float rounding there exceeds 1e-5
    // in absolute terms.
    for (float x : v) EXPECT_NEAR(x, b, 1e-5f * std::max(1.0f, std::fabs(b)));
  }
  // The cumulative transform keeps levels from crossing.
  v = {0.0f, -50.0f, 3.0f};
  e3.pred_transform(v);
  EXPECT_LT(v[0], v[1]);
  EXPECT_LT(v[1], v[2]);
}

TEST(ObjectiveLocation, QuantileIntercepts) {
  const Quantile q({0.5, 0.1, 0.9});
  const std::vector<float> labels = {4, 1, 3, 2};
  // The levels are returned in their given order, 0.5, 0.1 and 0.9. Unweighted, the median of 1..4
  // is interpolated to 2.5.
  EXPECT_EQ(q.base_margins_info(view(&labels, nullptr, 4)), (std::vector<float>{2.5f, 1, 4}));
  const std::vector<float> equal = {1, 1, 1, 1};
  // With weights, even equal ones, there is no interpolation: over the sorted labels 1..4 the
  // running weights are 1, 2, 3, 4, and the share 0.5 * 4 = 2 is first reached at label 2.
  EXPECT_EQ(q.base_margins_info(view(&labels, &equal, 4))[0], 2.0f);
  // Weighted: the first label whose running weight reaches the share.
  const std::vector<float> uneven = {2, 1, 0, 1};  // on labels 4, 1, 3, 2
  // Sorted, the labels are 1, 2, 3, 4 with weights 1, 1, 0, 2, so the running weights are 1, 2, 2,
  // 4. The shares 2, 0.4 and 3.6 pick labels 2, 1 and 4.
  EXPECT_EQ(q.base_margins_info(view(&labels, &uneven, 4)), (std::vector<float>{2, 1, 4}));
  const std::vector<float> none;
  // No labels means no intercept, so every level is NaN.
  for (float x : q.base_margins_info(view(&none, nullptr, 0))) EXPECT_TRUE(std::isnan(x));
}

TEST(ObjectiveLocation, AbsoluteAndExpectileIntercepts) {
  // Symmetric residuals around the mean: the Newton step is 0.
  const AbsoluteError abs(2);
  const std::vector<float> labels = {1, 10, 2, 20, 3, 30, 4, 40};
  // Four rows of two interleaved label columns: column 0 holds 1..4 with mean 2.5, and column 1
  // holds 10..40 with mean 25.
  const auto a = abs.base_margins_info(view(&labels, nullptr, 4, 2));
  EXPECT_FLOAT_EQ(a[0], 2.5f);
  EXPECT_FLOAT_EQ(a[1], 25.0f);
  // Skewed labels: the step moves the mean toward the median.
  const AbsoluteError abs1(1);
  // The mean here is 25 and the median is 0.
  const std::vector<float> skewed = {0, 0, 0, 100};
  const auto s = abs1.base_margins_info(view(&skewed, nullptr, 4));
  EXPECT_LT(s[0], 25.0f);
  const std::vector<float> zero = {0, 0, 0, 0};
  // With all-zero weights the intercept is exactly 0.
  EXPECT_EQ(abs1.base_margins_info(view(&skewed, &zero, 4)), std::vector<float>{0.0f});

  // Expectile levels start at one Newton step from the mean, in order.
  const Expectile e({0.1, 0.5, 0.9});
  // The margins are a base level followed by increments, so they are turned back into levels
  // before comparing. The 0.5 expectile is the mean, 25.
  const auto m = e.base_margins_info(view(&skewed, nullptr, 4));
  std::vector<float> levels = m;
  e.margins_to_probs(levels);
  EXPECT_NEAR(levels[1], 25.0f, 1e-4f);
  EXPECT_LT(levels[0], levels[1]);
  EXPECT_LT(levels[1], levels[2]);
}

TEST(ObjectiveLocation, LabelColumns) {
  const std::vector<float> labels(6, 1.0f);
  EXPECT_EQ(error_text([&] { Quantile({0.5}).validate_info(view(&labels, nullptr, 3, 2)); }),
            "invalid labels: 2 label columns but the objective models 1");
  EXPECT_EQ(error_text([&] { Expectile({0.5}).validate_info(view(&labels, nullptr, 2, 3)); }),
            "invalid labels: 3 label columns but the objective models 1");
  EXPECT_EQ(error_text([&] { AbsoluteError(3).validate_info(view(&labels, nullptr, 3, 2)); }),
            "invalid labels: 2 label columns but the objective models 3");
  // Missing labels count as one column.
  EXPECT_EQ(error_text([&] { AbsoluteError(2).validate_info(view(nullptr, nullptr, 3)); }),
            "invalid labels: 1 label columns but the objective models 2");
  // Three label columns across two outputs match, and a quantile loss with two levels still models
  // a single label column, so neither call throws.
  AbsoluteError(2).validate_info(view(&labels, nullptr, 3, 2));
  Quantile({0.5, 0.6}).validate_info(view(nullptr, nullptr, 3));
}

TEST(ObjectiveLocation, BuildingAndDefaultMetrics) {
  auto make = [](const std::string& name, std::size_t n_targets) {
    ObjectiveParts parts;
    parts.quantile_alpha = {0.1, 0.5, 0.9};
    parts.expectile_alpha = {0.2, 0.8};
    LossContext c;
    c.n_targets = n_targets;
    return build_loss(*Objective::from_parts(name, parts), c);
  };
  // Zero targets still builds one output.
  EXPECT_EQ(make("reg:absoluteerror", 0)->n_outputs(), 1u);
  const auto abs4 = make("reg:absoluteerror", 4);
  EXPECT_NE(dynamic_cast<const AbsoluteError*>(abs4.get()), nullptr);
  EXPECT_EQ(abs4->n_outputs(), 4u);
  EXPECT_EQ(abs4->default_metric().name(), "mae");
  // A quantile loss has one output per level, three here, whatever the configured target count.
  const auto q = make("reg:quantileerror", 1);
  EXPECT_EQ(q->n_outputs(), 3u);
  EXPECT_EQ(q->default_metric(), metric::EvalMetric::quantile(Quantiles{{0.1, 0.5, 0.9}}));
  const auto e = make("reg:expectileerror", 1);
  EXPECT_EQ(e->n_outputs(), 2u);
  EXPECT_EQ(e->default_metric(), metric::EvalMetric::expectile(Expectiles{{0.2, 0.8}}));
  for (const char* name : {"reg:quantileerror", "reg:expectileerror"}) {
    EXPECT_EQ(error_text([&] { make(name, 2); }),
              "invalid labels: objective `" + std::string(name) + "` supports one target per row, got 2");
  }
}

TEST(ObjectiveLocation, PoolsOfOneAndFourThreadsAgree) {
  const std::size_t n = 20000;
  // Each call gets its own seed, so labels, weights and predictions are independent and
  // repeatable.
  const auto labels = testing::uniform(n, -5.0f, 5.0f, 3);
  const auto weights = testing::uniform(n, 0.0f, 2.0f, 4);
  const std::vector<std::shared_ptr<const Loss>> losses = {
      std::make_shared<AbsoluteError>(1), std::make_shared<Quantile>(std::vector<double>{0.1, 0.5, 0.9}),
      std::make_shared<Expectile>(std::vector<double>{0.1, 0.5, 0.9})};
  for (const auto& loss : losses) {
    const std::size_t k = loss->n_outputs();
    const auto preds = testing::uniform(n * k, -4.0f, 4.0f, 5);
    for (bool weighted : {false, true}) {
      auto run = [&](std::size_t threads) {
        return testing::in_pool(threads, [&] {
          std::vector<GradPair> out(n * k);
          Weights w;
          if (weighted) w = std::span<const float>(weights);
          loss->gradient(preds, labels, w, out);
          return out;
        });
      };
      // The bits must match exactly, not just within a tolerance, so that the thread count cannot
      // change a trained model.
      EXPECT_TRUE(testing::same_bits(run(1), run(4))) << loss->name();
    }
  }
}

}  // namespace
}  // namespace velmarind::objective

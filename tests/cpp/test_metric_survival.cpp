// The survival metrics: Cox partial likelihood with ties and censoring, the
// AFT likelihood per distribution and censoring, interval accuracy, their
// layouts, label checks and thread independence.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metric/survival.h"
#include "objective/survival.h"
#include "config/objective_params.h"
#include "test_metric_support.h"

namespace velmarind::metric {
namespace {

using testing::error_text;
using testing::in_pool;
using testing::INF;
using testing::info_of;
using testing::NaN;
using testing::same_value;
using testing::weights_of;

// An infinite upper bound leaves the interval open above, i.e. right-censored.
constexpr float INF_F = std::numeric_limits<float>::infinity();
// Also the score of a row whose likelihood cannot be taken or falls under 1e-12, as the AFT cases
// below show.
constexpr double FLOOR_SCORE = 27.631021115928547;  // -ln 1e-12

// Cox score through eval; a negative label marks a censored row at the label's absolute value.
double cox(const std::vector<float>& preds, const std::vector<float>& labels, Weights weights = std::nullopt) {
  return CoxNLogLik().eval(preds, labels, weights);
}

// Labels 1 and 3 are events and -2 is censored at time 2. Predictions enter as hazard multipliers,
// so the event at 1 has a risk-set sum of 3 and costs ln 3, the event at 3 is alone and costs 0,
// and the mean over the two events is ln 3 / 2.
TEST(MetricSurvival, CoxNLogLik) {
  EXPECT_EQ(cox({1, 1, 1}, {1, -2, 3}), 0.5493061443340549);  // ln 3 / 2

  // Tied events share the risk set {1, 3}. ln p is taken in f32, so the
  // score lies about 1e-8 below the f64 formula's 0.8369882167858357.
  const double tie = cox({1, 3}, {2, 2});
  // Both rows are events at time 2 with a risk-set sum of 4. The row with prediction 1 costs
  // -ln(1/4), the one with prediction 3 costs -ln(3/4), and the two are averaged over two events.
  const double want = -((0.0 - std::log(4.0)) + (static_cast<double>(std::log(3.0f)) - std::log(4.0))) / 2.0;
  EXPECT_EQ(tie, want);
  EXPECT_NEAR(tie, 0.8369882167858357, 2e-8);
  EXPECT_LT(tie, 0.8369882167858357);

  // A censored row tied with an event still belongs to its risk set.
  EXPECT_NEAR(cox({1, 3, 2}, {2, -2, 5}), std::log(6.0) / 2.0, 1e-7);

  // Weights of the right length leave this score unchanged, while one weight for three rows gives
  // NaN.
  const std::vector<float> w_ok = {5.0f, 0.0f, 1.0f}, w_short = {1.0f};
  EXPECT_EQ(cox({1, 1, 1}, {1, -2, 3}, weights_of(w_ok)), 0.5493061443340549);
  EXPECT_TRUE(std::isnan(cox({1, 1, 1}, {1, -2, 3}, weights_of(w_short))));
  // Fewer predictions than labels, no event, or no rows each score NaN. A prediction of 0 for an
  // event's row makes its share ln 0, so the score is not finite.
  EXPECT_TRUE(std::isnan(cox({1, 1}, {1, -2, 3})));
  EXPECT_TRUE(std::isnan(cox({1, 2}, {-1, -2})));  // no event
  EXPECT_TRUE(std::isnan(cox({}, {})));
  EXPECT_FALSE(std::isfinite(cox({0, 1}, {1, 2})));  // an event with a prediction of 0
}

// Scores one row from its bounds alone, with no labels, at scale `sigma`.
double aft(objective::AftDistribution d, float sigma, float lower, float upper, float pred) {
  const std::vector<float> l = {lower}, u = {upper}, p = {pred};
  data::MetaInfo info;
  info.n_rows = 1;
  info.label_lower_bound = std::span<const float>(l);
  info.label_upper_bound = std::span<const float>(u);
  return AftNLogLik(sigma, d).eval_info(p, info);
}

TEST(MetricSurvival, AftNLogLikRows) {
  using objective::AftDistribution;
  const AftDistribution N = AftDistribution::Normal, L = AftDistribution::Logistic, E = AftDistribution::Extreme;
  // With time 1 and prediction 0 the standardised log-time is 0, so the normal score is -ln of the
  // density 1/sqrt(2 pi), 0.9189, and right-censoring at 1 leaves a survival of 1/2, which scores
  // ln 2. With sigma 2 and time 2 the density is divided by sigma times time, adding ln 4. The
  // extreme density at 0 is e^(0 - e^0) = 1/e, scoring 1, and the interval (0, inf) has
  // probability 1, scoring 0.
  const struct {
    const char* what;
    AftDistribution d;
    float sigma, lower, upper, pred;
    double want;
  } cases[] = {
      {"normal exact time 1", N, 1.0f, 1.0f, 1.0f, 0.0f, 0.9189385332046727},
      {"normal right-censored at 1", N, 1.0f, 1.0f, INF_F, 0.0f, 0.6931471805599453},
      {"normal exact time 2, sigma 2", N, 2.0f, 2.0f, 2.0f, static_cast<float>(std::log(2.0)),
       0.9189385332046727 + std::log(4.0)},
      {"logistic exact time 1: pdf 1/4", L, 1.0f, 1.0f, 1.0f, 0.0f, std::log(4.0)},
      {"extreme exact time 1: pdf 1/e", E, 1.0f, 1.0f, 1.0f, 0.0f, 1.0},
      {"logistic left-censored at 1: F = 1/2", L, 1.0f, 0.0f, 1.0f, 0.0f, std::log(2.0)},
      {"extreme interval (0, +inf)", E, 1.0f, 0.0f, INF_F, 3.0f, 0.0},
      {"a negative lower bound is left-censored", N, 1.0f, -3.0f, 1.0f, 0.0f, std::log(2.0)},
      {"exact time 0: the floor", N, 1.0f, 0.0f, 0.0f, 0.0f, FLOOR_SCORE},
      {"a negative exact time: the floor", E, 1.0f, -1.0f, -1.0f, 0.0f, FLOOR_SCORE},
      {"a tail below 1e-12: the floor", N, 1.0f, 1.0f, INF_F, -40.0f, FLOOR_SCORE},
      {"a NaN prediction: the floor", L, 1.0f, 1.0f, 2.0f, std::nanf(""), FLOOR_SCORE},
  };
  for (const auto& c : cases) {
    // Each case is checked to an absolute 1e-12.
    EXPECT_NEAR(aft(c.d, c.sigma, c.lower, c.upper, c.pred), c.want, 1e-12) << c.what;
  }
  // A density above 1 gives a negative score.
  EXPECT_LT(aft(N, 0.01f, 1.0f, 1.0f, 0.0f), 0.0);
}

// Without bounds the labels serve as exact times: label 1 and prediction 0 give the normal score
// 0.9189, weighted 1 and 3 or not, since both rows score the same.
TEST(MetricSurvival, IntervalMeanLayoutsAndWeights) {
  const AftNLogLik normal(1.0f, objective::AftDistribution::Normal);
  const IntervalRegressionAccuracy accuracy;
  const std::vector<float> labels = {1.0f, 1.0f}, preds = {0.0f, 0.0f};
  const std::vector<float> weights = {1.0f, 3.0f}, zero = {0.0f, 0.0f}, short_weights = {1.0f};
  EXPECT_NEAR(normal.eval(preds, labels, std::nullopt), 0.9189385332046727, 1e-15);
  EXPECT_NEAR(normal.eval(preds, labels, weights_of(weights)), 0.9189385332046727, 1e-15);
  // Zero weights: the weighted sum itself, 0.
  EXPECT_EQ(normal.eval(preds, labels, weights_of(zero)), 0.0);
  EXPECT_EQ(accuracy.eval(preds, labels, weights_of(zero)), 0.0);
  // Short weights or one prediction for two labels give NaN, while no rows give 0.
  EXPECT_TRUE(std::isnan(normal.eval(preds, labels, weights_of(short_weights))));
  EXPECT_TRUE(std::isnan(accuracy.eval(std::vector<float>{0.0f}, labels, std::nullopt)));
  EXPECT_EQ(normal.eval({}, {}, std::nullopt), 0.0);

  // Bounds win over labels; bounds of unequal length give NaN.
  const std::vector<float> lower = {4.0f, 1.0f, 0.0f}, upper = {6.0f, 2.0f, 0.5f};
  const std::vector<float> three = {static_cast<float>(std::log(5.0)), 0.0f, 0.0f};
  // Predictions are log-times: row 0 gives e^ln5 = 5, inside [4, 6], and row 1 gives 1, inside [1,
  // 2]. The weights 1, 1, 2 make the accuracy (1 + 1) / 4.
  const std::vector<float> w3 = {1.0f, 1.0f, 2.0f};
  data::MetaInfo info;
  info.n_rows = 3;
  info.weights = std::span<const float>(w3);
  info.label_lower_bound = std::span<const float>(lower);
  info.label_upper_bound = std::span<const float>(upper);
  EXPECT_EQ(accuracy.eval_info(three, info), 0.5);  // rows 0 and 1 inside, row 2 (e^0 = 1 > 0.5) not
  // An upper-bound span shorter than the row count makes both metrics NaN.
  const std::vector<float> short_upper = {6.0f, 2.0f};
  info.label_upper_bound = std::span<const float>(short_upper);
  EXPECT_TRUE(std::isnan(accuracy.eval_info(three, info)));
  EXPECT_TRUE(std::isnan(normal.eval_info(three, info)));
}

TEST(MetricSurvival, IntervalAccuracyOfExactLabels) {
  const IntervalRegressionAccuracy accuracy;
  // e^0 equals 1 exactly; e^(ln 2 as f32) is not 2.
  auto one = [&](float pred, float label) {
    return accuracy.eval(std::vector<float>{pred}, std::vector<float>{label}, std::nullopt);
  };
  EXPECT_EQ(one(0.0f, 1.0f), 1.0);
  EXPECT_EQ(one(std::log(2.0f), 2.0f), 0.0);
  // A NaN prediction falls in no interval and scores 0.
  EXPECT_EQ(one(std::nanf(""), 1.0f), 0.0);
  EXPECT_TRUE(accuracy.maximize());
  EXPECT_FALSE(accuracy.supports_label_matrix());
}

TEST(MetricSurvival, BuiltFromChoicesWithTheirChecks) {
  // cox-nloglik is minimised and reads single-column labels only.
  const auto cox_metric = build(EvalMetric::plain(MetricKind::CoxNloglik), 1);
  EXPECT_EQ(cox_metric->name(), "cox-nloglik");
  EXPECT_FALSE(cox_metric->maximize());
  EXPECT_FALSE(cox_metric->supports_label_matrix());
  const auto aft_metric =
      build(EvalMetric::aft_nloglik(objective::Aft::make(objective::AftDistribution::Logistic, 1.1)), 1);
  const auto& a = dynamic_cast<const AftNLogLik&>(*aft_metric);
  // The scale is stored as a float, so it compares equal to 1.1f rather than 1.1.
  EXPECT_EQ(a.scale(), 1.1f);
  EXPECT_EQ(a.distribution(), objective::AftDistribution::Logistic);
  const auto accuracy = build(EvalMetric::plain(MetricKind::IntervalRegressionAccuracy), 1);

  // Three rows with neither labels nor bounds: Cox needs labels, while the interval metrics accept
  // bounds or labels.
  data::MetaInfo none;
  none.n_rows = 3;
  EXPECT_EQ(error_text([&] { cox_metric->validate_info(none); }),
            "invalid labels: missing; metric `cox-nloglik` needs labels");
  EXPECT_EQ(error_text([&] { aft_metric->validate_info(none); }),
            "invalid label_bounds: missing; metric `aft-nloglik` needs label bounds or labels");
  EXPECT_EQ(error_text([&] { accuracy->validate_info(none); }),
            "invalid label_bounds: missing; metric `interval-regression-accuracy` needs label bounds or labels");
  const std::vector<float> bounds = {1.0f, 2.0f, 3.0f}, labels = {1.0f, 2.0f, 3.0f};
  data::MetaInfo with_bounds = none;
  with_bounds.label_lower_bound = std::span<const float>(bounds);
  with_bounds.label_upper_bound = std::span<const float>(bounds);
  EXPECT_NO_THROW(aft_metric->validate_info(with_bounds));
  EXPECT_NO_THROW(accuracy->validate_info(info_of(labels)));
  // An empty MetaInfo with no rows passes.
  data::MetaInfo empty;
  EXPECT_NO_THROW(aft_metric->validate_info(empty));
}

// An interval whose lower bound exceeds its upper bound is empty: the AFT
// loss and both interval metrics refuse it, naming the first such row.
TEST(MetricSurvival, ALowerBoundAboveItsUpperBoundIsRefused) {
  // The AFT loss runs the same bounds check as both metrics and must give the same message.
  const objective::AftLoss loss(1.0f, objective::AftDistribution::Normal);
  const auto aft_metric =
      build(EvalMetric::aft_nloglik(objective::Aft::make(objective::AftDistribution::Normal, 1.0)), 1);
  const auto accuracy = build(EvalMetric::plain(MetricKind::IntervalRegressionAccuracy), 1);
  // Row 3, counting from 0, has 7 above 6.5, and row 4 has 9 above 8; the message names row 3, the
  // first. Row 2 pairs 0 with -0, which compare equal.
  const std::vector<float> lower = {1.0f, 2.0f, 0.0f, 7.0f, 9.0f};
  const std::vector<float> upper = {1.0f, 3.0f, -0.0f, 6.5f, 8.0f};
  data::MetaInfo info;
  info.n_rows = lower.size();
  info.label_lower_bound = std::span<const float>(lower);
  info.label_upper_bound = std::span<const float>(upper);
  const std::string want = "invalid label_bounds: a lower bound above its upper bound at row 3";
  EXPECT_EQ(error_text([&] { loss.validate_info(info); }), want);
  EXPECT_EQ(error_text([&] { aft_metric->validate_info(info); }), want);
  EXPECT_EQ(error_text([&] { accuracy->validate_info(info); }), want);
  // Equal bounds (0 and -0 included) and open upper ends pass.
  const std::vector<float> open = {1.0f, 3.0f, -0.0f, std::numeric_limits<float>::infinity(), 9.0f};
  info.label_upper_bound = std::span<const float>(open);
  EXPECT_NO_THROW(loss.validate_info(info));
  EXPECT_NO_THROW(aft_metric->validate_info(info));
  EXPECT_NO_THROW(accuracy->validate_info(info));
}

// Each survival metric must give the same bits in a 1-thread pool and in a 4-thread pool.
TEST(MetricSurvival, ScoresDoNotDependOnThePoolSize) {
  const std::size_t n = 40'000;  // above the parallel thresholds of the sort and the scores
  std::vector<float> preds(n), labels(n), lower(n), upper(n), weights(n);
  std::uint64_t s = 5;
  auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(s >> 33);
  };
  for (std::size_t i = 0; i < n; ++i) {
    // Predictions are at least 0.01, so Cox never meets a zero prediction, which would make the
    // score infinite.
    preds[i] = static_cast<float>(next() % 1000) / 400.0f + 0.01f;
    // About a third of the labels are negative, which makes them censored rows for Cox.
    labels[i] = static_cast<float>(next() % 200) / 8.0f * (next() % 3 == 0 ? -1.0f : 1.0f);
    lower[i] = static_cast<float>(next() % 100) / 10.0f;
    // A quarter of the upper bounds are open; the rest are the lower bound plus 0, 1 or 2, so no
    // row has a lower bound above its upper bound.
    upper[i] = next() % 4 == 0 ? INF_F : lower[i] + static_cast<float>(next() % 3);
    // Weights take the values 0, 0.5, 1 or 1.5.
    weights[i] = static_cast<float>(next() % 4) * 0.5f;
  }
  data::MetaInfo info = info_of(labels, 1, &weights);
  info.label_lower_bound = std::span<const float>(lower);
  info.label_upper_bound = std::span<const float>(upper);
  std::vector<std::unique_ptr<Metric>> metrics;
  metrics.push_back(build(EvalMetric::plain(MetricKind::CoxNloglik), 1));
  for (auto d : {objective::AftDistribution::Normal, objective::AftDistribution::Logistic,
                 objective::AftDistribution::Extreme}) {
    metrics.push_back(build(EvalMetric::aft_nloglik(objective::Aft::make(d, 0.9)), 1));
  }
  metrics.push_back(build(EvalMetric::plain(MetricKind::IntervalRegressionAccuracy), 1));
  for (const auto& m : metrics) {
    const double one = in_pool(1, [&] { return m->eval_info(preds, info); });
    const double four = in_pool(4, [&] { return m->eval_info(preds, info); });
    EXPECT_TRUE(std::isfinite(one)) << m->name();
    // Comparing bit patterns demands the same rounding, not just a close value, and also tells 0.0
    // from -0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(one), std::bit_cast<std::uint64_t>(four)) << m->name();
  }
}

}  // namespace
}  // namespace velmarind::metric

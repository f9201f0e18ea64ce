// The element-wise metrics: per-cell formulas and their edge values, the
// layout rules, label matrices with row weights, and long inputs (summed
// four cells at a time) against short ones.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "config/objective_params.h"
#include "metric/elementwise.h"
#include "test_metric_support.h"

namespace velmarind::metric {
namespace {

using testing::INF;
using testing::info_of;
using testing::NaN;
using testing::same_value;

const float FNAN = std::numeric_limits<float>::quiet_NaN();
const float FINF = std::numeric_limits<float>::infinity();

// Every element-wise metric, with slope 1 and power 1.5.
std::vector<std::unique_ptr<Metric>> all_elementwise() {
  std::vector<std::unique_ptr<Metric>> out;
  for (MetricKind k : {MetricKind::Rmse, MetricKind::Rmsle, MetricKind::Mae, MetricKind::Mape, MetricKind::Logloss,
                       MetricKind::Error, MetricKind::PoissonNloglik, MetricKind::GammaNloglik}) {
    out.push_back(testing::plain(k));
  }
  out.push_back(build(EvalMetric::mphe(objective::PseudoHuber{1.0}), 1));
  out.push_back(build(EvalMetric::tweedie(1.5), 1));
  return out;
}

std::unique_ptr<Metric> metric_named(const std::string& name) {
  for (auto& m : all_elementwise()) {
    if (m->name() == name || (name == "tweedie" && m->name().starts_with("tweedie"))) {
      return std::move(m);
    }
  }
  ADD_FAILURE() << "no metric " << name;
  return nullptr;
}

struct ValueCase {
  std::string metric;
  std::vector<float> preds;
  std::vector<float> labels;
  std::vector<float> weights;  // empty: unweighted
  double expected;
};

TEST(MetricElementwise, ScoresSmallInputsExactly) {
  const double sqrt2_minus_1_f32 = static_cast<double>(std::sqrt(2.0f) - 1.0f);
  const std::vector<ValueCase> cases = {
      {"rmse", {1, 2}, {1, 4}, {}, 1.4142135623730951},
      {"mae", {1, 2}, {1, 4}, {}, 1.0},
      {"mae", {1, 2}, {1, 4}, {3, 1}, 0.5},
      {"rmse", {0, 0}, {1, 3}, {1, 1}, std::sqrt(5.0)},
      {"logloss", {0}, {1}, {}, 36.84136147104235},
      {"logloss", {1}, {0}, {}, 36.84136147104235},
      {"logloss", {0.5f, 0.5f}, {1, 0}, {}, std::log(2.0)},
      {"error", {0.5f, 0.6f, 0.2f, 0.9f}, {1, 1, 0.5f, FNAN}, {}, 0.5},
      {"error", {0.9f, 0.9f}, {0, 1}, {3, 1}, 0.75},
      {"poisson-nloglik", {0}, {1}, {}, 1e-8 + 18.420680743952367},
      {"poisson-nloglik", {FNAN}, {0}, {}, 1e-8},
      {"gamma-nloglik", {1, 1}, {2, 4}, {}, 3.0},
      {"tweedie", {1}, {1}, {}, 4.0},
      {"mphe", {1, 3}, {2, 2}, {}, sqrt2_minus_1_f32},
      {"mape", {1, 2}, {4, 3}, {}, (0.75 + static_cast<double>(1.0f / 3.0f)) / 2.0},
      {"rmsle", {1}, {3}, {}, 0.6931471808885753},  // f32 logarithms
      {"mape", {1}, {0}, {}, INF},
      {"mape", {0}, {0}, {}, NaN},
      {"rmsle", {-1}, {0}, {}, INF},
      {"logloss", {FNAN}, {1}, {}, NaN},
      {"poisson-nloglik", {FINF}, {1}, {}, NaN},
      {"gamma-nloglik", {FINF}, {1}, {}, INF},
      // No cells, or no weight: 0.
      {"rmse", {}, {}, {}, 0.0},
      {"logloss", {0.3f, 0.7f}, {1, 0}, {0, 0}, 0.0},
  };
  for (const ValueCase& c : cases) {
    const auto m = metric_named(c.metric);
    const Weights w = c.weights.empty() ? Weights{} : testing::weights_of(c.weights);
    const double got = m->eval(c.preds, c.labels, w);
    EXPECT_TRUE(same_value(got, c.expected))
        << c.metric << " on " << c.preds.size() << " cells: " << got << " != " << c.expected;
  }
}

TEST(MetricElementwise, UnreadableLayoutsScoreNan) {
  const std::vector<float> two = {0.5f, 0.5f}, three = {0.5f, 0.5f, 0.5f}, one = {1.0f};
  const std::vector<float> no_labels;
  for (const auto& m : all_elementwise()) {
    EXPECT_TRUE(std::isnan(m->eval(two, three, std::nullopt))) << m->name();
    EXPECT_TRUE(std::isnan(m->eval(two, no_labels, std::nullopt))) << m->name();
    EXPECT_TRUE(std::isnan(m->eval(two, two, testing::weights_of(three)))) << m->name();
    EXPECT_TRUE(std::isnan(m->eval(two, two, testing::weights_of(one)))) << m->name();
    // A label matrix whose labels do not fill its rows, and row weights of
    // the wrong count.
    data::MetaInfo short_labels = info_of(three, 2);
    short_labels.n_rows = 2;
    EXPECT_TRUE(std::isnan(m->eval_info(std::vector<float>(4, 0.5f), short_labels)));
    EXPECT_TRUE(std::isnan(m->eval_info(two, info_of(two, 1, &three)))) << m->name();
    EXPECT_FALSE(std::isnan(m->eval_info(two, info_of(two, 1, &two)))) << m->name();
  }
}

TEST(MetricElementwise, QueryGroupsAreIgnored) {
  const std::vector<float> preds = {0.2f, 0.7f, 0.4f}, labels = {0.0f, 1.0f, 1.0f};
  const data::GroupInfo groups{{0, 2, 3}};
  for (const auto& m : all_elementwise()) {
    EXPECT_EQ(m->eval_grouped(preds, labels, std::nullopt, &groups), m->eval(preds, labels, std::nullopt))
        << m->name();
  }
}

TEST(MetricElementwise, RowWeightsCoverEveryCellOfTheirRow) {
  // Two rows of two label columns: cells 0 and 1 weigh 1, cells 2 and 3
  // weigh 3.
  const std::vector<float> labels = {1, 1, 2, 2}, weights = {1, 3};
  const std::vector<float> preds(4, 0.0f);
  const auto rmse = testing::plain(MetricKind::Rmse);
  EXPECT_EQ(rmse->eval_info(preds, info_of(labels, 2, &weights)), std::sqrt(26.0 / 8.0));
  const auto mae = testing::plain(MetricKind::Mae);
  EXPECT_EQ(mae->eval_info(preds, info_of(labels, 2, &weights)), 14.0 / 8.0);
  // Without labels the matrix reads as empty: 0 for no predictions, NaN
  // otherwise.
  data::MetaInfo no_labels;
  EXPECT_EQ(mae->eval_info({}, no_labels), 0.0);
  no_labels.n_rows = 1;
  EXPECT_TRUE(std::isnan(mae->eval_info(std::vector<float>{1.0f}, no_labels)));
}

// A short input, repeated to make long ones with the same weighted mean.
struct Pattern {
  std::vector<float> preds;
  std::vector<float> labels;
  std::vector<float> weights;
};

Pattern repeated(const Pattern& base, std::size_t times) {
  Pattern out;
  for (std::size_t t = 0; t < times; ++t) {
    out.preds.insert(out.preds.end(), base.preds.begin(), base.preds.end());
    out.labels.insert(out.labels.end(), base.labels.begin(), base.labels.end());
    out.weights.insert(out.weights.end(), base.weights.begin(), base.weights.end());
  }
  return out;
}

TEST(MetricElementwise, LongInputsAgreeWithShortOnes) {
  // A pattern of 7 cells repeated 11 times covers groups of four at every
  // offset, a tail of 1 cell, and f32 floors; its mean must equal the mean
  // of the pattern up to rounding.
  const Pattern base = {{0.25f, 0.9f, 1e-20f, 0.5f, 3.0f, 0.999f, 1.5f},
                        {0.1f, 1.0f, 1.0f, 0.5f, 2.0f, 0.25f, 1.0f},
                        {1.0f, 2.0f, 0.5f, 0.0f, 3.0f, 1.0f, 0.25f}};
  const Pattern long_input = repeated(base, 11);
  for (const auto& m : all_elementwise()) {
    for (bool weighted : {false, true}) {
      const Weights w_short = weighted ? testing::weights_of(base.weights) : Weights{};
      const Weights w_long = weighted ? testing::weights_of(long_input.weights) : Weights{};
      const double expected = m->eval(base.preds, base.labels, w_short);
      const double got = m->eval(long_input.preds, long_input.labels, w_long);
      EXPECT_NEAR(got, expected, 1e-13 * std::fabs(expected)) << m->name() << " " << weighted;
    }
  }
}

TEST(MetricElementwise, NonFinitePredictionsOfLongInputsFollowTheScalarRules) {
  struct Case {
    std::string metric;
    float pred;
    double expected;
  };
  // One odd prediction among 22 cells of prediction 1 and label 1, whose
  // own terms are 0 (logloss, error) or 1 (poisson, gamma).
  const double poisson_floor = 1e-8 + 18.420680743952367;
  const std::vector<Case> cases = {
      {"logloss", FNAN, NaN},
      {"poisson-nloglik", FINF, NaN},
      {"poisson-nloglik", -FINF, (21.0 + poisson_floor) / 22.0},
      {"gamma-nloglik", FINF, INF},
      {"gamma-nloglik", FNAN, (21.0 + (std::log(1e-8) + 1e8)) / 22.0},
      {"error", FNAN, 1.0 / 22.0},
  };
  for (const Case& c : cases) {
    for (std::size_t at : {0u, 5u, 19u, 21u}) {  // 21 lies in the tail
      std::vector<float> preds(22, 1.0f);
      const std::vector<float> labels(22, 1.0f);
      preds[at] = c.pred;
      const double got = metric_named(c.metric)->eval(preds, labels, std::nullopt);
      if (std::isfinite(c.expected)) {
        EXPECT_NEAR(got, c.expected, 1e-13 * c.expected) << c.metric << " at " << at;
      } else {
        EXPECT_TRUE(same_value(got, c.expected)) << c.metric << " at " << at;
      }
    }
  }
}

// At power 1 the score is the limit of the formula less the constant that
// diverges there, the Poisson form, on the scalar and the four-lane path;
// zero labels, which met 0 / 0, included.
TEST(MetricElementwise, TweedieOfPowerOneTakesItsLimit) {
  const auto tweedie = build(EvalMetric::tweedie(1.0), 1);
  const auto poisson = build(EvalMetric::plain(MetricKind::PoissonNloglik), 1);
  for (const std::size_t n : {3u, 20u}) {
    std::vector<float> preds(n), labels(n), weights(n);
    for (std::size_t i = 0; i < n; ++i) {
      preds[i] = 0.25f + 0.5f * static_cast<float>(i % 5);
      labels[i] = static_cast<float>(i % 3);
      weights[i] = 1.0f + static_cast<float>(i % 2);
    }
    const double got = tweedie->eval(preds, labels, weights);
    EXPECT_TRUE(std::isfinite(got)) << n;
    EXPECT_EQ(got, poisson->eval(preds, labels, weights)) << n;
    // Just above 1 the score is the limit plus the weighted mean label
    // over (rho - 1).
    const double rho = 1.0 + 1e-7;
    const double eps = rho - 1.0;
    double wy = 0.0, w = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      wy += static_cast<double>(weights[i]) * labels[i];
      w += weights[i];
    }
    const double near = build(EvalMetric::tweedie(rho), 1)->eval(preds, labels, weights);
    EXPECT_NEAR(near - wy / w / eps, got, 1e-5) << n;
  }
}

}  // namespace
}  // namespace velmarind::metric

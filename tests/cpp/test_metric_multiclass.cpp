// The multiclass metrics: class-index labels, the clamp of the true-class
// probability, ties of the arg-max, layouts, and long inputs against
// short ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "metric/multiclass.h"
#include "test_metric_support.h"

namespace velmarind::metric {
namespace {

using testing::error_text;
using testing::info_of;
using testing::NaN;
using testing::same_value;

// Float NaN and infinity serve both as labels that are no class and as entries of prediction rows.
const float FNAN = std::numeric_limits<float>::quiet_NaN();
const float FINF = std::numeric_limits<float>::infinity();

// Each case holds a label that is no class index for three classes: fractional, too large,
// negative, NaN, infinite or huge. The message quotes the first such label in row order, so {0,
// 2.5, 7} reports 2.5 rather than 7, and 1e20 is printed with all its integer digits.
TEST(MetricMulticlass, ValidateInfoNamesTheFirstLabelThatIsNoClass) {
  struct Case {
    std::vector<float> labels;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {{0, 2.5f, 7}, "2.5"},
      {{1, 3}, "3"},
      {{-1}, "-1"},
      {{2, FNAN}, "NaN"},
      {{FINF}, "inf"},
      {{-FINF}, "-inf"},
      {{1e20f}, "100000000000000000000"},
  };
  for (const char* name : {"mlogloss", "merror"}) {
    // The second character tells the two names apart: 'l' in mlogloss, 'e' in merror. Building
    // with 3 outputs gives the three classes that the message calls 0..3.
    const auto m = build(EvalMetric::plain(name[1] == 'l' ? MetricKind::Mlogloss : MetricKind::Merror), 3);
    for (const Case& c : cases) {
      const data::MetaInfo info = info_of(c.labels);
      EXPECT_EQ(error_text([&] { m->validate_info(info); }), "invalid labels: metric `" + std::string(name) +
                                                                 "` reads labels as class indices in 0..3, got " +
                                                                 c.shown);
      // Three predictions per label keep the layout valid, so the NaN score comes from the bad
      // label alone.
      const std::vector<float> preds(c.labels.size() * 3, 0.25f);
      EXPECT_TRUE(std::isnan(m->eval(preds, c.labels, std::nullopt))) << c.shown;
    }
    // Negative zero is accepted as class 0.
    const std::vector<float> good = {0, 1, 2, -0.0f};
    EXPECT_NO_THROW(m->validate_info(info_of(good)));
    // A MetaInfo with one row but no label span is refused as missing, while an empty MetaInfo of
    // zero rows passes.
    data::MetaInfo missing;
    missing.n_rows = 1;
    EXPECT_EQ(error_text([&] { m->validate_info(missing); }),
              "invalid labels: missing; metric `" + std::string(name) + "` needs labels");
    EXPECT_NO_THROW(m->validate_info(data::MetaInfo{}));
  }
}

// With the largest size_t as the class count, 2^63 is exact in float and lies below it, but 2^64
// and the float maximum lie above every size_t value. A count of 0 admits no label, not even 0.
TEST(MetricMulticlass, ClassIndicesSaturateAboveTheLargestIndex) {
  const std::size_t all = std::numeric_limits<std::size_t>::max();
  EXPECT_TRUE(is_class_index(9223372036854775808.0f, all));    // 2^63
  EXPECT_FALSE(is_class_index(18446744073709551616.0f, all));  // 2^64 saturates
  EXPECT_FALSE(is_class_index(std::numeric_limits<float>::max(), all));
  EXPECT_FALSE(is_class_index(0.0f, 0));
}

// One scoring case: preds hold three classes per row, so they are three times as long as labels.
struct ValueCase {
  MetricKind kind;
  std::vector<float> preds;  // three classes per row
  std::vector<float> labels;
  std::vector<float> weights;  // empty: unweighted
  double expected;
};

TEST(MetricMulticlass, ScoresSmallInputsExactly) {
  const double floor_term = 34.538776394910684;  // -ln(1e-15)
  // In the weighted log-loss case the true-class probabilities 0.5 and 0.25 give ln 2 with weight
  // 3 and ln 4 with weight 1, over a total weight of 4. In the weighted merror case row 0's
  // maximum 0.7 is class 1, which is right, and row 1's maximum 0.6 is class 0, which is wrong, so
  // the error is 3 / (1 + 3) = 0.75.
  const std::vector<ValueCase> cases = {
      // True-class probability 0 is floored; above 1 contributes 0.
      {MetricKind::Mlogloss, {0, 1, 0, 0, 1.5f, 0}, {0, 1}, {}, floor_term / 2.0},
      {MetricKind::Mlogloss,
       {0.5f, 0.25f, 0.25f, 0.5f, 0.25f, 0.25f},
       {0, 1},
       {3, 1},
       (3.0 * std::log(2.0) + std::log(4.0)) / 4.0},
      {MetricKind::Mlogloss, {FNAN, 0.5f, 0.5f}, {0}, {}, NaN},
      // The first of tied maxima wins; a NaN never becomes the maximum.
      {MetricKind::Merror, {0.4f, 0.4f, 0.2f}, {1}, {}, 1.0},
      {MetricKind::Merror, {0.4f, 0.4f, 0.2f}, {0}, {}, 0.0},
      {MetricKind::Merror, {FNAN, 0.9f, 0.1f}, {0}, {}, 0.0},
      {MetricKind::Merror, {0.1f, FNAN, 0.2f}, {2}, {}, 0.0},
      {MetricKind::Merror, {0.2f, 0.7f, 0.1f, 0.6f, 0.3f, 0.1f}, {1, 1}, {1, 3}, 0.75},
      // No rows, or no weight: 0.
      {MetricKind::Mlogloss, {}, {}, {}, 0.0},
      {MetricKind::Merror, {0.2f, 0.7f, 0.1f, 0.6f, 0.3f, 0.1f}, {0, 0}, {0, 0}, 0.0},
  };
  for (const ValueCase& c : cases) {
    const auto m = build(EvalMetric::plain(c.kind), 3);
    // An empty weight list maps to a default Weights, which is the unweighted case.
    const Weights w = c.weights.empty() ? Weights{} : testing::weights_of(c.weights);
    const double got = m->eval(c.preds, c.labels, w);
    // same_value lets a NaN expectation match a NaN score.
    EXPECT_TRUE(same_value(got, c.expected)) << m->name() << ": " << got << " != " << c.expected;
  }
}

TEST(MetricMulticlass, MismatchedLayoutsScoreNan) {
  const std::vector<float> labels = {0, 1}, one_weight = {1};
  for (MetricKind kind : {MetricKind::Mlogloss, MetricKind::Merror}) {
    const auto m = build(EvalMetric::plain(kind), 3);
    // Seven or five predictions are not three per row for two rows, and one weight for two rows is
    // too short. Each gives NaN, through eval and also through eval_info, which reads the same
    // weights from the MetaInfo.
    EXPECT_TRUE(std::isnan(m->eval(std::vector<float>(7, 0.3f), labels, std::nullopt)));
    EXPECT_TRUE(std::isnan(m->eval(std::vector<float>(5, 0.3f), labels, std::nullopt)));
    EXPECT_TRUE(std::isnan(m->eval(std::vector<float>(6, 0.3f), labels, testing::weights_of(one_weight))));
    EXPECT_TRUE(std::isnan(m->eval_info(std::vector<float>(6, 0.3f), info_of(labels, 1, &one_weight))));
  }
}

// The repeats multiply each weighted sum and its total weight by 9, so the mean must equal the
// five-row score up to rounding, here a relative 1e-13. Row 1's true class holds 0 and row 3's
// holds 1e-20, both below the floor; row 2 is a four-way tie; row 3 has weight 0.
TEST(MetricMulticlass, LongInputsAgreeWithShortOnes) {
  // Five rows of four classes repeated 9 times: groups of four rows at every
  // offset, a tail of one row, and an infinite true-class probability.
  const std::vector<float> base_preds = {0.7f,  0.1f,  0.1f,   0.1f, 0.0f,  0.5f,  0.5f, 0.0f, 0.25f, 0.25f,
                                         0.25f, 0.25f, 1e-20f, 0.9f, 0.05f, 0.05f, 0.1f, FINF, 0.3f,  0.6f};
  const std::vector<float> base_labels = {0, 3, 2, 0, 1};
  const std::vector<float> base_weights = {1.0f, 0.5f, 2.0f, 0.0f, 3.0f};
  std::vector<float> preds, labels, weights;
  for (int t = 0; t < 9; ++t) {
    preds.insert(preds.end(), base_preds.begin(), base_preds.end());
    labels.insert(labels.end(), base_labels.begin(), base_labels.end());
    weights.insert(weights.end(), base_weights.begin(), base_weights.end());
  }
  for (MetricKind kind : {MetricKind::Mlogloss, MetricKind::Merror}) {
    const auto m = build(EvalMetric::plain(kind), 4);
    for (bool weighted : {false, true}) {
      const double expected =
          m->eval(base_preds, base_labels, weighted ? testing::weights_of(base_weights) : Weights{});
      const double got = m->eval(preds, labels, weighted ? testing::weights_of(weights) : Weights{});
      EXPECT_NEAR(got, expected, 1e-13 * expected) << m->name() << " " << weighted;
    }
  }
  // A NaN true-class probability anywhere makes the loss NaN.
  const auto mlogloss = build(EvalMetric::plain(MetricKind::Mlogloss), 4);
  // Rows 0, 22 and 44 fall at the start, inside the fifth copy and on the very last row.
  // labels[row] picks the true-class slot, which for row 44 is the infinite entry.
  for (std::size_t row : {0u, 22u, 44u}) {
    std::vector<float> with_nan = preds;
    with_nan[row * 4 + static_cast<std::size_t>(labels[row])] = FNAN;
    EXPECT_TRUE(std::isnan(mlogloss->eval(with_nan, labels, std::nullopt))) << row;
  }
}

}  // namespace
}  // namespace velmarind::metric

// The curve metrics: tie blocks, NaN scores and labels, one-class columns,
// weights, label matrices and layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "metric/curve.h"
#include "test_metric_support.h"

namespace velmarind::metric {
namespace {

using testing::error_text;
using testing::info_of;
using testing::NaN;
using testing::same_value;

// A quiet NaN with its sign bit clear; -FNAN below sets the sign bit, which the curve metrics rank
// last instead of first.
const float FNAN = std::numeric_limits<float>::quiet_NaN();

// A single curve case holds a column of scores and labels, with the AUC and AUCPR expected for it.
struct CurveCase {
  std::string what;
  std::vector<float> scores;
  std::vector<float> labels;
  std::vector<float> weights;  // empty: unweighted
  double auc;
  double aucpr;
};

// The expected values are written as the areas they come from. In the first case the positives
// score 0.9 and 0.8 and the negatives 0.8 and 0.1, so the pairs count 1 + 1 + 0.5 + 1 = 3.5 of 4,
// giving 0.875. A column with one class only, or no rows, gives AUC 0.5 and AUCPR 0.
TEST(MetricCurve, ScoresSmallColumnsExactly) {
  const std::vector<CurveCase> cases = {
      {"a tied pair counts one half",
       {0.9f, 0.8f, 0.8f, 0.1f},
       {1, 0, 1, 0},
       {},
       0.875,
       0.5 + 0.5 * (2.0 / 3.0 + 1.0) * 0.5},
      {"all scores equal", {0.3f, 0.3f, 0.3f, 0.3f, 0.3f}, {1, 0, 0, 1, 0}, {}, 0.5, 0.4},
      {"perfect ranking", {0.1f, 0.8f, 0.2f, 0.9f}, {0, 1, 0, 1}, {}, 1.0, 1.0},
      {"reversed ranking",
       {0.9f, 0.2f, 0.8f, 0.1f},
       {0, 1, 0, 1},
       {},
       0.0,
       0.5 * (1.0 / 3.0) * 0.5 + 0.5 * (0.5 + 1.0 / 3.0) * 0.5},
      {"only positives", {0.1f, 0.9f}, {1, 1}, {}, 0.5, 0.0},
      {"only negatives", {0.1f, 0.9f}, {0, 0.5f}, {}, 0.5, 0.0},
      {"no rows", {}, {}, {}, 0.5, 0.0},
      {"NaN and 0.5 labels are negative", {0.9f, 0.5f, 0.1f}, {1, FNAN, 0.5f}, {}, 1.0, 1.0},
      {"a positive NaN score ranks first", {FNAN, 0.9f, 0.1f}, {1, 0, 0}, {}, 1.0, 1.0},
      {"a negative NaN score ranks last", {-FNAN, 0.9f, 0.1f}, {1, 0, 0}, {}, 0.0, 1.0 / 6.0},
      {"NaN scores never tie", {FNAN, FNAN}, {1, 0}, {}, 0.0, 1.0},
      {"-0 and +0 tie", {-0.0f, 0.0f}, {1, 0}, {}, 0.5, 0.5},
      {"+0 and -0 tie", {0.0f, -0.0f}, {0, 1}, {}, 0.5, 0.5},
      {"weights move aucpr only",
       {0.9f, 0.8f, 0.8f, 0.1f},
       {1, 0, 1, 0},
       {1, 3, 1, 1},
       0.875,
       0.5 + 0.5 * (2.0 / 5.0 + 1.0) * 0.5},
      {"no positive weight", {0.9f, 0.1f}, {1, 0}, {0, 1}, 1.0, 0.0},
  };
  // Both metrics are built once and reused for every case.
  const auto auc = testing::plain(MetricKind::Auc);
  const auto aucpr = testing::plain(MetricKind::Aucpr);
  for (const CurveCase& c : cases) {
    const Weights w = c.weights.empty() ? Weights{} : testing::weights_of(c.weights);
    const double got_auc = auc->eval(c.scores, c.labels, w);
    const double got_aucpr = aucpr->eval(c.scores, c.labels, w);
    // same_value is the helper used to compare a result with its expected value.
    EXPECT_TRUE(same_value(got_auc, c.auc)) << c.what << ": auc " << got_auc;
    EXPECT_TRUE(same_value(got_aucpr, c.aucpr)) << c.what << ": aucpr " << got_aucpr;
  }
}

TEST(MetricCurve, AucOfALongColumnCountsPairs) {
  // Thousands of rows on a coarse grid with -0, +0 and NaNs of both signs,
  // scored against the Mann-Whitney count of ranked pairs: a tie counts one
  // half, a positive NaN ranks above every number and a negative one below,
  // and NaN rows never tie (the earlier row ranks lower).
  const std::size_t n = 3000;
  std::vector<float> scores(n), labels(n);
  // A fixed-seed generator, so the column is the same on every run.
  std::uint64_t s = 99;
  auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(s >> 33);
  };
  for (std::size_t i = 0; i < n; ++i) {
    // r is between 0 and 44. Values 40 to 43 pick -0, +0, NaN and -NaN; the rest map to r/8 - 2, a
    // grid from -2 to 3.5 in steps of 0.125, where r = 16 gives 0 and so ties with both zeros.
    const std::uint32_t r = next() % 45;
    scores[i] = r == 40   ? -0.0f
                : r == 41 ? 0.0f
                : r == 42 ? FNAN
                : r == 43 ? -FNAN
                          : static_cast<float>(r) / 8.0f - 2.0f;
    // Roughly one row in three is positive.
    labels[i] = next() % 3 == 0 ? 1.0f : 0.0f;
  }
  auto level = [](float x) {  // -NaN, numbers, +NaN
    return std::isnan(x) ? (std::signbit(x) ? 0 : 2) : 1;
  };
  // The counting loop is a brute-force count over every positive-negative pair.
  double count = 0.0, n_pos = 0.0, n_neg = 0.0;
  for (std::size_t p = 0; p < n; ++p) {
    (labels[p] == 1.0f ? n_pos : n_neg) += 1.0;
    if (labels[p] != 1.0f) continue;
    for (std::size_t q = 0; q < n; ++q) {
      if (labels[q] == 1.0f) continue;
      const float a = scores[p], b = scores[q];
      if (level(a) != level(b)) {
        count += level(a) > level(b) ? 1.0 : 0.0;
      } else if (level(a) != 1) {
        // Within the same NaN level the later row ranks higher, so the positive wins only when it
        // comes after the negative.
        count += p > q ? 1.0 : 0.0;
      } else {
        // -0 == +0 holds, so a pair of zeros counts one half.
        count += a > b ? 1.0 : a == b ? 0.5 : 0.0;
      }
    }
  }
  // Exact equality: the metric's tie and NaN handling must reproduce this count without rounding
  // differences.
  EXPECT_EQ(testing::plain(MetricKind::Auc)->eval(scores, labels, std::nullopt), count / (n_neg * n_pos));
}

// A zero-weight row is inserted at every position, with scores that tie existing rows (0.9, 0.7)
// or fall between them, plus NaN, under both labels. AUCPR must stay bit-for-bit at its base
// value.
TEST(MetricCurve, AZeroWeightRowChangesNothingWhereverItFalls) {
  const std::vector<float> scores = {0.9f, 0.7f, 0.7f, 0.4f, 0.2f};
  const std::vector<float> labels = {1, 0, 1, 1, 0};
  const std::vector<float> weights = {1, 2, 1, 0.5f, 1};
  const auto aucpr = testing::plain(MetricKind::Aucpr);
  const double base = aucpr->eval(scores, labels, testing::weights_of(weights));
  for (float extra_score : {1.0f, 0.9f, 0.7f, 0.5f, 0.0f, FNAN}) {
    for (float extra_label : {0.0f, 1.0f}) {
      for (std::size_t at = 0; at <= scores.size(); ++at) {
        auto s = scores, l = labels, w = weights;
        s.insert(s.begin() + at, extra_score);
        l.insert(l.begin() + at, extra_label);
        w.insert(w.begin() + at, 0.0f);
        EXPECT_EQ(aucpr->eval(s, l, testing::weights_of(w)), base)
            << extra_score << " " << extra_label << " at " << at;
      }
    }
  }
}

// A length mismatch yields NaN on every route: plain eval, weights, eval_info, and eval_column
// given disagreeing views.
TEST(MetricCurve, MismatchedLengthsScoreNan) {
  const std::vector<float> three = {0.1f, 0.2f, 0.3f}, two = {1, 0}, labels = {1, 0, 1};
  for (MetricKind kind : {MetricKind::Auc, MetricKind::Aucpr}) {
    const auto m = testing::plain(kind);
    EXPECT_TRUE(std::isnan(m->eval(two, labels, std::nullopt)));
    EXPECT_TRUE(std::isnan(m->eval(three, labels, testing::weights_of(two))));
    EXPECT_TRUE(std::isnan(m->eval_info(two, info_of(labels))));
    EXPECT_TRUE(std::isnan(m->eval_info(three, info_of(labels, 1, &two))));
    // Views that disagree, handed over directly.
    EXPECT_TRUE(std::isnan(dynamic_cast<const CurveMetric&>(*m).eval_column(
        StridedColumn::whole(two), StridedColumn::whole(labels), std::nullopt)));
  }
}

// The predictions are row-major over two columns. Column 0 is {0.9, 0.2, 0.8, 0.1} against labels
// {1, 0, 1, 0}, which scores AUC 1. Column 1 is {0.1, 0.8, 0.3, 0.7} against the same labels,
// which scores 0. Their mean is 0.5.
TEST(MetricCurve, LabelColumnsAreScoredApartAndAveraged) {
  // Two columns: the first ranked perfectly, the second backwards.
  const std::vector<float> preds = {0.9f, 0.1f, 0.2f, 0.8f, 0.8f, 0.3f, 0.1f, 0.7f};
  const std::vector<float> labels = {1, 1, 0, 0, 1, 1, 0, 0};
  const auto auc = testing::plain(MetricKind::Auc);
  EXPECT_EQ(auc->eval_info(preds, info_of(labels, 2)), 0.5);
  const auto aucpr = testing::plain(MetricKind::Aucpr);
  const double second =
      aucpr->eval(std::vector<float>{0.1f, 0.8f, 0.3f, 0.7f}, std::vector<float>{1, 0, 1, 0}, std::nullopt);
  // Column 0 is ranked perfectly, so its AUCPR is exactly 1.
  EXPECT_EQ(aucpr->eval_info(preds, info_of(labels, 2)), (1.0 + second) / 2.0);

  // Row weights serve every column: each column is weighted by row.
  const std::vector<float> row_weights = {1, 2, 0, 4};
  const double col0 = aucpr->eval(std::vector<float>{0.9f, 0.2f, 0.8f, 0.1f}, std::vector<float>{1, 0, 1, 0},
                                  testing::weights_of(row_weights));
  const double col1 = aucpr->eval(std::vector<float>{0.1f, 0.8f, 0.3f, 0.7f}, std::vector<float>{1, 0, 1, 0},
                                  testing::weights_of(row_weights));
  EXPECT_EQ(aucpr->eval_info(preds, info_of(labels, 2, &row_weights)), (col0 + col1) / 2.0);

  // One column whose predictions fall short of its labels makes the mean
  // NaN.
  const std::vector<float> labels3 = {1, 0, 1, 0, 1, 0};
  const std::vector<float> short_preds = {0.9f, 0.1f, 0.5f, 0.2f, 0.8f};
  for (MetricKind kind : {MetricKind::Auc, MetricKind::Aucpr}) {
    EXPECT_TRUE(std::isnan(testing::plain(kind)->eval_info(short_preds, info_of(labels3, 3))));
  }
}

// column(v, start, stride) takes every stride-th element from start: start 0 gives indices 0, 3
// and 6; start 2 gives indices 2 and 5; start 7 is past the end and gives none. Element [1] of
// start 2 is v[5] = 5.
TEST(MetricCurve, StridedColumnsCountTheirRows) {
  const std::vector<float> v = {0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(StridedColumn::whole(v).rows(), 7u);
  EXPECT_EQ(StridedColumn::column(v, 0, 3).rows(), 3u);
  EXPECT_EQ(StridedColumn::column(v, 2, 3).rows(), 2u);
  EXPECT_EQ(StridedColumn::column(v, 7, 8).rows(), 0u);
  EXPECT_EQ(StridedColumn::column(v, 2, 3)[1], 5.0f);
}

// The curve metrics ignore query groups, and validate_info still demands labels.
TEST(MetricCurve, GroupsAreIgnoredAndLabelsRequired) {
  const std::vector<float> scores = {0.2f, 0.9f, 0.4f, 0.6f}, labels = {0, 1, 1, 0};
  const data::GroupInfo groups{{0, 2, 4}};
  for (MetricKind kind : {MetricKind::Auc, MetricKind::Aucpr}) {
    const auto m = testing::plain(kind);
    EXPECT_EQ(m->eval_grouped(scores, labels, std::nullopt, &groups), m->eval(scores, labels, std::nullopt));
    data::MetaInfo missing;
    missing.n_rows = 4;
    EXPECT_EQ(error_text([&] { m->validate_info(missing); }),
              "invalid labels: missing; metric `" + std::string(m->name()) + "` needs labels");
  }
}

}  // namespace
}  // namespace velmarind::metric

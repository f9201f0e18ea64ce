// The quantile and expectile metrics: cell losses, the level-major layout,
// weights and the layouts that score NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "metric/level.h"
#include "test_metric_support.h"

namespace velmarind::metric {
namespace {

using testing::info_of;
using testing::NaN;
using testing::weights_of;

TEST(MetricLevel, CellLosses) {
  const QuantileError q({0.9f});
  const ExpectileError e({0.9f});
  struct Case {
    float pred, label;
    double quantile, expectile;
  };
  const Case cases[] = {
      {8, 10, 0.9f * 2.0f, 0.9f * 4.0f},
      {12, 10, (1.0f - 0.9f) * 2.0f, (1.0f - 0.9f) * 4.0f},
      {10, 10, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const std::vector<float> p = {c.pred}, y = {c.label};
    EXPECT_EQ(q.eval(p, y, std::nullopt), c.quantile) << c.pred;
    EXPECT_EQ(e.eval(p, y, std::nullopt), c.expectile) << c.pred;
  }
  const std::vector<float> p = {std::nanf("")}, y = {1};
  EXPECT_TRUE(std::isnan(q.eval(p, y, std::nullopt)));
  EXPECT_TRUE(std::isnan(e.eval(p, y, std::nullopt)));
}

TEST(MetricLevel, LevelsAndLabelColumnsLayout) {
  // Two levels, rows labelled 1 and 2: row 0 level 0.1, row 0 level 0.9,
  // row 1 level 0.1, row 1 level 0.9.
  const QuantileError q({0.1f, 0.9f});
  const std::vector<float> labels = {1, 2};
  const std::vector<float> preds = {0, 3, 2, 2};
  const float l00 = 1 * 0.1f, l01 = 2 * (1 - 0.9f), l10 = 0, l11 = 0;
  EXPECT_DOUBLE_EQ(q.eval(preds, labels, std::nullopt),
                   (double(l00) + double(l01) + double(l10) + double(l11)) / 4.0);
  for (std::size_t n : {3u, 5u}) {
    const std::vector<float> wrong(n, 0.0f);
    EXPECT_TRUE(std::isnan(q.eval(wrong, labels, std::nullopt))) << n;
  }
  // Two label columns: value (row, level, column) at r*4 + a*2 + d.
  const ExpectileError e({0.25f, 0.75f});
  const std::vector<float> matrix = {1, 10};  // one row, two columns
  const std::vector<float> grouped = {0, 10, 1, 12};
  // level 0.25: (0 - 1) below -> 0.25; (10 - 10) -> 0; level 0.75:
  // (1 - 1) -> 0; (12 - 10) above -> 0.25 * 4.
  EXPECT_DOUBLE_EQ(e.eval_info(grouped, info_of(matrix, 2)), (0.25 + 0.0 + 0.0 + 1.0) / 4.0);
  EXPECT_EQ(e.prediction_width(info_of(matrix, 2)), 4u);
}

TEST(MetricLevel, WeightsAndBadLayouts) {
  const ExpectileError e({0.5f});
  const std::vector<float> labels = {0, 0}, preds = {2, 4};
  EXPECT_DOUBLE_EQ(e.eval(preds, labels, weights_of({2, 0})), 2.0 * 2.0 / 2.0);
  EXPECT_EQ(e.eval(preds, labels, weights_of({0, 0})), 0.0);
  EXPECT_TRUE(std::isnan(e.eval(preds, labels, weights_of({1}))));
  const std::vector<float> none;
  EXPECT_TRUE(std::isnan(e.eval(none, none, std::nullopt)));
  // Labels that are not whole rows of the view.
  data::MetaInfo info = info_of(labels);
  info.n_rows = 3;
  EXPECT_TRUE(std::isnan(e.eval_info(preds, info)));
  info.n_rows = 0;
  EXPECT_TRUE(std::isnan(e.eval_info(preds, info)));
  data::MetaInfo unlabelled;
  unlabelled.n_rows = 2;
  EXPECT_TRUE(std::isnan(e.eval_info(preds, unlabelled)));
}

}  // namespace
}  // namespace velmarind::metric

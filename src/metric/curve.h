// The curve metrics: areas under curves traced while a decision threshold
// sweeps over the scores of a binary classifier. "auc" is the area under
// the ROC curve from mid-ranks (ties count one half, weights play no
// part); "aucpr" is the weighted area under the precision-recall curve,
// one trapezoid step per block of tied scores. A row is positive when its
// label is above 0.5 (in f32); every other row, a NaN label included, is
// negative. Every label column is its own binary problem scored against
// the prediction column at the same position, and the column areas are
// averaged. Query groups are ignored; both are maximised.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "metric/metric.h"

namespace velmarind::metric {

// A read-only view of one column of a row-major f32 matrix: row r reads
// values[start + r * step].
struct StridedColumn {
  std::span<const float> values;
  std::size_t start = 0;
  std::size_t step = 1;  // at least 1

  // A whole array.
  static StridedColumn whole(std::span<const float> values) noexcept { return {values, 0, 1}; }
  // Column `c` of an array of `n_columns` columns.
  static StridedColumn column(std::span<const float> values, std::size_t c, std::size_t n_columns) noexcept {
    return {values, c, n_columns};
  }

  // ceil((len - start) / step), or 0 when len <= start.
  std::size_t rows() const noexcept {
    if (values.size() <= start || step == 0) return 0;
    return (values.size() - start - 1) / step + 1;
  }
  float operator[](std::size_t r) const noexcept { return values[start + r * step]; }
};

// The frame of the curve metrics: plain arrays and label matrices both end
// in `eval_column`.
class CurveMetric : public Metric {
 public:
  // Scores one label column against one score column with optional weights
  // (one per row). NaN when the views differ in row count or the weights
  // are not one per row.
  virtual double eval_column(StridedColumn scores, StridedColumn labels, Weights weights) const = 0;

  bool maximize() const noexcept final { return true; }
  // NaN when preds and labels differ in length or the weights are not one
  // per prediction.
  double eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const final;
  // One label column: as `eval` with the row weights. Several: the plain
  // mean of the column scores, a column whose prediction rows or weights do
  // not match its label rows scoring NaN.
  double eval_info(std::span<const float> preds, const data::MetaInfo& info) const final;
};

// Area under the ROC curve: 0.5 for a column without both classes.
class Auc final : public CurveMetric {
 public:
  std::string_view name() const noexcept override { return "auc"; }
  double eval_column(StridedColumn scores, StridedColumn labels, Weights weights) const override;
};

// Area under the precision-recall curve: 0 for a column without positive
// weight on both classes.
class AucPr final : public CurveMetric {
 public:
  std::string_view name() const noexcept override { return "aucpr"; }
  double eval_column(StridedColumn scores, StridedColumn labels, Weights weights) const override;
};

}  // namespace velmarind::metric

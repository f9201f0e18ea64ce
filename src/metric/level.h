// The metrics of predicted levels: "quantile" (pinball loss) and
// "expectile" (asymmetric squared loss). A model predicts one value per
// level for every label column of every row, grouped by level: for f label
// columns and k levels, row r's value for level a and column d sits at
// r * f * k + a * f + d. The score is the weighted mean cell loss over all
// rows, levels and columns, each row weight applied to all its cells.
#pragma once

#include <cstddef>
#include <vector>

#include "metric/metric.h"

namespace velmarind::metric {

class LevelMetric : public Metric {
 public:
  bool maximize() const noexcept final { return false; }
  // `eval_info` on a view with one label column, n_rows the label count
  // and the weights as row weights.
  double eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const final;
  double eval_grouped(std::span<const float> preds, std::span<const float> labels, Weights weights,
                      const data::GroupInfo* groups) const final;
  // NaN without labels or rows, when the labels are not whole rows, when
  // the predictions are not labels * k, or when the weights are not one per
  // row; else the weighted mean (0 when the weights sum to nothing).
  double eval_info(std::span<const float> preds, const data::MetaInfo& info) const final;
  // k times the label columns.
  std::optional<std::size_t> prediction_width(const data::MetaInfo& info) const final;

  const std::vector<float>& levels() const noexcept { return levels_; }

 protected:
  explicit LevelMetric(std::vector<float> levels);
  // The loss of one cell in f32, before its weight.
  virtual float cell_loss(float prediction, float label, float level) const noexcept = 0;

 private:
  std::vector<float> levels_;
};

// tau (y - p) at or above the prediction, (1 - tau) (p - y) below.
class QuantileError final : public LevelMetric {
 public:
  explicit QuantileError(std::vector<float> levels) : LevelMetric(std::move(levels)) {}
  std::string_view name() const noexcept override { return "quantile"; }

 protected:
  float cell_loss(float prediction, float label, float level) const noexcept override;
};

// (1 - tau) v^2 for v = p - y >= 0, tau v^2 below.
class ExpectileError final : public LevelMetric {
 public:
  explicit ExpectileError(std::vector<float> levels) : LevelMetric(std::move(levels)) {}
  std::string_view name() const noexcept override { return "expectile"; }

 protected:
  float cell_loss(float prediction, float label, float level) const noexcept override;
};

}  // namespace velmarind::metric

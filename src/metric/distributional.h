// The metrics of the distributional objectives: "nll", the mean negative
// log-likelihood, and "crps", the mean continuous ranked probability
// score, of the labels under the distributions the rows predict
// (parameters after the evaluation transform, k per row).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "config/objective_params.h"
#include "metric/metric.h"
#include "objective/dist.h"

namespace velmarind::metric {

// The weighted mean of score(dist_i, y_i) over the rows, summed in row
// order: NaN when preds do not hold k values per label or the weights do
// not number the labels; rows of weight 0 are skipped (no distribution is
// evaluated); 0 when no weight remains. The per-row scores run on the
// worker pool.
double mean_score(objective::DistFamily family, std::span<const float> preds, std::span<const float> labels,
                  Weights weights, const std::function<double(const objective::Dist&, double)>& score);

// What "nll" and "crps" share: the family, one label column, k values per
// row, and `mean_score` with the metric's per-row score.
class DistMetric : public Metric {
 public:
  using RowScore = double (*)(const objective::Dist&, double);

  objective::DistFamily family() const noexcept { return family_; }
  bool maximize() const noexcept override { return false; }
  double eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const override;
  bool supports_label_matrix() const noexcept override { return false; }
  std::optional<std::size_t> prediction_width(const data::MetaInfo&) const override;

 protected:
  DistMetric(objective::DistFamily family, RowScore score) noexcept : family_(family), score_(score) {}

 private:
  objective::DistFamily family_;
  RowScore score_;
};

// -ln p(y).
class DistNll final : public DistMetric {
 public:
  explicit DistNll(objective::DistFamily family) noexcept;
  std::string_view name() const noexcept override { return "nll"; }
};

class DistCrps final : public DistMetric {
 public:
  explicit DistCrps(objective::DistFamily family) noexcept;
  std::string_view name() const noexcept override { return "crps"; }
};

}  // namespace velmarind::metric

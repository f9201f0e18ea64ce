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

class DistNll final : public Metric {
 public:
  explicit DistNll(objective::DistFamily family) noexcept : family_(family) {}
  objective::DistFamily family() const noexcept { return family_; }
  std::string_view name() const noexcept override { return "nll"; }
  bool maximize() const noexcept override { return false; }
  double eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const override;
  bool supports_label_matrix() const noexcept override { return false; }
  std::optional<std::size_t> prediction_width(const data::MetaInfo&) const override;

 private:
  objective::DistFamily family_;
};

class DistCrps final : public Metric {
 public:
  explicit DistCrps(objective::DistFamily family) noexcept : family_(family) {}
  objective::DistFamily family() const noexcept { return family_; }
  std::string_view name() const noexcept override { return "crps"; }
  bool maximize() const noexcept override { return false; }
  double eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const override;
  bool supports_label_matrix() const noexcept override { return false; }
  std::optional<std::size_t> prediction_width(const data::MetaInfo&) const override;

 private:
  objective::DistFamily family_;
};

}  // namespace velmarind::metric

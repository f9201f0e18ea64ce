// The loss of the "dist:*" objectives: the negative log-likelihood of the
// label under the distribution the margins of a row predict (two margins
// per row, one for poisson). The hessian is the Fisher information
// ("fisher"), the observed second derivative ("hessian"), or 1 with the
// gradient divided by the Fisher information ("natural"). For multi-output
// trees it hands the grower the gradient of one parameter per round.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/objective_params.h"
#include "objective/loss.h"

namespace velmarind::objective {

// Split direction of a loss whose trees grow one output each.
inline constexpr std::uint8_t NO_SPLIT_DIRECTION = 0xff;
// Hessians below this (and NaN hessians) take it: the f32 1e-16 widened.
inline constexpr double DIST_HESSIAN_FLOOR = 1.0000000168623835e-16;

class DistLoss final : public Loss {
 public:
  // `split_direction`: a `DistSplitDirection` code, or NO_SPLIT_DIRECTION.
  DistLoss(std::uint8_t split_direction, std::uint64_t split_seed, DistFamily family, DistGradient gradient)
      : split_direction_(split_direction), split_seed_(split_seed), family_(family), gradient_(gradient) {}

  std::uint8_t split_direction() const noexcept { return split_direction_; }
  std::uint64_t split_seed() const noexcept { return split_seed_; }
  DistFamily family() const noexcept { return family_; }
  DistGradient gradient_kind() const noexcept { return gradient_; }

  std::string name() const override;
  std::size_t n_outputs() const override;
  // One label per row; rows with weight 0 get (0, 0). Runs over the rows
  // that every array covers.
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // Margins to parameters: exp of the clamped margin, except the mean of
  // the normal and log-normal families.
  void pred_transform(std::span<float> values) const override;
  // Maximum-likelihood intercepts from the labels; zeros without labels or
  // weight.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void eval_transform(std::span<float> values) const override;
  // Parameters to margins (f32 ln); a value that is not > 0 becomes NaN.
  void probs_to_margins(std::span<float> values) const override;
  // Poisson takes a rate > 0; the two-parameter families refuse any scalar.
  void validate_base_score(double base_score) const override;
  void margins_to_probs(std::span<float> values) const override;
  // Labels > 0 for log_normal and gamma, >= 0 for the counts; NaN passes.
  void validate_info(const data::MetaInfo& info) const override;
  // The pairs of parameter round % 2 (cyclic) or of a seeded draw per
  // round (random); none for poisson, "all" or one output per tree.
  std::optional<SplitGradient> split_gradient(std::size_t round, std::span<const GradPair> pairs) const override;
  metric::EvalMetric default_metric() const override;

 private:
  std::uint8_t split_direction_;
  std::uint64_t split_seed_;
  DistFamily family_;
  DistGradient gradient_;
};

}  // namespace velmarind::objective

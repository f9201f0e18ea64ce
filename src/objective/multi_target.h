// A single-target loss run over every cell of a label matrix: each (row,
// target) cell is one independent example of the inner loss, weighted by
// its row's weight.
#pragma once

#include <memory>

#include "objective/loss.h"

namespace velmarind::objective {

class MultiTarget final : public Loss {
 public:
  // `n_targets` >= 2.
  MultiTarget(std::unique_ptr<const Loss> inner, std::size_t n_targets);

  const Loss& inner() const noexcept { return *inner_; }
  std::size_t n_targets() const noexcept { return n_targets_; }

  std::string name() const override;
  std::size_t n_outputs() const override;
  // A view of these labels and row weights, n_targets per row.
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // The inner loss on the flattened label matrix with per-cell weights;
  // every pair is (0, 0) when the per-cell weights cannot be formed (its
  // `validate_info` reports why before training).
  void gradient_info(std::span<const float> predictions, const data::MetaInfo& info,
                     std::span<GradPair> out) const override;
  void gradient_info_at(std::span<const float> predictions, const data::MetaInfo& info, std::span<GradPair> out,
                        std::size_t round) const override;
  bool const_hess() const override;
  void pred_transform(std::span<float> values) const override;
  // The inner loss's first intercept for each label column, in target
  // order.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void eval_transform(std::span<float> values) const override;
  void probs_to_margins(std::span<float> values) const override;
  void validate_base_score(double base_score) const override;
  void margins_to_probs(std::span<float> values) const override;
  void validate_info(const data::MetaInfo& info) const override;
  bool requires_labels() const override;
  metric::EvalMetric default_metric() const override;

 private:
  std::unique_ptr<const Loss> inner_;
  std::size_t n_targets_;
};

}  // namespace velmarind::objective

// The binary classification losses: the logistic loss on a raw margin
// ("binary:logistic", "reg:logistic", "binary:logitraw") and the hinge loss
// ("binary:hinge").
#pragma once

#include <cstdint>

#include "objective/loss.h"

namespace velmarind::objective {

// The three logistic objectives share the gradient; they differ in output
// transform, base-score domain and default metric.
enum class LogisticKind : std::uint8_t { BinaryLogistic, RegLogistic, BinaryLogitraw };

// The sigmoid 1 / (1 + e^min(-x, 88.7)) in place; a NaN gives the cap's
// value, about 3.0e-39.
void sigmoid_transform(std::span<float> values) noexcept;
// x clamped into [1e-6, 0.999999] (f32), then -ln(1/x - 1); NaN stays NaN.
void logit_transform(std::span<float> values) noexcept;

class LogisticLoss final : public Loss {
 public:
  LogisticLoss(float scale_pos_weight, LogisticKind kind) : scale_pos_weight_(scale_pos_weight), kind_(kind) {}

  float scale_pos_weight() const noexcept { return scale_pos_weight_; }
  LogisticKind kind() const noexcept { return kind_; }

  std::string name() const override;
  // p = sigmoid(m); grad (p - y) v, hess max(p (1 - p), 1e-16) v, with v
  // the weight scaled by `scale_pos_weight` for labels of exactly 1. Rows go
  // four at a time through the polynomial exponential when their margins
  // lie within +-80.
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void pred_transform(std::span<float> values) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void eval_transform(std::span<float> values) const override;
  void probs_to_margins(std::span<float> values) const override;
  void validate_base_score(double base_score) const override;
  void margins_to_probs(std::span<float> values) const override;
  void validate_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::EvalMetric default_metric() const override;

 private:
  bool raw() const noexcept { return kind_ == LogisticKind::BinaryLogitraw; }

  float scale_pos_weight_;
  LogisticKind kind_;
};

// Labels read as 0 and 1 through t = 2y - 1; a row with t m < 1 is active.
class Hinge final : public Loss {
 public:
  std::string name() const override;
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // 1 for a value above 0, else 0 (NaN included).
  void pred_transform(std::span<float> values) const override;
  void eval_transform(std::span<float> values) const override;
  metric::EvalMetric default_metric() const override;
};

}  // namespace velmarind::objective

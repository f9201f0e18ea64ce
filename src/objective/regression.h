// The smooth single-output regression losses: squared error, squared log
// error and pseudo-Huber. Their gradients are element-wise.
#pragma once

#include "objective/loss.h"

namespace velmarind::objective {

// "reg:squarederror": grad (p - y) w', hess w', where w' scales the weight
// of rows labelled exactly 1 by `scale_pos_weight`.
class SquaredError final : public Loss {
 public:
  explicit SquaredError(float scale_pos_weight) : scale_pos_weight_(scale_pos_weight) {}

  float scale_pos_weight() const noexcept { return scale_pos_weight_; }

  std::string name() const override;
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  bool const_hess() const override;
  // The weighted mean label when `scale_pos_weight` is 1 (within 1e-6),
  // else the one-step Newton estimate at margin 0.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::EvalMetric default_metric() const override;

 private:
  float scale_pos_weight_;
};

// "reg:squaredlogerror": squared error of log1p(prediction) against
// log1p(label); labels must exceed -1.
class SquaredLogError final : public Loss {
 public:
  std::string name() const override;
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;
};

// "reg:pseudohubererror": the smooth absolute loss with slope delta.
class PseudoHuberLoss final : public Loss {
 public:
  explicit PseudoHuberLoss(double huber_slope);

  double huber_slope() const noexcept { return huber_slope_; }

  std::string name() const override;
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::EvalMetric default_metric() const override;

 private:
  double huber_slope_;
  float huber_slope_f32_;
};

}  // namespace velmarind::objective

// The log-link losses of non-negative or positive targets: "count:poisson",
// "reg:gamma" and "reg:tweedie". Predictions are e^margin; the three share
// the transforms, the positive base-score domain and the mean-label
// intercept, and differ in gradients, label domains, pointwise losses and
// default metrics. Their gradients take the four-lane kernels of
// simd/log_link.h.
#pragma once

#include <vector>

#include "objective/loss.h"

namespace velmarind::objective {

// ln of the weighted mean label (`weighted_label_mean`) narrowed to f32, by
// the platform's f32 log, as a list of one value. No clamp: a zero mean
// gives -inf and a negative one NaN, which training refuses.
std::vector<float> log_label_mean(const data::MetaInfo& info);

// The Poisson deviance of one row in f64, mu = e^m: y (ln y - m) - (y - mu)
// when y > 0, else mu (a NaN label included).
double poisson_deviance(float margin, float label) noexcept;

// e^x and ln x in place, by the platform's f32 functions.
void exp_transform(std::span<float> values) noexcept;
void log_transform(std::span<float> values) noexcept;

// The operations the three losses share.
class LogLinkLoss : public Loss {
 public:
  void pred_transform(std::span<float> values) const final;
  void eval_transform(std::span<float> values) const final;
  void margins_to_probs(std::span<float> values) const final;
  void probs_to_margins(std::span<float> values) const final;
  // base_score > 0.
  void validate_base_score(double base_score) const final;
};

// grad w (e^m - y), hess w e^(m + max_delta_step); labels >= 0.
class Poisson final : public LogLinkLoss {
 public:
  explicit Poisson(float max_delta_step) : max_delta_step_(max_delta_step) {}

  float max_delta_step() const noexcept { return max_delta_step_; }

  std::string name() const override;
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void validate_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::EvalMetric default_metric() const override;

 private:
  float max_delta_step_;
};

// t = y e^-m, grad v (1 - t), hess v t, v the weight scaled by
// `scale_pos_weight` for labels of exactly 1; labels > 0.
class Gamma final : public LogLinkLoss {
 public:
  explicit Gamma(float scale_pos_weight) : scale_pos_weight_(scale_pos_weight) {}

  float scale_pos_weight() const noexcept { return scale_pos_weight_; }

  std::string name() const override;
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // `log_label_mean` when `scale_pos_weight` is 1 (within 1e-6), else the
  // one-step Newton estimate at margin 0 through e^x and then ln x.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void validate_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::EvalMetric default_metric() const override;

 private:
  float scale_pos_weight_;
};

// Variance power rho in [1, 2): a = e^((1 - rho) m), b = e^((2 - rho) m),
// grad w (b - y a), hess w ((2 - rho) b - (1 - rho) y a); labels >= 0.
class TweedieLoss final : public LogLinkLoss {
 public:
  explicit TweedieLoss(double variance_power);

  double variance_power() const noexcept { return variance_power_; }

  std::string name() const override;
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void validate_info(const data::MetaInfo& info) const override;
  // The Poisson deviance when rho is within 1e-9 of 1.
  std::optional<PointwiseLoss> pointwise_loss() const override;
  // "tweedie-nloglik" with rho read back from the shortest decimal of the
  // f32 power (1.2 stays 1.2), or the stored power when that fails.
  metric::EvalMetric default_metric() const override;

 private:
  double variance_power_;
  float rho_;
};

}  // namespace velmarind::objective

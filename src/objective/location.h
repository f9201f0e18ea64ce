// The losses aimed at a location other than the mean: the median
// ("reg:absoluteerror"), one or more quantile levels ("reg:quantileerror")
// and one or more expectile levels ("reg:expectileerror").
//
// The absolute and quantile gradients are smoothed forms of their
// non-differentiable losses; the smoothing width of each output follows a
// scale estimated from the current residuals at every call (once,
// sequentially, before the parallel cell pass). Quantile and expectile
// models predict one output per level from one label per row; quantile
// predictions are sorted per row, and expectile outputs are cumulative sums
// of positive increments, so their levels never cross.
#pragma once

#include <cstddef>
#include <vector>

#include "objective/loss.h"

namespace velmarind::objective {

// The per-output scales of the smoothed absolute and quantile gradients
// over the n = predictions / k rows: with W the f64 weight sum (n without
// weights), s_j = (c_j / W)^2 narrowed to f32, where c_j sums w_r *
// sqrt(|p_rj - y|) (product in f32, sum in f64; a row of weight exactly 0
// adds nothing). All zero when |W| < 1e-6 or there are fewer predictions
// than k. `label_stride` is k when each output has its own label column, 1
// when the outputs share the row's label.
std::vector<float> residual_scales(std::span<const float> predictions, std::span<const float> labels,
                                   Weights weights, std::size_t k, std::size_t label_stride);

// The expectile cumulative transform of whole rows of k values (k > 1): the
// first value kept, each later one the previous result plus softplus of its
// margin plus 1e-6. A trailing partial row is left alone.
void cumulative_transform(std::span<float> values, std::size_t k) noexcept;
// Its inverse over the whole input as one row (at least two values).
void inverse_cumulative_transform(std::span<float> values) noexcept;

// "reg:absoluteerror": a pseudo-Huber gradient of width s_j per output, one
// output per label column.
class AbsoluteError final : public Loss {
 public:
  explicit AbsoluteError(std::size_t n_outputs) : n_outputs_(n_outputs) {}

  std::string name() const override;
  std::size_t n_outputs() const override;
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // The weighted column means, each moved by one Newton step of the
  // smoothed gradient.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;

 private:
  std::size_t n_outputs_;
};

// "reg:quantileerror": the pinball gradient with tanh over a width of
// 0.04 s_j in place of the sign, one output per level.
class Quantile final : public Loss {
 public:
  explicit Quantile(std::vector<double> levels);

  const std::vector<double>& levels() const noexcept { return levels_; }

  std::string name() const override;
  std::size_t n_outputs() const override;
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // Sorts each whole row ascending.
  void pred_transform(std::span<float> values) const override;
  // The sample quantile of each level (weighted: the first label whose
  // running weight reaches the level's share); NaN without labels.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void eval_transform(std::span<float> values) const override;
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;

 private:
  std::vector<double> levels_;
  std::vector<float> levels_f32_;
};

// "reg:expectileerror": the asymmetric squared loss through the cumulative
// parametrisation, with a Gauss-Newton hessian.
class Expectile final : public Loss {
 public:
  explicit Expectile(std::vector<double> levels);

  const std::vector<double>& levels() const noexcept { return levels_; }

  std::string name() const override;
  std::size_t n_outputs() const override;
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void pred_transform(std::span<float> values) const override;
  // One Newton step per level from the weighted label mean, made
  // non-decreasing, then turned into margins.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  void eval_transform(std::span<float> values) const override;
  void probs_to_margins(std::span<float> values) const override;
  void margins_to_probs(std::span<float> values) const override;
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;

 private:
  std::vector<double> levels_;
  std::vector<float> levels_f32_;
};

}  // namespace velmarind::objective

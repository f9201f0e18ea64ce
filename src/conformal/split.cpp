/*
 * Calibration scores each labelled row by its rounded-up absolute residual and keeps the conformal
 * quantile of those scores as one half-width. Prediction then widens each f32 prediction by that
 * half-width on both sides.
 */
#include "conformal/split.h"

#include "conformal/quantile.h"
#include "conformal/rounding.h"

namespace velmarind::conformal {

SplitConformal SplitConformal::calibrate(SharedModel model, const data::DMatrix& data, double alpha) {
  check_alpha(alpha);
  const std::span<const float> labels = calibration_labels(data);
  check_single_output(*model);
  const model::Predictions<float> p = checked_predictions(*model, data, 1);
  std::vector<double> scores(labels.size());
  // Labels and predictions pair up by row index; the f32 values are widened to f64 before
  // subtracting.
  for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = absolute_residual(labels[i], p.values[i]);
  const double half_width = conformal_quantile(scores, alpha);
  return SplitConformal(std::move(model), alpha, labels.size(), half_width);
}

std::vector<Interval<float>> SplitConformal::predict_interval(const data::DMatrix& data) const {
  check_single_output(*model_);
  const model::Predictions<float> p = checked_predictions(*model_, data, 1);
  std::vector<Interval<float>> out(p.values.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double y = p.values[i];
    // Each f64 bound is narrowed to f32 away from the prediction, so a +inf half-width yields -inf
    // and +inf bounds.
    out[i] = {f32_round_down(y - half_width_), f32_round_up(half_width_ + y)};
  }
  return out;
}

}  // namespace velmarind::conformal

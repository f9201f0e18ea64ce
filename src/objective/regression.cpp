/*
 * Implements the element-wise regression losses. Each gradient passes a per-cell lambda through
 * elementwise_gradient to the row driver, which applies it to every (prediction, label, weight)
 * cell. SquaredError and PseudoHuberLoss also provide a pointwise loss value in f64, and
 * SquaredLogError checks its label domain before training.
 */
#include "objective/regression.h"

#include <cmath>
#include <limits>

#include "config/objective_params.h"
#include "objective/driver.h"

namespace velmarind::objective {

namespace {

// -1 + 1e-6 in f32 (-0.99999899): the smallest prediction squared log
// error reads, keeping log1p finite.
constexpr float LOG_PREDICTION_FLOOR = -1.0f + 1e-6f;
// Lower bound on the squared log error hessian, whose numerator 1 + b - a turns negative once
// log1p(prediction) exceeds log1p(label) + 1.
constexpr float LOG_HESS_FLOOR = 1e-6f;

}  // namespace

// ---- SquaredError

std::string SquaredError::name() const { return "reg:squarederror"; }

void SquaredError::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                            std::span<GradPair> out) const {
  const float spw = scale_pos_weight_;
  rowwise_cells(1, 1, predictions.size(), predictions, labels, weights, out,
                elementwise_gradient([spw](float p, float y, float w) {
                  // Scaling needs the label to equal exactly 1, so a label of 0.999 keeps weight
                  // w. The hessian is the scaled weight alone.
                  const float v = y == 1.0f ? w * spw : w;
                  return GradPair{(p - y) * v, v};
                }));
}

bool SquaredError::const_hess() const { return true; }

std::vector<float> SquaredError::base_margins_info(const data::MetaInfo& info) const {
  // With a scale other than 1, the plain weighted mean is not the starting value this loss uses,
  // so the base-class estimate runs instead.
  if (std::fabs(scale_pos_weight_ - 1.0f) > 1e-6f) return Loss::base_margins_info(info);
  return {static_cast<float>(weighted_label_mean(info))};
}

std::optional<PointwiseLoss> SquaredError::pointwise_loss() const {
  const double spw = scale_pos_weight_;
  return PointwiseLoss([spw](float p, float y) {
    // Half the squared residual, multiplied by scale_pos_weight for labels of exactly 1, mirroring
    // the gradient's weighting.
    const double c = y == 1.0f ? spw * 0.5 : 0.5;
    const double d = static_cast<double>(p) - static_cast<double>(y);
    return d * d * c;
  });
}

metric::EvalMetric SquaredError::default_metric() const {
  return metric::EvalMetric::plain(metric::MetricKind::Rmse);
}

// ---- SquaredLogError

std::string SquaredLogError::name() const { return "reg:squaredlogerror"; }

void SquaredLogError::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                               std::span<GradPair> out) const {
  rowwise_cells(1, 1, predictions.size(), predictions, labels, weights, out,
                elementwise_gradient([](float p, float y, float w) {
                  // Clamping the prediction just above -1 keeps log1p(pc) and the division by pc +
                  // 1 finite.
                  const float pc = std::fmax(p, LOG_PREDICTION_FLOOR);
                  const float a = std::log1p(pc);
                  const float b = std::log1p(y);
                  const float up = pc + 1.0f;
                  const float grad = (a - b) / up;
                  // The hessian of half the squared log difference is (1 + b - a) / (pc + 1)²,
                  // formed in f64 and then narrowed; for example, p = y = 0 gives 1.
                  const double num = (b - a) + 1.0f;
                  const double den = up;
                  const auto q = static_cast<float>(num / (den * den));
                  const float hess = std::fmax(q, LOG_HESS_FLOOR);
                  return GradPair{grad * w, hess * w};
                }));
}

void SquaredLogError::validate_info(const data::MetaInfo& info) const {
  for (float y : labels_or_empty(info)) {
    // The negated test also rejects NaN, and a label at or below -1 has no finite log1p.
    if (!(y > -1.0f)) throw label_domain_error();
  }
}

metric::EvalMetric SquaredLogError::default_metric() const {
  return metric::EvalMetric::plain(metric::MetricKind::Rmsle);
}

// ---- PseudoHuberLoss

PseudoHuberLoss::PseudoHuberLoss(double huber_slope)
    : huber_slope_(huber_slope), huber_slope_f32_(narrow_f32(huber_slope)) {}

std::string PseudoHuberLoss::name() const { return "reg:pseudohubererror"; }

void PseudoHuberLoss::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                               std::span<GradPair> out) const {
  // The slope was narrowed to f32 once at construction, so gradient and pointwise loss use the
  // same delta.
  const float d2 = huber_slope_f32_ * huber_slope_f32_;
  rowwise_cells(1, 1, predictions.size(), predictions, labels, weights, out,
                elementwise_gradient([d2](float p, float y, float w) {
                  const float r = p - y;
                  const float r2 = r * r;
                  // s = sqrt(1 + r²/δ²), so the gradient r/s grows like r for small residuals and
                  // tends to ±δ for large ones; for example, δ = 1 and r = 0 give (0, w).
                  const float s = std::sqrt(r2 / d2 + 1.0f);
                  return GradPair{(r / s) * w, (d2 / ((d2 + r2) * s)) * w};
                }));
}

std::optional<PointwiseLoss> PseudoHuberLoss::pointwise_loss() const {
  const double slope = huber_slope_f32_;
  const double d2 = slope * slope;
  return PointwiseLoss([d2](float p, float y) {
    const double r = static_cast<double>(p) - static_cast<double>(y);
    const double r2 = r * r;
    // δ²(sqrt(1 + r²/δ²) - 1) rewritten as r² / (sqrt(1 + r²/δ²) + 1), which avoids cancellation
    // for small r.
    return r2 / (std::sqrt(r2 / d2 + 1.0) + 1.0);
  });
}

metric::EvalMetric PseudoHuberLoss::default_metric() const {
  // The metric receives the unnarrowed f64 slope.
  return metric::EvalMetric::mphe(PseudoHuber{huber_slope_});
}

}  // namespace velmarind::objective

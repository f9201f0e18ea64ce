/*
 * Implements the binary classification losses. LogisticLoss hands its gradient to a vectorized
 * kernel through the row driver. Unless its kind is logitraw, it maps margins to probabilities
 * with a capped sigmoid. Its starting margin is the weighted label mean sent through the clamped
 * logit, the sigmoid's inverse. Hinge computes each row's gradient directly and turns margins into
 * hard 0/1 decisions for both prediction and evaluation.
 */
#include "objective/classification.h"

#include <cmath>

#include "objective/driver.h"
#include "simd/gradient.h"

namespace velmarind::objective {

namespace {

// ln of the f32 maximum is about 88.72, so capping the exponent at 88.7 keeps e^-x finite. A very
// negative margin then gives a tiny positive probability rather than 1/inf.
constexpr float EXP_CAP = 88.7f;
// The probability clamp of the logit: [1e-6, 0.999999] as f32 values.
constexpr float PROB_LO = 1e-6f;
// The clamp keeps 1/c - 1 positive and finite: c = 1 would give -ln 0 = +inf, and c = 0 a division
// by zero.
constexpr float PROB_HI = 0.999999f;
// The hessian of a hinge row with no loss: 2^-126, not scaled by weight.
constexpr float HINGE_IDLE_HESS = 0x1p-126f;

void hard_decision(std::span<float> values) noexcept {
  for (float& x : values) x = x > 0.0f ? 1.0f : 0.0f;
}

}  // namespace

void sigmoid_transform(std::span<float> values) noexcept {
  // For large positive x the exponential goes to 0 and the result to 1, so only the negative side
  // needs the cap.
  for (float& x : values) x = 1.0f / (1.0f + std::exp(std::fmin(-x, EXP_CAP)));
}

void logit_transform(std::span<float> values) noexcept {
  for (float& x : values) {
    float c = x;
    if (c < PROB_LO) c = PROB_LO;
    if (c > PROB_HI) c = PROB_HI;
    // -ln(1/c - 1) is ln(c / (1 - c)); e.g. c = 0.75 gives 1/3 inside, so the margin is ln 3,
    // about 1.0986.
    const float odds_inv = 1.0f / c - 1.0f;
    x = -std::log(odds_inv);
  }
}

// ---- LogisticLoss

std::string LogisticLoss::name() const {
  switch (kind_) {
    case LogisticKind::BinaryLogistic: return "binary:logistic";
    case LogisticKind::RegLogistic: return "reg:logistic";
    case LogisticKind::BinaryLogitraw: break;
  }
  return "binary:logitraw";
}

void LogisticLoss::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                            std::span<GradPair> out) const {
  const float spw = scale_pos_weight_;
  rowwise_cells(1, 1, predictions.size(), predictions, labels, weights, out,
                [spw](std::size_t, std::span<const float> p, std::span<const float> y, Weights w,
                      std::span<GradPair> o) { simd::logistic_gradient(p, y, w, o, spw); });
}

void LogisticLoss::pred_transform(std::span<float> values) const {
  if (!raw()) sigmoid_transform(values);
}

std::vector<float> LogisticLoss::base_margins_info(const data::MetaInfo& info) const {
  // The label-mean start applies only when scale_pos_weight is 1 within 1e-6. The negated test
  // also sends a NaN scale to the base Loss choice.
  if (!(std::fabs(scale_pos_weight_ - 1.0f) <= 1e-6f)) return Loss::base_margins_info(info);
  std::vector<float> v = {static_cast<float>(weighted_label_mean(info))};
  // E.g. a weighted mean of 0.25 becomes the margin -ln 3, about -1.0986; for logitraw the 0.25
  // stays as it is.
  probs_to_margins(v);
  return v;
}

void LogisticLoss::eval_transform(std::span<float> values) const { pred_transform(values); }

void LogisticLoss::probs_to_margins(std::span<float> values) const {
  if (!raw()) logit_transform(values);
}

void LogisticLoss::validate_base_score(double base_score) const {
  if (raw()) return;
  if (!(base_score > 0.0 && base_score < 1.0)) throw base_score_domain_error();
}

void LogisticLoss::margins_to_probs(std::span<float> values) const { pred_transform(values); }

void LogisticLoss::validate_info(const data::MetaInfo& info) const {
  for (float y : labels_or_empty(info)) {
    if (!(y >= 0.0f && y <= 1.0f)) throw label_domain_error();
  }
}

std::optional<PointwiseLoss> LogisticLoss::pointwise_loss() const {
  const double spw = scale_pos_weight_;
  return PointwiseLoss([spw](float prediction, float label) {
    const double m = prediction;
    const double y = label;
    const double k = label == 1.0f ? spw : 1.0;
    // max(m, 0) + log1p(e^-|m|) is ln(1 + e^m) without overflow; e.g. m = 0, y = 1 gives ln 2,
    // about 0.693, times spw.
    return k * ((std::fmax(m, 0.0) + std::log1p(std::exp(-std::fabs(m)))) - m * y);
  });
}

metric::EvalMetric LogisticLoss::default_metric() const {
  using metric::MetricKind;
  return metric::EvalMetric::plain(kind_ == LogisticKind::RegLogistic ? MetricKind::Rmse : MetricKind::Logloss);
}

// ---- Hinge

std::string Hinge::name() const { return "binary:hinge"; }

void Hinge::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                     std::span<GradPair> out) const {
  rowwise_cells(1, 1, predictions.size(), predictions, labels, weights, out,
                elementwise_gradient([](float m, float y, float w) {
                  // t maps label 1 to +1 and 0 to -1. E.g. y = 1, m = 0.4 gives t m = 0.4 < 1, so
                  // the pair is (-w, w); y = 0, m = -2 gives t m = 2 and the idle pair.
                  const double t = 2.0 * static_cast<double>(y) - 1.0;
                  if (t * static_cast<double>(m) < 1.0) {
                    return GradPair{static_cast<float>(-(t * static_cast<double>(w))), w};
                  }
                  return GradPair{0.0f, HINGE_IDLE_HESS};
                }));
}

void Hinge::pred_transform(std::span<float> values) const { hard_decision(values); }

void Hinge::eval_transform(std::span<float> values) const { hard_decision(values); }

metric::EvalMetric Hinge::default_metric() const { return metric::EvalMetric::plain(metric::MetricKind::Error); }

}  // namespace velmarind::objective

/*
 * Computes gradients, starting margins, label checks and pointwise losses for the Poisson, Gamma
 * and Tweedie losses, which share a log link: margins are logs of the predicted mean and
 * exp_transform maps them back. Each gradient passes one-output, one-label spans to rowwise_cells
 * with a vector kernel as the chunk function, adding only the loss's scalar parameter. Starting
 * margins are the log of the weighted label mean, except Gamma with scale_pos_weight away from 1,
 * which defers to Loss. The pointwise losses are evaluated in f64 and are 0 where the predicted
 * mean equals a positive label.
 */
#include "objective/log_link.h"

#include <charconv>
#include <cmath>
#include <string>

#include "objective/driver.h"
#include "config/objective_params.h"
#include "simd/log_link.h"
#include "text/number.h"

namespace velmarind::objective {

namespace {

// How close scale_pos_weight must be to 1 for Gamma to use the log-mean start.
constexpr float WEIGHT_TOLERANCE = 1e-6f;
// Tweedie powers this close to 1 use the Poisson deviance, since the general formula divides by 1
// - rho.
constexpr double POISSON_SWITCH = 1e-9;

// zero_allowed admits label 0 (Poisson, Tweedie); Gamma requires strictly positive labels.
void check_labels(const data::MetaInfo& info, bool zero_allowed) {
  for (float y : labels_or_empty(info)) {
    // A NaN label passes both tests.
    if (zero_allowed ? y < 0.0f : y <= 0.0f) throw label_domain_error();
  }
}

}  // namespace

std::vector<float> log_label_mean(const data::MetaInfo& info) {
  // The mean is narrowed to f32 before the log: labels 1, 2, 3 give log 2 ≈ 0.693, and a zero mean
  // gives -inf.
  return {std::log(static_cast<float>(weighted_label_mean(info)))};
}

double poisson_deviance(float margin, float label) noexcept {
  const double m = margin;
  const double y = label;
  const double mu = std::exp(m);
  // y log(y / mu) - (y - mu): m = 0, y = 1 give 0. At y = 0 the y log y term is taken as 0,
  // leaving mu.
  if (y > 0.0) return y * (std::log(y) - m) - (y - mu);
  return mu;
}

void exp_transform(std::span<float> values) noexcept {
  for (float& x : values) x = std::exp(x);
}

void log_transform(std::span<float> values) noexcept {
  for (float& x : values) x = std::log(x);
}

// ---- LogLinkLoss

void LogLinkLoss::pred_transform(std::span<float> values) const { exp_transform(values); }

void LogLinkLoss::eval_transform(std::span<float> values) const { exp_transform(values); }

void LogLinkLoss::margins_to_probs(std::span<float> values) const { exp_transform(values); }

void LogLinkLoss::probs_to_margins(std::span<float> values) const { log_transform(values); }

void LogLinkLoss::validate_base_score(double base_score) const {
  // The negated test also rejects NaN; zero and negative scores have no log margin.
  if (!(base_score > 0.0)) throw base_score_domain_error();
}

// ---- Poisson

std::string Poisson::name() const { return "count:poisson"; }

void Poisson::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                       std::span<GradPair> out) const {
  const float delta = max_delta_step_;
  rowwise_cells(1, 1, predictions.size(), predictions, labels, weights, out,
                [delta](std::size_t, std::span<const float> p, std::span<const float> y, Weights w,
                        std::span<GradPair> o) { simd::poisson_gradient(p, y, w, o, delta); });
}

std::vector<float> Poisson::base_margins_info(const data::MetaInfo& info) const { return log_label_mean(info); }

void Poisson::validate_info(const data::MetaInfo& info) const { check_labels(info, true); }

std::optional<PointwiseLoss> Poisson::pointwise_loss() const { return PointwiseLoss(poisson_deviance); }

metric::EvalMetric Poisson::default_metric() const {
  return metric::EvalMetric::plain(metric::MetricKind::PoissonNloglik);
}

// ---- Gamma

std::string Gamma::name() const { return "reg:gamma"; }

void Gamma::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                     std::span<GradPair> out) const {
  const float spw = scale_pos_weight_;
  rowwise_cells(1, 1, predictions.size(), predictions, labels, weights, out,
                [spw](std::size_t, std::span<const float> p, std::span<const float> y, Weights w,
                      std::span<GradPair> o) { simd::gamma_gradient(p, y, w, o, spw); });
}

std::vector<float> Gamma::base_margins_info(const data::MetaInfo& info) const {
  // Only an effectively unit scale_pos_weight uses the log-mean start; otherwise the base Loss
  // intercept applies.
  if (std::fabs(scale_pos_weight_ - 1.0f) <= WEIGHT_TOLERANCE) return log_label_mean(info);
  return Loss::base_margins_info(info);
}

void Gamma::validate_info(const data::MetaInfo& info) const { check_labels(info, false); }

std::optional<PointwiseLoss> Gamma::pointwise_loss() const {
  const double spw = scale_pos_weight_;
  return PointwiseLoss([spw](float margin, float label) {
    const double m = margin;
    const double y = label;
    // Labels exactly 1 are scaled by scale_pos_weight; y = 1 and m = 0 give 1 + 0 - 0 - 1 = 0.
    const double k = label == 1.0f ? spw : 1.0;
    return k * (y * std::exp(-m) + m - std::log(y) - 1.0);
  });
}

metric::EvalMetric Gamma::default_metric() const {
  return metric::EvalMetric::plain(metric::MetricKind::GammaNloglik);
}

// ---- TweedieLoss

TweedieLoss::TweedieLoss(double variance_power)
    : variance_power_(variance_power), rho_(narrow_f32(variance_power)) {}

std::string TweedieLoss::name() const { return "reg:tweedie"; }

void TweedieLoss::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                           std::span<GradPair> out) const {
  const float rho = rho_;
  rowwise_cells(1, 1, predictions.size(), predictions, labels, weights, out,
                [rho](std::size_t, std::span<const float> p, std::span<const float> y, Weights w,
                      std::span<GradPair> o) { simd::tweedie_gradient(p, y, w, o, rho); });
}

std::vector<float> TweedieLoss::base_margins_info(const data::MetaInfo& info) const { return log_label_mean(info); }

void TweedieLoss::validate_info(const data::MetaInfo& info) const { check_labels(info, true); }

std::optional<PointwiseLoss> TweedieLoss::pointwise_loss() const {
  // Uses the f32-narrowed power, the same value the gradient kernel receives.
  const double rho = rho_;
  if (std::fabs(rho - 1.0) < POISSON_SWITCH) return PointwiseLoss(poisson_deviance);
  return PointwiseLoss([rho](float margin, float label) {
    const double m = margin;
    const double y = label;
    const double a = 2.0 - rho;
    const double b = 1.0 - rho;
    // Zero at m = log y: with rho = 1.5, y = 1, m = 0 the terms are -4 + 2 + 2.
    return std::pow(y, a) / (a * b) - y * std::exp(b * m) / b + std::exp(a * m) / a;
  });
}

metric::EvalMetric TweedieLoss::default_metric() const {
  // The power is round-tripped through its f32 text form and Tweedie::make; if the text does not
  // parse entirely or make throws, the stored double power is used.
  const std::string text = text::format_f32(rho_);
  double rho = 0.0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), rho);
  if (res.ec == std::errc() && res.ptr == text.data() + text.size()) {
    try {
      return metric::EvalMetric::tweedie(Tweedie::make(rho).tweedie_variance_power);
    } catch (const VelmarindError&) {
      // Falls back to the stored power below.
    }
  }
  return metric::EvalMetric::tweedie(variance_power_);
}

}  // namespace velmarind::objective

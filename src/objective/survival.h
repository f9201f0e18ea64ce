// The survival losses: Cox proportional hazards ("survival:cox", Breslow's
// handling of tied times) and the accelerated-failure-time likelihood
// ("survival:aft") with its three error distributions, plus the time order
// and the normal distribution function the survival metrics share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "objective/loss.h"
#include "config/objective_params.h"

namespace velmarind::objective {

// Row positions 0 .. n - 1 sorted ascending by |label|, magnitudes compared
// as the unsigned bit patterns of the absolute values (a NaN magnitude
// sorts after +inf), ties keeping row order. One stable radix sort of
// (magnitude, row) words, the same on every pool; beyond 2^32 - 1 labels a
// stable merge sort, parallel on a pool of two threads or more.
std::vector<std::size_t> abs_label_order(std::span<const float> labels);

// Negative Cox partial log-likelihood. A label carries the time in its
// absolute value: y > 0 is an event at |y|, y <= 0 a row censored at |y|.
// Rows of equal |y| share one risk set (Breslow).
class Cox final : public Loss {
 public:
  std::string name() const override;
  // One sort by |y| and two passes: the risk-set total (the f32
  // exponentials widened, summed in f64 in time order), then a sequential
  // walk in time order with the f64 exponentials. A censored row met
  // before the first event gets (0, 0).
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // e^x.
  void pred_transform(std::span<float> values) const override;
  void eval_transform(std::span<float> values) const override;
  void probs_to_margins(std::span<float> values) const override;
  void validate_base_score(double base_score) const override;
  void margins_to_probs(std::span<float> values) const override;
  metric::EvalMetric default_metric() const override;
};

namespace aft {

// erf to full double precision by the rational approximations of the
// classic fdlibm routine on |x| < 0.84375, < 1.25, < 1/0.35 and < 6
// (beyond, +-1).
double erf(double x) noexcept;

// The standard error distributions of a log-time model: density, its
// distribution function and the first two derivatives of the density, of a
// standard score z, all in f64.
struct Normal {
  static double pdf(double z) noexcept;
  // (1 + erf(z / sqrt 2)) / 2.
  static double cdf(double z) noexcept;
  static double grad_pdf(double z) noexcept;
  static double hess_pdf(double z) noexcept;
};

struct Logistic {
  static double pdf(double z) noexcept;
  static double cdf(double z) noexcept;
  static double grad_pdf(double z) noexcept;
  static double hess_pdf(double z) noexcept;
};

struct Extreme {
  static double pdf(double z) noexcept;
  static double cdf(double z) noexcept;
  static double grad_pdf(double z) noexcept;
  static double hess_pdf(double z) noexcept;
};

}  // namespace aft

// Refuses a view whose label bounds put a lower bound above its upper
// bound (an empty interval), naming the first such row; a view without
// bounds passes. The AFT loss and the interval metrics share it.
void check_bound_order(const data::MetaInfo& info);

// Accelerated failure time: ln T = margin + sigma Z with Z normal, logistic
// or extreme-value, each row observed as the interval [lower, upper] of its
// label bounds (exact when they are equal, right-censored with an infinite
// upper bound, left-censored with a lower bound <= 0).
class AftLoss final : public Loss {
 public:
  // `scale` is the distribution scale narrowed to f32 (positive, finite).
  AftLoss(float scale, AftDistribution distribution) noexcept : scale_(scale), distribution_(distribution) {}

  float scale() const noexcept { return scale_; }
  AftDistribution distribution() const noexcept { return distribution_; }

  std::string name() const override;
  bool requires_labels() const override;
  // Every row uncensored: the labels are both bounds.
  void gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // The view's label bounds when it has them, else its labels as both.
  void gradient_info(std::span<const float> predictions, const data::MetaInfo& info,
                     std::span<GradPair> out) const override;
  // e^x for predictions; metrics see the raw log-time margins.
  void pred_transform(std::span<float> values) const override;
  void eval_transform(std::span<float> values) const override;
  void probs_to_margins(std::span<float> values) const override;
  void margins_to_probs(std::span<float> values) const override;
  void validate_base_score(double base_score) const override;
  // -ln 2 whatever the data.
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  // Label bounds are required, no upper bound may lie below 0 (the
  // logarithm of a negative time has no value), and none below its lower
  // bound.
  void validate_info(const data::MetaInfo& info) const override;
  // "aft-nloglik" with scale 1.0 (not this loss's scale) and this
  // distribution.
  metric::EvalMetric default_metric() const override;

  // One pair per output pair from margins, bounds and optional weights;
  // rows run in parallel from 8192 pairs on a pool of two threads or more.
  static void dispatch(AftDistribution distribution, std::span<const float> margins, std::span<const float> lower,
                       std::span<const float> upper, Weights weights, float scale, std::span<GradPair> out);

 private:
  float scale_;
  AftDistribution distribution_;
};

// The threshold and piece length of the parallel AFT rows.
inline constexpr std::size_t AFT_PARALLEL_MIN = 8192;
inline constexpr std::size_t AFT_PIECE_ROWS = 4096;

}  // namespace velmarind::objective

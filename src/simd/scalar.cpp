/*
 * Defines the scalar reference kernels: per-cell metric terms evaluated in f64 from f32 inputs,
 * the multi-class log-loss term and its range sum, and the logistic and softmax gradients. The
 * scalar range sums pass a term functor to the weighted_sum template in scalar.h, which checks the
 * arrays once through check_sum_range and accumulates in index order. The gradient kernels check
 * their own arrays and write one GradPair per cell, using the file's floors and cap to bound
 * logarithms, exponent arguments and Hessians.
 */
#include "simd/scalar.h"

#include <cmath>
#include <limits>

#include "error/invariant.h"

namespace velmarind::simd {

namespace {

// The smallest positive normal f32, 2^-126: the floor of the softmax shift.
constexpr float SHIFT_FLOOR = 0x1p-126f;
// The logistic kernel floors p (1 - p) before multiplying by the weight, so a zero weight still
// gives hess 0, while the softmax kernel floors after it, giving 1e-16 for a zero weight.
constexpr float HESS_FLOOR = 1e-16f;
// Caps -m in the logistic kernel: e^88.7 is about 3.3e38, just under the f32 maximum, so the
// exponential stays finite.
constexpr float EXP_CAP = 88.7f;
constexpr float LOG_LOSS_FLOOR = 1e-16f;

bool covers(std::size_t size, std::size_t end) noexcept { return end <= size; }

// Covers labels and weights only; margins, outputs and probabilities are checked by each caller.
void check_rows(std::span<const float> labels, std::optional<std::span<const float>> weights, std::size_t end) {
  VELMARIND_CHECK(covers(labels.size(), end), "fewer labels than rows");
  VELMARIND_CHECK(!weights || covers(weights->size(), end), "fewer weights than rows");
}

}  // namespace

double DistanceSum::operator()(float p, float y) const noexcept {
  // The difference is taken in f64: p = 3 and y = 1 give 2 for Absolute and 4 for Squared.
  const double d = static_cast<double>(p) - static_cast<double>(y);
  return distance == Distance::Absolute ? std::fabs(d) : d * d;
}

double PositiveNloglik::operator()(float p, float y) const noexcept {
  // std::fmax returns the other argument for a NaN, so a NaN prediction becomes 1e-8; for Poisson,
  // p = 2 and y = 1 give 2 - ln 2, about 1.31.
  const double h = std::fmax(static_cast<double>(p), 1e-8);
  const double yd = y;
  return family == PositiveFamily::Poisson ? h - yd * std::log(h) : std::log(h) + yd / h;
}

double TweedieNloglik::operator()(float p, float y) const noexcept {
  const double mu = std::fmax(static_cast<double>(p), 1e-8);
  // At rho = 1 the second term divides by zero: near 1 it is
  // -y / (1 - rho) - y ln mu + O(1 - rho), whose first part does not depend
  // on the prediction. The score keeps the rest, the Poisson form.
  if (rho == 1.0) return mu - static_cast<double>(y) * std::log(mu);
  // With rho = 1.5, mu = 4 and y = 2: a = 2 / 0.5 = 4, b = 2 * 0.5 / -0.5 = -2, term 6.
  const double a = std::pow(mu, 2.0 - rho) / (2.0 - rho);
  const double b = static_cast<double>(y) * std::pow(mu, 1.0 - rho) / (1.0 - rho);
  return a - b;
}

double LogLoss::operator()(float p, float y) const noexcept {
  // The floors are comparisons that let a NaN prediction through: a NaN
  // prediction gives a NaN term rather than a floored one.
  const double yd = y;
  double a = 0.0;
  // A label of exactly 0 adds no first term; with y = 1 and p = 0.25 only a = ln 4, about 1.39,
  // remains.
  if (yd != 0.0) {
    const float floored = p < LOG_LOSS_FLOOR ? LOG_LOSS_FLOOR : p;
    a = -yd * std::log(static_cast<double>(floored));
  }
  const double rest = 1.0 - yd;
  double b = 0.0;
  if (rest != 0.0) {
    const double q = 1.0 - static_cast<double>(p);
    const double floor = LOG_LOSS_FLOOR;
    // p = 1 gives q = 0, floored to about 1e-16, so the term is about 36.8 times (1 - y).
    b = -rest * std::log(q < floor ? floor : q);
  }
  return a + b;
}

double ClassificationError::operator()(float p, float y) const noexcept {
  // p = 0.5 counts as negative, so y = 1 with p = 0.5 is an error.
  return (y > 0.5f) != (p > 0.5f) ? 1.0 : 0.0;
}

double multiclass_term(std::span<const float> probabilities, std::span<const float> labels, std::size_t k,
                       std::size_t r) {
  VELMARIND_CHECK(r < labels.size(), "fewer labels than rows");
  const std::uint64_t c = label_class(labels[r]);
  VELMARIND_CHECK(c < k, "multi-class label outside the classes");
  std::size_t cell = 0;
  VELMARIND_CHECK(!__builtin_mul_overflow(r, k, &cell) && cell + c < probabilities.size(),
                  "fewer probabilities than cells");
  // Probabilities are row-major with k per row: k = 3, r = 2 and class 1 read index 7.
  double q = probabilities[cell + c];
  // A clamp that lets NaN through (neither comparison holds).
  if (q < 1e-15) q = 1e-15;
  if (q > 1.0) q = 1.0;
  return -std::log(q);
}

void check_sum_range(std::span<const float> predictions, std::span<const float> labels, const WeightView& weights,
                     std::size_t end) {
  VELMARIND_CHECK(covers(predictions.size(), end), "fewer predictions than cells");
  VELMARIND_CHECK(covers(labels.size(), end), "fewer labels than cells");
  if (weights.values) {
    // A stride of 0 would make WeightView::at divide by zero.
    VELMARIND_CHECK(weights.stride >= 1, "weight stride must be positive");
    // The last cell, end - 1, needs weight (end - 1) / stride; stride 3 and end 7 need at least 3
    // weights. The end == 0 test keeps end - 1 from wrapping.
    VELMARIND_CHECK(end == 0 || (end - 1) / weights.stride < weights.values->size(), "fewer weights than cells");
  }
}

namespace scalar {

SumPair distance_sum(Distance distance, std::span<const float> predictions, std::span<const float> labels,
                     const WeightView& weights, std::size_t start, std::size_t end) {
  // Inside namespace scalar this call resolves to the index-order scalar::weighted_sum, not the
  // four-lane one.
  return weighted_sum(DistanceSum{distance}, predictions, labels, weights, start, end);
}

SumPair positive_nloglik(PositiveFamily family, std::span<const float> predictions, std::span<const float> labels,
                         const WeightView& weights, std::size_t start, std::size_t end) {
  return weighted_sum(PositiveNloglik{family}, predictions, labels, weights, start, end);
}

SumPair tweedie_nloglik(std::span<const float> predictions, std::span<const float> labels,
                        const WeightView& weights, double rho, std::size_t start, std::size_t end) {
  return weighted_sum(TweedieNloglik{rho}, predictions, labels, weights, start, end);
}

SumPair log_loss(std::span<const float> predictions, std::span<const float> labels, const WeightView& weights,
                 std::size_t start, std::size_t end) {
  return weighted_sum(LogLoss{}, predictions, labels, weights, start, end);
}

SumPair classification_error_sum(std::span<const float> predictions, std::span<const float> labels,
                                 const WeightView& weights, std::size_t start, std::size_t end) {
  return weighted_sum(ClassificationError{}, predictions, labels, weights, start, end);
}

SumPair multiclass_log_loss(std::span<const float> probabilities, std::span<const float> labels,
                            std::optional<std::span<const float>> weights, std::size_t k, std::size_t start,
                            std::size_t end) {
  SumPair acc;
  if (start >= end) return acc;
  check_rows(labels, weights, end);
  for (std::size_t r = start; r < end; ++r) {
    const double term = multiclass_term(probabilities, labels, k, r);
    if (weights) {
      const double w = (*weights)[r];
      acc.sum += term * w;
      acc.weight += w;
    } else {
      acc.sum += term;
      acc.weight += 1.0;
    }
  }
  return acc;
}

void logistic_gradient(std::span<const float> margins, std::span<const float> labels,
                       std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t start,
                       std::size_t end, float scale_pos_weight) {
  if (start >= end) return;
  VELMARIND_CHECK(covers(margins.size(), end), "fewer margins than rows");
  VELMARIND_CHECK(covers(out.size(), end), "fewer output pairs than rows");
  check_rows(labels, weights, end);
  for (std::size_t i = start; i < end; ++i) {
    const float m = margins[i];
    const float y = labels[i];
    float w = weights ? (*weights)[i] : 1.0f;
    if (y == 1.0f) w *= scale_pos_weight;
    // std::fmin ignores a NaN, so a NaN margin takes the cap; m = 0 gives p = 0.5, grad (0.5 - y)
    // w', hess 0.25 w'.
    const float p = 1.0f / (1.0f + std::exp(std::fmin(-m, EXP_CAP)));
    out[i] = GradPair{(p - y) * w, std::fmax(p * (1.0f - p), HESS_FLOOR) * w};
  }
}

}  // namespace scalar

void softmax_gradient_rows_scalar(std::span<const float> margins, std::span<const float> labels,
                                  std::optional<std::span<const float>> weights, std::span<GradPair> out,
                                  std::size_t start, std::size_t end, std::size_t k) {
  if (start >= end) return;
  std::size_t cells = 0;
  // Checking end * k once also covers every r * k below, since r < end.
  VELMARIND_CHECK(!__builtin_mul_overflow(end, k, &cells), "softmax cell count overflows");
  VELMARIND_CHECK(covers(margins.size(), cells), "fewer margins than cells");
  VELMARIND_CHECK(covers(out.size(), cells), "fewer output pairs than cells");
  check_rows(labels, weights, end);
  for (std::size_t r = start; r < end; ++r) {
    const float* m = margins.data() + r * k;
    GradPair* o = out.data() + r * k;
    const float w = weights ? (*weights)[r] : 1.0f;
    const std::uint64_t c = label_class(labels[r]);

    // std::fmax skips NaN margins; a row whose margins are all far below zero can underflow every
    // exponential against this floor.
    float s = SHIFT_FLOOR;
    for (std::size_t j = 0; j < k; ++j) s = std::fmax(s, m[j]);
    auto exp_sum = [&] {
      double sum = 0.0;
      // Each f32 exponential is widened and summed in f64, and the total is rounded back to f32.
      for (std::size_t j = 0; j < k; ++j) sum += static_cast<double>(std::exp(m[j] - s));
      return static_cast<float>(sum);
    };
    float sum = exp_sum();
    if (sum == 0.0f) {
      // Every exponential underflowed: the floored shift sits far above
      // the row. Its own maximum brings one exponential to 1.
      s = -std::numeric_limits<float>::infinity();
      for (std::size_t j = 0; j < k; ++j) s = std::fmax(s, m[j]);
      sum = exp_sum();
    }
    for (std::size_t j = 0; j < k; ++j) {
      const float p = std::exp(m[j] - s) / sum;
      const float g = j == c ? (p - 1.0f) * w : p * w;
      // With k = 2, p = 0.5 and w = 1, hess is 0.5.
      o[j] = GradPair{g, std::fmax(((p + p) * (1.0f - p)) * w, HESS_FLOOR)};
    }
  }
}

}  // namespace velmarind::simd

// The scalar numeric kernels: the reference definition of every per-cell
// formula of the element-wise objectives and metrics, with its clamps and
// floors. The four-lane forms (simd/gradient.h, simd/sums.h) fall back to
// these for short inputs, for the cells that fill no group of four and for
// groups whose values leave the range of the fast exponential.
//
// Every kernel works on a half-open range [start, end) of cells (rows for
// the softmax kernel), so a parallel caller can hand each chunk to it. The
// arrays must reach the end of the range; a shorter array is an internal
// invariant failure, checked once per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "data/grad_pair.h"

namespace velmarind::simd {

using data::GradPair;

// Optional per-row weights shared by `stride` consecutive cells: cell i has
// weight values[i] when stride is 1, else values[i / stride]. Without
// values every cell has weight 1.
struct WeightView {
  std::optional<std::span<const float>> values;
  std::size_t stride = 1;

  float at(std::size_t i) const noexcept { return stride == 1 ? (*values)[i] : (*values)[i / stride]; }
};

// (sum of weight * term, sum of weights), both accumulated in f64 in index
// order from 0; without weights the second sum counts the cells.
struct SumPair {
  double sum = 0.0;
  double weight = 0.0;
  friend bool operator==(const SumPair&, const SumPair&) = default;
};

// The per-cell terms of the weighted metric sums. p is the prediction and y
// the label, both f32; the terms are computed in f64.
enum class Distance : std::uint8_t { Absolute, Squared };
enum class PositiveFamily : std::uint8_t { Poisson, Gamma };

// abs(p - y) or (p - y)^2.
struct DistanceSum {
  Distance distance = Distance::Squared;
  double operator()(float p, float y) const noexcept;
};

// h - y ln h (Poisson) or ln h + y / h (gamma), h = max(p, 1e-8) with a NaN
// prediction read as missing.
struct PositiveNloglik {
  PositiveFamily family = PositiveFamily::Poisson;
  double operator()(float p, float y) const noexcept;
};

// mu^(2-rho) / (2-rho) - y mu^(1-rho) / (1-rho), mu = max(p, 1e-8); at
// rho = 1 its limit mu - y ln mu (less the constant that diverges there).
struct TweedieNloglik {
  double rho = 1.5;
  double operator()(float p, float y) const noexcept;
};

// Binary cross-entropy with both logarithms floored at 1e-16 (f32); a
// factor whose label multiplier is exactly 0 is skipped, and a NaN
// prediction gives NaN.
struct LogLoss {
  double operator()(float p, float y) const noexcept;
};

// 1 when (y > 0.5) differs from (p > 0.5), compared in f32.
struct ClassificationError {
  double operator()(float p, float y) const noexcept;
};

// The class a softmax label names: the label truncated toward zero, a
// negative or NaN label reading as class 0 and a huge one saturating.
inline std::uint64_t label_class(float y) noexcept {
  if (!(y > 0.0f)) return 0;
  if (y >= 0x1p64f) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(y);
}

namespace scalar {

// The weighted sum of `term` over cells [start, end) in index order.
template <class Term>
SumPair weighted_sum(const Term& term, std::span<const float> predictions, std::span<const float> labels,
                     const WeightView& weights, std::size_t start, std::size_t end);

SumPair distance_sum(Distance distance, std::span<const float> predictions, std::span<const float> labels,
                     const WeightView& weights, std::size_t start, std::size_t end);
SumPair positive_nloglik(PositiveFamily family, std::span<const float> predictions, std::span<const float> labels,
                         const WeightView& weights, std::size_t start, std::size_t end);
SumPair tweedie_nloglik(std::span<const float> predictions, std::span<const float> labels,
                        const WeightView& weights, double rho, std::size_t start, std::size_t end);
SumPair log_loss(std::span<const float> predictions, std::span<const float> labels, const WeightView& weights,
                 std::size_t start, std::size_t end);
SumPair classification_error_sum(std::span<const float> predictions, std::span<const float> labels,
                                 const WeightView& weights, std::size_t start, std::size_t end);

// -ln(clamp(q, 1e-15, 1)) of the true class's probability over rows
// [start, end); a NaN probability passes the clamp. Labels must name
// classes below k (the caller checks them).
SumPair multiclass_log_loss(std::span<const float> probabilities, std::span<const float> labels,
                            std::optional<std::span<const float>> weights, std::size_t k, std::size_t start,
                            std::size_t end);

// Logistic gradient of rows [start, end): p = 1 / (1 + e^min(-m, 88.7)),
// grad = (p - y) w', hess = max(p (1 - p), 1e-16) w', w' = w *
// scale_pos_weight for a label of exactly 1.
void logistic_gradient(std::span<const float> margins, std::span<const float> labels,
                       std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t start,
                       std::size_t end, float scale_pos_weight);

}  // namespace scalar

// Softmax gradient of rows [start, end) with k margins per row, in its
// careful form: the shift is the largest margin folded from 2^-126 (NaN
// margins skipped), the exponential sum is taken in f64, and each
// probability divides a recomputed exponential by the sum. A row whose
// exponentials all underflow (sum 0) is shifted by its true maximum
// instead, so it gets finite probabilities rather than 0/0.
void softmax_gradient_rows_scalar(std::span<const float> margins, std::span<const float> labels,
                                  std::optional<std::span<const float>> weights, std::span<GradPair> out,
                                  std::size_t start, std::size_t end, std::size_t k);

// The multi-class log-loss term of row r: -ln(clamp(q, 1e-15, 1)) of the
// probability of its label's class. Checks that the cell exists.
double multiclass_term(std::span<const float> probabilities, std::span<const float> labels, std::size_t k,
                       std::size_t r);

// Checks that weighted metric inputs reach `end` (an internal invariant).
void check_sum_range(std::span<const float> predictions, std::span<const float> labels, const WeightView& weights,
                     std::size_t end);

template <class Term>
SumPair scalar::weighted_sum(const Term& term, std::span<const float> predictions, std::span<const float> labels,
                             const WeightView& weights, std::size_t start, std::size_t end) {
  SumPair acc;
  if (start >= end) return acc;
  check_sum_range(predictions, labels, weights, end);
  if (!weights.values) {
    for (std::size_t i = start; i < end; ++i) {
      acc.sum += term(predictions[i], labels[i]);
      acc.weight += 1.0;
    }
    return acc;
  }
  for (std::size_t i = start; i < end; ++i) {
    const double w = weights.at(i);
    acc.sum += term(predictions[i], labels[i]) * w;
    acc.weight += w;
  }
  return acc;
}

}  // namespace velmarind::simd

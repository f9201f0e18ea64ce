// The four-lane forms of the weighted metric sums. A range of fewer than 16
// cells goes through the scalar kernel whole. A longer one accumulates its
// first 4 * floor(n / 4) cells in four f64 lanes (cell start + i in lane
// i mod 4, the weight multiplied, not fused, before each addition), adds
// the lanes as (l0 + l1) + (l2 + l3), then adds the scalar kernel's pair of
// the remaining cells. The totals equal the scalar ones up to the rounding
// of that order; the lanes are independent, so a compiler may map them onto
// vector registers without changing a bit.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "simd/scalar.h"

namespace velmarind::simd {

inline constexpr std::size_t MIN_LANE_SUM_CELLS = 16;

namespace detail {

inline SumPair combine_lanes(const double (&sum)[4], const double (&weight)[4], const SumPair& tail) noexcept {
  SumPair acc{(sum[0] + sum[1]) + (sum[2] + sum[3]), (weight[0] + weight[1]) + (weight[2] + weight[3])};
  acc.sum += tail.sum;
  acc.weight += tail.weight;
  return acc;
}

}  // namespace detail

template <class Term>
SumPair weighted_sum(const Term& term, std::span<const float> predictions, std::span<const float> labels,
                     const WeightView& weights, std::size_t start, std::size_t end) {
  if (start >= end || end - start < MIN_LANE_SUM_CELLS) {
    return scalar::weighted_sum(term, predictions, labels, weights, start, end);
  }
  check_sum_range(predictions, labels, weights, end);
  const std::size_t full = start + (end - start) / 4 * 4;
  double sum[4] = {0.0, 0.0, 0.0, 0.0};
  double weight[4] = {0.0, 0.0, 0.0, 0.0};
  if (weights.values) {
    for (std::size_t i = start; i < full; i += 4) {
      for (std::size_t l = 0; l < 4; ++l) {
        const double w = weights.at(i + l);
        sum[l] += term(predictions[i + l], labels[i + l]) * w;
        weight[l] += w;
      }
    }
  } else {
    for (std::size_t i = start; i < full; i += 4) {
      for (std::size_t l = 0; l < 4; ++l) {
        sum[l] += term(predictions[i + l], labels[i + l]);
        weight[l] += 1.0;
      }
    }
  }
  return detail::combine_lanes(sum, weight, scalar::weighted_sum(term, predictions, labels, weights, full, end));
}

inline SumPair distance_sum(Distance distance, std::span<const float> predictions, std::span<const float> labels,
                            const WeightView& weights, std::size_t start, std::size_t end) {
  return weighted_sum(DistanceSum{distance}, predictions, labels, weights, start, end);
}

inline SumPair positive_nloglik(PositiveFamily family, std::span<const float> predictions,
                                std::span<const float> labels, const WeightView& weights, std::size_t start,
                                std::size_t end) {
  return weighted_sum(PositiveNloglik{family}, predictions, labels, weights, start, end);
}

inline SumPair tweedie_nloglik(std::span<const float> predictions, std::span<const float> labels,
                               const WeightView& weights, double rho, std::size_t start, std::size_t end) {
  return weighted_sum(TweedieNloglik{rho}, predictions, labels, weights, start, end);
}

inline SumPair log_loss(std::span<const float> predictions, std::span<const float> labels,
                        const WeightView& weights, std::size_t start, std::size_t end) {
  return weighted_sum(LogLoss{}, predictions, labels, weights, start, end);
}

inline SumPair classification_error_sum(std::span<const float> predictions, std::span<const float> labels,
                                        const WeightView& weights, std::size_t start, std::size_t end) {
  return weighted_sum(ClassificationError{}, predictions, labels, weights, start, end);
}

// The four-lane form of scalar::multiclass_log_loss, lanes over rows.
SumPair multiclass_log_loss(std::span<const float> probabilities, std::span<const float> labels,
                            std::optional<std::span<const float>> weights, std::size_t k, std::size_t start,
                            std::size_t end);

}  // namespace velmarind::simd

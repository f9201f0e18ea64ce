/*
 * Computes the weighted multi-class log-loss in four f64 lanes. Ranges shorter than
 * MIN_LANE_SUM_CELLS take the scalar kernel whole. Otherwise row start + i of each full group goes
 * to lane i mod 4, and combine_lanes adds the lanes pairwise, then the scalar pair of the leftover
 * rows.
 */
#include "simd/sums.h"

#include "error/invariant.h"

namespace velmarind::simd {

SumPair multiclass_log_loss(std::span<const float> probabilities, std::span<const float> labels,
                            std::optional<std::span<const float>> weights, std::size_t k, std::size_t start,
                            std::size_t end) {
  if (start >= end || end - start < MIN_LANE_SUM_CELLS) {
    return scalar::multiclass_log_loss(probabilities, labels, weights, k, start, end);
  }
  // Only weights are checked here; multiclass_term checks labels and probabilities row by row.
  VELMARIND_CHECK(!weights || end <= weights->size(), "fewer weights than rows");
  const std::size_t full = start + (end - start) / 4 * 4;
  double sum[4] = {0.0, 0.0, 0.0, 0.0};
  double weight[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t r = start; r < full; r += 4) {
    for (std::size_t l = 0; l < 4; ++l) {
      const double term = multiclass_term(probabilities, labels, k, r + l);
      if (weights) {
        const double w = (*weights)[r + l];
        sum[l] += term * w;
        weight[l] += w;
      } else {
        sum[l] += term;
        weight[l] += 1.0;
      }
    }
  }
  return detail::combine_lanes(sum, weight,
                               scalar::multiclass_log_loss(probabilities, labels, weights, k, full, end));
}

}  // namespace velmarind::simd

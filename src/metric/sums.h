// What the element-wise metrics add to the shared numeric kernels
// (simd/scalar.h, simd/sums.h): the weight view of the metric interface and
// the log-loss term of the metrics.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "simd/scalar.h"

namespace velmarind::metric {

// A borrowed weight view: cell i weighs weights[i / cells_per_weight], so
// row weights serve a row-major label matrix of cells_per_weight columns.
struct CellWeights {
  std::span<const float> weights;
  std::size_t cells_per_weight = 1;
};

// (sum of weight x term, sum of weights).
using Sums = simd::SumPair;

namespace sums {

// 1e-16 as f32: the floor of the log-loss logarithms.
inline constexpr float LOG_LOSS_EPS = 1e-16f;

// The weight view of the shared kernels.
inline simd::WeightView kernel_weights(const CellWeights* weights) noexcept {
  if (!weights) return {};
  return {weights->weights, weights->cells_per_weight};
}

// The log-loss term: a factor whose label multiplier is exactly 0 is
// skipped, so a label of exactly 0 or 1 never turns an infinite logarithm
// into NaN, and a NaN prediction gives NaN (the floors are taken with a
// comparison that lets NaN through).
struct LogLossTerm {
  double operator()(float p, float y) const noexcept {
    const double yd = static_cast<double>(y);
    double a = 0.0;
    if (yd != 0.0) {
      const float m = p < LOG_LOSS_EPS ? LOG_LOSS_EPS : p;
      a = -yd * std::log(static_cast<double>(m));
    }
    double b = 0.0;
    const double ny = 1.0 - yd;
    if (ny != 0.0) {
      const double q = 1.0 - static_cast<double>(p);
      const double eps = static_cast<double>(LOG_LOSS_EPS);
      b = -ny * std::log(q < eps ? eps : q);
    }
    return a + b;
  }
};

}  // namespace sums
}  // namespace velmarind::metric

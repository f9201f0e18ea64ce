// What the element-wise and multiclass metrics add to the shared numeric
// kernels (simd/scalar.h): the weight view of the metric interface, the
// log-loss term of the metrics, and the four-lane sums.
//
// A sum returns (sum of weight x term, sum of weights) in f64. The scalar
// kernels walk their range in index order and are the reference form of
// every per-cell formula. The four-lane sums (`lane_sum`) keep four running
// f64 sums, cell i in lane i mod 4, take logarithms and powers with the
// four-lane forms below, and differ from the scalar sums only by rounding.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "simd/scalar.h"

namespace velmarind::metric {

// A borrowed weight view: cell i weighs weights[i / cells_per_weight], so
// row weights serve a row-major label matrix of cells_per_weight columns.
struct CellWeights {
  std::span<const float> weights;
  std::size_t cells_per_weight = 1;

  float at(std::size_t cell) const noexcept {
    return weights[cells_per_weight == 1 ? cell : cell / cells_per_weight];
  }
};

// (sum of weight x term, sum of weights).
using Sums = simd::SumPair;

namespace sums {

// Inputs of fewer cells (rows) than this take the scalar sums whole.
inline constexpr std::size_t LANE_MIN = 16;

// 1e-16 as f32: the floor of the log-loss logarithms.
inline constexpr float LOG_LOSS_EPS = 1e-16f;

// The weight view of the shared kernels.
inline simd::WeightView kernel_weights(const CellWeights* weights) noexcept {
  if (!weights) return {};
  return {weights->weights, weights->cells_per_weight};
}

// max(p, 1e-8) in f64, a NaN prediction reading as 1e-8.
inline double floored_mean(float p) noexcept {
  const double h = static_cast<double>(p);
  return h > 1e-8 ? h : 1e-8;
}

// The log-loss term with logarithm `ln`: a factor whose label multiplier is
// exactly 0 is skipped, and a NaN prediction gives NaN.
template <class Ln>
double log_loss_term(float p, float y, Ln&& ln) noexcept {
  const double yd = static_cast<double>(y);
  double a = 0.0;
  if (yd != 0.0) {
    const float m = p < LOG_LOSS_EPS ? LOG_LOSS_EPS : p;  // NaN stays NaN
    a = -yd * ln(static_cast<double>(m));
  }
  double b = 0.0;
  const double ny = 1.0 - yd;
  if (ny != 0.0) {
    const double q = 1.0 - static_cast<double>(p);
    const double eps = static_cast<double>(LOG_LOSS_EPS);
    b = -ny * ln(q < eps ? eps : q);
  }
  return a + b;
}

// The scalar log-loss term, for the shared weighted-sum kernel.
struct LogLossTerm {
  double operator()(float p, float y) const noexcept {
    return log_loss_term(p, y, [](double x) { return std::log(x); });
  }
};

// Four-lane forms of the logarithm and the exponential, for finite
// positive arguments of the logarithm and arguments of the exponential
// whose power of two stays in the normal range.
namespace lanes {

inline constexpr double LN2_HI = 0.693145751953125;
inline constexpr double LN2_LO = 1.4286068203094173e-6;

inline double log(double x) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  std::int64_t e = static_cast<std::int64_t>((bits >> 52) & 0x7FF) - 1023;
  double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
  if (m > 1.4142135623730951) {
    m *= 0.5;
    e += 1;
  }
  const double s = (m - 1.0) / (m + 1.0);
  const double z = s * s;
  double p = 1.0 / 15.0;
  p = p * z + 1.0 / 13.0;
  p = p * z + 1.0 / 11.0;
  p = p * z + 1.0 / 9.0;
  p = p * z + 1.0 / 7.0;
  p = p * z + 1.0 / 5.0;
  p = p * z + 1.0 / 3.0;
  p = p * z + 1.0;
  const double ed = static_cast<double>(e);
  return (2.0 * s * p + ed * LN2_LO) + ed * LN2_HI;
}

inline double exp(double x) noexcept {
  const double k = std::nearbyint(x * 1.4426950408889634);
  const double r = (x - k * LN2_HI) - k * LN2_LO;
  // Taylor polynomial of degree 12, by Horner's rule.
  constexpr double C[13] = {1.0,
                            1.0,
                            1.0 / 2.0,
                            1.0 / 6.0,
                            1.0 / 24.0,
                            1.0 / 120.0,
                            1.0 / 720.0,
                            1.0 / 5040.0,
                            1.0 / 40320.0,
                            1.0 / 362880.0,
                            1.0 / 3628800.0,
                            1.0 / 39916800.0,
                            1.0 / 479001600.0};
  double p = C[12];
  for (int i = 11; i >= 0; --i) p = p * r + C[i];
  const auto biased = static_cast<std::uint64_t>(static_cast<std::int64_t>(k) + 1023);
  return p * std::bit_cast<double>(biased << 52);
}

}  // namespace lanes

// A four-lane sum over n cells. `group(i, t)` fills the terms of the cells
// i .. i + 3 and returns false when the group must take the scalar sum
// instead; `scalar(start, end)` is the scalar sum of a range. Inputs of
// fewer than LANE_MIN cells go to `scalar` whole; the cells that do not
// fill a group, and refused groups, are added after the lanes. Without
// weights the weight sum is the cell count.
template <class Group, class Scalar, class Weight>
Sums lane_sum(std::size_t n, bool weighted, Weight&& weight_of, Group&& group, Scalar&& scalar) {
  if (n < LANE_MIN) return scalar(std::size_t{0}, n);
  const std::size_t body = n - n % 4;
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  double w[4] = {0.0, 0.0, 0.0, 0.0};
  Sums side;
  for (std::size_t i = 0; i < body; i += 4) {
    double t[4];
    if (!group(i, t)) {
      const Sums g = scalar(i, i + 4);
      side.sum += g.sum;
      side.weight += g.weight;
      continue;
    }
    if (weighted) {
      for (std::size_t l = 0; l < 4; ++l) {
        const double wl = static_cast<double>(weight_of(i + l));
        s[l] += t[l] * wl;
        w[l] += wl;
      }
    } else {
      for (std::size_t l = 0; l < 4; ++l) s[l] += t[l];
    }
  }
  const Sums tail = scalar(body, n);
  side.sum += tail.sum;
  side.weight += tail.weight;
  Sums total;
  total.sum = ((s[0] + s[2]) + (s[1] + s[3])) + side.sum;
  total.weight = weighted ? ((w[0] + w[2]) + (w[1] + w[3])) + side.weight : static_cast<double>(n);
  return total;
}

}  // namespace sums
}  // namespace velmarind::metric

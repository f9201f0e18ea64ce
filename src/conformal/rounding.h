// Directed rounding of conformal scores and bounds. Labels and predictions
// are f32; a score is formed in f64 from their widened values and rounded
// toward +inf, and a bound is narrowed to f32 away from the interval's
// inside, so rounding can only widen an interval, never shrink it.
#pragma once

#include <cmath>
#include <limits>

namespace velmarind::conformal {

// a - b in f64, stepped to the next larger f64 when the round-to-nearest
// difference lies below the exact one (its TwoSum error is positive). A NaN
// or +inf difference is kept.
inline double sub_round_up(double a, double b) noexcept {
  const double s = a - b;
  const double nb = -b;
  const double bb = s - a;
  const double err = (a - (s - bb)) + (nb - bb);
  if (err > 0.0 && !std::isnan(s) && s != std::numeric_limits<double>::infinity()) {
    return std::nextafter(s, std::numeric_limits<double>::infinity());
  }
  return s;
}

// The larger of two scores; a NaN operand gives the other one.
inline double max_score(double a, double b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

// |y - prediction| rounded up.
inline double absolute_residual(float y, float prediction) noexcept {
  return max_score(sub_round_up(y, prediction), sub_round_up(prediction, y));
}

// How far y lies outside the band [lo, hi], rounded up; negative inside.
inline double band_excess(float lo, float hi, float y) noexcept {
  return max_score(sub_round_up(lo, y), sub_round_up(y, hi));
}

// The largest f32 at or below x (an f32 lower bound). A finite x below the
// f32 range gives -inf; +/-0 steps to -2^-149 only when x lies below it.
inline float f32_round_down(double x) noexcept {
  const float s = static_cast<float>(x);
  if (x < static_cast<double>(s) && !std::isnan(s) && s != -std::numeric_limits<float>::infinity()) {
    return std::nextafter(s, -std::numeric_limits<float>::infinity());
  }
  return s;
}

// The smallest f32 at or above x (an f32 upper bound), the mirror image of
// `f32_round_down`.
inline float f32_round_up(double x) noexcept {
  const float s = static_cast<float>(x);
  if (x > static_cast<double>(s) && !std::isnan(s) && s != std::numeric_limits<float>::infinity()) {
    return std::nextafter(s, std::numeric_limits<float>::infinity());
  }
  return s;
}

}  // namespace velmarind::conformal

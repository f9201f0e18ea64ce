// The lane formulas of the log-link gradients, written out for one lane in
// plain code: the portable form of their vector paths and the reference the
// hardware paths equal bit for bit. Each takes the row's margin m, label y
// and weight w; the caller has checked the range test first.
#pragma once

#include <cmath>

#include "simd/lanes.h"

namespace velmarind::simd::lanes {

struct PairLane {
  float grad;
  float hess;
};

// Poisson: grad w (e^m - y), hess w e^(m + delta), m + delta added in f32.
inline bool poisson_in_range(float m, float delta) noexcept {
  return std::fabs(m) <= EXP_RANGE && std::fabs(m + delta) <= EXP_RANGE;
}

inline PairLane poisson_lane(float m, float y, float w, float delta) noexcept {
  const float e = exp_lane(m);
  const float ed = exp_lane(m + delta);
  return {w * (e - y), w * ed};
}

// Gamma: v = w scaled for a label of exactly 1, t = y e^-m, grad v (1 - t),
// hess v t.
inline bool gamma_in_range(float m) noexcept { return std::fabs(m) <= EXP_RANGE; }

inline PairLane gamma_lane(float m, float y, float w, float scale_pos_weight) noexcept {
  const float v = y == 1.0f ? w * scale_pos_weight : w;
  const float t = y * exp_lane(-m);
  return {v * (1.0f - t), v * t};
}

// Tweedie with u = 1 - rho and v = 2 - rho (f32, formed once by the
// caller): a = e^(u m), b = e^(v m), grad w (b - y a), hess w (v b - u (y
// a)). The range test bounds the two f32 products.
inline bool tweedie_in_range(float m, float u, float v) noexcept {
  return std::fabs(u * m) <= EXP_RANGE && std::fabs(v * m) <= EXP_RANGE;
}

inline PairLane tweedie_lane(float m, float y, float w, float u, float v) noexcept {
  const float a = exp_lane(u * m);
  const float b = exp_lane(v * m);
  const float ya = y * a;
  return {w * (b - ya), w * (v * b - u * ya)};
}

}  // namespace velmarind::simd::lanes

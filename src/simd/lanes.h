// The four-lane formulas written out lane by lane in plain code: the
// portable form of every vector path and the reference that each hardware
// path must equal bit for bit. Fused steps go through std::fma, which is
// correctly rounded whether or not the CPU has a fused multiply-add, so
// these results never depend on the build flags or the machine.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace velmarind::simd::lanes {

// Constants of the polynomial exponential.
inline constexpr float EXP_RANGE = 80.0f;
inline constexpr float LOG2E = 1.44269502f;           // 0x3fb8aa3b
inline constexpr float LN2_HI = 0.693359375f;         // 0x3f318000
inline constexpr float LN2_LO = 2.12194442e-4f;       // 0x395e8083, added back
inline constexpr float EXP_C2 = 0.5f;                 // 0x3f000000
inline constexpr float EXP_C3 = 0.166666672f;         // 0x3e2aaaab
inline constexpr float EXP_C4 = 0.0416666679f;        // 0x3d2aaaab
inline constexpr float EXP_C5 = 0.00833333377f;       // 0x3c088889
inline constexpr float EXP_C6 = 0.00138888892f;       // 0x3ab60b61
inline constexpr float EXP_C7 = 1.98412701e-4f;       // 0x39500d01
inline constexpr std::uint32_t ONE_BITS = 0x3f800000u;

inline constexpr float HESS_FLOOR = 1e-16f;
inline constexpr float SHIFT_FLOOR = 0x1p-126f;

// e^r for |r| <= 80: r = n ln2 + f with n = round(r log2 e) (ties to even),
// a degree-7 polynomial in f, scaled by 2^n built from its bits. |n| <= 115
// keeps 2^n normal.
inline float exp_lane(float r) noexcept {
  const float t = r * LOG2E;
  const auto n = static_cast<std::int32_t>(std::nearbyint(t));
  const float nf = static_cast<float>(n);
  float f = std::fma(-nf, LN2_HI, r);
  f = std::fma(nf, LN2_LO, f);
  const float s = f * f;
  const float q = s * s;
  const float a = std::fma(s, std::fma(f, EXP_C3, EXP_C2), f + 1.0f);
  const float b = std::fma(s, std::fma(f, EXP_C7, EXP_C6), std::fma(f, EXP_C5, EXP_C4));
  const float p = std::fma(q, b, a);
  const std::uint32_t bits = ONE_BITS + (static_cast<std::uint32_t>(n) << 23);
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// The logistic lane: e = e^-|m|, p = (m >= 0 ? 1 : e) / (e + 1), v = w
// scaled for a label of exactly 1; grad = (p - y) v, hess = max(p (1 - p),
// 1e-16) v. The caller has checked |m| <= 80.
struct LogisticLane {
  float grad;
  float hess;
};

inline LogisticLane logistic_lane(float m, float y, float w, float scale_pos_weight) noexcept {
  const float e = exp_lane(-std::fabs(m));
  const float p = (m >= 0.0f ? 1.0f : e) / (e + 1.0f);
  const float v = y == 1.0f ? w * scale_pos_weight : w;
  return {(p - y) * v, std::fmax(p * (1.0f - p), HESS_FLOOR) * v};
}

// Whether the logistic lanes may take row margin m.
inline bool logistic_in_range(float m) noexcept { return std::fabs(m) <= EXP_RANGE; }

// The softmax statistics of one class from its probability-to-be: p = e *
// inv_sum, grad = (p - 1) w for the label's class and p w otherwise, hess =
// max(2 p (1 - p) w, 1e-16).
inline void softmax_cell(float e, float inv_sum, float w, bool is_label, float& grad,
                         float& hess) noexcept {
  const float p = e * inv_sum;
  grad = is_label ? (p - 1.0f) * w : p * w;
  hess = std::fmax(((p + p) * (1.0f - p)) * w, HESS_FLOOR);
}

}  // namespace velmarind::simd::lanes

// The four-lane formulas written out lane by lane in plain code: the
// portable form of every vector path and the reference that each hardware
// path must equal bit for bit. Fused steps have std::fma's single rounding
// (through `fma_f32` below), so these results never depend on the build
// flags or on whether the machine has a fused multiply-add.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace velmarind::simd::lanes {

// Constants of the polynomial exponential.
inline constexpr float EXP_RANGE = 80.0f;
inline constexpr float LOG2E = 1.44269502f;      // 0x3fb8aa3b
inline constexpr float LN2_HI = 0.693359375f;    // 0x3f318000
inline constexpr float LN2_LO = 2.12194442e-4f;  // 0x395e8083, added back
inline constexpr float EXP_C2 = 0.5f;            // 0x3f000000
inline constexpr float EXP_C3 = 0.166666672f;    // 0x3e2aaaab
inline constexpr float EXP_C4 = 0.0416666679f;   // 0x3d2aaaab
inline constexpr float EXP_C5 = 0.00833333377f;  // 0x3c088889
inline constexpr float EXP_C6 = 0.00138888892f;  // 0x3ab60b61
inline constexpr float EXP_C7 = 1.98412701e-4f;  // 0x39500d01
inline constexpr std::uint32_t ONE_BITS = 0x3f800000u;

inline constexpr float HESS_FLOOR = 1e-16f;
inline constexpr float SHIFT_FLOOR = 0x1p-126f;

// a * b + c with one rounding, as std::fma gives it, for finite operands
// whose result does not overflow; inline, with no library call. Where the
// build target has a fused instruction (FP_FAST_FMAF: every aarch64) that
// is std::fma itself; elsewhere it is emulated in f64: the product
// of two floats is exact in f64; the f64 sum is made round-to-odd from its
// exact error (TwoSum), and f64 carries more than twice the precision of
// f32 plus two bits, so rounding that value to f32 rounds the exact result
// once.
inline float fma_f32(float a, float b, float c) noexcept {
#if defined(FP_FAST_FMAF)
  return std::fma(a, b, c);  // the target's own fused instruction
#else
  const double p = static_cast<double>(a) * static_cast<double>(b);
  const double cd = c;
  const double s = p + cd;
  const double t = s - p;
  const double e = (p - (s - t)) + (cd - t);
  // To the odd neighbour on the side of the exact value when inexact and
  // even: one unit more magnitude when the error points away from zero,
  // one less otherwise. Branch-free: the error's sign is data, not a
  // pattern a predictor learns.
  const auto bits = std::bit_cast<std::uint64_t>(s);
  const std::uint64_t adjust = static_cast<std::uint64_t>(e != 0.0) & ~bits & 1u;
  const std::uint64_t away = static_cast<std::uint64_t>((e > 0.0) == (s > 0.0));
  const std::uint64_t odd = bits + adjust * (2 * away - 1);
  return static_cast<float>(std::bit_cast<double>(odd));
#endif
}

// x rounded to the nearest integer, ties to even, for |x| < 2^22 (in the
// default rounding mode, like the hardware conversion).
inline float round_even(float x) noexcept {
  constexpr float MAGIC = 0x1.8p23f;
  return (x + MAGIC) - MAGIC;
}

// e^r for |r| <= 80: r = n ln2 + f with n = round(r log2 e) (ties to even),
// a degree-7 polynomial in f, scaled by 2^n built from its bits. |n| <= 115
// keeps 2^n normal.
inline float exp_lane(float r) noexcept {
  const float nf = round_even(r * LOG2E);
  // |nf| <= 116 for the arguments the callers pass; the clamp only keeps
  // the conversion defined for any other (NaN included).
  float bounded = nf > 127.0f ? 127.0f : nf;
  if (!(bounded >= -127.0f)) bounded = -127.0f;
  const auto n = static_cast<std::int32_t>(bounded);
  float f = fma_f32(-nf, LN2_HI, r);
  f = fma_f32(nf, LN2_LO, f);
  const float s = f * f;
  const float q = s * s;
  const float a = fma_f32(s, fma_f32(f, EXP_C3, EXP_C2), f + 1.0f);
  const float b = fma_f32(s, fma_f32(f, EXP_C7, EXP_C6), fma_f32(f, EXP_C5, EXP_C4));
  const float p = fma_f32(q, b, a);
  const auto scale = std::bit_cast<float>(ONE_BITS + (static_cast<std::uint32_t>(n) << 23));
  return p * scale;
}

// max(x, floor) for a floor that is not NaN, a NaN x giving the floor:
// std::fmax's result, without its library call.
inline float floored(float x, float floor) noexcept { return x > floor ? x : floor; }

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
  return {(p - y) * v, floored(p * (1.0f - p), HESS_FLOOR) * v};
}

// Whether the logistic lanes may take row margin m.
inline bool logistic_in_range(float m) noexcept { return std::fabs(m) <= EXP_RANGE; }

// The softmax statistics of one class from its exponential e and the
// reciprocal of the row's sum: p = e * inv_sum, grad = (p - 1) w for the
// label's class and p w otherwise, hess = max(2 p (1 - p) w, 1e-16).
inline void softmax_cell(float e, float inv_sum, float w, bool is_label, float& grad, float& hess) noexcept {
  const float p = e * inv_sum;
  grad = is_label ? (p - 1.0f) * w : p * w;
  hess = floored(((p + p) * (1.0f - p)) * w, HESS_FLOOR);
}

}  // namespace velmarind::simd::lanes

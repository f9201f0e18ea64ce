// Only the functions of this file carry the AVX2/FMA target, with the
// exponential of simd/x86_exp.h (internal linkage); nothing they share with
// other units is compiled for it.
#include "simd/x86_log_link.h"

#include "simd/log_link.h"

#if defined(__x86_64__)
#include "simd/x86_exp.h"
#endif

namespace velmarind::simd::x86 {

#if defined(__x86_64__)

namespace {

// One formula on eight lanes: margins, labels, weights in; grad and hess
// out. Each lane computes what its lanes:: twin in simd/log_link_lanes.h
// computes, operation for operation.
struct Poisson8 {
  // Holds max_delta_step broadcast to all eight lanes.
  __m256 delta;
  // exp8 is applied to both m and m + delta, so both must lie within EXP_RANGE in magnitude. NaN
  // fails the ordered comparison.
  VELMARIND_X86_FMA __m256 in_range(__m256 m) const {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 range = _mm256_set1_ps(lanes::EXP_RANGE);
    const __m256 a = _mm256_cmp_ps(_mm256_and_ps(m, abs_mask), range, _CMP_LE_OQ);
    const __m256 b = _mm256_cmp_ps(_mm256_and_ps(_mm256_add_ps(m, delta), abs_mask), range, _CMP_LE_OQ);
    return _mm256_and_ps(a, b);
  }
  // The gradient is w(e^m - y) and the hessian is w·e^(m+delta). For example, m = 0, delta = 0.7,
  // y = 2 and w = 1 give g = -1 and h ≈ 2.01.
  VELMARIND_X86_FMA void operator()(__m256 m, __m256 y, __m256 w, __m256& g, __m256& h) const {
    const __m256 e = exp8(m);
    const __m256 ed = exp8(_mm256_add_ps(m, delta));
    g = _mm256_mul_ps(w, _mm256_sub_ps(e, y));
    h = _mm256_mul_ps(w, ed);
  }
};

struct Gamma8 {
  __m256 spw;
  VELMARIND_X86_FMA __m256 in_range(__m256 m) const {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    return _mm256_cmp_ps(_mm256_and_ps(m, abs_mask), _mm256_set1_ps(lanes::EXP_RANGE), _CMP_LE_OQ);
  }
  VELMARIND_X86_FMA void operator()(__m256 m, __m256 y, __m256 w, __m256& g, __m256& h) const {
    const __m256 one = _mm256_set1_ps(1.0f);
    // Only lanes whose label equals exactly 1 have their weight scaled by spw.
    const __m256 v = _mm256_blendv_ps(w, _mm256_mul_ps(w, spw), _mm256_cmp_ps(y, one, _CMP_EQ_OQ));
    // XOR with -0.0 flips the sign, so t = y·e^-m. Then g = v(1 - t) and h = v·t. For example, y =
    // 2 and m = ln 2 give t = 1, g = 0 and h = v.
    const __m256 t = _mm256_mul_ps(y, exp8(_mm256_xor_ps(m, _mm256_set1_ps(-0.0f))));
    g = _mm256_mul_ps(v, _mm256_sub_ps(one, t));
    h = _mm256_mul_ps(v, t);
  }
};

struct Tweedie8 {
  // u and v are 1 - rho and 2 - rho, broadcast to all lanes.
  __m256 u;
  __m256 v;
  // Both exponents u·m and v·m must stay within EXP_RANGE in magnitude.
  VELMARIND_X86_FMA __m256 in_range(__m256 m) const {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 range = _mm256_set1_ps(lanes::EXP_RANGE);
    const __m256 a = _mm256_cmp_ps(_mm256_and_ps(_mm256_mul_ps(u, m), abs_mask), range, _CMP_LE_OQ);
    const __m256 b = _mm256_cmp_ps(_mm256_and_ps(_mm256_mul_ps(v, m), abs_mask), range, _CMP_LE_OQ);
    return _mm256_and_ps(a, b);
  }
  VELMARIND_X86_FMA void operator()(__m256 m, __m256 y, __m256 w, __m256& g, __m256& h) const {
    const __m256 a = exp8(_mm256_mul_ps(u, m));
    const __m256 b = exp8(_mm256_mul_ps(v, m));
    const __m256 ya = _mm256_mul_ps(y, a);
    g = _mm256_mul_ps(w, _mm256_sub_ps(b, ya));
    // The gradient is w(e^(vm) - y·e^(um)) and the hessian is w(v·e^(vm) - u·y·e^(um)). For
    // example, rho = 1.5, m = 0 and y = 1 give g = 0 and h = 1.
    h = _mm256_mul_ps(w, _mm256_sub_ps(_mm256_mul_ps(v, b), _mm256_mul_ps(u, ya)));
  }
};

// Stores (grad, hess) of eight consecutive rows.
VELMARIND_X86_FMA inline void store8(GradPair* out, __m256 g, __m256 h) {
  const __m256 lo = _mm256_unpacklo_ps(g, h);  // rows 0, 1 | 4, 5
  const __m256 hi = _mm256_unpackhi_ps(g, h);  // rows 2, 3 | 6, 7
  float* dst = reinterpret_cast<float*>(out);
  // Selector 0x20 joins the low halves (rows 0–3) and 0x31 joins the high halves (rows 4–7).
  _mm256_storeu_ps(dst, _mm256_permute2f128_ps(lo, hi, 0x20));
  _mm256_storeu_ps(dst + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

// The block rule over rows [0, full): eight rows are computed at a time
// and every four-row block that fails its range test is then overwritten by
// the scalar kernel (`scalar_rows`). A last block of four is computed in the
// low lanes of a padded group.
template <class Formula, class ScalarRows>
VELMARIND_X86_FMA void blocks(std::span<const float> margins, std::span<const float> labels,
                              std::optional<std::span<const float>> weights, std::span<GradPair> out,
                              std::size_t full, const Formula& formula, const ScalarRows& scalar_rows) {
  const float* m_ptr = margins.data();
  const float* y_ptr = labels.data();
  const float* w_ptr = weights ? weights->data() : nullptr;
  GradPair* o_ptr = out.data();
  const __m256 one = _mm256_set1_ps(1.0f);
  std::size_t i = 0;
  for (; i + 8 <= full; i += 8) {
    const __m256 m = _mm256_loadu_ps(m_ptr + i);
    // Each lane contributes one bit, set when that lane is in range.
    const int ok = _mm256_movemask_ps(formula.in_range(m));
    // When no lane passes, the vector formula is skipped and all eight rows go to the scalar
    // kernel.
    if (ok == 0) {
      scalar_rows(i, i + 8);
      continue;
    }
    __m256 g, h;
    // The formula is run on all eight lanes even if one block failed. Out-of-range lanes may hold
    // inf or NaN until the scalar calls below overwrite them, so those calls must come after
    // store8.
    formula(m, _mm256_loadu_ps(y_ptr + i), w_ptr ? _mm256_loadu_ps(w_ptr + i) : one, g, h);
    store8(o_ptr + i, g, h);
    if ((ok & 0x0F) != 0x0F) scalar_rows(i, i + 4);
    if ((ok & 0xF0) != 0xF0) scalar_rows(i + 4, i + 8);
  }
  // Because full is a multiple of 4, exactly four rows remain here.
  if (i < full) {
    // Padding lanes hold margin 0, label 0 and weight 1; their results are
    // dropped.
    alignas(32) float m4[8] = {};
    alignas(32) float y4[8] = {};
    alignas(32) float w4[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    for (std::size_t l = 0; l < 4; ++l) {
      m4[l] = m_ptr[i + l];
      y4[l] = y_ptr[i + l];
      if (w_ptr) w4[l] = w_ptr[i + l];
    }
    const __m256 m = _mm256_load_ps(m4);
    // Only the low four bits are tested, so the padding lanes can never send the block to the
    // scalar kernel.
    if ((_mm256_movemask_ps(formula.in_range(m)) & 0x0F) != 0x0F) {
      scalar_rows(i, i + 4);
      return;
    }
    __m256 g, h;
    formula(m, _mm256_load_ps(y4), _mm256_load_ps(w4), g, h);
    // All eight results are stored to scratch, and only the first four are copied, so out is never
    // written past full.
    GradPair tmp[8];
    store8(tmp, g, h);
    for (std::size_t l = 0; l < 4; ++l) o_ptr[i + l] = tmp[l];
  }
}

}  // namespace

VELMARIND_X86_FMA void poisson_blocks(std::span<const float> margins, std::span<const float> labels,
                                      std::optional<std::span<const float>> weights, std::span<GradPair> out,
                                      std::size_t full, float max_delta_step) {
  // max_delta_step is broadcast into the formula and also passed unchanged to the scalar kernel,
  // so both paths see the same parameter.
  blocks(margins, labels, weights, out, full, Poisson8{_mm256_set1_ps(max_delta_step)},
         [&](std::size_t s, std::size_t e) {
           scalar::poisson_gradient(margins, labels, weights, out, s, e, max_delta_step);
         });
}

VELMARIND_X86_FMA void gamma_blocks(std::span<const float> margins, std::span<const float> labels,
                                    std::optional<std::span<const float>> weights, std::span<GradPair> out,
                                    std::size_t full, float scale_pos_weight) {
  blocks(margins, labels, weights, out, full, Gamma8{_mm256_set1_ps(scale_pos_weight)},
         [&](std::size_t s, std::size_t e) {
           scalar::gamma_gradient(margins, labels, weights, out, s, e, scale_pos_weight);
         });
}

VELMARIND_X86_FMA void tweedie_blocks(std::span<const float> margins, std::span<const float> labels,
                                      std::optional<std::span<const float>> weights, std::span<GradPair> out,
                                      std::size_t full, float rho) {
  // For example, rho = 1.2 gives u = -0.2 and v = 0.8.
  const float u = 1.0f - rho;
  const float v = 2.0f - rho;
  blocks(margins, labels, weights, out, full, Tweedie8{_mm256_set1_ps(u), _mm256_set1_ps(v)},
         [&](std::size_t s, std::size_t e) { scalar::tweedie_gradient(margins, labels, weights, out, s, e, rho); });
}

#else  // not x86-64

// Off x86-64 these functions do nothing.
void poisson_blocks(std::span<const float>, std::span<const float>, std::optional<std::span<const float>>,
                    std::span<GradPair>, std::size_t, float) {}
void gamma_blocks(std::span<const float>, std::span<const float>, std::optional<std::span<const float>>,
                  std::span<GradPair>, std::size_t, float) {}
void tweedie_blocks(std::span<const float>, std::span<const float>, std::optional<std::span<const float>>,
                    std::span<GradPair>, std::size_t, float) {}

#endif

}  // namespace velmarind::simd::x86

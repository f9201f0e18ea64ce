// Only the functions below carry the AVX2/FMA target; nothing shared
// (templates, inline functions of headers) is compiled for it, so no
// instruction beyond the baseline leaks into code that runs on every CPU.
#include "simd/x86.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "simd/lanes.h"
#include "simd/scalar.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmarind::simd::x86 {

#if defined(__x86_64__)

#define VELMARIND_X86_FMA __attribute__((target("avx2,fma")))

namespace {

VELMARIND_X86_FMA inline __m128 exp4(__m128 r) {
  const __m128 t = _mm_mul_ps(r, _mm_set1_ps(lanes::LOG2E));
  const __m128i n = _mm_cvtps_epi32(t);  // round to nearest, ties to even
  const __m128 nf = _mm_cvtepi32_ps(n);
  __m128 f = _mm_fnmadd_ps(nf, _mm_set1_ps(lanes::LN2_HI), r);
  f = _mm_fmadd_ps(nf, _mm_set1_ps(lanes::LN2_LO), f);
  const __m128 s = _mm_mul_ps(f, f);
  const __m128 q = _mm_mul_ps(s, s);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 a = _mm_fmadd_ps(
      s, _mm_fmadd_ps(f, _mm_set1_ps(lanes::EXP_C3), _mm_set1_ps(lanes::EXP_C2)),
      _mm_add_ps(f, one));
  const __m128 b = _mm_fmadd_ps(
      s, _mm_fmadd_ps(f, _mm_set1_ps(lanes::EXP_C7), _mm_set1_ps(lanes::EXP_C6)),
      _mm_fmadd_ps(f, _mm_set1_ps(lanes::EXP_C5), _mm_set1_ps(lanes::EXP_C4)));
  const __m128 p = _mm_fmadd_ps(q, b, a);
  const __m128i bits =
      _mm_add_epi32(_mm_slli_epi32(n, 23), _mm_set1_epi32(static_cast<int>(lanes::ONE_BITS)));
  return _mm_mul_ps(p, _mm_castsi128_ps(bits));
}

VELMARIND_X86_FMA inline __m128 sign_mask() { return _mm_set1_ps(-0.0f); }

// max(x, 1e-16) with a NaN x giving the floor, as the lanes' fmax does.
VELMARIND_X86_FMA inline __m128 hess_floor(__m128 x) {
  return _mm_max_ps(x, _mm_set1_ps(lanes::HESS_FLOOR));
}

// Stores (grad, hess) of four consecutive cells.
VELMARIND_X86_FMA inline void store_pairs(GradPair* out, __m128 g, __m128 h) {
  float* dst = reinterpret_cast<float*>(out);
  _mm_storeu_ps(dst, _mm_unpacklo_ps(g, h));
  _mm_storeu_ps(dst + 4, _mm_unpackhi_ps(g, h));
}

}  // namespace

bool available() noexcept {
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return ok;
}

VELMARIND_X86_FMA void exp_f32x4(const float* r, float* out) noexcept {
  _mm_storeu_ps(out, exp4(_mm_loadu_ps(r)));
}

VELMARIND_X86_FMA void logistic_blocks(std::span<const float> margins,
                                       std::span<const float> labels,
                                       std::optional<std::span<const float>> weights,
                                       std::span<GradPair> out, std::size_t full,
                                       float scale_pos_weight) {
  const float* m_ptr = margins.data();
  const float* y_ptr = labels.data();
  const float* w_ptr = weights ? weights->data() : nullptr;
  GradPair* o_ptr = out.data();
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 range = _mm_set1_ps(lanes::EXP_RANGE);
  const __m128 spw = _mm_set1_ps(scale_pos_weight);
  for (std::size_t i = 0; i < full; i += 4) {
    const __m128 m = _mm_loadu_ps(m_ptr + i);
    const __m128 abs_m = _mm_andnot_ps(sign_mask(), m);
    if (_mm_movemask_ps(_mm_cmple_ps(abs_m, range)) != 0xF) {
      scalar::logistic_gradient(margins, labels, weights, out, i, i + 4, scale_pos_weight);
      continue;
    }
    const __m128 y = _mm_loadu_ps(y_ptr + i);
    const __m128 w = w_ptr ? _mm_loadu_ps(w_ptr + i) : one;
    const __m128 e = exp4(_mm_or_ps(m, sign_mask()));  // e^-|m|
    const __m128 num = _mm_blendv_ps(e, one, _mm_cmpge_ps(m, _mm_setzero_ps()));
    const __m128 p = _mm_div_ps(num, _mm_add_ps(e, one));
    const __m128 v = _mm_blendv_ps(w, _mm_mul_ps(w, spw), _mm_cmpeq_ps(y, one));
    const __m128 g = _mm_mul_ps(_mm_sub_ps(p, y), v);
    const __m128 h = _mm_mul_ps(hess_floor(_mm_mul_ps(p, _mm_sub_ps(one, p))), v);
    store_pairs(o_ptr + i, g, h);
  }
}

VELMARIND_X86_FMA void softmax_blocks(std::span<const float> margins,
                                      std::span<const float> labels,
                                      std::optional<std::span<const float>> weights,
                                      std::span<GradPair> out, std::size_t full, std::size_t k) {
  const float* m_ptr = margins.data();
  const __m128 one = _mm_set1_ps(1.0f);
  for (std::size_t i = 0; i < full; i += 4) {
    const float* m = m_ptr + i * k;
    __m128 col[4];
    __m128 shift = _mm_set1_ps(lanes::SHIFT_FLOOR);
    __m128 lo = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128 nan = _mm_setzero_ps();
    for (std::size_t j = 0; j < k; ++j) {
      col[j] = _mm_setr_ps(m[j], m[k + j], m[2 * k + j], m[3 * k + j]);
      nan = _mm_or_ps(nan, _mm_cmpunord_ps(col[j], col[j]));
      shift = _mm_max_ps(shift, col[j]);
      lo = _mm_min_ps(lo, col[j]);
    }
    const __m128 ok =
        _mm_andnot_ps(nan, _mm_cmple_ps(_mm_sub_ps(shift, lo), _mm_set1_ps(lanes::EXP_RANGE)));
    if (_mm_movemask_ps(ok) != 0xF) {
      softmax_gradient_rows_scalar(margins, labels, weights, out, i, i + 4, k);
      continue;
    }
    __m128 sum = _mm_setzero_ps();
    for (std::size_t j = 0; j < k; ++j) {
      col[j] = exp4(_mm_sub_ps(col[j], shift));
      sum = _mm_add_ps(sum, col[j]);
    }
    const __m128 inv = _mm_div_ps(one, sum);
    const __m128 w = weights ? _mm_loadu_ps(weights->data() + i) : one;
    std::uint64_t c[4];
    for (std::size_t l = 0; l < 4; ++l) c[l] = label_class(labels[i + l]);
    alignas(16) float g[4][4];
    alignas(16) float h[4][4];
    for (std::size_t j = 0; j < k; ++j) {
      const __m128 p = _mm_mul_ps(col[j], inv);
      const __m128 is_label = _mm_castsi128_ps(_mm_setr_epi32(-(c[0] == j), -(c[1] == j),
                                                              -(c[2] == j), -(c[3] == j)));
      const __m128 gv = _mm_mul_ps(_mm_blendv_ps(p, _mm_sub_ps(p, one), is_label), w);
      const __m128 hv = hess_floor(_mm_mul_ps(_mm_mul_ps(_mm_add_ps(p, p), _mm_sub_ps(one, p)), w));
      _mm_store_ps(g[j], gv);
      _mm_store_ps(h[j], hv);
    }
    GradPair* o = out.data() + i * k;
    for (std::size_t l = 0; l < 4; ++l) {
      for (std::size_t j = 0; j < k; ++j) o[l * k + j] = GradPair{g[j][l], h[j][l]};
    }
  }
}

VELMARIND_X86_FMA void softmax_wide_rows(std::span<const float> margins,
                                         std::span<const float> labels,
                                         std::optional<std::span<const float>> weights,
                                         std::span<GradPair> out, std::size_t n, std::size_t k) {
  const std::size_t grouped = k - k % 4;
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
  for (std::size_t r = 0; r < n; ++r) {
    const float* m = margins.data() + r * k;
    GradPair* o = out.data() + r * k;
    float* o_f = reinterpret_cast<float*>(o);

    // The test: every margin finite (NaN fails the comparison) and a
    // spread of at most 80 below the shift. Without NaN, max and min do
    // not depend on the order they are taken in.
    __m128 hi4 = _mm_set1_ps(lanes::SHIFT_FLOOR);
    __m128 lo4 = inf;
    __m128 finite = _mm_castsi128_ps(_mm_set1_epi32(-1));
    for (std::size_t j = 0; j < grouped; j += 4) {
      const __m128 v = _mm_loadu_ps(m + j);
      finite = _mm_and_ps(finite, _mm_cmplt_ps(_mm_andnot_ps(sign_mask(), v), inf));
      hi4 = _mm_max_ps(hi4, v);
      lo4 = _mm_min_ps(lo4, v);
    }
    alignas(16) float hi_l[4], lo_l[4];
    _mm_store_ps(hi_l, hi4);
    _mm_store_ps(lo_l, lo4);
    bool fast = _mm_movemask_ps(finite) == 0xF;
    float s = std::fmax(std::fmax(hi_l[0], hi_l[1]), std::fmax(hi_l[2], hi_l[3]));
    float lo = std::fmin(std::fmin(lo_l[0], lo_l[1]), std::fmin(lo_l[2], lo_l[3]));
    for (std::size_t j = grouped; j < k; ++j) {
      fast = fast && std::isfinite(m[j]);
      s = std::fmax(s, m[j]);
      lo = std::fmin(lo, m[j]);
    }
    if (!fast || !(s - lo <= lanes::EXP_RANGE)) {
      softmax_gradient_rows_scalar(margins, labels, weights, out, r, r + 1, k);
      continue;
    }

    // The exponentials wait in the output's gradient slots until the sum
    // is known.
    const __m128 shift = _mm_set1_ps(s);
    __m128 lane_sum = _mm_setzero_ps();
    for (std::size_t j = 0; j < grouped; j += 4) {
      const __m128 e = exp4(_mm_sub_ps(_mm_loadu_ps(m + j), shift));
      lane_sum = _mm_add_ps(lane_sum, e);
      store_pairs(o + j, e, _mm_setzero_ps());
    }
    alignas(16) float l[4];
    _mm_store_ps(l, lane_sum);
    float sum = (l[0] + l[1]) + (l[2] + l[3]);
    for (std::size_t j = grouped; j < k; ++j) {
      o[j].grad = std::exp(m[j] - s);
      sum += o[j].grad;
    }
    const float inv_s = 1.0f / sum;
    const float w_s = weights ? (*weights)[r] : 1.0f;
    const std::uint64_t c = label_class(labels[r]);
    const float e_label = c < k ? o[c].grad : 0.0f;

    const __m128 inv = _mm_set1_ps(inv_s);
    const __m128 w = _mm_set1_ps(w_s);
    for (std::size_t j = 0; j < grouped; j += 4) {
      const __m128 a = _mm_loadu_ps(o_f + 2 * j);
      const __m128 b = _mm_loadu_ps(o_f + 2 * j + 4);
      const __m128 p = _mm_mul_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), inv);
      const __m128 g = _mm_mul_ps(p, w);
      const __m128 h = hess_floor(_mm_mul_ps(_mm_mul_ps(_mm_add_ps(p, p), _mm_sub_ps(one, p)), w));
      store_pairs(o + j, g, h);
    }
    for (std::size_t j = grouped; j < k; ++j) {
      lanes::softmax_cell(o[j].grad, inv_s, w_s, false, o[j].grad, o[j].hess);
    }
    if (c < k) o[c].grad = (e_label * inv_s - 1.0f) * w_s;
  }
}

#else  // not x86-64

bool available() noexcept { return false; }
void exp_f32x4(const float*, float*) noexcept {}
void logistic_blocks(std::span<const float>, std::span<const float>,
                     std::optional<std::span<const float>>, std::span<GradPair>, std::size_t,
                     float) {}
void softmax_blocks(std::span<const float>, std::span<const float>,
                    std::optional<std::span<const float>>, std::span<GradPair>, std::size_t,
                    std::size_t) {}
void softmax_wide_rows(std::span<const float>, std::span<const float>,
                       std::optional<std::span<const float>>, std::span<GradPair>, std::size_t,
                       std::size_t) {}

#endif

}  // namespace velmarind::simd::x86

// Only the functions below carry the AVX2/FMA target; nothing shared
// with other units (templates, inline functions of headers with external
// linkage) is compiled for it, so no instruction beyond the baseline leaks
// into code that runs on every CPU.
#include "simd/x86.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "simd/lanes.h"
#include "simd/scalar.h"

#if defined(__x86_64__)
#include "simd/x86_exp.h"
#endif

namespace velmarind::simd::x86 {

#if defined(__x86_64__)

namespace {

// The value -0.0f has only the sign bit set, so OR-ing a lane with it gives -|x| and AND-NOT with
// it gives |x|.
VELMARIND_X86_FMA inline __m128 sign_mask() { return _mm_set1_ps(-0.0f); }

// max(x, 1e-16) with a NaN x giving the floor, as lanes::floored does.
VELMARIND_X86_FMA inline __m128 hess_floor(__m128 x) { return _mm_max_ps(x, _mm_set1_ps(lanes::HESS_FLOOR)); }

// Stores (grad, hess) of four consecutive cells.
VELMARIND_X86_FMA inline void store_pairs(GradPair* out, __m128 g, __m128 h) {
  // Each GradPair is written as two adjacent floats, grad then hess. The low unpack gives g0 h0 g1
  // h1 and the high unpack gives g2 h2 g3 h3, so the eight floats land in row order.
  float* dst = reinterpret_cast<float*>(out);
  _mm_storeu_ps(dst, _mm_unpacklo_ps(g, h));
  _mm_storeu_ps(dst + 4, _mm_unpackhi_ps(g, h));
}

}  // namespace

// The static local is initialised once, on the first call, and C++ makes that initialisation
// thread-safe. Later calls only read the cached answer. Both AVX2 and FMA must be reported for it
// to be true.
bool available() noexcept {
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return ok;
}

// Uses unaligned loads and stores, so `r` and `out` only need four floats each. exp4 is the low
// half of the eight-lane exp8.
VELMARIND_X86_FMA void exp_f32x4(const float* r, float* out) noexcept { _mm_storeu_ps(out, exp4(_mm_loadu_ps(r))); }

namespace {

// Four logistic rows of a block that passed the range test.
VELMARIND_X86_FMA inline void logistic4(const float* m_ptr, const float* y_ptr, const float* w_ptr, GradPair* o_ptr,
                                        __m128 spw) {
  const __m128 one = _mm_set1_ps(1.0f);
  // Blocks reach here only after passing the range test, so no lane is NaN and every |m| is within
  // EXP_RANGE.
  const __m128 m = _mm_loadu_ps(m_ptr);
  const __m128 y = _mm_loadu_ps(y_ptr);
  // When there are no weights, every row gets weight 1.
  const __m128 w = w_ptr ? _mm_loadu_ps(w_ptr) : one;
  // e = e^-|m| never exceeds 1, so neither it nor 1 + e can overflow.
  const __m128 e = exp4(_mm_or_ps(m, sign_mask()));  // e^-|m|
  // The sigmoid is formed stably. For m >= 0, p = 1/(1+e); for m < 0, p = e/(1+e). With m = 2, e ≈
  // 0.135 and p ≈ 0.881; with m = -2, p ≈ 0.119.
  const __m128 num = _mm_blendv_ps(e, one, _mm_cmpge_ps(m, _mm_setzero_ps()));
  const __m128 p = _mm_div_ps(num, _mm_add_ps(e, one));
  // Only rows whose label compares exactly equal to 1 have their weight scaled by
  // scale_pos_weight.
  const __m128 v = _mm_blendv_ps(w, _mm_mul_ps(w, spw), _mm_cmpeq_ps(y, one));
  const __m128 g = _mm_mul_ps(_mm_sub_ps(p, y), v);
  // The floor is applied to p(1-p) before weighting. Without it, a saturated p near 0 or 1 would
  // give a hessian near zero.
  const __m128 h = _mm_mul_ps(hess_floor(_mm_mul_ps(p, _mm_sub_ps(one, p))), v);
  store_pairs(o_ptr, g, h);
}

// Two neighbouring blocks that both passed, on eight lanes.
VELMARIND_X86_FMA inline void logistic8(const float* m_ptr, const float* y_ptr, const float* w_ptr, GradPair* o_ptr,
                                        __m256 spw) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 m = _mm256_loadu_ps(m_ptr);
  const __m256 y = _mm256_loadu_ps(y_ptr);
  const __m256 w = w_ptr ? _mm256_loadu_ps(w_ptr) : one;
  const __m256 e = exp8(_mm256_or_ps(m, _mm256_set1_ps(-0.0f)));
  // This is the ordered form of >=, matching _mm_cmpge_ps in logistic4, so each lane computes
  // exactly what the four-lane path computes.
  const __m256 num = _mm256_blendv_ps(e, one, _mm256_cmp_ps(m, _mm256_setzero_ps(), _CMP_GE_OQ));
  const __m256 p = _mm256_div_ps(num, _mm256_add_ps(e, one));
  const __m256 v = _mm256_blendv_ps(w, _mm256_mul_ps(w, spw), _mm256_cmp_ps(y, one, _CMP_EQ_OQ));
  const __m256 g = _mm256_mul_ps(_mm256_sub_ps(p, y), v);
  const __m256 h =
      _mm256_mul_ps(_mm256_max_ps(_mm256_mul_ps(p, _mm256_sub_ps(one, p)), _mm256_set1_ps(lanes::HESS_FLOOR)), v);
  // Interleave within each 128-bit half, then put the halves in row order.
  const __m256 lo = _mm256_unpacklo_ps(g, h);  // rows 0, 1 | 4, 5
  const __m256 hi = _mm256_unpackhi_ps(g, h);  // rows 2, 3 | 6, 7
  float* dst = reinterpret_cast<float*>(o_ptr);
  // Selector 0x20 joins the low halves of lo and hi, giving rows 0–3. Selector 0x31 joins the high
  // halves, giving rows 4–7, so the output matches two store_pairs calls.
  _mm256_storeu_ps(dst, _mm256_permute2f128_ps(lo, hi, 0x20));
  _mm256_storeu_ps(dst + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

}  // namespace

// Only rows [0, full) are written, and full must be a multiple of 4. A block of four goes either
// wholly to the vector path or wholly to scalar::logistic_gradient.
VELMARIND_X86_FMA void logistic_blocks(std::span<const float> margins, std::span<const float> labels,
                                       std::optional<std::span<const float>> weights, std::span<GradPair> out,
                                       std::size_t full, float scale_pos_weight) {
  const float* m_ptr = margins.data();
  const float* y_ptr = labels.data();
  const float* w_ptr = weights ? weights->data() : nullptr;
  GradPair* o_ptr = out.data();
  const __m256 range = _mm256_set1_ps(lanes::EXP_RANGE);
  // All bits set except the sign bit; AND-ing with it gives |m|.
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m128 spw4 = _mm_set1_ps(scale_pos_weight);
  const __m256 spw8 = _mm256_set1_ps(scale_pos_weight);
  // Blocks of four are tested on their own; two passing neighbours are
  // computed together on eight lanes, which changes no lane's result.
  auto block = [&](std::size_t i, bool pass) VELMARIND_X86_FMA {
    if (pass) {
      logistic4(m_ptr + i, y_ptr + i, w_ptr ? w_ptr + i : nullptr, o_ptr + i, spw4);
    } else {
      // A block that fails is computed row by row by the scalar kernel over [i, i+4), using the
      // original spans.
      scalar::logistic_gradient(margins, labels, weights, out, i, i + 4, scale_pos_weight);
    }
  };
  std::size_t i = 0;
  for (; i + 8 <= full; i += 8) {
    const __m256 abs_m = _mm256_and_ps(_mm256_loadu_ps(m_ptr + i), abs_mask);
    // The comparison is false for NaN, so a NaN margin fails its block. Each bit of ok stands for
    // one lane. For example, ok = 0x3F runs the first block on vectors and sends the block at i +
    // 4 to the scalar kernel.
    const int ok = _mm256_movemask_ps(_mm256_cmp_ps(abs_m, range, _CMP_LE_OQ));
    if (ok == 0xFF) {
      logistic8(m_ptr + i, y_ptr + i, w_ptr ? w_ptr + i : nullptr, o_ptr + i, spw8);
    } else {
      block(i, (ok & 0x0F) == 0x0F);
      block(i + 4, (ok & 0xF0) == 0xF0);
    }
  }
  // Because full is a multiple of 4, at most one block of four is left here.
  if (i < full) {
    const __m128 abs_m = _mm_andnot_ps(sign_mask(), _mm_loadu_ps(m_ptr + i));
    block(i, _mm_movemask_ps(_mm_cmple_ps(abs_m, _mm_set1_ps(lanes::EXP_RANGE))) == 0xF);
  }
}

// k must be 2, 3 or 4, because col, g and h hold four columns. Each register holds one class
// across four consecutive rows, which turns the row-major block into columns.
VELMARIND_X86_FMA void softmax_blocks(std::span<const float> margins, std::span<const float> labels,
                                      std::optional<std::span<const float>> weights, std::span<GradPair> out,
                                      std::size_t full, std::size_t k) {
  const float* m_ptr = margins.data();
  const __m128 one = _mm_set1_ps(1.0f);
  for (std::size_t i = 0; i < full; i += 4) {
    // Margins are row-major with k values per row, so lane l of column j is m[l*k + j].
    const float* m = m_ptr + i * k;
    __m128 col[4];
    // The shift starts at SHIFT_FLOOR, so each lane ends with the larger of SHIFT_FLOOR and its
    // largest margin.
    __m128 shift = _mm_set1_ps(lanes::SHIFT_FLOOR);
    __m128 lo = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128 nan = _mm_setzero_ps();
    for (std::size_t j = 0; j < k; ++j) {
      col[j] = _mm_setr_ps(m[j], m[k + j], m[2 * k + j], m[3 * k + j]);
      // Unordered self-comparison is true only for NaN, so nan marks every lane that held a NaN in
      // any column.
      nan = _mm_or_ps(nan, _mm_cmpunord_ps(col[j], col[j]));
      shift = _mm_max_ps(shift, col[j]);
      lo = _mm_min_ps(lo, col[j]);
    }
    // A lane passes when it has no NaN and the shift minus its smallest margin is at most
    // EXP_RANGE. That keeps every exp argument within [-EXP_RANGE, 0].
    const __m128 ok = _mm_andnot_ps(nan, _mm_cmple_ps(_mm_sub_ps(shift, lo), _mm_set1_ps(lanes::EXP_RANGE)));
    // If even one row fails, all four rows of the block go to the scalar routine, so a block is
    // never split.
    if (_mm_movemask_ps(ok) != 0xF) {
      softmax_gradient_rows_scalar(margins, labels, weights, out, i, i + 4, k);
      continue;
    }
    __m128 sum = _mm_setzero_ps();
    for (std::size_t j = 0; j < k; ++j) {
      col[j] = exp4(_mm_sub_ps(col[j], shift));
      sum = _mm_add_ps(sum, col[j]);
    }
    // One division per lane; each class probability then costs only a multiply.
    const __m128 inv = _mm_div_ps(one, sum);
    const __m128 w = weights ? _mm_loadu_ps(weights->data() + i) : one;
    std::uint64_t c[4];
    // A class index of k or more matches no column j. Every gradient of that row is then p·w, with
    // no p - 1 term.
    for (std::size_t l = 0; l < 4; ++l) c[l] = label_class(labels[i + l]);
    alignas(16) float g[4][4];
    alignas(16) float h[4][4];
    for (std::size_t j = 0; j < k; ++j) {
      const __m128 p = _mm_mul_ps(col[j], inv);
      const __m128 is_label =
          _mm_castsi128_ps(_mm_setr_epi32(-(c[0] == j), -(c[1] == j), -(c[2] == j), -(c[3] == j)));
      // The label class gets (p - 1)·w and every other class gets p·w. For example, p = 0.7 at the
      // label with w = 1 gives -0.3.
      const __m128 gv = _mm_mul_ps(_mm_blendv_ps(p, _mm_sub_ps(p, one), is_label), w);
      // The hessian is 2p(1-p)·w, and here the floor applies after weighting.
      const __m128 hv = hess_floor(_mm_mul_ps(_mm_mul_ps(_mm_add_ps(p, p), _mm_sub_ps(one, p)), w));
      _mm_store_ps(g[j], gv);
      _mm_store_ps(h[j], hv);
    }
    // The loop transposes back: g[j][l] is row l, class j, and is written to the row-major cell
    // o[l*k + j].
    GradPair* o = out.data() + i * k;
    for (std::size_t l = 0; l < 4; ++l) {
      for (std::size_t j = 0; j < k; ++j) o[l * k + j] = GradPair{g[j][l], h[j][l]};
    }
  }
}

// Intended for k >= 8 classes. Each row is tested on its own; a failing row goes to the scalar
// routine alone while its neighbours stay on the vector path.
VELMARIND_X86_FMA void softmax_wide_rows(std::span<const float> margins, std::span<const float> labels,
                                         std::optional<std::span<const float>> weights, std::span<GradPair> out,
                                         std::size_t n, std::size_t k) {
  // grouped is the largest multiple of 4 not above k. For k = 10, grouped is 8 and columns 8 and 9
  // are handled by scalar tail loops.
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
      // |v| < inf is false for both infinities and NaN, so any such lane clears its bit of the
      // finite mask.
      finite = _mm_and_ps(finite, _mm_cmplt_ps(_mm_andnot_ps(sign_mask(), v), inf));
      hi4 = _mm_max_ps(hi4, v);
      lo4 = _mm_min_ps(lo4, v);
    }
    alignas(16) float hi_l[4], lo_l[4];
    _mm_store_ps(hi_l, hi4);
    _mm_store_ps(lo_l, lo4);
    bool fast = _mm_movemask_ps(finite) == 0xF;
    // The four lane maxima and minima are folded into one scalar each. SHIFT_FLOOR remains a lower
    // bound on s.
    float s = hi_l[0];
    float lo = lo_l[0];
    for (int l = 1; l < 4; ++l) {
      s = hi_l[l] > s ? hi_l[l] : s;
      lo = lo_l[l] < lo ? lo_l[l] : lo;
    }
    for (std::size_t j = grouped; j < k; ++j) {
      fast = fast && std::isfinite(m[j]);
      s = m[j] > s ? m[j] : s;
      lo = m[j] < lo ? m[j] : lo;
    }
    // The test is written negated so that a NaN spread also routes the row to the scalar path.
    if (!fast || !(s - lo <= lanes::EXP_RANGE)) {
      // The scalar routine is asked for exactly one row, [r, r+1).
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
      // The hess slots get zero here; they are rewritten in the second pass.
      store_pairs(o + j, e, _mm_setzero_ps());
    }
    alignas(16) float l[4];
    _mm_store_ps(l, lane_sum);
    // The lane sum is folded in a fixed pairing before the tail terms are added.
    float sum = (l[0] + l[1]) + (l[2] + l[3]);
    for (std::size_t j = grouped; j < k; ++j) {
      o[j].grad = std::exp(m[j] - s);
      sum += o[j].grad;
    }
    const float inv_s = 1.0f / sum;
    const float w_s = weights ? (*weights)[r] : 1.0f;
    const std::uint64_t c = label_class(labels[r]);
    // The label's exponential is read now because the pass below overwrites every grad slot with
    // p·w. A class index of k or more has no column.
    const float e_label = c < k ? o[c].grad : 0.0f;

    const __m128 inv = _mm_set1_ps(inv_s);
    const __m128 w = _mm_set1_ps(w_s);
    for (std::size_t j = 0; j < grouped; j += 4) {
      // Offset 2*j is the float index of pair j, so a holds e0 h e1 h and b holds e2 h e3 h. The
      // shuffle with (2,0,2,0) gathers e0 e1 e2 e3.
      const __m128 a = _mm_loadu_ps(o_f + 2 * j);
      const __m128 b = _mm_loadu_ps(o_f + 2 * j + 4);
      const __m128 p = _mm_mul_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), inv);
      // Every column is first given the non-label gradient p·w; the label column is corrected
      // afterwards.
      const __m128 g = _mm_mul_ps(p, w);
      const __m128 h = hess_floor(_mm_mul_ps(_mm_mul_ps(_mm_add_ps(p, p), _mm_sub_ps(one, p)), w));
      store_pairs(o + j, g, h);
    }
    for (std::size_t j = grouped; j < k; ++j) {
      // Passing false treats each tail column as non-label. The grad slot is both the input
      // exponential and the output.
      lanes::softmax_cell(o[j].grad, inv_s, w_s, false, o[j].grad, o[j].hess);
    }
    // The label column's gradient becomes (p - 1)·w, using the saved exponential; its hess stays
    // 2p(1-p)·w as floored. For example, p = 0.6 and w = 2 give -0.8.
    if (c < k) o[c].grad = (e_label * inv_s - 1.0f) * w_s;
  }
}

#else  // not x86-64

// Off x86-64, available() reports false and the other functions do nothing.
bool available() noexcept { return false; }
void exp_f32x4(const float*, float*) noexcept {}
void logistic_blocks(std::span<const float>, std::span<const float>, std::optional<std::span<const float>>,
                     std::span<GradPair>, std::size_t, float) {}
void softmax_blocks(std::span<const float>, std::span<const float>, std::optional<std::span<const float>>,
                    std::span<GradPair>, std::size_t, std::size_t) {}
void softmax_wide_rows(std::span<const float>, std::span<const float>, std::optional<std::span<const float>>,
                       std::span<GradPair>, std::size_t, std::size_t) {}

#endif

}  // namespace velmarind::simd::x86

// The polynomial exponential of simd/lanes.h on eight x86 lanes, shared by
// the translation units that carry the AVX2/FMA target (simd/x86*.cpp). The
// functions have internal linkage, so each such unit compiles its own copy
// for that target and no code beyond the baseline reaches other units.
// Internal to simd; include only after checking __x86_64__.
#pragma once

#include <immintrin.h>

#include "simd/lanes.h"

#define VELMARIND_X86_FMA __attribute__((target("avx2,fma")))

namespace velmarind::simd::x86 {
namespace {

// Every fused step is one FMA3 instruction, so each lane equals
// lanes::exp_lane.
VELMARIND_X86_FMA inline __m256 exp8(__m256 r) {
  const __m256 t = _mm256_mul_ps(r, _mm256_set1_ps(lanes::LOG2E));
  const __m256i n = _mm256_cvtps_epi32(t);  // round to nearest, ties to even
  const __m256 nf = _mm256_cvtepi32_ps(n);
  __m256 f = _mm256_fnmadd_ps(nf, _mm256_set1_ps(lanes::LN2_HI), r);
  f = _mm256_fmadd_ps(nf, _mm256_set1_ps(lanes::LN2_LO), f);
  const __m256 s = _mm256_mul_ps(f, f);
  const __m256 q = _mm256_mul_ps(s, s);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 a = _mm256_fmadd_ps(
      s, _mm256_fmadd_ps(f, _mm256_set1_ps(lanes::EXP_C3), _mm256_set1_ps(lanes::EXP_C2)), _mm256_add_ps(f, one));
  const __m256 b =
      _mm256_fmadd_ps(s, _mm256_fmadd_ps(f, _mm256_set1_ps(lanes::EXP_C7), _mm256_set1_ps(lanes::EXP_C6)),
                      _mm256_fmadd_ps(f, _mm256_set1_ps(lanes::EXP_C5), _mm256_set1_ps(lanes::EXP_C4)));
  const __m256 p = _mm256_fmadd_ps(q, b, a);
  const __m256i bits =
      _mm256_add_epi32(_mm256_slli_epi32(n, 23), _mm256_set1_epi32(static_cast<int>(lanes::ONE_BITS)));
  return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

// Four lanes: the low half of the eight-lane form.
VELMARIND_X86_FMA inline __m128 exp4(__m128 r) { return _mm256_castps256_ps128(exp8(_mm256_zextps128_ps256(r))); }

}  // namespace
}  // namespace velmarind::simd::x86

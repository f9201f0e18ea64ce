/*
 * Computes one gradient and Hessian pair per row for the Poisson, gamma and Tweedie log-link
 * losses. Each Isa overload first checks that the instruction set is available. A slice that fails
 * vector_slice then goes to the scalar kernel whole. Otherwise the rows [0, full) go in blocks of
 * four, either to the x86 block routine or to portable_blocks, which runs the loss's range test on
 * each block before using the lane formula. The last n mod 4 rows always go to the scalar kernel
 * afterwards, and the overloads without an Isa forward the detected one.
 */
#include "simd/log_link.h"

#include <cmath>

#include "error/invariant.h"
#include "simd/log_link_lanes.h"
#include "simd/x86_log_link.h"

namespace velmarind::simd {

namespace {

// With n = 15, vector_slice refuses the block paths even though three full blocks exist, so the
// whole slice goes through the scalar kernel.
constexpr std::size_t MIN_VECTOR_ROWS = 16;

// Checks only that each array reaches end, not start; the scalar kernels call it after returning
// early on an empty range.
void check_rows(std::span<const float> margins, std::span<const float> labels,
                std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t end) {
  VELMARIND_CHECK(end <= margins.size(), "fewer margins than rows");
  VELMARIND_CHECK(end <= labels.size(), "fewer labels than rows");
  VELMARIND_CHECK(end <= out.size(), "fewer output pairs than rows");
  VELMARIND_CHECK(!weights || end <= weights->size(), "fewer weights than rows");
}

// The portable block rule over rows [0, full): a block of four whose rows
// all pass `in_range` takes `lane`, any other block `scalar_rows`.
template <class InRange, class Lane, class ScalarRows>
void portable_blocks(std::span<const float> margins, std::span<const float> labels,
                     std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t full,
                     InRange in_range, Lane lane, ScalarRows scalar_rows) {
  // full must be a multiple of four (callers pass n - n % 4): with n = 18, blocks start at rows 0,
  // 4, 8 and 12, and rows 16 and 17 are left to the caller.
  for (std::size_t i = 0; i < full; i += 4) {
    bool pass = true;
    // in_range is called before the && so every lane is tested even after one fails; a NaN margin
    // fails the comparisons in the range tests and sends its block to scalar_rows.
    for (std::size_t l = 0; l < 4; ++l) pass = in_range(margins[i + l]) && pass;
    // One out-of-range lane sends all four rows of the block to the scalar kernel, not just the
    // failing row.
    if (!pass) {
      scalar_rows(i, i + 4);
      continue;
    }
    for (std::size_t l = 0; l < 4; ++l) {
      const float w = weights ? (*weights)[i + l] : 1.0f;
      const lanes::PairLane r = lane(margins[i + l], labels[i + l], w);
      out[i + l] = GradPair{r.grad, r.hess};
    }
  }
}

// Whether a slice may take the vector paths at all.
bool vector_slice(std::span<const float> margins, std::span<const float> labels,
                  std::optional<std::span<const float>> weights, std::span<GradPair> out) {
  const std::size_t n = margins.size();
  // When labels, outputs or weights are shorter than margins this returns false, and the scalar
  // kernel's check_rows then fails on end = n, so a short array is reported rather than skipped.
  return n >= MIN_VECTOR_ROWS && labels.size() >= n && out.size() >= n && (!weights || weights->size() >= n);
}

}  // namespace

namespace scalar {

void poisson_gradient(std::span<const float> margins, std::span<const float> labels,
                      std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t start,
                      std::size_t end, float max_delta_step) {
  if (start >= end) return;
  check_rows(margins, labels, weights, out, end);
  for (std::size_t i = start; i < end; ++i) {
    const float m = margins[i];
    const float w = weights ? (*weights)[i] : 1.0f;
    // The Hessian adds max_delta_step to the margin in f32 before exp; with m = 0, y = 1 and delta
    // = 0.7 the pair is (0, about 2.01 w).
    out[i] = GradPair{w * (std::exp(m) - labels[i]), w * std::exp(m + max_delta_step)};
  }
}

void gamma_gradient(std::span<const float> margins, std::span<const float> labels,
                    std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t start,
                    std::size_t end, float scale_pos_weight) {
  if (start >= end) return;
  check_rows(margins, labels, weights, out, end);
  for (std::size_t i = start; i < end; ++i) {
    const float y = labels[i];
    float w = weights ? (*weights)[i] : 1.0f;
    // An exact comparison: a label of 0.999 keeps the plain weight.
    if (y == 1.0f) w *= scale_pos_weight;
    // r = y e^-m, formed as a division; m = 0 and y = 2 give r = 2, grad -w, hess 2w.
    const float r = y / std::exp(margins[i]);
    out[i] = GradPair{w * (1.0f - r), w * r};
  }
}

void tweedie_gradient(std::span<const float> margins, std::span<const float> labels,
                      std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t start,
                      std::size_t end, float rho) {
  if (start >= end) return;
  check_rows(margins, labels, weights, out, end);
  for (std::size_t i = start; i < end; ++i) {
    const float m = margins[i];
    const float y = labels[i];
    const float w = weights ? (*weights)[i] : 1.0f;
    // With rho = 1.5 and m = 0, a = b = 1, so grad is w (1 - y) and hess w (0.5 + 0.5 y).
    const float a = std::exp((1.0f - rho) * m);
    const float b = std::exp((2.0f - rho) * m);
    out[i] = GradPair{w * (b - y * a), w * ((2.0f - rho) * b - y * (1.0f - rho) * a)};
  }
}

}  // namespace scalar

void poisson_gradient(std::span<const float> margins, std::span<const float> labels,
                      std::optional<std::span<const float>> weights, std::span<GradPair> out,
                      float max_delta_step) {
  poisson_gradient(detected_isa(), margins, labels, weights, out, max_delta_step);
}

void poisson_gradient(Isa isa, std::span<const float> margins, std::span<const float> labels,
                      std::optional<std::span<const float>> weights, std::span<GradPair> out,
                      float max_delta_step) {
  VELMARIND_CHECK(isa_available(isa), "instruction set not available");
  const std::size_t n = margins.size();
  const float d = max_delta_step;
  if (!vector_slice(margins, labels, weights, out)) {
    scalar::poisson_gradient(margins, labels, weights, out, 0, n, d);
    return;
  }
  const std::size_t full = n - n % 4;
  if (isa == Isa::X86Fma) {
    x86::poisson_blocks(margins, labels, weights, out, full, d);
  } else {
    portable_blocks(
        margins, labels, weights, out, full, [d](float m) { return lanes::poisson_in_range(m, d); },
        [d](float m, float y, float w) { return lanes::poisson_lane(m, y, w, d); },
        [&](std::size_t s, std::size_t e) { scalar::poisson_gradient(margins, labels, weights, out, s, e, d); });
  }
  // The tail rows [full, n); empty when n is a multiple of four, in which case the kernel returns
  // at once.
  scalar::poisson_gradient(margins, labels, weights, out, full, n, d);
}

void gamma_gradient(std::span<const float> margins, std::span<const float> labels,
                    std::optional<std::span<const float>> weights, std::span<GradPair> out,
                    float scale_pos_weight) {
  gamma_gradient(detected_isa(), margins, labels, weights, out, scale_pos_weight);
}

void gamma_gradient(Isa isa, std::span<const float> margins, std::span<const float> labels,
                    std::optional<std::span<const float>> weights, std::span<GradPair> out,
                    float scale_pos_weight) {
  VELMARIND_CHECK(isa_available(isa), "instruction set not available");
  const std::size_t n = margins.size();
  const float spw = scale_pos_weight;
  if (!vector_slice(margins, labels, weights, out)) {
    scalar::gamma_gradient(margins, labels, weights, out, 0, n, spw);
    return;
  }
  const std::size_t full = n - n % 4;
  if (isa == Isa::X86Fma) {
    x86::gamma_blocks(margins, labels, weights, out, full, spw);
  } else {
    portable_blocks(
        margins, labels, weights, out, full, [](float m) { return lanes::gamma_in_range(m); },
        [spw](float m, float y, float w) { return lanes::gamma_lane(m, y, w, spw); },
        [&](std::size_t s, std::size_t e) { scalar::gamma_gradient(margins, labels, weights, out, s, e, spw); });
  }
  scalar::gamma_gradient(margins, labels, weights, out, full, n, spw);
}

void tweedie_gradient(std::span<const float> margins, std::span<const float> labels,
                      std::optional<std::span<const float>> weights, std::span<GradPair> out, float rho) {
  tweedie_gradient(detected_isa(), margins, labels, weights, out, rho);
}

void tweedie_gradient(Isa isa, std::span<const float> margins, std::span<const float> labels,
                      std::optional<std::span<const float>> weights, std::span<GradPair> out, float rho) {
  VELMARIND_CHECK(isa_available(isa), "instruction set not available");
  const std::size_t n = margins.size();
  if (!vector_slice(margins, labels, weights, out)) {
    scalar::tweedie_gradient(margins, labels, weights, out, 0, n, rho);
    return;
  }
  const std::size_t full = n - n % 4;
  // u and v are rounded to f32 once here so the portable range test and lane formula see the same
  // products; the x86 routine receives rho itself.
  const float u = 1.0f - rho;
  const float v = 2.0f - rho;
  if (isa == Isa::X86Fma) {
    x86::tweedie_blocks(margins, labels, weights, out, full, rho);
  } else {
    portable_blocks(
        margins, labels, weights, out, full, [u, v](float m) { return lanes::tweedie_in_range(m, u, v); },
        [u, v](float m, float y, float w) { return lanes::tweedie_lane(m, y, w, u, v); },
        [&](std::size_t s, std::size_t e) { scalar::tweedie_gradient(margins, labels, weights, out, s, e, rho); });
  }
  scalar::tweedie_gradient(margins, labels, weights, out, full, n, rho);
}

}  // namespace velmarind::simd

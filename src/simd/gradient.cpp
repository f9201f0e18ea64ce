/*
 * Computes the gradient and hessian pair of each row for the logistic and softmax losses, sending
 * each block or row to either a four-lane formula or the scalar kernels. The entry points without
 * an Isa argument use the instruction set detected on first call. The entry points that take an
 * Isa check that it can run here, then pick the x86 forms or the portable forms in this file,
 * which follow the same routing. Inputs that are too short, or whose spans do not reach the row
 * count, go entirely to the scalar kernels. Vector forms cover whole blocks of four rows starting
 * at row 0, and the scalar kernel then handles the trailing rows.
 */
#include "simd/gradient.h"

#include <cmath>
#include <limits>

#include "error/invariant.h"
#include "simd/lanes.h"
#include "simd/scalar.h"
#include "simd/x86.h"

namespace velmarind::simd {

namespace {

// Below this many cells (rows for logistic, n * k for softmax), every row takes the scalar kernel.
constexpr std::size_t MIN_VECTOR_CELLS = 16;

// The portable forms. Their routing is the reference the hardware forms
// follow.

void logistic_blocks(std::span<const float> margins, std::span<const float> labels,
                     std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t full,
                     float scale_pos_weight) {
  for (std::size_t i = 0; i < full; i += 4) {
    bool in_range = true;
    for (std::size_t l = 0; l < 4; ++l) {
      in_range = in_range && lanes::logistic_in_range(margins[i + l]);
    }
    // One lane out of range sends the whole block to scalar: margins {1, 2, 90, 3} send all four
    // rows there.
    if (!in_range) {
      scalar::logistic_gradient(margins, labels, weights, out, i, i + 4, scale_pos_weight);
      continue;
    }
    for (std::size_t l = 0; l < 4; ++l) {
      const float w = weights ? (*weights)[i + l] : 1.0f;
      const lanes::LogisticLane r = lanes::logistic_lane(margins[i + l], labels[i + l], w, scale_pos_weight);
      out[i + l] = GradPair{r.grad, r.hess};
    }
  }
}

// The shift of a row (its largest margin folded from 2^-126) when the row
// may take the vector formula: no NaN and a spread of at most 80 between
// the shift and the smallest margin.
bool softmax_row_shift(const float* m, std::size_t k, float& shift) noexcept {
  // Starting at 2^-126 floors the shift, so an all-negative row {-5, -10} gets shift 2^-126, not
  // -5, and a spread of about 10.
  float s = lanes::SHIFT_FLOOR;
  float lo = std::numeric_limits<float>::infinity();
  for (std::size_t j = 0; j < k; ++j) {
    if (std::isnan(m[j])) return false;
    s = m[j] > s ? m[j] : s;
    lo = m[j] < lo ? m[j] : lo;
  }
  shift = s;
  // Margins {3, -70} give spread 73 and pass; {3, -90} give 93 and fail. A row with an infinity
  // fails, because the spread is infinite or NaN.
  return s - lo <= lanes::EXP_RANGE;
}

void softmax_blocks(std::span<const float> margins, std::span<const float> labels,
                    std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t full,
                    std::size_t k) {
  for (std::size_t i = 0; i < full; i += 4) {
    float shift[4];
    bool in_range = true;
    for (std::size_t l = 0; l < 4; ++l) {
      // The call comes before `&&`, so it is never short-circuited and runs for every lane; the
      // block takes the combined verdict.
      in_range = softmax_row_shift(margins.data() + (i + l) * k, k, shift[l]) && in_range;
    }
    if (!in_range) {
      softmax_gradient_rows_scalar(margins, labels, weights, out, i, i + 4, k);
      continue;
    }
    for (std::size_t l = 0; l < 4; ++l) {
      const float* m = margins.data() + (i + l) * k;
      GradPair* o = out.data() + (i + l) * k;
      // This holds at most four exponentials, which is enough because this form is only reached
      // for k from 2 to 4.
      float e[4];
      float sum = 0.0f;
      for (std::size_t j = 0; j < k; ++j) {
        e[j] = lanes::exp_lane(m[j] - shift[l]);
        sum += e[j];
      }
      // The probability is e * (1 / S), not e / S, to match the lane reference bit for bit.
      const float inv = 1.0f / sum;
      const float w = weights ? (*weights)[i + l] : 1.0f;
      const std::uint64_t c = label_class(labels[i + l]);
      for (std::size_t j = 0; j < k; ++j) {
        lanes::softmax_cell(e[j], inv, w, j == c, o[j].grad, o[j].hess);
      }
    }
  }
}

void softmax_wide_rows(std::span<const float> margins, std::span<const float> labels,
                       std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t n,
                       std::size_t k) {
  // k = 10 gives grouped = 8; classes 8 and 9 use std::exp below.
  const std::size_t grouped = k - k % 4;
  for (std::size_t r = 0; r < n; ++r) {
    const float* m = margins.data() + r * k;
    GradPair* o = out.data() + r * k;
    float s = 0.0f;
    bool fast = softmax_row_shift(m, k, s);
    for (std::size_t j = 0; fast && j < k; ++j) fast = std::isfinite(m[j]);
    if (!fast) {
      softmax_gradient_rows_scalar(margins, labels, weights, out, r, r + 1, k);
      continue;
    }
    // The exponentials wait in the output's gradient slots until the sum
    // is known.
    float lane_sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // Accumulating into lane j % 4 and combining as (l0 + l1) + (l2 + l3) fixes the summation
    // order that the four-lane paths share.
    for (std::size_t j = 0; j < grouped; ++j) {
      o[j].grad = lanes::exp_lane(m[j] - s);
      lane_sum[j % 4] += o[j].grad;
    }
    float sum = (lane_sum[0] + lane_sum[1]) + (lane_sum[2] + lane_sum[3]);
    for (std::size_t j = grouped; j < k; ++j) {
      o[j].grad = std::exp(m[j] - s);
      sum += o[j].grad;
    }
    const float inv = 1.0f / sum;
    const float w = weights ? (*weights)[r] : 1.0f;
    const std::uint64_t c = label_class(labels[r]);
    for (std::size_t j = 0; j < k; ++j) {
      // softmax_cell takes its exponential by value before writing into the same slot, so the
      // overwrite is harmless.
      lanes::softmax_cell(o[j].grad, inv, w, j == c, o[j].grad, o[j].hess);
    }
  }
}

Isa detect() noexcept { return x86::available() ? Isa::X86Fma : Isa::Portable; }

}  // namespace

Isa detected_isa() noexcept {
  // A function-local static is initialised once, even with concurrent first calls, so detection
  // runs a single time.
  static const Isa isa = detect();
  return isa;
}

bool isa_available(Isa isa) noexcept { return isa == Isa::Portable || (isa == Isa::X86Fma && x86::available()); }

std::array<float, 4> exp_f32x4(std::array<float, 4> r) noexcept { return exp_f32x4(detected_isa(), r); }

std::array<float, 4> exp_f32x4(Isa isa, std::array<float, 4> r) noexcept {
  std::array<float, 4> out;
  // An X86Fma request on a machine without it falls back to the portable lanes.
  if (isa == Isa::X86Fma && x86::available()) {
    x86::exp_f32x4(r.data(), out.data());
  } else {
    for (std::size_t l = 0; l < 4; ++l) out[l] = lanes::exp_lane(r[l]);
  }
  return out;
}

void logistic_gradient(std::span<const float> margins, std::span<const float> labels,
                       std::optional<std::span<const float>> weights, std::span<GradPair> out,
                       float scale_pos_weight) {
  logistic_gradient(detected_isa(), margins, labels, weights, out, scale_pos_weight);
}

void logistic_gradient(Isa isa, std::span<const float> margins, std::span<const float> labels,
                       std::optional<std::span<const float>> weights, std::span<GradPair> out,
                       float scale_pos_weight) {
  VELMARIND_CHECK(isa_available(isa), "instruction set not available");
  const std::size_t n = margins.size();
  // n = 15, or any span shorter than n, sends every row to the scalar kernel.
  if (n < MIN_VECTOR_CELLS || labels.size() < n || out.size() < n || (weights && weights->size() < n)) {
    scalar::logistic_gradient(margins, labels, weights, out, 0, n, scale_pos_weight);
    return;
  }
  // n = 18 gives full = 16; rows 16 and 17 are finished by the scalar call below.
  const std::size_t full = n - n % 4;
  if (isa == Isa::X86Fma) {
    x86::logistic_blocks(margins, labels, weights, out, full, scale_pos_weight);
  } else {
    logistic_blocks(margins, labels, weights, out, full, scale_pos_weight);
  }
  scalar::logistic_gradient(margins, labels, weights, out, full, n, scale_pos_weight);
}

void softmax_gradient_rows(std::span<const float> margins, std::span<const float> labels,
                           std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t k) {
  softmax_gradient_rows(detected_isa(), margins, labels, weights, out, k);
}

void softmax_gradient_rows(Isa isa, std::span<const float> margins, std::span<const float> labels,
                           std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t k) {
  VELMARIND_CHECK(isa_available(isa), "instruction set not available");
  const std::size_t n = labels.size();
  std::size_t cells = 0;
  // The builtin returns true on overflow; only otherwise does `cells` hold n * k.
  const bool vector = !__builtin_mul_overflow(n, k, &cells) && margins.size() == cells &&
                      cells >= MIN_VECTOR_CELLS && out.size() >= cells && (!weights || weights->size() >= n);
  const bool x86 = isa == Isa::X86Fma;
  // k = 1 and k from 5 to 7 fall through to the final scalar branch.
  if (vector && k >= 2 && k <= 4) {
    const std::size_t full = n - n % 4;
    if (x86) {
      x86::softmax_blocks(margins, labels, weights, out, full, k);
    } else {
      softmax_blocks(margins, labels, weights, out, full, k);
    }
    softmax_gradient_rows_scalar(margins, labels, weights, out, full, n, k);
  } else if (vector && k >= 8) {
    if (x86) {
      x86::softmax_wide_rows(margins, labels, weights, out, n, k);
    } else {
      softmax_wide_rows(margins, labels, weights, out, n, k);
    }
  } else {
    softmax_gradient_rows_scalar(margins, labels, weights, out, 0, n, k);
  }
}

}  // namespace velmarind::simd

// The four-lane forms of the logistic and softmax gradients, with the block
// rule that decides which rows take them.
//
// Every path (the portable one, and the x86-64 one with hardware fused
// multiply-add chosen at run time) computes, lane for lane, the formulas of
// simd/lanes.h and routes the same rows to the scalar kernels, so all paths
// give identical bits; they differ from the scalar kernels only by rounding,
// by a few units in the last place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "data/grad_pair.h"

namespace velmarind::simd {

using data::GradPair;

// The instruction sets a four-lane form can run on.
enum class Isa : std::uint8_t {
  Portable,  // plain code, std::fma for the fused steps
  X86Fma,    // x86-64 SSE with FMA3 (needs the CPU's AVX2 and FMA)
};

// The best path this CPU offers, detected once.
Isa detected_isa() noexcept;
// Whether `isa` can run here.
bool isa_available(Isa isa) noexcept;

// e^r lane by lane for |r| <= 80: the fixed polynomial exponential of the
// gradients. Outside that range the result means nothing and may differ
// between paths.
std::array<float, 4> exp_f32x4(std::array<float, 4> r) noexcept;
std::array<float, 4> exp_f32x4(Isa isa, std::array<float, 4> r) noexcept;

// The logistic gradient of the n = margins.size() rows of one slice, by the
// block rule: when n >= 16 and the labels, outputs and weights reach n,
// rows go in blocks of four from row 0; a block whose margins all satisfy
// |m| <= 80 takes the four-lane formula, any other block (NaN included) and
// the n mod 4 last rows the scalar kernel. Shorter inputs take the scalar
// kernel whole.
void logistic_gradient(std::span<const float> margins, std::span<const float> labels,
                       std::optional<std::span<const float>> weights, std::span<GradPair> out,
                       float scale_pos_weight);
void logistic_gradient(Isa isa, std::span<const float> margins, std::span<const float> labels,
                       std::optional<std::span<const float>> weights, std::span<GradPair> out,
                       float scale_pos_weight);

// The softmax gradient of the n = labels.size() rows of one slice with k
// margins per row. Vector paths need n * k not to overflow, exactly n * k
// margins and at least 16, n * k output pairs and n weights when weighted;
// otherwise every row takes the scalar kernel. Then by k:
// - 2 to 4: blocks of four rows, one vector per class, for blocks whose
//   rows all span at most 80 from their shift (the shift is the row maximum
//   floored at 2^-126); other blocks and the n mod 4 last rows go scalar;
// - 5 to 7: the scalar kernel;
// - 8 or more, row by row: a row of finite margins spanning at most 80 sums
//   four classes at a time per lane, (l0 + l1) + (l2 + l3), then the last
//   k mod 4 classes with the platform exp; any other row goes scalar.
// Probabilities are e_j * (1 / S) in the vector paths.
void softmax_gradient_rows(std::span<const float> margins, std::span<const float> labels,
                           std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t k);
void softmax_gradient_rows(Isa isa, std::span<const float> margins, std::span<const float> labels,
                           std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t k);

}  // namespace velmarind::simd

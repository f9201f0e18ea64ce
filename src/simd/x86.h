// The x86-64 hardware forms of the four-lane gradients (SSE registers with
// FMA3 fused steps), chosen at run time. Each function covers the same
// rows, with the same routing, as its portable twin in simd/gradient.cpp.
// Internal to simd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "data/grad_pair.h"

namespace velmarind::simd::x86 {

using data::GradPair;

// Whether this build and CPU can run the functions below (x86-64 with AVX2
// and FMA enabled by the operating system).
bool available() noexcept;

void exp_f32x4(const float* r, float* out) noexcept;

// Rows [0, full) in blocks of four (full a multiple of 4); the block rule's
// preconditions hold.
void logistic_blocks(std::span<const float> margins, std::span<const float> labels,
                     std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t full,
                     float scale_pos_weight);

// Rows [0, full) of k = 2, 3 or 4 classes in blocks of four.
void softmax_blocks(std::span<const float> margins, std::span<const float> labels,
                    std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t full,
                    std::size_t k);

// Every row of k >= 8 classes, fast form or careful form per row.
void softmax_wide_rows(std::span<const float> margins, std::span<const float> labels,
                       std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t n,
                       std::size_t k);

}  // namespace velmarind::simd::x86

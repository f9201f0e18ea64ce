// The x86-64 hardware forms of the log-link gradients (eight or four SSE/AVX
// lanes with FMA3 fused steps), chosen at run time. Each covers rows [0,
// full) in blocks of four (full a multiple of 4) with the routing of its
// portable twin in simd/log_link.cpp; the block rule's preconditions hold.
// Internal to simd.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "data/grad_pair.h"

namespace velmarind::simd::x86 {

using data::GradPair;

void poisson_blocks(std::span<const float> margins, std::span<const float> labels,
                    std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t full,
                    float max_delta_step);
void gamma_blocks(std::span<const float> margins, std::span<const float> labels,
                  std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t full,
                  float scale_pos_weight);
void tweedie_blocks(std::span<const float> margins, std::span<const float> labels,
                    std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t full,
                    float rho);

}  // namespace velmarind::simd::x86

// The gradients of the log-link losses (Poisson, gamma, Tweedie): their
// scalar kernels, the reference per-row formulas with the platform's
// single-precision exp, and their four-lane forms by the block rule of the
// logistic gradient (simd/gradient.h).
//
// Block rule, per slice of n = margins.size() rows: when n >= 16 and the
// labels, outputs and weights reach n, rows go in blocks of four from row
// 0; a block whose four rows all pass the loss's range test takes the lane
// formula of simd/log_link_lanes.h (with the polynomial exponential), any
// other block (NaN included) and the n mod 4 last rows the scalar kernel.
// Shorter inputs take the scalar kernel whole. Every path equals the lane
// formula bit for bit on the rows it computes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "data/grad_pair.h"
#include "simd/gradient.h"

namespace velmarind::simd {

using data::GradPair;

namespace scalar {

// Rows [start, end), all arithmetic in f32, w the row weight (1 without
// weights):
// - Poisson: grad w (e^m - y), hess w e^(m + delta);
// - gamma: r = y / e^m, grad w' (1 - r), hess w' r, with w' = w *
//   scale_pos_weight for a label of exactly 1;
// - Tweedie: a = e^((1 - rho) m), b = e^((2 - rho) m), grad w (b - y a),
//   hess w ((2 - rho) b - y (1 - rho) a).
// Arrays shorter than `end` are an invariant failure.
void poisson_gradient(std::span<const float> margins, std::span<const float> labels,
                      std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t start,
                      std::size_t end, float max_delta_step);
void gamma_gradient(std::span<const float> margins, std::span<const float> labels,
                    std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t start,
                    std::size_t end, float scale_pos_weight);
void tweedie_gradient(std::span<const float> margins, std::span<const float> labels,
                      std::optional<std::span<const float>> weights, std::span<GradPair> out, std::size_t start,
                      std::size_t end, float rho);

}  // namespace scalar

// The slice forms by the block rule, on the detected instruction set or on
// a chosen one (which must be available).
void poisson_gradient(std::span<const float> margins, std::span<const float> labels,
                      std::optional<std::span<const float>> weights, std::span<GradPair> out, float max_delta_step);
void poisson_gradient(Isa isa, std::span<const float> margins, std::span<const float> labels,
                      std::optional<std::span<const float>> weights, std::span<GradPair> out, float max_delta_step);
void gamma_gradient(std::span<const float> margins, std::span<const float> labels,
                    std::optional<std::span<const float>> weights, std::span<GradPair> out, float scale_pos_weight);
void gamma_gradient(Isa isa, std::span<const float> margins, std::span<const float> labels,
                    std::optional<std::span<const float>> weights, std::span<GradPair> out, float scale_pos_weight);
void tweedie_gradient(std::span<const float> margins, std::span<const float> labels,
                      std::optional<std::span<const float>> weights, std::span<GradPair> out, float rho);
void tweedie_gradient(Isa isa, std::span<const float> margins, std::span<const float> labels,
                      std::optional<std::span<const float>> weights, std::span<GradPair> out, float rho);

}  // namespace velmarind::simd

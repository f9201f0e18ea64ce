// FAST pair detection for explainable boosting machines: every pair of
// features is scored by how much the best 2 x 2 partition of the pair's bin
// grid (one cut on each feature) lowers the second-order loss estimate
// against no partition, at one gradient pair per training row; the best
// pairs become the pair terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/ghist.h"
#include "data/grad_pair.h"
#include "training/prepare.h"

namespace velmarind::training::fast {

// The missing bin of a feature column.
inline constexpr std::uint32_t MISSING_BIN = 0xFFFFFFFFu;

// At most `k` feature pairs [i, j] (i < j), best first; equal gains keep
// the lexicographic pair order. Uses the run's binned index when it has
// one, else bins `dtrain` with `max_bin` for this call. `grads` holds one
// pair per training row.
std::vector<std::vector<std::uint32_t>> fast_pairs(const config::TrainingParams& params,
                                                   const data::DMatrix& dtrain, const Prepared& prepared,
                                                   std::span<const data::GradPair> grads, std::size_t k);

// The gain of every feature pair of `index`, pairs (i, j), i < j, in
// lexicographic order.
std::vector<double> pair_gains(const data::GHistIndex& index, std::span<const data::GradPair> grads, double lambda,
                               std::size_t max_bin);

// Replaces each present bin x of a categorical feature's column (n bins) by
// its rank when the bins are sorted by sum_g / (sum_h + c) ascending (0
// where that denominator is not positive), ties by bin number.
void order_categories(std::span<std::uint32_t> column, std::size_t n, std::span<const data::GradPair> grads,
                      double c);

// For a feature of n > max_bin bins (ranks after `order_categories`): puts
// rank r into group floor(r x max_bin / n), so that a pair table never
// exceeds (max_bin + 1)^2 cells. Returns the feature's bin count for
// scoring: max_bin when grouped, else n.
std::size_t group_categories(std::span<std::uint32_t> column, std::size_t n, std::size_t max_bin);

}  // namespace velmarind::training::fast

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

// The gain of every feature pair of `index` on the features' pair axes
// (`pair_axes`), pairs (i, j), i < j, in lexicographic order.
std::vector<double> pair_gains(const data::GHistIndex& index, std::span<const data::GradPair> grads, double lambda,
                               std::size_t max_bin);

// Replaces each present bin x of a categorical feature's column (n bins) by
// its rank when the bins are sorted by sum_g / (sum_h + c) ascending (0
// where that denominator is not positive), ties by bin number.
void order_categories(std::span<std::uint32_t> column, std::size_t n, std::span<const data::GradPair> grads,
                      double c);

// The most bins an axis of a pair table keeps: a feature of more bins is
// grouped for pair scoring, so that a table never exceeds 1025^2 cells.
inline constexpr std::size_t PAIR_AXIS_BINS = 1024;

// The most bins a feature keeps on a pair table's axis: PAIR_AXIS_BINS,
// and for a categorical feature also at most `max_bin` (when not 0).
std::size_t axis_limit(bool categorical, std::size_t max_bin) noexcept;

// For a feature of n > limit bins (numeric bins in order, categorical ranks
// after `order_categories`): puts bin x into the contiguous group
// floor(x x limit / n); every group holds at least one bin. Returns the
// feature's bin count for scoring: limit when grouped, else n.
std::size_t group_bins(std::span<std::uint32_t> column, std::size_t n, std::size_t limit);

// The cells of the pair table of axes of `na` and `nb` bins.
std::size_t table_cells(std::size_t na, std::size_t nb) noexcept;

// Every feature's axis for pair scoring: its column of scoring bins
// (categories ordered by gradient ratio, bins grouped above the axis limit)
// and its scoring bin count.
struct PairAxes {
  std::vector<std::vector<std::uint32_t>> columns;
  std::vector<std::size_t> bins;
};
PairAxes pair_axes(const data::GHistIndex& index, std::span<const data::GradPair> grads, double c,
                   std::size_t max_bin);

}  // namespace velmarind::training::fast

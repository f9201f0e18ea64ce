// The training rows of one node per bin, and the check that a chosen split
// sends rows to both sides.
//
// Split searches score candidates from gradient sums, and those sums carry
// rounding: a child's histogram made by subtracting its sibling's from the
// parent's keeps residues in bins that hold none of its rows, and the other
// side of a candidate (the node's sums less one side's) keeps a residue
// when the first side already holds every row. With weights spanning many
// orders of magnitude such residues outweigh real rows, so a candidate
// that sends no row to one side can win, and its empty child would be
// split again and again on residues. (In exact arithmetic such a candidate
// has no gain and never wins.)
//
// Every grower therefore checks, before it applies a split, that rows go
// both ways (`rows_going_left` in partition.h counts them). When they do
// not, the node is searched again with its rows counted per bin
// (`RowPresence`), and only candidates with rows on both sides are taken;
// when none remains the node becomes a leaf. Ordinary data never takes the
// second search, so its trees do not change.
//
// The histogram builder spares most nodes the count: a side whose hessian
// sum exceeds the rounding error that any sum of the search can carry
// (`SumScale::residue_bound`) holds rows, as an empty side's exact sum is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <optional>

#include "data/ghist.h"
#include "data/grad_pair.h"
#include "tree/builder/best_split.h"
#include "tree/builder/partition.h"

namespace velmarind::tree::builder {

class RowPresence {
 public:
  // Counts `rows` (each below the index's row count) in every bin of the
  // index.
  static RowPresence count(const data::GHistIndex& index, std::span<const std::uint32_t> rows);

  // The node's rows.
  std::size_t node_rows() const noexcept { return node_rows_; }
  // The rows of the `n` global bins from `first` on (one feature's).
  BinRows feature(std::size_t first, std::size_t n) const;

 private:
  std::vector<std::uint32_t> bin_rows_;
  std::size_t node_rows_ = 0;
};

// The best split of a node whose rows are `rows`, made sure to send rows
// both ways: `search(nullptr)`, and when the split it finds sends none of
// the rows one way, `search(&presence)` with the rows counted per bin.
// `division(best)` gives the division of the rows by a found split, or
// none when it needs no count (no split that would be applied, or one that
// provably divides).
template <class Search, class Division>
auto search_dividing(const data::GHistIndex& index, std::span<const std::uint32_t> rows, Search&& search,
                     Division&& division) {
  auto best = search(nullptr);
  const std::optional<partition::AppliedSplit> applied = division(best);
  if (!applied || divides(partition::rows_going_left(index, rows, *applied), rows.size())) return best;
  const RowPresence presence = RowPresence::count(index, rows);
  return search(&presence);
}

// What bounds the rounding of the sums a histogram tree's split searches
// form: the absolute hessian mass of the tree's rows and their count.
struct SumScale {
  double hess_mass = std::numeric_limits<double>::infinity();  // +inf: unknown, nothing is bounded
  std::size_t rows = 0;
  std::size_t feature_bins = 0;  // the most bins of any feature

  // The scale of a tree grown on `rows` of `index`.
  static SumScale of(const data::GHistIndex& index, std::span<const data::GradPair> grads,
                     std::span<const std::uint32_t> rows);
  // The scale of a tree grown on `rows` rows of `index` whose hessians
  // (as the search sums them: quantised ones dequantised) have absolute
  // mass `hess_mass`.
  static SumScale with_mass(const data::GHistIndex& index, double hess_mass, std::size_t rows);

  // A bound on the error of any hessian sum that the split search of a
  // node at `depth` forms (a bin, the node's sums, a side). Every such sum is a signed
  // sum of the tree's hessians, built by additions and subtractions whose
  // count is bounded by
  //   (depth + 2) * (4 * rows + (depth + 64) * feature_bins + 2)
  // (the root's histogram, the directly built siblings along the path, the
  // partial sums of parallel builds, one subtraction per level, the prefix
  // over a feature's bins, the node sums handed down, each level at most
  // twice); each step errs by at most 2^-53 of an operand no larger than
  // twice the mass. The factor 64 covers the rest. +inf or NaN when
  // nothing is bounded.
  double residue_bound(std::size_t depth) const noexcept;
};

}  // namespace velmarind::tree::builder

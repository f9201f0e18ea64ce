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
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/builder/best_split.h"

namespace velmarind::data {
struct GHistIndex;
}  // namespace velmarind::data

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

}  // namespace velmarind::tree::builder

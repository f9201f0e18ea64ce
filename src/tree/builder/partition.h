// Row partitioning of an applied split and the children's histograms.
//
// A split's rows are divided into the left and the right child's rows,
// each list keeping the input order. Numeric splits send a row left when
// its bin is at or below the split bin; categorical splits when its bin's
// category is listed; rows missing the feature follow the default
// direction. Of the two child histograms only the smaller child's is built
// from its rows; the other is the parent's minus it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "data/ghist.h"
#include "data/grad_pair.h"
#include "tree/builder/best_split.h"
#include "tree/grad_stats.h"
#include "tree/hist/backend.h"

namespace velmarind::tree::builder::partition {

// The split that divides a node's rows.
struct AppliedSplit {
  std::uint32_t feature = 0;
  bool default_left = true;
  // Numeric: the global bin of the last bin whose rows go left (none: every
  // row with a value goes right). Categorical: the categories that go left.
  std::variant<std::optional<std::size_t>, std::vector<std::uint32_t>> condition;

  // The applied form of a node's best split (a bin or missing-only rule, or
  // a category list).
  static AppliedSplit of(const BestSplit& best);
};

// Rows from which a partition runs in parallel chunks, and the chunk length.
inline constexpr std::size_t PARALLEL_MIN_ROWS = 32768;
inline constexpr std::size_t CHUNK_ROWS = 16384;

// Divides `rows` by `split`: (left rows, right rows), both in input order.
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> partition_rows(
    const data::GHistIndex& index, std::span<const std::uint32_t> rows, const AppliedSplit& split);

// The number of `rows` that `split` sends left (the rest go right): the
// routing of partition_rows without the division.
std::size_t rows_going_left(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                            const AppliedSplit& split);

// One byte per bin of `feature` (1: the bin's rows go left): the bins whose
// category is listed in `categories`.
std::vector<std::uint8_t> category_left(const data::HistCuts& cuts, std::uint32_t feature,
                                        std::span<const std::uint32_t> categories);

// The children's histograms at the bins of `features` (the parent's must
// hold them): the smaller child's (the left one on a tie) built by
// `backend`, the other derived from `parent` by subtraction in place.
// Returns (left, right).
std::pair<std::vector<GradStats>, std::vector<GradStats>> child_histograms(
    tree::hist::HistogramBackend& backend, const data::GHistIndex& index, std::span<const data::GradPair> grads,
    std::span<const std::uint32_t> left, std::span<const std::uint32_t> right, std::vector<GradStats> parent,
    const tree::hist::HistFeatures& features = {});

}  // namespace velmarind::tree::builder::partition

// The accumulation walks of gradient histograms over the binned index.
//
// A histogram has one cell per global bin of the index, in bin order. A row
// adds its gradient element to the cell of each bin it holds; a row missing
// a feature adds nothing to that feature's cells. Every walk here adds to a
// cell in the order of the row list, starting from what the cell held, so
// all of them give the same bits.
//
// Two cell types share the walks: `GradStats` cells summing `GradPair`s in
// f64, and i32 cells summing packed i32 gradient words with wrapping
// addition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "data/ghist.h"
#include "data/grad_pair.h"
#include "error/invariant.h"
#include "tree/grad_stats.h"
#include "tree/hist/features.h"

namespace velmarind::tree::hist {

// A run of consecutive features [begin, end).
struct FeatureBlock {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const FeatureBlock&, const FeatureBlock&) = default;
};

// One feature's cells of a flat histogram and the feature's first global bin.
template <class Cell>
struct FeatureSlice {
  std::size_t first_bin = 0;
  std::span<Cell> cells;
};

// Cuts `flat` (`width` cells per bin) into one slice per feature, in feature
// order. The index's feature bin ranges must be contiguous and cover `flat`.
template <class Cell>
std::vector<FeatureSlice<Cell>> feature_slices(const data::GHistIndex& index, std::span<Cell> flat,
                                               std::size_t width) {
  const auto& ptrs = index.cuts.cut_ptrs;
  VELMARIND_CHECK(ptrs.size() >= index.n_features + 1, "the cut pointers cover every feature");
  std::vector<FeatureSlice<Cell>> out;
  out.reserve(index.n_features);
  std::size_t expected = 0;
  std::size_t taken = 0;
  for (std::size_t f = 0; f < index.n_features; ++f) {
    const std::size_t lo = ptrs[f];
    const std::size_t hi = ptrs[f + 1];
    VELMARIND_CHECK(lo == expected && hi >= lo, "feature bin ranges must be contiguous and ordered");
    const std::size_t len = (hi - lo) * width;
    VELMARIND_CHECK(len <= flat.size() - taken, "feature bin ranges must cover the histogram");
    out.push_back(FeatureSlice<Cell>{lo, flat.subspan(taken, len)});
    taken += len;
    expected = hi;
  }
  VELMARIND_CHECK(taken == flat.size(), "feature bin ranges must cover the histogram");
  return out;
}

namespace walk {

// Bins per feature block of the strided row walk. A block of f64 cells
// (32 KiB) stays in a level-1 data cache while its batch of rows is added;
// with blocks of twice that, 1-thread training on 1,000,000 x 28 dense rows
// of 256 bins took about an eighth longer.
inline constexpr std::size_t STATS_BLOCK_BINS = 2048;
inline constexpr std::size_t WORD_BLOCK_BINS = 16384;
// Rows per batch of the strided row walk with several feature blocks.
inline constexpr std::size_t ROW_BATCH = 1024;

// Whether the rows are one contiguous run, found in the same pass that
// fails unless every row is below `limit`.
bool check_rows(std::span<const std::uint32_t> rows, std::size_t limit);

// Whether the rows are one contiguous run.
bool contiguous(std::span<const std::uint32_t> rows) noexcept;

// Consecutive features of at most `budget` bins each, except that a single
// feature of more bins is a block by itself. No feature gives [{0, 0}].
std::vector<FeatureBlock> feature_blocks(std::span<const std::uint32_t> cut_ptrs, std::size_t n_features,
                                         std::size_t budget);

// Adds the contributions of `rows` to `cells` (not zeroed first) at the
// bins of `features` only. The cells must number the index's bins; every
// row must be below the index's row count and the element count. The
// index's ids are trusted to lie in their feature's bin range, as building
// the index ensures: the walks do not check them cell by cell (that would
// double the cost of the column walk). A feature list is walked through
// the dense feature columns where the index has them, whatever the rows.
void accumulate(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                std::span<const data::GradPair> grads, std::span<GradStats> cells,
                const HistFeatures& features = {});
void accumulate(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                std::span<const std::int32_t> words, std::span<std::int32_t> cells);

// The rows of one node: a contiguous range [begin, end) or a list.
struct RowRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};
using RowSet = std::variant<RowRange, std::span<const std::uint32_t>>;

// Fills `hist` at the bins of `features` (zeroing them first) from the
// dense feature columns, one to four features per parallel task. The index
// must hold dense feature columns.
void by_features(const data::GHistIndex& index, const RowSet& rows, std::span<const data::GradPair> grads,
                 std::span<GradStats> hist, const HistFeatures& features = {});

// Zeroes the cells of `ranges`.
void zero_ranges(std::span<GradStats> hist, std::span<const BinRange> ranges);

// Zeroes the cells of the features [f0, f1) and adds to them the pairs of
// `rows`, reading the row-major ids (a sparse row's ids ascend, as the
// index stores them). Each cell receives its rows in list order, so the
// cells equal those of `accumulate` over the same rows into zeroed cells:
// the features of one node can be summed by several tasks with the same
// bits. Every row must be below the index's row count and the pair count
// (the caller checks them once for all its tasks, with check_rows).
void fill_features(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                   std::span<const data::GradPair> grads, std::span<GradStats> hist, std::size_t f0,
                   std::size_t f1);

// Feature k's ids for the rows [start, end) of a feature-major store of
// `n_rows` ids per feature.
template <class T>
std::span<const T> column(std::span<const T> columns, std::size_t k, std::size_t n_rows, std::size_t start,
                          std::size_t end) {
  VELMARIND_CHECK(start <= end && end <= n_rows && (n_rows == 0 || k < columns.size() / n_rows),
                  "a column range lies outside the feature columns");
  if (start == end) return {};
  return columns.subspan(k * n_rows + start, end - start);
}

}  // namespace walk
}  // namespace velmarind::tree::hist

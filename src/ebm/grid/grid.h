// The cell grid of one EBM term. A term's trees split only on the term's
// one or two features, so every split threshold (or left-going category)
// of those trees cuts the feature's values into a finite set of cells, and
// the term's contribution to the margin is one number per cell of the
// product grid. The grid records, for every leaf of every tree of the term,
// the rectangles of cells that reach it; cell values then come from a
// difference array and one integration, with no cell routed through a tree
// after the grid is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "data/dmatrix.h"
#include "tree/regtree.h"

namespace velmarind::ebm {

// The cells of one feature of a term. With m edges or codes an axis has
// m + 2 cells, the last one for missing values.
//   Numeric: cell k (k <= m) holds the values with exactly k edges at or
//   below them.
//   Categorical: cell k < m holds category codes[k], cell m every other
//   category.
struct TermAxis {
  struct Numeric {
    std::vector<float> edges;  // distinct, ascending
    friend bool operator==(const Numeric&, const Numeric&) = default;
  };
  struct Categorical {
    std::vector<std::uint32_t> codes;  // distinct, ascending
    friend bool operator==(const Categorical&, const Categorical&) = default;
  };
  std::variant<Numeric, Categorical> value;

  bool is_categorical() const noexcept { return std::holds_alternative<Categorical>(value); }
  // m: the edge or code count.
  std::size_t size() const noexcept;
  std::size_t cells() const noexcept { return size() + 2; }
  std::size_t missing_cell() const noexcept { return size() + 1; }
  // The cell of a value; NaN is the missing value.
  std::size_t cell_of(float x) const noexcept;
  // The value the grid routes for `cell`: -inf or the edge below it on a
  // numeric axis, the code (or, for the other cell, the smallest absent
  // non-negative code) as f32 on a categorical axis; none for the missing
  // cell.
  std::optional<float> representative(std::size_t cell) const noexcept;

  friend bool operator==(const TermAxis&, const TermAxis&) = default;
};

struct Axis {
  TermAxis kind;
  std::uint32_t feature = 0;
  friend bool operator==(const Axis&, const Axis&) = default;
};

// Half-open cell ranges along both axes; the second is [0, 1) for a main
// term.
struct CellRect {
  std::size_t first_begin = 0;
  std::size_t first_end = 0;
  std::size_t second_begin = 0;
  std::size_t second_end = 0;
  friend bool operator==(const CellRect&, const CellRect&) = default;
};

// The disjoint rectangles of cells that reach leaf `node` of its tree (none
// for a leaf no cell reaches).
struct Leaf {
  std::vector<CellRect> rects;
  std::uint32_t node = 0;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};

// The `node_leaf` entry of a split node.
inline constexpr std::uint32_t NO_LEAF = 0xFFFFFFFFu;

struct TermGrid {
  // One axis per feature of the term, in the term's feature order.
  std::vector<Axis> axes;
  // Every leaf of every tree, tree by tree, depth-first with the left
  // subtree first.
  std::vector<Leaf> leaves;
  // T + 1 offsets: the leaves of tree t are leaves[leaf_starts[t] ..
  // leaf_starts[t + 1]).
  std::vector<std::size_t> leaf_starts;
  // One entry per node of every tree, tree by tree: the index in `leaves`
  // of a leaf node, NO_LEAF for a split node.
  std::vector<std::uint32_t> node_leaf;
  // T + 1 offsets of each tree's entries in `node_leaf`.
  std::vector<std::size_t> node_starts;
  std::size_t cells_first = 2;
  // 1 for a main term.
  std::size_t cells_second = 1;

  // The grid of the trees of one term over its one or two features. The
  // trees must split only on those features, with one categorical flag per
  // feature (what EBM record validation establishes).
  static TermGrid from_trees(std::span<const tree::RegTree* const> trees, std::span<const std::uint32_t> features);

  // cells_first x cells_second; cell (i, k) is i x cells_second + k.
  std::size_t cell_count() const noexcept { return cells_first * cells_second; }
  // The cell of a matrix row, each value read as DMatrix::get does.
  std::size_t cell_of_row(const data::DMatrix& matrix, std::size_t row) const;

  // Overwrites `out` with the rows x cols inclusive two-dimensional running
  // sums of `diff` (row stride cols + 1, whose last row and column are never
  // read); returns (rows, cols).
  static std::pair<std::size_t, std::size_t> integrate_into(std::size_t rows, std::size_t cols,
                                                            std::span<const double> diff, std::vector<double>& out);
  // The (rows + 1) x (cols + 1) summed-area table P of row-major `values`:
  // the sum over a rectangle r is ((P[e1][e2] - P[b1][e2]) - P[e1][b2]) +
  // P[b1][b2], with P[i][k] at i x (cols + 1) + k.
  static std::vector<double> prefix(std::size_t rows, std::size_t cols, std::span<const double> values);

  friend bool operator==(const TermGrid&, const TermGrid&) = default;
};

}  // namespace velmarind::ebm

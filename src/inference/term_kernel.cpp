/*
 * Builds one term's share of a stage kernel and answers kernel rows and kernel-vector products
 * through per-cell arithmetic on the term's grid. TermPart::build maps every training row to a
 * grid cell, counts rows per cell, and sums those counts over each leaf's rectangles with a
 * summed-area table to get the leaf weights. It then reuses add_cell_sums_product on the counts to
 * get the part's row means. add_cell_vector walks every tree with a cell's representative values,
 * marks the reached leaves' rectangles in a difference array, integrates it and spreads the cell
 * values to rows. TermKernel::from_parts sums the parts' row means, and add_row adds the
 * double-centred row.
 */
#include "inference/term_kernel.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "error/error.h"
#include "error/invariant.h"
#include "inference/linalg.h"
#include "parallel/parallel.h"
#include "text/number.h"

namespace velmarind::inference {

namespace {

// Training rows per task of the cell pass.
constexpr std::size_t CELL_CHUNK_ROWS = 1024;

// The length of the difference array of a grid: (first + 1) x (second + 1).
std::size_t diff_size(const ebm::TermGrid& g) { return linalg::matrix_size(g.cells_first + 1, g.cells_second + 1); }

// The sum of the summed-area table `p` over the leaf's rectangles, from
// -0.0.
double rect_sum(const ebm::Leaf& leaf, std::span<const double> p, std::size_t cols) {
  // The table carries a zero border, so each of its rows holds one more entry than the grid has
  // columns.
  const std::size_t stride = cols + 1;
  // -0.0 is the IEEE additive identity, so the first rectangle's value passes through unchanged,
  // even when it is +0.0.
  double u = -0.0;
  for (const ebm::CellRect& r : leaf.rects) {
    // Inclusion-exclusion over the four corners gives the sum of the cells with first index in
    // [first_begin, first_end) and second index in [second_begin, second_end). For example, on a
    // 1x1 grid the rectangle (0..1, 0..1) gives p[1][1] - p[0][1] - p[1][0] + p[0][0], the single
    // cell's value.
    u += ((p[r.first_end * stride + r.second_end] - p[r.first_begin * stride + r.second_end]) -
          p[r.first_end * stride + r.second_begin]) +
         p[r.first_begin * stride + r.second_begin];
  }
  return u;
}

// "[2, 5]": a term's features in messages.
std::string feature_list(std::span<const std::uint32_t> features) {
  std::string s = "[";
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(features[i]);
  }
  return s + "]";
}

}  // namespace

TermPart TermPart::build(std::vector<const tree::RegTree*> trees, std::span<const std::uint32_t> features,
                         const data::DMatrix& train, double prior) {
  TermPart p;
  p.grid_ = ebm::TermGrid::from_trees(trees, features);
  p.trees_ = std::move(trees);
  const std::size_t n = train.n_rows();
  data::check_indexable_rows(n);
  const std::size_t n_cells = p.grid_.cell_count();
  // Cells are stored as uint32, so every cell index must fit: at most 2^32 cells, indices 0 to
  // 2^32-1.
  if (n_cells > std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1) {
    throw invalid_data("model", "the grid of term " + feature_list(features) + " has more than 2^32 cells");
  }
  p.cells_ = p.cells_of(train);

  std::vector<double> counts(n_cells, 0.0);
  // Number of training rows falling in each cell.
  for (std::uint32_t c : p.cells_) counts[c] += 1.0;
  const std::vector<double> prefix = ebm::TermGrid::prefix(p.grid_.cells_first, p.grid_.cells_second, counts);
  const double tree_count = static_cast<double>(p.trees_.size());
  p.leaf_weights_.reserve(p.grid_.leaves.size());
  for (std::size_t t = 0; t < p.trees_.size(); ++t) {
    for (std::size_t l = p.grid_.leaf_starts[t]; l < p.grid_.leaf_starts[t + 1]; ++l) {
      const ebm::Leaf& leaf = p.grid_.leaves[l];
      const double c = rect_sum(leaf, prefix, p.grid_.cells_second);
      const double h = static_cast<double>(p.trees_[t]->nodes[leaf.node].sum_hess);
      // c is the number of rows that reach the leaf, and h is the leaf's recorded cover; fewer
      // reaching rows than the cover is refused.
      if (c < h) {
        throw invalid_data("train", "a leaf of term " + feature_list(features) + " was grown on " +
                                        text::format_f64(h) + " rows but only " + text::format_f64(c) +
                                        " of these rows reach it: pass the rows the model was trained on");
      }
      // Example: prior 1, c 3 and two trees give 1 / ((1 + 3) x 2) = 0.125. A leaf no row reaches
      // gets 0, and later passes skip it.
      p.leaf_weights_.push_back(c > 0.0 ? 1.0 / ((prior + c) * tree_count) : 0.0);
    }
  }

  p.row_means_.assign(n, 0.0);
  // With the counts as cell sums, the product is sum_m K_p(i, m) for each row i; dividing by n
  // turns it into the mean.
  p.add_cell_sums_product(counts, p.row_means_);
  const double nd = static_cast<double>(n);
  // With no rows, the vector is empty, so no division takes place.
  for (double& v : p.row_means_) v /= nd;
  return p;
}

std::vector<std::uint32_t> TermPart::cells_of(const data::DMatrix& data) const {
  std::vector<std::uint32_t> cells(data.n_rows());
  // Each chunk writes only its own slice of `cells`.
  parallel::for_chunks(cells.size(), CELL_CHUNK_ROWS, [&](std::size_t, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) cells[i] = static_cast<std::uint32_t>(grid_.cell_of_row(data, i));
  });
  return cells;
}

void TermPart::add_to_rects(std::size_t leaf, double w, std::span<double> diff) const {
  const std::size_t stride = grid_.cells_second + 1;
  for (const ebm::CellRect& r : grid_.leaves[leaf].rects) {
    // The four-corner update of a 2-D difference array: after integration, w appears in exactly
    // the rectangle's cells and nowhere else.
    diff[r.first_begin * stride + r.second_begin] += w;
    diff[r.first_begin * stride + r.second_end] -= w;
    diff[r.first_end * stride + r.second_begin] -= w;
    diff[r.first_end * stride + r.second_end] += w;
  }
}

void TermPart::add_by_cell(std::span<const double> values, std::span<double> out) const {
  const std::size_t n = std::min(cells_.size(), out.size());
  // Rows at or beyond out.size() are left untouched; `values` must have an entry for every cell
  // index in cells_.
  for (std::size_t m = 0; m < n; ++m) out[m] = values[cells_[m]] + out[m];
}

void TermPart::add_cell_vector(std::size_t cell, TermScratch& scratch, std::span<double> out) const {
  VELMARIND_CHECK(cell < grid_.cell_count(), "a kernel row of a cell outside the term's grid");
  scratch.diff.assign(diff_size(grid_), 0.0);
  // The representative values of the cell along each axis, as the grid
  // routes them; none is the missing cell.
  const std::size_t parts[2] = {cell / grid_.cells_second, cell % grid_.cells_second};
  std::optional<float> values[2];
  for (std::size_t a = 0; a < grid_.axes.size() && a < 2; ++a)
    values[a] = grid_.axes[a].kind.representative(parts[a]);
  const std::uint32_t first_feature = grid_.axes.empty() ? 0 : grid_.axes[0].feature;
  for (std::size_t t = 0; t < trees_.size(); ++t) {
    const tree::RegTree& tree = *trees_[t];
    std::size_t node = 0;
    // A validated tree reaches a leaf within its node count.
    for (std::size_t steps = 0; !tree.nodes[node].is_leaf(); ++steps) {
      VELMARIND_CHECK(steps < tree.nodes.size(), "a tree walk runs longer than the tree");
      const tree::Node& split = tree.nodes[node];
      // A split on any feature other than the first axis's reads the second axis's value; for a
      // one-axis term that value stays empty.
      const std::optional<float>& x = split.split_feature == first_feature ? values[0] : values[1];
      node =
          static_cast<std::size_t>(tree::RegTree::goes_left(tree.categories, split, x) ? split.left : split.right);
      VELMARIND_CHECK(node < tree.nodes.size(), "a child lies outside its tree");
    }
    // node_starts offsets tree t's nodes within the shared node_leaf table.
    const std::uint32_t l = grid_.node_leaf[grid_.node_starts[t] + node];
    VELMARIND_CHECK(l != ebm::NO_LEAF && l < leaf_weights_.size(), "a tree walk ends off the grid's leaves");
    const double w = leaf_weights_[l];
    if (w != 0.0) add_to_rects(l, w, scratch.diff);
  }
  ebm::TermGrid::integrate_into(grid_.cells_first, grid_.cells_second, scratch.diff, scratch.cell_values);
  add_by_cell(scratch.cell_values, out);
}

void TermPart::add_cell_sums_product(std::span<const double> cell_sums, std::span<double> out) const {
  const std::vector<double> prefix = ebm::TermGrid::prefix(grid_.cells_first, grid_.cells_second, cell_sums);
  std::vector<double> diff(diff_size(grid_), 0.0);
  const std::size_t leaves = std::min(grid_.leaves.size(), leaf_weights_.size());
  for (std::size_t l = 0; l < leaves; ++l) {
    const double w = leaf_weights_[l];
    if (w == 0.0 || grid_.leaves[l].rects.empty()) continue;
    // u is the sum of cell_sums over the leaf's cells; every cell of the leaf then receives w x u.
    const double u = rect_sum(grid_.leaves[l], prefix, grid_.cells_second);
    if (u != 0.0) add_to_rects(l, w * u, diff);
  }
  std::vector<double> values;
  ebm::TermGrid::integrate_into(grid_.cells_first, grid_.cells_second, diff, values);
  add_by_cell(values, out);
}

TermKernel TermKernel::from_parts(std::vector<TermPart> parts, std::size_t n_rows) {
  TermKernel k;
  k.parts_ = std::move(parts);
  k.n_rows_ = n_rows;
  k.row_means_.assign(n_rows, 0.0);
  for (const TermPart& p : k.parts_) {
    VELMARIND_CHECK(p.n_rows() == n_rows, "the parts of a term kernel span its rows");
    // Centring is linear, so the stage's row mean is the sum of the parts' row means.
    for (std::size_t i = 0; i < n_rows; ++i) k.row_means_[i] += p.row_means()[i];
  }
  double sum = -0.0;
  for (double v : k.row_means_) sum += v;
  // Clamping the divisor to 1 avoids dividing by zero when there are no rows.
  k.grand_mean_ = sum / static_cast<double>(std::max<std::size_t>(n_rows, 1));
  return k;
}

void TermKernel::add_row(std::size_t row, TermScratch& scratch, std::span<double> out) const {
  scratch.row.assign(n_rows_, 0.0);
  // Each part adds its uncentred kernel row into scratch.row; the parts take turns using the same
  // diff and cell_values buffers.
  for (const TermPart& p : parts_) p.add_cell_vector(p.cells()[row], scratch, scratch.row);
  // lead holds the terms of the double centring that do not depend on m.
  const double lead = grand_mean_ - row_means_[row];
  const std::size_t n = std::min(n_rows_, out.size());
  // scratch.row always has n_rows_ entries; a shorter `out` only receives its first out.size()
  // values.
  for (std::size_t m = 0; m < n; ++m) out[m] += lead + (scratch.row[m] - row_means_[m]);
}

}  // namespace velmarind::inference

// The term kernel of a Boulevard EBM stage. Within one term, two rows are
// similar when the term's trees put their grid cells into the same leaves:
// K_p(i, m) = sum over the term's trees t of w(l) for the trees whose leaf l
// holds the cells of both rows, with w(l) = 1 / ((reg_lambda / subsample +
// c(l)) x T_p), c(l) the training rows whose cell lies in the leaf and T_p
// the term's tree count (w = 0 for a leaf no training row reaches). A
// stage's kernel is the doubly centred sum of its terms' parts.
//
// A part depends on rows only through their cells, so a kernel row is one
// difference array over the reached leaves' rectangles and one integration
// over the term's grid, and a kernel-vector product is one summed-area
// table and one integration; no n x n matrix is formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "ebm/grid/grid.h"
#include "tree/regtree.h"

namespace velmarind::inference {

// Per-task scratch of the term kernel, made empty.
struct TermScratch {
  std::vector<double> diff;         // a difference array of a term grid
  std::vector<double> cell_values;  // cell values of a term grid
  std::vector<double> row;          // one kernel row of n values
};

// One term's share of a stage's kernel. Its trees are borrowed from the
// model, which must outlive the part.
class TermPart {
 public:
  // The part of the term with `features` whose trees are `trees` (in tree
  // order), over the rows of `train`; `prior` is reg_lambda / subsample.
  // Refuses rows that reach some leaf less often than its cover says it was
  // grown on (invalid data about "train").
  static TermPart build(std::vector<const tree::RegTree*> trees, std::span<const std::uint32_t> features,
                        const data::DMatrix& train, double prior);

  const ebm::TermGrid& grid() const noexcept { return grid_; }
  std::span<const std::uint32_t> cells() const noexcept { return cells_; }
  std::span<const double> leaf_weights() const noexcept { return leaf_weights_; }
  std::span<const double> row_means() const noexcept { return row_means_; }
  std::size_t n_rows() const noexcept { return cells_.size(); }

  // The cell of every row of `data`, in row order.
  std::vector<std::uint32_t> cells_of(const data::DMatrix& data) const;

  // out[m] += k_p(cell, cells[m]) for every training row m below
  // min(n, out.size()). Uses the scratch's `diff` and `cell_values`.
  void add_cell_vector(std::size_t cell, TermScratch& scratch, std::span<double> out) const;
  // out[m] += sum over cells b of k_p(cells[m], b) x cell_sums[b]; with the
  // per-cell sums of a vector v over the training rows this adds (K_p v)[m].
  void add_cell_sums_product(std::span<const double> cell_sums, std::span<double> out) const;

 private:
  // Adds `w` to every rectangle of grid leaf `leaf` in the difference array.
  void add_to_rects(std::size_t leaf, double w, std::span<double> diff) const;
  // out[m] += values[cells[m]].
  void add_by_cell(std::span<const double> values, std::span<double> out) const;

  ebm::TermGrid grid_;
  std::vector<const tree::RegTree*> trees_;
  std::vector<std::uint32_t> cells_;
  std::vector<double> leaf_weights_;  // one per grid leaf
  std::vector<double> row_means_;     // (1/n) sum_m K_p(i, m)
};

class TermKernel {
 public:
  using Scratch = TermScratch;

  // The stage kernel over `n_rows` training rows made of `parts`.
  static TermKernel from_parts(std::vector<TermPart> parts, std::size_t n_rows);

  std::size_t n_rows() const noexcept { return n_rows_; }
  std::span<const TermPart> parts() const noexcept { return parts_; }
  std::span<const double> row_means() const noexcept { return row_means_; }
  double grand_mean() const noexcept { return grand_mean_; }

  // out[m] += K(row, m) = sum_p K_p(row, m) - row_means[row] - row_means[m]
  // + grand_mean.
  void add_row(std::size_t row, TermScratch& scratch, std::span<double> out) const;

 private:
  std::vector<TermPart> parts_;
  std::vector<double> row_means_;
  std::size_t n_rows_ = 0;
  double grand_mean_ = 0.0;
};

}  // namespace velmarind::inference

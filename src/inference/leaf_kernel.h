// The leaf kernel of a Boulevard model: two rows are similar by the
// weights of the leaves they share. K[i][m] = sum over the trees t in which
// rows i and m reach the same leaf l of w(l) = 1 / ((reg_lambda / subsample
// + c(l)) x T), with c(l) the training rows in leaf l (w = 0 for an empty
// leaf). Leaves are numbered across all trees, in tree order and within a
// tree in node order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/boosted_model.h"

namespace velmarind::inference {

// `leaf_of_node` of an inner node.
inline constexpr std::uint32_t NOT_A_LEAF = 0xFFFFFFFFu;

class LeafKernel {
 public:
  struct Scratch {};

  // The kernel of `model`'s trees over `n_rows` training rows whose leaf
  // node ids (rows x trees, as `predict_leaf` gives them) are `leaves`; the
  // array becomes `row_leaves` in place. Refuses rows that reach some leaf
  // less often than its cover (`sum_hess`) says it was grown on.
  static LeafKernel build(const model::BoostedModel& model, model::LeafIndices::Values leaves, std::size_t n_rows,
                          double reg_lambda, double subsample);

  std::size_t n_rows() const noexcept { return n_rows_; }
  std::size_t n_trees() const noexcept { return n_trees_; }
  std::size_t n_leaves() const noexcept { return leaf_weights_.size(); }
  std::span<const double> leaf_weights() const noexcept { return leaf_weights_; }
  std::span<const std::uint32_t> row_leaves() const noexcept { return row_leaves_; }

  // out[m] += K[row][m].
  void add_row(std::size_t row, Scratch&, std::span<double> out) const;
  // The same for a query row given by its leaf node per tree.
  void add_query_row(std::span<const std::uint32_t> nodes, std::span<double> out) const;

 private:
  void add_leaf(std::uint32_t leaf, std::span<double> out) const;

  std::vector<std::size_t> node_offsets_;  // T + 1: first global node of each tree
  std::vector<std::uint32_t> leaf_of_node_;
  std::vector<double> leaf_weights_;
  std::vector<std::size_t> leaf_offsets_;  // L + 1 into leaf_rows_
  std::vector<std::uint32_t> leaf_rows_;   // ascending within a leaf
  model::LeafIndices::Values row_leaves_;  // n x T leaf numbers
  std::size_t n_rows_ = 0;
  std::size_t n_trees_ = 0;
};

}  // namespace velmarind::inference

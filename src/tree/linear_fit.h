// Linear leaves: after a tree has been grown, every leaf gets the Newton
// step of a ridge-regularised least-squares fit over its training rows.
// The regressors are the numeric columns split on along the root-to-leaf
// path, plus an intercept; the hessians weight the rows and `linear_lambda`
// regularises the coefficients only. A leaf that cannot be fitted keeps its
// tree value as the intercept with no terms, so it predicts as before.
//
// The arithmetic is fixed so that a model never depends on the thread
// count: rows are summed in the given order into a packed upper triangle in
// f64, the system is solved by Gaussian elimination with complete pivoting,
// and coefficients below the f32 value of 1e-35 are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/dmatrix.h"
#include "data/grad_pair.h"
#include "tree/builder/leaf_rows.h"
#include "tree/regtree.h"

namespace velmarind::tree::linear_fit {

// Coefficients of magnitude at most this (the f32 value of 1e-35, compared
// in f64) are dropped from a fitted leaf.
inline constexpr double MIN_COEFF = 1.0000000180025095e-35;

// The rows per task when rows are routed to their leaves.
inline constexpr std::size_t ROUTE_TASK_ROWS = 4096;

// Reads matrix cells as DMatrix::get does, straight from the buffer of a
// dense matrix: the per-row reads of the fits and of the training margins
// are the hot part of linear leaves.
class CellReader {
 public:
  explicit CellReader(const data::DMatrix& matrix) noexcept
      : matrix_(matrix),
        dense_(matrix.is_dense() ? matrix.dense_values().data() : nullptr),
        cols_(matrix.n_cols()) {}

  // Whether the cell is present; its value goes to `value`. (A bool and an
  // out-value rather than an optional: the optional went through memory in
  // the hot loops.)
  bool read(std::size_t row, std::size_t col, float& value) const {
    if (!dense_) {
      const std::optional<float> v = matrix_.get(row, col);
      if (v) value = *v;
      return v.has_value();
    }
    if (row >= matrix_.n_rows() || col >= cols_) return false;
    value = dense_[row * cols_ + col];
    return !matrix_.is_missing(value);
  }

  // Asks the cache for a dense row's cell ahead of its read.
  void prefetch(std::size_t row, std::size_t col) const {
    if (dense_ && row < matrix_.n_rows() && col < cols_) __builtin_prefetch(dense_ + row * cols_ + col);
  }

 private:
  const data::DMatrix& matrix_;
  const float* dense_;
  std::size_t cols_;
};

// The linear model of one node: its intercept and its (column,
// coefficient) terms in ascending column order.
struct LeafFit {
  double intercept = 0.0;
  std::vector<std::pair<std::uint32_t, double>> terms;

  friend bool operator==(const LeafFit&, const LeafFit&) = default;
};

// The regressors of every leaf: the ascending, duplicate-free numeric
// columns split on above it (bit 0 of a feature type byte marks a
// categorical column; columns beyond `feature_types` are numeric). Split
// nodes get an empty list.
std::vector<std::vector<std::uint32_t>> path_features(std::span<const Node> nodes,
                                                      std::span<const std::uint8_t> feature_types);

// The fit of one leaf over `rows` (in that order), or none when it cannot
// be fitted: fewer than features + 1 complete rows, a (near-)singular
// system or a non-finite solution. Rows with a missing regressor and row
// ids beyond the matrix take no part.
std::optional<LeafFit> fit_leaf(std::span<const std::uint32_t> features, std::span<const std::uint32_t> rows,
                                const data::DMatrix& matrix, std::span<const data::GradPair> gradients,
                                double lambda);

// The model of node `node`: none for a split node (intercept 0), else the
// leaf's fit, or its tree value when the fit is absent.
LeafFit fit_leaf_members(const RegTree& tree, std::size_t node, std::span<const std::uint32_t> features,
                         std::span<const std::uint32_t> rows, const data::DMatrix& matrix,
                         std::span<const data::GradPair> gradients, double lambda);

// Fits and attaches the linear leaves of a grown tree. Each leaf's rows
// come from `leaf_rows` when given, else every row of `rows` is routed
// through the tree. `gradients` holds one pair per matrix row. A tree of
// one node gets none.
void fit_linear_leaves(RegTree& tree, const std::vector<builder::LeafRows>* leaf_rows,
                       std::span<const std::uint32_t> rows, const data::DMatrix& matrix,
                       std::span<const data::GradPair> gradients, double lambda);

}  // namespace velmarind::tree::linear_fit

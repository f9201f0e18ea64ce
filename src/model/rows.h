// The rows of one batch prediction, borrowed for the call: a dense
// row-major f32 slice with its column count (NaN is missing), or a matrix.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "error/invariant.h"

namespace velmarind::model {

// Inputs of at most this many rows take the direct path of batch and leaf
// prediction: walked on the calling thread without the worker pool.
inline constexpr std::size_t DIRECT_ROWS = 15;

class Rows {
 public:
  // A column count of 0 is an invariant failure.
  static Rows dense(std::span<const float> values, std::size_t n_cols) {
    VELMARIND_CHECK(n_cols > 0, "dense rows need at least one column");
    Rows r;
    r.values_ = values;
    r.n_cols_ = n_cols;
    return r;
  }
  static Rows of(const data::DMatrix& matrix) {
    Rows r;
    r.matrix_ = &matrix;
    r.n_cols_ = matrix.n_cols();
    return r;
  }

  // The matrix, or null for a dense slice.
  const data::DMatrix* matrix() const noexcept { return matrix_; }
  // The dense slice (empty for a matrix).
  std::span<const float> values() const noexcept { return values_; }
  std::size_t n_cols() const noexcept { return n_cols_; }
  std::size_t n_rows() const noexcept { return matrix_ ? matrix_->n_rows() : values_.size() / n_cols_; }

 private:
  Rows() = default;
  const data::DMatrix* matrix_ = nullptr;
  std::span<const float> values_;
  std::size_t n_cols_ = 0;
};

// The starting margins of every row (rows x base scores, row-major): the
// matrix's base margins when they hold one value per row or per cell, else
// the base scores repeated per row.
std::vector<float> initial_margins(std::span<const float> base_score, const Rows& rows);

}  // namespace velmarind::model

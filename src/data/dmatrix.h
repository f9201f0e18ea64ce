// The feature matrix: f32 values for n_rows x n_cols cells, dense row-major
// or CSR, with the per-row and per-column meta arrays that training reads.
// A matrix is immutable once built; copies share the value buffers by
// reference count and copy only the meta arrays.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "data/meta.h"
#include "data/uninit_allocator.h"

namespace velmarind::data {

// The most rows that the 32-bit row numbers of training (the column-major
// copy, the binned index, row lists) can address.
inline constexpr std::size_t MAX_INDEXED_ROWS = 0xFFFFFFFFu;

// Throws the refusal of a matrix whose row numbers do not fit in 32 bits.
void check_indexable_rows(std::size_t n_rows);

// Dense values: their builders write every value.
using DenseValues = std::vector<float, UninitAllocator<float>>;

struct DenseStorage {
  DenseStorage() = default;
  DenseStorage(std::shared_ptr<DenseValues> v) : values(std::move(v)) {}
  // Copies the values of a plain vector.
  DenseStorage(const std::shared_ptr<std::vector<float>>& v)
      : values(std::make_shared<DenseValues>(v->begin(), v->end())) {}

  std::shared_ptr<DenseValues> values;  // n_rows * n_cols, row-major
};

struct CsrStorage {
  std::shared_ptr<std::vector<std::size_t>> indptr;     // n_rows + 1 offsets
  std::shared_ptr<std::vector<std::uint32_t>> indices;  // column of each stored cell
  std::shared_ptr<std::vector<float>> values;           // value of each stored cell
};

using Storage = std::variant<DenseStorage, CsrStorage>;

// The missing-cell rule: NaN is missing under a NaN sentinel; otherwise a
// value equal to the sentinel is.
inline bool is_missing(float value, float sentinel) noexcept {
  return std::isnan(sentinel) ? std::isnan(value) : value == sentinel;
}

// True when some value is not finite and not missing under `sentinel`.
bool rejects_dense_values(std::span<const float> values, float sentinel);

// The dense input checks; returns whether the copy should run in parallel.
bool check_dense(std::span<const float> values, std::size_t n_rows, std::size_t n_cols, float sentinel);

// The present cells grouped by column, rows ascending within a column.
struct CscMatrix {
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
  std::vector<std::size_t> col_offsets;  // n_cols + 1, first 0
  std::vector<std::uint32_t> row_indices;
  std::vector<float> values;
};

// The query groups of a row selection: without groups nothing; else either
// the sizes of the selected groups, or the refusal of a selection that
// splits, reorders or interleaves a group.
struct GroupSelection {
  std::optional<std::vector<std::size_t>> sizes;
  std::optional<std::string> refusal;
};

class DMatrix {
 public:
  // A matrix over `storage` without checks: numeric features, no meta
  // arrays, one target, NaN sentinel.
  static DMatrix make(std::size_t n_rows, std::size_t n_cols, Storage storage);
  // Checks the values with a NaN sentinel and copies them into the matrix.
  static DMatrix from_dense_vec(std::vector<float> values, std::size_t n_rows, std::size_t n_cols);
  // Checks the values under `sentinel` and copies them into a new buffer.
  static DMatrix from_dense_with_missing(std::span<const float> values, std::size_t n_rows, std::size_t n_cols,
                                         float sentinel);
  static DMatrix from_csr(std::vector<std::size_t> indptr, std::vector<std::uint32_t> indices,
                          std::vector<float> values, std::size_t n_cols);

  // Copies share the value buffers and copy the meta arrays.
  DMatrix(const DMatrix&) = default;
  DMatrix(DMatrix&&) noexcept = default;
  DMatrix& operator=(const DMatrix&) = default;
  DMatrix& operator=(DMatrix&&) noexcept = default;

  std::size_t n_rows() const noexcept { return n_rows_; }
  std::size_t n_cols() const noexcept { return n_cols_; }
  std::size_t n_targets() const noexcept { return n_targets_; }
  float missing() const noexcept { return missing_; }
  bool is_missing(float value) const noexcept { return data::is_missing(value, missing_); }

  const Storage& storage() const noexcept { return storage_; }
  bool is_dense() const noexcept { return std::holds_alternative<DenseStorage>(storage_); }
  // Dense values (empty for CSR storage).
  std::span<const float> dense_values() const noexcept;
  // CSR arrays (empty for dense storage).
  std::span<const std::size_t> csr_indptr() const noexcept;
  std::span<const std::uint32_t> csr_indices() const noexcept;
  std::span<const float> csr_values() const noexcept;

  const std::vector<std::uint8_t>& feature_types() const noexcept { return feature_types_; }
  const std::optional<std::vector<float>>& labels() const noexcept { return labels_; }
  const std::optional<std::vector<float>>& label_lower_bound() const noexcept { return lower_; }
  const std::optional<std::vector<float>>& label_upper_bound() const noexcept { return upper_; }
  const std::optional<std::vector<float>>& weights() const noexcept { return weights_; }
  const std::optional<std::vector<float>>& base_margin() const noexcept { return base_margin_; }
  const std::optional<GroupInfo>& groups() const noexcept { return groups_; }
  const std::optional<std::vector<float>>& feature_weights() const noexcept { return feature_weights_; }

  // The cell's value; nothing out of range, unstored or missing.
  std::optional<float> get(std::size_t row, std::size_t col) const;
  MetaInfo info() const noexcept;
  // Refuses matrices of more than 2^32 - 1 rows.
  CscMatrix to_csc() const;
  // Writable dense values, copied first when the buffer is shared; nothing
  // for CSR storage.
  std::optional<std::span<float>> dense_values_mut();

  // Meta builders: each consumes the matrix and returns it with one meta
  // array set, or throws.
  DMatrix with_weights(std::span<const float> weights) &&;
  DMatrix with_base_margin(std::span<const float> margins) &&;
  DMatrix with_group_sizes(std::span<const std::size_t> sizes) &&;
  DMatrix with_group_weights(std::span<const float> group_weights) &&;
  DMatrix with_label_bounds(std::span<const float> lower, std::span<const float> upper) &&;
  DMatrix with_label_matrix(std::span<const float> labels, std::size_t n_targets) &&;
  DMatrix with_feature_types(std::span<const std::uint8_t> types) &&;
  DMatrix with_feature_weights(std::span<const float> weights) &&;

  // The matrix over new values of the same layout, with missing sentinel
  // `missing`; meta arrays and feature types are kept. Dense storage takes
  // n_rows x n_cols values; CSR storage one per stored cell, sharing the
  // row offsets and columns. The values are not checked.
  DMatrix with_dense_values(std::shared_ptr<DenseValues> values, float missing) const;
  DMatrix with_csr_values(std::shared_ptr<std::vector<float>> values, float missing) const;

  // A new matrix of the given rows in that order, query groups kept whole.
  DMatrix select_rows(std::span<const std::size_t> rows) const;
  // The meta arrays of the given rows: the meta information of
  // `select_rows(rows)` without copying any feature value; refuses the
  // same selections.
  MetaRows select_meta(std::span<const std::size_t> rows) const;
  // The query-group sizes of a selection (see GroupSelection).
  GroupSelection selected_group_sizes(std::span<const std::size_t> rows) const;

 private:
  DMatrix() = default;

  // Refuses rows out of range and selections that split a query group;
  // returns the selected groups' sizes.
  GroupSelection checked_selection(std::span<const std::size_t> rows) const;
  // Copies the selected rows' labels, bounds, weights and groups.
  MetaRows gather_meta(std::span<const std::size_t> rows, const GroupSelection& groups) const;

  std::size_t n_rows_ = 0;
  std::size_t n_cols_ = 0;
  std::size_t n_targets_ = 1;
  Storage storage_;
  float missing_ = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::uint8_t> feature_types_;
  std::optional<std::vector<float>> labels_;
  std::optional<std::vector<float>> lower_;
  std::optional<std::vector<float>> upper_;
  std::optional<std::vector<float>> weights_;
  std::optional<std::vector<float>> base_margin_;
  std::optional<GroupInfo> groups_;
  std::optional<std::vector<float>> feature_weights_;
};

}  // namespace velmarind::data

// What fitting and transform share: the categorical test, category codes
// and the encoded copy of a matrix.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "data/saturate.h"
#include "error/error.h"

namespace velmarind::data::target_stats::detail {

// Whether feature `column` is categorical (bit 0 of its type byte).
inline bool is_categorical(const DMatrix& data, std::size_t column) noexcept {
  return (data.feature_types()[column] & 1) != 0;
}

inline VelmarindError not_categorical(std::size_t column) {
  return invalid_parameter(
      "columns", "column " + std::to_string(column) + " is not categorical; mark it with with_feature_types");
}

// The category code of a value: the whole number it holds (a categorical
// value of a matrix is a whole number in [0, 2^32)).
inline std::uint32_t code_of(float value) noexcept { return saturating_u32(value); }

// The slot of every column: its position in `columns`, or -1.
inline std::vector<std::ptrdiff_t> slots_of(std::size_t n_cols, std::span<const std::size_t> columns) {
  std::vector<std::ptrdiff_t> slots(n_cols, -1);
  for (std::size_t j = 0; j < columns.size(); ++j) slots[columns[j]] = static_cast<std::ptrdiff_t>(j);
  return slots;
}

// The encoded copy of `data`: `value(slot, row, v)` gives the new value of
// the non-missing value `v` at `row` of the column in encoding slot `slot`.
// Dense missing values become NaN (CSR cells stay as stored), the sentinel
// becomes NaN and the encoded columns numeric.
template <class Value>
DMatrix encoded_copy(const DMatrix& data, std::span<const std::size_t> columns, Value&& value) {
  constexpr float QNAN = std::numeric_limits<float>::quiet_NaN();
  const std::size_t n_rows = data.n_rows(), n_cols = data.n_cols();
  const std::vector<std::ptrdiff_t> slots = slots_of(n_cols, columns);
  DMatrix out = [&] {
    if (data.is_dense()) {
      std::span<const float> in = data.dense_values();
      auto values = std::make_shared<DenseValues>(in.size());
      float* o = values->data();
      for (std::size_t r = 0; r < n_rows; ++r) {
        for (std::size_t c = 0; c < n_cols; ++c) {
          const std::size_t at = r * n_cols + c;
          const float v = in[at];
          if (data.is_missing(v)) {
            o[at] = QNAN;
          } else if (slots[c] >= 0) {
            o[at] = value(static_cast<std::size_t>(slots[c]), r, v);
          } else {
            o[at] = v;
          }
        }
      }
      return data.with_dense_values(std::move(values), QNAN);
    }
    std::span<const std::size_t> ptr = data.csr_indptr();
    std::span<const std::uint32_t> idx = data.csr_indices();
    std::span<const float> in = data.csr_values();
    auto values = std::make_shared<std::vector<float>>(in.begin(), in.end());
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t k = ptr[r]; k < ptr[r + 1]; ++k) {
        const std::ptrdiff_t slot = slots[idx[k]];
        if (slot >= 0 && !data.is_missing(in[k])) (*values)[k] = value(static_cast<std::size_t>(slot), r, in[k]);
      }
    }
    return data.with_csr_values(std::move(values), QNAN);
  }();
  std::vector<std::uint8_t> types = data.feature_types();
  for (std::size_t c : columns) types[c] = 0;
  return std::move(out).with_feature_types(types);
}

}  // namespace velmarind::data::target_stats::detail

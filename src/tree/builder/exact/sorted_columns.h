// The training matrix's stored cells per feature, sorted by value: the
// structure the exact greedy builder scans, built once per training run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.h"

namespace velmarind::tree::builder::exact {

// Feature f owns positions offsets[f] .. offsets[f + 1] - 1 of `rows` and
// `values`, ascending by value, equal values in ascending row order.
// Missing cells are absent. 8 bytes per stored cell.
struct SortedColumns {
  std::vector<std::size_t> offsets;  // one per feature plus one, from 0
  std::vector<std::uint32_t> rows;
  std::vector<float> values;
  std::size_t n_rows = 0;

  // Sorts the matrix's column-major copy in place (one copy alive); columns
  // are sorted in parallel from 65536 cells when the pool has two threads
  // or more, with the same result. Refuses matrices of more than 2^32 - 1
  // rows.
  static SortedColumns from_dmatrix(const data::DMatrix& matrix);

  std::size_t n_features() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::span<const std::uint32_t> rows_of(std::size_t f) const noexcept {
    return std::span<const std::uint32_t>(rows).subspan(offsets[f], offsets[f + 1] - offsets[f]);
  }
  std::span<const float> values_of(std::size_t f) const noexcept {
    return std::span<const float>(values).subspan(offsets[f], offsets[f + 1] - offsets[f]);
  }
};

}  // namespace velmarind::tree::builder::exact

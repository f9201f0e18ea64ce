// Histogram cut points: at most max_bin quantile cuts per numeric feature
// (from the weighted sketch) and one bin per distinct category of a
// categorical feature. The binned index maps every cell to a global bin id
// through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "data/grad_pair.h"
#include "data/sketch.h"

namespace velmarind::data {

// Per-worker scratch of the cut builder; carries no state between columns.
struct ColumnScratch {
  std::vector<float> values;
  std::vector<WeightedValue> pairs;
  SortBuffers sort;         // for sort_values
  SortBuffers sketch_sort;  // lent to each new sketch
};

struct HistCuts {
  // n_features + 1 entries from 0; feature f owns the global bins
  // cut_ptrs[f] .. cut_ptrs[f + 1] - 1.
  std::vector<std::uint32_t> cut_ptrs;
  // One value per global bin: a numeric feature's strictly increasing cuts,
  // or a categorical feature's distinct codes in ascending order.
  std::vector<float> cut_values;
  std::vector<std::uint8_t> feature_types;
  std::size_t n_features = 0;

  // Sketch weights are the row weights, or 1 without them.
  static HistCuts from_dmatrix(const DMatrix& matrix, std::size_t max_bin);
  // Sketch weights are each row's hessian (times its row weight). Streaming
  // pushes cells one at a time and ignores zero hessians; otherwise each
  // column is sorted once and summarised in one run.
  static HistCuts from_dmatrix_hessians(const DMatrix& matrix, std::size_t max_bin,
                                        std::span<const data::GradPair> hessians, bool streaming);

  std::size_t total_bins() const noexcept { return cut_values.size(); }
  bool is_categorical(std::size_t f) const noexcept { return (feature_types[f] & 1) != 0; }
  // The global bin of `value` in feature `feature`.
  std::uint32_t bin_of(std::size_t feature, float value) const;

  friend bool operator==(const HistCuts&, const HistCuts&) = default;
};

// Column-major copy of an r x c row-major matrix (o[j * r + i] = v[i * c + j]).
template <class T>
std::vector<T> transpose_dense(std::span<const T> values, std::size_t n_rows, std::size_t n_cols);

extern template std::vector<float> transpose_dense(std::span<const float>, std::size_t, std::size_t);
extern template std::vector<std::uint16_t> transpose_dense(std::span<const std::uint16_t>, std::size_t,
                                                           std::size_t);
extern template std::vector<std::uint32_t> transpose_dense(std::span<const std::uint32_t>, std::size_t,
                                                           std::size_t);

}  // namespace velmarind::data

/*
 * Builds histogram cut points for each feature of a matrix. CutBuilder reads each column's present
 * cells, either from a column-major copy of the dense values or from a CSC conversion. A
 * categorical column becomes its sorted distinct values. A numeric column is fed to a WQSketch,
 * weighted by unit counts, by row weights or by hessians. build_cuts runs columns in parallel with
 * per-worker scratch when the matrix is large, or else in order with one scratch, and appends each
 * column's values and its cumulative end pointer. bin_of maps a value back to a global bin by
 * binary search over those cuts.
 */
#include "data/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "data/float_order.h"
#include "error/error.h"
#include "error/invariant.h"
#include "parallel/parallel.h"

namespace velmarind::data {

namespace {

// Rows times features, or cell count, at or above which cut building and transposition may go
// parallel.
constexpr std::size_t PARALLEL_CELLS = 65'536;
// Columns per transposition task; each task writes only its own columns of the output, so tasks
// never overlap.
constexpr std::size_t TRANSPOSE_CHUNK_COLS = 4;
constexpr std::size_t INSERTION_MAX = 20;

// Selects the weight source and the path by which cells reach the sketch.
enum class Feed {
  Counts,      // unit weights, dense matrix without row weights
  Weighted,    // row weights, or 1 without them
  HessStream,  // hessian (times row weight), one cell at a time
  HessSorted,  // hessian (times row weight), one sorted run per column
};

// A product that overflows size_t also counts as large.
bool large(std::size_t n_rows, std::size_t n_features) {
  std::size_t cells = 0;
  return __builtin_mul_overflow(n_rows, n_features, &cells) || cells >= PARALLEL_CELLS;
}

class CutBuilder {
 public:
  CutBuilder(const DMatrix& m, std::size_t max_bin, Feed feed, std::span<const data::GradPair> hessians)
      : m_(m), max_bin_(max_bin), feed_(feed), hessians_(hessians) {
    // Holds a raw pointer into the matrix's weights and holds m_ by reference, so the builder must
    // not outlive the matrix.
    if (m.weights()) row_weights_ = m.weights()->data();
    if (m.is_dense()) {
      // Transposed once so that each column's values are contiguous, with stride 1 when scanned in
      // for_each_cell.
      dense_cols_ = transpose_dense<float>(m.dense_values(), m.n_rows(), m.n_cols());
    } else {
      csc_.emplace(m.to_csc());
    }
    // Set only for count feeds without row weights; the sketch uses it to allow its radix-counted
    // path.
    unit_weights_ = (feed == Feed::Counts || feed == Feed::Weighted) && !row_weights_;
  }

  // Visits the column's present cells in row order: visit(row, value).
  template <class F>
  void for_each_cell(std::size_t f, F&& visit) const {
    // A CSC column holds only stored entries, so no missing-value test is applied.
    if (csc_) {
      for (std::size_t k = csc_->col_offsets[f]; k < csc_->col_offsets[f + 1]; ++k) {
        visit(static_cast<std::size_t>(csc_->row_indices[k]), csc_->values[k]);
      }
      return;
    }
    VELMARIND_CHECK(!dense_cols_.empty(), "dense columns");
    const std::size_t n = m_.n_rows();
    const float* col = dense_cols_.data() + f * n;
    const float sentinel = m_.missing();
    for (std::size_t r = 0; r < n; ++r) {
      if (!is_missing(col[r], sentinel)) visit(r, col[r]);
    }
  }

  std::size_t count_cells(std::size_t f) const {
    // A CSC column's count is its offset span; a dense column must be scanned to skip missing
    // cells.
    if (csc_) return csc_->col_offsets[f + 1] - csc_->col_offsets[f];
    std::size_t n = 0;
    for_each_cell(f, [&](std::size_t, float) { ++n; });
    return n;
  }

  // Hessian feeds weight by hess, multiplied by the row weight if one is present; the other feeds
  // use the row weight or 1.
  float weight(std::size_t row) const {
    float w = 1.0f;
    if (feed_ == Feed::HessStream || feed_ == Feed::HessSorted) {
      w = hessians_[row].hess;
      if (row_weights_) w *= row_weights_[row];
    } else if (row_weights_) {
      w = row_weights_[row];
    }
    return w;
  }

  void build(std::size_t f, ColumnScratch& s, std::vector<float>& out) const {
    // Bit 0 of the feature type marks a categorical feature, which gets exact distinct codes
    // instead of a sketch.
    if ((m_.feature_types()[f] & 1) != 0) {
      s.values.clear();
      for_each_cell(f, [&](std::size_t, float v) { s.values.push_back(v); });
      sort_values(s.values, s.sort);
      // An empty categorical column still gets one cut, 0, so the feature owns exactly one bin.
      if (s.values.empty()) {
        out.push_back(0.0f);
        return;
      }
      out.push_back(s.values[0]);
      for (std::size_t i = 1; i < s.values.size(); ++i) {
        // Keeps the first value of each run: sorted {1, 3, 3, 7} gives cuts {1, 3, 7}.
        if (s.values[i] != s.values[i - 1]) out.push_back(s.values[i]);
      }
      return;
    }
    WQSketch sketch(count_cells(f), max_bin_, unit_weights_, std::move(s.sketch_sort));
    if (feed_ == Feed::HessSorted) {
      s.pairs.clear();
      for_each_cell(f, [&](std::size_t r, float v) { s.pairs.push_back({v, weight(r)}); });
      // Sorts by total order; the stable sort keeps equal values in row order, as the insertion
      // sort does.
      auto less = [](const WeightedValue& a, const WeightedValue& b) { return total_less(a.value, b.value); };
      if (s.pairs.size() <= INSERTION_MAX) {
        for (std::size_t i = 1; i < s.pairs.size(); ++i) {
          WeightedValue x = s.pairs[i];
          std::size_t j = i;
          for (; j > 0 && less(x, s.pairs[j - 1]); --j) s.pairs[j] = s.pairs[j - 1];
          s.pairs[j] = x;
        }
      } else {
        std::stable_sort(s.pairs.begin(), s.pairs.end(), less);
      }
      // push_sorted needs its pairs in ascending value order.
      sketch.push_sorted(s.pairs);
    } else if (feed_ == Feed::Counts) {
      for_each_cell(f, [&](std::size_t, float v) { sketch.push(v, 1.0f); });
    } else {
      for_each_cell(f, [&](std::size_t r, float v) { sketch.push(v, weight(r)); });
    }
    sketch.cut_values(out);
    s.sketch_sort = sketch.take_buffers();
  }

 private:
  const DMatrix& m_;
  std::size_t max_bin_;
  Feed feed_;
  std::span<const data::GradPair> hessians_;
  const float* row_weights_ = nullptr;
  bool unit_weights_ = false;
  std::vector<float> dense_cols_;
  std::optional<CscMatrix> csc_;
};

// Records the running total of cut values as the end of the feature just built; cut_ptrs are
// 32-bit, so a total beyond 2^32 - 1 throws.
void push_ptr(HistCuts& cuts) {
  const std::size_t total = cuts.cut_values.size();
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    throw invalid_data(
        "data", std::to_string(total) + " histogram bins exceed the 4294967295 bins that training can index");
  }
  cuts.cut_ptrs.push_back(static_cast<std::uint32_t>(total));
}

HistCuts build_cuts(const DMatrix& m, std::size_t max_bin, Feed feed, std::span<const data::GradPair> hessians) {
  const CutBuilder builder(m, max_bin, feed, hessians);
  const std::size_t n_features = m.n_cols();
  HistCuts cuts;
  cuts.n_features = n_features;
  cuts.feature_types = m.feature_types();
  cuts.cut_ptrs.reserve(n_features + 1);
  cuts.cut_ptrs.push_back(0);
  // The parallel path needs at least two features, a large matrix and at least two threads.
  if (n_features >= 2 && large(m.n_rows(), n_features) && parallel::num_threads() >= 2) {
    std::vector<std::vector<float>> per_column = parallel::map_index(
        n_features, [] { return ColumnScratch{}; },
        [&](std::size_t f, ColumnScratch& scratch) {
          std::vector<float> column;
          builder.build(f, scratch, column);
          return column;
        });
    // Results are concatenated in feature order, so the output matches the sequential path.
    for (auto& column : per_column) {
      cuts.cut_values.insert(cuts.cut_values.end(), column.begin(), column.end());
      push_ptr(cuts);
    }
  } else {
    ColumnScratch scratch;
    for (std::size_t f = 0; f < n_features; ++f) {
      builder.build(f, scratch, cuts.cut_values);
      push_ptr(cuts);
    }
  }
  return cuts;
}

}  // namespace

HistCuts HistCuts::from_dmatrix(const DMatrix& matrix, std::size_t max_bin) {
  // Sparse matrices take Weighted even without row weights; weight() then gives 1 and
  // unit_weights_ stays true.
  const Feed feed = matrix.is_dense() && !matrix.weights() ? Feed::Counts : Feed::Weighted;
  return build_cuts(matrix, max_bin, feed, {});
}

HistCuts HistCuts::from_dmatrix_hessians(const DMatrix& matrix, std::size_t max_bin,
                                         std::span<const data::GradPair> hessians, bool streaming) {
  // weight() indexes hessians by row, so every row must be covered.
  VELMARIND_CHECK(hessians.size() >= matrix.n_rows(),
                  "hessian weight requested for a row the hessian source does not cover");
  return build_cuts(matrix, max_bin, streaming ? Feed::HessStream : Feed::HessSorted, hessians);
}

std::uint32_t HistCuts::bin_of(std::size_t feature, float value) const {
  VELMARIND_CHECK(feature < n_features, "feature " + std::to_string(feature) + " is outside the " +
                                            std::to_string(n_features) + " features of the cuts");
  const std::uint32_t b = cut_ptrs[feature];
  const std::uint32_t e = cut_ptrs[feature + 1];
  const std::uint32_t n = e - b;
  // A feature with no cuts maps every value to its start pointer.
  if (n == 0) return b;
  const float* first = cut_values.data() + b;
  const float* last = first + n;
  // A category maps to its exact bin; an unknown code falls to the feature's first bin. With cuts
  // {1, 3, 7}, value 3 gives b + 1 and value 4 gives b.
  if (is_categorical(feature)) {
    VELMARIND_CHECK(!std::isnan(value), "a category value compared with NaN");
    const float* at = std::lower_bound(first, last, value);
    if (at != last && *at == value) return b + static_cast<std::uint32_t>(at - first);
    return b;
  }
  // The number of cuts <= value (0 for NaN), clamped to the last bin.
  const auto u = static_cast<std::uint32_t>(
      std::partition_point(first, last, [value](float c) { return c <= value; }) - first);
  // With cuts {0.5, 2, 9}: value 2 gives u = 2 and bin b + 2; value 10 gives u = 3, clamped to b +
  // 2; value 0.1 and NaN give b.
  return b + std::min(u, n - 1);
}

template <class T>
std::vector<T> transpose_dense(std::span<const T> values, std::size_t n_rows, std::size_t n_cols) {
  std::size_t cells = 0;
  // The overflow check keeps a wrapped product from matching a short values span.
  VELMARIND_CHECK(!__builtin_mul_overflow(n_rows, n_cols, &cells) && cells == values.size(),
                  "transpose of a matrix whose values do not match its shape");
  std::vector<T> out(cells);
  if (cells == 0) return out;
  // Ceiling division: 10 columns give 3 chunks of 4, 4 and 2 columns.
  const std::size_t chunks = (n_cols + TRANSPOSE_CHUNK_COLS - 1) / TRANSPOSE_CHUNK_COLS;
  const T* in = values.data();
  T* o = out.data();
  auto chunk = [&](std::size_t k) {
    const std::size_t j0 = k * TRANSPOSE_CHUNK_COLS;
    const std::size_t j1 = std::min(n_cols, j0 + TRANSPOSE_CHUNK_COLS);
    for (std::size_t i = 0; i < n_rows; ++i) {
      const T* row = in + i * n_cols;
      for (std::size_t j = j0; j < j1; ++j) o[j * n_rows + i] = row[j];
    }
  };
  if (parallel::num_threads() >= 2 && cells >= PARALLEL_CELLS) {
    parallel::for_each_index(chunks, chunk);
  } else {
    for (std::size_t k = 0; k < chunks; ++k) chunk(k);
  }
  return out;
}

// Explicit instantiations backing the extern declarations in the header.
template std::vector<float> transpose_dense(std::span<const float>, std::size_t, std::size_t);
template std::vector<std::uint16_t> transpose_dense(std::span<const std::uint16_t>, std::size_t, std::size_t);
template std::vector<std::uint32_t> transpose_dense(std::span<const std::uint32_t>, std::size_t, std::size_t);

}  // namespace velmarind::data

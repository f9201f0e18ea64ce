// The predictions a boosted model that a reader accepted must give without
// an invariant failure: values and margins, single rows, leaf indices, and
// SHAP contributions and interactions, over a small fixed matrix whose
// cells sit in the columns the model's splits read. A refusal
// (VelmarindError) is an answer; anything else that escapes is a fault.
//
// The inputs stay small whatever the model declares: 17 rows (one lane
// group and a tail) in CSR form of the model's own width (up to a little
// beyond 2^27 columns), dense copies only for models of at most 256
// features, and SHAP only where its output and row copies stay within a few
// MiB.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "data/dmatrix.h"
#include "error/error.h"
#include "model/boosted_model.h"

namespace velmarind::fuzz {

namespace detail {

// Runs `fn`, taking a refusal as an answer.
template <class F>
void answer(F&& fn) {
  try {
    fn();
  } catch (const VelmarindError&) {
  }
}

}  // namespace detail

inline void predict_all(const model::BoostedModel& m) {
  using model::Iterations;
  constexpr std::size_t ROWS = 17;
  constexpr std::size_t MAX_COLUMNS = 64;
  constexpr std::size_t DENSE_FEATURES = 256;
  constexpr std::size_t SHAP_FEATURES = 4096;
  constexpr std::size_t SHAP_CELLS = std::size_t{1} << 18;
  constexpr std::size_t MAX_FEATURES = (std::size_t{1} << 27) + 1024;
  constexpr std::size_t MAX_LINEAR_FEATURES = std::size_t{1} << 16;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Missing, zeros, thresholds' neighbours, categories, huge and negative
  // values; NaN leaves the cell out of the CSR rows.
  const float values[] = {nan, 0.0f, -1.5f, 2.7f, 1e9f, -0.0f, 3.0f, 0.5f, 1.0f, -3e38f, 7.0f};
  constexpr std::size_t N_VALUES = sizeof(values) / sizeof(values[0]);

  // A matrix holds a byte per column: wide enough to reach columns beyond
  // the compact forest's limit of 2^27, no wider. A linear booster reads
  // every column of every row, so it stays narrower.
  const std::size_t n_features = m.n_features;
  if (n_features == 0 || n_features > (m.linear ? MAX_LINEAR_FEATURES : MAX_FEATURES)) return;
  std::vector<std::uint64_t> columns;
  for (const tree::RegTree& t : m.trees()) {
    for (const tree::Node& n : t.nodes) {
      if (!n.is_leaf()) columns.push_back(n.split_feature);
    }
  }
  for (std::uint64_t c = 0; c < 4; ++c) columns.push_back(c);  // the linear booster's and EBM terms' first
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  columns.erase(std::remove_if(columns.begin(), columns.end(),
                               [&](std::uint64_t c) { return c >= n_features || c > 0xFFFFFFFFu; }),
                columns.end());
  if (columns.size() > MAX_COLUMNS) columns.resize(MAX_COLUMNS);

  std::vector<std::size_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> cells;
  for (std::size_t r = 0; r < ROWS; ++r) {
    for (std::size_t j = 0; j < columns.size(); ++j) {
      const float v = values[(r * 7 + j * 3) % N_VALUES];
      if (v != v) continue;
      indices.push_back(static_cast<std::uint32_t>(columns[j]));
      cells.push_back(v);
    }
    indptr.push_back(indices.size());
  }
  const auto csr = [&](std::size_t rows) {
    const auto end = static_cast<std::ptrdiff_t>(indptr[rows]);
    return data::DMatrix::from_csr({indptr.begin(), indptr.begin() + static_cast<std::ptrdiff_t>(rows) + 1},
                                   {indices.begin(), indices.begin() + end}, {cells.begin(), cells.begin() + end},
                                   n_features);
  };
  const data::DMatrix x = csr(ROWS);
  const data::DMatrix few = csr(3);

  detail::answer([&] { (void)m.predict(x, Iterations::model_default()); });
  detail::answer([&] { (void)m.predict(few, Iterations::all()); });
  detail::answer([&] { (void)m.predict_leaf(x); });
  detail::answer([&] { (void)m.predict_leaf(few); });
  if (n_features <= DENSE_FEATURES) {
    std::vector<float> dense(ROWS * n_features, nan);
    for (std::size_t r = 0; r < ROWS; ++r) {
      for (std::size_t i = indptr[r]; i < indptr[r + 1]; ++i) dense[r * n_features + indices[i]] = cells[i];
    }
    const data::DMatrix d = data::DMatrix::from_dense_vec(dense, ROWS, n_features);
    detail::answer([&] { (void)m.predict(d, Iterations::model_default()); });
    detail::answer([&] { (void)m.predict_leaf(d); });
    // Single rows (infinite values are refused, so none occur here).
    for (std::size_t r = 0; r < 3; ++r) {
      detail::answer([&] {
        const std::span<const float> row(dense.data() + r * n_features, n_features);
        const model::IterationRange range = m.row_request(row, Iterations::model_default());
        std::vector<float> out(m.n_outputs);
        m.margin_row(row, range.start, range.end, 0, m.n_outputs, out);
        (void)m.row_class(row, range.start, range.end);
      });
    }
  }
  // SHAP: 8 rows (one lane walk) and a ninth alone; interactions of one row.
  const std::size_t width = (n_features + 1) * std::max<std::size_t>(m.n_outputs, 1);
  if (n_features <= SHAP_FEATURES && m.n_outputs <= SHAP_CELLS && width * 9 <= SHAP_CELLS) {
    detail::answer([&] { (void)m.predict_contribs(csr(9), Iterations::model_default()); });
    if (width * (n_features + 1) <= SHAP_CELLS) {
      detail::answer([&] { (void)m.predict_interactions(csr(1), Iterations::model_default()); });
    }
  }
}

}  // namespace velmarind::fuzz

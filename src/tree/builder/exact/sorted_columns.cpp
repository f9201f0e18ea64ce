/*
 * Builds the exact builder's sorted columns: the matrix's column-major copy is moved into the
 * result, and each feature's slice of rows and values is then sorted in place by value. A slice
 * that is already ascending is left as it is. Otherwise its (row, value) pairs are copied into
 * scratch, radix-sorted on a total-order key that treats both zeros as equal, and written back.
 * Columns do not depend on each other, so they are sorted either in parallel, each worker with its
 * own scratch, or one after another with a single scratch.
 */
#include "tree/builder/exact/sorted_columns.h"

#include <bit>

#include "data/float_order.h"
#include "data/radix_sort.h"
#include "parallel/parallel.h"

namespace velmarind::tree::builder::exact {

namespace {

// Cells from which columns are sorted in parallel.
constexpr std::size_t PARALLEL_SORT_CELLS = 65536;

struct Cell {
  std::uint32_t row;
  float value;
};

// Orders cells by value with -0 and +0 equal (the sort is stable, so equal
// values keep their ascending rows).
std::uint32_t value_key(const Cell& c) noexcept { return data::total_order_key(c.value == 0.0f ? 0.0f : c.value); }

struct SortScratch {
  std::vector<Cell> cells;
  std::vector<Cell> twin;
  std::vector<std::uint32_t> counts;
};

// Columns of zero or one cell return at once. The ascending check uses <, so equal neighbours (and
// -0 beside +0) count as sorted and keep their row order, the same order the stable radix sort
// would give them.
void sort_column(std::span<std::uint32_t> rows, std::span<float> values, SortScratch& s) {
  const std::size_t n = rows.size();
  if (n < 2) return;
  s.cells.resize(n);
  bool sorted = true;
  for (std::size_t i = 0; i < n; ++i) {
    s.cells[i] = Cell{rows[i], values[i]};
    if (i > 0 && values[i] < values[i - 1]) sorted = false;
  }
  if (sorted) return;  // ascending already, ties in row order
  data::radix_sort(s.cells, s.twin, s.counts, value_key);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i] = s.cells[i].row;
    values[i] = s.cells[i].value;
  }
}

}  // namespace

SortedColumns SortedColumns::from_dmatrix(const data::DMatrix& matrix) {
  data::CscMatrix csc = matrix.to_csc();
  SortedColumns out;
  out.n_rows = csc.n_rows;
  out.offsets = std::move(csc.col_offsets);
  out.rows = std::move(csc.row_indices);
  out.values = std::move(csc.values);
  const std::size_t n_features = out.n_features();
  auto column = [&](std::size_t f, SortScratch& s) {
    const std::size_t lo = out.offsets[f];
    const std::size_t n = out.offsets[f + 1] - lo;
    sort_column(std::span<std::uint32_t>(out.rows).subspan(lo, n), std::span<float>(out.values).subspan(lo, n), s);
  };
  // Runs in parallel only from 65536 stored cells over the whole matrix, with two features or more
  // and two threads or more. Every column is sorted the same way in either branch.
  if (out.rows.size() >= PARALLEL_SORT_CELLS && n_features >= 2 && parallel::num_threads() >= 2) {
    parallel::map_index(
        n_features, [] { return SortScratch{}; },
        [&](std::size_t f, SortScratch& s) {
          column(f, s);
          return true;
        });
  } else {
    SortScratch s;
    for (std::size_t f = 0; f < n_features; ++f) column(f, s);
  }
  return out;
}

}  // namespace velmarind::tree::builder::exact

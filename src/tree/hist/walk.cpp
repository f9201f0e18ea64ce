/*
 * Builds gradient histograms from the binned index: each listed row loads its gradient element
 * once and adds it to the cell of every bin id it holds. accumulate_with checks the index and
 * rows, then picks one walk: the listed-feature paths, the feature-column walk (dense columns,
 * contiguous rows), the strided row-major walk in feature blocks, or the sparse walk over row
 * offsets. StatsOps (f64 pairs) and WordOps (wrapping i32) plug into the same walk templates.
 * by_features gives groups of features to parallel tasks that zero and fill their own slices, and
 * fill_features does the same for one feature range over the row-major ids.
 */
#include "tree/hist/walk.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "parallel/parallel.h"

namespace velmarind::tree::hist::walk {

namespace {

using data::GradPair;

// Rows ahead whose ids and gradient element are prefetched.
constexpr std::size_t PREFETCH_AHEAD = 8;
// Step of prefetch_bytes: one prefetch per 64-byte stride from the first byte, plus one for the
// last byte.
constexpr std::size_t CACHE_LINE = 64;

// A cell update adds the gradient and the hessian with one two-lane f64
// addition where SSE2 is part of the target: lane-wise IEEE addition, the
// same bits as the two scalar additions (the project builds without the
// straight-line vectoriser, which would otherwise pair them).
#if defined(__SSE2__)
static_assert(sizeof(GradStats) == 2 * sizeof(double) && offsetof(GradStats, sum_hess) == sizeof(double),
              "a GradStats cell is two packed f64 values");
using StatsValue = __m128d;
// Reads the element's eight bytes as one f64 load, treats them as f32 lanes, and widens the low
// two to f64. The first f32 lands in the lane that add_stats adds to sum_grad, the second in the
// one it adds to sum_hess.
inline StatsValue stats_value(const GradPair& e) noexcept {
  return _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(&e))));
}
inline void add_stats(GradStats& c, StatsValue v) noexcept {
  // Unaligned load and store, since a cell only has double alignment. The static_assert above
  // guarantees that sum_hess directly follows sum_grad, so both fields are read and written as one
  // pair.
  double* p = &c.sum_grad;
  _mm_storeu_pd(p, _mm_add_pd(_mm_loadu_pd(p), v));
}
#else
using StatsValue = GradStats;
// Fallback without SSE2: the element is converted with GradStats::of, and the two fields are added
// one after the other.
inline StatsValue stats_value(const GradPair& e) noexcept { return GradStats::of(e); }
inline void add_stats(GradStats& c, const StatsValue& v) noexcept {
  c.sum_grad += v.sum_grad;
  c.sum_hess += v.sum_hess;
}
#endif

// Policy for f64 gradient cells. BUDGET is the per-block bin limit that accumulate_with passes to
// feature_blocks.
struct StatsOps {
  using Cell = GradStats;
  using Elem = GradPair;
  using Value = StatsValue;
  static constexpr std::size_t BUDGET = STATS_BLOCK_BINS;
  static Value load(const Elem& e) noexcept { return stats_value(e); }
  static void add(Cell& c, const Value& v) noexcept { add_stats(c, v); }
};

// Policy for i32 word cells. Each word is added as a u32, so the sum wraps modulo 2^32 instead of
// overflowing a signed int.
struct WordOps {
  using Cell = std::int32_t;
  using Elem = std::int32_t;
  using Value = std::uint32_t;
  static constexpr std::size_t BUDGET = WORD_BLOCK_BINS;
  static Value load(Elem e) noexcept { return static_cast<std::uint32_t>(e); }
  static void add(Cell& c, Value v) noexcept {
    // Unsigned addition is modular, and the conversion back to i32 is modular too. For example, c
    // = INT32_MAX and v = 1 give INT32_MIN.
    c = static_cast<std::int32_t>(static_cast<std::uint32_t>(c) + v);  // wrapping
  }
};

// Always inlined: as a function of its own, it has no side effect the
// compiler knows of, and a call whose result is unused is deleted (GCC
// 12 dropped every call at -O3).
[[gnu::always_inline]] inline void prefetch_bytes(const void* p, std::size_t bytes) noexcept {
  // With zero bytes, e would point one byte before p, so nothing is prefetched.
  if (bytes == 0) return;
  const char* b = static_cast<const char*>(p);
  const char* e = b + bytes - 1;
  for (const char* q = b; q <= e; q += CACHE_LINE) __builtin_prefetch(q);
  // Covers a last line the stride skips. For example, if p sits 60 bytes into a line and bytes =
  // 8, the loop touches only p's line, and e (byte 67) lies in the next line.
  __builtin_prefetch(e);
}

// Fails the check when n_rows * n_features overflows size_t, so the dense size comparisons below
// never test a wrapped product.
std::size_t checked_cells(std::size_t n_rows, std::size_t n_features) {
  std::size_t cells = 0;
  VELMARIND_CHECK(!__builtin_mul_overflow(n_rows, n_features, &cells), "the binned index's cell count overflows");
  return cells;
}

// Checks the index arrays that the walks read against its shape.
void check_index(const data::GHistIndex& index) {
  // row_ptr needs one offset per row plus a final one, and that final offset must lie within bins.
  // The sparse walks still check each row's end on their own.
  VELMARIND_CHECK(index.row_ptr.size() == index.n_rows + 1 && index.row_ptr.back() <= index.bins.size(),
                  "the binned index's row offsets lie outside its ids");
  VELMARIND_CHECK(index.cuts.cut_ptrs.size() == index.n_features + 1, "the cut pointers cover every feature");
  const std::size_t cells = checked_cells(index.n_rows, index.n_features);
  // A dense index stores its ids row-major, n_features ids per row, with no offsets.
  VELMARIND_CHECK(!index.is_dense || index.bins.size() == cells, "a binned index of dense rows stores every cell");
  // The feature columns are optional, but when present they hold the same cells feature-major.
  VELMARIND_CHECK(index.columns.kind == data::ColumnKind::None || index.columns.ids.size() == cells,
                  "the feature columns hold one id per cell");
}

// Column path: rows start .. end - 1, four features per pass.
template <class Ops, std::size_t K, class T>
void column_group(std::span<const T> cols, std::size_t n_rows, std::size_t k, std::size_t start, std::size_t end,
                  const typename Ops::Elem* elems, typename Ops::Cell* cells) {
  // Each pointer starts at row `start` of its feature's column, so c[q][r] is the id of row start
  // + r. column() fails if the range or feature lies outside the store.
  const T* c[K];
  for (std::size_t q = 0; q < K; ++q) c[q] = column(cols, k + q, n_rows, start, end).data();
  const std::size_t n = end - start;
  for (std::size_t r = 0; r < n; ++r) {
    // The element is loaded once and added to K cells, one per feature of the group.
    const auto v = Ops::load(elems[start + r]);
    for (std::size_t q = 0; q < K; ++q) Ops::add(cells[c[q][r]], v);
  }
}

template <class Ops, class T>
void column_walk(std::span<const T> cols, std::size_t n_rows, std::size_t n_features, std::size_t start,
                 std::size_t end, const typename Ops::Elem* elems, typename Ops::Cell* cells) {
  // Groups of four, then one group for the remainder. For example, 10 features give groups at 0
  // and 4 of four each, then a group of two at 8. With 0 features, nothing runs.
  std::size_t k = 0;
  for (; k + 4 <= n_features; k += 4) column_group<Ops, 4>(cols, n_rows, k, start, end, elems, cells);
  switch (n_features - k) {
    case 3: column_group<Ops, 3>(cols, n_rows, k, start, end, elems, cells); break;
    case 2: column_group<Ops, 2>(cols, n_rows, k, start, end, elems, cells); break;
    case 1: column_group<Ops, 1>(cols, n_rows, k, start, end, elems, cells); break;
    default: break;
  }
}

// Strided row path: row r's ids are bins[r * F + j], feature j at position j.
template <class Ops, class T>
void strided_walk(const T* bins, std::size_t n_features, std::span<const std::uint32_t> rows,
                  const typename Ops::Elem* elems, typename Ops::Cell* cells,
                  const std::vector<FeatureBlock>& blocks) {
  // Requires a dense index: row r's ids are the n_features entries starting at bins + r *
  // n_features.
  const std::size_t n = rows.size();
  const std::size_t row_bytes = n_features * sizeof(T);
  // Always inlined, as prefetch_bytes is (a call of it alone would be
  // deleted in some instantiations).
  auto prefetch_row = [&](std::size_t i) __attribute__((always_inline)) {
    if (i + PREFETCH_AHEAD < n) {
      const std::size_t ahead = rows[i + PREFETCH_AHEAD];
      prefetch_bytes(bins + ahead * n_features, row_bytes);
      __builtin_prefetch(elems + ahead);
    }
  };
  // A single block fits the cache budget, so each row adds all its features in one pass.
  if (blocks.size() == 1) {
    for (std::size_t i = 0; i < n; ++i) {
      prefetch_row(i);
      const std::size_t r = rows[i];
      const auto v = Ops::load(elems[r]);
      const T* ids = bins + r * n_features;
      for (std::size_t j = 0; j < n_features; ++j) Ops::add(cells[ids[j]], v);
    }
    return;
  }
  // Rows go in batches of ROW_BATCH (1024). Each feature block passes over the whole batch, so
  // only that block's cells are hot. For example, 2500 rows give batches [0, 1024), [1024, 2048)
  // and [2048, 2500). A cell belongs to one block, so it still receives rows in list order.
  for (std::size_t b0 = 0; b0 < n; b0 += ROW_BATCH) {
    const std::size_t b1 = std::min(n, b0 + ROW_BATCH);
    for (std::size_t blk = 0; blk < blocks.size(); ++blk) {
      const std::size_t f0 = blocks[blk].begin;
      const std::size_t f1 = blocks[blk].end;
      for (std::size_t i = b0; i < b1; ++i) {
        // Later blocks revisit rows of the same batch, so only the first block's pass prefetches.
        if (blk == 0) prefetch_row(i);
        const std::size_t r = rows[i];
        const auto v = Ops::load(elems[r]);
        const T* ids = bins + r * n_features;
        for (std::size_t j = f0; j < f1; ++j) Ops::add(cells[ids[j]], v);
      }
    }
  }
}

// Sparse row path: row r's ids are bins[row_ptr[r] .. row_ptr[r + 1]).
template <class Ops, class T>
void sparse_walk(std::span<const T> bins, const std::vector<std::size_t>& row_ptr,
                 std::span<const std::uint32_t> rows, const typename Ops::Elem* elems, typename Ops::Cell* cells) {
  // Row r's ids are bins[row_ptr[r]] up to bins[row_ptr[r + 1]]. A row with equal offsets adds
  // nothing.
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + PREFETCH_AHEAD < n) {
      const std::size_t ahead = rows[i + PREFETCH_AHEAD];
      const std::size_t lo = row_ptr[ahead];
      const std::size_t hi = row_ptr[ahead + 1];
      // The prefetch runs only for a non-empty row that ends within bins. Unchecked offsets are
      // just a hint here, and the check comes when the row is walked.
      if (lo < hi && hi <= bins.size()) prefetch_bytes(bins.data() + lo, (hi - lo) * sizeof(T));
      __builtin_prefetch(elems + ahead);
    }
    const std::size_t r = rows[i];
    const std::size_t lo = row_ptr[r];
    const std::size_t hi = row_ptr[r + 1];
    VELMARIND_CHECK(hi <= bins.size(), "a row's ids lie outside the binned index");
    const auto v = Ops::load(elems[r]);
    for (std::size_t p = lo; p < hi; ++p) Ops::add(cells[bins[p]], v);
  }
}

// Listed-feature column path: K features (at most 4) of the dense feature
// columns over a row list, or over the run of rows from rows[0] when
// `contiguous`.
template <class Ops, std::size_t K, class T>
void listed_column_group(std::span<const T> cols, std::size_t n_rows, const std::uint32_t* features,
                         std::span<const std::uint32_t> rows, bool contiguous, const typename Ops::Elem* elems,
                         typename Ops::Cell* cells) {
  // Whole columns are used here, unlike column_group, so c[q][r] is indexed by the absolute row
  // id.
  const T* c[K];
  for (std::size_t q = 0; q < K; ++q) c[q] = column(cols, features[q], n_rows, 0, n_rows).data();
  auto add_row = [&](std::size_t r) __attribute__((always_inline)) {
    const auto v = Ops::load(elems[r]);
    for (std::size_t q = 0; q < K; ++q) Ops::add(cells[c[q][r]], v);
  };
  // For a contiguous list, rows[i] equals rows[0] + i, so the loop counts rows instead of reading
  // the list. The list is non-empty, because accumulate_with returns early when it is empty.
  if (contiguous) {
    const std::size_t start = rows[0];
    for (std::size_t r = start; r < start + rows.size(); ++r) add_row(r);
  } else {
    for (std::uint32_t r : rows) add_row(r);
  }
}

template <class Ops, class T>
void listed_column_walk(std::span<const T> cols, std::size_t n_rows, std::span<const std::uint32_t> features,
                        std::span<const std::uint32_t> rows, bool contiguous, const typename Ops::Elem* elems,
                        typename Ops::Cell* cells) {
  // Takes features four at a time, and the last chunk takes what is left. For example, 6 features
  // give a group of 4, then a group of 2. An empty list runs nothing.
  for (std::size_t k = 0; k < features.size(); k += 4) {
    const std::uint32_t* f = features.data() + k;
    switch (std::min<std::size_t>(4, features.size() - k)) {
      case 4: listed_column_group<Ops, 4>(cols, n_rows, f, rows, contiguous, elems, cells); break;
      case 3: listed_column_group<Ops, 3>(cols, n_rows, f, rows, contiguous, elems, cells); break;
      case 2: listed_column_group<Ops, 2>(cols, n_rows, f, rows, contiguous, elems, cells); break;
      default: listed_column_group<Ops, 1>(cols, n_rows, f, rows, contiguous, elems, cells); break;
    }
  }
}

// Listed-feature strided row path: row r's id of feature f is
// bins[r * F + f].
template <class Ops, class T>
void listed_strided_walk(const T* bins, std::size_t n_features, std::span<const std::uint32_t> features,
                         std::span<const std::uint32_t> rows, const typename Ops::Elem* elems,
                         typename Ops::Cell* cells) {
  // A dense row-major index, walked without prefetching or feature blocks: each row adds only the
  // listed features' positions.
  for (std::uint32_t r : rows) {
    const auto v = Ops::load(elems[r]);
    const T* ids = bins + static_cast<std::size_t>(r) * n_features;
    for (std::uint32_t f : features) Ops::add(cells[ids[f]], v);
  }
}

// Listed-feature sparse row path: the ids of a row that fall in `listed`
// (one flag per bin).
template <class Ops, class T>
void listed_sparse_walk(std::span<const T> bins, const std::vector<std::size_t>& row_ptr,
                        const std::vector<std::uint8_t>& listed, std::span<const std::uint32_t> rows,
                        const typename Ops::Elem* elems, typename Ops::Cell* cells) {
  // Every stored id of the row is tested against the bin flags, so only the cells of listed
  // features change.
  for (std::uint32_t r : rows) {
    const std::size_t lo = row_ptr[r];
    const std::size_t hi = row_ptr[r + 1];
    VELMARIND_CHECK(hi <= bins.size(), "a row's ids lie outside the binned index");
    const auto v = Ops::load(elems[r]);
    for (std::size_t p = lo; p < hi; ++p) {
      if (listed[bins[p]] != 0) Ops::add(cells[bins[p]], v);
    }
  }
}

// Used when only some features are summed. The dense feature columns win whenever present, whether
// or not the rows are contiguous.
template <class Ops>
void accumulate_listed(const data::GHistIndex& index, std::span<const std::uint32_t> rows, bool contiguous,
                       const HistFeatures& features, const typename Ops::Elem* elems, typename Ops::Cell* cells) {
  const std::span<const std::uint32_t> list = features.list();
  // All listed features are checked before any walk, since the walks index columns and row
  // positions by them unchecked.
  for (std::uint32_t f : list) VELMARIND_CHECK(f < index.n_features, "a listed feature lies outside the index");
  if (index.columns.kind == data::ColumnKind::Dense) {
    index.columns.ids.visit([&](const auto& ids) {
      using T = typename std::decay_t<decltype(ids)>::value_type;
      listed_column_walk<Ops, T>(std::span<const T>(ids), index.n_rows, list, rows, contiguous, elems, cells);
    });
  } else if (index.is_dense) {
    index.bins.visit([&](const auto& ids) {
      using T = typename std::decay_t<decltype(ids)>::value_type;
      listed_strided_walk<Ops, T>(ids.data(), index.n_features, list, rows, elems, cells);
    });
  } else {
    // One byte per global bin, set over the bin ranges of the listed features. The sparse walk
    // then filters ids with a single lookup.
    std::vector<std::uint8_t> listed(index.cuts.total_bins(), 0);
    for (const BinRange& b : features.bin_ranges(index.cuts)) {
      std::fill(listed.begin() + static_cast<std::ptrdiff_t>(b.begin),
                listed.begin() + static_cast<std::ptrdiff_t>(b.end), 1);
    }
    index.bins.visit([&](const auto& ids) {
      using T = typename std::decay_t<decltype(ids)>::value_type;
      listed_sparse_walk<Ops, T>(std::span<const T>(ids), index.row_ptr, listed, rows, elems, cells);
    });
  }
}

// Shared body of both accumulate overloads. Cells are added to, never zeroed here.
template <class Ops>
void accumulate_with(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                     std::span<const typename Ops::Elem> elems, std::span<typename Ops::Cell> cells,
                     const HistFeatures& features) {
  // Checks come first: histogram length, then index shape, then rows below both the element count
  // and the row count. check_rows also reports contiguity in the same pass.
  VELMARIND_CHECK(cells.size() == index.cuts.total_bins(),
                  "histogram length must equal the binned index's bin count");
  check_index(index);
  const bool contiguous = check_rows(rows, std::min(elems.size(), index.n_rows));
  const std::size_t n = rows.size();
  // An empty row list returns after the checks, leaving cells untouched. Every walk below can then
  // assume rows[0] exists.
  if (n == 0) return;
  if (!features.all()) {
    accumulate_listed<Ops>(index, rows, contiguous, features, elems.data(), cells.data());
  } else if (index.columns.kind == data::ColumnKind::Dense && contiguous) {
    const std::size_t start = rows[0];
    index.columns.ids.visit([&](const auto& ids) {
      using T = typename std::decay_t<decltype(ids)>::value_type;
      column_walk<Ops, T>(std::span<const T>(ids), index.n_rows, index.n_features, start, start + n, elems.data(),
                          cells.data());
    });
  } else if (index.is_dense) {
    // Blocks are rebuilt on every call from the cut pointers and the policy's budget.
    const auto blocks = feature_blocks(index.cuts.cut_ptrs, index.n_features, Ops::BUDGET);
    index.bins.visit([&](const auto& ids) {
      using T = typename std::decay_t<decltype(ids)>::value_type;
      strided_walk<Ops, T>(ids.data(), index.n_features, rows, elems.data(), cells.data(), blocks);
    });
  } else {
    // Neither dense flag is set, so the ids are read through row_ptr.
    index.bins.visit([&](const auto& ids) {
      using T = typename std::decay_t<decltype(ids)>::value_type;
      sparse_walk<Ops, T>(std::span<const T>(ids), index.row_ptr, rows, elems.data(), cells.data());
    });
  }
}

// One by_features task: features `slices` (one to four) over the row set.
template <std::size_t K, class T, class Rows>
void features_task(const FeatureSlice<GradStats>* slices, const T* const* cols, const Rows& rows,
                   const GradPair* grads) {
  // Each slice covers one feature's bins, starting at global bin first_bin. An id is therefore
  // shifted by first_bin to index into the slice.
  GradStats* cells[K];
  std::size_t first[K];
  for (std::size_t q = 0; q < K; ++q) {
    cells[q] = slices[q].cells.data();
    first[q] = slices[q].first_bin;
    // Zeroing happens inside the task, so by_features overwrites the listed features' cells
    // instead of adding to them.
    std::fill(slices[q].cells.begin(), slices[q].cells.end(), GradStats{});
  }
  // `rows` is a callable that calls its argument once per row, over either a range or a list.
  rows([&](std::size_t r) {
    const StatsValue v = stats_value(grads[r]);
    for (std::size_t q = 0; q < K; ++q) add_stats(cells[q][cols[q][r] - first[q]], v);
  });
}

// fill_features over the row-major ids: a dense row's ids of the features
// [f0, f1) are at those positions; a sparse row's ids ascend, so those in
// [lo, hi) (the features' bins) are one run, which starts at or before
// position f0 (each earlier feature holds at most one id).
template <class T>
void row_features(const T* bins, const std::vector<std::size_t>& row_ptr, bool dense, std::size_t n_features,
                  std::span<const std::uint32_t> rows, const GradPair* grads, GradStats* cells, std::size_t f0,
                  std::size_t f1, std::size_t lo, std::size_t hi) {
  // Uses the dense layout when `dense` is set, and row_ptr otherwise. The cells are the whole
  // histogram, indexed by global bin.
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + PREFETCH_AHEAD < n) {
      const std::size_t ahead = rows[i + PREFETCH_AHEAD];
      __builtin_prefetch(bins +
                         (dense ? ahead * n_features + f0 : std::min(row_ptr[ahead] + f0, row_ptr[ahead + 1])));
      __builtin_prefetch(grads + ahead);
    }
    const std::size_t r = rows[i];
    const StatsValue v = stats_value(grads[r]);
    if (dense) {
      const T* ids = bins + r * n_features;
      for (std::size_t j = f0; j < f1; ++j) add_stats(cells[ids[j]], v);
      continue;
    }
    const std::size_t p0 = row_ptr[r];
    const std::size_t p1 = row_ptr[r + 1];
    // The guess is f0 positions in, clamped to the row length. It then steps back over ids at or
    // above lo and forward past ids below lo. Example: f0 = 2, lo = 10, hi = 20, ids [3, 12, 15,
    // 25]. The guess is 15; stepping back reaches 12 and stops before 3; 12 and 15 are added, and
    // the walk stops at 25.
    std::size_t p = p0 + std::min(f0, p1 - p0);
    while (p > p0 && bins[p - 1] >= lo) --p;
    while (p < p1 && bins[p] < lo) ++p;
    for (; p < p1 && bins[p] < hi; ++p) add_stats(cells[bins[p]], v);
  }
}

}  // namespace

// No early exit: every entry is compared. An empty list counts as contiguous. For example, [5, 6,
// 7] is contiguous and [5, 7] is not.
bool contiguous(std::span<const std::uint32_t> rows) noexcept {
  if (rows.empty()) return true;
  const std::size_t first = rows[0];
  bool ok = true;
  for (std::size_t i = 0; i < rows.size(); ++i) ok &= static_cast<std::size_t>(rows[i]) == first + i;
  return ok;
}

// Finds the largest row and contiguity in one pass, then fails unless that maximum is below
// `limit`. An empty list returns true without checking.
bool check_rows(std::span<const std::uint32_t> rows, std::size_t limit) {
  if (rows.empty()) return true;
  const std::size_t first = rows[0];
  std::uint32_t max = 0;
  bool contiguous = true;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    max = std::max(max, rows[i]);
    contiguous &= static_cast<std::size_t>(rows[i]) == first + i;
  }
  VELMARIND_CHECK(max < limit, "a row id lies outside the gradient elements or the binned index");
  return contiguous;
}

// Greedy split. When extending the current block to feature end - 1 would exceed `budget`, and the
// block already has a feature, the block closes before that feature. Example: budget 2048 and
// cut_ptrs [0, 1000, 2000, 5000, 5500] give {0, 2}, {2, 3}, {3, 4}.
std::vector<FeatureBlock> feature_blocks(std::span<const std::uint32_t> cut_ptrs, std::size_t n_features,
                                         std::size_t budget) {
  VELMARIND_CHECK(cut_ptrs.size() >= n_features + 1, "the cut pointers cover every feature");
  std::vector<FeatureBlock> out;
  std::size_t start = 0;
  for (std::size_t end = 1; end <= n_features; ++end) {
    const std::size_t bins = static_cast<std::size_t>(cut_ptrs[end]) - cut_ptrs[start];
    // The first test skips a split when the cut pointers decrease, since the unsigned difference
    // would wrap.
    if (cut_ptrs[end] >= cut_ptrs[start] && bins > budget && end - 1 > start) {
      out.push_back(FeatureBlock{start, end - 1});
      start = end - 1;
    }
  }
  out.push_back(FeatureBlock{start, n_features});
  return out;
}

void accumulate(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                std::span<const data::GradPair> grads, std::span<GradStats> cells, const HistFeatures& features) {
  // Gradient overload: f64 cells through StatsOps, limited to `features`.
  accumulate_with<StatsOps>(index, rows, grads, cells, features);
}

void accumulate(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                std::span<const std::int32_t> words, std::span<std::int32_t> cells) {
  // Word overload: always walks every feature, with wrapping i32 cells.
  accumulate_with<WordOps>(index, rows, words, cells, HistFeatures{});
}

void zero_ranges(std::span<GradStats> hist, std::span<const BinRange> ranges) {
  for (const BinRange& b : ranges) {
    // Each range is checked just before it is zeroed, so ranges before a failing one are already
    // zeroed. An empty range changes nothing.
    VELMARIND_CHECK(b.begin <= b.end && b.end <= hist.size(), "a bin range lies outside the histogram");
    std::fill(hist.begin() + static_cast<std::ptrdiff_t>(b.begin),
              hist.begin() + static_cast<std::ptrdiff_t>(b.end), GradStats{});
  }
}

void by_features(const data::GHistIndex& index, const RowSet& rows, std::span<const data::GradPair> grads,
                 std::span<GradStats> hist, const HistFeatures& features) {
  VELMARIND_CHECK(hist.size() == index.cuts.total_bins(),
                  "histogram length must equal the binned index's bin count");
  check_index(index);
  // Every task reads feature columns, so the row-major layouts are refused here.
  VELMARIND_CHECK(index.columns.kind == data::ColumnKind::Dense, "the feature walk needs dense feature columns");
  const std::size_t limit = std::min(grads.size(), index.n_rows);
  // A range is checked by its end. A list is checked entry by entry, and its contiguity result is
  // not used.
  if (const auto* range = std::get_if<RowRange>(&rows)) {
    VELMARIND_CHECK(range->begin <= range->end && range->end <= limit,
                    "a row id lies outside the gradient elements or the binned index");
  } else {
    check_rows(std::get<std::span<const std::uint32_t>>(rows), limit);
  }
  // Width 1: one cell per bin. The check in feature_slices requires the features' bin ranges to
  // tile the histogram.
  const auto all_slices = feature_slices(index, hist, 1);
  std::vector<FeatureSlice<GradStats>> listed;
  if (!features.all()) {
    for (std::uint32_t f : features.list()) {
      VELMARIND_CHECK(f < all_slices.size(), "a listed feature lies outside the index");
      listed.push_back(all_slices[f]);
    }
  }
  // Task slot k works on slices[k], and feature_at gives the index feature whose column it reads.
  const std::vector<FeatureSlice<GradStats>>& slices = features.all() ? all_slices : listed;
  // The index feature of task slot k.
  auto feature_at = [&](std::size_t k) -> std::size_t { return features.all() ? k : features.list()[k]; };
  const std::size_t nf = slices.size();
  if (nf == 0) return;
  const std::size_t threads = std::max<std::size_t>(parallel::num_threads(), 1);
  // A task takes between one and four features, and tasks = ceil(nf / per_task). For example, 28
  // features on 8 threads give 4 per task and 7 tasks; 5 features on 16 threads give 1 per task
  // and 5 tasks.
  const std::size_t per_task = std::clamp<std::size_t>((nf + threads - 1) / threads, 1, 4);
  const std::size_t tasks = (nf + per_task - 1) / per_task;
  index.columns.ids.visit([&](const auto& ids) {
    using T = typename std::decay_t<decltype(ids)>::value_type;
    const std::span<const T> all(ids);
    // Each task writes only the slices of its own slots, and every task reads the same row set and
    // gradients.
    parallel::for_each_index(tasks, [&](std::size_t t) {
      const std::size_t f0 = t * per_task;
      const std::size_t f1 = std::min(nf, f0 + per_task);
      const std::size_t count = f1 - f0;
      VELMARIND_CHECK(count >= 1 && count <= 4, "callers pass one to four features");
      const T* cols[4];
      for (std::size_t q = 0; q < count; ++q) {
        cols[q] = column(all, feature_at(f0 + q), index.n_rows, 0, index.n_rows).data();
      }
      // Turns the run-time count into the compile-time K of features_task.
      auto run = [&](const auto& each_row) {
        switch (count) {
          case 1: features_task<1>(&slices[f0], cols, each_row, grads.data()); break;
          case 2: features_task<2>(&slices[f0], cols, each_row, grads.data()); break;
          case 3: features_task<3>(&slices[f0], cols, each_row, grads.data()); break;
          default: features_task<4>(&slices[f0], cols, each_row, grads.data()); break;
        }
      };
      // The row iteration is passed in as a callable, so features_task is compiled separately for
      // ranges and for lists.
      if (const auto* range = std::get_if<RowRange>(&rows)) {
        run([range](auto&& body) {
          for (std::size_t r = range->begin; r < range->end; ++r) body(r);
        });
      } else {
        const auto list = std::get<std::span<const std::uint32_t>>(rows);
        run([list](auto&& body) {
          for (std::uint32_t r : list) body(r);
        });
      }
    });
  });
}

void fill_features(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                   std::span<const data::GradPair> grads, std::span<GradStats> hist, std::size_t f0,
                   std::size_t f1) {
  VELMARIND_CHECK(hist.size() == index.cuts.total_bins(),
                  "histogram length must equal the binned index's bin count");
  // Rows and grads are not checked here. The caller checks them once with check_rows for all its
  // tasks.
  VELMARIND_CHECK(f0 <= f1 && f1 <= index.n_features, "a feature range lies outside the index");
  check_index(index);
  const auto& ptrs = index.cuts.cut_ptrs;
  const std::size_t lo = ptrs[f0];
  const std::size_t hi = ptrs[f1];
  // The bins of [f0, f1) run from cut_ptrs[f0] to cut_ptrs[f1]. They are zeroed even when no rows
  // follow, so the call always leaves a fresh sum.
  std::fill(hist.begin() + lo, hist.begin() + hi, GradStats{});
  if (rows.empty() || f0 == f1) return;
  index.bins.visit([&](const auto& ids) {
    using T = typename std::decay_t<decltype(ids)>::value_type;
    row_features<T>(ids.data(), index.row_ptr, index.is_dense, index.n_features, rows, grads.data(), hist.data(),
                    f0, f1, lo, hi);
  });
}

}  // namespace velmarind::tree::hist::walk

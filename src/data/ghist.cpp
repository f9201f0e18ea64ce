/*
 * Quantizes feature values into global histogram bin ids. `BinSearch` lays out each numeric
 * feature's cuts in 16-wide padded blocks, plus a summary of each block's last cut. `bin_rows`
 * turns a row range into row-major ids, skipping missing cells. `from_dmatrix` runs it over row
 * chunks, concatenates the chunks and rebuilds the row offsets. It then may add a column-major
 * copy: dense when every cell is present, or sparse with an all-ones marker for absent cells.
 * `feature_columns` rewrites that copy as per-feature local ids.
 */
#include "data/ghist.h"

#include <algorithm>
#include <limits>
#include <string>

#include "data/huge_pages.h"
#include "parallel/parallel.h"
#include "error/invariant.h"

namespace velmarind::data {

namespace {

// Cuts are compared 16 at a time. Cut arrays and maxima arrays are padded to multiples of 16, so
// no loop needs a tail.
constexpr std::size_t BLOCK = 16;      // cuts compared at a time
constexpr std::size_t ROW_BLOCK = 64;  // dense rows binned together
// Below 65,536 cells, binning and transposing stay on the calling thread.
constexpr std::size_t PARALLEL_CELLS = 65'536;
// Each binning chunk covers at least this many rows, even when that leaves threads idle.
constexpr std::size_t MIN_CHUNK_ROWS = 1'024;
// Each transpose task owns 8 consecutive features.
constexpr std::size_t SPARSE_CHUNK_FEATURES = 8;
// With at most 65,536 bins, every id is at most 65,535 and fits in uint16.
constexpr std::size_t MAX16_BINS = 65'536;
// With at most 65,534 bins, every id is at most 65,533, below the uint16 all-ones marker 65,535.
constexpr std::size_t MAX_SPARSE16_BINS = 65'534;

// A product that overflows size_t counts as large.
bool large(std::size_t n_rows, std::size_t n_features) {
  std::size_t cells = 0;
  return __builtin_mul_overflow(n_rows, n_features, &cells) || cells >= PARALLEL_CELLS;
}

// For example 17 becomes 32, 16 stays 16 and 0 stays 0.
std::size_t round_up16(std::size_t n) { return (n + BLOCK - 1) / BLOCK * BLOCK; }

template <class T>
constexpr T all_ones() {
  return std::numeric_limits<T>::max();
}

// Bins rows [begin, end). row_ends are offsets into this call's own ids, so the caller shifts
// them. `complete` stays true only when every cell in the range is present.
template <class T>
BinnedRows bin_rows_as(const DMatrix& m, const HistCuts& cuts, const BinSearch& search, std::size_t begin,
                       std::size_t end) {
  const std::size_t n_f = cuts.n_features;
  const float sentinel = m.missing();
  std::vector<T> ids;
  std::vector<std::size_t> row_ends;
  row_ends.reserve(end - begin);
  std::uint32_t max_id = 0;
  bool complete = true;
  auto bin = [&](std::size_t f, float x) -> std::uint32_t {
    return cuts.is_categorical(f) ? cuts.bin_of(f, x) : search.numeric_bin(f, x);
  };
  if (m.is_dense()) {
    reserve_huge(ids, (end - begin) * n_f);
    const float* values = m.dense_values().data();
    for (std::size_t start = begin; start < end; start += ROW_BLOCK) {
      const std::size_t stop = std::min(end, start + ROW_BLOCK);
      const float* block = values + start * n_f;
      const std::size_t cells = (stop - start) * n_f;
      bool any_missing = false;
      // The whole block is tested so that the fast path below can write every cell at a fixed
      // position.
      for (std::size_t i = 0; i < cells; ++i) any_missing |= is_missing(block[i], sentinel);
      if (!any_missing) {
        const std::size_t base = ids.size();
        ids.resize(base + cells);
        T* out = ids.data() + base;
        // Feature-major traversal of the block; each id still lands at its row-major slot r x n_f
        // + f.
        for (std::size_t f = 0; f < n_f; ++f) {
          std::uint32_t block_max = 0;
          for (std::size_t r = 0; r < stop - start; ++r) {
            const std::uint32_t id = bin(f, block[r * n_f + f]);
            out[r * n_f + f] = static_cast<T>(id);
            block_max = std::max(block_max, id);
          }
          max_id = std::max(max_id, block_max);
        }
        // Every row in the block has n_f ids. With base 0 and n_f = 3, the ends are 3, 6, 9, and
        // so on.
        for (std::size_t r = 1; r <= stop - start; ++r) row_ends.push_back(base + r * n_f);
        continue;
      }
      complete = false;
      for (std::size_t r = start; r < stop; ++r) {
        const float* row = values + r * n_f;
        for (std::size_t f = 0; f < n_f; ++f) {
          if (is_missing(row[f], sentinel)) continue;
          const std::uint32_t id = bin(f, row[f]);
          ids.push_back(static_cast<T>(id));
          max_id = std::max(max_id, id);
        }
        row_ends.push_back(ids.size());
      }
    }
  } else {
    auto ptr = m.csr_indptr();
    auto idx = m.csr_indices();
    auto val = m.csr_values();
    // Reserves room for the range's stored cells; missing ones are skipped, so fewer may be
    // written.
    reserve_huge(ids, ptr[end] - ptr[begin]);
    for (std::size_t r = begin; r < end; ++r) {
      std::size_t expected = 0;
      bool in_order = true;
      for (std::size_t k = ptr[r]; k < ptr[r + 1]; ++k) {
        const std::size_t f = idx[k];
        VELMARIND_CHECK(f < n_f, "stored column " + std::to_string(f) + " is outside the " + std::to_string(n_f) +
                                     " features of the cuts");
        if (is_missing(val[k], sentinel)) continue;
        // The row is complete only if its present columns run 0, 1, 2, ... with none missing. A
        // row storing columns 0 and 2 fails at the second cell.
        in_order = in_order && f == expected;
        ++expected;
        const std::uint32_t id = bin(f, val[k]);
        ids.push_back(static_cast<T>(id));
        max_id = std::max(max_id, id);
      }
      // Every feature of the row must appear, in order, for the range to stay complete.
      complete = complete && in_order && expected == n_f;
      row_ends.push_back(ids.size());
    }
  }
  BinnedRows out;
  out.count = ids.size();
  out.ids.ids = std::move(ids);
  out.row_ends = std::move(row_ends);
  out.max_id = max_id;
  out.complete = complete;
  return out;
}

template <class T>
std::vector<T> concatenate(std::vector<BinnedRows>& chunks) {
  auto take = [](BinnedRows& c) -> std::vector<T>& {
    // Each chunk must hold the width chosen for the whole index; a mismatch fails the check.
    auto* v = std::get_if<std::vector<T>>(&c.ids.ids);
    VELMARIND_CHECK(v != nullptr,
                    "internal error: entered unreachable code: concatenated chunks share the index width");
    return *v;
  };
  // A single chunk is moved out without copying.
  if (chunks.size() == 1) return std::move(take(chunks[0]));
  std::size_t total = 0;
  for (auto& c : chunks) total += take(c).size();
  std::vector<T> out;
  reserve_huge(out, total);
  for (auto& c : chunks) {
    auto& v = take(c);
    out.insert(out.end(), v.begin(), v.end());
    // Each chunk's memory is released as soon as it is appended, which caps peak memory near one
    // extra copy.
    std::vector<T>().swap(v);
  }
  return out;
}

template <class T>
ColumnStore sparse_store(const GHistIndex& index) {
  // `owners` maps each bin to its feature. `out` is column-major, n_rows entries per feature, and
  // starts all ones to mark absent cells.
  const std::vector<std::uint32_t> owners = bin_features(index.cuts);
  std::vector<T> out(index.n_rows * index.n_features, all_ones<T>());
  const auto& ids = std::get<std::vector<T>>(index.bins.ids);
  transpose_sparse<T>(ids, index.row_ptr, owners, index.n_rows, out);
  return ColumnStore{ColumnKind::Sparse, BinIds{std::move(out)}};
}

}  // namespace

// Categorical features record only their first bin and type. Binning them goes through
// `cuts.bin_of`.
BinSearch BinSearch::from_cuts(const HistCuts& cuts) {
  BinSearch s;
  s.features.reserve(cuts.n_features);
  for (std::size_t f = 0; f < cuts.n_features; ++f) {
    Feature e;
    e.first_bin = cuts.cut_ptrs[f];
    e.type = cuts.feature_types[f];
    if (!cuts.is_categorical(f)) {
      // Example: 20 cuts give cuts_len 32 and two groups. The maxima are c[15] and c[19], padded
      // to 16 entries.
      const std::uint32_t n = cuts.cut_ptrs[f + 1] - cuts.cut_ptrs[f];
      const float* c = cuts.cut_values.data() + e.first_bin;
      e.n_cuts = n;
      e.cuts_offset = s.padded_cuts.size();
      e.cuts_len = round_up16(n);
      s.padded_cuts.insert(s.padded_cuts.end(), c, c + n);
      // +inf padding is never <= a finite x, so padded slots never add to a count.
      s.padded_cuts.resize(e.cuts_offset + e.cuts_len, std::numeric_limits<float>::infinity());
      e.maxima_offset = s.block_maxima.size();
      const std::size_t groups = (n + BLOCK - 1) / BLOCK;
      for (std::size_t g = 0; g < groups; ++g)
        s.block_maxima.push_back(c[std::min<std::size_t>(n, (g + 1) * BLOCK) - 1]);
      e.maxima_len = round_up16(groups);
      s.block_maxima.resize(e.maxima_offset + e.maxima_len, std::numeric_limits<float>::infinity());
    }
    s.features.push_back(e);
  }
  return s;
}

// The result is the number of cuts <= x, clamped to the last bin. The maxima count k gives the
// number of 16-cut blocks lying wholly <= x; one block scan then finishes the count.
std::uint32_t BinSearch::numeric_bin(std::size_t feature, float x) const noexcept {
  const Feature& e = features[feature];
  // A numeric feature with no cuts maps every value to its first bin.
  if (e.n_cuts == 0) return e.first_bin;
  const float* maxima = block_maxima.data() + e.maxima_offset;
  std::size_t k = 0;
  for (std::size_t i = 0; i < e.maxima_len; i += BLOCK) {
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < BLOCK; ++j) n += maxima[i + j] <= x ? 1u : 0u;
    k += n;
  }
  std::size_t pos = e.n_cuts;
  // When every real cut is <= x, k x 16 reaches cuts_len. pos then stays n_cuts and is clamped
  // below.
  if (k * BLOCK < e.cuts_len) {
    const float* block = padded_cuts.data() + e.cuts_offset + k * BLOCK;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < BLOCK; ++j) n += block[j] <= x ? 1u : 0u;
    pos = k * BLOCK + n;
  }
  // Example, cuts {1, 2, 3}: x = 2.5 gives pos 2, the third bin; x = 5 gives pos 3, clamped to 2;
  // x = 0.5 gives pos 0. A NaN x counts no cuts and falls in the first bin.
  return e.first_bin + static_cast<std::uint32_t>(std::min<std::size_t>(pos, e.n_cuts - 1));
}

BinnedRows bin_rows(const DMatrix& matrix, const HistCuts& cuts, const BinSearch& search, std::size_t begin,
                    std::size_t end, bool wide16) {
  return wide16 ? bin_rows_as<std::uint16_t>(matrix, cuts, search, begin, end)
                : bin_rows_as<std::uint32_t>(matrix, cuts, search, begin, end);
}

// Entry b names the feature whose cut range holds bin b.
std::vector<std::uint32_t> bin_features(const HistCuts& cuts) {
  std::vector<std::uint32_t> owner(cuts.total_bins(), 0);
  for (std::size_t f = 0; f < cuts.n_features; ++f) {
    std::fill(owner.begin() + cuts.cut_ptrs[f], owner.begin() + cuts.cut_ptrs[f + 1],
              static_cast<std::uint32_t>(f));
  }
  return owner;
}

// Each task scans every row but writes only its own 8 features, so tasks never write the same
// slot. Only the first id found for a feature in a row is kept.
template <class T>
void transpose_sparse(std::span<const T> ids, std::span<const std::size_t> row_ptr,
                      std::span<const std::uint32_t> bin_to_feature, std::size_t n_rows, std::span<T> out) {
  if (n_rows == 0) return;
  // Derived from the output size, which holds n_rows entries per feature.
  const std::size_t n_features = out.size() / n_rows;
  const std::size_t chunks = (n_features + SPARSE_CHUNK_FEATURES - 1) / SPARSE_CHUNK_FEATURES;
  auto chunk = [&](std::size_t k) {
    const std::size_t f0 = k * SPARSE_CHUNK_FEATURES;
    const std::size_t f1 = std::min(n_features, f0 + SPARSE_CHUNK_FEATURES);
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t p = row_ptr[r]; p < row_ptr[r + 1]; ++p) {
        const T id = ids[p];
        const std::size_t f = bin_to_feature[id];
        if (f < f0 || f >= f1) continue;
        // Column-major slot of row r in feature f.
        T& slot = out[r + n_rows * f];
        if (slot == all_ones<T>()) slot = id;
      }
    }
  };
  if (parallel::num_threads() >= 2 && large(n_rows, n_features)) {
    parallel::for_each_index(chunks, chunk);
  } else {
    for (std::size_t k = 0; k < chunks; ++k) chunk(k);
  }
}

// Explicit instantiations for the two id widths.
template void transpose_sparse(std::span<const std::uint16_t>, std::span<const std::size_t>,
                               std::span<const std::uint32_t>, std::size_t, std::span<std::uint16_t>);
template void transpose_sparse(std::span<const std::uint32_t>, std::span<const std::size_t>,
                               std::span<const std::uint32_t>, std::size_t, std::span<std::uint32_t>);

GHistIndex GHistIndex::from_dmatrix(const DMatrix& matrix, HistCuts cuts) {
  VELMARIND_CHECK(matrix.n_cols() == cuts.n_features, "a matrix of " + std::to_string(matrix.n_cols()) +
                                                          " columns binned with cuts of " +
                                                          std::to_string(cuts.n_features) + " features");
  check_indexable_rows(matrix.n_rows());
  const std::size_t n_rows = matrix.n_rows();
  const std::size_t n_features = cuts.n_features;
  const std::size_t total = cuts.total_bins();
  // The id width is fixed once for all chunks, which `concatenate` relies on.
  const bool wide16 = total <= MAX16_BINS;

  std::vector<BinnedRows> chunks;
  {
    // Scoped so that the search tables are freed before the chunks are concatenated.
    const BinSearch search = BinSearch::from_cuts(cuts);
    const std::size_t threads = parallel::num_threads();
    if (threads < 2 || !large(n_rows, n_features)) {
      chunks.push_back(bin_rows(matrix, cuts, search, 0, n_rows, wide16));
    } else {
      // With 10,000 rows and 4 threads, chunks are 2,500 rows. With 2,000 rows and 8 threads, 250
      // is raised to 1,024, giving two chunks.
      const std::size_t chunk_rows = std::max((n_rows + threads - 1) / threads, MIN_CHUNK_ROWS);
      const std::size_t n_chunks = (n_rows + chunk_rows - 1) / chunk_rows;
      chunks.resize(n_chunks);
      parallel::for_each_index(n_chunks, [&](std::size_t c) {
        const std::size_t begin = c * chunk_rows;
        chunks[c] = bin_rows(matrix, cuts, search, begin, std::min(n_rows, begin + chunk_rows), wide16);
      });
    }
  }

  GHistIndex index;
  std::uint32_t max_id = 0;
  bool emitted = false;
  bool complete = true;
  // A chunk that emitted no ids reports max_id 0 and is left out of the bound check.
  for (const auto& c : chunks) {
    if (c.count > 0) {
      emitted = true;
      max_id = std::max(max_id, c.max_id);
    }
    complete = complete && c.complete;
  }
  VELMARIND_CHECK(!emitted || max_id < total, "binned index " + std::to_string(max_id) + " is outside the " +
                                                  std::to_string(total) + " histogram bins");
  index.row_ptr.reserve(n_rows + 1);
  index.row_ptr.push_back(0);
  std::size_t offset = 0;
  // Each chunk's row ends are shifted by the ids of the chunks before it.
  for (const auto& c : chunks) {
    for (std::size_t e : c.row_ends) index.row_ptr.push_back(offset + e);
    offset += c.count;
  }
  if (wide16) {
    index.bins.ids = concatenate<std::uint16_t>(chunks);
  } else {
    index.bins.ids = concatenate<std::uint32_t>(chunks);
  }
  chunks.clear();
  index.is_dense = complete;
  index.n_rows = n_rows;
  index.n_features = n_features;
  index.cuts = std::move(cuts);

  // The number of present cells across all rows.
  const std::size_t stored = index.bins.size();
  std::size_t cells = 0;
  const bool overflow = __builtin_mul_overflow(n_rows, n_features, &cells);
  // Every cell is present, so the row-major ids transpose directly into a full column-major copy.
  if (index.is_dense) {
    index.columns.kind = ColumnKind::Dense;
    index.columns.ids = index.bins.visit([&](const auto& ids) {
      using T = typename std::decay_t<decltype(ids)>::value_type;
      return BinIds{transpose_dense<T>(ids, n_rows, n_features)};
    });
  } else if (overflow || cells > 2 * stored) {
    // Fewer than half of the cells are stored: the row-major ids alone.
  } else if (wide16 && total > MAX_SPARSE16_BINS) {
    // The all-ones marker of the 16-bit width could collide with a bin id.
  } else if (wide16) {
    index.columns = sparse_store<std::uint16_t>(index);
  } else {
    index.columns = sparse_store<std::uint32_t>(index);
  }
  return index;
}

// Absent without a column copy. Otherwise each feature's column is rewritten in parallel as local
// bin numbers (id minus the feature's first bin). Absent sparse cells become 0xFFFFFFFF.
std::optional<std::vector<std::vector<std::uint32_t>>> GHistIndex::feature_columns() const {
  if (columns.kind == ColumnKind::None) return std::nullopt;
  std::vector<std::vector<std::uint32_t>> out(n_features);
  const bool sparse = columns.kind == ColumnKind::Sparse;
  columns.ids.visit([&](const auto& ids) {
    using T = typename std::decay_t<decltype(ids)>::value_type;
    parallel::for_each_index(n_features, [&](std::size_t f) {
      const std::uint32_t first = cuts.cut_ptrs[f];
      auto& col = out[f];
      col.resize(n_rows);
      const T* in = ids.data() + f * n_rows;
      for (std::size_t r = 0; r < n_rows; ++r) {
        col[r] = sparse && in[r] == all_ones<T>() ? 0xFFFFFFFFu : static_cast<std::uint32_t>(in[r]) - first;
      }
    });
  });
  return out;
}

}  // namespace velmarind::data

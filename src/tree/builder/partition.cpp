#include "tree/builder/partition.h"

#include <algorithm>
#include <limits>

#include "error/invariant.h"
#include "parallel/parallel.h"
#include "tree/regtree.h"

namespace velmarind::tree::builder::partition {

namespace {

// Rows ahead whose column id the column routing prefetches.
constexpr std::size_t PREFETCH_AHEAD = 64;

// Where a row's id for the split feature comes from.
enum class Source : std::uint8_t { DenseColumn, SparseColumn, RowMajor };

// Reads the id of one row for one feature, in one id width.
template <class T>
class IdReader {
 public:
  IdReader(const data::GHistIndex& index, std::uint32_t feature)
      : index_(index), lo_(index.cuts.cut_ptrs[feature]), hi_(index.cuts.cut_ptrs[feature + 1]), feature_(feature) {
    const auto& store = index.columns;
    if (store.kind != data::ColumnKind::None && std::holds_alternative<std::vector<T>>(store.ids.ids)) {
      const auto& ids = std::get<std::vector<T>>(store.ids.ids);
      VELMARIND_CHECK(index.n_rows == 0 || ids.size() / index.n_rows > feature,
                      "the split feature lies outside the feature columns");
      column_ = std::span<const T>(ids).subspan(static_cast<std::size_t>(feature) * index.n_rows, index.n_rows);
      source_ = store.kind == data::ColumnKind::Dense ? Source::DenseColumn : Source::SparseColumn;
    } else {
      source_ = Source::RowMajor;
    }
    if (std::holds_alternative<std::vector<T>>(index.bins.ids)) bins_ = std::get<std::vector<T>>(index.bins.ids);
  }

  Source source() const noexcept { return source_; }
  std::uint32_t lo() const noexcept { return lo_; }
  std::uint32_t hi() const noexcept { return hi_; }

  // The raw column id of `row` (the all-ones id when missing in a sparse
  // column).
  std::uint32_t column_id(std::uint32_t row) const {
    VELMARIND_CHECK(row < column_.size(), "a row id lies outside the feature columns");
    return column_[row];
  }

  // The feature's column (empty for row-major reads).
  std::span<const T> column() const noexcept { return column_; }

  // The row's id within [lo, hi) from the row-major ids, or none.
  std::optional<std::uint32_t> row_id(std::uint32_t row) const {
    VELMARIND_CHECK(static_cast<std::size_t>(row) + 1 < index_.row_ptr.size(),
                    "a row id lies outside the row offsets");
    const std::size_t begin = index_.row_ptr[row];
    const std::size_t end = index_.row_ptr[row + 1];
    VELMARIND_CHECK(begin <= end && end <= bins_.size(), "a row's ids lie outside the binned index");
    if (index_.is_dense && begin + feature_ < end) {
      const std::uint32_t id = bins_[begin + feature_];
      if (id >= lo_ && id < hi_) return id;
    }
    for (std::size_t k = begin; k < end; ++k) {
      const std::uint32_t id = bins_[k];
      if (id >= lo_ && id < hi_) return id;
    }
    return std::nullopt;
  }

 private:
  const data::GHistIndex& index_;
  std::uint32_t lo_;
  std::uint32_t hi_;
  std::size_t feature_;
  Source source_ = Source::RowMajor;
  std::span<const T> column_;
  std::span<const T> bins_;
};

// Calls body(i, column id of rows[i]) for i in [begin, end), prefetching
// the ids PREFETCH_AHEAD rows ahead: a deep node's rows lie far apart in the
// column, out of the hardware prefetcher's reach. The column and the row
// list are held in locals (the callers' byte stores could alias a reader's
// fields and force reloads per row).
template <class T, class Body>
void for_column_ids(std::span<const T> column, std::span<const std::uint32_t> rows, std::size_t begin,
                    std::size_t end, Body&& body) {
  const std::uint32_t* const list = rows.data();
  const std::size_t ahead_end = end > PREFETCH_AHEAD ? end - PREFETCH_AHEAD : 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (i < ahead_end) __builtin_prefetch(column.data() + list[i + PREFETCH_AHEAD]);
    const std::uint32_t row = list[i];
    VELMARIND_CHECK(row < column.size(), "a row id lies outside the feature columns");
    body(i, static_cast<std::uint32_t>(column[row]));
  }
}

// Writes the direction of rows[begin, end) into dir (1 = left) when
// `Store` is set, and returns the number going left.
template <class T, bool Store>
std::size_t route(const IdReader<T>& reader, std::span<const std::uint32_t> rows, std::size_t begin,
                  std::size_t end, const AppliedSplit& split, std::span<const std::uint8_t> mask,
                  std::uint8_t* dir) {
  auto put = [&](std::size_t i, std::uint8_t d) {
    if constexpr (Store) dir[i] = d;
  };
  constexpr std::uint32_t MISSING = std::numeric_limits<T>::max();
  const std::uint8_t dl = split.default_left ? 1 : 0;
  std::size_t left = 0;
  if (const auto* bin = std::get_if<std::optional<std::size_t>>(&split.condition)) {
    // Rows with an id go left when it is at or below the split bin.
    const std::uint64_t limit = *bin ? static_cast<std::uint64_t>(**bin) + 1 : 0;
    switch (reader.source()) {
      case Source::DenseColumn:
        for_column_ids(reader.column(), rows, begin, end, [&](std::size_t i, std::uint32_t id) {
          const std::uint8_t d = id < limit ? 1 : 0;
          put(i, d);
          left += d;
        });
        break;
      case Source::SparseColumn:
        for_column_ids(reader.column(), rows, begin, end, [&](std::size_t i, std::uint32_t id) {
          // id < limit ? 1 : (id == MISSING ? dl : 0), without branches.
          const auto d = static_cast<std::uint8_t>(static_cast<unsigned>(id < limit) |
                                                   (static_cast<unsigned>(id == MISSING) & dl));
          put(i, d);
          left += d;
        });
        break;
      case Source::RowMajor:
        for (std::size_t i = begin; i < end; ++i) {
          const std::optional<std::uint32_t> id = reader.row_id(rows[i]);
          const std::uint8_t d = id ? (*id < limit ? 1 : 0) : dl;
          put(i, d);
          left += d;
        }
        break;
    }
    return left;
  }
  const std::uint32_t lo = reader.lo();
  const std::uint32_t hi = reader.hi();
  for (std::size_t i = begin; i < end; ++i) {
    std::optional<std::uint32_t> id;
    if (reader.source() == Source::RowMajor) {
      id = reader.row_id(rows[i]);
    } else {
      const std::uint32_t c = reader.column_id(rows[i]);
      if (c >= lo && c < hi) id = c;
    }
    const std::uint8_t d = id ? mask[*id - lo] : dl;
    put(i, d);
    left += d;
  }
  return left;
}

// Routes `rows` by `split` in chunks (in parallel for large lists): the
// number going left of every chunk, the directions written to `dir` when
// `Store` is set, and the chunk length.
template <class T, bool Store>
std::pair<std::vector<std::size_t>, std::size_t> route_chunks(const data::GHistIndex& index,
                                                              std::span<const std::uint32_t> rows,
                                                              const AppliedSplit& split, std::uint8_t* dir) {
  VELMARIND_CHECK(split.feature < index.n_features && index.cuts.cut_ptrs.size() > index.n_features,
                  "the split feature lies outside the binned index");
  const IdReader<T> reader(index, split.feature);
  std::vector<std::uint8_t> mask;
  if (const auto* cats = std::get_if<std::vector<std::uint32_t>>(&split.condition)) {
    mask = category_left(index.cuts, split.feature, *cats);
  }
  const std::size_t n = rows.size();
  const bool parallel = n >= PARALLEL_MIN_ROWS && parallel::num_threads() >= 2;
  const std::size_t chunk = parallel ? CHUNK_ROWS : std::max<std::size_t>(n, 1);
  const std::size_t chunks = n / chunk + (n % chunk != 0);
  std::vector<std::size_t> lefts(chunks);
  auto route_chunk = [&](std::size_t c, std::size_t begin, std::size_t end) {
    lefts[c] = route<T, Store>(reader, rows, begin, end, split, mask, dir);
  };
  if (parallel) {
    parallel::for_chunks(n, chunk, route_chunk);
  } else if (n > 0) {
    route_chunk(0, 0, n);
  }
  return {std::move(lefts), chunk};
}

template <class T>
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> partition_typed(
    const data::GHistIndex& index, std::span<const std::uint32_t> rows, const AppliedSplit& split) {
  const std::size_t n = rows.size();
  std::vector<std::uint8_t> dir(n);
  const auto [lefts, chunk] = route_chunks<T, true>(index, rows, split, dir.data());
  const bool parallel = lefts.size() > 1;
  const std::size_t chunks = lefts.size();
  // Exclusive prefix counts: where each chunk's rows start in either list.
  std::vector<std::size_t> left_at(chunks);
  std::size_t total_left = 0;
  for (std::size_t c = 0; c < chunks; ++c) {
    left_at[c] = total_left;
    total_left += lefts[c];
  }
  std::vector<std::uint32_t> left(total_left);
  std::vector<std::uint32_t> right(n - total_left);
  // The destination is picked by masking, not by a branch: the directions
  // of a split are close to random, and a branch on them is mispredicted
  // for about every other row (the compiler turns a plain select into one).
  auto scatter = [&](std::size_t c, std::size_t begin, std::size_t end) {
    auto l = reinterpret_cast<std::uintptr_t>(left.data() + left_at[c]);
    auto r = reinterpret_cast<std::uintptr_t>(right.data() + (begin - left_at[c]));
    for (std::size_t i = begin; i < end; ++i) {
      const std::uintptr_t d = dir[i];
      const std::uintptr_t to_left = 0 - d;  // all ones when the row goes left
      *reinterpret_cast<std::uint32_t*>((l & to_left) | (r & ~to_left)) = rows[i];
      l += d * sizeof(std::uint32_t);
      r += (1 - d) * sizeof(std::uint32_t);
    }
  };
  if (parallel) {
    parallel::for_chunks(n, chunk, scatter);
  } else if (n > 0) {
    scatter(0, 0, n);
  }
  return {std::move(left), std::move(right)};
}

}  // namespace

AppliedSplit AppliedSplit::of(const BestSplit& best) {
  AppliedSplit s;
  s.feature = best.feature;
  s.default_left = best.default_left;
  if (const auto* cats = best.categories()) {
    s.condition = *cats;
    return s;
  }
  const SplitThreshold& t = *best.threshold();
  VELMARIND_CHECK(t.kind != SplitThreshold::Kind::Value, "a value threshold cannot divide binned rows");
  s.condition = t.kind == SplitThreshold::Kind::Bin ? std::optional<std::size_t>(t.bin) : std::nullopt;
  return s;
}

std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> partition_rows(
    const data::GHistIndex& index, std::span<const std::uint32_t> rows, const AppliedSplit& split) {
  if (index.bins.is_16bit()) return partition_typed<std::uint16_t>(index, rows, split);
  return partition_typed<std::uint32_t>(index, rows, split);
}

std::size_t rows_going_left(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                            const AppliedSplit& split) {
  const auto count = [&]<class T>() {
    const auto lefts = route_chunks<T, false>(index, rows, split, nullptr).first;
    std::size_t total = 0;
    for (std::size_t l : lefts) total += l;
    return total;
  };
  if (index.bins.is_16bit()) return count.template operator()<std::uint16_t>();
  return count.template operator()<std::uint32_t>();
}

std::vector<std::uint8_t> category_left(const data::HistCuts& cuts, std::uint32_t feature,
                                        std::span<const std::uint32_t> categories) {
  VELMARIND_CHECK(static_cast<std::size_t>(feature) + 1 < cuts.cut_ptrs.size(),
                  "the feature lies outside the cuts");
  const std::size_t lo = cuts.cut_ptrs[feature];
  const std::size_t hi = cuts.cut_ptrs[feature + 1];
  VELMARIND_CHECK(lo <= hi && hi <= cuts.cut_values.size(), "the feature's bins lie outside the cuts");
  std::vector<std::uint8_t> mask(hi - lo, 0);
  auto category = [&](std::size_t b) { return category_of(cuts.cut_values[b]); };
  for (std::uint32_t c : categories) {
    std::size_t a = lo;
    std::size_t z = hi;
    while (a < z) {
      const std::size_t mid = a + (z - a) / 2;
      if (category(mid) < c) {
        a = mid + 1;
      } else {
        z = mid;
      }
    }
    for (std::size_t b = a; b < hi && category(b) == c; ++b) mask[b - lo] = 1;
  }
  return mask;
}

std::pair<std::vector<GradStats>, std::vector<GradStats>> child_histograms(
    tree::hist::HistogramBackend& backend, const data::GHistIndex& index, std::span<const data::GradPair> grads,
    std::span<const std::uint32_t> left, std::span<const std::uint32_t> right, std::vector<GradStats> parent,
    const tree::hist::HistFeatures& features) {
  std::vector<GradStats> built = backend.pool().take(parent.size());
  const bool build_left = left.size() <= right.size();
  backend.build_features(index, build_left ? left : right, grads, built, features);
  for (const tree::hist::BinRange& b : features.bin_ranges(index.cuts)) {
    VELMARIND_CHECK(b.end <= parent.size(), "a bin range lies outside the histogram");
    for (std::size_t i = b.begin; i < b.end; ++i) parent[i] -= built[i];
  }
  if (build_left) return {std::move(built), std::move(parent)};
  return {std::move(parent), std::move(built)};
}

}  // namespace velmarind::tree::builder::partition

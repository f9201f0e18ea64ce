/*
 * Builds and reads feature matrices. The dense builders check the shape first, then scan for
 * refused values, serially or in pool chunks, before the values are stored in a shared buffer. The
 * CSR builder checks offsets, columns, values and duplicate columns before it moves the arrays
 * into shared buffers. All builders end in `make`, which sets default meta state. The readers
 * borrow the stored arrays. `to_csc` regroups the present cells by column in two identical passes.
 * The `with_*_values` copies swap only the value buffer and keep the rest shared.
 */
#include "data/dmatrix.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_set>

#include "parallel/parallel.h"
#include "error/allocation.h"
#include "error/error.h"
#include "error/invariant.h"

namespace velmarind::data {

namespace {

// Above this many values the dense scan and copy go to the pool.
constexpr std::size_t PARALLEL_VALUES = 4'194'304;
// 262,144 values per pool task; at the 4,194,304-value threshold this gives at least 16 tasks.
constexpr std::size_t PARALLEL_CHUNK = 262'144;
// The serial scan stops at the first chunk holding a refused value, so at most 255 values are read
// past it.
constexpr std::size_t SCAN_CHUNK = 256;

// Whether `n` dense values are scanned and copied in parallel chunks.
bool parallel_values(std::size_t n) { return n >= PARALLEL_VALUES && parallel::num_threads() >= 2; }

// Written on the values' bits without branches, so that the scan runs
// several values per instruction: a value is not finite when its exponent
// bits are all set.
bool chunk_refuses(const float* v, std::size_t n, float sentinel) noexcept {
  // Bits are ORed into `any` rather than returned early, which keeps the loops branch-free.
  std::uint32_t any = 0;
  if (std::isnan(sentinel)) {
    // Missing: every NaN; refused: the two infinities.
    for (std::size_t i = 0; i < n; ++i) {
      // Clearing the sign bit maps both infinities to 0x7F800000 exactly (-inf is 0xFF800000).
      // NaNs have nonzero mantissa bits, so they never match and stay accepted as missing.
      any |= (std::bit_cast<std::uint32_t>(v[i]) & 0x7FFFFFFFu) == 0x7F800000u ? 1u : 0u;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const bool finite = (std::bit_cast<std::uint32_t>(v[i]) & 0x7F800000u) != 0x7F800000u;
      // The sentinel is not NaN on this path, so every NaN is refused. A non-finite value passes
      // only when it equals the sentinel, for example +inf under a +inf sentinel.
      any |= !finite && !(v[i] == sentinel) ? 1u : 0u;
    }
  }
  return any != 0;
}

}  // namespace

void check_indexable_rows(std::size_t n_rows) {
  // Row numbers must fit in 32 bits, because `to_csc` and training store them as uint32.
  if (n_rows > MAX_INDEXED_ROWS) {
    throw invalid_data("data", std::to_string(n_rows) + " rows exceed the 4294967295 rows that training can index");
  }
}

bool rejects_dense_values(std::span<const float> values, float sentinel) {
  const std::size_t n = values.size();
  if (parallel_values(n)) {
    // Ceiling division: 5,000,000 values make 20 chunks, the last holding 19,264.
    const std::size_t chunks = (n + PARALLEL_CHUNK - 1) / PARALLEL_CHUNK;
    std::atomic<bool> found{false};
    parallel::for_each_index(chunks, [&](std::size_t c) {
      // The flag only moves from false to true, so a relaxed read that misses a store just costs
      // one extra chunk scan.
      if (found.load(std::memory_order_relaxed)) return;
      const std::size_t begin = c * PARALLEL_CHUNK;
      const std::size_t len = std::min(PARALLEL_CHUNK, n - begin);
      if (chunk_refuses(values.data() + begin, len, sentinel)) found.store(true, std::memory_order_relaxed);
    });
    return found.load();
  }
  // Chunks of 256 let the serial path stop at the first refusing chunk without testing every
  // value.
  for (std::size_t begin = 0; begin < n; begin += SCAN_CHUNK) {
    if (chunk_refuses(values.data() + begin, std::min(SCAN_CHUNK, n - begin), sentinel)) return true;
  }
  return false;
}

namespace {

// The shape checks of dense input, before its values are scanned.
void check_dense_shape(std::span<const float> values, std::size_t n_rows, std::size_t n_cols) {
  // An empty shape is refused before the product is formed, so zero never reaches the length
  // check.
  if (n_rows == 0 || n_cols == 0) throw VelmarindError::empty_dataset("from_dense: zero rows or columns");
  std::size_t cells = 0;
  // The compiler builtin stores the wrapped product and returns true when n_rows x n_cols does not
  // fit in size_t.
  if (__builtin_mul_overflow(n_rows, n_cols, &cells)) {
    throw invalid_data("data", "n_rows * n_cols overflows usize");
  }
  // The flat buffer must hold exactly one value per cell in row-major order.
  if (values.size() != cells) throw VelmarindError::dimension_mismatch("dense data length", cells, values.size());
}

[[noreturn]] void refuse_dense_values() { throw invalid_data("data", "non-missing feature values must be finite"); }

// The feature types of `n_cols` columns, all 0, or an AllocationFailure
// naming them.
std::vector<std::uint8_t> zero_feature_types(std::size_t n_cols) {
  return allocate_named<std::uint8_t>(
      n_cols, [&] { return "cannot allocate the feature types of " + std::to_string(n_cols) + " columns"; });
}

}  // namespace

// Checks without storing anything: shape, then values. The return value tells the caller whether
// the same size would take the parallel path.
bool check_dense(std::span<const float> values, std::size_t n_rows, std::size_t n_cols, float sentinel) {
  check_dense_shape(values, n_rows, n_cols);
  if (rejects_dense_values(values, sentinel)) refuse_dense_values();
  return parallel_values(values.size());
}

// Storage is taken as is. The other fields keep their defaults: one target, a NaN sentinel, no
// meta arrays. Only the feature types are allocated, as n_cols zeros.
DMatrix DMatrix::make(std::size_t n_rows, std::size_t n_cols, Storage storage) {
  DMatrix m;
  m.n_rows_ = n_rows;
  m.n_cols_ = n_cols;
  m.storage_ = std::move(storage);
  m.feature_types_ = zero_feature_types(n_cols);
  return m;
}

DMatrix DMatrix::from_dense_vec(std::vector<float> values, std::size_t n_rows, std::size_t n_cols) {
  // Under a NaN sentinel every NaN is missing and only the infinities are refused. The values are
  // then copied, because the buffer uses a different allocator type than the argument.
  check_dense(values, n_rows, n_cols, std::numeric_limits<float>::quiet_NaN());
  return make(n_rows, n_cols, DenseStorage{std::make_shared<DenseValues>(values.begin(), values.end())});
}

DMatrix DMatrix::from_dense_with_missing(std::span<const float> values, std::size_t n_rows, std::size_t n_cols,
                                         float sentinel) {
  // Shape errors come first here, as in `check_dense`. Value refusal depends on the path taken
  // below.
  check_dense_shape(values, n_rows, n_cols);
  auto buffer = std::make_shared<DenseValues>();
  if (parallel_values(values.size())) {
    // Each chunk is scanned and copied while it is in cache: one read of
    // the input; the fresh buffer is first touched by the chunks' copies.
    buffer->resize(values.size());
    const std::size_t chunks = (values.size() + PARALLEL_CHUNK - 1) / PARALLEL_CHUNK;
    float* out = buffer->data();
    std::atomic<bool> found{false};
    parallel::for_each_index(chunks, [&](std::size_t c) {
      if (found.load(std::memory_order_relaxed)) return;
      const std::size_t begin = c * PARALLEL_CHUNK;
      const std::size_t len = std::min(PARALLEL_CHUNK, values.size() - begin);
      // A refusing chunk is not copied. The whole build throws below anyway, so the partly filled
      // buffer is never used.
      if (chunk_refuses(values.data() + begin, len, sentinel)) {
        found.store(true, std::memory_order_relaxed);
        return;
      }
      std::memcpy(out + begin, values.data() + begin, len * sizeof(float));
    });
    // Checked once the chunk loop returns; the throw discards the buffer.
    if (found.load()) refuse_dense_values();
  } else {
    // Serial path: the full scan finishes before any value is copied.
    if (rejects_dense_values(values, sentinel)) refuse_dense_values();
    buffer->assign(values.begin(), values.end());
  }
  DMatrix m = make(n_rows, n_cols, DenseStorage{std::move(buffer)});
  // Set after `make`, which always installs the NaN sentinel.
  m.missing_ = sentinel;
  return m;
}

DMatrix DMatrix::from_csr(std::vector<std::size_t> indptr, std::vector<std::uint32_t> indices,
                          std::vector<float> values, std::size_t n_cols) {
  // indptr holds n_rows + 1 offsets, so both an empty indptr and a one-element indptr mean zero
  // rows.
  if (indptr.empty()) throw VelmarindError::empty_dataset("from_csr: empty indptr");
  if (n_cols == 0 || indptr.size() == 1) throw VelmarindError::empty_dataset("from_csr: zero rows or columns");
  if (values.size() != indices.size()) {
    throw VelmarindError::dimension_mismatch("csr indices/values length", indices.size(), values.size());
  }
  const std::size_t nnz = indices.size();
  // The offsets must start at 0, never decrease and stay within nnz. For example, {0, 2, 2, 5}
  // with nnz = 5 gives three rows, the middle one empty.
  if (indptr[0] != 0) throw invalid_data("csr indptr", "the first offset must be 0");
  for (std::size_t j = 1; j < indptr.size(); ++j) {
    if (indptr[j] < indptr[j - 1] || indptr[j] > nnz) {
      throw invalid_data("csr indptr", "offsets must be monotonic and within the values array");
    }
  }
  // Monotonic offsets bounded by nnz could still stop short; this rejects stored cells that no row
  // reaches.
  if (indptr.back() != nnz) throw VelmarindError::dimension_mismatch("csr indptr terminal", nnz, indptr.back());
  // Skipped when nnz is 0, since `max_element` of an empty range returns the end iterator.
  if (nnz > 0) {
    const std::uint32_t largest = *std::max_element(indices.begin(), indices.end());
    if (largest >= n_cols) throw VelmarindError::feature_out_of_bounds(largest, n_cols);
  }
  // NaN is refused here too: in CSR input a missing cell is expressed by not storing it.
  for (float v : values) {
    if (!std::isfinite(v)) throw invalid_data("csr values", "stored feature values must be finite");
  }
  // Repeated columns within a row. A stamp per column when the column count
  // is not far above the input size, a hash set otherwise.
  const std::size_t n_rows = indptr.size() - 1;
  // Returns the exception object; each call site throws it.
  auto duplicate = [](std::uint32_t col, std::size_t row) {
    return invalid_data("csr indices",
                        "duplicate column " + std::to_string(col) + " in row " + std::to_string(row));
  };
  // Stamps cost n_cols words, so they are used only when that stays within the larger of nnz and
  // 65,536.
  if (n_cols <= std::max<std::size_t>(nnz, 65'536)) {
    std::vector<std::size_t> stamp(n_cols, 0);
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t k = indptr[r]; k < indptr[r + 1]; ++k) {
        // A stamp holds row + 1, so 0 means "never seen" and no reset is needed between rows.
        // After row 0 stamps column 4 with 1, row 1 compares against 2 and does not treat column 4
        // as a duplicate.
        if (stamp[indices[k]] == r + 1) throw duplicate(indices[k], r);
        stamp[indices[k]] = r + 1;
      }
    }
  } else {
    std::unordered_set<std::uint32_t> seen;
    for (std::size_t r = 0; r < n_rows; ++r) {
      // The set holds only the current row's columns.
      seen.clear();
      for (std::size_t k = indptr[r]; k < indptr[r + 1]; ++k) {
        if (!seen.insert(indices[k]).second) throw duplicate(indices[k], r);
      }
    }
  }
  // The validated vectors are moved into shared buffers, not copied.
  return make(n_rows, n_cols,
              CsrStorage{std::make_shared<std::vector<std::size_t>>(std::move(indptr)),
                         std::make_shared<std::vector<std::uint32_t>>(std::move(indices)),
                         std::make_shared<std::vector<float>>(std::move(values))});
}

std::span<const float> DMatrix::dense_values() const noexcept {
  // The span views the shared buffer and stays valid while this matrix, or another copy, holds it.
  if (auto* d = std::get_if<DenseStorage>(&storage_)) return *d->values;
  return {};
}
std::span<const std::size_t> DMatrix::csr_indptr() const noexcept {
  if (auto* c = std::get_if<CsrStorage>(&storage_)) return *c->indptr;
  return {};
}
std::span<const std::uint32_t> DMatrix::csr_indices() const noexcept {
  if (auto* c = std::get_if<CsrStorage>(&storage_)) return *c->indices;
  return {};
}
std::span<const float> DMatrix::csr_values() const noexcept {
  if (auto* c = std::get_if<CsrStorage>(&storage_)) return *c->values;
  return {};
}

std::optional<float> DMatrix::get(std::size_t row, std::size_t col) const {
  if (row >= n_rows_ || col >= n_cols_) return std::nullopt;
  float v;
  if (auto* d = std::get_if<DenseStorage>(&storage_)) {
    // Row-major: cell (r, c) is at r x n_cols + c.
    v = (*d->values)[row * n_cols_ + col];
  } else {
    const auto& c = std::get<CsrStorage>(storage_);
    const auto& ptr = *c.indptr;
    const auto& idx = *c.indices;
    std::size_t k = ptr[row];
    while (k < ptr[row + 1] && idx[k] != col) ++k;
    if (k == ptr[row + 1]) return std::nullopt;
    v = (*c.values)[k];
  }
  // A stored value equal to the sentinel also reads as absent; NaN counts under the default NaN
  // sentinel.
  if (is_missing(v)) return std::nullopt;
  return v;
}

namespace {

using Column = std::optional<std::vector<float>>;

std::optional<std::span<const float>> view(const Column& c) noexcept {
  if (!c) return std::nullopt;
  return std::span<const float>(*c);
}

// The view of owned meta arrays.
MetaInfo meta_view(std::size_t n_rows, std::size_t n_targets, const Column& labels, const Column& weights,
                   const Column& lower, const Column& upper, const std::optional<GroupInfo>& groups) noexcept {
  // The spans and the group pointer borrow the owner's arrays. The result is valid only while that
  // DMatrix or MetaRows lives and its arrays are not replaced.
  MetaInfo m;
  m.n_rows = n_rows;
  m.n_targets = n_targets;
  m.labels = view(labels);
  m.weights = view(weights);
  m.label_lower_bound = view(lower);
  m.label_upper_bound = view(upper);
  if (groups) m.groups = &*groups;
  return m;
}

}  // namespace

MetaInfo DMatrix::info() const noexcept {
  return meta_view(n_rows_, n_targets_, labels_, weights_, lower_, upper_, groups_);
}

MetaInfo MetaRows::info() const noexcept {
  return meta_view(n_rows, n_targets, labels, weights, label_lower_bound, label_upper_bound, groups);
}

CscMatrix DMatrix::to_csc() const {
  // Checked before allocating, because row numbers are narrowed to uint32 below.
  check_indexable_rows(n_rows_);
  CscMatrix out;
  out.n_rows = n_rows_;
  out.n_cols = n_cols_;
  // A counting sort by column. count[c + 1] tallies column c, then a prefix sum turns the tallies
  // into start offsets. Tallies 2, 0, 3 become {0, 2, 2, 5}.
  std::vector<std::size_t> count(n_cols_ + 1, 0);
  const float sentinel = missing_;
  // Visits the present cells, rows ascending, each row in stored order.
  auto for_each_present = [&](auto&& visit) {
    if (auto* d = std::get_if<DenseStorage>(&storage_)) {
      const float* v = d->values->data();
      for (std::size_t r = 0; r < n_rows_; ++r) {
        const float* row = v + r * n_cols_;
        for (std::size_t c = 0; c < n_cols_; ++c) {
          if (!data::is_missing(row[c], sentinel)) visit(r, c, row[c]);
        }
      }
    } else {
      const auto& s = std::get<CsrStorage>(storage_);
      const auto& ptr = *s.indptr;
      const auto& idx = *s.indices;
      const auto& val = *s.values;
      for (std::size_t r = 0; r < n_rows_; ++r) {
        for (std::size_t k = ptr[r]; k < ptr[r + 1]; ++k) {
          if (!data::is_missing(val[k], sentinel)) visit(r, static_cast<std::size_t>(idx[k]), val[k]);
        }
      }
    }
  };
  for_each_present([&](std::size_t, std::size_t c, float) { ++count[c + 1]; });
  for (std::size_t c = 0; c < n_cols_; ++c) count[c + 1] += count[c];
  out.row_indices.resize(count[n_cols_]);
  out.values.resize(count[n_cols_]);
  // cursor[c] starts at column c's offset and advances once per placed cell.
  std::vector<std::size_t> cursor(count.begin(), count.end() - 1);
  for_each_present([&](std::size_t r, std::size_t c, float v) {
    const std::size_t at = cursor[c]++;
    out.row_indices[at] = static_cast<std::uint32_t>(r);  // r < 2^32, checked above
    out.values[at] = v;
  });
  // After the prefix sum, count is exactly the n_cols + 1 offsets, starting at 0.
  out.col_offsets = std::move(count);
  return out;
}

std::optional<std::span<float>> DMatrix::dense_values_mut() {
  auto* d = std::get_if<DenseStorage>(&storage_);
  if (!d) return std::nullopt;
  // Copy on write: a buffer shared with another matrix is duplicated first, so writes never show
  // through other copies.
  if (d->values.use_count() != 1) d->values = std::make_shared<DenseValues>(*d->values);
  return std::span<float>(*d->values);
}

DMatrix DMatrix::with_dense_values(std::shared_ptr<DenseValues> values, float missing) const {
  // Only the storage kind and the value count are compared. Row and column counts stay those of
  // this matrix.
  VELMARIND_CHECK(is_dense() && values->size() == dense_values().size(), "new dense values of another layout");
  // The copy shares every other buffer and copies the meta arrays.
  DMatrix m = *this;
  m.storage_ = DenseStorage{std::move(values)};
  m.missing_ = missing;
  return m;
}

DMatrix DMatrix::with_csr_values(std::shared_ptr<std::vector<float>> values, float missing) const {
  const auto* csr = std::get_if<CsrStorage>(&storage_);
  VELMARIND_CHECK(csr && values->size() == csr->values->size(), "new CSR values of another layout");
  DMatrix m = *this;
  // Row offsets and column indices are shared with this matrix; only the values differ.
  m.storage_ = CsrStorage{csr->indptr, csr->indices, std::move(values)};
  m.missing_ = missing;
  return m;
}

}  // namespace velmarind::data

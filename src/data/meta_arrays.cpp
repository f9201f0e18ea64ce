// The meta builders of DMatrix and row selection.
#include <algorithm>
#include <cmath>
#include <string>

#include "data/dmatrix.h"
#include "error/error.h"
#include "text/number.h"

namespace velmarind::data {

namespace {

// NaN and infinities fail isfinite, and -0.0 passes because it is not below zero.
bool finite_non_negative(float v) noexcept { return std::isfinite(v) && !(v < 0.0f); }

bool all_finite_non_negative(std::span<const float> v) noexcept {
  return std::all_of(v.begin(), v.end(), finite_non_negative);
}

// Paired with the finiteness check, this makes a weight array need at least one entry strictly
// above zero.
bool any_positive(std::span<const float> v) noexcept {
  return std::any_of(v.begin(), v.end(), [](float x) { return x > 0.0f; });
}

// A category code is a whole number in [0, 2^32).
bool valid_category(float v) noexcept { return v >= 0.0f && v < 4294967296.0f && v - std::trunc(v) == 0.0f; }

std::vector<float> copy(std::span<const float> v) { return {v.begin(), v.end()}; }

// The `per_row` values of each of `rows` in that order.
std::optional<std::vector<float>> gather(const std::optional<std::vector<float>>& src,
                                         std::span<const std::size_t> rows, std::size_t per_row) {
  // An absent source stays absent rather than becoming an empty vector, so arrays the matrix lacks
  // stay absent after selection.
  std::optional<std::vector<float>> dst;
  if (!src) return dst;
  dst.emplace();
  dst->reserve(rows.size() * per_row);
  for (std::size_t r : rows) {
    // Row r's block starts at r * per_row: with per_row 3 and rows [2, 0], cells 6..8 are copied
    // and then 0..2.
    auto first = src->begin() + static_cast<std::ptrdiff_t>(r * per_row);
    dst->insert(dst->end(), first, first + static_cast<std::ptrdiff_t>(per_row));
  }
  return dst;
}

// A refused category value: whole values as their integer (2^32 reads
// "4294967296", not the shortest f32 digits "4294967300"), others as the
// shortest decimal of the f32.
std::string category_text(float v) {
  return v == std::trunc(v) ? text::format_f64(static_cast<double>(v)) : text::format_f32(v);
}

}  // namespace

// Length, finiteness and positivity are checked in that order, and the first failure throws before
// weights_ is replaced.
DMatrix DMatrix::with_weights(std::span<const float> weights) && {
  if (weights.size() != n_rows_) throw VelmarindError::dimension_mismatch("weights", n_rows_, weights.size());
  if (!all_finite_non_negative(weights)) throw invalid_data("weights", "weights must be finite and non-negative");
  if (!any_positive(weights)) throw invalid_data("weights", "at least one weight must be positive");
  weights_ = copy(weights);
  return std::move(*this);
}

DMatrix DMatrix::with_base_margin(std::span<const float> margins) && {
  // The length fixes the margins per row: 20 margins over 10 rows means 2 per row. Refusing zero
  // rows also keeps the modulo from dividing by zero.
  if (margins.empty() || n_rows_ == 0 || margins.size() % n_rows_ != 0) {
    throw invalid_data("base_margin", "length must be a non-zero multiple of n_rows");
  }
  for (float v : margins) {
    if (!std::isfinite(v)) throw invalid_data("base_margin", "all margins must be finite");
  }
  base_margin_ = copy(margins);
  return std::move(*this);
}

DMatrix DMatrix::with_group_sizes(std::span<const std::size_t> sizes) && {
  // Empty groups are refused here, though GroupInfo::from_sizes would accept them.
  if (sizes.empty() || std::find(sizes.begin(), sizes.end(), std::size_t{0}) != sizes.end()) {
    throw invalid_data("group_sizes", "groups must be non-empty and every group must contain a row");
  }
  std::size_t sum = 0;
  for (std::size_t s : sizes) {
    // An overflowing sum throws, so from_sizes never saturates for sizes accepted here. The sum
    // must then equal n_rows exactly.
    if (__builtin_add_overflow(sum, s, &sum)) throw invalid_data("group_sizes", "group-size sum overflows usize");
  }
  if (sum != n_rows_) throw VelmarindError::dimension_mismatch("group sizes sum", n_rows_, sum);
  groups_ = GroupInfo::from_sizes(sizes);
  return std::move(*this);
}

DMatrix DMatrix::with_group_weights(std::span<const float> group_weights) && {
  // Group weights are spread through the stored offsets, so group sizes must be attached before
  // this call.
  if (!groups_) throw invalid_data("group_weights", "attach group sizes first");
  const std::size_t n_groups = groups_->n_groups();
  if (group_weights.size() != n_groups) {
    throw VelmarindError::dimension_mismatch("group_weights length", n_groups, group_weights.size());
  }
  if (!all_finite_non_negative(group_weights) || !any_positive(group_weights)) {
    throw invalid_data("group_weights", "weights must be finite and non-negative with at least one positive value");
  }
  std::vector<float> rows;
  rows.reserve(n_rows_);
  // Each group weight is repeated over its rows and replaces any per-row weights: sizes [2, 1]
  // with weights [0.5, 3] give [0.5, 0.5, 3].
  for (std::size_t g = 0; g < n_groups; ++g) {
    rows.insert(rows.end(), groups_->offsets[g + 1] - groups_->offsets[g], group_weights[g]);
  }
  weights_ = std::move(rows);
  return std::move(*this);
}

DMatrix DMatrix::with_label_bounds(std::span<const float> lower, std::span<const float> upper) && {
  if (lower.size() != n_rows_) throw VelmarindError::dimension_mismatch("label_lower_bound", n_rows_, lower.size());
  if (upper.size() != lower.size()) {
    throw VelmarindError::dimension_mismatch("label_upper_bound", lower.size(), upper.size());
  }
  auto has_nan = [](std::span<const float> v) {
    return std::any_of(v.begin(), v.end(), [](float x) { return std::isnan(x); });
  };
  // Only NaN is refused; infinite bounds are kept.
  if (has_nan(lower)) throw invalid_data("label_lower_bound", "label bounds must not be NaN");
  if (has_nan(upper)) throw invalid_data("label_upper_bound", "label bounds must not be NaN");
  lower_ = copy(lower);
  upper_ = copy(upper);
  return std::move(*this);
}

DMatrix DMatrix::with_label_matrix(std::span<const float> labels, std::size_t n_targets) && {
  // Labels are row-major with n_targets per row, so the count must equal n_rows * n_targets, which
  // is checked for overflow first.
  if (n_targets == 0) throw invalid_data("labels", "n_targets must be at least 1");
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_rows_, n_targets, &cells)) {
    throw invalid_data("labels", "n_rows * n_targets overflows usize");
  }
  if (labels.size() != cells) throw VelmarindError::dimension_mismatch("labels", cells, labels.size());
  for (float v : labels) {
    if (!std::isfinite(v)) throw invalid_data("labels", "all labels must be finite");
  }
  labels_ = copy(labels);
  n_targets_ = n_targets;
  return std::move(*this);
}

DMatrix DMatrix::with_feature_types(std::span<const std::uint8_t> types) && {
  if (types.size() != n_cols_)
    throw VelmarindError::dimension_mismatch("feature_types length", n_cols_, types.size());
  feature_types_.assign(types.begin(), types.end());
  // The invalid value of the lowest-numbered column, the earliest row first.
  std::optional<std::pair<std::size_t, float>> bad;
  // Type 1 marks a categorical column. Dense storage is scanned column by column and stops at the
  // first bad value, so the lowest column and its earliest row are found directly. Cells for which
  // get() yields nothing are skipped.
  if (is_dense()) {
    for (std::size_t c = 0; c < n_cols_ && !bad; ++c) {
      if (types[c] != 1) continue;
      for (std::size_t r = 0; r < n_rows_; ++r) {
        std::optional<float> v = get(r, c);
        if (v && !valid_category(*v)) {
          bad.emplace(c, *v);
          break;
        }
      }
    }
  } else {
    auto ptr = csr_indptr();
    auto idx = csr_indices();
    auto val = csr_values();
    // CSR entries come row by row, so a bad value replaces the one found so far only when its
    // column is lower. A later row of the same column never replaces it, so the earliest row wins.
    for (std::size_t r = 0; r < n_rows_; ++r) {
      for (std::size_t k = ptr[r]; k < ptr[r + 1]; ++k) {
        const std::size_t c = idx[k];
        // Missing entries are skipped, as are whole numbers in [0, 2^32).
        if (types[c] != 1 || is_missing(val[k]) || valid_category(val[k])) continue;
        if (!bad || c < bad->first) bad.emplace(c, val[k]);
      }
    }
  }
  if (bad) {
    throw invalid_data("categorical feature", "feature " + std::to_string(bad->first) +
                                                  " contains invalid category value " + category_text(bad->second));
  }
  return std::move(*this);
}

DMatrix DMatrix::with_feature_weights(std::span<const float> weights) && {
  if (weights.size() != n_cols_)
    throw VelmarindError::dimension_mismatch("feature_weights", n_cols_, weights.size());
  // Feature weights follow the same rules as row weights.
  if (!all_finite_non_negative(weights)) {
    throw invalid_data("feature_weights", "feature weights must be finite and non-negative");
  }
  if (!any_positive(weights)) throw invalid_data("feature_weights", "at least one feature weight must be positive");
  feature_weights_ = copy(weights);
  return std::move(*this);
}

// Without groups, the result has no sizes. Otherwise the rows are walked in selection order, each
// group must appear as one run of all its rows in ascending order, and the size of each group met
// is recorded.
GroupSelection DMatrix::selected_group_sizes(std::span<const std::size_t> rows) const {
  GroupSelection out;
  if (!groups_) return out;
  const auto& off = groups_->offsets;
  const std::size_t n_groups = groups_->n_groups();
  std::vector<std::size_t> sizes;
  std::size_t pos = 0;
  while (pos < rows.size()) {
    const std::size_t row = rows[pos];
    // The last group whose start is at most `row`.
    auto starts_end = off.begin() + static_cast<std::ptrdiff_t>(n_groups);
    // Only the n_groups starts are searched. Because off[0] is 0, the result is at least 1 and g
    // never wraps. With offsets [0, 3, 5] and row 4, upper_bound over [0, 3] lands past 3, so g =
    // 1 and the group covers rows 3..5.
    const auto g = static_cast<std::size_t>(std::upper_bound(off.begin(), starts_end, row) - off.begin()) - 1;
    const std::size_t start = off[g], end = off[g + 1], size = end - start;
    // The group must fit in the rows left and match start, start + 1, and so on. Selecting [3, 4,
    // 0] with offsets [0, 3, 5] accepts group 1, then fails group 0 because only one row remains.
    bool whole = size > 0 && size <= rows.size() - pos;
    for (std::size_t i = 0; whole && i < size; ++i) whole = rows[pos + i] == start + i;
    if (!whole) {
      // The first bad group ends the walk. The text is returned rather than thrown, and
      // checked_selection turns it into an invalid_parameter error.
      out.refusal = "split query group " + std::to_string(g) + " (rows " + std::to_string(start) + ".." +
                    std::to_string(end) +
                    "), reorder it, or interleave it with other rows; select whole groups, each "
                    "group's rows together and in row order";
      return out;
    }
    sizes.push_back(size);
    pos += size;
  }
  out.sizes = std::move(sizes);
  return out;
}

GroupSelection DMatrix::checked_selection(std::span<const std::size_t> rows) const {
  // Every index is bounds-checked before the group walk, so that walk only sees existing row
  // numbers.
  for (std::size_t r : rows) {
    if (r >= n_rows_) {
      throw invalid_parameter(
          "rows", "row index " + std::to_string(r) + " is out of bounds for " + std::to_string(n_rows_) + " rows");
    }
  }
  GroupSelection groups = selected_group_sizes(rows);
  if (groups.refusal) throw invalid_parameter("rows", "rows " + *groups.refusal);
  return groups;
}

// Labels are copied n_targets per row, while bounds and weights are copied one per row. Groups are
// rebuilt from the selected sizes, so their offsets restart at 0 in the new row numbering. An
// empty selection gets no groups.
MetaRows DMatrix::gather_meta(std::span<const std::size_t> rows, const GroupSelection& groups) const {
  MetaRows out;
  out.n_rows = rows.size();
  out.n_targets = n_targets_;
  out.labels = gather(labels_, rows, n_targets_);
  out.label_lower_bound = gather(lower_, rows, 1);
  out.label_upper_bound = gather(upper_, rows, 1);
  out.weights = gather(weights_, rows, 1);
  if (groups.sizes && !rows.empty()) out.groups = GroupInfo::from_sizes(*groups.sizes);
  return out;
}

MetaRows DMatrix::select_meta(std::span<const std::size_t> rows) const {
  return gather_meta(rows, checked_selection(rows));
}

// Builds a new matrix from the chosen rows in the given order, copying cells, meta, feature types,
// feature weights and base margins. Without groups, a row may be chosen twice.
DMatrix DMatrix::select_rows(std::span<const std::size_t> rows) const {
  const GroupSelection groups = checked_selection(rows);

  DMatrix out;
  if (!is_dense()) {
    auto ptr = csr_indptr();
    auto idx = csr_indices();
    auto val = csr_values();
    std::vector<std::size_t> indptr;
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    indptr.reserve(rows.size() + 1);
    indptr.push_back(0);
    for (std::size_t r : rows) {
      for (std::size_t k = ptr[r]; k < ptr[r + 1]; ++k) {
        // Missing entries are dropped, so the new CSR holds only present cells and indptr counts
        // only those.
        if (is_missing(val[k])) continue;
        indices.push_back(idx[k]);
        values.push_back(val[k]);
      }
      indptr.push_back(values.size());
    }
    out = from_csr(std::move(indptr), std::move(indices), std::move(values), n_cols_);
  } else {
    // A dense selection of zero rows is refused, while a sparse one may be empty.
    if (rows.empty()) throw VelmarindError::empty_dataset("from_dense: zero rows or columns");
    std::size_t cells = 0;
    if (__builtin_mul_overflow(rows.size(), n_cols_, &cells)) {
      throw invalid_data("data", "n_rows * n_cols overflows usize");
    }
    auto src = dense_values();
    auto values = std::make_shared<DenseValues>();
    values->reserve(cells);
    for (std::size_t r : rows) {
      // Each dense row is a contiguous block of n_cols values.
      auto row = src.subspan(r * n_cols_, n_cols_);
      values->insert(values->end(), row.begin(), row.end());
    }
    // Values equal to this matrix's non-NaN missing marker are rewritten as NaN, so the copy marks
    // its missing cells with NaN.
    if (!std::isnan(missing_)) {
      for (float& v : *values) {
        if (v == missing_) v = std::numeric_limits<float>::quiet_NaN();
      }
    }
    out = make(rows.size(), n_cols_, DenseStorage{std::move(values)});
  }

  out.feature_types_ = feature_types_;
  out.feature_weights_ = feature_weights_;
  out.n_targets_ = n_targets_;
  MetaRows meta = gather_meta(rows, groups);
  out.labels_ = std::move(meta.labels);
  out.lower_ = std::move(meta.label_lower_bound);
  out.upper_ = std::move(meta.label_upper_bound);
  out.weights_ = std::move(meta.weights);
  out.groups_ = std::move(meta.groups);
  // The margins per row are the stored count divided by n_rows, which with_base_margin kept
  // non-zero: 30 margins over 10 rows copy 3 per selected row.
  if (base_margin_) out.base_margin_ = gather(base_margin_, rows, base_margin_->size() / n_rows_);
  return out;
}

}  // namespace velmarind::data

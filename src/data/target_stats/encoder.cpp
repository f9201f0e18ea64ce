/*
 * Fits ordered target statistics. It checks the labels and the listed columns, then turns each
 * encoded column's raw values into indices among that column's distinct categories. Next it
 * averages per-row statistics over several random row orders, where a row sees only the earlier
 * rows of its category. Those averages, rounded to f32, replace the encoded columns in a copy of
 * the matrix. A second in-order pass over every row gives each category's full-data statistic and
 * the prior for the returned FittedTargetEncoder. Any result that rounds outside the finite f32
 * range raises the same error.
 */
#include "data/target_stats/encoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "data/target_stats/encoded_copy.h"
#include "error/error.h"
#include "error/invariant.h"
#include "parallel/parallel.h"
#include "rng/rng.h"
#include "text/number.h"

namespace velmarind::data::target_stats {

namespace {

// The largest finite f32, held as a double. build compares the prior's magnitude against it, so
// NaN and infinities fail the `<=` test as well.
constexpr double F32_MAX = 3.4028234663852886e38;

// The f32 nearest to `v` when that is finite; nothing otherwise (NaN, or
// beyond the largest f32 by half an ulp or more).
std::optional<float> finite_f32(double v) noexcept {
  constexpr double HALFWAY_ABOVE_MAX = 0x1.ffffffp127;
  // The negated `<` also turns NaN away. A value at or past this halfway point would round to
  // infinity in the cast below.
  if (!(std::fabs(v) < HALFWAY_ABOVE_MAX)) return std::nullopt;
  return static_cast<float>(v);
}

// fit_labels uses this for every f32 rounding failure, including overflowing category statistics,
// so the key is always "prior".
VelmarindError outside_f32() { return invalid_parameter("prior", "target statistics round outside the f32 range"); }

// The smoothed mean of a category with label sum `sum` over `count` rows.
double statistic(double sum, double count, double prior, double w) noexcept {
  // The label sum is smoothed toward the prior with weight `w` in pseudo-rows. For example, sum 3
  // over count 4 with prior 0.5 and w 1 gives 3/5 + 0.5 * 1/5 = 0.7. With sum and count both 0 the
  // result is exactly the prior.
  return sum / (w + count) + prior * (w / (w + count));
}

void check_labels(TargetKind target, std::span<const float> labels) {
  // Regression labels pass unchecked here; the header leaves their finiteness to the caller.
  if (target != TargetKind::Binary) return;
  for (float y : labels) {
    // The negated test also refuses NaN labels.
    if (!(y == 0.0f || y == 1.0f)) {
      throw invalid_data("labels", "TargetKind::Binary needs 0/1 labels (multiclass targets are not supported)");
    }
  }
}

void check_columns(const DMatrix& data, std::span<const std::size_t> columns) {
  // Checks run per column in order: bounds first, so `listed[c]` is only indexed in range, then
  // repeats, then the categorical bit.
  if (columns.empty()) throw invalid_parameter("columns", "name at least one categorical column to encode");
  std::vector<std::uint8_t> listed(data.n_cols(), 0);
  for (std::size_t c : columns) {
    if (c >= data.n_cols()) throw VelmarindError::feature_out_of_bounds(c, data.n_cols());
    if (listed[c]) throw invalid_parameter("columns", "column " + std::to_string(c) + " is listed twice");
    listed[c] = 1;
    if (!detail::is_categorical(data, c)) throw detail::not_categorical(c);
  }
}

// Per encoded column the code of every row (MISSING_CODE when missing).
std::vector<std::vector<std::uint32_t>> raw_codes(const DMatrix& data, std::span<const std::size_t> columns) {
  const std::size_t n_rows = data.n_rows(), n_cols = data.n_cols();
  // Every cell starts as MISSING_CODE, so CSR cells a row does not store count as missing, just
  // like missing values.
  std::vector<std::vector<std::uint32_t>> codes(columns.size(), std::vector<std::uint32_t>(n_rows, MISSING_CODE));
  const std::vector<std::ptrdiff_t> slots = detail::slots_of(n_cols, columns);
  if (data.is_dense()) {
    std::span<const float> v = data.dense_values();
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t j = 0; j < columns.size(); ++j) {
        const float x = v[r * n_cols + columns[j]];
        if (!data.is_missing(x)) codes[j][r] = detail::code_of(x);
      }
    }
  } else {
    std::span<const std::size_t> ptr = data.csr_indptr();
    std::span<const std::uint32_t> idx = data.csr_indices();
    std::span<const float> val = data.csr_values();
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t k = ptr[r]; k < ptr[r + 1]; ++k) {
        // `slots` maps each stored column index to its encoding position, or -1 for columns that
        // are not encoded.
        const std::ptrdiff_t slot = slots[idx[k]];
        if (slot >= 0 && !data.is_missing(val[k]))
          codes[static_cast<std::size_t>(slot)][r] = detail::code_of(val[k]);
      }
    }
  }
  return codes;
}

// Distinct codes ascending, and each row's code replaced by its index
// among them; in parallel over the columns.
std::vector<ColumnCodes> collect_codes(std::vector<std::vector<std::uint32_t>> codes) {
  std::vector<ColumnCodes> out(codes.size());
  // Body `j` touches only `codes[j]` and `out[j]`, so the parallel bodies share no written state.
  parallel::for_each_index(codes.size(), [&](std::size_t j) {
    std::vector<std::uint32_t>& rows = codes[j];
    std::vector<std::uint32_t> categories;
    for (std::uint32_t c : rows) {
      if (c != MISSING_CODE) categories.push_back(c);
    }
    std::sort(categories.begin(), categories.end());
    // For example, rows {7, 3, MISSING, 7} give categories {3, 7}, and the loop below rewrites the
    // rows to {1, 0, MISSING, 1}.
    categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
    for (std::uint32_t& c : rows) {
      if (c == MISSING_CODE) continue;
      // Every non-missing code was put into `categories`, so lower_bound always lands on an equal
      // element.
      c = static_cast<std::uint32_t>(std::lower_bound(categories.begin(), categories.end(), c) -
                                     categories.begin());
    }
    out[j].categories = std::move(categories);
    out[j].rows = std::move(rows);
  });
  return out;
}

}  // namespace

OrderedTargetEncoder OrderedTargetEncoderBuilder::build() const {
  // The negated `>` rejects NaN, zero and negatives; isfinite rejects infinity.
  if (!(prior_weight > 0.0) || !std::isfinite(prior_weight)) {
    throw invalid_parameter("prior_weight", "must be > 0, got " + text::format_f64(prior_weight));
  }
  // Only a given prior is checked here; an absent one becomes the mean label in fit_labels.
  if (prior && !(std::fabs(*prior) <= F32_MAX)) {
    throw invalid_parameter("prior", "must be finite and within the f32 range, got " + text::format_f64(*prior));
  }
  // A count of zero would make the averaging reciprocal in fit_labels divide by zero.
  if (permutations == 0) throw invalid_parameter("permutations", "must be >= 1, got 0");
  return OrderedTargetEncoder{prior, prior_weight, permutations, seed, target};
}

std::pair<DMatrix, FittedTargetEncoder> OrderedTargetEncoder::fit_transform(
    const DMatrix& data, std::span<const std::size_t> columns) const {
  const auto& labels = data.labels();
  if (!labels) throw invalid_data("labels", "ordered target statistics need labels");
  if (data.n_targets() != 1 || labels->size() != data.n_rows()) {
    throw invalid_data(
        "labels", "ordered target statistics need exactly one label per row; pass the per-row target separately");
  }
  return fit_labels(data, columns, *labels);
}

std::pair<DMatrix, FittedTargetEncoder> OrderedTargetEncoder::fit_labels(const DMatrix& data,
                                                                         std::span<const std::size_t> columns,
                                                                         std::span<const float> labels) const {
  // fit_transform guarantees this; a direct caller of fit_labels must too.
  VELMARIND_CHECK(labels.size() == data.n_rows(), "one target statistics label per row");
  check_labels(target, labels);
  check_columns(data, columns);
  const std::size_t n_rows = data.n_rows();
  const double w = prior_weight;

  double mean_label = 0.0;
  if (!prior) {
    for (float y : labels) mean_label += static_cast<double>(y);
    // With no rows this quotient is NaN, which the prior's f32 rounding at the end refuses.
    mean_label /= static_cast<double>(n_rows);
  }
  const double p = prior ? *prior : mean_label;

  const std::vector<ColumnCodes> codes = collect_codes(raw_codes(data, columns));
  const std::size_t n_enc = codes.size();

  // Ordered statistics, summed over the permutations. The permutations
  // run one after another on one generator and one order, each shuffling
  // the order the previous one left; the columns of one pass in parallel.
  std::vector<std::vector<double>> sums(n_enc, std::vector<double>(n_rows, 0.0));
  std::vector<std::size_t> perm(n_rows);
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  rng::Rng rng(seed);
  for (std::uint64_t pass = 0; pass < permutations; ++pass) {
    // `perm` is never reset, so pass k shuffles the order left by pass k-1. The set of orders
    // depends only on `seed` and `permutations`.
    rng.shuffle(std::span<std::size_t>(perm));
    parallel::for_each_index(n_enc, [&](std::size_t j) {
      const ColumnCodes& col = codes[j];
      std::vector<double> sum(col.categories.size(), 0.0), count(col.categories.size(), 0.0);
      std::vector<double>& s = sums[j];
      for (std::size_t r : perm) {
        const std::uint32_t c = col.rows[r];
        if (c == MISSING_CODE) continue;
        // A row's statistic is read before its own label is added. For example, with prior 0.5 and
        // w 1, a category visited as A (y = 1) then B (y = 0) gives A 0.5 and B 1/2 + 0.5 * 1/2 =
        // 0.75.
        s[r] += statistic(sum[c], count[c], p, w);
        sum[c] += static_cast<double>(labels[r]);
        count[c] += 1.0;
      }
    });
  }
  // Swapping with an empty vector frees the order's memory before the f32 results are built.
  std::vector<std::size_t>().swap(perm);

  // The mean over the permutations, as f32.
  const double inverse = 1.0 / static_cast<double>(permutations);
  std::vector<std::vector<float>> averaged(n_enc, std::vector<float>(n_rows));
  for (std::size_t j = 0; j < n_enc; ++j) {
    for (std::size_t r = 0; r < n_rows; ++r) {
      // One cell outside the f32 range aborts the whole fit.
      const std::optional<float> v = finite_f32(sums[j][r] * inverse);
      if (!v) throw outside_f32();
      averaged[j][r] = *v;
    }
    // Each column's double sums are freed once they are rounded.
    std::vector<double>().swap(sums[j]);
  }

  // The lambda ignores the raw value: a fitted row's encoding depends only on its slot and row.
  DMatrix encoded = detail::encoded_copy(
      data, columns, [&](std::size_t slot, std::size_t row, float) { return averaged[slot][row]; });

  // Full-data statistics, rows in order.
  std::vector<ColumnEncoding> fitted(n_enc);
  for (std::size_t j = 0; j < n_enc; ++j) {
    const ColumnCodes& col = codes[j];
    std::vector<double> sum(col.categories.size(), 0.0), count(col.categories.size(), 0.0);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::uint32_t c = col.rows[r];
      if (c == MISSING_CODE) continue;
      sum[c] += static_cast<double>(labels[r]);
      count[c] += 1.0;
    }
    ColumnEncoding& e = fitted[j];
    e.column = columns[j];
    e.categories = col.categories;
    e.values.resize(col.categories.size());
    for (std::size_t c = 0; c < col.categories.size(); ++c) {
      // This statistic includes every fitting row of the category; transform applies it to other
      // matrices.
      const std::optional<float> v = finite_f32(statistic(sum[c], count[c], p, w));
      if (!v) throw outside_f32();
      e.values[c] = *v;
    }
  }
  // The prior is rounded once here. Transform hands this f32 to every category not seen in
  // fitting.
  const std::optional<float> prior32 = finite_f32(p);
  if (!prior32) throw outside_f32();
  return {std::move(encoded), FittedTargetEncoder(std::move(fitted), data.n_cols(), *prior32)};
}

}  // namespace velmarind::data::target_stats

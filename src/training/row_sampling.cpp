/*
 * Draws the training rows of a round from the caller's generator. iteration_row_subsets decides
 * whether any scheme removes rows, then draws the subsets one after another, each either whole
 * query groups or per-row Bernoulli keeps through sample_rows. rows_for later hands a tree its
 * subset by parallel index.
 */
#include "training/row_sampling.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "data/dmatrix.h"
#include "error/invariant.h"

namespace velmarind::training {

namespace {

// The capacity hint of a subset of `expected` entries out of at most
// `limit`: the expected size plus four standard deviations plus 16.
std::size_t capacity_hint(double expected, std::size_t limit) {
  // Example: expected 100 gives 100 + 40 + 16 = 156, and a negative expectation gives 16. The
  // negated comparison also sends a NaN hint to `limit`.
  const double e = std::trunc(std::max(expected, 0.0));
  const double hint = e + 4.0 * std::sqrt(e) + 16.0;
  if (!(hint < static_cast<double>(limit))) return limit;
  return static_cast<std::size_t>(hint);
}

bool gradient_based(const config::TrainingParams& p) {
  return p.sampling_method == config::SamplingMethod::GradientBased;
}

std::vector<std::uint32_t> all_rows(std::size_t n_rows) {
  std::vector<std::uint32_t> rows(n_rows);
  std::iota(rows.begin(), rows.end(), std::uint32_t{0});
  return rows;
}

// Keeps row r when `keep(r, u)` for one uniform draw u per row; an empty
// result becomes one row drawn uniformly.
template <class Keep>
std::vector<std::uint32_t> bernoulli(std::size_t n_rows, double expected, rng::Rng& rng, Keep&& keep) {
  std::vector<std::uint32_t> rows;
  rows.reserve(capacity_hint(expected, n_rows));
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double u = rng.next_f64();
    if (keep(r, u)) rows.push_back(static_cast<std::uint32_t>(r));
  }
  // While rows exist a subset is never empty: one extra draw then picks a single row.
  if (rows.empty() && n_rows > 0) rows.push_back(static_cast<std::uint32_t>(rng.below(n_rows)));
  return rows;
}

std::vector<std::uint32_t> query_subset(std::size_t n_rows, double fraction, const data::GroupInfo* groups,
                                        rng::Rng& rng) {
  std::vector<std::size_t> whole{0, n_rows};
  const std::vector<std::size_t>& offsets = groups ? groups->offsets : whole;
  VELMARIND_CHECK(offsets.size() >= 2 && offsets.back() <= n_rows, "query groups cover the training rows");
  const std::size_t n_groups = offsets.size() - 1;
  std::vector<std::size_t> kept;
  kept.reserve(capacity_hint(fraction * static_cast<double>(n_groups), n_groups));
  for (std::size_t g = 0; g < n_groups; ++g) {
    if (rng.next_f64() < fraction) kept.push_back(g);
  }
  // Each group is kept with probability `fraction`; when none is, one group is drawn uniformly
  // instead.
  if (kept.empty()) kept.push_back(static_cast<std::size_t>(rng.below(n_groups)));
  std::vector<std::uint32_t> rows;
  for (std::size_t g : kept) {
    for (std::size_t r = offsets[g]; r < offsets[g + 1]; ++r) rows.push_back(static_cast<std::uint32_t>(r));
  }
  return rows;
}

}  // namespace

std::span<const std::uint32_t> RowSubsets::rows_for(std::size_t parallel,
                                                    std::span<const std::uint32_t> all_rows) const {
  if (!drawn) return all_rows;
  VELMARIND_CHECK(!drawn->empty(), "a drawn round holds at least one subset");
  // Indices wrap: with three subsets, parallel index 4 gets subset 1.
  return (*drawn)[parallel % drawn->size()];
}

std::vector<std::uint32_t> sample_rows(std::size_t n_rows, const config::TrainingParams& params,
                                       const LabelsView& labels, rng::Rng& rng) {
  VELMARIND_CHECK(n_rows <= data::MAX_INDEXED_ROWS, "row ids of a subset fit 32 bits");
  // Gradient-based sampling keeps every row here and takes no draw from the generator.
  if (gradient_based(params)) return all_rows(n_rows);
  // Balanced bagging outranks `subsample`: rows labelled exactly 1.0 are kept with probability p,
  // all others with q.
  if (const auto& bagging = params.balanced_bagging) {
    VELMARIND_CHECK(labels.labels.size() >= n_rows, "balanced bagging reads one label per row");
    const double p = bagging->pos_bagging_fraction;
    const double q = bagging->neg_bagging_fraction;
    const std::size_t positives = std::min(labels.n_positive, n_rows);
    // Only the reservation uses this. For example, 10 rows with 4 positives, p 0.5 and q 0.25
    // expect 2 + 1.5 = 3.5 rows.
    const double expected = p * static_cast<double>(positives) + q * static_cast<double>(n_rows - positives);
    return bernoulli(n_rows, expected, rng,
                     [&](std::size_t r, double u) { return labels.labels[r] == 1.0f ? u < p : u < q; });
  }
  if (params.subsample >= 1.0) return all_rows(n_rows);
  const double s = params.subsample;
  return bernoulli(n_rows, s * static_cast<double>(n_rows), rng, [s](std::size_t, double u) { return u < s; });
}

RowSubsets iteration_row_subsets(const config::TrainingParams& params, bool one_subset, const LabelsView& labels,
                                 std::size_t n_rows, rng::Rng& rng) {
  // Nothing is drawn and the generator is untouched under gradient-based sampling, or when no
  // scheme can remove rows; every tree then sees all rows.
  if (gradient_based(params) || (params.subsample >= 1.0 && !params.balanced_bagging && !params.bagging_by_query)) {
    return RowSubsets{};
  }
  // With `one_subset` all parallel trees share one draw; otherwise parallel index i gets draw i,
  // taken in index order.
  const std::size_t count = one_subset ? 1 : static_cast<std::size_t>(params.num_parallel_tree);
  VELMARIND_CHECK(count >= 1, "a round grows at least one tree per output");
  std::vector<std::vector<std::uint32_t>> subsets;
  subsets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (params.bagging_by_query) {
      subsets.push_back(query_subset(n_rows, *params.bagging_by_query, labels.groups, rng));
    } else {
      subsets.push_back(sample_rows(n_rows, params, labels, rng));
    }
  }
  return RowSubsets{std::move(subsets)};
}

}  // namespace velmarind::training

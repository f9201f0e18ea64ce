/*
 * Scores query groups for the ranking metrics. `eval_grouped` checks lengths and labels, splits
 * the rows into group ranges and asks the subclass's `group_score` for each group. It folds the
 * scores in group order, and `finish` turns the two sums into the mean. Each group's rows are
 * ranked by `data::argsort_desc`, and each metric walks the first positions of that order up to
 * its cutoff.
 */
#include "metric/ranking.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "data/float_order.h"

namespace velmarind::metric {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Precision's cutoff when none is configured.
constexpr std::size_t DEFAULT_PRE_CUTOFF = 32;
// How far a label of "pre" may be from 0 or 1.
constexpr float PRE_LABEL_TOLERANCE = 1e-6f;

std::optional<std::size_t> cutoff_of(std::size_t k) {
  if (k == 0) return std::nullopt;
  return k;
}

// For base "ndcg", k 5 gives "ndcg@5" and k 0 leaves "ndcg".
std::string name_of(std::string_view base, std::size_t k) {
  std::string name(base);
  if (k != 0) {
    name += '@';
    name += std::to_string(k);
  }
  return name;
}

// The effective cutoff of a group of n rows.
std::size_t effective(std::optional<std::size_t> k, std::size_t n) { return k ? std::min(*k, n) : n; }

// Positions count from 0, so position 0 has discount 1: label 1 there adds 1. Label 2 at position
// 1 adds 3 / log2(3), about 1.89.
double dcg_term(std::size_t position, double label) {
  return (1.0 / std::log2(static_cast<double>(position) + 2.0)) * (std::exp2(label) - 1.0);
}

}  // namespace

namespace ranking {

double ideal_dcg(std::span<const float> labels, std::size_t cutoff) {
  std::vector<double> best(labels.begin(), labels.end());
  // Sorting by a total-order key keeps the comparator a strict weak order for any input.
  std::stable_sort(best.begin(), best.end(), [](double a, double b) {
    return data::signed_total_order_key(a) > data::signed_total_order_key(b);
  });
  double dcg = 0.0;
  const std::size_t top = std::min(cutoff, best.size());
  for (std::size_t j = 0; j < top; ++j) dcg += dcg_term(j, best[j]);
  return dcg;
}

}  // namespace ranking

double RankingMetric::eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const {
  return eval_grouped(preds, labels, weights, nullptr);
}

double RankingMetric::eval_grouped(std::span<const float> preds, std::span<const float> labels, Weights weights,
                                   const data::GroupInfo* groups) const {
  if (preds.size() != labels.size()) return NaN;
  if (weights && weights->size() != labels.size()) return NaN;
  // Labels the metric cannot read, as Precision defines them, score NaN before any group is
  // formed.
  if (!labels_readable(labels)) return NaN;
  const ranking::Ranges ranges = data::group_ranges(labels.size(), groups);
  const auto [sum, weight_sum] = ranking::fold_groups(ranges, [&](std::size_t start, std::size_t end) {
    std::optional<float> weight;
    if (weights) {
      weight = (*weights)[start];
      // Without weights the group's weight stays empty, and each subclass then counts the group at
      // weight 1.
      if (*weight == 0.0f) return std::optional<ranking::GroupScore>();
    }
    return group_score(preds.subspan(start, end - start), labels.subspan(start, end - start), weight);
  });
  return finish(sum, weight_sum);
}

double RankingMetric::finish(double sum, double weight_sum) const noexcept {
  return weight_sum > 0.0 ? sum / weight_sum : 0.0;
}

// ---- Ndcg

Ndcg::Ndcg(std::size_t k) : RankingMetric(name_of("ndcg", k)), k_(cutoff_of(k)) {}

std::optional<ranking::GroupScore> Ndcg::group_score(std::span<const float> preds, std::span<const float> labels,
                                                     std::optional<float> weight) const {
  const double w = weight ? static_cast<double>(*weight) : 1.0;
  // With cutoff 10 and a group of 4 rows, only 4 positions are scored. With no cutoff, all rows
  // are scored.
  const std::size_t top = effective(k_, labels.size());
  const std::vector<std::size_t> order = data::argsort_desc(preds);
  double dcg = 0.0;
  for (std::size_t j = 0; j < top; ++j) dcg += dcg_term(j, static_cast<double>(labels[order[j]]));
  const double idcg = ranking::ideal_dcg(labels, top);
  // A group whose labels are all 0 has ideal DCG 0 and scores 0, not NaN.
  const double value = idcg <= 0.0 ? 0.0 : dcg / idcg;
  return ranking::GroupScore{value * w, w};
}

// ---- MeanAveragePrecision

MeanAveragePrecision::MeanAveragePrecision(std::size_t k) : RankingMetric(name_of("map", k)), k_(cutoff_of(k)) {}

std::optional<ranking::GroupScore> MeanAveragePrecision::group_score(std::span<const float> preds,
                                                                     std::span<const float> labels,
                                                                     std::optional<float> weight) const {
  const double w = weight ? static_cast<double>(*weight) : 1.0;
  std::size_t relevant = 0;
  for (float y : labels) relevant += y > 0.0f;
  // A group without any relevant row still adds its weight, so it lowers the mean.
  if (relevant == 0) return ranking::GroupScore{0.0, w};
  const std::size_t top = effective(k_, labels.size());
  const std::vector<std::size_t> order = data::argsort_desc(preds);
  double hits = 0.0;
  double sum = 0.0;
  for (std::size_t j = 0; j < top; ++j) {
    if (labels[order[j]] > 0.0f) {
      hits += 1.0;
      // For labels 1, 0, 1 in predicted order, the hits add 1/1 and 2/3. Dividing by the 2
      // relevant rows gives about 0.83. The divisor counts all relevant rows, including those
      // beyond the cutoff.
      sum += hits / static_cast<double>(j + 1);
    }
  }
  return ranking::GroupScore{sum / static_cast<double>(relevant) * w, w};
}

// ---- Precision

Precision::Precision(std::size_t k) : RankingMetric(name_of("pre", k)), k_(k == 0 ? DEFAULT_PRE_CUTOFF : k) {}

bool Precision::labels_readable(std::span<const float> labels) const noexcept {
  for (float y : labels) {
    // The tolerance admits 0.9999995 as 1. A single 0.5 makes the whole input unreadable.
    if (!(std::fabs(y) < PRE_LABEL_TOLERANCE || std::fabs(y - 1.0f) < PRE_LABEL_TOLERANCE)) {
      return false;
    }
  }
  return true;
}

std::optional<ranking::GroupScore> Precision::group_score(std::span<const float> preds,
                                                          std::span<const float> labels,
                                                          std::optional<float> weight) const {
  const float w = weight.value_or(1.0f);
  const std::size_t top = std::min(k_, labels.size());
  const std::vector<std::size_t> order = data::argsort_desc(preds);
  double sum = 0.0;
  for (std::size_t j = 0; j < top; ++j) sum += static_cast<double>(w * labels[order[j]]);
  // With cutoff 32 and a group of 4 rows holding 2 relevant ones, top is 4 and the term is 0.5
  // times the weight.
  return ranking::GroupScore{sum / static_cast<double>(top), static_cast<double>(w)};
}

double Precision::finish(double sum, double weight_sum) const noexcept {
  return weight_sum > 0.0 ? std::min(sum / weight_sum, 1.0) : 0.0;
}

}  // namespace velmarind::metric

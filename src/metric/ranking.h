// The ranking metrics: "ndcg" (normalised discounted cumulative gain with
// exponential gains), "map" (mean average precision, a label above 0 being
// relevant) and "pre" (precision among the top rows, for labels 0 or 1),
// each with an optional cutoff k written "name@k". Each scores every query
// group, rows ordered by descending prediction (`data::argsort_desc`: ties
// keep row order), and averages the groups weighted by the weight of each
// group's first row; a group whose first weight is 0 counts nowhere. All
// three are maximised and read one label column.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/order.h"
#include "metric/metric.h"
#include "parallel/parallel.h"

namespace velmarind::metric {

namespace ranking {

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Group values are computed in parallel when there are two groups or more
// holding at least this many rows in all, on a pool of two threads or more.
inline constexpr std::size_t PARALLEL_METRIC_ROWS = 4096;

// What one group adds to the running sums.
struct GroupScore {
  double term;    // added to the sum
  double weight;  // added to the weight sum
};

// Folds the present scores of `group(start, end)` over `ranges` into
// (sum, weight sum), always in group order; the scores themselves may be
// computed in parallel (above).
template <class Group>
std::pair<double, double> fold_groups(const Ranges& ranges, Group&& group) {
  std::size_t rows = 0;
  for (const auto& [start, end] : ranges) rows += end - start;
  std::vector<std::optional<GroupScore>> scores(ranges.size());
  auto one = [&](std::size_t g) { scores[g] = group(ranges[g].first, ranges[g].second); };
  if (ranges.size() > 1 && rows >= PARALLEL_METRIC_ROWS && parallel::num_threads() >= 2) {
    parallel::for_each_index(ranges.size(), one);
  } else {
    for (std::size_t g = 0; g < ranges.size(); ++g) one(g);
  }
  double sum = 0.0;
  double weight_sum = 0.0;
  for (const std::optional<GroupScore>& s : scores) {
    if (!s) continue;
    sum += s->term;
    weight_sum += s->weight;
  }
  return {sum, weight_sum};
}

// The DCG of `labels` in their best order (descending by the total order of
// f64, stable) over the first `cutoff` positions.
double ideal_dcg(std::span<const float> labels, std::size_t cutoff);

}  // namespace ranking

// The shared frame: entry checks, groups, the fold and the final average.
class RankingMetric : public Metric {
 public:
  std::string_view name() const noexcept final { return name_; }
  bool maximize() const noexcept final { return true; }
  bool supports_label_matrix() const noexcept final { return false; }
  double eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const final;
  // NaN when the labels and predictions differ in length or the weights
  // are not one per label; 0 with no group to count.
  double eval_grouped(std::span<const float> preds, std::span<const float> labels, Weights weights,
                      const data::GroupInfo* groups) const final;

 protected:
  explicit RankingMetric(std::string name) : name_(std::move(name)) {}
  // The group's score: its value and weight, or none for a group left out.
  virtual std::optional<ranking::GroupScore> group_score(std::span<const float> preds,
                                                         std::span<const float> labels,
                                                         std::optional<float> weight) const = 0;
  // NaN instead of a score for labels the metric cannot read.
  virtual bool labels_readable(std::span<const float>) const noexcept { return true; }
  // The average of the fold.
  virtual double finish(double sum, double weight_sum) const noexcept;

 private:
  std::string name_;
};

class Ndcg final : public RankingMetric {
 public:
  // `k` 0 means no cutoff.
  explicit Ndcg(std::size_t k);
  std::optional<std::size_t> cutoff() const noexcept { return k_; }

 private:
  std::optional<ranking::GroupScore> group_score(std::span<const float> preds, std::span<const float> labels,
                                                 std::optional<float> weight) const override;
  std::optional<std::size_t> k_;
};

class MeanAveragePrecision final : public RankingMetric {
 public:
  // `k` 0 means no cutoff.
  explicit MeanAveragePrecision(std::size_t k);
  std::optional<std::size_t> cutoff() const noexcept { return k_; }

 private:
  std::optional<ranking::GroupScore> group_score(std::span<const float> preds, std::span<const float> labels,
                                                 std::optional<float> weight) const override;
  std::optional<std::size_t> k_;
};

// Precision always has a cutoff: 32 when none is configured (the name then
// stays "pre"). The score is capped at 1.
class Precision final : public RankingMetric {
 public:
  // `k` 0 means no cutoff.
  explicit Precision(std::size_t k);
  std::size_t cutoff() const noexcept { return k_; }

 private:
  std::optional<ranking::GroupScore> group_score(std::span<const float> preds, std::span<const float> labels,
                                                 std::optional<float> weight) const override;
  // Every label within 1e-6 of 0 or 1.
  bool labels_readable(std::span<const float> labels) const noexcept override;
  double finish(double sum, double weight_sum) const noexcept override;
  std::size_t k_;
};

}  // namespace velmarind::metric

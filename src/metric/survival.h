// The survival metrics: the Cox negative partial log-likelihood of hazard
// ratios, and for log survival times the accelerated-failure-time negative
// log-likelihood and the share of predicted times inside their observed
// intervals. All read one label column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "metric/metric.h"
#include "config/objective_params.h"
#include "parallel/parallel.h"

namespace velmarind::metric {

// The rows from which `interval_mean` scores in parallel, and the least
// rows of one parallel piece.
inline constexpr std::size_t INTERVAL_PARALLEL_MIN = 16384;
inline constexpr std::size_t INTERVAL_PIECE_ROWS = 4096;

// The weighted mean of a per-row score(lower, upper, prediction) (all
// widened to f64) over the time intervals of `info`: its label bounds, else
// its labels as both bounds. The result is sum(w s) / sum(w) in f64 in row
// order, or sum(w s) when the weights sum to 0; NaN when the intervals or
// the weights do not number the predictions. From 16384 rows on a pool of
// two threads or more the scores are computed in parallel into one array
// and summed in order afterwards, which gives the same result.
template <class Score>
double interval_mean(std::span<const float> preds, const data::MetaInfo& info, Score score) {
  const std::size_t n = preds.size();
  std::span<const float> lower;
  std::span<const float> upper;
  if (info.label_lower_bound && info.label_upper_bound) {
    lower = *info.label_lower_bound;
    upper = *info.label_upper_bound;
    if (lower.size() != upper.size() || lower.size() != n) return std::numeric_limits<double>::quiet_NaN();
  } else {
    if (!info.labels || info.labels->size() != n) return std::numeric_limits<double>::quiet_NaN();
    lower = *info.labels;
    upper = *info.labels;
  }
  if (info.weights && info.weights->size() != n) return std::numeric_limits<double>::quiet_NaN();
  auto row = [&](std::size_t i) {
    return score(static_cast<double>(lower[i]), static_cast<double>(upper[i]), static_cast<double>(preds[i]));
  };
  double sum = 0.0;
  double weight = 0.0;
  auto add = [&](std::size_t i, double s) {
    if (info.weights) {
      const double w = static_cast<double>((*info.weights)[i]);
      sum += w * s;
      weight += w;
    } else {
      sum += s;
      weight += 1.0;
    }
  };
  if (n >= INTERVAL_PARALLEL_MIN && parallel::num_threads() >= 2) {
    std::vector<double> scores(n);
    // Pieces of INTERVAL_PIECE_ROWS rows, the last one taking the remainder.
    const std::size_t pieces = n / INTERVAL_PIECE_ROWS;
    parallel::for_each_index(pieces, [&](std::size_t c) {
      const std::size_t first = c * INTERVAL_PIECE_ROWS;
      const std::size_t end = c + 1 == pieces ? n : first + INTERVAL_PIECE_ROWS;
      for (std::size_t i = first; i < end; ++i) scores[i] = row(i);
    });
    for (std::size_t i = 0; i < n; ++i) add(i, scores[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) add(i, row(i));
  }
  return weight != 0.0 ? sum / weight : sum;
}

// Negative Cox partial log-likelihood of hazard ratios (Breslow ties):
// every event's risk set holds the rows of |label| at least its own. The
// weights take no part. NaN without events.
class CoxNLogLik final : public Metric {
 public:
  std::string_view name() const noexcept override { return "cox-nloglik"; }
  bool maximize() const noexcept override { return false; }
  double eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const override;
  bool supports_label_matrix() const noexcept override { return false; }
};

// Mean negative log-likelihood of log survival times, the likelihood
// floored at 1e-12.
class AftNLogLik final : public Metric {
 public:
  AftNLogLik(float scale, objective::AftDistribution distribution) noexcept
      : scale_(scale), distribution_(distribution) {}

  float scale() const noexcept { return scale_; }
  objective::AftDistribution distribution() const noexcept { return distribution_; }

  std::string_view name() const noexcept override { return "aft-nloglik"; }
  bool maximize() const noexcept override { return false; }
  double eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const override;
  double eval_info(std::span<const float> preds, const data::MetaInfo& info) const override;
  bool supports_label_matrix() const noexcept override { return false; }
  // Label bounds, or labels, are needed.
  void validate_info(const data::MetaInfo& info) const override;

  // The score of one row.
  double row_score(double lower, double upper, double prediction) const noexcept;

 private:
  float scale_;
  objective::AftDistribution distribution_;
};

// Weighted share of rows whose predicted time e^prediction lies inside
// [lower, upper].
class IntervalRegressionAccuracy final : public Metric {
 public:
  std::string_view name() const noexcept override { return "interval-regression-accuracy"; }
  bool maximize() const noexcept override { return true; }
  double eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const override;
  double eval_info(std::span<const float> preds, const data::MetaInfo& info) const override;
  bool supports_label_matrix() const noexcept override { return false; }
  void validate_info(const data::MetaInfo& info) const override;
};

}  // namespace velmarind::metric

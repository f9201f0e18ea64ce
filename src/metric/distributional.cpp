/*
 * Computes the weighted mean of a per-row distribution score, the shared body of the nll and crps
 * metrics. Per-row scores are filled in parallel into a vector and then summed serially in row
 * order. The total therefore does not depend on how the rows were split among threads.
 */
#include "metric/distributional.h"

#include <limits>
#include <vector>

#include "parallel/parallel.h"

namespace velmarind::metric {

namespace {

// Rows per piece handed to one thread: a count CRPS walks many blocks, a
// normal log density costs a few operations.
constexpr std::size_t ROWS_PER_PIECE = 256;

}  // namespace

double mean_score(objective::DistFamily family, std::span<const float> preds, std::span<const float> labels,
                  Weights weights, const std::function<double(const objective::Dist&, double)>& score) {
  const std::size_t n = labels.size();
  const std::size_t k = objective::family_width(family);
  std::size_t cells = 0;
  // The overflow check keeps n*k from wrapping, since a wrapped product could let a mismatched
  // prediction length pass.
  if (__builtin_mul_overflow(n, k, &cells) || preds.size() != cells)
    return std::numeric_limits<double>::quiet_NaN();
  if (weights && weights->size() != n) return std::numeric_limits<double>::quiet_NaN();

  std::vector<double> scores(n, 0.0);
  parallel::for_each_index(
      n,
      [&](std::size_t i) {
        if (weights && (*weights)[i] == 0.0f) return;
        // Width 2 reads the second parameter from the next prediction. Any other width reads only
        // the first value and sets the second parameter to 0.0.
        const objective::Dist dist{family, preds[i * k], k == 2 ? double{preds[i * k + 1]} : 0.0};
        scores[i] = score(dist, labels[i]);
      },
      ROWS_PER_PIECE);

  double sum = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (weights) {
      const double w = (*weights)[i];
      // Zero-weight rows were never scored, and skipping them here keeps their 0 out of the total.
      if (w == 0.0) continue;
      sum += scores[i] * w;
      total += w;
    } else {
      sum += scores[i];
      total += 1.0;
    }
  }
  return total > 0.0 ? sum / total : 0.0;
}

double DistMetric::eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const {
  return mean_score(family_, preds, labels, weights, score_);
}

std::optional<std::size_t> DistMetric::prediction_width(const data::MetaInfo&) const {
  return objective::family_width(family_);
}

DistNll::DistNll(objective::DistFamily family) noexcept
    : DistMetric(family, [](const objective::Dist& d, double y) { return -d.log_prob(y); }) {}

DistCrps::DistCrps(objective::DistFamily family) noexcept
    : DistMetric(family, [](const objective::Dist& d, double y) { return d.crps(y); }) {}

}  // namespace velmarind::metric

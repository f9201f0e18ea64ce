/*
 * Scores level predictions. The constructor fixes the list of levels, and `eval` and
 * `eval_grouped` wrap plain arrays into a one-column `MetaInfo`. `eval_info` checks the layout,
 * then passes every row, level and column cell through the subclass's `cell_loss` and folds the
 * results into one f64 weighted mean.
 */
#include "metric/level.h"

#include <limits>

#include "error/invariant.h"

namespace velmarind::metric {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

LevelMetric::LevelMetric(std::vector<float> levels) : levels_(std::move(levels)) {
  VELMARIND_CHECK(!levels_.empty(), "level metric without levels");
}

double LevelMetric::eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const {
  data::MetaInfo info;
  info.n_rows = labels.size();
  info.labels = labels;
  info.n_targets = 1;
  info.weights = weights;
  return eval_info(preds, info);
}

double LevelMetric::eval_grouped(std::span<const float> preds, std::span<const float> labels, Weights weights,
                                 const data::GroupInfo*) const {
  return eval(preds, labels, weights);
}

double LevelMetric::eval_info(std::span<const float> preds, const data::MetaInfo& info) const {
  const std::span<const float> labels = info.labels.value_or(std::span<const float>{});
  const std::size_t c = labels.size();
  const std::size_t n = info.n_rows;
  if (c == 0 || n == 0 || c % n != 0) return NaN;
  // For example, 2 rows with 6 labels give f = 3. With 2 levels the predictions must number 12,
  // and row 1's level 1, column 2 sits at 6 + 3 + 2 = 11.
  const std::size_t f = c / n;
  const std::size_t k = levels_.size();
  std::size_t cells = 0;
  // An overflowing c * k scores NaN instead of wrapping to a length that might match.
  if (__builtin_mul_overflow(c, k, &cells) || preds.size() != cells) return NaN;
  if (info.weights && info.weights->size() != n) return NaN;
  double sum = 0.0;
  double weight = 0.0;
  // Cell order: row, level, label column. Each cell loss is an f32 value
  // of its own, so any grouping of the columns gives the same sum.
  for (std::size_t r = 0; r < n; ++r) {
    const float* y = labels.data() + r * f;
    const float* row = preds.data() + r * f * k;
    const float w = info.weights ? (*info.weights)[r] : 1.0f;
    for (std::size_t a = 0; a < k; ++a) {
      const float tau = levels_[a];
      const float* p = row + a * f;
      for (std::size_t d = 0; d < f; ++d) {
        float loss = cell_loss(p[d], y[d], tau);
        if (info.weights) loss = loss * w;
        sum += static_cast<double>(loss);
        // Unweighted cells add 1 each, so the mean then divides by the cell count. Weighted cell
        // losses are scaled in f32 before being widened.
        weight += static_cast<double>(w);
      }
    }
  }
  return weight > 0.0 ? sum / weight : 0.0;
}

std::optional<std::size_t> LevelMetric::prediction_width(const data::MetaInfo& info) const {
  // Without labels the width is k.
  return levels_.size() * (info.labels ? info.n_targets : 1);
}

float QuantileError::cell_loss(float prediction, float label, float level) const noexcept {
  const float u = label - prediction;
  const float e = u >= 0.0f ? 1.0f : 0.0f;
  // At tau 0.9, y 3 and p 1 give u 2 and loss 1.8. y 1 and p 3 give u -2 and loss 0.2.
  return u * (e * level) - u * ((1.0f - e) * (1.0f - level));
}

float ExpectileError::cell_loss(float prediction, float label, float level) const noexcept {
  const float v = prediction - label;
  const float s = v >= 0.0f ? 1.0f - level : level;
  // At tau 0.9, p 3 and y 1 give loss 0.4. p 1 and y 3 give loss 3.6.
  return v * (v * s);
}

}  // namespace velmarind::metric

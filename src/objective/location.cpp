/*
 * Computes the gradients and starting margins of the median, quantile and expectile losses, plus
 * the residual-scale and cumulative-sum helpers they share. Each gradient call first derives any
 * per-output scale sequentially over the whole arrays. It then hands a per-chunk lambda to
 * rowwise_cells, which may split the rows across threads; the lambda recovers its row count with
 * chunk_rows and writes only its own pairs. Starting margins come from label statistics (column
 * means, sorted-label quantiles, the weighted mean), refined for the absolute and expectile losses
 * by one fit_stump Newton step. Expectile margins and level predictions are linked by
 * cumulative_transform and its inverse.
 */
#include "objective/location.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "error/error.h"
#include "error/invariant.h"
#include "objective/driver.h"
#include "config/objective_params.h"

namespace velmarind::objective {

namespace {

// Magnitude of the total weight below which residual_scales and the absolute-error starting
// margins return zeros.
constexpr double SCALE_WEIGHT_FLOOR = 1e-6;
// The quantile smoothing width relative to the scale, and 0.5 / 0.04.
constexpr float QUANTILE_WIDTH = 0.04f;
constexpr float QUANTILE_HESS_SCALE = 12.5f;
// Lower bound on tanh(g)/g, which tends to 0 as |g| grows; with it the quantile hessian stays at
// least 12.5 * 3e-4 = 0.00375 times the weight.
constexpr float QUANTILE_HESS_FLOOR = 3e-4f;
// Smallest increment added between consecutive expectile outputs, and the floor on increments when
// inverting, so each increment stays positive.
constexpr float EXPECTILE_STEP = 1e-6f;
// Cap on the exponent in the expectile sigmoid; exp(88.7) is still below the largest finite float,
// so 1 + exp(...) stays finite.
constexpr float EXP_CAP = 88.7f;

// Fails through VELMARIND_CHECK when rows * k overflows size_t; used before sizing buffers.
std::size_t checked_cells(std::size_t rows, std::size_t k) {
  std::size_t cells = 0;
  VELMARIND_CHECK(!__builtin_mul_overflow(rows, k, &cells), "row and output count overflow");
  return cells;
}

// Branches on the sign so exp only sees a non-positive argument: for x = 100 it returns 100 +
// log1p(e^-100) without evaluating e^100.
float softplus(float x) noexcept { return x > 0.0f ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

std::vector<float> narrowed(const std::vector<double>& levels) {
  std::vector<float> out;
  out.reserve(levels.size());
  for (double a : levels) out.push_back(narrow_f32(a));
  return out;
}

// The rows a chunk covers: predictions / k, with the other arrays checked
// to reach them.
std::size_t chunk_rows(std::span<const float> predictions, std::size_t labels, std::size_t label_stride,
                       Weights weights, std::size_t out, std::size_t k) {
  // Integer division drops a trailing partial row; rows * k below cannot overflow, since it is at
  // most predictions.size().
  const std::size_t rows = predictions.size() / k;
  VELMARIND_CHECK(labels >= checked_cells(rows, label_stride), "fewer labels than rows");
  VELMARIND_CHECK(out >= rows * k, "fewer output pairs than cells");
  VELMARIND_CHECK(!weights || weights->size() >= rows, "fewer weights than rows");
  return rows;
}

void require_one_label_column(const data::MetaInfo& info) {
  // Only checked when labels are present; without them any target count passes.
  if (info.labels && info.n_targets != 1) {
    throw invalid_data("labels", std::to_string(info.n_targets) + " label columns but the objective models 1");
  }
}

// The weighted mean of label column j of k, in f64 (Algorithm of the
// absolute intercepts): with weights, the sum of (y / W) w over the first
// min(weights, column length) rows (0 when W is not positive); without,
// the sum of y / column length.
double column_mean(std::span<const float> labels, Weights weights, std::size_t j, std::size_t k) {
  // Entries of column j in a flat array of stride k, i.e. ceil((size - j) / k): size 7, k 3 gives
  // 3 for j = 0 (0, 3, 6) and 2 for j = 1 (1, 4).
  const std::size_t length = labels.size() > j ? (labels.size() - j + k - 1) / k : 0;
  double mean = 0.0;
  if (weights) {
    double total = 0.0;
    for (float w : *weights) total += static_cast<double>(w);
    // The negated test also returns 0 for a NaN total.
    if (!(total > 0.0)) return 0.0;
    const std::size_t rows = std::min(weights->size(), length);
    for (std::size_t r = 0; r < rows; ++r) {
      mean += static_cast<double>(labels[r * k + j]) / total * static_cast<double>((*weights)[r]);
    }
    return mean;
  }
  // With no entries the loop is skipped, so the zero divisor is never used and the mean is 0.
  const double n = static_cast<double>(length);
  for (std::size_t r = 0; r < length; ++r) mean += static_cast<double>(labels[r * k + j]) / n;
  return mean;
}

}  // namespace

std::vector<float> residual_scales(std::span<const float> predictions, std::span<const float> labels,
                                   Weights weights, std::size_t k, std::size_t label_stride) {
  // k divides the prediction count and sizes the result, so zero is rejected first.
  VELMARIND_CHECK(k != 0, "residual scales of zero outputs");
  std::vector<float> scales(k, 0.0f);
  const std::size_t n = predictions.size() / k;
  double total = static_cast<double>(n);
  if (weights) {
    total = 0.0;
    for (float w : *weights) total += static_cast<double>(w);
  }
  // Zero scales make AbsoluteError's factor 0 (1 at a zero residual) and make Quantile write zero
  // pairs.
  if (std::fabs(total) < SCALE_WEIGHT_FLOOR || predictions.size() < k) return scales;
  // Rows the labels and weights reach (all of them under the callers'
  // precondition).
  std::size_t rows = std::min(n, labels.size() / label_stride);
  if (weights) rows = std::min(rows, weights->size());
  std::vector<double> sums(k, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    const float w = weights ? (*weights)[r] : 1.0f;
    // Skipping exact zero weights keeps an infinite or NaN residual in such a row out of the sums.
    if (w == 0.0f) continue;
    for (std::size_t j = 0; j < k; ++j) {
      // With stride 1 every output of row r reads the shared label; otherwise output j reads its
      // own column.
      const float y = labels[r * label_stride + (label_stride == 1 ? 0 : j)];
      const float e = predictions[r * k + j] - y;
      sums[j] += static_cast<double>(w * std::sqrt(std::fabs(e)));
    }
  }
  for (std::size_t j = 0; j < k; ++j) {
    // The mean of sqrt|e|, squared: unweighted residuals 1 and 9 give (1 + 3) / 2 = 2, so s = 4.
    const double mean = sums[j] / total;
    scales[j] = static_cast<float>(mean * mean);
  }
  return scales;
}

void cumulative_transform(std::span<float> values, std::size_t k) noexcept {
  if (k <= 1) return;
  const std::size_t rows = values.size() / k;
  for (std::size_t r = 0; r < rows; ++r) {
    float* v = values.data() + r * k;
    // In place: v[j - 1] already holds its transformed value, so each output is a running sum from
    // the first.
    for (std::size_t j = 1; j < k; ++j) v[j] = v[j - 1] + (softplus(v[j]) + EXPECTILE_STEP);
  }
}

void inverse_cumulative_transform(std::span<float> values) noexcept {
  if (values.size() < 2) return;
  // Walks from the end so values[j - 1] still holds its cumulative value when output j is
  // recovered; the first value is kept as is.
  for (std::size_t j = values.size() - 1; j >= 1; --j) {
    // Flooring the gap at the step keeps the log argument positive even when neighbouring levels
    // are equal or decreasing.
    const float delta = std::fmax(values[j] - values[j - 1] - EXPECTILE_STEP, EXPECTILE_STEP);
    // Inverse softplus log(e^d - 1), written as log(1 - e^-d) + d so a large d cannot overflow: d
    // = ln 2 gives log(0.5) + ln 2 = 0, and softplus(0) = ln 2.
    values[j] = std::log(-std::expm1(-delta)) + delta;
  }
}

// ---- AbsoluteError

std::string AbsoluteError::name() const { return "reg:absoluteerror"; }

std::size_t AbsoluteError::n_outputs() const { return n_outputs_; }

void AbsoluteError::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                             std::span<GradPair> out) const {
  const std::size_t k = n_outputs_;
  // Scales come from the whole arrays before any split, so every block uses the same widths;
  // stride k because output j has its own label column.
  const std::vector<float> scales = residual_scales(predictions, labels, weights, k, k);
  rowwise_cells(
      k, k, predictions.size() / k, predictions, labels, weights, out,
      [&](std::size_t, std::span<const float> p, std::span<const float> y, Weights w, std::span<GradPair> o) {
        const std::size_t rows = chunk_rows(p, y.size(), k, w, o.size(), k);
        for (std::size_t r = 0; r < rows; ++r) {
          for (std::size_t j = 0; j < k; ++j) {
            const std::size_t c = r * k + j;
            const float s = scales[j];
            const float e = p[c] - y[c];
            // Pseudo-Huber factor f = s / sqrt(s^2 + e^2): s = 3, e = 4 give f = 0.6, gradient
            // 2.4, hessian 0.6; at s = 0 and e = 0 the 0/0 is replaced by 1.
            const float h = std::hypot(s, e);
            const float f = h > 0.0f ? s / h : 1.0f;
            if (!w) {
              o[c] = GradPair{e * f, f};
            } else if ((*w)[r] == 0.0f) {
              o[c] = GradPair{0.0f, 0.0f};
            } else {
              const float wr = (*w)[r];
              o[c] = GradPair{e * wr * f, wr * f};
            }
          }
        }
      });
}

std::vector<float> AbsoluteError::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t k = n_outputs_;
  const std::span<const float> labels = labels_or_empty(info);
  // Only whole rows of k labels are used, here and in the gradient call below.
  const std::size_t rows = labels.size() / k;
  double total = static_cast<double>(rows);
  if (info.weights) {
    total = 0.0;
    for (float w : *info.weights) total += static_cast<double>(w);
    total = std::fabs(total);
  }
  // With neither labels nor weights rows is 0, so every output starts at 0.
  if (total < SCALE_WEIGHT_FLOOR) return std::vector<float>(k, 0.0f);
  std::vector<float> means(k);
  for (std::size_t j = 0; j < k; ++j) {
    means[j] = static_cast<float>(column_mean(labels, info.weights, j, k));
  }
  std::vector<float> margins(checked_cells(rows, k));
  // Every row gets the same margins, the column means, so the gradient is taken at that common
  // start.
  for (std::size_t r = 0; r < rows; ++r) std::copy(means.begin(), means.end(), &margins[r * k]);
  std::vector<GradPair> pairs(margins.size());
  // The gradient recomputes its scales from these residuals, and fit_stump turns the summed pairs
  // into one Newton step per output.
  gradient(margins, labels.first(rows * k), info.weights, pairs);
  const std::vector<float> step = fit_stump(pairs, k);
  for (std::size_t j = 0; j < k; ++j) means[j] += step[j];
  return means;
}

void AbsoluteError::validate_info(const data::MetaInfo& info) const {
  // Without labels one column is assumed, so a multi-output model is rejected even then.
  const std::size_t columns = info.labels ? info.n_targets : 1;
  if (columns != n_outputs_) {
    throw invalid_data("labels", std::to_string(columns) + " label columns but the objective models " +
                                     std::to_string(n_outputs_));
  }
}

metric::EvalMetric AbsoluteError::default_metric() const {
  return metric::EvalMetric::plain(metric::MetricKind::Mae);
}

// ---- Quantile

Quantile::Quantile(std::vector<double> levels) : levels_(std::move(levels)), levels_f32_(narrowed(levels_)) {
  // levels_f32_ is built from levels_ in the initializer list, which needs levels_ to be declared
  // first.
  VELMARIND_CHECK(!levels_.empty(), "quantile loss without levels");
}

std::string Quantile::name() const { return "reg:quantileerror"; }

std::size_t Quantile::n_outputs() const { return levels_.size(); }

void Quantile::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                        std::span<GradPair> out) const {
  const std::size_t k = levels_.size();
  const std::vector<float> scales = residual_scales(predictions, labels, weights, k, 1);
  const std::vector<float>& alpha = levels_f32_;
  rowwise_cells(
      k, 1, labels.size(), predictions, labels, weights, out,
      [&](std::size_t, std::span<const float> p, std::span<const float> y, Weights w, std::span<GradPair> o) {
        const std::size_t rows = chunk_rows(p, y.size(), 1, w, o.size(), k);
        for (std::size_t r = 0; r < rows; ++r) {
          const float wr = w ? (*w)[r] : 1.0f;
          for (std::size_t j = 0; j < k; ++j) {
            const std::size_t c = r * k + j;
            const float s = scales[j];
            // A zero-weight row, or a non-positive or NaN scale, yields an empty pair.
            if ((w && wr == 0.0f) || !(s > 0.0f)) {
              o[c] = GradPair{0.0f, 0.0f};
              continue;
            }
            const float g = (p[c] - y[r]) / (s * QUANTILE_WIDTH);
            const float t = std::tanh(g);
            // (t + 1) - 2 alpha runs from -2 alpha far below the label to 2 - 2 alpha far above;
            // at the label with alpha = 0.9 the gradient is 0.5 s (1 - 1.8) = -0.4 s.
            const float grad = (s * 0.5f) * ((t + 1.0f) - 2.0f * alpha[j]) * wr;
            // tanh(g)/g tends to 1 at g = 0, so that case avoids 0/0; at g = 10 it is about 0.1,
            // giving a hessian of 1.25 times the weight.
            const float hess = g == 0.0f ? QUANTILE_HESS_SCALE * wr
                                         : std::fmax(t / g, QUANTILE_HESS_FLOOR) * QUANTILE_HESS_SCALE * wr;
            o[c] = GradPair{grad, hess};
          }
        }
      });
}

void Quantile::pred_transform(std::span<float> values) const {
  const std::size_t k = levels_.size();
  if (k <= 1) return;
  const std::size_t rows = values.size() / k;
  for (std::size_t r = 0; r < rows; ++r) {
    float* v = values.data() + r * k;
    for (std::size_t j = 1; j < k; ++j) {
      const float x = v[j];
      std::size_t i = j;
      // Insertion sort within the row; elements move only past strictly larger ones, so equal
      // values keep their order.
      for (; i > 0 && v[i - 1] > x; --i) v[i] = v[i - 1];
      v[i] = x;
    }
  }
}

std::vector<float> Quantile::base_margins_info(const data::MetaInfo& info) const {
  const std::span<const float> labels = labels_or_empty(info);
  const std::size_t n = labels.size();
  const std::size_t k = levels_.size();
  if (n == 0) return std::vector<float>(k, std::numeric_limits<float>::quiet_NaN());
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Row indices sorted by label; ties keep row order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return labels[a] < labels[b]; });
  std::vector<float> out(k);
  if (!info.weights) {
    // Unweighted, a level maps to the 1-based position b * alpha among the sorted labels, with b =
    // n + 1; positions at or below 1 clamp to the smallest label, at or above n to the largest.
    const double b = static_cast<double>(n) + 1.0;
    for (std::size_t j = 0; j < k; ++j) {
      const double a = levels_f32_[j];
      if (1.0 / b >= a) {
        out[j] = labels[order.front()];
      } else if (static_cast<double>(n) / b <= a) {
        out[j] = labels[order.back()];
      } else {
        // Interpolates between neighbouring sorted labels: n = 4, alpha = 0.5 give b * alpha = 2.5
        // and i = 1, midway between the second and third smallest; the clamps keep i + 1 below n.
        const auto i = static_cast<std::size_t>(std::floor(b * a)) - 1;
        const float lo = labels[order[i]];
        const float diff = labels[order[i + 1]] - lo;
        out[j] = static_cast<float>(static_cast<double>(lo) +
                                    (b * a - 1.0 - static_cast<double>(i)) * static_cast<double>(diff));
      }
    }
    return out;
  }
  const std::span<const float> weights = *info.weights;
  std::vector<float> running(n);
  float sum = 0.0f;
  for (std::size_t t = 0; t < n; ++t) {
    // Running weight in label order, summed in f32; labels beyond the weights count as weight 0.
    sum += order[t] < weights.size() ? weights[order[t]] : 0.0f;
    running[t] = sum;
  }
  for (std::size_t j = 0; j < k; ++j) {
    const float target = levels_f32_[j] * sum;
    // First sorted label whose running weight reaches alpha times the total: weights 1, 1, 2 give
    // running 1, 2, 4, and alpha = 0.5 targets 2, picking the second smallest label.
    const auto it = std::lower_bound(running.begin(), running.end(), target);
    // Clamped to the last label when no running value reaches the target.
    const std::size_t pos = std::min(static_cast<std::size_t>(it - running.begin()), n - 1);
    out[j] = labels[order[pos]];
  }
  return out;
}

void Quantile::eval_transform(std::span<float> values) const { pred_transform(values); }

void Quantile::validate_info(const data::MetaInfo& info) const { require_one_label_column(info); }

metric::EvalMetric Quantile::default_metric() const { return metric::EvalMetric::quantile(Quantiles{levels_}); }

// ---- Expectile

Expectile::Expectile(std::vector<double> levels) : levels_(std::move(levels)), levels_f32_(narrowed(levels_)) {
  VELMARIND_CHECK(!levels_.empty(), "expectile loss without levels");
}

std::string Expectile::name() const { return "reg:expectileerror"; }

std::size_t Expectile::n_outputs() const { return levels_.size(); }

void Expectile::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                         std::span<GradPair> out) const {
  const std::size_t k = levels_.size();
  const std::vector<float>& alpha = levels_f32_;
  rowwise_cells(
      k, 1, labels.size(), predictions, labels, weights, out,
      [&](std::size_t, std::span<const float> p, std::span<const float> y, Weights w, std::span<GradPair> o) {
        const std::size_t rows = chunk_rows(p, y.size(), 1, w, o.size(), k);
        // Scratch for the row's level predictions, allocated once per chunk and reused across its
        // rows.
        std::vector<float> q(k);
        for (std::size_t r = 0; r < rows; ++r) {
          const float* m = p.data() + r * k;
          const float yr = y[r];
          const float wr = w ? (*w)[r] : 1.0f;
          q[0] = m[0];
          for (std::size_t j = 1; j < k; ++j) {
            q[j] = q[j - 1] + (softplus(m[j]) + EXPECTILE_STEP);
          }
          for (std::size_t j = 0; j < k; ++j) {
            float g = 0.0f;
            float h = 0.0f;
            // Margin j moves every level i >= j, so its gradient sums those levels' asymmetric
            // squared-loss terms, weighted alpha below the label and 1 - alpha above.
            for (std::size_t i = j; i < k; ++i) {
              const float e = q[i] - yr;
              const float a = e < 0.0f ? alpha[i] : 1.0f - alpha[i];
              g += wr * a * e;
              h += wr * a;
            }
            // dq_i/dm_j is 1 for the first margin and the sigmoid of m_j (the softplus derivative)
            // for the rest; the hessian scales by u^2 without a curvature term.
            const float u = j == 0 ? 1.0f : 1.0f / (1.0f + std::exp(std::fmin(-m[j], EXP_CAP)));
            o[r * k + j] = GradPair{g * u, h * (u * u)};
          }
        }
      });
}

void Expectile::pred_transform(std::span<float> values) const { cumulative_transform(values, levels_.size()); }

std::vector<float> Expectile::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t k = levels_.size();
  const std::span<const float> labels = labels_or_empty(info);
  const float mean = static_cast<float>(weighted_label_mean(info));
  std::vector<GradPair> pairs(checked_cells(labels.size(), k));
  for (std::size_t r = 0; r < labels.size(); ++r) {
    // Rows past the weights count as weight 0.
    const float w = info.weights ? (r < info.weights->size() ? (*info.weights)[r] : 0.0f) : 1.0f;
    const float e = mean - labels[r];
    for (std::size_t j = 0; j < k; ++j) {
      const float a = e < 0.0f ? levels_f32_[j] : 1.0f - levels_f32_[j];
      // Pairs are taken with respect to the levels themselves, so fit_stump gives a step in output
      // units.
      pairs[r * k + j] = GradPair{e * a * w, a * w};
    }
  }
  std::vector<float> v = fit_stump(pairs, k);
  for (float& x : v) x += mean;
  // A running max makes the levels non-decreasing before the inverse, whose gap floor then keeps
  // increments positive.
  for (std::size_t j = 1; j < k; ++j) v[j] = std::max(v[j], v[j - 1]);
  inverse_cumulative_transform(v);
  return v;
}

void Expectile::eval_transform(std::span<float> values) const { pred_transform(values); }

// Treats the whole span as one row, unlike margins_to_probs, which works row by row on k values.
void Expectile::probs_to_margins(std::span<float> values) const { inverse_cumulative_transform(values); }

void Expectile::margins_to_probs(std::span<float> values) const { pred_transform(values); }

void Expectile::validate_info(const data::MetaInfo& info) const { require_one_label_column(info); }

metric::EvalMetric Expectile::default_metric() const { return metric::EvalMetric::expectile(Expectiles{levels_}); }

}  // namespace velmarind::objective

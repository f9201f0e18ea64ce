/*
 * Scores predictions cell by cell for the pointwise metrics. Each eval_cells checks that labels
 * and weights line up with the predictions, then reduces the cells to a weighted sum and a total
 * weight. That reduction runs either through a SIMD kernel or through the f32_sum loop here, and
 * the result is the mean or its square root. CellMetric::eval gives one weight per cell, while
 * eval_info gives one weight per row, shared by that row's n_targets cells; eval_grouped ignores
 * the group info.
 */
#include "metric/elementwise.h"

#include <cmath>
#include <limits>

#include "error/error.h"
#include "simd/sums.h"

namespace velmarind::metric {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Whether the cells can be read: labels as long as the predictions and
// weights that cover exactly the cells.
bool cells_readable(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights* weights) noexcept {
  if (labels.size() != preds.size()) return false;
  if (weights) {
    // The weights cover the cells when their count times cells_per_weight equals the prediction
    // count; for example, 4 weights at 3 cells each cover 12 cells. A product that overflows is
    // rejected rather than wrapped.
    std::size_t covered = 0;
    if (__builtin_mul_overflow(weights->weights.size(), weights->cells_per_weight, &covered) ||
        covered != preds.size()) {
      return false;
    }
  }
  return true;
}

// A total weight of zero, from empty input or all-zero weights, gives 0 instead of a division by
// zero.
double mean(const Sums& s) noexcept { return s.weight > 0.0 ? s.sum / s.weight : 0.0; }

double root_mean(const Sums& s) noexcept { return s.weight > 0.0 ? std::sqrt(s.sum / s.weight) : 0.0; }

// Sum of f32 terms: each term weighted in f32, then widened and added.
template <class Term>
Sums f32_sum(std::span<const float> preds, std::span<const float> labels, const CellWeights* weights,
             Term term) noexcept {
  Sums out;
  const std::size_t n = preds.size();
  if (weights) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t per = weights->cells_per_weight;
      // Cell i uses weight i / per, so with 3 cells per row cell 7 takes weight 2. When per is 1
      // the division is skipped.
      const float w = weights->weights[per == 1 ? i : i / per];
      // The weight multiplies the term in f32 before widening, so each product carries f32
      // rounding.
      out.sum += static_cast<double>(w * term(preds[i], labels[i]));
      out.weight += static_cast<double>(w);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) out.sum += static_cast<double>(term(preds[i], labels[i]));
    // Without weights every cell counts as 1, so the total weight is the cell count.
    out.weight = static_cast<double>(n);
  }
  return out;
}

}  // namespace

double CellMetric::eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const {
  if (!weights) return eval_cells(preds, labels, nullptr);
  // Plain arrays carry one weight per cell.
  const CellWeights view{*weights, 1};
  return eval_cells(preds, labels, &view);
}

double CellMetric::eval_grouped(std::span<const float> preds, std::span<const float> labels, Weights weights,
                                const data::GroupInfo*) const {
  return eval(preds, labels, weights);
}

double CellMetric::eval_info(std::span<const float> preds, const data::MetaInfo& info) const {
  try {
    info.check_layout();
  } catch (const VelmarindError&) {
    return NaN;
  }
  const std::size_t columns = info.labels ? info.n_targets : 1;
  if (columns > 1) {
    std::size_t cells = 0;
    // With several targets the label matrix must hold exactly n_rows times n_targets values. The
    // prediction length is then checked against it in eval_cells.
    if (__builtin_mul_overflow(info.n_rows, columns, &cells) || cells != info.labels->size()) {
      return NaN;
    }
  }
  const std::span<const float> labels = info.labels.value_or(std::span<const float>{});
  if (!info.weights) return eval_cells(preds, labels, nullptr);
  // Each row weight spans that row's columns cells.
  const CellWeights view{*info.weights, columns};
  return eval_cells(preds, labels, &view);
}

double Rmse::eval_cells(std::span<const float> preds, std::span<const float> labels,
                        const CellWeights* weights) const {
  if (!cells_readable(preds, labels, weights)) return NaN;
  return root_mean(
      simd::distance_sum(simd::Distance::Squared, preds, labels, sums::kernel_weights(weights), 0, preds.size()));
}

double Rmsle::eval_cells(std::span<const float> preds, std::span<const float> labels,
                         const CellWeights* weights) const {
  if (!cells_readable(preds, labels, weights)) return NaN;
  return root_mean(f32_sum(preds, labels, weights, [](float p, float y) {
    // The logs and their difference are computed in f32 before the sum widens them.
    const float d = std::log1p(y) - std::log1p(p);
    return d * d;
  }));
}

double Mae::eval_cells(std::span<const float> preds, std::span<const float> labels,
                       const CellWeights* weights) const {
  if (!cells_readable(preds, labels, weights)) return NaN;
  return mean(
      simd::distance_sum(simd::Distance::Absolute, preds, labels, sums::kernel_weights(weights), 0, preds.size()));
}

double Mape::eval_cells(std::span<const float> preds, std::span<const float> labels,
                        const CellWeights* weights) const {
  if (!cells_readable(preds, labels, weights)) return NaN;
  return mean(f32_sum(preds, labels, weights, [](float p, float y) { return std::fabs((y - p) / y); }));
}

double PseudoHuberError::eval_cells(std::span<const float> preds, std::span<const float> labels,
                                    const CellWeights* weights) const {
  if (!cells_readable(preds, labels, weights)) return NaN;
  const float delta = slope_;
  const float delta2 = delta * delta;
  return mean(f32_sum(preds, labels, weights, [delta, delta2](float p, float y) {
    // Computes delta² (sqrt(1 + r²) - 1) with the residual scaled by delta. Near zero this behaves
    // like half the squared residual, and far away like delta times the absolute residual. With
    // delta 1 and residual 1, the term is about 0.414.
    const float r = (y - p) / delta;
    return delta2 * (std::sqrt(r * r + 1.0f) - 1.0f);
  }));
}

double LogLoss::eval_cells(std::span<const float> preds, std::span<const float> labels,
                           const CellWeights* weights) const {
  if (!cells_readable(preds, labels, weights)) return NaN;
  return mean(
      simd::weighted_sum(sums::LogLossTerm{}, preds, labels, sums::kernel_weights(weights), 0, preds.size()));
}

double ErrorRate::eval_cells(std::span<const float> preds, std::span<const float> labels,
                             const CellWeights* weights) const {
  if (!cells_readable(preds, labels, weights)) return NaN;
  return mean(simd::classification_error_sum(preds, labels, sums::kernel_weights(weights), 0, preds.size()));
}

double PoissonNLogLik::eval_cells(std::span<const float> preds, std::span<const float> labels,
                                  const CellWeights* weights) const {
  if (!cells_readable(preds, labels, weights)) return NaN;
  return mean(simd::positive_nloglik(simd::PositiveFamily::Poisson, preds, labels, sums::kernel_weights(weights), 0,
                                     preds.size()));
}

double GammaNLogLik::eval_cells(std::span<const float> preds, std::span<const float> labels,
                                const CellWeights* weights) const {
  if (!cells_readable(preds, labels, weights)) return NaN;
  return mean(simd::positive_nloglik(simd::PositiveFamily::Gamma, preds, labels, sums::kernel_weights(weights), 0,
                                     preds.size()));
}

double TweedieNLogLik::eval_cells(std::span<const float> preds, std::span<const float> labels,
                                  const CellWeights* weights) const {
  if (!cells_readable(preds, labels, weights)) return NaN;
  return mean(simd::tweedie_nloglik(preds, labels, sums::kernel_weights(weights), rho_, 0, preds.size()));
}

}  // namespace velmarind::metric

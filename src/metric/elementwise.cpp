#include "metric/elementwise.h"

#include <cmath>
#include <limits>

#include "error/error.h"

namespace velmarind::metric {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Whether the cells can be read: labels as long as the predictions and
// weights that cover exactly the cells.
bool cells_readable(std::span<const float> preds, std::span<const float> labels,
                    const CellWeights* weights) noexcept {
  if (labels.size() != preds.size()) return false;
  if (weights) {
    std::size_t covered = 0;
    if (__builtin_mul_overflow(weights->weights.size(), weights->cells_per_weight, &covered) ||
        covered != preds.size()) {
      return false;
    }
  }
  return true;
}

double mean(const Sums& s) noexcept { return s.weight > 0.0 ? s.sum / s.weight : 0.0; }

double root_mean(const Sums& s) noexcept {
  return s.weight > 0.0 ? std::sqrt(s.sum / s.weight) : 0.0;
}

bool all_finite(std::span<const float> preds, std::size_t i) noexcept {
  return std::isfinite(preds[i]) && std::isfinite(preds[i + 1]) && std::isfinite(preds[i + 2]) &&
         std::isfinite(preds[i + 3]);
}

// The four-lane sum of an f64 term: `group_term(p, y)` is the term of the
// lanes, `accept(i)` whether the group at cell i takes the lanes, and
// `scalar(start, end)` the scalar sum.
template <class GroupTerm, class Accept, class Scalar>
Sums cell_lane_sum(std::span<const float> preds, std::span<const float> labels,
                   const CellWeights* weights, GroupTerm group_term, Accept accept,
                   Scalar scalar) {
  return sums::lane_sum(
      preds.size(), weights != nullptr, [weights](std::size_t i) { return weights->at(i); },
      [&](std::size_t i, double* t) {
        if (!accept(i)) return false;
        for (std::size_t l = 0; l < 4; ++l) t[l] = group_term(preds[i + l], labels[i + l]);
        return true;
      },
      scalar);
}

auto always(std::size_t) noexcept { return true; }

// Sum of f32 terms: each term weighted in f32, then widened and added.
template <class Term>
Sums f32_sum(std::span<const float> preds, std::span<const float> labels,
             const CellWeights* weights, Term term) noexcept {
  Sums out;
  const std::size_t n = preds.size();
  if (weights) {
    for (std::size_t i = 0; i < n; ++i) {
      const float w = weights->at(i);
      out.sum += static_cast<double>(w * term(preds[i], labels[i]));
      out.weight += static_cast<double>(w);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) out.sum += static_cast<double>(term(preds[i], labels[i]));
    out.weight = static_cast<double>(n);
  }
  return out;
}

}  // namespace

double CellMetric::eval(std::span<const float> preds, std::span<const float> labels,
                        Weights weights) const {
  if (!weights) return eval_cells(preds, labels, nullptr);
  const CellWeights view{*weights, 1};
  return eval_cells(preds, labels, &view);
}

double CellMetric::eval_grouped(std::span<const float> preds, std::span<const float> labels,
                                Weights weights, const data::GroupInfo*) const {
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
    if (__builtin_mul_overflow(info.n_rows, columns, &cells) || cells != info.labels->size()) {
      return NaN;
    }
  }
  const std::span<const float> labels = info.labels.value_or(std::span<const float>{});
  if (!info.weights) return eval_cells(preds, labels, nullptr);
  const CellWeights view{*info.weights, columns};
  return eval_cells(preds, labels, &view);
}

double Rmse::eval_cells(std::span<const float> preds, std::span<const float> labels,
                        const CellWeights* weights) const {
  if (!cells_readable(preds, labels, weights)) return NaN;
  const simd::DistanceSum term{simd::Distance::Squared};
  const simd::WeightView view = sums::kernel_weights(weights);
  auto scalar = [&](std::size_t start, std::size_t end) {
    return simd::scalar::distance_sum(simd::Distance::Squared, preds, labels, view, start, end);
  };
  return root_mean(cell_lane_sum(preds, labels, weights, term, always, scalar));
}

double Rmsle::eval_cells(std::span<const float> preds, std::span<const float> labels,
                         const CellWeights* weights) const {
  if (!cells_readable(preds, labels, weights)) return NaN;
  return root_mean(f32_sum(preds, labels, weights, [](float p, float y) {
    const float d = std::log1p(y) - std::log1p(p);
    return d * d;
  }));
}

double Mae::eval_cells(std::span<const float> preds, std::span<const float> labels,
                       const CellWeights* weights) const {
  if (!cells_readable(preds, labels, weights)) return NaN;
  const simd::DistanceSum term{simd::Distance::Absolute};
  const simd::WeightView view = sums::kernel_weights(weights);
  auto scalar = [&](std::size_t start, std::size_t end) {
    return simd::scalar::distance_sum(simd::Distance::Absolute, preds, labels, view, start, end);
  };
  return mean(cell_lane_sum(preds, labels, weights, term, always, scalar));
}

double Mape::eval_cells(std::span<const float> preds, std::span<const float> labels,
                        const CellWeights* weights) const {
  if (!cells_readable(preds, labels, weights)) return NaN;
  return mean(f32_sum(preds, labels, weights,
                      [](float p, float y) { return std::fabs((y - p) / y); }));
}

double PseudoHuberError::eval_cells(std::span<const float> preds, std::span<const float> labels,
                                    const CellWeights* weights) const {
  if (!cells_readable(preds, labels, weights)) return NaN;
  const float delta = slope_;
  const float delta2 = delta * delta;
  return mean(f32_sum(preds, labels, weights, [delta, delta2](float p, float y) {
    const float r = (y - p) / delta;
    return delta2 * (std::sqrt(r * r + 1.0f) - 1.0f);
  }));
}

double LogLoss::eval_cells(std::span<const float> preds, std::span<const float> labels,
                           const CellWeights* weights) const {
  if (!cells_readable(preds, labels, weights)) return NaN;
  // Lanes see finite predictions only, so every logarithm argument is a
  // finite value of at least the floor.
  auto term = [](float p, float y) {
    return sums::log_loss_term(p, y, [](double x) { return sums::lanes::log(x); });
  };
  auto accept = [&](std::size_t i) { return all_finite(preds, i); };
  const simd::WeightView view = sums::kernel_weights(weights);
  auto scalar = [&](std::size_t start, std::size_t end) {
    return simd::scalar::weighted_sum(sums::LogLossTerm{}, preds, labels, view, start, end);
  };
  return mean(cell_lane_sum(preds, labels, weights, term, accept, scalar));
}

double ErrorRate::eval_cells(std::span<const float> preds, std::span<const float> labels,
                             const CellWeights* weights) const {
  if (!cells_readable(preds, labels, weights)) return NaN;
  const simd::WeightView view = sums::kernel_weights(weights);
  auto scalar = [&](std::size_t start, std::size_t end) {
    return simd::scalar::classification_error_sum(preds, labels, view, start, end);
  };
  return mean(
      cell_lane_sum(preds, labels, weights, simd::ClassificationError{}, always, scalar));
}

namespace {

double likelihood_eval(simd::PositiveFamily family, std::span<const float> preds,
                       std::span<const float> labels, const CellWeights* weights) {
  if (!cells_readable(preds, labels, weights)) return NaN;
  auto term = [family](float p, float y) {
    const double h = sums::floored_mean(p);
    const double yd = static_cast<double>(y);
    const double ln_h = sums::lanes::log(h);
    return family == simd::PositiveFamily::Poisson ? h - yd * ln_h : ln_h + yd / h;
  };
  auto accept = [&](std::size_t i) { return all_finite(preds, i); };
  const simd::WeightView view = sums::kernel_weights(weights);
  auto scalar = [&](std::size_t start, std::size_t end) {
    return simd::scalar::positive_nloglik(family, preds, labels, view, start, end);
  };
  return mean(cell_lane_sum(preds, labels, weights, term, accept, scalar));
}

}  // namespace

double PoissonNLogLik::eval_cells(std::span<const float> preds, std::span<const float> labels,
                                  const CellWeights* weights) const {
  return likelihood_eval(simd::PositiveFamily::Poisson, preds, labels, weights);
}

double GammaNLogLik::eval_cells(std::span<const float> preds, std::span<const float> labels,
                                const CellWeights* weights) const {
  return likelihood_eval(simd::PositiveFamily::Gamma, preds, labels, weights);
}

double TweedieNLogLik::eval_cells(std::span<const float> preds, std::span<const float> labels,
                                  const CellWeights* weights) const {
  if (!cells_readable(preds, labels, weights)) return NaN;
  const double rho = rho_;
  const simd::WeightView view = sums::kernel_weights(weights);
  auto scalar = [&](std::size_t start, std::size_t end) {
    return simd::scalar::tweedie_nloglik(preds, labels, view, rho, start, end);
  };
  // The lanes take the powers as exp(k ln h), which stays in range for
  // 1 < rho < 2 and finite predictions.
  const bool lanes = std::isfinite(rho) && rho > 1.0 && rho < 2.0;
  if (!lanes) return mean(scalar(std::size_t{0}, preds.size()));
  auto term = [rho](float p, float y) {
    const double ln_h = sums::lanes::log(sums::floored_mean(p));
    const double a = sums::lanes::exp((2.0 - rho) * ln_h) / (2.0 - rho);
    const double b = static_cast<double>(y) * sums::lanes::exp((1.0 - rho) * ln_h) / (1.0 - rho);
    return a - b;
  };
  auto accept = [&](std::size_t i) { return all_finite(preds, i); };
  return mean(cell_lane_sum(preds, labels, weights, term, accept, scalar));
}

}  // namespace velmarind::metric

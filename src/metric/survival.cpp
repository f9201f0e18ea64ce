/*
 * Computes three survival metrics. The Cox negative partial log-likelihood walks the rows in
 * `order` with a risk sum that shrinks as it goes. The AFT negative log-likelihood and the
 * interval accuracy each hand `interval_mean` a per-row score. Their `eval` wraps plain labels in
 * a meta view without bounds, so each label serves as both ends of its interval. `validate_info`
 * checks that bounds or labels exist before scoring.
 */
#include "metric/survival.h"

#include <cmath>
#include <string>
#include <vector>

#include "error/error.h"
#include "objective/survival.h"

namespace velmarind::metric {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double SQRT_2PI = 2.5066282746310002;
// The floor on a row's likelihood, so that one row scores at most -ln(1e-12), about 27.63.
constexpr double LIKELIHOOD_FLOOR = 1e-12;

// The meta view `eval` scores through: the labels, the given weights as row
// weights, no bounds, no groups.
data::MetaInfo label_view(std::span<const float> labels, Weights weights) {
  data::MetaInfo info;
  info.n_rows = labels.size();
  info.n_targets = 1;
  info.labels = labels;
  info.weights = weights;
  return info;
}

void require_intervals(std::string_view metric_name, const data::MetaInfo& info) {
  if (info.n_rows == 0) return;
  // When both bounds are present, only their order is checked and labels are not needed; with only
  // one bound, the labels must serve instead.
  if (info.label_lower_bound && info.label_upper_bound) {
    objective::check_bound_order(info);
    return;
  }
  if (info.labels && !info.labels->empty()) return;
  throw invalid_data("label_bounds",
                     "missing; metric `" + std::string(metric_name) + "` needs label bounds or labels");
}

// The distribution function of the error distribution at a standard score.
double standard_cdf(objective::AftDistribution distribution, double z) noexcept {
  switch (distribution) {
    case objective::AftDistribution::Normal: return objective::aft::Normal::cdf(z);
    case objective::AftDistribution::Logistic: {
      const double w = std::exp(z);
      // exp(z) overflows for large z, and inf / inf would give NaN, so the limit 1 is returned
      // instead.
      return w == INF ? 1.0 : w / (1.0 + w);
    }
    case objective::AftDistribution::Extreme: break;
  }
  return 1.0 - std::exp(-std::exp(z));
}

}  // namespace

// ---- CoxNLogLik

double CoxNLogLik::eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const {
  const std::size_t n = labels.size();
  // The weights are only size-checked; they take no part in the sums.
  if (preds.size() != n || (weights && weights->size() != n)) return NaN;
  const std::vector<std::size_t> order = objective::abs_label_order(labels);
  // risk starts as the sum of every prediction and loses a block of tied |label| rows only after
  // the last of them, so tied events share one risk sum. For example, labels [2, -3, 3] and preds
  // [1, 2, 4] visited in that order: the event at 2 adds ln(1/7) and risk drops to 6, then the tie
  // of -3 with 3 keeps risk at 6, so the event at 3 adds ln(4/6).
  double risk = 0.0;
  for (float p : preds) risk += static_cast<double>(p);
  double block = 0.0;
  double loglik = 0.0;
  double events = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    const float y = labels[i];
    const float p = preds[i];
    if (y > 0.0f) {
      loglik += static_cast<double>(std::log(p)) - std::log(risk);
      events += 1.0;
    }
    block += static_cast<double>(p);
    if (k + 1 == n) {
      risk -= block;
    } else if (std::fabs(y) < std::fabs(labels[order[k + 1]])) {
      risk -= block;
      block = 0.0;
    }
  }
  // events counts rows without weights; with no events this is 0 / 0, which gives NaN.
  return -loglik / events;
}

// ---- AftNLogLik

double AftNLogLik::row_score(double lower, double upper, double prediction) const noexcept {
  const double sigma = static_cast<double>(scale_);
  double likelihood = 0.0;
  // Equal bounds mean an exact time, scored by the density of log time, f(z) / (sigma x time).
  // Otherwise the score is the interval's probability, taking an infinite upper bound as CDF 1 and
  // a lower bound at or below 0 as CDF 0.
  if (lower == upper) {
    const double z = (std::log(lower) - prediction) / sigma;
    switch (distribution_) {
      case objective::AftDistribution::Normal:
        likelihood = std::exp(-(z * z) / 2.0) / SQRT_2PI / (sigma * lower);
        break;
      case objective::AftDistribution::Logistic: {
        const double w = std::exp(z);
        // If w or w squared overflows, the density takes its limit 0 instead of inf / inf.
        likelihood = (w == INF || w * w == INF) ? 0.0 : (w / ((1.0 + w) * (1.0 + w))) / (sigma * lower);
        break;
      }
      case objective::AftDistribution::Extreme: {
        const double w = std::exp(z);
        likelihood = w == INF ? 0.0 : (w * std::exp(-w)) / (sigma * lower);
        break;
      }
    }
  } else {
    const double cdf_upper =
        std::isinf(upper) ? 1.0 : standard_cdf(distribution_, (std::log(upper) - prediction) / sigma);
    const double cdf_lower =
        lower <= 0.0 ? 0.0 : standard_cdf(distribution_, (std::log(lower) - prediction) / sigma);
    likelihood = cdf_upper - cdf_lower;
  }
  return -std::log(std::fmax(likelihood, LIKELIHOOD_FLOOR));
}

double AftNLogLik::eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const {
  // With labels only, every row has lower == upper and takes the exact-time branch of row_score.
  return eval_info(preds, label_view(labels, weights));
}

double AftNLogLik::eval_info(std::span<const float> preds, const data::MetaInfo& info) const {
  return interval_mean(preds, info, [this](double lower, double upper, double prediction) {
    return row_score(lower, upper, prediction);
  });
}

void AftNLogLik::validate_info(const data::MetaInfo& info) const { require_intervals(name(), info); }

// ---- IntervalRegressionAccuracy

double IntervalRegressionAccuracy::eval(std::span<const float> preds, std::span<const float> labels,
                                        Weights weights) const {
  return eval_info(preds, label_view(labels, weights));
}

double IntervalRegressionAccuracy::eval_info(std::span<const float> preds, const data::MetaInfo& info) const {
  return interval_mean(preds, info, [](double lower, double upper, double prediction) {
    // The bounds are inclusive: prediction 0 gives t = 1, which lies inside [0.5, 2]. Through
    // `eval`, both bounds are the label, so only an exact match counts.
    const double t = std::exp(prediction);
    return lower <= t && t <= upper ? 1.0 : 0.0;
  });
}

void IntervalRegressionAccuracy::validate_info(const data::MetaInfo& info) const {
  require_intervals(name(), info);
}

}  // namespace velmarind::metric

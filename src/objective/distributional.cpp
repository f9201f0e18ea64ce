/*
 * Computes the per-row gradient and hessian pairs of the distributional objectives, converts
 * between margins and distribution parameters, and estimates starting margins from the labels. For
 * each row, `gradient` builds a `Dist` from the margins with `dist_from_margins`, takes the
 * derivatives of -ln p(y) from `row_terms`, and picks the hessian from them or from `information`
 * according to the gradient kind. Intercepts come from weighted moments, a Newton solve for the
 * gamma shape and a bisection for the negative-binomial size. `split_gradient` picks one of the
 * two interleaved parameters per round for trees that grow one output each.
 */
#include "objective/distributional.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "objective/dist.h"
#include "objective/driver.h"
#include "objective/math_functions.h"
#include "rng/rng.h"

namespace velmarind::objective {

namespace {

using mathfn::digamma_minus_log;
using mathfn::trigamma_minus_recip;

constexpr double QNAN = std::numeric_limits<double>::quiet_NaN();
// The smallest mean the negative-binomial intercept works from: e^-30.
constexpr double MIN_NB_MEAN = 9.357622968840175e-14;
constexpr int GAMMA_NEWTON_STEPS = 100;
constexpr int SIZE_BISECTION_STEPS = 200;

// NaN also takes the floor, because NaN >= x is false; the natural gradient divides by this value,
// so it never divides by zero or a negative value.
double floored(double h) noexcept { return h >= DIST_HESSIAN_FLOOR ? h : DIST_HESSIAN_FLOOR; }

// Puts a margin into the same [-30, 30] range that `exp_margin` uses; NaN is returned as it came.
double clamp_margin(double v) noexcept {
  if (std::isnan(v)) return v;
  return std::clamp(v, -MARGIN_LIMIT, MARGIN_LIMIT);
}

// lambda - 1 - ln lambda, by the series of the shape gap near 1.
double gap_of_ratio(double lambda) noexcept {
  // Near lambda = 1, both lambda - 1 and ln lambda are small and the direct difference loses
  // precision, so the series is used on [0.5, 2].
  if (lambda >= 0.5 && lambda <= 2.0) return mathfn::shape_gap(1.0, lambda).g;
  return (lambda - 1.0) - std::log(lambda);
}

// Only these two families keep their first margin as the mean itself; every other parameter is
// e^margin.
bool mean_kept(DistFamily f) noexcept { return f == DistFamily::Normal || f == DistFamily::LogNormal; }

// The gradient of -ln p(y) in the margins and the observed second
// derivatives, for one row.
struct RowTerms {
  // g1 and h1 belong to the first margin, g2 and h2 to the second; for poisson the second pair is
  // always 0.
  double g1;
  double g2;
  double h1;
  double h2;
};

RowTerms row_terms(const Dist& d, double y) noexcept {
  switch (d.family) {
    case DistFamily::Normal:
    case DistFamily::LogNormal: {
      const double mu = d.p1;
      const double sigma = d.p2;
      // The log-normal works on ln y with the same formulas; a label <= 0 gives a non-finite ln y,
      // which `validate_info` rejects.
      const double v = d.family == DistFamily::Normal ? y : std::log(y);
      const double z = (v - mu) / sigma;
      // Example: y = 3, mu = 1, sigma = 2 gives z = 1 and terms (-0.5, 0, 0.25, 2).
      return {-z / sigma, 1.0 - z * z, 1.0 / (sigma * sigma), 2.0 * (z * z)};
    }
    case DistFamily::Gamma: {
      const double m = d.p1;
      const double k = d.p2;
      // Example: y = 2m gives lambda = 2, so g1 = -k and h1 = 2k.
      const double lambda = y / m;
      const double g2 = k * (digamma_minus_log(k) + gap_of_ratio(lambda));
      return {k * (1.0 - lambda), g2, k * lambda, g2 + k * k * trigamma_minus_recip(k)};
    }
    case DistFamily::Poisson: {
      const double lambda = d.p1;
      // Derivatives of lambda - y ln lambda in ln lambda; lambda = 3, y = 5 gives (-2, 0, 3, 0).
      return {lambda - y, 0.0, lambda, 0.0};
    }
    case DistFamily::NegativeBinomial: {
      const double mu = d.p1;
      const double r = d.p2;
      const double g2 = -r * mathfn::nb_size_score(mu, r, y);
      const double rm2 = (r + mu) * (r + mu);
      const double h2 =
          g2 -
          r * r * ((mu - y) * (mu - y) / ((r + y) * rm2) + trigamma_minus_recip(r + y) - trigamma_minus_recip(r));
      // Example: mu = 2, r = 2, y = 4 gives g1 = 2 * (-2) / 4 = -1 and h1 = 2 * 2 * 6 / 16 = 1.5.
      return {r * (mu - y) / (r + mu), g2, r * mu * (r + y) / rm2, h2};
    }
  }
  // A family value outside the switch yields all-NaN terms.
  return {QNAN, QNAN, QNAN, QNAN};
}

// The terms are computed in double and narrowed to f32 only here.
GradPair pair_of(double g, double h) noexcept { return GradPair{static_cast<float>(g), static_cast<float>(h)}; }

// Every whole row of `values` (k per row) mapped by `first` (the mean of
// the normal and log-normal families) and `other`.
template <class First, class Other>
void map_rows(std::span<float> values, std::size_t k, bool keep_first, First first, Other other) {
  // A trailing partial row (size not a multiple of k) is left untouched.
  const std::size_t rows = values.size() / k;
  for (std::size_t i = 0; i < rows; ++i) {
    float* row = values.data() + i * k;
    row[0] = keep_first ? row[0] : first(row[0]);
    for (std::size_t j = 1; j < k; ++j) row[j] = other(row[j]);
  }
}

float exp_param(float v) noexcept { return static_cast<float>(exp_margin(v)); }

// The negated test also catches NaN, so zero, negatives and NaN all map to NaN instead of -inf or
// a NaN from log.
float log_param(float v) noexcept {
  if (!(v > 0.0f)) return std::numeric_limits<float>::quiet_NaN();
  return std::log(v);
}

// The weighted mean and variance of v(y) over the first n rows.
struct Moments {
  double mean;
  double var;
};

template <class Value>
Moments weighted_moments(std::span<const float> labels, const float* weights, double total, Value value) {
  double sum = 0.0;
  // A null weight pointer weighs each row 1. The mean comes first, then a second pass sums the
  // squared deviations; the variance divides by `total`, not by total - 1.
  for (std::size_t i = 0; i < labels.size(); ++i) sum = sum + (weights ? weights[i] : 1.0) * value(labels[i]);
  const double mean = sum / total;
  double dev = 0.0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const double d = value(labels[i]) - mean;
    dev = dev + (weights ? weights[i] : 1.0) * (d * d);
  }
  return {mean, dev / total};
}

// The maximum-likelihood log shape of a gamma sample with
// s = ln(mean) - mean(ln y) > 0: Newton's method on ln k for
// ln k - psi(k) = s.
double gamma_log_shape(double s) noexcept {
  // s <= 0, e.g. all labels equal, has no finite maximum, so the largest log shape is returned.
  if (s <= 0.0) return MARGIN_LIMIT;
  // A closed-form start: s = 0.5 gives (2.5 + sqrt(18.25)) / 6, about 1.129.
  double k = (3.0 - s + std::sqrt((s - 3.0) * (s - 3.0) + 24.0 * s)) / (12.0 * s);
  double next = k;
  for (int i = 0; i < GAMMA_NEWTON_STEPS; ++i) {
    // A Newton step taken in ln k; `exp_margin` keeps the new k within [e^-30, e^30].
    const double t = std::log(k) - (-digamma_minus_log(k) - s) / (-k * trigamma_minus_recip(k));
    next = exp_margin(t);
    // Stops once the relative change is under 1e-14; otherwise the last of the 100 iterates is
    // used.
    if (std::fabs(next / k - 1.0) < 1e-14) break;
    k = next;
  }
  return std::log(next);
}

// The maximum-likelihood log size of a negative binomial of mean mu,
// found by bisection of the size score on [-30, 30].
double nb_log_size(std::span<const float> labels, const float* weights, double mu) noexcept {
  const auto score = [&](double r) {
    double s = 0.0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      s = s + (weights ? weights[i] : 1.0) * mathfn::nb_size_score(mu, r, labels[i]);
    }
    return s;
  };
  // A score still >= 0 at size e^30 returns the top end, and one <= 0 at e^-30 returns the bottom;
  // in between, the bisection keeps the score positive at e^lo and not positive at e^hi.
  if (score(std::exp(MARGIN_LIMIT)) >= 0.0) return MARGIN_LIMIT;
  if (score(std::exp(-MARGIN_LIMIT)) <= 0.0) return -MARGIN_LIMIT;
  double lo = -MARGIN_LIMIT;
  double hi = MARGIN_LIMIT;
  // The bracket starts 60 wide, so 46 halvings bring it under 1e-12, well before the 200-step cap.
  for (int i = 0; i < SIZE_BISECTION_STEPS && hi - lo >= 1e-12; ++i) {
    const double mid = (lo + hi) / 2.0;
    if (score(std::exp(mid)) > 0.0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return (lo + hi) / 2.0;
}

}  // namespace

std::string DistLoss::name() const { return std::string(objective_name(family_)); }

std::size_t DistLoss::n_outputs() const { return family_width(family_); }

void DistLoss::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                        std::span<GradPair> out) const {
  const std::size_t k = n_outputs();
  const DistFamily family = family_;
  const DistGradient kind = gradient_;
  rowwise_cells(k, 1, labels.size(), predictions, labels, weights, out,
                [k, family, kind](std::size_t, std::span<const float> preds, std::span<const float> ys, Weights w,
                                  std::span<GradPair> pairs) {
                  // Only the rows that the predictions, the output pairs, the labels and any
                  // weights all cover are processed.
                  std::size_t rows = std::min({preds.size() / k, pairs.size() / k, ys.size()});
                  if (w) rows = std::min(rows, w->size());
                  for (std::size_t i = 0; i < rows; ++i) {
                    GradPair* row = pairs.data() + i * k;
                    const double weight = w ? (*w)[i] : 1.0;
                    // Zero-weight rows get (0, 0) rather than a floored hessian.
                    if (weight == 0.0) {
                      std::fill(row, row + k, GradPair{0.0f, 0.0f});
                      continue;
                    }
                    // For poisson (k = 1) the second slot is 0 and is not read, because the span
                    // has length 1.
                    const std::array<double, 2> theta = {preds[i * k], k == 2 ? preds[i * k + 1] : 0.0};
                    // The parameters once per row; the information reads them
                    // as `fisher` would from the margins.
                    const Dist d = dist_from_margins(family, std::span<const double>(theta.data(), k));
                    const RowTerms t = row_terms(d, ys[i]);
                    // Natural: the gradient is divided by the floored Fisher information and the
                    // hessian is just the weight.
                    if (kind == DistGradient::Natural) {
                      const auto [i1, i2] = information(d);
                      row[0] = pair_of(t.g1 / floored(i1) * weight, weight);
                      if (k == 2) row[1] = pair_of(t.g2 / floored(i2) * weight, weight);
                      continue;
                    }
                    double h1 = t.h1;
                    double h2 = t.h2;
                    // Fisher replaces the observed second derivatives with the information; the
                    // hessian kind keeps those from `row_terms`. Both are floored before
                    // weighting.
                    if (kind == DistGradient::Fisher) {
                      const auto info = information(d);
                      h1 = info.first;
                      h2 = info.second;
                    }
                    row[0] = pair_of(t.g1 * weight, floored(h1) * weight);
                    if (k == 2) row[1] = pair_of(t.g2 * weight, floored(h2) * weight);
                  }
                });
}

void DistLoss::pred_transform(std::span<float> values) const {
  // Every parameter except the kept mean becomes e^(clamped margin); `eval_transform` and
  // `margins_to_probs` do the same.
  map_rows(values, n_outputs(), mean_kept(family_), exp_param, exp_param);
}

void DistLoss::eval_transform(std::span<float> values) const { pred_transform(values); }

void DistLoss::margins_to_probs(std::span<float> values) const { pred_transform(values); }

void DistLoss::probs_to_margins(std::span<float> values) const {
  // Undoes `pred_transform` with f32 ln, except that the clamp applied before exp is not undone.
  map_rows(values, n_outputs(), mean_kept(family_), log_param, log_param);
}

std::vector<float> DistLoss::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t k = n_outputs();
  const std::span<const float> labels = labels_or_empty(info);
  const std::size_t n = labels.size();
  const float* weights = nullptr;
  if (info.weights) {
    // Weights that do not cover the labels give no estimate; training
    // refuses such data before it asks.
    if (info.weights->size() < n) return std::vector<float>(k, std::numeric_limits<float>::quiet_NaN());
    weights = info.weights->data();
  }
  // Unweighted, the total is the row count; weighted, it is the sum of the first n weights.
  double total = static_cast<double>(n);
  if (weights) {
    total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total = total + weights[i];
  }
  // No labels or a total that is not > 0 (NaN included) gives zero margins, i.e. every e^margin
  // parameter is 1 and a kept mean is 0.
  if (n == 0 || !(total > 0.0)) return std::vector<float>(k, 0.0f);

  std::vector<double> margins;
  switch (family_) {
    case DistFamily::Normal:
    case DistFamily::LogNormal: {
      const bool log = family_ == DistFamily::LogNormal;
      const Moments m =
          weighted_moments(labels, weights, total, [log](float y) { return log ? std::log(double{y}) : y; });
      // The second margin is ln sd: labels 1 and 3 unweighted give mean 2, variance 1, margins (2,
      // 0); zero variance gives -inf, clamped to -30.
      margins = {m.mean, clamp_margin(std::log(std::sqrt(m.var)))};
      break;
    }
    case DistFamily::Gamma: {
      const double mean = weighted_moments(labels, weights, total, [](float y) { return double{y}; }).mean;
      const double mean_log =
          weighted_moments(labels, weights, total, [](float y) { return std::log(double{y}); }).mean;
      const double ln_mean = std::log(mean);
      // The shape comes from s = ln(weighted mean) - weighted mean of ln y.
      margins = {clamp_margin(ln_mean), clamp_margin(gamma_log_shape(ln_mean - mean_log))};
      break;
    }
    case DistFamily::Poisson: {
      const double mean = weighted_moments(labels, weights, total, [](float y) { return double{y}; }).mean;
      // All-zero labels give ln 0 = -inf, clamped to -30.
      margins = {clamp_margin(std::log(mean))};
      break;
    }
    case DistFamily::NegativeBinomial: {
      const double mean = weighted_moments(labels, weights, total, [](float y) { return double{y}; }).mean;
      // The mean is floored at e^-30 so that ln mu stays >= -30 and the size score sees a positive
      // mean, e.g. for all-zero labels.
      const double mu = std::max(mean, MIN_NB_MEAN);
      margins = {clamp_margin(std::log(mu)), nb_log_size(labels, weights, mu)};
      break;
    }
  }
  std::vector<float> out;
  out.reserve(margins.size());
  for (double v : margins) out.push_back(static_cast<float>(v));
  return out;
}

void DistLoss::validate_base_score(double base_score) const {
  if (family_ == DistFamily::Poisson) {
    // The negated test also rejects NaN.
    if (!(base_score > 0.0)) throw base_score_domain_error();
    return;
  }
  throw invalid_parameter("base_score",
                          "a scalar cannot set the several parameters of a `dist:*` objective; supply per-row "
                          "`base_margin` instead");
}

void DistLoss::validate_info(const data::MetaInfo& info) const {
  if (family_ == DistFamily::Normal) return;
  // Normal labels take any value.
  const bool zero_allowed = family_ == DistFamily::Poisson || family_ == DistFamily::NegativeBinomial;
  for (float y : labels_or_empty(info)) {
    // A NaN label passes both tests.
    if (zero_allowed ? y < 0.0f : y <= 0.0f) throw label_domain_error();
  }
}

std::optional<SplitGradient> DistLoss::split_gradient(std::size_t round, std::span<const GradPair> pairs) const {
  // Poisson has a single output, so there is nothing to choose.
  if (family_ == DistFamily::Poisson) return std::nullopt;
  std::size_t j = 0;
  switch (split_direction_) {
    // Round 0 picks the first parameter, round 1 the second, and so on.
    case static_cast<std::uint8_t>(DistSplitDirection::Cyclic): j = round % 2; break;
    case static_cast<std::uint8_t>(DistSplitDirection::Random): {
      // The round is mixed, xor-ed with the seed and mixed again; its low bit picks the parameter,
      // so a given seed and round always pick the same one.
      const auto draw = [](std::uint64_t x) { return rng::mix64(x + rng::GOLDEN); };
      j = draw(draw(round) ^ split_seed_) & 1u;
      break;
    }
    // NO_SPLIT_DIRECTION and any other code give no split gradient.
    default: return std::nullopt;
  }
  SplitGradient out;
  out.width = 1;
  out.pairs.reserve(pairs.size() / 2 + 1);
  // The pairs interleave two per row, so stride 2 from j keeps one parameter: 3 rows with j = 1
  // take indices 1, 3 and 5.
  for (std::size_t i = j; i < pairs.size(); i += 2) out.pairs.push_back(pairs[i]);
  return out;
}

metric::EvalMetric DistLoss::default_metric() const {
  return metric::EvalMetric::distributional(metric::MetricKind::Nll, family_);
}

}  // namespace velmarind::objective

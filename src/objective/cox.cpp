/*
 * Computes the Cox proportional hazards loss on log-hazard margins. Rows are put in order of label
 * magnitude, which is the time, while the sign marks an event (positive) or a censored row. A
 * single pass over that order removes rows from the risk-set sum of exponentials as time grows.
 * Over events, it accumulates the sums of 1/total and 1/total² that every gradient and hessian
 * uses. The transforms exponentiate margins into hazard ratios.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "data/radix_sort.h"
#include "error/invariant.h"
#include "objective/driver.h"
#include "objective/survival.h"
#include "parallel/parallel.h"

namespace velmarind::objective {

namespace {

// The magnitude key of a label: its bits with the sign cleared, which
// order like the absolute values (a NaN after +inf).
std::uint32_t magnitude_key(float y) noexcept { return std::bit_cast<std::uint32_t>(y) & 0x7FFF'FFFFu; }

void exp_in_place(std::span<float> values) noexcept {
  for (float& x : values) x = std::exp(x);
}

}  // namespace

std::vector<std::size_t> abs_label_order(std::span<const float> labels) {
  const std::size_t n = labels.size();
  std::vector<std::size_t> order(n);
  // Small inputs take the radix path and larger ones stable-sort indices, so both yield ascending
  // magnitude with ties in row order.
  if (n <= data::RADIX_MAX_ITEMS) {
    // Key in the high half, row in the low half, rows ascending: a stable
    // sort by key leaves them in (key, row) order.
    std::vector<std::uint64_t> words(n);
    for (std::size_t i = 0; i < n; ++i) {
      words[i] = (std::uint64_t{magnitude_key(labels[i])} << 32) | static_cast<std::uint64_t>(i);
    }
    std::vector<std::uint64_t> twin;
    std::vector<std::uint32_t> counts;
    data::radix_sort(words, twin, counts, [](std::uint64_t w) { return static_cast<std::uint32_t>(w >> 32); });
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::size_t>(words[i] & 0xFFFF'FFFFu);
    return order;
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  auto less = [labels](std::size_t a, std::size_t b) {
    return magnitude_key(labels[a]) < magnitude_key(labels[b]);
  };
  if (parallel::num_threads() >= 2) {
    parallel::parallel_stable_sort(std::span<std::size_t>(order), less);
  } else {
    std::stable_sort(order.begin(), order.end(), less);
  }
  return order;
}

std::string Cox::name() const { return "survival:cox"; }

void Cox::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                   std::span<GradPair> out) const {
  const std::size_t n = out.size();
  VELMARIND_CHECK(labels.size() >= n, "fewer labels than output pairs");
  VELMARIND_CHECK(predictions.size() >= n, "fewer predictions than output pairs");
  VELMARIND_CHECK(!weights || weights->size() >= n, "fewer weights than output pairs");
  const std::span<const float> y = labels.first(n);
  const std::vector<std::size_t> order = abs_label_order(y);

  double total = -0.0;  // the risk set of the first time: every row
  for (std::size_t i : order) total += static_cast<double>(std::exp(predictions[i]));

  double previous_exp = 0.0;  // the previous row's exponential
  double waiting = 0.0;       // exponentials leaving the risk set at the next larger time
  double previous_time = 0.0;
  double r = 0.0;
  double q = 0.0;
  for (std::size_t i : order) {
    const double p = std::exp(static_cast<double>(predictions[i]));
    const double t = static_cast<double>(std::fabs(y[i]));
    // A row's exponential waits until the time strictly increases before leaving total, so tied
    // rows share one risk set. E.g. times 1, 2, 2, 3 with exponentials a, b, c, d see totals
    // a+b+c+d, b+c+d, b+c+d and d.
    const double leaving = previous_exp + waiting;
    if (previous_time < t) {
      total -= leaving;
      waiting = 0.0;
    } else {
      waiting = leaving;
    }
    const bool event = y[i] > 0.0f;
    if (event) {
      // r and q are running sums over the events met so far in the order; censored rows add
      // nothing to them.
      r += 1.0 / total;
      q += 1.0 / (total * total);
    }
    // grad = p r - δ and hess = p r - p² q, with δ 1 for an event; each is then scaled by the row
    // weight.
    double grad = p * r - (event ? 1.0 : 0.0);
    double hess = p * r - p * p * q;
    if (weights) {
      const double w = static_cast<double>((*weights)[i]);
      grad *= w;
      hess *= w;
    }
    // Written back at the row's own index, so out follows input order, not sorted order.
    out[i] = GradPair{static_cast<float>(grad), static_cast<float>(hess)};
    previous_exp = p;
    previous_time = t;
  }
}

void Cox::pred_transform(std::span<float> values) const { exp_in_place(values); }

void Cox::eval_transform(std::span<float> values) const { exp_in_place(values); }

void Cox::probs_to_margins(std::span<float> values) const {
  // Inverse of the exponential transforms: 0 maps to -inf, a negative value to NaN.
  for (float& x : values) x = std::log(x);
}

void Cox::validate_base_score(double base_score) const {
  if (!(base_score > 0.0)) throw base_score_domain_error();
}

void Cox::margins_to_probs(std::span<float> values) const { exp_in_place(values); }

metric::EvalMetric Cox::default_metric() const { return metric::EvalMetric::plain(metric::MetricKind::CoxNloglik); }

}  // namespace velmarind::objective

/*
 * Scores split candidates in f64 for the path-smoothing and randomised modes. Smoothed::for_node
 * fixes per-node constants: the hessian-to-row ratio and the node's own smoothed gain, which
 * score() subtracts from each candidate's side gains. Candidate::offer_numeric sends a numeric
 * candidate to either the smoothed scorer or SplitScorer, as the node's NodeScoring says, and
 * passes the f32 result to BestSplit. search_categorical orders categories by g / (h + lambda),
 * scores their prefixes through score_categorical, and writes the winning rule straight into
 * BestSplit.
 */
#include "tree/builder/smoothed.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "data/float_order.h"
#include "error/invariant.h"
#include "text/number.h"
#include "tree/builder/split.h"
#include "tree/regtree.h"

namespace velmarind::tree::builder {

namespace {

// Steps 1 and 2 of the weight rule: -T(g) / (h + lambda), limited by
// max_delta_step; no rounding, no bounds.
double raw_weight(const BuilderConfig& c, double g, double h) noexcept {
  double w = -soft_threshold(g, c.alpha) / (h + c.lambda);
  // A max_delta_step of 0 means no limit; otherwise the magnitude is clamped and the sign kept,
  // e.g. -0.9 with limit 0.5 becomes -0.5.
  if (c.max_delta_step != 0.0 && std::fabs(w) > c.max_delta_step) w = std::copysign(c.max_delta_step, w);
  return w;
}

// The gain of a side of weight w: -(w·((h + lambda)·w) + w·(2·T(g))).
double side_gain(const BuilderConfig& c, double g, double h, double w) noexcept {
  // This is -(h + lambda)·w² - 2·T(g)·w; at the unclamped optimum w = -T / (h + lambda) it reduces
  // to T² / (h + lambda).
  return -(w * ((h + c.lambda) * w) + w * (2.0 * soft_threshold(g, c.alpha)));
}

void check_range(double lo, double hi) {
  if (!(lo <= hi)) {
    invariant_failed(
        __FILE__, __LINE__,
        "min > max, or either was NaN. min = " + text::format_f64(lo) + ", max = " + text::format_f64(hi));
  }
}

bool monotone_holds(std::int8_t dir, double wl, double wr) noexcept {
  // With direction +1 the left weight may not exceed the right one; equal weights pass in both
  // directions.
  if (dir > 0) return wl <= wr;
  if (dir < 0) return wl >= wr;
  return true;
}

}  // namespace

Smoothed Smoothed::for_node(const BuilderConfig& c, double path_smooth, const GradStats& node, double count,
                            double parent_output) noexcept {
  Smoothed s;
  s.path_smooth = path_smooth;
  s.count = count;
  s.parent_output = parent_output;
  // score() multiplies a side's hessian sum by this ratio to estimate that side's row count.
  s.count_per_hess = count / node.sum_hess;
  const double h = node.sum_hess;
  // A node whose hessian is not positive or is below min_child_weight keeps parent_gain at 0.
  if (h > 0.0 && h >= c.min_child_weight) {
    const double w = raw_weight(c, node.sum_grad, h);
    // Example: count 30, s 10, w 0.8 and parent_output 0.4 give blended = 0.75 · 0.8 + 0.25 · 0.4
    // = 0.7.
    const double blended =
        (count / (path_smooth + count)) * w + (path_smooth / (path_smooth + count)) * parent_output;
    s.parent_gain =
        -(blended * (2.0 * soft_threshold(node.sum_grad, c.alpha)) + blended * (blended * (h + c.lambda)));
  }
  return s;
}

std::optional<SmoothedScore> Smoothed::score(const BuilderConfig& c, std::int8_t monotone, double gl, double hl,
                                             double gr, double hr, double lower, double upper) const {
  // Both sides need a positive hessian of at least min_child_weight; otherwise there is no score.
  if (!(hr >= c.min_child_weight && hl > 0.0 && hr > 0.0 && hl >= c.min_child_weight)) return std::nullopt;
  check_range(0.0, count);
  check_range(lower, upper);
  // Example: 100 rows and a node hessian of 50 give a ratio of 2; hl 12.3 then gives nl =
  // round(24.6) = 25 and nr = 75. The clamp keeps nr from going negative.
  double nl = std::round(hl * count_per_hess);
  if (nl < 0.0) {
    nl = 0.0;
  } else if (nl > count) {
    nl = count;
  }
  const double nr = count - nl;
  const double s = path_smooth;
  auto weight = [&](double g, double h, double n) {
    // A side with n = 0 takes parent_output exactly, and a large n approaches the raw weight.
    double w = parent_output * (s / (n + s)) + (n / (n + s)) * raw_weight(c, g, h);
    // The bounds apply to the blended weight, not to the raw one.
    if (w < lower) w = lower;
    if (w > upper) w = upper;
    return w;
  };
  const double wl = weight(gl, hl, nl);
  const double wr = weight(gr, hr, nr);
  // The monotone rule is checked on the weights after blending and bounding.
  if (!monotone_holds(monotone, wl, wr)) return std::nullopt;
  // Side gains are evaluated at the weights actually used, not at their unconstrained optimum.
  const double loss = (side_gain(c, gl, hl, wl) + side_gain(c, gr, hr, wr)) - parent_gain;
  return SmoothedScore{loss, wl, wr};
}

void Candidate::offer_numeric(BestSplit& best, SplitThreshold threshold, const GradStats& left,
                              const GradStats& right, bool default_left) const {
  float loss = 0.0f;
  float wl = 0.0f;
  float wr = 0.0f;
  // The smoothed path computes in f64 and narrows to f32 only here; the plain path already returns
  // f32 values from SplitScorer.
  if (scoring->smoothed) {
    const auto s = scoring->smoothed->score(*config, monotone, left.sum_grad, left.sum_hess, right.sum_grad,
                                            right.sum_hess, lower, upper);
    // A rejected candidate is never offered to `best`.
    if (!s) return;
    loss = static_cast<float>(s->loss_chg);
    wl = static_cast<float>(s->left_weight);
    wr = static_cast<float>(s->right_weight);
  } else {
    const SplitScorer scorer{config, lower, upper, scoring->plain_gain, monotone};
    const auto s = scorer.loss_chg(left.sum_grad, left.sum_hess, right.sum_grad, right.sum_hess);
    if (!s) return;
    loss = s->loss_chg;
    wl = s->left_weight;
    wr = s->right_weight;
  }
  best.offer_numeric(threshold, loss, wl, wr, left, right, feature, default_left);
}

// The plain categorical score: f64 throughout; without any monotone
// constraint in the configuration the weights are not formed (reported 0).
std::optional<SmoothedScore> Candidate::score_categorical(const GradStats& left, const GradStats& right) const {
  if (scoring->smoothed) {
    return scoring->smoothed->score(*config, monotone, left.sum_grad, left.sum_hess, right.sum_grad, right.sum_hess,
                                    lower, upper);
  }
  const BuilderConfig& c = *config;
  // Only min_child_weight is checked here; a zero-hessian side passes when that is 0 and then adds
  // no gain below.
  if (!(left.sum_hess >= c.min_child_weight && right.sum_hess >= c.min_child_weight)) return std::nullopt;
  // Any nonzero direction anywhere in the configuration switches every feature to forming weights,
  // including unconstrained ones.
  const bool constrained = std::any_of(c.monotone.begin(), c.monotone.end(), [](std::int8_t d) { return d != 0; });
  SmoothedScore out;
  double gains = 0.0;
  if (!constrained) {
    for (const GradStats* side : {&left, &right}) {
      const double h = side->sum_hess;
      if (!(h > 0.0)) continue;
      if (c.max_delta_step == 0.0) {
        const double t = soft_threshold(side->sum_grad, c.alpha);
        // The closed form of the gain at the optimal weight; e.g. T = 3, h = 4, lambda = 2 give
        // 9/6 = 1.5.
        gains += t * t / (h + c.lambda);
      } else {
        // With a step limit the weight may be clamped, so the gain is evaluated at the clamped
        // weight.
        gains += side_gain(c, side->sum_grad, h, raw_weight(c, side->sum_grad, h));
      }
    }
  } else {
    check_range(lower, upper);
    auto weight = [&](const GradStats& side) {
      // A side whose hessian is not positive gets weight 0 before the bounds are applied.
      double w = side.sum_hess > 0.0 ? raw_weight(c, side.sum_grad, side.sum_hess) : 0.0;
      if (w < lower) {
        w = lower;
      } else if (w > upper) {
        w = upper;
      }
      return w;
    };
    out.left_weight = weight(left);
    out.right_weight = weight(right);
    if (!monotone_holds(monotone, out.left_weight, out.right_weight)) return std::nullopt;
    if (left.sum_hess > 0.0) gains += side_gain(c, left.sum_grad, left.sum_hess, out.left_weight);
    if (right.sum_hess > 0.0) gains += side_gain(c, right.sum_grad, right.sum_hess, out.right_weight);
  }
  // The node's f32 gain is widened to double, so the whole loss change is formed in f64.
  out.loss_chg = gains - static_cast<double>(scoring->plain_gain);
  return out;
}

void Candidate::search_categorical(BestSplit& best, std::span<const categorical::Entry> bins, rng::Rng* rng,
                                   const BinRows* rows) const {
  VELMARIND_CHECK(rows == nullptr || rows->bins.size() == bins.size(),
                  "a feature's row counts cover its categories");
  // The entries with positive hessian, each with its rows.
  std::vector<categorical::Entry> entries;
  std::vector<std::size_t> entry_rows;
  for (std::size_t i = 0; i < bins.size(); ++i) {
    // Dropped categories are never in the prefix, so their sums stay in node - left and they
    // always fall on the right side.
    if (!(bins[i].stats.sum_hess > 0.0)) continue;
    entries.push_back(bins[i]);
    entry_rows.push_back(rows == nullptr ? 0 : rows->bins[i]);
  }
  const std::size_t count = entries.size();
  // At least two entries are needed to form both a nonempty prefix and a nonempty rest.
  if (count < 2) return;
  const double lambda = config->lambda;
  auto ratio = [&](const categorical::Entry& e) {
    // Comparing integer keys keeps the sort's comparison a total order.
    return data::signed_total_order_key(e.stats.sum_grad / (e.stats.sum_hess + lambda));
  };
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  // stable_sort keeps entries with equal keys in bin order, so ties resolve the same way on every
  // run.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return ratio(entries[a]) < ratio(entries[b]); });
  std::size_t first = 1;
  std::size_t last = count - 1;
  // first equals last here, so the loop below scores exactly one prefix length.
  if (rng != nullptr) {
    first = 1 + static_cast<std::size_t>(rng->below(count - 1));
    last = first;
  }
  GradStats left;
  std::size_t left_rows = 0;
  // After take(k), left holds the sums and row counts of the first k ordered entries.
  auto take = [&](std::size_t k) {
    left += entries[order[k - 1]].stats;
    left_rows += entry_rows[order[k - 1]];
  };
  // Shorter prefixes are added without scoring, so `left` is complete when scoring starts at
  // `first`.
  for (std::size_t k = 1; k < first; ++k) take(k);
  for (std::size_t k = first; k <= last; ++k) {
    take(k);
    if (!admits(rows, left_rows)) continue;
    const GradStats right = node - left;
    const auto s = score_categorical(left, right);
    // A candidate must beat best by more than 1e-6 in f64 and stay finite when narrowed to f32;
    // e.g. against a best of 1.0, a candidate of 1.0000005 is passed over.
    if (!s || !(s->loss_chg > best.loss_chg + 1e-6) || !std::isfinite(static_cast<float>(s->loss_chg))) continue;
    std::vector<std::uint32_t> listed(k);
    for (std::size_t i = 0; i < k; ++i) listed[i] = entries[order[i]].category;
    best.rule = std::move(listed);
    best.loss_chg = s->loss_chg;
    best.left = left;
    best.right = right;
    best.left_weight = s->left_weight;
    best.right_weight = s->right_weight;
    best.feature = feature;
    // The listed categories go left, and missing rows always go right.
    best.default_left = false;
    best.right_first = false;
  }
}

}  // namespace velmarind::tree::builder

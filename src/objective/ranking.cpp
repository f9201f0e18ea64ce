/*
 * Computes LambdaMART gradients query by query. gradient_grouped takes one weight per query and a
 * shared normaliser, then for_each_query hands each query's output slice to query_pairs.
 * query_pairs sorts the rows by prediction and builds the metric context (NDCG discounts and ideal
 * DCG, or MAP running sums). It then accumulates a logistic pair gradient, scaled by the metric
 * change, for every label-differing pair that starts in the top k, and rescales the query's pairs.
 * Scratch buffers live per worker, so later queries reuse their storage.
 */
#include "objective/ranking.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "data/float_order.h"
#include "data/order.h"
#include "data/saturate.h"
#include "error/error.h"
#include "error/invariant.h"
#include "objective/driver.h"
#include "objective/query.h"

namespace velmarind::objective {

namespace {

// The exponent cap of the pair sigmoid, as the f32 value 88.69999694824219.
constexpr float EXP_CAP = 88.7f;
// Lower bound on the logistic curvature sg(1 - sg), so pairs with far-apart scores still get a
// positive hessian.
constexpr double HESS_FLOOR = 1e-16;
// Added to the score difference a metric change is divided by.
constexpr double SCORE_GAP_EPS = 0.01;
// Highest label of "rank:ndcg".
constexpr float NDCG_LABEL_MAX = 31.0f;

bool ndcg_label(float y) noexcept { return y >= 0.0f && y <= NDCG_LABEL_MAX; }
// The negated test lets NaN labels through here, while ndcg_label's comparisons reject NaN.
bool nonnegative_label(float y) noexcept { return !(y < 0.0f); }

// The per-worker buffers of one query's metric context, reused from one
// query to the next.
struct Scratch {
  std::vector<double> discount;   // NDCG: 1 / log2(p + 2); MAP: H
  std::vector<double> precision;  // MAP: P
  std::vector<float> ideal;       // NDCG: the labels in ideal order
  std::vector<double> gain;       // NDCG: the gain of each row
};

// Inputs for one query: s and y are its predictions and labels (same length), k is the pair-start
// cutoff, and the last two fields are factors applied to every pair at the end.
struct QueryArgs {
  LambdaMartKind kind;
  std::uint64_t k;
  std::span<const float> s;
  std::span<const float> y;
  float group_weight;
  float normaliser;
};

// The pairs of one query into `out` (already zero).
void query_pairs(const QueryArgs& a, std::span<GradPair> out, Scratch& scratch) {
  const std::size_t n = a.s.size();
  if (n >= 2) {
    const std::span<const float> s = a.s;
    const std::span<const float> y = a.y;
    const std::vector<std::size_t> order = data::argsort_desc(s);
    // Only the first min(k, n) positions start pairs, and each is paired with every later
    // position; for example, n = 5 and k = 2 give 4 + 3 candidate pairs.
    const std::size_t top = static_cast<std::size_t>(std::min<std::uint64_t>(a.k, n));

    // The metric context.
    double inv_idcg = 0.0;
    double relevant = 0.0;
    std::vector<double>& d = scratch.discount;
    std::vector<double>& prec = scratch.precision;
    if (a.kind == LambdaMartKind::Ndcg) {
      d.resize(n);
      // The discount of position p is 1 for p = 0 and 1/log2(3), about 0.63, for p = 1.
      for (std::size_t p = 0; p < n; ++p) d[p] = 1.0 / std::log2(static_cast<double>(p) + 2.0);
      std::vector<float>& ideal = scratch.ideal;
      ideal.assign(y.begin(), y.end());
      std::stable_sort(ideal.begin(), ideal.end(), [](float u, float v) { return data::total_less(v, u); });
      double idcg = 0.0;
      // The ideal DCG covers only the first `top` positions, the same cutoff the pairs use.
      for (std::size_t p = 0; p < top; ++p) idcg += d[p] * lambdamart_gain(ideal[p]);
      // A query whose top ideal labels all have gain 0 gets inv_idcg 0, which makes every NDCG
      // delta 0.
      inv_idcg = idcg == 0.0 ? 0.0 : 1.0 / idcg;
    } else if (a.kind == LambdaMartKind::Map) {
      d.resize(n);
      prec.resize(n);
      double h = 0.0;
      double pr = 0.0;
      // In predicted order, d[p] is the running label sum and prec[p] the running sum of label /
      // rank. relevant, the total label sum, divides every MAP delta.
      for (std::size_t p = 0; p < n; ++p) {
        const double label = static_cast<double>(y[order[p]]);
        h += label;
        pr += label / static_cast<double>(p + 1);
        d[p] = h;
        prec[p] = pr;
      }
      relevant = d[n - 1];
    }

    // Tells whether the predictions differ within the query. When they are all equal, delta is not
    // divided by a score gap.
    const bool spread = s[order[0]] != s[order[n - 1]];
    std::vector<double>& gain = scratch.gain;
    if (a.kind == LambdaMartKind::Ndcg) {
      gain.resize(n);
      for (std::size_t r = 0; r < n; ++r) gain[r] = lambdamart_gain(y[r]);
    }
    double lambda = 0.0;
    for (std::size_t i = 0; i < top; ++i) {
      const std::size_t ra = order[i];
      const float ya = y[ra];
      const float sa = s[ra];
      // Row a takes its additions of this loop in pair order, kept here
      // (the same f32 sums as adding to its output pair each time).
      float ga = out[ra].grad;
      float ha = out[ra].hess;
      for (std::size_t j = i + 1; j < n; ++j) {
        const std::size_t rb = order[j];
        const float yb = y[rb];
        // Pairs with equal labels carry no ordering information and add nothing.
        if (ya == yb) continue;
        // s_hi and s_lo are the scores of the higher- and lower-labelled rows, whichever position
        // each row holds.
        const bool a_high = !(ya < yb);
        const float s_hi = a_high ? sa : s[rb];
        const float s_lo = a_high ? s[rb] : sa;
        const float x = s_lo - s_hi;
        // min(x, cap), a NaN giving the cap as std::fmin does.
        const float sigma = 1.0f / (1.0f + std::exp(x < EXP_CAP ? x : EXP_CAP));

        double delta = 1.0;
        if (a.kind == LambdaMartKind::Ndcg) {
          const std::size_t hi = a_high ? ra : rb;
          const std::size_t lo = a_high ? rb : ra;
          const std::size_t pos_hi = a_high ? i : j;
          const std::size_t pos_lo = a_high ? j : i;
          // The NDCG change from swapping the two rows is the gain difference times the discount
          // difference at their positions, over the ideal DCG; for example, gains 3 and 0 at
          // positions 0 and 1 give 3 * (1 - 0.63) * inv_idcg.
          delta = inv_idcg * (gain[hi] - gain[lo]) * (d[pos_hi] - d[pos_lo]);
        } else if (a.kind == LambdaMartKind::Map) {
          const double pi = static_cast<double>(i + 1);
          const double pj = static_cast<double>(j + 1);
          // The average-precision change when positions i and j exchange, computed from the
          // running sums. The branch depends on which row holds the higher label, and fabs below
          // drops the sign.
          if (ya < yb) {
            delta = (d[j] / pj - (d[i] + 1.0) / pi - (prec[j - 1] - prec[i])) / relevant;
          } else {
            delta = (d[i] / pi - d[j] / pj + (prec[j - 1] - prec[i])) / relevant;
          }
        }
        delta = std::fabs(delta);
        // Dividing by the score gap plus 0.01 weakens pairs whose scores already lie far apart;
        // for example, a gap of 0.99 leaves delta divided by 1.
        if (spread) delta = delta / (static_cast<double>(std::fabs(s_hi - s_lo)) + SCORE_GAP_EPS);
        const double sg = static_cast<double>(sigma);
        // g is at most 0. The higher-labelled row receives g and the lower-labelled row -g, and
        // both rows take the same hessian h.
        const auto g = static_cast<float>((sg - 1.0) * delta);
        const double spread_h = sg * (1.0 - sg);
        // max(spread_h, floor), a NaN giving the floor as std::fmax does.
        const auto h = static_cast<float>(2.0 * (spread_h > HESS_FLOOR ? spread_h : HESS_FLOOR) * delta);
        GradPair& b = out[rb];
        if (a_high) {
          ga += g;
          b.grad += -g;
        } else {
          b.grad += g;
          ga += -g;
        }
        ha += h;
        b.hess += h;
        // lambda sums 2(1 - sigma)delta over every contributing pair, so it is never negative.
        lambda -= 2.0 * static_cast<double>(g);
      }
      // Written back once per i. Pairs where ra was the later row had already reached out[ra]
      // before ga was read, so nothing is lost.
      out[ra] = GradPair{ga, ha};
    }
    if (lambda > 0.0) {
      // The normalisation is log2(1 + L) / L; for example, L = 3 gives 2/3. A query with no
      // contributing pair skips it.
      const auto norm = static_cast<float>(std::log2(1.0 + lambda) / lambda);
      for (GradPair& p : out) {
        p.grad *= norm;
        p.hess *= norm;
      }
    }
  }
  // Queries of fewer than two rows reach this point with zeroed pairs, so only their scaling runs.
  for (GradPair& p : out) {
    p.grad *= a.group_weight;
    p.hess *= a.group_weight;
    p.grad *= a.normaliser;
    p.hess *= a.normaliser;
  }
}

}  // namespace

double lambdamart_gain(float label) noexcept {
  const std::uint32_t e = data::saturating_u32(label);
  // A u32 shift by 32 or more is undefined, which is why this branch comes before the shift.
  if (e >= 32) return static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  return static_cast<double>((std::uint32_t{1} << e) - 1u);
}

std::string LambdaMart::name() const {
  switch (kind_) {
    case LambdaMartKind::Pairwise: return "rank:pairwise";
    case LambdaMartKind::Ndcg: return "rank:ndcg";
    // Map breaks out to the return below the switch, so every path returns a name.
    case LambdaMartKind::Map: break;
  }
  return "rank:map";
}

void LambdaMart::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                          std::span<GradPair> out) const {
  gradient_grouped(predictions, labels, weights, nullptr, out);
}

void LambdaMart::gradient_grouped(std::span<const float> predictions, std::span<const float> labels,
                                  Weights weights, const data::GroupInfo* groups, std::span<GradPair> out) const {
  const std::size_t n = predictions.size();
  VELMARIND_CHECK(out.size() >= n, "fewer output pairs than predictions");
  VELMARIND_CHECK(labels.size() >= n, "fewer labels than predictions");
  VELMARIND_CHECK(!weights || weights->size() >= n, "fewer weights than predictions");
  const query::Ranges ranges = data::group_ranges(n, groups);

  std::vector<float> group_weight(ranges.size(), 1.0f);
  double weight_sum = 0.0;
  for (std::size_t q = 0; q < ranges.size(); ++q) {
    // Only the first row's weight is read; validate_info requires weights to be constant within
    // each group.
    if (weights) group_weight[q] = (*weights)[ranges[q].first];
    weight_sum += static_cast<double>(group_weight[q]);
  }
  // Example: 4 queries with group weights 1, 1, 2 and 4 sum to 8, so every pair is scaled by its
  // group weight and then by 0.5.
  const float normaliser =
      weight_sum == 0.0 ? 0.0f : static_cast<float>(static_cast<double>(ranges.size()) / weight_sum);

  query::for_each_query(
      ranges, out, [] { return Scratch{}; },
      [&](std::size_t q, std::size_t start, std::size_t end, std::span<GradPair> slice, Scratch& scratch) {
        const QueryArgs args{
            kind_,           k_,        predictions.subspan(start, end - start), labels.subspan(start, end - start),
            group_weight[q], normaliser};
        query_pairs(args, slice, scratch);
      });
}

void LambdaMart::gradient_info(std::span<const float> predictions, const data::MetaInfo& info,
                               std::span<GradPair> out) const {
  gradient_grouped(predictions, labels_or_empty(info), info.weights, info.groups, out);
}

std::vector<float> LambdaMart::base_margins_info(const data::MetaInfo& info) const {
  // When stump_at_zero_margins gives no value, the base margin is a single NaN.
  return stump_at_zero_margins(*this, info).value_or(std::vector<float>{std::numeric_limits<float>::quiet_NaN()});
}

void LambdaMart::validate_info(const data::MetaInfo& info) const {
  query::validate_ranking_info(info, kind_ == LambdaMartKind::Ndcg ? ndcg_label : nonnegative_label);
}

metric::EvalMetric LambdaMart::default_metric() const {
  return metric::EvalMetric::ranking(
      kind_ == LambdaMartKind::Map ? metric::MetricKind::Map : metric::MetricKind::Ndcg, k_);
}

}  // namespace velmarind::objective

/*
 * Computes per-row gradient and hessian pairs for the rank:xendcg objective. gradient_at splits
 * the rows into queries and passes each one to query_pairs, which fills that query's output slice.
 * Each call also gets a reused scratch and a draw stream keyed by seed, round and query index. The
 * public entry points differ only in where labels, weights, groups and round come from.
 */
#include "objective/xendcg.h"

#include <cmath>
#include <limits>

#include "data/order.h"
#include "error/error.h"
#include "error/invariant.h"
#include "objective/driver.h"
#include "objective/query.h"
#include "rng/rng.h"

namespace velmarind::objective {

namespace {

// Draws are 24-bit uniforms in [0, 1).
constexpr double DRAW_SCALE = 0x1p-24;
constexpr double TARGET_SUM_FLOOR = 1e-15;
// Below this complement one row holds almost all probability, and only
// the first-order gradient is used.
constexpr double Q_FIRST_ORDER = 0x1p-23;
constexpr float LABEL_MAX = 31.0f;

// Accepts whole numbers in [0, 31] only; NaN fails both comparisons and is rejected.
bool integer_label(float y) noexcept { return y >= 0.0f && y <= LABEL_MAX && std::trunc(y) == y; }

// The first SplitMix64 output from state x.
std::uint64_t first_output(std::uint64_t x) noexcept { return rng::mix64(x + rng::GOLDEN); }

// The lists of one query, reused from one query to the next by one piece
// of sequential work; only their capacity carries over.
struct QueryScratch {
  std::vector<double> p;
  std::vector<double> q;
  std::vector<double> work;  // the targets, then the correction terms
};

// Fills out[0, n) for one query. A query of fewer than two rows returns at once and leaves its
// pairs as out held them.
void query_pairs(std::span<const float> s, std::span<const float> y, Weights w, std::uint64_t stream,
                 std::span<GradPair> out, QueryScratch& scratch) {
  const std::size_t n = s.size();
  if (n < 2) return;
  std::vector<double>& p = scratch.p;
  std::vector<double>& q = scratch.q;
  std::vector<double>& work = scratch.work;
  // clear then resize zero-fills each list, so only capacity carries over from the previous query.
  p.clear();
  q.clear();
  work.clear();
  p.resize(n);
  q.resize(n);
  work.resize(n);

  float m = -std::numeric_limits<float>::infinity();
  for (float v : s) {
    if (v > m) m = v;
  }
  double z = 0.0;
  std::size_t top = n;
  std::size_t ties = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Subtracting the maximum keeps each e_i in (0, 1] with one of them equal to 1, so z is at
    // least 1.
    p[i] = std::exp(static_cast<double>(s[i]) - static_cast<double>(m));  // e_i for now
    z += p[i];
    if (s[i] == m) {
      if (ties == 0) top = i;
      ++ties;
    }
  }
  for (std::size_t i = 0; i < n; ++i) q[i] = (z - p[i]) / z;
  // For a unique maximum, 1 - p_top cancels when that row holds nearly all the mass. For example,
  // e = {1, 1e-20} gives z = 1 and q = 0, while summing the other rows gives 1e-20. With ties each
  // p is at most 1/2, so the plain form does not cancel.
  if (ties == 1) {
    double others = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i != top) others += p[i];
    }
    q[top] = others / z;
  }
  for (std::size_t i = 0; i < n; ++i) p[i] = p[i] / z;

  const rng::Counter draws(stream);
  double target_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // The top 24 bits of the (i+1)-th draw give u in [0, 1); the draw is set by the row's position
    // in its query alone.
    const double u = static_cast<double>(draws.draw(i + 1) >> 40) * DRAW_SCALE;
    // For labels of at least 0 the target lies in (0, 2^y]: label 2 with u = 0.25 gives 3.75.
    work[i] = std::exp2(static_cast<double>(y[i])) - u;
    target_sum += work[i];
  }
  const double inv = 1.0 / std::fmax(target_sum, TARGET_SUM_FLOOR);

  bool first_order = false;
  // One near-certain row sends the whole query to first order, since dividing by its tiny q below
  // would blow up the correction terms.
  for (double c : q) first_order = first_order || c < Q_FIRST_ORDER;
  if (first_order) {
    for (std::size_t i = 0; i < n; ++i) {
      out[i].grad = static_cast<float>(p[i] - work[i] * inv);
      out[i].hess = static_cast<float>(p[i] * q[i]);
    }
  } else {
    // Second order adds p_i (l1 - L_i), where L_i = (p_i - target_i) / q_i and l1 is their sum.
    // Third order repeats this on the second-order terms. Each loop overwrites work as it goes, so
    // the loops must run in this order.
    double l1 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = p[i] - work[i] * inv;
      out[i].grad = static_cast<float>(t);
      work[i] = t / q[i];
      l1 += work[i];
    }
    double l2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = p[i] * (l1 - work[i]);
      out[i].grad += static_cast<float>(t);
      work[i] = t / q[i];
      l2 += work[i];
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double t = p[i] * (l2 - work[i]);
      out[i].grad += static_cast<float>(t);
      out[i].hess = static_cast<float>(p[i] * q[i]);
    }
  }
  // Weights scale gradient and hessian alike, after all orders are summed.
  if (w) {
    for (std::size_t i = 0; i < n; ++i) {
      out[i].grad *= (*w)[i];
      out[i].hess *= (*w)[i];
    }
  }
}

}  // namespace

// Each key is XORed into the mixed result of the previous level, so a change of round or query
// index alone yields a different stream.
std::uint64_t xendcg_stream(std::uint64_t seed, std::uint64_t round, std::uint64_t query) noexcept {
  return first_output(first_output(first_output(first_output(seed) ^ XENDCG_SALT) ^ round) ^ query);
}

std::string Xendcg::name() const { return "rank:xendcg"; }

void Xendcg::gradient(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                      std::span<GradPair> out) const {
  // Null groups and round 0, so every call draws the same targets.
  gradient_at(predictions, labels, weights, nullptr, out, 0);
}

void Xendcg::gradient_grouped(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                              const data::GroupInfo* groups, std::span<GradPair> out) const {
  gradient_at(predictions, labels, weights, groups, out, 0);
}

void Xendcg::gradient_info(std::span<const float> predictions, const data::MetaInfo& info,
                           std::span<GradPair> out) const {
  gradient_at(predictions, labels_or_empty(info), info.weights, info.groups, out, 0);
}

void Xendcg::gradient_info_at(std::span<const float> predictions, const data::MetaInfo& info,
                              std::span<GradPair> out, std::size_t round) const {
  gradient_at(predictions, labels_or_empty(info), info.weights, info.groups, out, round);
}

void Xendcg::gradient_at(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                         const data::GroupInfo* groups, std::span<GradPair> out, std::uint64_t round) const {
  const std::size_t n = predictions.size();
  VELMARIND_CHECK(out.size() >= n, "fewer output pairs than predictions");
  VELMARIND_CHECK(labels.size() >= n, "fewer labels than predictions");
  VELMARIND_CHECK(!weights || weights->size() >= n, "fewer weights than predictions");
  const query::Ranges ranges = data::group_ranges(n, groups);
  // The lambda gets each query's index, row range, output slice and a scratch made by the factory.
  // The stream is keyed by q, so the draws do not depend on which thread runs a query.
  query::for_each_query(
      ranges, out, [] { return QueryScratch{}; },
      [&](std::size_t q, std::size_t start, std::size_t end, std::span<GradPair> slice, QueryScratch& scratch) {
        const std::size_t len = end - start;
        Weights w;
        if (weights) w = weights->subspan(start, len);
        query_pairs(predictions.subspan(start, len), labels.subspan(start, len), w, xendcg_stream(seed_, round, q),
                    slice, scratch);
      });
}

std::vector<float> Xendcg::base_margins_info(const data::MetaInfo& info) const {
  // When stump_at_zero_margins yields nothing, the margins are a single NaN.
  return stump_at_zero_margins(*this, info).value_or(std::vector<float>{std::numeric_limits<float>::quiet_NaN()});
}

void Xendcg::validate_info(const data::MetaInfo& info) const { query::validate_ranking_info(info, integer_label); }

metric::EvalMetric Xendcg::default_metric() const {
  return metric::EvalMetric::ranking(metric::MetricKind::Ndcg, 0);
}

}  // namespace velmarind::objective

/*
 * Finds a node's split by fold-tested gain. build_histogram sums each row's gradient pair into
 * per-fold statistics for its bins. FeatureScan orders one feature's bins and sweeps their
 * prefixes, offering each cut with the missing rows on either side. feature_split scores an offer
 * by its gain, by how weights fitted without each fold perform on that fold, and by the stability
 * of those weights, with a depth- and size-dependent acceptance floor. node_split runs this over
 * every feature and keeps the highest score.
 */
#include "tree/builder/budget/split.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "data/float_order.h"
#include "error/invariant.h"
#include "parallel/parallel.h"

namespace velmarind::tree::builder::budget {

namespace {

// Serves as the threshold before any candidate exists and when pruning is off, so the pruning test
// never rejects.
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
// The least acceptance floors.
constexpr double CATEGORICAL_FLOOR_LO = 0.984;
constexpr double NUMERIC_FLOOR_LO = 0.98;
// 2^-23: weights of smaller mean magnitude count as perfectly stable.
constexpr double TINY_WEIGHT = 1.0 / 8388608.0;

double mean(const std::array<double, FOLDS>& x) noexcept {
  double s = 0.0;
  for (double v : x) s += v;
  return s / static_cast<double>(FOLDS);
}

double rms(const std::array<double, FOLDS>& x) noexcept {
  double s = 0.0;
  for (double v : x) s += v * v;
  return std::sqrt(s / static_cast<double>(FOLDS));
}

bool finite_f32(double v) noexcept { return std::isfinite(static_cast<float>(v)); }

// Adds one row's pair to fold `row % 5` of `cell`.
inline void add_row(FoldStats& cell, std::uint32_t row, const data::GradPair& g) noexcept {
  const std::size_t fold = row % FOLDS;
  cell.grad[fold] += static_cast<double>(g.grad);
  cell.hess[fold] += static_cast<double>(g.hess);
  cell.count[fold] += 1;
}

// The cut offsets must cut the histogram into contiguous, ordered feature
// ranges that cover it.
void check_feature_ranges(const data::HistCuts& cuts, std::size_t n_bins) {
  // The parallel histogram path writes feature f only into bins [cut_ptrs[f], cut_ptrs[f+1]).
  // These checks make those ranges ordered, disjoint and covering the histogram.
  const auto& ptrs = cuts.cut_ptrs;
  VELMARIND_CHECK(ptrs.size() == cuts.n_features + 1 && ptrs.front() == 0,
                  "feature bin ranges must be contiguous and ordered");
  for (std::size_t f = 0; f < cuts.n_features; ++f) {
    VELMARIND_CHECK(ptrs[f] <= ptrs[f + 1], "feature bin ranges must be contiguous and ordered");
  }
  VELMARIND_CHECK(ptrs.back() == n_bins, "feature bin ranges must cover the histogram");
}

}  // namespace

float GrowConfig::leaf_value(double g, double h) const noexcept {
  double w = -g / (h + HESS_EPS);
  if (max_delta_step > 0.0) w = std::clamp(w, -max_delta_step, max_delta_step);
  return learning_rate * static_cast<float>(w);
}

// Refuses a candidate whose gain or either side's hessian sum overflows f32, or whose leaf value
// is not finite; these values go into the tree as f32.
bool NodeCtx::representable(const GrowConfig& config, double left_grad, double left_hess, double right_grad,
                            double right_hess, double gain) noexcept {
  if (!finite_f32(gain)) return false;
  for (const auto& [g, h] : {std::pair{left_grad, left_hess}, std::pair{right_grad, right_hess}}) {
    if (!finite_f32(h) || !std::isfinite(config.leaf_value(g, h))) return false;
  }
  return true;
}

std::vector<FoldStats> build_histogram(const data::GHistIndex& index, std::span<const data::GradPair> grads,
                                       std::span<const std::uint32_t> rows) {
  const data::HistCuts& cuts = index.cuts;
  const std::size_t n_bins = cuts.total_bins();
  std::vector<FoldStats> hist(n_bins);
  for (std::uint32_t r : rows) VELMARIND_CHECK(r < grads.size() && r < index.n_rows, "row outside the index");
  // The parallel path reads dense bin ids column by column, at ids[f * n_rows + r], and each task
  // fills only its own feature's bins. In both paths, every bin receives its rows' pairs in the
  // order of `rows`.
  const bool parallel = rows.size() >= PARALLEL_NODE_ROWS && index.columns.kind == data::ColumnKind::Dense &&
                        parallel::num_threads() > 1;
  if (parallel) {
    check_feature_ranges(cuts, n_bins);
    index.columns.ids.visit([&](const auto& ids) {
      VELMARIND_CHECK(ids.size() / std::max<std::size_t>(index.n_rows, 1) >= cuts.n_features,
                      "the column store holds every feature");
      parallel::for_each_index(cuts.n_features, [&](std::size_t f) {
        const std::uint32_t lo = cuts.cut_ptrs[f], hi = cuts.cut_ptrs[f + 1];
        const auto* column = ids.data() + f * index.n_rows;
        for (std::uint32_t r : rows) {
          const std::uint32_t b = column[r];
          VELMARIND_CHECK(b >= lo && b < hi, "bin outside its feature's range");
          add_row(hist[b], r, grads[r]);
        }
      });
    });
    return hist;
  }
  index.bins.visit([&](const auto& ids) {
    for (std::uint32_t r : rows) {
      const std::size_t end = index.row_ptr[r + 1];
      VELMARIND_CHECK(end <= ids.size(), "row offsets inside the bin ids");
      for (std::size_t k = index.row_ptr[r]; k < end; ++k) {
        const std::size_t b = ids[k];
        VELMARIND_CHECK(b < n_bins, "bin outside the histogram");
        add_row(hist[b], r, grads[r]);
      }
    }
  });
  return hist;
}

// For example, a numeric node at depth 3 with 1024 rows and stability 1 has small = 0.5 and deep =
// 1, so its floor is 1 - 0.01 × 0.5 = 0.995. From 2048 rows, small is 0 and the floor equals the
// base.
double generalization_floor(bool categorical, std::uint64_t depth, std::uint64_t rows, double stability) noexcept {
  const double small =
      std::clamp(1.0 - static_cast<double>(std::min<std::uint64_t>(rows, 2048)) / 2048.0, 0.0, 1.0);
  const double deep = std::min(static_cast<double>(std::min<std::uint64_t>(depth, 3)) / 3.0, 1.0);
  const double k = categorical ? 0.006 : 0.01;
  const double base = categorical ? 0.99 + 0.004 * (1.0 - stability) : 1.0;
  const double lo = categorical ? CATEGORICAL_FLOOR_LO : NUMERIC_FLOOR_LO;
  const double floor = base - std::clamp(stability, 0.5, 1.0) * (0.5 + 0.5 * deep) * k * small;
  return std::clamp(floor, lo, 1.0);
}

// Returns 1 / (1 + sd / mean magnitude), clamped to [0.5, 1]. Equal weights give 1; weights whose
// spread equals their mean magnitude give about 0.5.
double weight_stability(const std::array<double, FOLDS>& x) noexcept {
  double magnitude = 0.0;
  for (double v : x) magnitude += std::fabs(v);
  magnitude /= static_cast<double>(FOLDS);
  if (magnitude <= TINY_WEIGHT) return 1.0;
  const double m = mean(x);
  double var = 0.0;
  for (double v : x) var += (v - m) * (v - m);
  const double sd = std::sqrt(var / static_cast<double>(FOLDS));
  return std::clamp(1.0 / (sd / (magnitude + 1e-6) + 1.0), 0.5, 1.0);
}

std::optional<SplitEval> feature_split(const NodeCtx& ctx, bool categorical, const FoldStats& l, const FoldStats& r,
                                       double threshold) {
  const std::uint64_t nl = l.total_count(), nr = r.total_count();
  if (nl == 0 || nr == 0) return std::nullopt;
  const double gl = l.total_grad(), hl = l.total_hess();
  const double gr = r.total_grad(), hr = r.total_hess();
  const double gain = node_score(gl, hl) + node_score(gr, hr) - ctx.score;
  if (gain <= 0.0) return std::nullopt;
  // `threshold` is the best score so far. A candidate is dropped when its gain times the prune
  // factor cannot exceed that score.
  if (gain * (categorical ? CATEGORICAL_PRUNE : NUMERIC_PRUNE) <= threshold) return std::nullopt;
  if (!NodeCtx::representable(*ctx.config, gl, hl, gr, hr, gain)) return std::nullopt;

  std::array<bool, FOLDS> valid{};
  bool all_valid = true;
  // Fold i is valid when both sides hold rows of fold i and neither side holds only fold i, so
  // both leave-one-out sums have rows. Only the root may continue with invalid folds, which then
  // add zeros to every sum below.
  for (std::size_t i = 0; i < FOLDS; ++i) {
    valid[i] = l.count[i] > 0 && r.count[i] > 0 && nl != l.count[i] && nr != r.count[i];
    all_valid = all_valid && valid[i];
  }
  if (!all_valid && !ctx.is_root) return std::nullopt;
  std::array<double, FOLDS> in{}, out{}, p{}, q{};
  for (std::size_t i = 0; i < FOLDS; ++i) {
    if (!valid[i]) continue;
    // p and q are each side's weight fitted without fold i. out[i] is fold i's loss under those
    // weights per held-out row; in[i] is the fitted folds' own term per fitted row.
    const double gl_out = gl - l.grad[i], hl_out = hl - l.hess[i];
    const double gr_out = gr - r.grad[i], hr_out = hr - r.hess[i];
    p[i] = -gl_out / (hl_out + HESS_EPS);
    q[i] = -gr_out / (hr_out + HESS_EPS);
    const double held_out = l.grad[i] * p[i] + 0.5 * (l.hess[i] + HESS_EPS) * p[i] * p[i] + r.grad[i] * q[i] +
                            0.5 * (r.hess[i] + HESS_EPS) * q[i] * q[i];
    out[i] = held_out / static_cast<double>(std::uint64_t{l.count[i]} + r.count[i]);
    const std::uint64_t n_in = nl + nr - l.count[i] - r.count[i];
    in[i] = -0.5 * (node_score(gl_out, hl_out) + node_score(gr_out, hr_out)) / static_cast<double>(n_in);
  }

  // own is the unsplit node's term on the same per-row scale. The ratio compares the improvement
  // on fitted folds with that on held-out folds, and a NaN ratio, such as 0/0, is rejected.
  const double own = -0.5 * ctx.score / static_cast<double>(ctx.rows);
  double in_sum = 0.0, out_sum = 0.0;
  for (std::size_t i = 0; i < FOLDS; ++i) {
    in_sum += in[i];
    out_sum += out[i];
  }
  const double in_gain = own - in_sum / static_cast<double>(FOLDS);
  const double out_gain = own - out_sum / static_cast<double>(FOLDS);
  const double ratio = in_gain / out_gain;
  if (std::isnan(ratio)) return std::nullopt;

  // The floor lies in [FLOOR_LO, 1]: ratios outside that range need no
  // stability to decide.
  if (!ctx.is_root && ratio < (categorical ? CATEGORICAL_FLOOR_LO : NUMERIC_FLOOR_LO)) return std::nullopt;
  // Stability averages over both sides' fold weights. Ratios of 1 or more always pass the floor
  // test.
  const double stab = (weight_stability(p) + weight_stability(q)) / 2.0;
  if (!ctx.is_root && ratio < 1.0 && ratio < generalization_floor(categorical, ctx.depth, ctx.rows, stab)) {
    return std::nullopt;
  }
  double score = 0.0;
  // Categorical scores clamp the ratio to [lo, 1.12] and are damped by large root-mean-square
  // weights. Numeric scores clamp the ratio to [1, 1.05], so only ratios above 1 raise them.
  if (categorical) {
    const double lo = std::clamp(0.99 + 0.004 * (1.0 - stab), 0.984, 1.0);
    score =
        gain * (0.75 + 0.25 * stab) * std::pow(std::clamp(ratio, lo, 1.12), 0.3) / (1.0 + 0.02 * (rms(p) + rms(q)));
  } else {
    score = gain * (0.92 + 0.08 * stab) * std::pow(std::clamp(ratio, 1.0, 1.05), 0.1);
  }
  return SplitEval{score, gain, ratio, p, q};
}

// Numeric features scan their bins in natural order. Categorical features scan only non-empty
// bins, sorted by gradient over hessian, with the stable sort keeping bin order on ties.
FeatureScan::FeatureScan(const data::GHistIndex& index, std::span<const FoldStats> hist, std::uint32_t feature)
    : feature_(feature) {
  const data::HistCuts& cuts = index.cuts;
  VELMARIND_CHECK(feature < cuts.n_features && feature + 1 < cuts.cut_ptrs.size(), "feature outside the cuts");
  const std::uint32_t lo = cuts.cut_ptrs[feature], hi = cuts.cut_ptrs[feature + 1];
  VELMARIND_CHECK(lo <= hi && hi <= hist.size(), "feature bins outside the histogram");
  first_bin_ = lo;
  categorical_ = cuts.is_categorical(feature);
  bins_ = hist.subspan(lo, hi - lo);
  const auto k = static_cast<std::uint32_t>(bins_.size());
  if (!categorical_) {
    order_.resize(k);
    for (std::uint32_t b = 0; b < k; ++b) order_[b] = b;
    return;
  }
  std::vector<std::pair<std::int64_t, std::uint32_t>> keyed;
  for (std::uint32_t b = 0; b < k; ++b) {
    if (bins_[b].empty()) continue;
    const double key = bins_[b].total_grad() / (bins_[b].total_hess() + HESS_EPS);
    keyed.emplace_back(data::signed_total_order_key(key), b);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  order_.reserve(keyed.size());
  for (const auto& kb : keyed) order_.push_back(kb.second);
}

template <class Evaluate>
void FeatureScan::walk(const NodeCtx& ctx, std::optional<Candidate>& best, Evaluate&& evaluate) const {
  FoldStats total;
  for (const FoldStats& b : bins_) total += b;
  const FoldStats missing = ctx.stats - total;
  const bool has_missing = !missing.empty();
  FoldStats prefix;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    const std::uint32_t rel = order_[i];
    // An empty bin adds only +0 to a prefix that starts at +0: skipping it
    // changes no bit.
    if (bins_[rel].empty()) continue;
    prefix += bins_[rel];
    const bool last = i + 1 == order_.size();
    // The full prefix is tried only against the missing rows; without any, the right side would be
    // empty.
    if (last && !has_missing) continue;
    auto offer = [&](const FoldStats& left, const FoldStats& right, bool default_left) {
      const double threshold = best ? best->eval.score : NEG_INF;
      std::optional<SplitEval> eval = evaluate(left, right, threshold);
      // A candidate must strictly beat the best, so on equal scores the earlier one stays. A
      // categorical candidate records the global bins of its prefix as its left set.
      if (!eval || (best && !(eval->score > best->eval.score))) return;
      Candidate c{{}, *eval, left, right, first_bin_ + rel, feature_, default_left};
      if (categorical_) {
        c.left_bins.reserve(i + 1);
        for (std::size_t j = 0; j <= i; ++j) c.left_bins.push_back(first_bin_ + order_[j]);
      }
      best = std::move(c);
    };
    // Each prefix is offered first with the missing rows right, then with them left. With bins b0,
    // b1, b2 and some missing rows, the last prefix offers only all bins against the missing rows.
    offer(prefix, (total - prefix) + missing, false);
    if (has_missing && !last) offer(prefix + missing, total - prefix, true);
  }
}

std::optional<Candidate> FeatureScan::best(const NodeCtx& ctx, Pruning pruning) const {
  std::optional<Candidate> best;
  walk(ctx, best, [&](const FoldStats& l, const FoldStats& r, double threshold) {
    return feature_split(ctx, categorical_, l, r, pruning == Pruning::On ? threshold : NEG_INF);
  });
  // Non-root nodes, and roots of at least TINY_ROOT_ROWS rows, return the fold-tested result even
  // when it is empty.
  if (best || !ctx.is_root || ctx.rows >= TINY_ROOT_ROWS) return best;
  // A tiny root splits on plain gain when no fold-tested split passes.
  walk(ctx, best, [&](const FoldStats& l, const FoldStats& r, double) -> std::optional<SplitEval> {
    const double gl = l.total_grad(), hl = l.total_hess();
    const double gr = r.total_grad(), hr = r.total_hess();
    if (!(hl > 0.0 && hr > 0.0) || l.empty() || r.empty()) return std::nullopt;
    const double gain = node_score(gl, hl) + node_score(gr, hr) - ctx.score;
    if (!(gain > 0.0) || !NodeCtx::representable(*ctx.config, gl, hl, gr, hr, gain)) return std::nullopt;
    // The fallback scores by gain with ratio 1, filling every fold's weight with the side's full
    // weight.
    SplitEval e{gain, gain, 1.0, {}, {}};
    e.left_weights.fill(-gl / (hl + HESS_EPS));
    e.right_weights.fill(-gr / (hr + HESS_EPS));
    return e;
  });
  return best;
}

std::optional<Candidate> find_split(const NodeCtx& ctx, const data::GHistIndex& index,
                                    std::span<const FoldStats> hist, std::uint32_t feature, Pruning pruning) {
  return FeatureScan(index, hist, feature).best(ctx, pruning);
}

std::optional<Candidate> node_split(const NodeCtx& ctx, const data::GHistIndex& index,
                                    std::span<const FoldStats> hist, Pruning pruning) {
  const std::size_t n_features = index.cuts.n_features;
  auto scan = [&](std::size_t f) { return find_split(ctx, index, hist, static_cast<std::uint32_t>(f), pruning); };
  std::vector<std::optional<Candidate>> found;
  // Large nodes scan their features in parallel; on equal scores, the pick below keeps the earlier
  // entry of `found`.
  if (ctx.rows >= PARALLEL_NODE_ROWS && parallel::num_threads() > 1) {
    found = parallel::map_index(
        n_features, [] { return 0; }, [&](std::size_t f, int&) { return scan(f); });
  } else {
    found.reserve(n_features);
    for (std::size_t f = 0; f < n_features; ++f) found.push_back(scan(f));
  }
  std::optional<Candidate> best;
  for (auto& c : found) {
    if (c && (!best || c->eval.score > best->eval.score)) best = std::move(c);
  }
  return best;
}

}  // namespace velmarind::tree::builder::budget

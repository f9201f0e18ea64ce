/*
 * Scans one depth of exact tree growth, feature by feature, covering every node of the depth in a
 * single pass over the feature's sorted rows. Per-position accumulators and scorers live in
 * `LevelScratch`, and each position has one `BestSplit` slot that keeps its best candidate across
 * features. A numeric feature gets a backward pass (missing rows left) and, when some matrix rows
 * lack it and it has two or more values, a forward pass (missing rows right). Each pass offers the
 * midpoint between consecutive distinct values and a closing threshold beyond the last value. A
 * categorical feature collects per-node category sums and hands them to `sweep_categorical`.
 * `scan_level` scans features serially, or in chunks across threads that each own their slots and
 * scratch, merging the chunks in chunk order.
 */
#include "tree/builder/exact/level.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/invariant.h"
#include "parallel/parallel.h"
#include "tree/builder/split.h"
#include "tree/regtree.h"

namespace velmarind::tree::builder::exact {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr float F32_MAX = std::numeric_limits<float>::max();
// The gap of a closing candidate beyond |last|.
constexpr float CLOSING_GAP = 1e-6f;
// Rows from which the level scan goes parallel.
constexpr std::size_t PARALLEL_SCAN_ROWS = 4096;
// Cells ahead whose rows a pass prefetches.
constexpr std::size_t PREFETCH_CELLS = 24;
// Error allowances of the pruning bound.
constexpr double PRUNE_TEST_SLACK = 1.0 + 0x1p-19;
constexpr double BOUND_RELATIVE = 0x1p-19;
constexpr double BOUND_HESS_SLACK = 1.0 + 0x1p-20;
constexpr double BOUND_ABSOLUTE = 0x1p-144;

// Bit 0 of a feature's type byte marks it categorical.
bool is_categorical(const Level& level, std::uint32_t f) {
  VELMARIND_CHECK(f < level.feature_types.size(), "a scanned feature has a type byte");
  return (level.feature_types[f] & 1) != 0;
}

// An empty state permits every feature; otherwise `allowed` must be sorted for `binary_search`.
bool permits(const std::optional<InteractionState>& state, std::uint32_t f) {
  return !state || std::binary_search(state->allowed.begin(), state->allowed.end(), f);
}

// Scores use the node's weight bounds, the position's plain gain and the feature's monotone
// direction.
SplitScorer scorer_at(const Level& level, std::size_t p, std::uint32_t f) {
  const std::uint32_t id = level.nodes[p];
  return SplitScorer{level.config, level.bounds[id].first, level.bounds[id].second, level.gains[p],
                     level.config->monotone_of(f)};
}

// The pruning bound of a node whose slot holds loss change `best`.
double prune_bound(const ExactNodeScan& s, double lambda, double best) noexcept {
  // The bound is the parent gain plus the slot's best loss change, lowered by a relative slack and
  // by an absolute slack that grows with lambda and the node hessian; lowering it makes the test
  // prune fewer candidates.
  const double k = s.parent_gain;
  return (k + best) - (std::fabs(k) + std::fabs(best)) * BOUND_RELATIVE -
         ((2.0 * lambda + s.node_h) * BOUND_HESS_SLACK + 1.0) * BOUND_ABSOLUTE * BOUND_HESS_SLACK;
}

// Whether a candidate with sides (gl, hl), (gr, hr) provably loses to the
// bound.
bool pruned(const ExactNodeScan& s, double lambda, double gl, double hl, double gr, double hr) noexcept {
  // Without an active bound nothing is pruned.
  if (!s.bound_active) return false;
  const double dl = lambda + hl;
  const double dr = lambda + hr;
  // The test multiplies through by both denominators, so it is only valid when both are positive.
  if (!(dl > 0.0 && dr > 0.0)) return false;
  // This tests gl²/dl + gr²/dr < bound without division. For example, lambda 1, gl 2, hl 1, gr -2,
  // hr 1 give dl = dr = 2 and a left side of 16, so the candidate is pruned when the bound exceeds
  // 4.
  return (gl * gl * dr + gr * gr * dl) * PRUNE_TEST_SLACK < s.bound * dl * dr;
}

// Offers one numeric candidate (threshold between a and b, or `fixed`) to
// the slot: pruning test, scoring, reuse penalty, comparison, bound update.
struct Offer {
  const Level& level;
  std::uint32_t feature;
  double lambda;
  bool use_pruning;

  // `threshold` is a callable, called only once a candidate has a score, so no midpoint is
  // computed for pruned or unscorable candidates.
  template <class Threshold>
  void operator()(ExactNodeScan& s, const SplitScorer& scorer, BestSplit& slot, const GradStats& left,
                  const GradStats& right, bool default_left, Threshold&& threshold) const {
    if (use_pruning && pruned(s, lambda, left.sum_grad, left.sum_hess, right.sum_grad, right.sum_hess)) return;
    const std::optional<ScoredSplit> scored =
        scorer.loss_chg(left.sum_grad, left.sum_hess, right.sum_grad, right.sum_hess);
    if (scored) {
      float loss = scored->loss_chg;
      // The reuse penalty depends on the threshold, so it is subtracted before the slot's
      // acceptance test.
      if (level.reuse != nullptr) {
        const float t = threshold();
        loss -= level.reuse->threshold_penalty(feature, t);
        if (!std::isinf(loss) && slot.accepts(loss, feature)) {
          slot.offer_numeric(SplitThreshold::of_value(t), loss, scored->left_weight, scored->right_weight, left,
                             right, feature, default_left);
        }
      } else if (!std::isinf(loss) && slot.accepts(loss, feature)) {
        slot.offer_numeric(SplitThreshold::of_value(threshold()), loss, scored->left_weight, scored->right_weight,
                           left, right, feature, default_left);
      }
    }
    // After every offer, the bound is refreshed from the slot. It stays active only while the
    // slot's feature is not above the one being scanned.
    if (s.prune_ok) {
      s.bound_active = slot.feature <= feature;
      if (s.bound_active) s.bound = prune_bound(s, lambda, slot.loss_chg);
    }
  }
};

// `Forward` walks the sorted rows in ascending order and `!Forward` in descending order. `run_*`
// accumulate, per node, the rows passed so far, and `rest` is the node's sums minus those.
template <bool Forward>
void numeric_pass(const Level& level, const Offer& offer, std::span<const std::uint32_t> rows,
                  std::span<const float> values, std::span<BestSplit> slots, LevelScratch& scratch) {
  const double mcw = level.config->min_child_weight;
  ExactNodeScan* states = scratch.nodes.data();
  const SplitScorer* scorers = scratch.scorers.data();
  const std::size_t n_nodes = slots.size();
  // The accumulators are reset because the backward pass reuses the states left by the forward
  // pass.
  for (std::size_t p = 0; p < n_nodes; ++p) {
    states[p].run_g = 0.0;
    states[p].run_h = 0.0;
    states[p].run_rows = 0;
  }
  const std::int32_t* positions = level.positions.data();
  const data::GradPair* grads = level.grads.data();
  const std::size_t n = rows.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = Forward ? k : n - 1 - k;
    if (k + PREFETCH_CELLS < n) {
      // The rows ahead are known; their random reads are not.
      const std::uint32_t ahead = rows[Forward ? i + PREFETCH_CELLS : i - PREFETCH_CELLS];
      __builtin_prefetch(positions + ahead);
      __builtin_prefetch(grads + ahead);
    }
    const std::uint32_t r = rows[i];
    const std::int32_t p = positions[r];
    // Rows whose node is not at this depth, or whose node may not use the feature, are skipped.
    if (p < 0) continue;
    ExactNodeScan& s = states[p];
    if (!s.permitted) continue;
    const float v = values[i];
    // A candidate needs a change of value, and both sides must meet min_child_weight. `run_h != 0`
    // ensures at least one row was added, so `last` is that node's previous value. For example,
    // forward values 1, 1, 3 offer threshold 2, with the two 1-rows on the left.
    if (s.run_h >= mcw && s.run_h != 0.0 && v != s.last && s.node_h - s.run_h >= mcw) {
      const GradStats run{s.run_g, s.run_h};
      const GradStats rest{s.node_g - s.run_g, s.node_h - s.run_h};
      const float last = s.last;
      if constexpr (Forward) {
        // In the forward pass, the run of smaller values goes left and missing rows go right; in
        // the backward pass, the run of larger values goes right and missing rows go left.
        offer(s, scorers[p], slots[p], run, rest, false, [&] { return midpoint_threshold(last, v); });
      } else {
        offer(s, scorers[p], slots[p], rest, run, true, [&] { return midpoint_threshold(v, last); });
      }
    }
    s.run_g += static_cast<double>(grads[r].grad);
    s.run_h += static_cast<double>(grads[r].hess);
    ++s.run_rows;
    s.last = v;
  }
  for (std::size_t p = 0; p < n_nodes; ++p) {
    ExactNodeScan& s = states[p];
    // A closing candidate separates the present rows from the missing ones:
    // both must exist.
    if (!s.permitted || s.run_rows == 0 || s.run_rows >= s.node_rows) continue;
    if (!(s.run_h >= mcw && s.node_h - s.run_h >= mcw)) continue;
    const GradStats run{s.run_g, s.run_h};
    const GradStats rest{s.node_g - s.run_g, s.node_h - s.run_h};
    if constexpr (Forward) {
      // In the forward pass `last` is the node's largest value; if no float lies above it, the
      // candidate is dropped.
      const std::optional<float> t = closing_threshold_above(s.last);
      if (!t) continue;
      offer(s, scorers[p], slots[p], run, rest, false, [&] { return *t; });
    } else {
      const float t = closing_threshold_below(s.last);
      offer(s, scorers[p], slots[p], rest, run, true, [&] { return t; });
    }
  }
}

// Pruning requires that there is no reuse penalty, no monotone constraint, and no alpha or
// max_delta_step, and that lambda plus min_child_weight is at least 0.001.
void scan_numeric(const Level& level, std::uint32_t f, std::span<BestSplit> slots, LevelScratch& scratch) {
  const BuilderConfig& c = *level.config;
  const std::size_t n_nodes = slots.size();
  VELMARIND_CHECK(level.node_rows.size() == n_nodes, "a level counts the rows of every node");
  scratch.nodes.assign(n_nodes, ExactNodeScan{});
  scratch.scorers.clear();
  const bool may_prune = level.pruning && level.reuse == nullptr && c.monotone_of(f) == 0 && c.alpha == 0.0 &&
                         c.max_delta_step == 0.0 && c.lambda + c.min_child_weight >= 0.001;
  bool any_permitted = false;
  for (std::size_t p = 0; p < n_nodes; ++p) {
    const std::uint32_t id = level.nodes[p];
    ExactNodeScan& s = scratch.nodes[p];
    s.node_g = level.sums[id].sum_grad;
    s.node_h = level.sums[id].sum_hess;
    s.node_rows = level.node_rows[p];
    s.permitted = permits(level.interaction[id], f);
    any_permitted |= s.permitted;
    scratch.scorers.push_back(scorer_at(level, p, f));
    const auto [lower, upper] = level.bounds[id];
    // Only nodes with unbounded weights and a finite gain take part in pruning.
    s.prune_ok = may_prune && lower == -INF && upper == INF && std::isfinite(level.gains[p]);
    if (s.prune_ok) {
      s.parent_gain = static_cast<double>(level.gains[p]);
      // The bound starts from the slot's best loss change so far, which may come from earlier
      // features.
      s.bound_active = slots[p].feature <= f;
      if (s.bound_active) s.bound = prune_bound(s, c.lambda, slots[p].loss_chg);
    }
  }
  if (!any_permitted) return;
  const std::span<const std::uint32_t> rows = level.columns->rows_of(f);
  const std::span<const float> values = level.columns->values_of(f);
  const Offer offer{level, f, c.lambda, may_prune};
  // The forward pass runs only if some matrix rows lack the feature and the sorted values hold at
  // least two distinct numbers; the backward pass always runs.
  if (!rows.empty() && rows.size() < level.columns->n_rows && values.front() != values.back()) {
    numeric_pass<true>(level, offer, rows, values, slots, scratch);
  }
  numeric_pass<false>(level, offer, rows, values, slots, scratch);
}

// Rows come sorted by value, so equal categories are adjacent. `categories` lists the distinct
// ones in that order, and index k stands for the k-th.
void scan_categorical(const Level& level, std::uint32_t f, std::span<BestSplit> slots, LevelScratch& scratch) {
  const std::size_t n_nodes = slots.size();
  VELMARIND_CHECK(level.node_rows.size() == n_nodes, "a level counts the rows of every node");
  scratch.nodes.assign(n_nodes, ExactNodeScan{});
  bool any_permitted = false;
  for (std::size_t p = 0; p < n_nodes; ++p) {
    scratch.nodes[p].permitted = permits(level.interaction[level.nodes[p]], f);
    any_permitted |= scratch.nodes[p].permitted;
  }
  if (!any_permitted) return;
  if (scratch.sparse.size() < n_nodes) scratch.sparse.resize(n_nodes);
  for (std::size_t p = 0; p < n_nodes; ++p) scratch.sparse[p].clear();
  scratch.categories.clear();
  const std::span<const std::uint32_t> rows = level.columns->rows_of(f);
  const std::span<const float> values = level.columns->values_of(f);
  const std::int32_t* positions = level.positions.data();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t cat = category_of(values[i]);
    if (scratch.categories.empty() || scratch.categories.back() != cat) scratch.categories.push_back(cat);
    const std::int32_t p = positions[rows[i]];
    if (p < 0 || !scratch.nodes[p].permitted) continue;
    const auto k = static_cast<std::uint32_t>(scratch.categories.size() - 1);
    auto& list = scratch.sparse[p];
    // A node's list gains a cell only when the category index changes, which again relies on the
    // sorted order.
    if (list.empty() || list.back().category != k) list.push_back(LevelScratch::CategoryCell{k, GradStats{}, 0});
    list.back().stats.add(level.grads[rows[i]]);
    ++list.back().rows;
  }
  // The dense entries are shared across nodes. Each node fills only its own cells, sweeps, then
  // resets those same cells, so the work per node grows with its cells rather than with the number
  // of categories.
  scratch.entries.resize(scratch.categories.size());
  scratch.entry_rows.assign(scratch.categories.size(), 0);
  for (std::size_t k = 0; k < scratch.categories.size(); ++k) {
    scratch.entries[k] = categorical::Entry{scratch.categories[k], GradStats{}};
  }
  for (std::size_t p = 0; p < n_nodes; ++p) {
    if (!scratch.nodes[p].permitted) continue;
    for (const auto& cell : scratch.sparse[p]) {
      scratch.entries[cell.category].stats = cell.stats;
      scratch.entry_rows[cell.category] = cell.rows;
    }
    const std::uint32_t id = level.nodes[p];
    const BinRows rows_of_node{scratch.entry_rows, level.node_rows[p]};
    categorical::sweep_categorical(slots[p], scratch.entries, scorer_at(level, p, f), f, level.reuse,
                                   level.sums[id], &rows_of_node);
    for (const auto& cell : scratch.sparse[p]) {
      scratch.entries[cell.category].stats = GradStats{};
      scratch.entry_rows[cell.category] = 0;
    }
  }
}

}  // namespace

// The mean is taken in double to avoid float overflow, with halves as the fallback. If it rounds
// back to `a` (adjacent floats such as 1 and the next float above it), `b` is returned so the
// threshold stays above `a`.
float midpoint_threshold(float a, float b) noexcept {
  float m = static_cast<float>((static_cast<double>(a) + static_cast<double>(b)) / 2.0);
  if (!std::isfinite(m)) m = a * 0.5f + b * 0.5f;
  return m == a ? b : m;
}

// For example, last 2 gives 2 + 2.000001, about 4.000001, and last -2 gives about 1e-6; either way
// the result lies above `last`. On overflow F32_MAX is used, and nothing is returned if `last` is
// already F32_MAX.
std::optional<float> closing_threshold_above(float last) noexcept {
  float t = last + (std::fabs(last) + CLOSING_GAP);
  if (!std::isfinite(t)) {
    t = F32_MAX;
    if (last >= t) return std::nullopt;
  }
  return t;
}

// For example, last 2 gives about -1e-6; on overflow -F32_MAX is returned.
float closing_threshold_below(float last) noexcept {
  const float t = last - (std::fabs(last) + CLOSING_GAP);
  return std::isfinite(t) ? t : -F32_MAX;
}

void Level::scan_feature(std::uint32_t feature, std::span<BestSplit> slots, LevelScratch& scratch) const {
  VELMARIND_CHECK(slots.size() == nodes.size() && gains.size() == nodes.size(),
                  "a level has one slot and one gain per node");
  VELMARIND_CHECK(feature < columns->n_features(), "a scanned feature lies inside the sorted columns");
  if (is_categorical(*this, feature)) {
    scan_categorical(*this, feature, slots, scratch);
  } else {
    scan_numeric(*this, feature, slots, scratch);
  }
}

// A node-by-node version of the scan. It filters the whole column for each node, uses no pruning
// and no scratch, and offers the same kinds of candidates.
void Level::scan_feature_reference(std::uint32_t feature, std::span<BestSplit> slots) const {
  VELMARIND_CHECK(slots.size() == nodes.size(), "a level has one slot per node");
  VELMARIND_CHECK(node_rows.size() == nodes.size(), "a level counts the rows of every node");
  const std::span<const std::uint32_t> rows = columns->rows_of(feature);
  const std::span<const float> values = columns->values_of(feature);
  const double mcw = config->min_child_weight;
  const bool categorical = is_categorical(*this, feature);
  std::vector<std::uint32_t> distinct;
  for (float v : values) {
    if (distinct.empty() || distinct.back() != category_of(v)) distinct.push_back(category_of(v));
  }
  const bool forward = !rows.empty() && rows.size() < columns->n_rows && values.front() != values.back();
  for (std::size_t p = 0; p < nodes.size(); ++p) {
    const std::uint32_t id = nodes[p];
    if (!permits(interaction[id], feature)) continue;
    const SplitScorer scorer = scorer_at(*this, p, feature);
    const GradStats node = sums[id];
    std::vector<std::pair<float, std::uint32_t>> cells;  // the node's cells, ascending
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (positions[rows[i]] == static_cast<std::int32_t>(p)) cells.emplace_back(values[i], rows[i]);
    }
    if (categorical) {
      std::vector<categorical::Entry> entries;
      std::vector<std::uint32_t> entry_rows(distinct.size(), 0);
      for (std::uint32_t cat : distinct) entries.push_back({cat, GradStats{}});
      for (const auto& [v, r] : cells) {
        // `lower_bound` works because `distinct` is ascending, following the sorted column values.
        const auto at = std::lower_bound(distinct.begin(), distinct.end(), category_of(v)) - distinct.begin();
        entries[static_cast<std::size_t>(at)].stats.add(grads[r]);
        ++entry_rows[static_cast<std::size_t>(at)];
      }
      const BinRows counted{entry_rows, node_rows[p]};
      categorical::sweep_categorical(slots[p], entries, scorer, feature, reuse, node, &counted);
      continue;
    }
    auto offer = [&](const GradStats& l, const GradStats& r, bool default_left, float t) {
      const auto s = scorer.loss_chg(l.sum_grad, l.sum_hess, r.sum_grad, r.sum_hess);
      if (!s) return;
      float loss = s->loss_chg;
      if (reuse != nullptr) loss -= reuse->threshold_penalty(feature, t);
      slots[p].offer_numeric(SplitThreshold::of_value(t), loss, s->left_weight, s->right_weight, l, r, feature,
                             default_left);
    };
    // `last` carries over between passes. In the backward pass, `run.sum_hess != 0` keeps the
    // stale value from being compared before a row has been added.
    float last = 0.0f;
    for (int pass = forward ? 0 : 1; pass < 2; ++pass) {
      const bool fwd = pass == 0;
      GradStats run;
      for (std::size_t k = 0; k < cells.size(); ++k) {
        const auto [v, r] = cells[fwd ? k : cells.size() - 1 - k];
        const GradStats rest = node - run;
        if (run.sum_hess >= mcw && run.sum_hess != 0.0 && v != last && rest.sum_hess >= mcw) {
          if (fwd) {
            offer(run, rest, false, midpoint_threshold(last, v));
          } else {
            offer(rest, run, true, midpoint_threshold(v, last));
          }
        }
        run.add(grads[r]);
        last = v;
      }
      const GradStats rest = node - run;
      if (!(run.sum_hess >= mcw && rest.sum_hess >= mcw)) continue;
      // A closing candidate needs both present rows and missing rows in the node.
      if (cells.empty() || cells.size() >= node_rows[p]) continue;  // no missing rows to close on
      if (fwd) {
        if (const auto t = closing_threshold_above(last)) offer(run, rest, false, *t);
      } else {
        offer(rest, run, true, closing_threshold_below(last));
      }
    }
  }
}

// Chunk results without a positive, finite loss change are dropped; otherwise the slot's own
// `accepts` decides between them.
void merge_slot(BestSplit& into, BestSplit&& from) {
  const auto loss = static_cast<float>(from.loss_chg);
  if (!(loss > 0.0f) || std::isinf(loss)) return;
  if (into.accepts(loss, from.feature)) into = std::move(from);
}

// The features are split into at most `threads` chunks of ceil(n / t) each. For example, 10
// features on 4 threads give chunks of 3, 3, 3 and 1.
void scan_level_chunked(const Level& level, std::span<const std::uint32_t> features, std::span<BestSplit> slots,
                        std::size_t threads) {
  const std::size_t n = features.size();
  if (n == 0) return;
  const std::size_t t = std::max<std::size_t>(threads, 1);
  const std::size_t chunk = std::max<std::size_t>(1, (n + t - 1) / t);
  const std::size_t n_chunks = (n + chunk - 1) / chunk;
  std::vector<std::vector<BestSplit>> chunk_slots(n_chunks);
  // Each chunk writes only its own `chunk_slots[c]`, and merging follows chunk index. The merged
  // slots therefore do not depend on which thread finishes first.
  parallel::for_chunks(n, chunk, [&](std::size_t c, std::size_t begin, std::size_t end) {
    std::vector<BestSplit> own(slots.size());
    LevelScratch scratch;
    for (std::size_t i = begin; i < end; ++i) level.scan_feature(features[i], own, scratch);
    chunk_slots[c] = std::move(own);
  });
  for (auto& own : chunk_slots) {
    VELMARIND_CHECK(own.size() == slots.size(), "every chunk of a level scan fills its slots");
    for (std::size_t p = 0; p < slots.size(); ++p) merge_slot(slots[p], std::move(own[p]));
  }
}

void scan_level(const Level& level, std::span<const std::uint32_t> features, std::span<BestSplit> slots) {
  // Threads are used only with more than one feature and at least 4096 matrix rows.
  const std::size_t threads =
      features.size() > 1 && level.columns->n_rows >= PARALLEL_SCAN_ROWS ? parallel::num_threads() : std::size_t{1};
  if (threads > 1) {
    scan_level_chunked(level, features, slots, threads);
    return;
  }
  // The serial scan shares one scratch and writes straight into `slots`.
  LevelScratch scratch;
  for (std::uint32_t f : features) level.scan_feature(f, slots, scratch);
}

}  // namespace velmarind::tree::builder::exact

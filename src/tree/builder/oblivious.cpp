/*
 * Grows a symmetric tree, in which every node of a level takes the same split: one feature, bin
 * and missing direction. build keeps each level as LevelNodes with their rows and histograms;
 * choose scores every sampled feature over the whole level with best_level_split, fits checks how
 * the chosen split divides each node, apply expands the nodes it divides and files the rest as
 * leaves, and next_level partitions rows and derives child histograms. When rounding residues make
 * a split look valid for a node it cannot divide, the level is rescored with rows counted.
 * NodeStore gathers the sums and bounds finalize_leaf_values reads.
 */
#include "tree/builder/oblivious.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "error/invariant.h"
#include "parallel/parallel.h"
#include "tree/builder/best_split.h"
#include "tree/builder/partition.h"
#include "tree/builder/split.h"

namespace velmarind::tree::builder::oblivious {

namespace {

// Level nodes x total bins from which features are scored in parallel.
constexpr std::size_t PARALLEL_SCORE_CELLS = 8192;
// Rows of a level's expanded nodes from which they are divided in parallel.
constexpr std::size_t PARALLEL_LEVEL_ROWS = 4096;

// A split as one node takes it: the two sides, the child weights and the
// gain.
struct NodeOutcome {
  GradStats left;
  GradStats right;
  ScoredSplit scored;
};

// The gain of splitting `node` into `left` and `right` with both child
// weights under the node's bounds; none when the split is not valid for it.
std::optional<ScoredSplit> node_split(const BuilderConfig& config, std::int8_t monotone, const LevelNode& node,
                                      const GradStats& left, const GradStats& right) {
  const SplitScorer scorer{&config, node.lower, node.upper, node.score, monotone};
  const std::optional<ScoredSplit> s =
      scorer.loss_chg(left.sum_grad, left.sum_hess, right.sum_grad, right.sum_hess);
  if (!s) return std::nullopt;
  const float gain = s->loss_chg;
  // Refuses scorer rejections, non-finite gains, gains not above 1e-6 and gains below gamma; the
  // negated comparisons also refuse NaN.
  if (!std::isfinite(gain) || !(static_cast<double>(gain) > 1e-6) ||
      !(static_cast<double>(gain) >= config.params->gamma)) {
    return std::nullopt;
  }
  return s;
}

// Sums of the feature's bins 0..k, added upward.
GradStats sum_up_to(std::span<const GradStats> bins, std::size_t k) {
  GradStats s;
  // Adds in the forward sweep's order, so rebuilt sides equal the scored sums bit for bit.
  for (std::size_t i = 0; i <= k; ++i) s += bins[i];
  return s;
}

// Sums of the feature's bins m..nb-1, added downward from the last bin.
GradStats sum_from(std::span<const GradStats> bins, std::size_t m) {
  GradStats s;
  // The backward sweep's order, for the same bitwise agreement.
  for (std::size_t i = bins.size(); i > m; --i) s += bins[i - 1];
  return s;
}

bool same_sums(const GradStats& a, const GradStats& b) noexcept {
  // Exact equality: any rounding difference counts.
  return a.sum_grad == b.sum_grad && a.sum_hess == b.sum_hess;
}

std::span<const GradStats> feature_bins(const data::GHistIndex& index, std::span<const GradStats> hist,
                                        std::uint32_t feature) {
  const auto& ptrs = index.cuts.cut_ptrs;
  VELMARIND_CHECK(feature + 1u < ptrs.size(), "a split feature lies inside the index");
  const std::size_t begin = ptrs[feature];
  const std::size_t end = ptrs[feature + 1];
  VELMARIND_CHECK(begin <= end && end <= hist.size(), "a feature's bins lie inside the node histogram");
  // The node histogram holds one statistic per global bin; the slice indexes this feature's bins
  // from 0.
  return hist.subspan(begin, end - begin);
}

// The sides of `node` under a level split; none when the split cannot
// divide the node (a missing-only split of a node without missing rows).
std::optional<std::pair<GradStats, GradStats>> sides(const data::GHistIndex& index, const LevelNode& node,
                                                     const LevelSplit& split) {
  const std::span<const GradStats> bins = feature_bins(index, node.hist, split.feature);
  VELMARIND_CHECK(split.bin < bins.size(), "a level split's bin lies inside its feature");
  // Forward split: left takes bins 0..bin, missing rows go right.
  if (!split.default_left) {
    const GradStats left = sum_up_to(bins, split.bin);
    return std::pair{left, node.sums - left};
  }
  // Missing-left split of a node whose bins do not sum to its totals: right takes bins bin..nb-1,
  // left the rest, missing rows included.
  if (!index.is_dense && !same_sums(sum_up_to(bins, bins.size() - 1), node.sums)) {
    const GradStats right = sum_from(bins, split.bin);
    return std::pair{node.sums - right, right};
  }
  // With no rows missing, a missing-left split at m is the forward split at m - 1, as
  // best_level_split credits it; bin 3 gives left bins 0..2, while bin 0 would leave left empty.
  if (split.bin == 0) return std::nullopt;
  const GradStats left = sum_up_to(bins, split.bin - 1);
  return std::pair{left, node.sums - left};
}

// A candidate table: per index, the f64 sum of (gain - gamma) and the
// number of nodes it is valid for.
struct Table {
  std::vector<double> score;
  std::vector<std::size_t> count;
  explicit Table(std::size_t n) : score(n, 0.0), count(n, 0) {}
  void add(std::size_t i, double v) {
    score[i] += v;
    ++count[i];
  }
};

}  // namespace

// Each table entry sums gain minus gamma over the nodes where the candidate is valid. Example:
// gamma 0.5, node A gaining 2.0 at bin 3 and node B invalid there give score 1.5, count 1.
std::optional<LevelSplit> best_level_split(const BuilderConfig& config, const data::GHistIndex& index,
                                           std::span<const LevelNode> nodes, std::uint32_t feature,
                                           std::span<const RowPresence> presence) {
  if (nodes.empty()) return std::nullopt;
  VELMARIND_CHECK(presence.empty() || presence.size() == nodes.size(),
                  "every node of a level has its rows counted");
  // All nodes share the cuts, so the first fixes the bin count; fewer than two bins cannot split.
  const std::size_t nb = feature_bins(index, nodes[0].hist, feature).size();
  if (nb < 2) return std::nullopt;
  const std::int8_t monotone = config.monotone_of(feature);
  const double gamma = config.params->gamma;
  const bool with_backward = !index.is_dense;
  Table forward(nb);
  std::optional<Table> backward;
  if (with_backward) backward.emplace(nb);
  std::vector<double> valid_at(nb);  // this node's forward values; NaN where not valid
  bool ran_backward = false;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const LevelNode& node = nodes[i];
    const std::span<const GradStats> bins = feature_bins(index, node.hist, feature);
    std::optional<BinRows> counted;
    // Counts of this feature's bins, indexed from 0 like bins.
    if (!presence.empty()) counted = presence[i].feature(index.cuts.cut_ptrs[feature], nb);
    const BinRows* rows = counted ? &*counted : nullptr;
    GradStats acc;
    std::size_t acc_rows = 0;
    // Forward sweep: left is bins 0..k, right the rest plus missing rows; acc_rows counts left
    // rows.
    for (std::size_t k = 0; k < nb; ++k) {
      acc += bins[k];
      if (rows) acc_rows += rows->bins[k];
      // NaN marks k invalid for this node, so the copy below skips it.
      valid_at[k] = std::numeric_limits<double>::quiet_NaN();
      if (!admits(rows, acc_rows)) continue;
      if (auto s = node_split(config, monotone, node, acc, node.sums - acc)) {
        valid_at[k] = static_cast<double>(s->loss_chg) - gamma;
        forward.add(k, valid_at[k]);
      }
    }
    if (!backward) continue;
    if (same_sums(acc, node.sums)) {
      // No row of the node misses the feature: backward m = k + 1 is the
      // partition of forward k.
      for (std::size_t k = 0; k + 1 < nb; ++k) {
        if (!std::isnan(valid_at[k])) backward->add(k + 1, valid_at[k]);
      }
      continue;
    }
    // Set only when some node has missing rows; otherwise backward entries repeat forward ones and
    // are not chosen from.
    ran_backward = true;
    GradStats right;
    std::size_t right_rows = 0;
    // Backward sweep: right is bins m..nb-1, left the lower bins plus missing rows.
    for (std::size_t m = nb; m-- > 0;) {
      right += bins[m];
      if (rows) right_rows += rows->bins[m];
      if (!admits(rows, right_rows)) continue;
      if (auto s = node_split(config, monotone, node, node.sums - right, right)) {
        backward->add(m, static_cast<double>(s->loss_chg) - gamma);
      }
    }
  }
  std::optional<LevelSplit> best;
  for (std::size_t k = 0; k < nb; ++k) {
    if (forward.count[k] == 0) continue;
    // Ascending and strict, so the lowest bin wins ties.
    if (!best || forward.score[k] > best->score) best = LevelSplit{k, forward.score[k], feature, false};
  }
  // Scanned from the top down and required to beat the best strictly, so forward wins ties with
  // backward.
  if (backward && ran_backward) {
    for (std::size_t m = nb; m-- > 0;) {
      if (backward->count[m] == 0) continue;
      if (!best || backward->score[m] > best->score) best = LevelSplit{m, backward->score[m], feature, true};
    }
  }
  return best;
}

namespace {

// A level node with the level's split applied.
struct ExpandedNode {
  LevelNode node;
  GradStats left;
  GradStats right;
  std::size_t left_id = 0;
  std::size_t right_id = 0;
  // Already divided at the child weights' midpoint for a monotone feature.
  std::pair<double, double> left_bounds;
  std::pair<double, double> right_bounds;
};

struct Growth {
  const HistTreeBuilder& b;
  const BuilderConfig& config;
  const data::GHistIndex& index;
  std::span<const data::GradPair> grads;
  bool keep_rows;
  RegTree tree;
  NodeStore store;
  // The features whose cells the level's histograms hold.
  tree::hist::HistFeatures hist_features;
  // The tree's scale of rounding.
  SumScale scale;

  void file_leaf(LevelNode&& node) {
    // The histogram goes back to the backend pool; kept rows are recorded under the node id.
    b.backend().pool().give(node.hist);
    if (store.leaf_rows) store.leaf_rows->push_back(LeafRows{node.id, std::move(node.rows)});
  }

  std::vector<std::uint32_t> candidates(ColumnSampler& sampler, std::size_t depth,
                                        const std::optional<InteractionState>& interaction) {
    const FeatureSet set = sampler.sample(depth);
    std::vector<std::uint32_t> out;
    for (std::uint32_t f : set.features()) {
      // The allowed list is binary-searched, so it must be sorted.
      if (!interaction || std::binary_search(interaction->allowed.begin(), interaction->allowed.end(), f)) {
        out.push_back(f);
      }
    }
    return out;
  }

  std::optional<LevelSplit> choose(const std::vector<LevelNode>& level, std::span<const std::uint32_t> features,
                                   std::span<const RowPresence> presence = {}) {
    std::vector<std::optional<LevelSplit>> scores(features.size());
    auto score = [&](std::size_t i) { scores[i] = best_level_split(config, index, level, features[i], presence); };
    const std::size_t cells = level.size() * index.cuts.total_bins();
    // Parallel when level nodes × total bins reaches 8192; each feature writes its own slot.
    if (cells >= PARALLEL_SCORE_CELLS && parallel::num_threads() >= 2) {
      parallel::for_each_index(features.size(), score);
    } else {
      for (std::size_t i = 0; i < features.size(); ++i) score(i);
    }
    std::optional<LevelSplit> best;
    for (const auto& s : scores) {
      // Strict comparison: the earliest feature in sampled order wins ties.
      if (s && (!best || s->score > best->score)) best = s;
    }
    return best;
  }

  // Calls fn(i) for every node of `level`, in parallel for a large level.
  template <class Fn>
  void for_each_node(std::span<const LevelNode> level, Fn&& fn) const {
    std::size_t rows = 0;
    for (const LevelNode& node : level) rows += node.rows.size();
    // Parallel only for two or more nodes holding 4096 rows between them; fn must touch only node
    // i's data.
    if (level.size() >= 2 && rows >= PARALLEL_LEVEL_ROWS && parallel::num_threads() >= 2) {
      parallel::for_each_index(level.size(), fn);
    } else {
      for (std::size_t i = 0; i < level.size(); ++i) fn(i);
    }
  }

  // The sides of `node` under `split` and their scores, when the split is
  // valid for it by its sums.
  std::optional<std::pair<std::pair<GradStats, GradStats>, ScoredSplit>> scored_sides(
      const LevelNode& node, const LevelSplit& split) const {
    const auto lr = sides(index, node, split);
    if (!lr) return std::nullopt;
    const std::optional<ScoredSplit> scored =
        node_split(config, config.monotone_of(split.feature), node, lr->first, lr->second);
    if (!scored) return std::nullopt;
    return std::pair{*lr, *scored};
  }

  // How a level split fits one node.
  enum class Fit : std::uint8_t {
    Invalid,  // not valid by its sums
    Divides,  // valid, with rows on both sides
    OneWay,   // valid by its sums alone: every row goes one way
  };

  // How `split` (dividing rows as `applied`) fits every node of `level` at
  // `depth`. A node's rows are counted only where a side's hessian sum lies
  // within the rounding residue of the tree's sums.
  std::vector<Fit> fits(std::span<const LevelNode> level, const LevelSplit& split,
                        const partition::AppliedSplit& applied, std::size_t depth) const {
    const double residue = scale.residue_bound(depth);
    std::vector<Fit> out(level.size(), Fit::Invalid);
    for_each_node(level, [&](std::size_t i) {
      // Each call writes only out[i].
      const auto valid = scored_sides(level[i], split);
      if (!valid) return;
      const auto& [left, right] = valid->first;
      // Both sides' hessians above the residue count as divided without counting rows.
      if (std::fabs(left.sum_hess) > residue && std::fabs(right.sum_hess) > residue) {
        out[i] = Fit::Divides;
        return;
      }
      // Otherwise the rows are counted; a split valid by sums that sends every row one way is
      // OneWay.
      const std::size_t going_left = partition::rows_going_left(index, level[i].rows, applied);
      out[i] = divides(going_left, level[i].rows.size()) ? Fit::Divides : Fit::OneWay;
    });
    return out;
  }

  // Applies `split` to every node of `level` that it divides (`fit` per
  // node); the others are filed as leaves.
  std::vector<ExpandedNode> apply(std::vector<LevelNode>& level, const LevelSplit& split,
                                  const partition::AppliedSplit& applied, std::span<const Fit> fit) {
    const std::span<const float> cut_values = index.cuts.cut_values;
    // A missing-only split has no cut value and uses MISSING_ONLY_THRESHOLD.
    float threshold = MISSING_ONLY_THRESHOLD;
    if (const auto& bin = std::get<std::optional<std::size_t>>(applied.condition)) {
      VELMARIND_CHECK(*bin < cut_values.size(), "a split bin has a cut value");
      threshold = cut_values[*bin];
    }
    const NodeSplit node_split_rule{split.feature, split.default_left, SplitRule{SplitRule::Threshold{threshold}}};
    const std::int8_t monotone = config.monotone_of(split.feature);
    std::vector<ExpandedNode> expanded;
    for (std::size_t i = 0; i < level.size(); ++i) {
      LevelNode& node = level[i];
      // Sides are rebuilt for divided nodes, giving the sums and scores fits saw; invalid and
      // one-way nodes become leaves.
      const auto valid = fit[i] == Fit::Divides ? scored_sides(node, split) : std::nullopt;
      if (!valid) {
        file_leaf(std::move(node));
        continue;
      }
      const auto& [lr, scored] = *valid;
      const auto [left_id, right_id] =
          tree.expand(node.id, node_split_rule, scored.left_weight, static_cast<float>(lr.first.sum_hess),
                      scored.right_weight, static_cast<float>(lr.second.sum_hess));
      tree.nodes[node.id].split_gain = scored.loss_chg;
      std::pair<double, double> left_bounds{node.lower, node.upper};
      std::pair<double, double> right_bounds = left_bounds;
      if (monotone != 0) {
        // The parent's range is split at the mean of the child weights: -0.2 and 0.6 give 0.2, so
        // an increasing feature leaves left [lower, 0.2] and right [0.2, upper]; decreasing swaps
        // them.
        const double mid = (static_cast<double>(scored.left_weight) + static_cast<double>(scored.right_weight)) / 2;
        const std::pair<double, double> low{node.lower, mid};
        const std::pair<double, double> high{mid, node.upper};
        left_bounds = monotone > 0 ? low : high;
        right_bounds = monotone > 0 ? high : low;
      }
      // The store grows by a left then a right entry per expansion, in expansion order.
      store.stats.push_back(lr.first);
      store.bounds.push_back(left_bounds);
      store.stats.push_back(lr.second);
      store.bounds.push_back(right_bounds);
      expanded.push_back(
          ExpandedNode{std::move(node), lr.first, lr.second, left_id, right_id, left_bounds, right_bounds});
    }
    // Every node was moved into an expansion or filed.
    level.clear();
    return expanded;
  }

  LevelNode child(std::vector<std::uint32_t> rows, std::vector<GradStats> hist, std::size_t id,
                  const GradStats& sums, std::pair<double, double> bounds) const {
    LevelNode c{std::move(rows), std::move(hist), id, sums, bounds.first, bounds.second, 0.0f};
    // The child's gain under its own bounds, used as node.score when its splits are scored.
    c.score = node_gain(config, sums, c.lower, c.upper);
    return c;
  }

  // The next level from the expanded nodes: [left0, right0, left1, ...].
  std::vector<LevelNode> next_level(std::vector<ExpandedNode>& expanded, const partition::AppliedSplit& applied,
                                    bool last) {
    // Children sit at 2i and 2i + 1, so parallel tasks write disjoint slots.
    std::vector<LevelNode> next(2 * expanded.size());
    std::size_t rows = 0;
    for (const ExpandedNode& e : expanded) rows += e.node.rows.size();
    auto divide = [&](std::size_t i) {
      ExpandedNode& e = expanded[i];
      auto [left, right] = partition::partition_rows(index, e.node.rows, applied);
      std::vector<GradStats> lh;
      std::vector<GradStats> rh;
      // Last-level children are not split further: the parent's histogram is released and they get
      // none; otherwise theirs derive from the parent's.
      if (last) {
        b.backend().pool().give(e.node.hist);
      } else {
        std::tie(lh, rh) = partition::child_histograms(b.backend(), index, grads, left, right,
                                                       std::move(e.node.hist), hist_features);
      }
      // The parent's rows are dropped once divided.
      e.node.rows = std::vector<std::uint32_t>();
      next[2 * i] = child(std::move(left), std::move(lh), e.left_id, e.left, e.left_bounds);
      next[2 * i + 1] = child(std::move(right), std::move(rh), e.right_id, e.right, e.right_bounds);
    };
    if (expanded.size() >= 2 && rows >= PARALLEL_LEVEL_ROWS && parallel::num_threads() >= 2) {
      parallel::for_each_index(expanded.size(), divide);
    } else {
      for (std::size_t i = 0; i < expanded.size(); ++i) divide(i);
    }
    return next;
  }
};

// The division of rows by a level split.
partition::AppliedSplit applied_split(const data::GHistIndex& index, const LevelSplit& split) {
  // Level splits hold feature-local bins; the applied condition uses global bins.
  const std::size_t first_bin = index.cuts.cut_ptrs[split.feature];
  partition::AppliedSplit applied;
  applied.feature = split.feature;
  applied.default_left = split.default_left;
  if (!split.default_left) {
    applied.condition = std::optional<std::size_t>(first_bin + split.bin);
  } else if (split.bin > 0) {
    // Missing-left at m: left holds bins up to m - 1 plus missing rows; a feature starting at
    // global bin 40 with m = 3 gives 42.
    applied.condition = std::optional<std::size_t>(first_bin + split.bin - 1);
  } else {
    // m = 0 sends only missing rows left.
    applied.condition = std::optional<std::size_t>();
  }
  return applied;
}

}  // namespace

GrownTree SymmetricTreeBuilder::build(const HistTreeBuilder& builder, const data::GHistIndex& index,
                                      std::span<const data::GradPair> grads, std::span<const std::uint32_t> rows,
                                      ColumnSampler& sampler, bool keep_rows, GradStats root_sums,
                                      std::vector<GradStats> root_hist) {
  const BuilderConfig& config = builder.config();
  Growth g{builder,
           config,
           index,
           grads,
           keep_rows,
           RegTree::with_root(0.0f, static_cast<float>(root_sums.sum_hess)),
           NodeStore{},
           tree::hist::HistFeatures::of(sampler.tree_set(), index.n_features),
           SumScale::of(index, grads, rows)};
  // Store entry 0: the root sums with an unbounded range.
  g.store.stats.push_back(root_sums);
  g.store.bounds.emplace_back(-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity());
  if (keep_rows) g.store.leaf_rows.emplace();

  std::vector<LevelNode> level;
  level.push_back(g.child(std::vector<std::uint32_t>(rows.begin(), rows.end()), std::move(root_hist), 0, root_sums,
                          g.store.bounds[0]));
  std::optional<InteractionState> interaction;
  const auto max_depth = static_cast<std::size_t>(config.params->max_depth);
  for (std::size_t d = 0; d < max_depth; ++d) {
    // Features are resampled per depth and filtered by the interaction state of earlier splits.
    const std::vector<std::uint32_t> features = g.candidates(sampler, d, interaction);
    std::optional<LevelSplit> split = g.choose(level, features);
    // No valid split ends growth; the level is filed as leaves below.
    if (!split) break;
    partition::AppliedSplit applied = applied_split(index, *split);
    std::vector<Growth::Fit> fit = g.fits(level, *split, applied, d);
    if (std::find(fit.begin(), fit.end(), Growth::Fit::OneWay) != fit.end()) {
      // Rounding residues made a split look valid for a node it cannot
      // divide: choose again with every node's rows counted.
      std::vector<RowPresence> presence(level.size());
      // Each node's rows are counted, in parallel for a large level, before the rescore.
      g.for_each_node(level, [&](std::size_t i) { presence[i] = RowPresence::count(index, level[i].rows); });
      split = g.choose(level, features, presence);
      if (!split) break;
      applied = applied_split(index, *split);
      fit = g.fits(level, *split, applied, d);
    }
    std::vector<ExpandedNode> expanded = g.apply(level, *split, applied, fit);
    // The chosen feature narrows later levels' features.
    interaction = config.next_allowed(interaction, split->feature);
    const bool last = d + 1 == max_depth;
    // Without kept rows the last children need neither rows nor histograms; apply already cleared
    // the level, so nothing is filed below.
    if (!keep_rows && last) {
      for (ExpandedNode& e : expanded) builder.backend().pool().give(e.node.hist);
      break;
    }
    level = g.next_level(expanded, applied, last);
  }
  // Whatever level remains, after a failed choice or the last depth, becomes leaves.
  for (LevelNode& node : level) g.file_leaf(std::move(node));
  // Leaf values come from the stored sums and bounds.
  finalize_leaf_values(g.tree.nodes, g.store.stats, g.store.bounds, config);
  GrownTree out{std::move(g.tree), {}};
  if (keep_rows) out.leaves = std::move(*g.store.leaf_rows);
  return out;
}

}  // namespace velmarind::tree::builder::oblivious

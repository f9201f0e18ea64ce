// Split application, children and leaf records of the histogram tree
// builder.
#include <cmath>
#include <limits>

#include "error/invariant.h"
#include "parallel/parallel.h"
#include "tree/builder/hist_builder.h"
#include "tree/builder/partition.h"
#include "tree/builder/row_presence.h"
#include "tree/reuse.h"

namespace velmarind::tree::builder {

namespace {

// Rows of two children from which they are evaluated in parallel.
constexpr std::size_t PARALLEL_CHILD_ROWS = 4096;
// Half the largest finite f64: weights up to it add without overflow.
constexpr double HALF_MAX = 8.988465674311579e307;

}  // namespace

void NodeStore::record_leaf(NodeEntry&& entry) {
  NodeEntry done = std::move(entry);  // every buffer is released with it
  if (leaf_rows) leaf_rows->push_back(LeafRows{done.id, std::move(done.rows)});
}

// All conditions must hold: a loss change above 1e-6 and at least gamma, and each side's hessian
// sum at least min_child_weight and strictly positive. A min_child_weight of 0 therefore still
// refuses a side with zero hessian, and the default BestSplit, with loss change 0, never passes.
bool HistTreeBuilder::may_apply(const BestSplit& b) const noexcept {
  const double mcw = config_.min_child_weight;
  const double hl = b.left.sum_hess;
  const double hr = b.right.sum_hess;
  return b.loss_chg > 1e-6 && b.loss_chg >= config_.params->gamma && hl >= mcw && hr >= mcw && hl > 0.0 && hr > 0.0;
}

// Returns the [lower, upper] weight bounds of the left child, then the right. Without a monotone
// constraint on the split feature, both children keep the parent's bounds. Otherwise the parent's
// range is cut at the midpoint of the two child weights.
std::pair<std::pair<double, double>, std::pair<double, double>> HistTreeBuilder::child_bounds(
    const NodeEntry& entry) const {
  const BestSplit& s = entry.best;
  const std::int8_t dir = config_.monotone_of(s.feature);
  const std::pair<double, double> parent{entry.lower, entry.upper};
  if (dir == 0) return {parent, parent};
  const double l = s.left_weight;
  const double r = s.right_weight;
  // When either magnitude exceeds HALF_MAX, each weight is halved before adding, so the sum cannot
  // overflow to infinity. Ordinary weights use the plain form: left 2 and right 4 give a midpoint
  // of 3.
  const double mid = std::fabs(l) <= HALF_MAX && std::fabs(r) <= HALF_MAX ? (l + r) * 0.5 : l * 0.5 + r * 0.5;
  std::pair<double, double> low{entry.lower, mid};   // bounds of the child that must stay below
  std::pair<double, double> high{mid, entry.upper};  // and of the one that must stay above
  // Increasing: the left child stays below; the orientation flag swaps the
  // sides the scorer compared.
  const bool left_low = (dir > 0) != s.right_first;
  return left_low ? std::pair{low, high} : std::pair{high, low};
}

// Evaluates a node through search_dividing with the node's rows. The first callback runs the
// ordinary search with an optional row-presence view. The second tells the search which best
// split, if any, must be checked against those rows.
BestSplit HistTreeBuilder::evaluate_rows(const data::GHistIndex& index, std::span<const GradStats> hist,
                                         const FeatureSet& features,
                                         const std::optional<InteractionState>& interaction, const NodeCtx& ctx,
                                         std::span<const std::uint32_t> rows) const {
  return search_dividing(
      index, rows,
      [&](const RowPresence* presence) { return evaluate(index, hist, features, interaction, ctx, presence); },
      [&](const BestSplit& best) -> std::optional<partition::AppliedSplit> {
        // A split never applied, or whose sides' sums exceed every rounding
        // residue, needs no count.
        if (!may_apply(best)) return std::nullopt;
        if (std::fabs(best.left.sum_hess) > ctx.residue_bound &&
            std::fabs(best.right.sum_hess) > ctx.residue_bound) {
          return std::nullopt;
        }
        // Only an applicable split with a side whose hessian sum lies within the node's rounding
        // residue reaches this point; its applied form goes back for the row check.
        return partition::AppliedSplit::of(best);
      });
}

NodeEntry HistTreeBuilder::root_entry(const data::GHistIndex& index, ColumnSampler& sampler,
                                      std::vector<GradStats> hist, std::span<const std::uint32_t> rows,
                                      double sum_grad, double sum_hess, const SumScale& scale) const {
  double weight = 0.0;
  // A zero or negative hessian sum leaves the weight at 0. Otherwise a nonzero max_delta_step
  // clamps it: with a step of 0.7, a weight of 3.2 becomes 0.7 and -3.2 becomes -0.7.
  if (sum_hess > 0.0) {
    weight = -soft_threshold(sum_grad, config_.alpha) / (sum_hess + config_.lambda);
    if (config_.max_delta_step != 0.0 && std::fabs(weight) > config_.max_delta_step) {
      weight = std::copysign(config_.max_delta_step, weight);
    }
  }
  NodeCtx ctx;
  ctx.sums = GradStats{sum_grad, sum_hess};
  ctx.node_id = 0;
  ctx.row_count = rows.size();
  ctx.weight = weight;
  ctx.tree_seed = sampler.seed();
  ctx.residue_bound = scale.residue_bound(0);
  NodeEntry e;
  e.scale = scale;
  {
    // The sample lives only for this evaluation. Drawing it advances the sampler's stream, as the
    // draws in prepare_split do.
    const FeatureSet features = sampler.sample(0);
    e.best = evaluate_rows(index, hist, features, std::nullopt, ctx, rows);
  }
  // The histogram moves into the entry only after evaluate_rows has read it through a span.
  e.hist = std::move(hist);
  e.seed = sampler.seed();
  return e;
}

// Turns a leaf's best split into two tree nodes and records their statistics and bounds in the
// store. It returns what building the children needs, or nullopt when the children stay leaves and
// no leaf rows are kept.
std::optional<PendingSplit> HistTreeBuilder::prepare_split(RegTree& tree, NodeStore& store,
                                                           std::span<const float> cut_values,
                                                           ColumnSampler& sampler, NodeEntry&& entry) const {
  const BestSplit& s = entry.best;
  const auto [left_bounds, right_bounds] = child_bounds(entry);
  // A bin threshold becomes that bin's cut value, a missing-only rule the lowest finite f32, and a
  // value rule its own value. Categorical rules carry their category list.
  const SplitRule rule = [&] {
    if (const auto* cats = s.categories()) return SplitRule{SplitRule::Categories{*cats}};
    const SplitThreshold& t = *s.threshold();
    switch (t.kind) {
      case SplitThreshold::Kind::Bin:
        VELMARIND_CHECK(t.bin < cut_values.size(), "a split bin lies outside the cut values");
        return SplitRule{SplitRule::Threshold{cut_values[t.bin]}};
      case SplitThreshold::Kind::MissingOnly: return SplitRule{SplitRule::Threshold{MISSING_ONLY_THRESHOLD}};
      case SplitThreshold::Kind::Value: break;
    }
    return SplitRule{SplitRule::Threshold{t.value}};
  }();
  VELMARIND_CHECK(entry.id < tree.nodes.size() && tree.nodes[entry.id].is_leaf(), "only leaves are split");
  const auto [left_id, right_id] =
      tree.expand(entry.id, NodeSplit{s.feature, s.default_left, rule}, static_cast<float>(s.left_weight),
                  static_cast<float>(s.left.sum_hess), static_cast<float>(s.right_weight),
                  static_cast<float>(s.right.sum_hess));
  tree.nodes[entry.id].split_gain = static_cast<float>(s.loss_chg);
  if (reuse_ != nullptr) reuse_->record_split(s.feature, s);
  // The store is indexed by node id, so left and right are pushed in the order in which expand
  // appended the two nodes; the size check below confirms this.
  store.stats.push_back(s.left);
  store.bounds.push_back(left_bounds);
  store.stats.push_back(s.right);
  store.bounds.push_back(right_bounds);
  VELMARIND_CHECK(store.stats.size() == tree.nodes.size(), "the node store follows the tree's nodes");

  const config::TrainingParams& params = *config_.params;
  const std::size_t depth = entry.depth;
  // Only depthwise growth with a positive max_depth limits depth. With max_depth 3, a split at
  // depth 2 makes children at depth 3, which are final.
  const bool at_max_depth =
      params.grow_policy == config::GrowPolicy::Depthwise && params.max_depth > 0 && depth + 1 >= params.max_depth;
  // When the store keeps leaf rows, the children must still be partitioned, so a pending split is
  // returned with children_at_max_depth set.
  if (at_max_depth && !store.leaf_rows) {
    // The children stay leaves; the feature samples are still drawn so that
    // the random stream advances as if they had been prepared.
    sampler.sample(depth + 1);
    sampler.sample(depth + 1);
    return std::nullopt;
  }
  PendingSplit p;
  p.left_features = sampler.sample(depth + 1);
  p.right_features = sampler.sample(depth + 1);
  p.left_id = left_id;
  p.right_id = right_id;
  p.left_bounds = left_bounds;
  p.right_bounds = right_bounds;
  p.children_at_max_depth = at_max_depth;
  p.entry = std::move(entry);
  return p;
}

// The parent's rows are taken out of the entry and passed both as the span to partition and as the
// owned vector, so divide can free them once they are split.
std::pair<NodeEntry, NodeEntry> HistTreeBuilder::build_children(const data::GHistIndex& index,
                                                                std::span<const data::GradPair> grads,
                                                                PendingSplit&& split) const {
  std::vector<std::uint32_t> rows = std::move(split.entry.rows);
  return divide(index, grads, std::move(split), rows, &rows);
}

std::pair<NodeEntry, NodeEntry> HistTreeBuilder::divide(const data::GHistIndex& index,
                                                        std::span<const data::GradPair> grads, PendingSplit&& split,
                                                        std::span<const std::uint32_t> rows,
                                                        std::vector<std::uint32_t>* owned) const {
  auto [left_rows, right_rows] =
      partition::partition_rows(index, rows, partition::AppliedSplit::of(split.entry.best));
  // This has to follow partition_rows, because `rows` may view the vector being freed here.
  if (owned != nullptr) *owned = std::vector<std::uint32_t>();  // frees the memory, unlike `= {}`
  ChildData left{std::move(left_rows), {}, std::nullopt};
  ChildData right{std::move(right_rows), {}, std::nullopt};
  if (!split.children_at_max_depth && split.entry.quant) {
    // Integer histograms: the smaller child's built, the other's by exact
    // subtraction; both dequantised for the children's search.
    namespace q = tree::hist::quantized;
    q::QuantNode& parent = *split.entry.quant;
    auto [lq, rq] =
        q::child_histograms(*parent.gradients, index, left.rows, right.rows, std::move(parent.histogram));
    // Pooled buffers receive the dequantised sums, scaled by the shared gradient and hessian
    // units. Each child keeps a QuantNode on the parent's quantised gradients for its own split.
    left.hist = backend_->pool().take(0);
    right.hist = backend_->pool().take(0);
    const double gu = parent.gradients->grad_unit();
    const double hu = parent.gradients->hess_unit();
    q::dequantize_into(lq, left.hist, gu, hu);
    q::dequantize_into(rq, right.hist, gu, hu);
    left.quant = q::QuantNode{std::move(lq), parent.gradients};
    right.quant = q::QuantNode{std::move(rq), parent.gradients};
  } else if (!split.children_at_max_depth) {
    VELMARIND_CHECK(split.entry.hist.size() == index.cuts.total_bins(), "a node to split keeps its histogram");
    auto [lh, rh] = partition::child_histograms(*backend_, index, grads, left.rows, right.rows,
                                                std::move(split.entry.hist), split.entry.hist_features);
    left.hist = std::move(lh);
    right.hist = std::move(rh);
  }
  // Every branch returns the parent's float histogram buffer to the pool before the children are
  // finished.
  backend_->pool().give(split.entry.hist);
  return finish_children(index, std::move(split), std::move(left), std::move(right), std::nullopt);
}

// Builds each child's context from the parent's split and takes the children's best splits from
// `supplied` or a fresh search. At max depth the no-split default is kept. The children's rows and
// histograms move into the new entries.
std::pair<NodeEntry, NodeEntry> HistTreeBuilder::finish_children(
    const data::GHistIndex& index, PendingSplit&& split, ChildData left, ChildData right,
    std::optional<std::pair<BestSplit, BestSplit>> supplied, bool rows_known) const {
  const NodeEntry& parent = split.entry;
  const BestSplit& s = parent.best;
  std::optional<InteractionState> interaction = config_.next_allowed(parent.interaction, s.feature);

  NodeCtx lctx;
  lctx.sums = s.left;
  lctx.lower = split.left_bounds.first;
  lctx.upper = split.left_bounds.second;
  lctx.node_id = split.left_id;
  lctx.row_count = left.rows.size();
  lctx.weight = s.left_weight;
  lctx.tree_seed = parent.seed;
  // Both children share the residue bound of depth + 1 and the parent's tree seed. rctx starts as
  // a copy of lctx and overrides only its sums, bounds, id, row count and weight.
  lctx.residue_bound = parent.scale.residue_bound(parent.depth + 1);
  NodeCtx rctx = lctx;
  rctx.sums = s.right;
  rctx.lower = split.right_bounds.first;
  rctx.upper = split.right_bounds.second;
  rctx.node_id = split.right_id;
  rctx.row_count = right.rows.size();
  rctx.weight = s.right_weight;

  BestSplit lbest;
  BestSplit rbest;
  if (split.children_at_max_depth) {
    // Never split: no evaluation.
  } else if (supplied) {
    lbest = std::move(supplied->first);
    rbest = std::move(supplied->second);
  } else {
    // With rows_known set, the search also receives the child's rows, so candidates can be checked
    // against them; otherwise only the histogram is searched.
    auto eval = [&](const ChildData& child, const FeatureSet& features, const NodeCtx& ctx) {
      if (!rows_known) return evaluate(index, child.hist, features, interaction, ctx);
      return evaluate_rows(index, child.hist, features, interaction, ctx, child.rows);
    };
    auto eval_left = [&] { return eval(left, split.left_features, lctx); };
    auto eval_right = [&] { return eval(right, split.right_features, rctx); };
    // Children are evaluated in parallel only from 4096 combined rows with at least two threads.
    // For example, 3000 and 1500 rows run in parallel, while 3000 and 1000 run in turn.
    if (left.rows.size() + right.rows.size() >= PARALLEL_CHILD_ROWS && parallel::num_threads() >= 2) {
      auto [a, b] = parallel::join(eval_left, eval_right);
      lbest = std::move(a);
      rbest = std::move(b);
    } else {
      lbest = eval_left();
      rbest = eval_right();
    }
  }

  std::pair<NodeEntry, NodeEntry> out;
  // Each child takes the parent's histogram features, scale, seed and interaction set, with a
  // depth one greater. Its rows, histogram and quantised state move out of its ChildData.
  auto fill = [&](NodeEntry& e, ChildData& data, BestSplit& best, const NodeCtx& ctx) {
    e.rows = std::move(data.rows);
    e.hist = std::move(data.hist);
    e.hist_features = parent.hist_features;
    e.quant = std::move(data.quant);
    e.best = std::move(best);
    e.interaction = interaction;
    e.id = ctx.node_id;
    e.depth = parent.depth + 1;
    e.scale = parent.scale;
    e.lower = ctx.lower;
    e.upper = ctx.upper;
    e.seed = parent.seed;
  };
  fill(out.first, left, lbest, lctx);
  fill(out.second, right, rbest, rctx);
  return out;
}

}  // namespace velmarind::tree::builder

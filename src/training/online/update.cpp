/*
 * Patches each tree of a boosted model after rows are deleted and added, instead of retraining it.
 * For each tree, the old tree is walked level by level: each node's cached gradient sums and
 * histogram take the deltas of the deleted rows and of the tracked rows, a split whose gain still
 * ranks within the tolerance is kept, and the subtree below any other split is regrown with the
 * histogram tree builder. A RunState shared by all trees holds the tracked rows, their margins and
 * bins, and a histogram index built on first need. Incremental::run goes through the trees in
 * order, because each tree's gradients come from the margins of the trees before it, and it
 * replaces each tree's cache entry as that tree is done.
 */
#include "training/online/update.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <optional>

#include "data/ghist.h"
#include "error/error.h"
#include "error/invariant.h"
#include "objective/build.h"
#include "parallel/parallel.h"
#include "training/finite.h"
#include "training/online/online.h"
#include "tree/builder/hist_builder.h"
#include "tree/hist/backend.h"
#include "tree/sampler.h"

namespace velmarind::training::online {

namespace {

// Fresh gradients are computed in 16-row blocks, and the last block takes the remainder. With 40
// rows there are two blocks: rows 0 to 15 and rows 16 to 39.
constexpr std::size_t GRADIENT_BLOCK = 16;
// Row walks over at least this many rows run in parallel, split into chunks of WALK_TASK_ROWS
// rows.
constexpr std::size_t WALK_PARALLEL_ROWS = 4096;
constexpr std::size_t WALK_TASK_ROWS = 1024;

// The split term 2 alpha |w| + 2 G w + (H + lambda) w^2 at the node's
// weight, in f32.
float node_term(double sum_grad, double sum_hess, const LeafRule& rule) {
  const float w = static_cast<float>(rule.weight(sum_grad, sum_hess));
  const float abs_w = std::fabs(w);
  const float w2 = w * w;
  return static_cast<float>(2.0 * rule.alpha * static_cast<double>(abs_w) +
                            2.0 * sum_grad * static_cast<double>(w) +
                            (sum_hess + rule.lambda) * static_cast<double>(w2));
}

// Fresh pairs for every run of consecutive 16-row blocks holding a tracked
// row (`tracked_rows`, ascending), from the rows' margins and labels.
void fresh_gradients(const objective::Loss& loss, std::span<const float> margins, std::span<const float> labels,
                     std::span<const std::uint32_t> tracked_rows, std::vector<data::GradPair>& out) {
  // Fewer than 16 rows still make one block, so block_of never goes past the last block.
  const std::size_t n = margins.size();
  const std::size_t blocks = std::max<std::size_t>(1, n / GRADIENT_BLOCK);
  auto block_of = [&](std::size_t row) { return std::min(row / GRADIENT_BLOCK, blocks - 1); };
  auto block_end = [&](std::size_t b) { return b + 1 == blocks ? n : (b + 1) * GRADIENT_BLOCK; };
  std::size_t k = 0;
  while (k < tracked_rows.size()) {
    // Example with 80 rows (5 blocks) and tracked rows {3, 20, 50}. Rows 3 and 20 fall in blocks 0
    // and 1, which are adjacent, so they share one run covering [0, 32). Row 50 falls in block 3,
    // which starts a second run covering [48, 64).
    const std::size_t first = block_of(tracked_rows[k]);
    std::size_t last = first;
    // Extend the run while the next tracked row lies in this or the next block.
    while (k < tracked_rows.size() && block_of(tracked_rows[k]) <= last + 1) last = block_of(tracked_rows[k++]);
    const std::size_t begin = first * GRADIENT_BLOCK;
    const std::size_t len = block_end(last) - begin;
    // The metadata carries only the labels of this slice and one target.
    data::MetaInfo info;
    info.n_rows = len;
    info.n_targets = 1;
    info.labels = labels.subspan(begin, len);
    loss.gradient_info(margins.subspan(begin, len), info, std::span<data::GradPair>(out).subspan(begin, len));
  }
}

// One entry of a tree's work queue.
struct Pending {
  // old_node indexes the old tree, and new_node indexes the same position in the tree being built.
  std::size_t old_node = 0;
  std::size_t new_node = 0;
  std::size_t depth = 0;
  // These are the gradient changes of the rows that reach this node, to be added to its cached
  // sums and histogram.
  std::vector<Delta> deltas;
};

// What the visit of one queued node decides, before the new tree changes.
struct Visit {
  // Leaf: the old node is a leaf. Keep: the old split is copied. Regrow: a new subtree is built at
  // this node.
  enum class Action : std::uint8_t { Leaf, Keep, Regrow };
  Action action = Action::Leaf;
  NodeCache cache;
  float value = 0.0f;  // a leaf's value, or a kept split's own value
  float gain = 0.0f;   // a kept split's gain
  std::vector<Delta> left, right;
};

// The state of one run shared by its trees.
struct RunState {
  RunState(const UpdateContext& c, Cache& k, CacheBudget& b)
      : ctx(c), cache(k), budget(b), rule(LeafRule::of(c.params)) {}

  const UpdateContext& ctx;
  Cache& cache;
  CacheBudget& budget;
  // Holds the regularisation settings that node_term, split_weight and the leaf values use.
  const LeafRule rule;
  std::optional<data::DMatrix> deleted_rows;
  // Delta::row of a deleted row indexes deleted_rows and this vector, not the stored matrix.
  std::vector<std::size_t> deleted_index;  // stored index of each deleted row
  // The first n_kept updated rows are the kept stored rows in stored order, and origin maps each
  // of them back to its stored index.
  std::size_t n_kept = 0;
  std::vector<std::size_t> origin;  // stored index of each kept updated row
  // A tracked row takes a fresh gradient pair instead of its cached one. Added rows are tracked
  // from the start, and kept rows become tracked once a regrown subtree covers them.
  std::vector<std::uint8_t> tracked;
  std::vector<std::uint32_t> tracked_rows;  // ascending
  // Only tracked rows' margins are kept current: the base score plus the new trees so far.
  std::vector<float> margins;
  // Fresh pairs of the tracked rows' blocks, reused by every tree.
  std::vector<data::GradPair> fresh;
  // The bins of each deleted row, and of each updated row once tracked.
  std::vector<std::vector<std::uint32_t>> deleted_bins;
  std::vector<std::vector<std::uint32_t>> updated_bins;
  std::vector<std::uint8_t> has_bins;
  // Built on the first regrow of a run and then shared by every later tree.
  std::optional<data::GHistIndex> index;
  std::unique_ptr<tree::hist::HistogramBackend> backend;
  UpdateReport report;
};

class TreeUpdate {
 public:
  // The tree cache is modified in place. apply clears each old node's entry once it has been used,
  // and update replaces the whole entry at its end.
  TreeUpdate(RunState& s, std::size_t t) : s_(s), old_(s.ctx.model.trees()[t]), cached_(s.cache.trees[t]) {}

  tree::RegTree update(std::span<const float> labels, const objective::Loss& loss) {
    const std::size_t n = s_.ctx.updated.n_rows();
    VELMARIND_CHECK(cached_.nodes.size() == old_.nodes.size() && cached_.grads &&
                        cached_.grads->size() == s_.ctx.stored.n_rows(),
                    "the statistics cache belongs to the model and its data");
    // Keeps the old gradient vector alive after cached_.grads is replaced at the end of this
    // update.
    const std::shared_ptr<const std::vector<data::GradPair>> cached = cached_.grads;
    std::vector<data::GradPair>& fresh = s_.fresh;
    fresh.resize(n);
    fresh_gradients(loss, s_.margins, labels, s_.tracked_rows, fresh);
    // Charges the budget for the new per-row gradient vector before it is allocated.
    s_.budget.charge_cells(n, sizeof(data::GradPair));
    auto grads = std::make_shared<std::vector<data::GradPair>>(n);
    auto fill = [&](std::size_t, std::size_t begin, std::size_t end) {
      // Untracked rows are always kept rows (p < n_kept), so origin[p] is valid for them and they
      // reuse the cached pair.
      for (std::size_t p = begin; p < end; ++p) (*grads)[p] = s_.tracked[p] ? fresh[p] : (*cached)[s_.origin[p]];
    };
    if (n >= WALK_PARALLEL_ROWS) {
      parallel::for_chunks(n, WALK_TASK_ROWS, fill);
    } else {
      fill(0, 0, n);
    }
    grads_ = grads;

    std::vector<Delta> deltas;
    // A deleted row removes its cached pair from every node on its old path.
    for (std::size_t k = 0; k < s_.deleted_index.size(); ++k) {
      const data::GradPair& c = (*cached)[s_.deleted_index[k]];
      deltas.push_back(
          Delta{s_.deleted_bins[k], k, -static_cast<double>(c.grad), -static_cast<double>(c.hess), true});
    }
    for (const std::uint32_t p : s_.tracked_rows) {
      const data::GradPair& now = (*grads)[p];
      double g = static_cast<double>(now.grad);
      double h = static_cast<double>(now.hess);
      // A tracked kept row contributes the difference between its fresh pair and its cached pair.
      // An added row has no cached pair, so it contributes its full fresh pair.
      if (p < s_.n_kept) {
        const data::GradPair& c = (*cached)[s_.origin[p]];
        g -= static_cast<double>(c.grad);
        h -= static_cast<double>(c.hess);
      }
      // A row's bins are computed once per run and then reused by every later tree.
      if (!s_.has_bins[p]) {
        s_.updated_bins[p] = update::row_bins(s_.cache.cuts, s_.ctx.updated, p);
        s_.has_bins[p] = 1;
      }
      deltas.push_back(Delta{s_.updated_bins[p], p, g, h, false});
    }

    tree_ = tree::RegTree::with_root(0.0f, 0.0f);
    nodes_.assign(1, NodeCache{});
    // The queue is first in, first out over a tree, so it runs level by
    // level: each level's nodes are visited in parallel, then applied to
    // the new tree in queue order.
    std::vector<Pending> level;
    level.push_back(Pending{0, 0, 0, std::move(deltas)});
    while (!level.empty()) {
      // Charges one histogram for each node that visit will copy or create, which is every old
      // split node that receives deltas, before the parallel visits start.
      const std::size_t total_bins = s_.cache.cuts.total_bins();
      for (const Pending& e : level) {
        VELMARIND_CHECK(e.old_node < old_.nodes.size(), "a queued node lies in the old tree");
        if (!e.deltas.empty() && !old_.nodes[e.old_node].is_leaf()) {
          s_.budget.charge_cells(total_bins, sizeof(tree::GradStats));
        }
      }
      std::vector<Visit> visits(level.size());
      // Visits read only the old tree and its cache, so they can run in parallel. The apply calls
      // change the new tree, so they run one at a time in queue order, which fixes the numbering
      // of the new nodes.
      parallel::for_each_index(level.size(), [&](std::size_t k) { visits[k] = visit(level[k]); });
      std::vector<Pending> next;
      for (std::size_t k = 0; k < level.size(); ++k) apply(level[k], std::move(visits[k]), next);
      level = std::move(next);
    }
    // The new node statistics and gradients replace this tree's cache entry.
    cached_.nodes = std::move(nodes_);
    cached_.grads = std::move(grads_);
    return std::move(tree_);
  }

  std::vector<std::uint32_t>& regrown_rows() { return regrown_rows_; }

 private:
  // Updates the node's statistics from its deltas and decides what becomes
  // of it; reads the new tree not at all.
  Visit visit(Pending& e) const {
    Visit v;
    // A node with no deltas keeps its cached sums, because no row that changed reaches it.
    v.cache = cached_.nodes[e.old_node];
    NodeCache& c = v.cache;
    const tree::Node& on = old_.nodes[e.old_node];
    for (const Delta& d : e.deltas) {
      c.sum_grad += d.grad;
      c.sum_hess += d.hess;
    }
    if (on.is_leaf()) {
      // A leaf that no changed row reaches keeps its old value exactly.
      v.value = e.deltas.empty() ? on.leaf_value : s_.rule.leaf_value(c.sum_grad, c.sum_hess);
      return v;
    }
    v.gain = on.split_gain;
    v.value = on.leaf_value;
    if (!e.deltas.empty()) {
      const std::size_t total_bins = s_.cache.cuts.total_bins();
      // The cached histogram is copied rather than changed, so the old cache entry stays as it was
      // until apply clears it. A node with no cached histogram starts from zeros.
      auto hist = c.hist ? std::make_shared<Histogram>(*c.hist) : std::make_shared<Histogram>(total_bins);
      for (const Delta& d : e.deltas) {
        for (std::uint32_t b : d.bins) {
          VELMARIND_CHECK(b < total_bins, "a delta's bin lies within the cuts");
          (*hist)[b].sum_grad += d.grad;
          (*hist)[b].sum_hess += d.hess;
        }
      }
      c.hist = hist;
      const update::Candidates cand =
          update::score_candidates(s_.cache.cuts, *hist, c.sum_grad, c.sum_hess, s_.rule, s_.cache.complete, on);
      // Example: with 200 candidates and tolerance 0.05, the split is kept only if fewer than 10
      // candidates have a strictly higher gain than it.
      if (!update::keeps_split(cand, s_.rule.gamma, s_.ctx.tolerance)) {
        v.action = Visit::Action::Regrow;
        return v;
      }
      v.gain = cand.old_gain;
      v.value = split_weight(c);
    }
    v.action = Visit::Action::Keep;
    for (Delta& d : e.deltas) {
      const data::DMatrix& matrix = d.deleted ? *s_.deleted_rows : s_.ctx.updated;
      // Each delta goes to the child its own row reaches under the old split, reading deleted rows
      // from their own matrix.
      const bool goes_left = tree::RegTree::goes_left(old_.categories, on, matrix.get(d.row, on.split_feature));
      (goes_left ? v.left : v.right).push_back(d);
    }
    return v;
  }

  void apply(const Pending& e, Visit v, std::vector<Pending>& next) {
    // Each old node is queued only once, and all visits of this level are finished, so this entry
    // is not read again. Clearing it lets its histogram be released early.
    cached_.nodes[e.old_node] = NodeCache{};
    const tree::Node& on = old_.nodes[e.old_node];
    switch (v.action) {
      case Visit::Action::Leaf: {
        tree::Node& m = tree_.nodes[e.new_node];
        m.leaf_value = v.value;
        m.sum_hess = static_cast<float>(v.cache.sum_hess);
        nodes_[e.new_node] = std::move(v.cache);
        ++s_.report.kept_nodes;
        return;
      }
      case Visit::Action::Regrow: regrow(e.new_node, e.depth); return;
      case Visit::Action::Keep: break;
    }
    // The kept split is copied with a numeric threshold.
    const tree::NodeSplit split{on.split_feature, on.default_left,
                                tree::SplitRule{tree::SplitRule::Threshold{on.split_cond}}};
    // expand gives the new node two leaf children. Those children are queued and filled in on the
    // next level.
    const auto [left, right] = tree_.expand(e.new_node, split, 0.0f, 0.0f, 0.0f, 0.0f);
    tree::Node& kept = tree_.nodes[e.new_node];
    kept.sum_hess = static_cast<float>(v.cache.sum_hess);
    kept.split_gain = v.gain;
    kept.leaf_value = v.value;
    // nodes_ grows with the tree so that it always holds one entry per new node.
    nodes_.resize(tree_.nodes.size());
    nodes_[e.new_node] = std::move(v.cache);
    ++s_.report.kept_nodes;
    next.push_back(Pending{static_cast<std::size_t>(on.left), left, e.depth + 1, std::move(v.left)});
    next.push_back(Pending{static_cast<std::size_t>(on.right), right, e.depth + 1, std::move(v.right)});
  }

  // The value a split node holds, as the tree builder writes it: the
  // node's regularised weight without the learning rate.
  float split_weight(const NodeCache& c) const {
    // A node with no hessian mass gets weight 0.
    return c.sum_hess > 0.0 ? static_cast<float>(s_.rule.weight(c.sum_grad, c.sum_hess)) : 0.0f;
  }

  void regrow(std::size_t m, std::size_t depth) {
    const data::DMatrix& updated = s_.ctx.updated;
    if (!s_.index) {
      s_.index.emplace(data::GHistIndex::from_dmatrix(updated, s_.cache.cuts));
      s_.backend = std::make_unique<tree::hist::CpuBackend>();
    }
    const std::size_t n = updated.n_rows();
    // Rows are routed through the partly built new tree. Node m is still a leaf at this point, and
    // the nodes that other regrows on this level expand sit in other branches, so they do not
    // change which rows reach m.
    std::vector<std::uint8_t> here(n, 0);
    auto walk = [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) here[p] = leaf_of(tree_, 0, updated, p) == m ? 1 : 0;
    };
    if (n >= WALK_PARALLEL_ROWS) {
      parallel::for_chunks(n, WALK_TASK_ROWS, walk);
    } else {
      walk(0, 0, n);
    }
    std::vector<std::uint32_t> rows;
    for (std::size_t p = 0; p < n; ++p) {
      if (here[p]) rows.push_back(static_cast<std::uint32_t>(p));
    }
    tree::RegTree grown = tree::RegTree::with_root(0.0f, 0.0f);
    if (!rows.empty()) {
      config::TrainingParams sub = s_.ctx.params;
      VELMARIND_CHECK(depth < sub.max_depth, "a kept split lies above max_depth");
      // Keeps the regrown subtree within the model's depth limit. For example, a node at depth 2
      // with max_depth 6 gets a subtree of depth at most 4.
      sub.max_depth = s_.ctx.params.max_depth - depth;
      // All three column-sampling ratios are 1.0, so the subtree builder sees every column.
      tree::ColumnSampler sampler(updated.n_cols(), nullptr, sub.seed, 1.0, 1.0, 1.0);
      const tree::builder::HistTreeBuilder builder(tree::builder::BuilderConfig::from_params(sub),
                                                   tree::builder::SplitMode::from_params(sub), *s_.backend, 0);
      grown = builder.build_inner(*s_.index, *grads_, rows, sampler, false).tree;
    }
    // When no row reaches m, the grown tree is a single leaf of value 0, so m becomes a zero leaf.
    update::graft(tree_, m, grown, 0, s_.rule.eta);
    nodes_.resize(tree_.nodes.size());
    nodes_[m] = NodeCache{};
    // Rebuilds the node statistics of the grafted subtree from the rows that reach it.
    accumulate_rows(tree_, m, updated, *s_.index, *grads_, rows, nodes_, s_.budget);
    if (!tree_.nodes[m].is_leaf()) tree_.nodes[m].leaf_value = split_weight(nodes_[m]);
    // These rows may now get different predictions from this tree, so run tracks them for the
    // later trees.
    regrown_rows_.insert(regrown_rows_.end(), rows.begin(), rows.end());
    ++s_.report.regrown;
  }

  RunState& s_;
  const tree::RegTree& old_;
  TreeCache& cached_;
  std::shared_ptr<std::vector<data::GradPair>> grads_;
  tree::RegTree tree_;
  std::vector<NodeCache> nodes_;
  std::vector<std::uint32_t> regrown_rows_;
};

// Whether some row from `first` on lacks a value in some column.
bool lacks_values_from(const data::DMatrix& matrix, std::size_t first) {
  // A dense row counts its non-missing values. A CSR row counts its stored non-missing entries, so
  // a row with fewer stored entries than columns also counts as lacking values.
  for (std::size_t r = first; r < matrix.n_rows(); ++r) {
    std::size_t present = 0;
    if (matrix.is_dense()) {
      const auto values = matrix.dense_values().subspan(r * matrix.n_cols(), matrix.n_cols());
      for (float v : values) present += matrix.is_missing(v) ? 0 : 1;
    } else {
      const auto indptr = matrix.csr_indptr();
      const auto values = matrix.csr_values();
      for (std::size_t k = indptr[r]; k < indptr[r + 1]; ++k) present += matrix.is_missing(values[k]) ? 0 : 1;
    }
    if (present < matrix.n_cols()) return true;
  }
  return false;
}

}  // namespace

std::pair<std::vector<tree::RegTree>, UpdateReport> Incremental::run(const UpdateContext& ctx, Cache& cache,
                                                                     CacheBudget& budget,
                                                                     const RoundCallback& on_round) {
  const model::BoostedModel& model = ctx.model;
  // The checks ensure the cache matches the model, there is one deleted flag per stored row, and
  // the model has a base score.
  VELMARIND_CHECK(cache.trees.size() == model.trees().size(), "the statistics cache has one entry per tree");
  VELMARIND_CHECK(ctx.deleted.size() == ctx.stored.n_rows(), "one deleted flag per stored row");
  VELMARIND_CHECK(!model.base_score.empty(), "a model holds a base score");
  RunState s(ctx, cache, budget);
  // Stored rows split into deleted rows and kept rows, in stored order, which matches the order
  // that compose gives the updated rows.
  for (std::size_t r = 0; r < ctx.deleted.size(); ++r) {
    if (ctx.deleted[r]) {
      s.deleted_index.push_back(r);
    } else {
      s.origin.push_back(r);
    }
  }
  s.n_kept = s.origin.size();
  if (!s.deleted_index.empty()) {
    s.deleted_rows.emplace(ctx.stored.select_rows(s.deleted_index));
    // Bins of the deleted rows are computed once, because their deltas are applied to every tree.
    for (std::size_t k = 0; k < s.deleted_index.size(); ++k) {
      s.deleted_bins.push_back(update::row_bins(cache.cuts, *s.deleted_rows, k));
    }
  }
  const std::size_t n = ctx.updated.n_rows();
  VELMARIND_CHECK(n >= s.n_kept, "the updated rows begin with the kept rows");
  // Row indices are later held as uint32.
  data::check_indexable_rows(n);
  s.tracked.assign(n, 0);
  s.updated_bins.resize(n);
  s.has_bins.assign(n, 0);
  for (std::size_t p = s.n_kept; p < n; ++p) {
    s.tracked[p] = 1;
    s.tracked_rows.push_back(static_cast<std::uint32_t>(p));
  }
  const std::shared_ptr<const objective::Loss> loss = objective::training_loss(ctx.params, 1);
  // Only the first base score is used, for a single target.
  const float base = model.base_score[0];
  s.margins.assign(n, base);
  // An added row with a missing value means missing mass can no longer be ruled out. Clearing the
  // flag enables the reverse scans in score_candidates for this and later updates.
  if (cache.complete && lacks_values_from(ctx.updated, s.n_kept)) cache.complete = false;
  const auto& label_store = ctx.updated.labels();
  VELMARIND_CHECK(label_store && label_store->size() == n, "the updated rows have one label each");
  const std::span<const float> labels(*label_store);

  std::vector<tree::RegTree> trees;
  trees.reserve(model.trees().size());
  for (std::size_t t = 0; t < model.trees().size(); ++t) {
    TreeUpdate step(s, t);
    // Tree t reads the margins of trees 0 to t-1, so the trees must be updated in order.
    tree::RegTree next = step.update(labels, *loss);
    check_finite_tree(next, t);
    // Tree t's output is added to the rows tracked before it. Rows that join below get their whole
    // margin recomputed instead.
    auto add = [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const std::uint32_t p = s.tracked_rows[k];
        s.margins[p] += next.predict_row(ctx.updated, p);
      }
    };
    if (s.tracked_rows.size() >= WALK_PARALLEL_ROWS) {
      parallel::for_chunks(s.tracked_rows.size(), WALK_TASK_ROWS, add);
    } else {
      add(0, 0, s.tracked_rows.size());
    }
    // The tree is pushed before recompute runs, so the newly tracked rows' margins include tree t.
    trees.push_back(std::move(next));
    std::vector<std::uint32_t> joined;
    for (std::uint32_t p : step.regrown_rows()) {
      if (s.tracked[p]) continue;
      s.tracked[p] = 1;
      joined.push_back(p);
    }
    // Each newly tracked row's margin: the base score plus every new tree
    // so far, in tree order.
    auto recompute = [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        float margin = base;
        for (const tree::RegTree& done : trees) margin += done.predict_row(ctx.updated, joined[k]);
        s.margins[joined[k]] = margin;
      }
    };
    if (joined.size() >= WALK_TASK_ROWS) {
      parallel::for_chunks(joined.size(), WALK_TASK_ROWS, recompute);
    } else {
      recompute(0, 0, joined.size());
    }
    if (!joined.empty()) {
      s.tracked_rows.insert(s.tracked_rows.end(), joined.begin(), joined.end());
      // Kept sorted because fresh_gradients needs the tracked rows in ascending order.
      std::sort(s.tracked_rows.begin(), s.tracked_rows.end());
    }
    RoundEval eval;
    eval.iteration = t;
    // The callback gets only the iteration index. A stop throws, so the trees and report are not
    // returned.
    if (on_round && on_round(eval) == RoundControl::Stop) throw interrupted();
  }
  // This counts the added rows plus every kept row that a regrow brought into tracking.
  s.report.rederived_rows = s.tracked_rows.size();
  return {std::move(trees), s.report};
}

namespace update {

// Holds one bin per non-missing value. Missing values get no bin, so they add nothing to any
// histogram bin.
std::vector<std::uint32_t> row_bins(const data::HistCuts& cuts, const data::DMatrix& matrix, std::size_t row) {
  std::vector<std::uint32_t> bins;
  if (matrix.is_dense()) {
    const auto values = matrix.dense_values().subspan(row * matrix.n_cols(), matrix.n_cols());
    for (std::size_t f = 0; f < values.size(); ++f) {
      if (!matrix.is_missing(values[f])) bins.push_back(cuts.bin_of(f, values[f]));
    }
  } else {
    const auto indptr = matrix.csr_indptr();
    const auto indices = matrix.csr_indices();
    const auto values = matrix.csr_values();
    for (std::size_t k = indptr[row]; k < indptr[row + 1]; ++k) {
      if (!matrix.is_missing(values[k])) bins.push_back(cuts.bin_of(indices[k], values[k]));
    }
  }
  return bins;
}

void graft(tree::RegTree& tree, std::size_t target, const tree::RegTree& subtree, std::size_t node, float eta) {
  // The graft is depth first with an explicit stack. The right child is pushed before the left, so
  // the left subtree is copied first and gets the lower new node numbers.
  std::vector<std::pair<std::size_t, std::size_t>> stack{{node, target}};
  while (!stack.empty()) {
    const auto [s, t] = stack.back();
    stack.pop_back();
    VELMARIND_CHECK(s < subtree.nodes.size() && t < tree.nodes.size(), "a grafted node lies in its tree");
    const tree::Node& sn = subtree.nodes[s];
    tree.nodes[t].sum_hess = sn.sum_hess;
    if (sn.is_leaf()) {
      // Only leaves are scaled by eta. A split node keeps the builder's unscaled weight.
      tree.nodes[t].leaf_value = eta * sn.leaf_value;
      continue;
    }
    VELMARIND_CHECK(!sn.is_categorical, "a regrown subtree splits numeric features only");
    const tree::NodeSplit split{sn.split_feature, sn.default_left,
                                tree::SplitRule{tree::SplitRule::Threshold{sn.split_cond}}};
    // expand requires t to be a leaf of the target tree, which holds for the root target and for
    // each child that expand creates.
    const auto [left, right] = tree.expand(t, split, 0.0f, 0.0f, 0.0f, 0.0f);
    tree.nodes[t].split_gain = sn.split_gain;
    tree.nodes[t].leaf_value = sn.leaf_value;
    stack.emplace_back(static_cast<std::size_t>(sn.right), right);
    stack.emplace_back(static_cast<std::size_t>(sn.left), left);
  }
}

Candidates score_candidates(const data::HistCuts& cuts, const Histogram& hist, double sum_grad, double sum_hess,
                            const LeafRule& rule, bool complete, const tree::Node& old_split) {
  Candidates c;
  // A node with no hessian mass scores 0 as the parent term.
  const float parent = sum_hess <= 0.0 ? 0.0f : node_term(sum_grad, sum_hess, rule);
  auto consider = [&](double lg, double lh, double rg, double rh, std::uint32_t feature, float threshold,
                      bool default_left) {
    // Both children must reach min_child_weight and have a positive hessian. A non-finite gain is
    // dropped, so it never counts as a candidate.
    if (!(lh >= rule.min_child_weight && lh > 0.0 && rh >= rule.min_child_weight && rh > 0.0)) return;
    const float gain = (-node_term(rg, rh, rule) - node_term(lg, lh, rule)) + parent;
    if (!std::isfinite(gain)) return;
    c.gains.push_back(gain);
    // The old split matches only on exactly the same feature, threshold and default direction, and
    // only the first match is recorded.
    if (!c.found && feature == old_split.split_feature && threshold == old_split.split_cond &&
        default_left == old_split.default_left) {
      c.found = true;
      c.old_gain = gain;
    }
  };
  for (std::size_t f = 0; f < cuts.n_features; ++f) {
    const std::size_t b0 = cuts.cut_ptrs[f];
    const std::size_t b1 = cuts.cut_ptrs[f + 1];
    // Categorical features and features with fewer than two bins give no candidates.
    if (cuts.is_categorical(f) || b1 - b0 < 2) continue;
    const auto feature = static_cast<std::uint32_t>(f);
    double lg = 0.0, lh = 0.0;
    // In the forward scan, missing values go right. The left child holds bins b0 to i, split at
    // cut i. The last step puts every present value left and only the missing mass right.
    for (std::size_t i = b0; i < b1; ++i) {
      lg += hist[i].sum_grad;
      lh += hist[i].sum_hess;
      consider(lg, lh, sum_grad - lg, sum_hess - lh, feature, cuts.cut_values[i], false);
    }
    // If the forward scan's left sums equal the node's totals, there is no missing mass, so the
    // reverse scan would only repeat the same partitions.
    if (complete || (lg == sum_grad && lh == sum_hess)) continue;
    double rg = 0.0, rh = 0.0;
    for (std::size_t j = b1; j >= b0 + 1; --j) {
      rg += hist[j - 1].sum_grad;
      rh += hist[j - 1].sum_hess;
      // In the reverse scan, missing values go left. The right child holds bins j-1 and up, split
      // at the cut just below. Example with 3 bins: j = b0+3 puts bin b0+2 right at cut b0+1. At j
      // = b0+1 every bin goes right, with threshold at the lowest float.
      const float threshold = j - 1 == b0 ? std::numeric_limits<float>::lowest() : cuts.cut_values[j - 2];
      consider(sum_grad - rg, sum_hess - rh, rg, rh, feature, threshold, true);
    }
  }
  return c;
}

bool keeps_split(const Candidates& candidates, double gamma, double tolerance) {
  // A split that is missing from the candidates, or whose gain is below gamma or is NaN, is never
  // kept.
  if (!candidates.found || !(static_cast<double>(candidates.old_gain) >= gamma)) return false;
  std::size_t better = 0;
  for (float g : candidates.gains) better += g > candidates.old_gain ? 1 : 0;
  const double scaled = std::floor(tolerance * static_cast<double>(candidates.gains.size()));
  // At least one better candidate is always allowed, so a small tolerance keeps the split only if
  // no candidate beats it (ties count as not better). With tolerance 1, allowed equals the
  // candidate count, and the old split cannot beat itself, so it is always kept once it is found
  // and passes gamma.
  const std::size_t allowed = std::max<std::size_t>(1, static_cast<std::size_t>(scaled));
  return better < allowed;
}

}  // namespace update

}  // namespace velmarind::training::online

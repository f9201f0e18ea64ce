#include "tree/builder/hist_builder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>

#include "error/error.h"
#include "error/invariant.h"
#include "parallel/parallel.h"
#include "tree/builder/lossguide_queue.h"
#include "tree/builder/oblivious.h"

namespace velmarind::tree::builder {

namespace {

// Rows of a depth-wise level from which its splits are built in parallel.
constexpr std::size_t PARALLEL_LEVEL_ROWS = 4096;
// Most lookahead expansions running at once.
constexpr std::size_t LOOKAHEAD_BATCH = 8;

constexpr std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();

}  // namespace

SplitMode SplitMode::from_params(const config::TrainingParams& params) noexcept {
  if (params.extra_trees) return SplitMode{Kind::Randomized, *params.extra_trees};
  if (params.path_smooth > 0.0) return SplitMode{Kind::Smoothed, 0};
  return SplitMode{};
}

HistTreeBuilder::HistTreeBuilder(BuilderConfig config, SplitMode mode, tree::hist::HistogramBackend& backend,
                                 std::uint64_t seed, HistReuse* reuse)
    : config_(std::move(config)), mode_(mode), backend_(&backend), seed_(seed), reuse_(reuse) {
  VELMARIND_CHECK(config_.params != nullptr, "a builder configuration holds its parameters");
  const config::TrainingParams& p = *config_.params;
  path_smooth_ = p.path_smooth;
  VELMARIND_CHECK(reuse_ == nullptr || mode_.kind == SplitMode::Kind::Plain,
                  "reuse penalties are refused with path smoothing and randomised splits");
}

// The working state of one build.
struct HistGrowth {
  const HistTreeBuilder& b;
  const data::GHistIndex& index;
  std::span<const data::GradPair> grads;
  ColumnSampler& sampler;
  RegTree tree;
  NodeStore store;
  std::size_t depth_limit;  // UNLIMITED for none

  std::span<const float> cut_values() const noexcept { return index.cuts.cut_values; }

  // Releases the histogram of an entry that will never be split with its
  // children's histograms derived from it.
  void drop_hist_unless(NodeEntry& e, bool needed) {
    if (needed) return;
    b.backend_->pool().give(e.hist);
    e.quant.reset();
  }

  // Files a leaf; its histogram goes back to the backend's pool.
  void file_leaf(NodeEntry&& e) {
    b.backend_->pool().give(e.hist);
    store.record_leaf(std::move(e));
  }

  void depthwise(NodeEntry root) {
    std::vector<NodeEntry> level;
    level.push_back(std::move(root));
    // A split at depth d makes children at max depth when d + 1 >= limit:
    // such entries need their histogram for evaluation only.
    auto children_get_histograms = [&](const NodeEntry& e) {
      return depth_limit == UNLIMITED || e.depth + 1 < depth_limit;
    };
    drop_hist_unless(level[0], b.may_split(level[0]) && children_get_histograms(level[0]));
    while (!level.empty()) {
      std::size_t level_rows = 0;
      for (const NodeEntry& e : level) level_rows += e.rows.size();
      const bool several = level.size() >= 2;
      std::vector<PendingSplit> pending;
      for (NodeEntry& e : level) {
        if (b.may_split(e)) {
          if (auto p = b.prepare_split(tree, store, cut_values(), sampler, std::move(e)))
            pending.push_back(std::move(*p));
        } else {
          file_leaf(std::move(e));
        }
      }
      level.clear();
      std::vector<std::optional<std::pair<NodeEntry, NodeEntry>>> children(pending.size());
      auto build = [&](std::size_t i) { children[i] = b.build_children(index, grads, std::move(pending[i])); };
      if (several && level_rows >= PARALLEL_LEVEL_ROWS && parallel::num_threads() >= 2) {
        parallel::for_each_index(pending.size(), build);
      } else {
        for (std::size_t i = 0; i < pending.size(); ++i) build(i);
      }
      pending.clear();
      level.reserve(2 * children.size());
      for (auto& c : children) {
        VELMARIND_CHECK(c.has_value(), "every pending split yields its children");
        for (NodeEntry* e : {&c->first, &c->second}) {
          drop_hist_unless(*e, b.may_split(*e) && children_get_histograms(*e));
          level.push_back(std::move(*e));
        }
      }
    }
  }

  void lossguide(NodeEntry root) {
    const config::TrainingParams& params = *b.config().params;
    const std::size_t leaf_budget =
        params.max_leaves == 0 ? UNLIMITED : static_cast<std::size_t>(params.max_leaves);
    auto expandable = [&](const NodeEntry& e) {
      return b.may_split(e) && (depth_limit == UNLIMITED || e.depth < depth_limit);
    };
    // Lookahead needs splits whose children draw no features and whose
    // evaluation depends on nothing the tree records (plain mode, no reuse
    // penalties), and plain histograms.
    const bool look_ahead = b.mode().kind == SplitMode::Kind::Plain && !b.has_reuse() &&
                            !params.use_quantized_grad && parallel::num_threads() >= 2 &&
                            static_cast<float>(params.colsample_bylevel) >= 1.0f &&
                            static_cast<float>(params.colsample_bynode) >= 1.0f;
    if (look_ahead && parallel::current_worker_pool() == nullptr) {
      // Expansions made ahead are offered to the workers of the pool the
      // growth runs on.
      parallel::current_pool().install([&] { grow_lossguide(std::move(root), leaf_budget, expandable, true); });
      return;
    }
    grow_lossguide(std::move(root), leaf_budget, expandable, look_ahead);
  }

  template <class Expandable>
  void grow_lossguide(NodeEntry root, std::size_t leaf_budget, Expandable& expandable, bool look_ahead) {
    LossguideQueue queue;
    // Expansions taken or of entries that can no longer be split, kept
    // until the end of the tree so that going never waits for their queue
    // entries (declared after the queue, whose entries' rows they read, so
    // that they go first).
    std::vector<std::unique_ptr<Lookahead>> dropped;
    Lookaheads ahead{*this, look_ahead ? FeatureSet::shared(sampler.tree_set()) : FeatureSet::owned({}), {}};
    drop_hist_unless(root, expandable(root));
    const bool root_expandable = expandable(root);
    queue.push(std::move(root), root_expandable);
    std::size_t leaves = 1;
    bool drained = false;
    if (leaf_budget >= 2) {
      while (true) {
        LossguideQueue::Popped top = queue.pop();
        while (!top.expandable) {
          file_leaf(std::move(top.entry));
          if (queue.empty()) {
            drained = true;
            break;
          }
          top = queue.pop();
        }
        if (drained) break;
        NodeEntry& e = top.entry;
        std::pair<NodeEntry, NodeEntry> children;
        if (look_ahead) {
          std::unique_ptr<Lookahead> mine = std::move(top.expansion);
          ahead.forget(mine.get());
          if (!mine) mine = ahead.make(e);
          // Others of the best queued entries start on idle workers while
          // this one's children are made (here, unless a worker has them).
          ahead.start_best(queue, std::min(leaf_budget - leaves, LOOKAHEAD_BATCH) - 1);
          children = mine->children.take();
          dropped.push_back(std::move(mine));
          std::optional<PendingSplit> p = b.prepare_split(tree, store, cut_values(), sampler, std::move(e));
          VELMARIND_CHECK(p.has_value(), "loss-guided children are always prepared");
          children.first.id = p->left_id;
          children.second.id = p->right_id;
        } else {
          std::optional<PendingSplit> p = b.prepare_split(tree, store, cut_values(), sampler, std::move(e));
          VELMARIND_CHECK(p.has_value(), "loss-guided children are always prepared");
          children = b.build_children(index, grads, std::move(*p));
        }
        for (NodeEntry* c : {&children.first, &children.second}) {
          const bool c_expandable = expandable(*c);
          drop_hist_unless(*c, c_expandable);
          queue.push(std::move(*c), c_expandable);
        }
        ++leaves;
        if (leaves >= leaf_budget) break;
        for (auto& l : queue.release_unreachable(leaf_budget - leaves)) {
          ahead.forget(l.get());
          dropped.push_back(std::move(l));
        }
        if (look_ahead) ahead.start_best(queue, std::min(leaf_budget - leaves, LOOKAHEAD_BATCH));
      }
    }
    // Every expansion made ahead is done or cancelled before a queued
    // entry's rows are filed: all are cancelled first, so that waiting for
    // the queue entry of one never runs another.
    queue.cancel_expansions();
    for (auto& l : dropped) l->children.cancel();
    dropped.clear();
    if (!drained && !queue.empty()) {
      LossguideQueue::Popped top = queue.pop();
      top.expansion.reset();
      file_leaf(std::move(top.entry));
    }
    for (NodeEntry& e : queue.take_all()) file_leaf(std::move(e));
  }

  // The lookahead expansions of one tree still running: at most
  // LOOKAHEAD_BATCH at once (and no more than the splits left), the best
  // queued entries first. An expansion is the plain path's division of a
  // copy of the entry, with the children's feature sets the tree's and the
  // entry's histogram moved in; the tree, the store and the sampler are
  // not touched, so it equals what the plain path would make later.
  struct Lookaheads {
    HistGrowth& g;
    FeatureSet tree_set;
    std::vector<const Lookahead*> running;

    // An expansion of `e`, not started (take() makes it here).
    std::unique_ptr<Lookahead> make(NodeEntry& e) {
      auto l = std::make_unique<Lookahead>();
      PendingSplit& p = l->split;
      // The whole entry but its rows, which stay queued for the division;
      // the histogram moves to the expansion.
      std::vector<GradStats> hist = std::exchange(e.hist, {});
      std::vector<std::uint32_t> rows = std::exchange(e.rows, {});
      p.entry = e;
      e.rows = std::move(rows);
      p.entry.hist = std::move(hist);
      std::tie(p.left_bounds, p.right_bounds) = g.b.child_bounds(e);
      p.left_features = tree_set;
      p.right_features = tree_set;
      const std::span<const std::uint32_t> rows_view = e.rows;
      Lookahead* raw = l.get();
      HistGrowth* growth = &g;
      raw->children.assign([growth, raw, rows_view] {
        return growth->b.divide(growth->index, growth->grads, std::move(raw->split), rows_view, nullptr);
      });
      return l;
    }

    void forget(const Lookahead* l) {
      if (l == nullptr) return;
      running.erase(std::remove(running.begin(), running.end(), l), running.end());
    }

    // Starts expansions of the best queued entries without one until
    // `limit` are running.
    void start_best(LossguideQueue& queue, std::size_t limit) {
      running.erase(
          std::remove_if(running.begin(), running.end(), [](const Lookahead* l) { return l->children.ready(); }),
          running.end());
      if (running.size() >= limit) return;
      for (NodeEntry* e : queue.lookahead_candidates(limit - running.size())) {
        std::unique_ptr<Lookahead> l = make(*e);
        l->children.offer();
        running.push_back(l.get());
        queue.store_expansion(e->id, std::move(l));
      }
    }
  };
};

GrownTree HistTreeBuilder::build_inner(const data::GHistIndex& index, std::span<const data::GradPair> grads,
                                       std::span<const std::uint32_t> rows, ColumnSampler& sampler,
                                       bool keep_rows) const {
  backend_->prepare(index, grads);
  const std::size_t row_limit = std::min(grads.size(), index.n_rows);
  for (std::uint32_t r : rows) VELMARIND_CHECK(r < row_limit, "a row id lies outside the gradients or the index");
  // Device-resident growth where the backend offers a row engine, for
  // depth-wise and loss-guided growth without quantised gradients, reuse
  // penalties or path smoothing (whose trees it does not reproduce yet).
  const config::TrainingParams& p = *config_.params;
  tree::hist::DeviceRowEngine* engine = backend_->row_engine();
  if (engine != nullptr && p.grow_policy != config::GrowPolicy::Symmetric && !p.use_quantized_grad &&
      reuse_ == nullptr && mode_.kind != SplitMode::Kind::Smoothed) {
    if (std::optional<GrownTree> grown = build_on_device(*engine, index, grads, rows, sampler, keep_rows)) {
      return std::move(*grown);
    }
  }

  const config::TrainingParams& params = *config_.params;
  // Only the features the tree may split on get histograms.
  const tree::hist::HistFeatures features = tree::hist::HistFeatures::of(sampler.tree_set(), index.n_features);
  GradStats sums;
  SumScale scale;
  std::vector<GradStats> hist = backend_->pool().take(index.cuts.total_bins());
  std::optional<tree::hist::quantized::QuantNode> root_quant;
  if (params.use_quantized_grad && params.grow_policy != config::GrowPolicy::Symmetric) {
    root_quant = quantized_root(index, grads, rows, sums, hist);
    // The search sums the dequantised levels.
    scale = SumScale::with_mass(index, root_quant->gradients->abs_hess(rows), rows.size());
  } else {
    auto sum = [&] {
      sums = sum_rows(grads, rows);
      if (params.grow_policy != config::GrowPolicy::Symmetric) scale = SumScale::of(index, grads, rows);
    };
    auto fill = [&] { backend_->build_features(index, rows, grads, hist, features); };
    if (parallel::num_threads() >= 2) {
      parallel::join(sum, fill);
    } else {
      sum();
      fill();
    }
  }
  if (params.grow_policy == config::GrowPolicy::Symmetric) {
    return oblivious::SymmetricTreeBuilder::build(*this, index, grads, rows, sampler, keep_rows, sums,
                                                  std::move(hist));
  }
  NodeEntry root = root_entry(index, sampler, std::move(hist), rows, sums.sum_grad, sums.sum_hess, scale);
  root.rows.assign(rows.begin(), rows.end());
  root.hist_features = features;
  root.quant = std::move(root_quant);
  const bool renew = params.use_quantized_grad && params.use_quantized_grad->quant_train_renew_leaf;

  HistGrowth g{*this,
               index,
               grads,
               sampler,
               RegTree::with_root(0.0f, static_cast<float>(sums.sum_hess)),
               NodeStore{},
               params.max_depth == 0 ? UNLIMITED : static_cast<std::size_t>(params.max_depth)};
  g.store.stats.push_back(sums);
  g.store.bounds.emplace_back(-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity());
  if (keep_rows || renew) g.store.leaf_rows.emplace();
  switch (params.grow_policy) {
    case config::GrowPolicy::Depthwise: g.depthwise(std::move(root)); break;
    case config::GrowPolicy::Lossguide: g.lossguide(std::move(root)); break;
    default: VELMARIND_CHECK(false, "internal error: entered unreachable code: symmetric trees return above");
  }
  if (renew) {
    // Leaf values from exact sums of the leaves' unquantised pairs.
    for (const LeafRows& leaf : *g.store.leaf_rows) g.store.stats[leaf.node_id] = sum_rows(grads, leaf.rows);
  }
  if (mode_.kind != SplitMode::Kind::Plain && path_smooth_ > 0.0) {
    // Smoothed child weights written at split time are final; a root that
    // stayed a leaf gets its own weight.
    if (g.tree.nodes.size() == 1) {
      double w = 0.0;
      if (sums.sum_hess > 0.0) {
        w = -soft_threshold(sums.sum_grad, config_.alpha) / (sums.sum_hess + config_.lambda);
        if (config_.max_delta_step != 0.0 && std::fabs(w) > config_.max_delta_step) {
          w = std::copysign(config_.max_delta_step, w);
        }
      }
      g.tree.nodes[0].leaf_value = static_cast<float>(w);
    }
  } else {
    finalize_leaf_values(g.tree.nodes, g.store.stats, g.store.bounds, config_);
  }
  GrownTree out{std::move(g.tree), {}};
  if (keep_rows) out.leaves = std::move(*g.store.leaf_rows);
  return out;
}

std::optional<tree::hist::quantized::QuantNode> HistTreeBuilder::quantized_root(
    const data::GHistIndex& index, std::span<const data::GradPair> grads, std::span<const std::uint32_t> rows,
    GradStats& sums, std::vector<GradStats>& hist) const {
  namespace q = tree::hist::quantized;
  const config::QuantizedGradGroup& settings = *config_.params->use_quantized_grad;
  std::shared_ptr<const q::QuantizedGradients> levels = q::QuantizedGradients::quantize(
      grads, static_cast<std::uint32_t>(settings.num_grad_quant_bins), settings.stochastic_rounding, seed_);
  q::QuantHistogram root = levels->build(index, rows);
  sums = levels->totals(rows);
  q::dequantize_into(root, hist, levels->grad_unit(), levels->hess_unit());
  return q::QuantNode{std::move(root), std::move(levels)};
}

}  // namespace velmarind::tree::builder

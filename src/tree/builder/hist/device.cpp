// Device-resident growth of the histogram tree builder, partition-only
// mode: a device row engine holds every open node's rows, divides them by
// the applied splits and sums histograms; the host decides every split with
// the ordinary builder's own pieces, so the trees equal the ordinary ones.
#include <algorithm>
#include <limits>
#include <map>

#include "error/invariant.h"
#include "parallel/parallel.h"
#include "tree/builder/entry_heap.h"
#include "tree/builder/hist_builder.h"
#include "tree/builder/partition.h"
#include "data/float_order.h"

namespace velmarind::tree::builder {

namespace {

// Rows of a batch of children from which their splits are finished in
// parallel.
constexpr std::size_t PARALLEL_FINISH_ROWS = 4096;
constexpr std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();

struct Declined {};

template <class T>
T take(std::optional<T> v) {
  if (!v) throw Declined{};
  return std::move(*v);
}

struct DevicePriority {
  std::int64_t operator()(const NodeEntry& e) const noexcept {
    return data::signed_total_order_key(e.best.loss_chg);
  }
};

}  // namespace

struct DeviceGrowth {
  const HistTreeBuilder& b;
  tree::hist::DeviceRowEngine& engine;
  const data::GHistIndex& index;
  std::span<const data::GradPair> grads;
  ColumnSampler& sampler;
  RegTree tree;
  NodeStore store;
  std::size_t depth_limit;
  std::map<std::size_t, tree::hist::NodeHandle> handles;  // open nodes by id
  std::vector<tree::hist::Segment> segments;              // filed leaves, in filing order

  void file_leaf(NodeEntry&& e) {
    const auto h = handles.find(e.id);
    VELMARIND_CHECK(h != handles.end(), "a filed leaf has its rows on the device");
    segments.push_back(tree::hist::Segment{e.id, h->second});
    handles.erase(h);
    b.backend_->pool().give(e.hist);
    store.record_leaf(std::move(e));
  }

  tree::hist::SplitDescriptor descriptor(const PendingSplit& p) {
    const auto h = handles.find(p.entry.id);
    VELMARIND_CHECK(h != handles.end(), "a pending split has its rows on the device");
    tree::hist::SplitDescriptor d;
    d.node = h->second;
    handles.erase(h);
    const BestSplit& s = p.entry.best;
    d.feature = s.feature;
    d.default_left = s.default_left;
    d.node_id = p.entry.id;
    const std::uint32_t first = index.cuts.cut_ptrs[s.feature];
    if (const auto* cats = s.categories()) {
      d.categorical = true;
      const std::vector<std::uint8_t> left = partition::category_left(index.cuts, s.feature, *cats);
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i] != 0) d.left_set.push_back(static_cast<std::uint32_t>(i));
      }
    } else if (const SplitThreshold* t = s.threshold(); t->kind == SplitThreshold::Kind::Bin) {
      VELMARIND_CHECK(t->bin >= first, "a split bin lies in its feature");
      d.left_bins = static_cast<std::uint32_t>(t->bin - first + 1);
    } else {
      VELMARIND_CHECK(t->kind == SplitThreshold::Kind::MissingOnly, "histogram splits use bins");
    }
    return d;
  }

  // The children of a batch of pending splits, in batch order.
  std::vector<std::pair<NodeEntry, NodeEntry>> children(std::vector<PendingSplit> pending) {
    std::vector<tree::hist::SplitDescriptor> descriptors;
    for (const PendingSplit& p : pending) descriptors.push_back(descriptor(p));
    const auto parts = take(engine.partition_nodes(index, descriptors));
    if (parts.size() != pending.size()) throw Declined{};
    // The smaller child (the left one on a tie) of every split that goes on.
    std::vector<tree::hist::NodeHandle> wanted;
    std::size_t batch_rows = 0;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const auto& [l, r] = parts[i];
      batch_rows += l.rows + r.rows;
      if (!pending[i].children_at_max_depth) wanted.push_back(r.rows < l.rows ? r : l);
    }
    std::vector<std::vector<GradStats>> built;
    if (!wanted.empty()) {
      built = take(engine.node_histograms(index, grads, wanted));
      if (built.size() != wanted.size()) throw Declined{};
      for (const auto& h : built) {
        if (h.size() != index.cuts.total_bins()) throw Declined{};
      }
    }
    std::vector<HistTreeBuilder::ChildData> left(pending.size()), right(pending.size());
    for (std::size_t i = 0, w = 0; i < pending.size(); ++i) {
      const auto& [l, r] = parts[i];
      handles[pending[i].left_id] = l;
      handles[pending[i].right_id] = r;
      if (pending[i].children_at_max_depth) {
        b.backend_->pool().give(pending[i].entry.hist);
        continue;
      }
      std::vector<GradStats> parent = std::move(pending[i].entry.hist);
      VELMARIND_CHECK(parent.size() == index.cuts.total_bins(), "a node to split keeps its histogram");
      std::vector<GradStats> small = std::move(built[w++]);
      for (std::size_t k = 0; k < parent.size(); ++k) parent[k] -= small[k];
      const bool build_left = !(r.rows < l.rows);
      left[i].hist = build_left ? std::move(small) : std::move(parent);
      right[i].hist = build_left ? std::move(parent) : std::move(small);
    }
    std::vector<std::optional<std::pair<NodeEntry, NodeEntry>>> out(pending.size());
    auto finish = [&](std::size_t i) {
      out[i] =
          b.finish_children(index, std::move(pending[i]), std::move(left[i]), std::move(right[i]), std::nullopt);
    };
    if (batch_rows > PARALLEL_FINISH_ROWS - 1 && pending.size() >= 2 && parallel::num_threads() >= 2) {
      parallel::for_each_index(pending.size(), finish);
    } else {
      for (std::size_t i = 0; i < pending.size(); ++i) finish(i);
    }
    std::vector<std::pair<NodeEntry, NodeEntry>> result;
    result.reserve(out.size());
    for (auto& o : out) result.push_back(std::move(*o));
    return result;
  }

  void depthwise(NodeEntry root) {
    std::vector<NodeEntry> level;
    level.push_back(std::move(root));
    while (!level.empty()) {
      std::vector<PendingSplit> pending;
      for (NodeEntry& e : level) {
        if (b.may_split(e)) {
          const std::size_t id = e.id;
          if (auto p = b.prepare_split(tree, store, index.cuts.cut_values, sampler, std::move(e))) {
            pending.push_back(std::move(*p));
          } else {
            handles.erase(id);  // its children stay leaves whose rows are not kept
          }
        } else {
          file_leaf(std::move(e));
        }
      }
      level.clear();
      if (pending.empty()) break;
      for (auto& [l, r] : children(std::move(pending))) {
        level.push_back(std::move(l));
        level.push_back(std::move(r));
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
    MaxHeap<NodeEntry, DevicePriority> heap;
    heap.push(std::move(root));
    std::size_t leaves = 1;
    bool drained = false;
    if (leaf_budget >= 2) {
      while (true) {
        NodeEntry e = heap.pop();
        while (!expandable(e)) {
          file_leaf(std::move(e));
          if (heap.empty()) {
            drained = true;
            break;
          }
          e = heap.pop();
        }
        if (drained) break;
        std::optional<PendingSplit> p = b.prepare_split(tree, store, index.cuts.cut_values, sampler, std::move(e));
        VELMARIND_CHECK(p.has_value(), "loss-guided children are always prepared");
        std::vector<PendingSplit> one;
        one.push_back(std::move(*p));
        auto made = children(std::move(one));
        heap.push(std::move(made[0].first));
        heap.push(std::move(made[0].second));
        ++leaves;
        if (leaves >= leaf_budget) break;
      }
    }
    if (!drained && !heap.empty()) file_leaf(heap.pop());
    for (NodeEntry& e : heap.array()) file_leaf(std::move(e));
  }
};

std::optional<GrownTree> HistTreeBuilder::build_on_device(tree::hist::DeviceRowEngine& engine,
                                                          const data::GHistIndex& index,
                                                          std::span<const data::GradPair> grads,
                                                          std::span<const std::uint32_t> rows,
                                                          ColumnSampler& sampler, bool keep_rows) const {
  const ColumnSampler saved = sampler;
  try {
    const tree::hist::NodeHandle root = take(engine.begin_tree(index, rows));
    const GradStats sums = take(engine.stage_gradients(grads, rows, root));
    const tree::hist::NodeHandle roots[] = {root};
    auto hists = take(engine.node_histograms(index, grads, roots));
    if (hists.size() != 1 || hists[0].size() != index.cuts.total_bins()) throw Declined{};
    NodeEntry entry = root_entry(index, sampler, std::move(hists[0]), rows.size(), sums.sum_grad, sums.sum_hess);
    const config::TrainingParams& params = *config_.params;
    DeviceGrowth g{*this,       engine,
                   index,       grads,
                   sampler,     RegTree::with_root(0.0f, static_cast<float>(sums.sum_hess)),
                   NodeStore{}, params.max_depth == 0 ? UNLIMITED : static_cast<std::size_t>(params.max_depth),
                   {},          {}};
    g.handles[0] = root;
    g.store.stats.push_back(sums);
    g.store.bounds.emplace_back(-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity());
    if (keep_rows) g.store.leaf_rows.emplace();
    if (params.grow_policy == config::GrowPolicy::Lossguide) {
      g.lossguide(std::move(entry));
    } else {
      g.depthwise(std::move(entry));
    }
    finalize_leaf_values(g.tree.nodes, g.store.stats, g.store.bounds, config_);
    GrownTree out{std::move(g.tree), {}};
    if (keep_rows) {
      std::vector<std::vector<std::uint32_t>> leaf_rows = take(engine.leaf_rows(g.segments));
      std::vector<LeafRows>& leaves = *g.store.leaf_rows;
      if (leaf_rows.size() != leaves.size()) throw Declined{};
      for (std::size_t i = 0; i < leaves.size(); ++i) leaves[i].rows = std::move(leaf_rows[i]);
      out.leaves = std::move(leaves);
    }
    return out;
  } catch (const Declined&) {
    sampler = saved;
    return std::nullopt;
  }
}

}  // namespace velmarind::tree::builder

// Device-resident growth of the histogram tree builder: a device row
// engine holds every open node's rows and divides them by the applied
// splits. In partition-only mode it also sums the histograms the host
// searches; in resident mode the histograms stay in device slots and the
// engine searches them too, the host rescoring every answer. Either way the
// host decides with the ordinary builder's own pieces, so the trees equal
// the ordinary ones.
#include <algorithm>
#include <limits>
#include <map>

#include "error/invariant.h"
#include "parallel/parallel.h"
#include "tree/builder/entry_heap.h"
#include "tree/builder/hist_builder.h"
#include "tree/builder/hist/permitted_features.h"
#include "tree/builder/partition.h"
#include "tree/builder/split.h"
#include "data/float_order.h"

namespace velmarind::tree::builder {

namespace {

// Rows of a batch of children from which their splits are finished in
// parallel.
constexpr std::size_t PARALLEL_FINISH_ROWS = 4096;
// Marks "no limit" for depth, leaves and slots. The code compares against it instead of against a
// real count.
constexpr std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();

// Thrown when the engine fails, answers with the wrong shape, or runs out of slots.
// build_on_device catches it, restores the sampler and returns none, so every device failure
// during growth falls back in the same way.
struct Declined {};

// Unwraps an engine answer and turns an empty optional into Declined, so callers need no check
// after each call.
template <class T>
T take(std::optional<T> v) {
  if (!v) throw Declined{};
  return std::move(*v);
}

// Heap priority for loss-guided growth. The loss change is mapped to a signed key in total float
// order, so the entry with the greatest loss change pops first.
struct DevicePriority {
  std::int64_t operator()(const NodeEntry& e) const noexcept {
    return data::signed_total_order_key(e.best.loss_chg);
  }
};

// Resident slots for a tree of `rows` rows: one per node that may be open
// at once, 2^(max_depth - 1) for depth-wise and 2^max_depth (at most
// max_leaves) for loss-guided growth.
std::size_t resident_slots(const config::TrainingParams& p, std::size_t rows) noexcept {
  // Example: depth-wise with max_depth 6 gives 2^5 = 32 slots; loss-guided with max_depth 6 and
  // max_leaves 20 gives min(64, 20) = 20; the count is then capped by the rows (at least 1).
  // max_depth 0 leaves UNLIMITED, and an exponent of 64 or more skips the shift.
  std::size_t q = UNLIMITED;
  const bool lossguide = p.grow_policy == config::GrowPolicy::Lossguide;
  if (p.max_depth > 0) {
    const std::size_t exponent = lossguide ? p.max_depth : p.max_depth - 1;
    if (exponent < 64) q = std::size_t{1} << exponent;
  }
  if (lossguide && p.max_leaves > 0) q = std::min<std::size_t>(q, p.max_leaves);
  return std::min(std::max<std::size_t>(rows, 1), q);
}

}  // namespace

// Per-tree state of one device build. handles gains both children's handles when a node is divided
// and loses a node's handle when it is filed as a leaf or split again, so it holds exactly the
// nodes whose rows are still live on the device.
struct DeviceGrowth {
  const HistTreeBuilder& b;
  tree::hist::DeviceRowEngine& engine;
  const data::GHistIndex& index;
  std::span<const data::GradPair> grads;
  ColumnSampler& sampler;
  RegTree tree;
  NodeStore store;
  std::size_t depth_limit;
  std::map<std::size_t, tree::hist::NodeHandle> handles{};  // open nodes by id
  std::vector<tree::hist::Segment> segments{};              // filed leaves, in filing order
  // Resident mode: the slot of every open searched node, the free slots
  // (last returned first) and the next never-used slot below `reserved`.
  bool resident = false;
  std::map<std::size_t, std::uint32_t> slots{};
  std::vector<std::uint32_t> free_slots{};
  // Slot 0 goes to the root, so never-used slots start at 1.
  std::size_t next_fresh = 1;
  std::size_t reserved = 0;

  // What one resident search needs per node. The bounds default to unbounded, as they are for the
  // root.
  struct ResidentNode {
    std::uint32_t slot = 0;
    GradStats sums;
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
    FeatureSet features = FeatureSet::owned({});
    std::optional<InteractionState> interaction;
    std::size_t id = 0;
  };

  // Returns a node's slot to the free list if it holds one. A node with no slot (host-search mode,
  // or its slot already passed to a child) is ignored, so a repeated call does nothing.
  void release_slot(std::size_t id) {
    if (const auto s = slots.find(id); s != slots.end()) {
      free_slots.push_back(s->second);
      slots.erase(s);
    }
  }

  // Reuses the most recently freed slot first, then hands out never-used ones. When next_fresh
  // reaches `reserved`, growth is declined rather than reusing a slot that still holds a live
  // histogram.
  std::uint32_t new_slot() {
    if (!free_slots.empty()) {
      const std::uint32_t s = free_slots.back();
      free_slots.pop_back();
      return s;
    }
    if (next_fresh >= reserved) throw Declined{};
    return static_cast<std::uint32_t>(next_fresh++);
  }

  // The best splits of resident nodes: the engine's answers rescored on the
  // host, or the host's own search of a slot's histogram.
  std::vector<BestSplit> resident_search(const std::vector<ResidentNode>& nodes) {
    const BuilderConfig& c = b.config();
    std::vector<tree::hist::SearchRequest> requests;
    for (const ResidentNode& n : nodes) {
      tree::hist::SearchRequest r;
      const FeatureSet permitted = hist::permitted_features(n.features, n.interaction);
      for (std::uint32_t f : permitted.features()) {
        // Sends categorical features, and numeric features with more than one bin. A numeric
        // feature with a single bin has no candidate.
        if (hist::is_categorical(index.cuts, f) || index.cuts.cut_ptrs[f + 1] - index.cuts.cut_ptrs[f] > 1) {
          r.features.emplace_back(f, c.monotone_of(f));
        }
      }
      r.sum_grad = n.sums.sum_grad;
      r.sum_hess = n.sums.sum_hess;
      r.slot = n.slot;
      // The host computes the parent gain once. The rescoring below reuses it, so the engine and
      // the host score against the same value.
      r.parent_gain = node_gain(c, n.sums, n.lower, n.upper);
      r.lower = static_cast<float>(n.lower);
      r.upper = static_cast<float>(n.upper);
      requests.push_back(std::move(r));
    }
    const tree::hist::SearchRegularisation reg{c.lambda, c.alpha, c.max_delta_step, c.min_child_weight};
    // The engine must return one scan per request, in request order; any other count declines the
    // tree.
    const std::vector<tree::hist::NodeScan> scans = take(engine.search_resident(index, reg, requests));
    if (scans.size() != nodes.size()) throw Declined{};
    std::vector<BestSplit> out(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const ResidentNode& n = nodes[i];
      const tree::hist::NodeScan& scan = scans[i];
      // A NoSplit answer leaves out[i] default-constructed.
      if (scan.kind == tree::hist::NodeScan::Kind::NoSplit) continue;
      // When the engine defers, the host's ordinary evaluate searches the slot's histogram, with a
      // node context built from the same sums, bounds, id and tree seed.
      if (scan.kind == tree::hist::NodeScan::Kind::HistogramWanted) {
        const std::vector<GradStats> hist = take(engine.slot_histogram(n.slot));
        if (hist.size() != index.cuts.total_bins()) throw Declined{};
        NodeCtx ctx;
        ctx.sums = n.sums;
        ctx.lower = n.lower;
        ctx.upper = n.upper;
        ctx.node_id = n.id;
        ctx.tree_seed = sampler.seed();
        out[i] = b.evaluate(index, hist, n.features, n.interaction, ctx);
        continue;
      }
      if (scan.feature >= index.cuts.n_features) throw Declined{};
      // An engine answer gives only the feature, one side's sums and a position. The split is
      // rescored here with the host's scorer, so the loss change and the weights are the host's
      // own numbers. If the scorer rejects the candidate, the whole tree is declined.
      const SplitScorer scorer{&c, n.lower, n.upper, requests[i].parent_gain, c.monotone_of(scan.feature)};
      BestSplit& best = out[i];
      best.feature = scan.feature;
      best.default_left = scan.default_left;
      if (scan.kind == tree::hist::NodeScan::Kind::Categorical) {
        // Scored with the right side first, as the host's categorical sweep.
        best.left = scan.side;
        best.right = n.sums - scan.side;
        const auto s =
            scorer.loss_chg(best.right.sum_grad, best.right.sum_hess, best.left.sum_grad, best.left.sum_hess);
        if (!s) throw Declined{};
        best.rule = scan.left_categories;
        best.loss_chg = static_cast<double>(s->loss_chg);
        // The scorer got the right side first, so its left weight belongs to the right child and
        // its right weight to the left child.
        best.left_weight = static_cast<double>(s->right_weight);
        best.right_weight = static_cast<double>(s->left_weight);
        best.right_first = true;
        continue;
      }
      const std::size_t first = index.cuts.cut_ptrs[scan.feature];
      const std::size_t bins = index.cuts.cut_ptrs[scan.feature + 1] - first;
      // A right-side answer at position p > 0 becomes threshold bin first + p - 1: with first =
      // 40, p = 3 gives bin 42. p = 0 gives a missing-only rule, and p may equal the bin count.
      if (scan.side_is_right) {
        if (scan.position > bins) throw Declined{};
        best.right = scan.side;
        best.left = n.sums - scan.side;
        best.rule =
            scan.position == 0 ? SplitThreshold::missing_only() : SplitThreshold::of_bin(first + scan.position - 1);
      } else {
        // A left-side answer names the bin directly (first = 40, p = 3 gives bin 43), so p must be
        // below the feature's bin count.
        if (scan.position >= bins) throw Declined{};
        best.left = scan.side;
        best.right = n.sums - scan.side;
        best.rule = SplitThreshold::of_bin(first + scan.position);
      }
      const auto s =
          scorer.loss_chg(best.left.sum_grad, best.left.sum_hess, best.right.sum_grad, best.right.sum_hess);
      if (!s) throw Declined{};
      best.loss_chg = static_cast<double>(s->loss_chg);
      best.left_weight = static_cast<double>(s->left_weight);
      best.right_weight = static_cast<double>(s->right_weight);
    }
    return out;
  }

  // The children of resident splits: slots handed out, histograms built
  // and transitioned on the device, children searched there.
  std::vector<std::pair<NodeEntry, NodeEntry>> resident_children(
      std::vector<PendingSplit> pending,
      const std::vector<std::pair<tree::hist::NodeHandle, tree::hist::NodeHandle>>& parts) {
    std::vector<tree::hist::SlotBuild> builds;
    std::vector<tree::hist::SlotTransition> transitions;
    std::vector<ResidentNode> nodes;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      PendingSplit& p = pending[i];
      const auto& [l, r] = parts[i];
      // Children at max depth are never searched, so the parent's slot is freed and the split adds
      // no build.
      if (p.children_at_max_depth) {
        release_slot(p.entry.id);
        continue;
      }
      // The smaller child (the left one on a tie, matching the non-resident path) is built into a
      // fresh slot and the larger child keeps the parent's slot. The pair is recorded as a
      // transition from the parent's slot to the fresh one.
      const std::uint32_t parent_slot = slots.at(p.entry.id);
      slots.erase(p.entry.id);
      const bool build_left = !(r.rows < l.rows);
      const std::uint32_t fresh = new_slot();
      builds.push_back(tree::hist::SlotBuild{build_left ? l : r, fresh});
      transitions.push_back(tree::hist::SlotTransition{parent_slot, fresh});
      slots[p.left_id] = build_left ? fresh : parent_slot;
      slots[p.right_id] = build_left ? parent_slot : fresh;
      const BestSplit& s = p.entry.best;
      // Both children share the interaction state that follows from the parent's split feature.
      const std::optional<InteractionState> interaction = b.config().next_allowed(p.entry.interaction, s.feature);
      nodes.push_back(ResidentNode{slots[p.left_id], s.left, p.left_bounds.first, p.left_bounds.second,
                                   p.left_features, interaction, p.left_id});
      nodes.push_back(ResidentNode{slots[p.right_id], s.right, p.right_bounds.first, p.right_bounds.second,
                                   p.right_features, interaction, p.right_id});
    }
    // All builds and transitions go to the engine in one call. nodes and bests hold two entries
    // per continuing split, left then right, and the loop below walks them with k.
    if (!builds.empty() && !engine.build_resident(index, grads, builds, transitions)) throw Declined{};
    std::vector<BestSplit> bests = nodes.empty() ? std::vector<BestSplit>() : resident_search(nodes);
    std::vector<std::pair<NodeEntry, NodeEntry>> result;
    for (std::size_t i = 0, k = 0; i < pending.size(); ++i) {
      std::optional<std::pair<BestSplit, BestSplit>> supplied;
      if (!pending[i].children_at_max_depth) {
        supplied.emplace(std::move(bests[k]), std::move(bests[k + 1]));
        k += 2;
      }
      // Empty child data is passed because the histograms stay in device slots; the searched bests
      // are supplied instead.
      result.push_back(b.finish_children(index, std::move(pending[i]), {}, {}, std::move(supplied)));
    }
    return result;
  }

  // Makes an entry a leaf: its device handle becomes the next segment, and its slot and host
  // histogram buffer go back to their pools. Segments and the store's leaf records are appended in
  // the same order, which the row lookup in build_on_device relies on.
  void file_leaf(NodeEntry&& e) {
    const auto h = handles.find(e.id);
    VELMARIND_CHECK(h != handles.end(), "a filed leaf has its rows on the device");
    segments.push_back(tree::hist::Segment{e.id, h->second});
    handles.erase(h);
    release_slot(e.id);
    b.backend_->pool().give(e.hist);
    store.record_leaf(std::move(e));
  }

  // Translates a pending split into the engine's terms and drops the parent's handle, which the
  // children's handles replace. A bin split sends bins first..bin left, so left_bins = bin - first
  // + 1 (bin 42 with first 40 gives 3). A missing-only split sets neither a bin count nor a
  // category set.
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
    // One engine call divides every node of the batch, and the parts come back in batch order.
    const auto parts = take(engine.partition_nodes(index, descriptors));
    if (parts.size() != pending.size()) throw Declined{};
    // A split whose rows all went one way was chosen on rounding residues
    // (row_presence.h); the host grows the tree instead, checking each
    // split's rows before it applies it.
    for (const auto& [l, r] : parts) {
      if (l.rows == 0 || r.rows == 0) throw Declined{};
    }
    // In resident mode the children's handles are recorded here, and slot handling and the search
    // move to resident_children.
    if (resident) {
      for (std::size_t i = 0; i < pending.size(); ++i) {
        handles[pending[i].left_id] = parts[i].first;
        handles[pending[i].right_id] = parts[i].second;
      }
      return resident_children(std::move(pending), parts);
    }
    // The smaller child (the left one on a tie) of every split that goes on.
    std::vector<tree::hist::NodeHandle> wanted;
    std::size_t batch_rows = 0;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const auto& [l, r] = parts[i];
      batch_rows += l.rows + r.rows;
      // Only the smaller child's histogram is summed on the device; the larger child's is derived
      // from the parent below.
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
      // The parent's histogram minus the smaller child's gives the larger child's, computed in
      // place in the parent's buffer.
      for (std::size_t k = 0; k < parent.size(); ++k) parent[k] -= small[k];
      // This must repeat the choice made for `wanted`, so each built histogram goes to the child
      // it was summed for.
      const bool build_left = !(r.rows < l.rows);
      left[i].hist = build_left ? std::move(small) : std::move(parent);
      right[i].hist = build_left ? std::move(parent) : std::move(small);
    }
    std::vector<std::optional<std::pair<NodeEntry, NodeEntry>>> out(pending.size());
    auto finish = [&](std::size_t i) {
      out[i] = b.finish_children(index, std::move(pending[i]), std::move(left[i]), std::move(right[i]),
                                 std::nullopt, false);
    };
    // Runs in parallel from 4096 rows over the whole batch (the > 4095 test), with two splits or
    // more and two threads or more. Each index writes only its own entry of out, so the result
    // stays in batch order either way.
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

  // Depth-wise growth: each node of a level is either prepared as a split or filed as a leaf. All
  // of a level's splits are then divided in one batch, and their children form the next level.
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
            release_slot(id);
          }
        } else {
          file_leaf(std::move(e));
        }
      }
      level.clear();
      // Growth ends when a level yields no split; every node of that level was already filed or
      // dropped.
      if (pending.empty()) break;
      for (auto& [l, r] : children(std::move(pending))) {
        level.push_back(std::move(l));
        level.push_back(std::move(r));
      }
    }
  }

  // Loss-guided growth: pops the node with the greatest loss change, files nodes that cannot
  // expand, and splits one node per device call. Each split adds one leaf, so max_leaves 4 stops
  // after three splits, with leaves counting 2, 3, 4.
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
    // With a budget of one leaf the root is never split; it is filed below.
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
        // Here a failed preparation stops the build through the check, whereas depth-wise growth
        // drops the node instead.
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
    // When the budget stopped growth, the top node is filed first and the rest follow in the
    // heap's array order. A drained heap has nothing left to file.
    if (!drained && !heap.empty()) file_leaf(heap.pop());
    for (NodeEntry& e : heap.array()) file_leaf(std::move(e));
  }
};

// Grows a tree with its rows held on the device. It returns none, with the sampler restored to its
// state on entry, whenever the engine declines.
std::optional<GrownTree> HistTreeBuilder::build_on_device(tree::hist::DeviceRowEngine& engine,
                                                          const data::GHistIndex& index,
                                                          std::span<const data::GradPair> grads,
                                                          std::span<const std::uint32_t> rows,
                                                          ColumnSampler& sampler, bool keep_rows) const {
  const ColumnSampler saved = sampler;
  try {
    // begin_tree hands the rows to the device. stage_gradients returns the root's gradient sums,
    // which set the root's hessian and the store's first stats.
    const tree::hist::NodeHandle root = take(engine.begin_tree(index, rows));
    const GradStats sums = take(engine.stage_gradients(grads, rows, root));
    const config::TrainingParams& params = *config_.params;
    DeviceGrowth g{*this,       engine,
                   index,       grads,
                   sampler,     RegTree::with_root(0.0f, static_cast<float>(sums.sum_hess)),
                   NodeStore{}, params.max_depth == 0 ? UNLIMITED : static_cast<std::size_t>(params.max_depth)};
    g.handles[0] = root;
    // Slots are reserved before growth starts. Resident mode needs plain split mode and a
    // successful reservation; otherwise the engine only sums histograms and the host searches
    // them.
    g.reserved = resident_slots(params, rows.size());
    // Resident searches score plainly; smoothed and randomised splits are
    // searched on the host.
    g.resident = mode_.kind == SplitMode::Kind::Plain && engine.reserve_slots(index, g.reserved);
    NodeEntry entry;
    if (g.resident) {
      // The root takes slot 0. Its features are sampled for node 0, and its best split comes from
      // one resident search.
      const tree::hist::SlotBuild root_slot[] = {{root, 0}};
      if (!engine.build_resident(index, grads, root_slot, {})) throw Declined{};
      g.slots[0] = 0;
      DeviceGrowth::ResidentNode node;
      node.sums = sums;
      node.features = sampler.sample(0);
      entry.best = std::move(g.resident_search({node})[0]);
      entry.seed = sampler.seed();
    } else {
      const tree::hist::NodeHandle roots[] = {root};
      auto hists = take(engine.node_histograms(index, grads, roots));
      if (hists.size() != 1 || hists[0].size() != index.cuts.total_bins()) throw Declined{};
      entry = root_entry(index, sampler, std::move(hists[0]), rows, sums.sum_grad, sums.sum_hess,
                         SumScale::of(index, grads, rows));
    }
    // The root's sums and its unbounded interval are the first entries of the store.
    g.store.stats.push_back(sums);
    g.store.bounds.emplace_back(-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity());
    if (keep_rows) g.store.leaf_rows.emplace();
    if (params.grow_policy == config::GrowPolicy::Lossguide) {
      g.lossguide(std::move(entry));
    } else {
      g.depthwise(std::move(entry));
    }
    // Leaf values are set only after growth ends, from the store's sums and bounds.
    finalize_leaf_values(g.tree.nodes, g.store.stats, g.store.bounds, config_);
    GrownTree out{std::move(g.tree), {}};
    if (keep_rows) {
      // Leaf rows are fetched in one call from the segments in filing order. They are paired by
      // index with the store's leaf records, which file_leaf appended in the same order; a count
      // mismatch declines the tree.
      std::vector<std::vector<std::uint32_t>> leaf_rows = take(engine.leaf_rows(g.segments));
      std::vector<LeafRows>& leaves = *g.store.leaf_rows;
      if (leaf_rows.size() != leaves.size()) throw Declined{};
      for (std::size_t i = 0; i < leaves.size(); ++i) leaves[i].rows = std::move(leaf_rows[i]);
      out.leaves = std::move(leaves);
    }
    return out;
  } catch (const Declined&) {
    // A decline throws away the partial tree. Restoring the sampler undoes any column samples
    // drawn during the failed growth.
    sampler = saved;
    return std::nullopt;
  }
}

}  // namespace velmarind::tree::builder

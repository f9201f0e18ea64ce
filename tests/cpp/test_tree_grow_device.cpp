// Device-resident growth (partition-only mode) against a host mock of a
// device row engine: trees and leaf rows equal the ordinary builder's bit
// for bit, also when the engine declines or fails at any step.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "test_tree_grow_support.h"
#include "tree/builder/hist_builder.h"
#include "tree/builder/shared.h"
#include "tree/hist/backend.h"

namespace velmarind::tree::testing {
namespace {

using hist::NodeHandle;

// Indexes the mock's per-operation counters; OPS is the count of operations, sizes `calls` and
// bounds the decline loop in the first test.
enum Op {
  BEGIN_TREE,
  STAGE_GRADIENTS,
  PARTITION_NODES,
  NODE_HISTOGRAMS,
  LEAF_ROWS,
  RESERVE_SLOTS,
  BUILD_RESIDENT,
  SEARCH_RESIDENT,
  SLOT_HISTOGRAM,
  OPS
};

// Rows and slot histograms in host memory, histograms by the CPU backend,
// resident searches answered by the builder's own `evaluate` and encoded as
// every kind of scan (every third node asks the host to search). It
// declines the `fail_call`-th call of `fail_op`; it offers resident slots
// when `searcher` is set.
class MockEngine final : public hist::DeviceRowEngine {
 public:
  // Set by grow_on only in resident mode; while null, reserve_slots refuses, so the builder cannot
  // take the resident path and stays partition-only.
  const builder::HistTreeBuilder* searcher = nullptr;
  // Slot count from the last successful reserve_slots; build_resident expects every built slot
  // below it, and a depth-wise tree of max_depth 4 expects 8.
  std::size_t reserved = 0;
  // Counts of returned scans, indexed by the integer value of NodeScan::Kind;
  // ResidentScansAndSlotCount requires kinds 1 to 3 to appear.
  int scan_kinds[4] = {};
  // With fail_op -1 no Op matches, and with fail_call 0 no count matches because declines
  // increments before comparing, so a default engine never declines.
  int fail_op = -1;
  int fail_call = 0;
  // Per-operation call counts, declined calls included; the tests read them to see which
  // operations the builder used.
  int calls[OPS] = {};
  // Node ids in the order their histograms were requested, root included;
  // EqualChildCountsBuildTheLeftChild compares the second entry with the first partition's left
  // child.
  std::vector<std::uint64_t> histogram_requests;
  // (left id, right id) of every child pair, in the order partition_nodes made them.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> partitions;

  // Starts a tree: earlier rows are dropped and the given rows become the root handle; next_ is
  // not reset, so handles keep increasing across trees.
  std::optional<NodeHandle> begin_tree(const data::GHistIndex&, std::span<const std::uint32_t> rows) override {
    if (declines(BEGIN_TREE)) return std::nullopt;
    rows_.clear();
    return hold(std::vector<std::uint32_t>(rows.begin(), rows.end()));
  }
  // Gradient sums come straight from builder::sum_rows over the given rows, ignoring the handle.
  std::optional<GradStats> stage_gradients(std::span<const data::GradPair> grads,
                                           std::span<const std::uint32_t> rows, const NodeHandle&) override {
    if (declines(STAGE_GRADIENTS)) return std::nullopt;
    return builder::sum_rows(grads, rows);
  }
  // Sends each row left or right by its local bin in the split feature, then replaces the parent
  // handle with two new ones.
  std::optional<std::vector<std::pair<NodeHandle, NodeHandle>>> partition_nodes(
      const data::GHistIndex& index, std::span<const hist::SplitDescriptor> splits) override {
    if (declines(PARTITION_NODES)) return std::nullopt;
    std::vector<std::pair<NodeHandle, NodeHandle>> out;
    for (const hist::SplitDescriptor& d : splits) {
      std::vector<std::uint32_t> left, right;
      // The feature owns global bins [first, end); a row's entries are scanned and a matching bin
      // is made local, e.g. first 10 and stored bin 13 give bin 3.
      const std::uint32_t first = index.cuts.cut_ptrs[d.feature];
      const std::uint32_t end = index.cuts.cut_ptrs[d.feature + 1];
      for (std::uint32_t r : rows_.at(d.node.id)) {
        std::optional<std::uint32_t> bin;
        for (std::size_t e = index.row_ptr[r]; e < index.row_ptr[r + 1]; ++e) {
          const std::uint32_t b = index.bins.at(e);
          if (b >= first && b < end) bin = b - first;
        }
        // A row with no bin in the feature counts as missing and follows default_left.
        bool go_left = d.default_left;
        if (bin && d.categorical) {
          // Categorical: left exactly when the local bin is in left_set; binary_search needs
          // left_set sorted ascending.
          go_left = std::binary_search(d.left_set.begin(), d.left_set.end(), *bin);
        } else if (bin) {
          // Numeric: local bins 0 .. left_bins-1 go left, e.g. left_bins 4 sends bin 3 left and
          // bin 4 right.
          go_left = *bin < d.left_bins;
        }
        (go_left ? left : right).push_back(r);
      }
      // The parent's rows are dropped, so a later use of its id through rows_.at throws
      // std::out_of_range.
      rows_.erase(d.node.id);
      out.emplace_back(hold(std::move(left)), hold(std::move(right)));
      partitions.emplace_back(out.back().first.id, out.back().second.id);
    }
    return out;
  }
  // One full-width histogram per requested node, built by the CPU backend over the rows the mock
  // holds for that handle.
  std::optional<std::vector<std::vector<GradStats>>> node_histograms(const data::GHistIndex& index,
                                                                     std::span<const data::GradPair> grads,
                                                                     std::span<const NodeHandle> nodes) override {
    if (declines(NODE_HISTOGRAMS)) return std::nullopt;
    std::vector<std::vector<GradStats>> out;
    for (const NodeHandle& h : nodes) {
      histogram_requests.push_back(h.id);
      out.emplace_back(index.cuts.total_bins());
      hist::CpuBackend().build(index, rows_.at(h.id), grads, out.back());
    }
    return out;
  }
  // Returns a copy of each leaf's stored rows, in segment order.
  std::optional<std::vector<std::vector<std::uint32_t>>> leaf_rows(std::span<const hist::Segment> leaves) override {
    if (declines(LEAF_ROWS)) return std::nullopt;
    std::vector<std::vector<std::uint32_t>> out;
    for (const hist::Segment& s : leaves) out.push_back(rows_.at(s.handle.id));
    return out;
  }

  // Clears earlier slot histograms; a refusal here leaves the builder on the partition-only path.
  bool reserve_slots(const data::GHistIndex&, std::size_t slots) override {
    if (declines(RESERVE_SLOTS) || searcher == nullptr) return false;
    reserved = slots;
    slots_.clear();
    return true;
  }
  // Builds are applied before transitions, so a transition can subtract a slot built in the same
  // call: the parent slot minus the new child's slot leaves the sibling's histogram in the
  // parent's slot.
  bool build_resident(const data::GHistIndex& index, std::span<const data::GradPair> grads,
                      std::span<const hist::SlotBuild> builds,
                      std::span<const hist::SlotTransition> transitions) override {
    if (declines(BUILD_RESIDENT)) return false;
    for (const hist::SlotBuild& b : builds) {
      EXPECT_LT(b.slot, reserved);
      auto& h = slots_[b.slot];
      h.assign(index.cuts.total_bins(), GradStats{});
      hist::CpuBackend().build(index, rows_.at(b.node.id), grads, h);
    }
    for (const hist::SlotTransition& t : transitions) {
      auto& parent = slots_.at(t.parent_slot);
      const auto& small = slots_.at(t.new_slot);
      for (std::size_t i = 0; i < parent.size(); ++i) parent[i] -= small[i];
    }
    return true;
  }
  // Answers each request by running the host builder's evaluate on the slot histogram, with the
  // request's sums, bounds and features, then encodes the result as a NodeScan.
  std::optional<std::vector<hist::NodeScan>> search_resident(
      const data::GHistIndex& index, const hist::SearchRegularisation&,
      std::span<const hist::SearchRequest> requests) override {
    if (declines(SEARCH_RESIDENT)) return std::nullopt;
    std::vector<hist::NodeScan> out;
    for (const hist::SearchRequest& r : requests) {
      std::vector<std::uint32_t> features;
      for (const auto& f : r.features) features.push_back(f.first);
      builder::NodeCtx ctx;
      ctx.sums = GradStats{r.sum_grad, r.sum_hess};
      ctx.lower = r.lower;
      ctx.upper = r.upper;
      const builder::BestSplit best =
          searcher->evaluate(index, slots_.at(r.slot), FeatureSet::owned(features), std::nullopt, ctx);
      hist::NodeScan scan;
      scan.feature = best.feature;
      scan.default_left = best.default_left;
      // searched_ counts requests over the engine's whole life, so every third request (3rd, 6th,
      // ...) asks the host to search, whatever its result.
      if (++searched_ % 3 == 0) {
        scan.kind = hist::NodeScan::Kind::HistogramWanted;
      } else if (best.loss_chg == 0.0 && best.left.sum_hess == 0.0 && best.right.sum_hess == 0.0) {
        scan.kind = hist::NodeScan::Kind::NoSplit;
      } else if (const auto* cats = best.categories()) {
        scan.kind = hist::NodeScan::Kind::Categorical;
        scan.left_categories = *cats;
        scan.side = best.left;
      } else {
        scan.kind = hist::NodeScan::Kind::Numeric;
        const builder::SplitThreshold& t = *best.threshold();
        const std::uint32_t first = index.cuts.cut_ptrs[best.feature];
        // With missing rows left, the counted side is the right child, and the position is shifted
        // by one to match.
        scan.side_is_right = best.default_left;  // backward candidates count the right side
        scan.side = best.default_left ? best.right : best.left;
        if (t.kind == builder::SplitThreshold::Kind::MissingOnly) {
          scan.position = 0;
        } else {
          // Example: feature bins start at global 10 and t.bin is 13, so position 3, or 4 when
          // default_left; a missing-only threshold gives 0.
          scan.position = static_cast<std::uint32_t>(t.bin - first) + (best.default_left ? 1 : 0);
        }
      }
      ++scan_kinds[static_cast<int>(scan.kind)];
      out.push_back(std::move(scan));
    }
    return out;
  }
  std::optional<std::vector<GradStats>> slot_histogram(std::uint32_t slot) override {
    if (declines(SLOT_HISTOGRAM)) return std::nullopt;
    return slots_.at(slot);
  }

 private:
  int searched_ = 0;
  // calls[op] grows on every call of op; the engine declines only the fail_call-th call of
  // fail_op, once.
  bool declines(Op op) { return ++calls[op] == fail_call && op == fail_op; }
  std::map<std::uint32_t, std::vector<GradStats>> slots_;
  // Ids are handed out sequentially from next_; the handle also carries the row count.
  NodeHandle hold(std::vector<std::uint32_t> rows) {
    const NodeHandle h{next_++, rows.size()};
    rows_[h.id] = std::move(rows);
    return h;
  }
  std::map<std::uint64_t, std::vector<std::uint32_t>> rows_;
  std::uint64_t next_ = 0;
};

// Host histograms come from the CPU backend, while row_engine exposes the mock, so the builder can
// use both.
class EngineBackend final : public hist::HistogramBackend {
 public:
  explicit EngineBackend(MockEngine& e) : engine_(e) {}
  void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
             std::span<const data::GradPair> grads, std::span<GradStats> hist) override {
    cpu_.build(index, rows, grads, hist);
  }
  void prepare(const data::GHistIndex&, std::span<const data::GradPair>) override {}
  hist::DeviceRowEngine* row_engine() override { return &engine_; }

 private:
  MockEngine& engine_;
  hist::CpuBackend cpu_;
};

// Grows one tree inside a pool of `threads` with the mock as row engine; the column sampler seed
// is fixed at 7 so runs compare with grow().
builder::GrownTree grow_on(MockEngine& engine, const config::TrainingParams& p, const GrowData& d,
                           const std::vector<std::uint32_t>& rows, bool keep_rows, std::size_t threads,
                           bool resident = false) {
  return in_pool(threads, [&] {
    EngineBackend backend(engine);
    const builder::HistTreeBuilder b(builder::BuilderConfig::from_params(p), builder::SplitMode::from_params(p),
                                     backend, 0);
    // Resident mode is enabled by pointing the engine's searcher at this builder before
    // build_inner runs.
    if (resident) engine.searcher = &b;
    ColumnSampler sampler(d.index.n_features, nullptr, 7, p.colsample_bytree, p.colsample_bylevel,
                          p.colsample_bynode);
    return b.build_inner(d.index, d.grads, rows, sampler, keep_rows);
  });
}

// Level and node column sampling at 0.8 make each node see a sampled feature subset, which the
// resident requests carry in their feature lists.
config::TrainingParams params_of(config::GrowPolicy policy, std::uint32_t max_depth, std::uint32_t max_leaves) {
  config::TrainingParams p = grow_params();
  p.grow_policy = policy;
  p.max_depth = max_depth;
  p.max_leaves = max_leaves;
  p.colsample_bylevel = 0.8;
  p.colsample_bynode = 0.8;
  return p;
}

// Each case, in partition-only and resident mode, with and without kept rows and on 1 or 4
// threads, must match grow() exactly, including after a decline.
TEST(TreeGrowDevice, EqualsTheOrdinaryBuilderAlsoAfterADecline) {
  const GrowData d = grow_data(3000, 6, 2, 0.1, 5);
  const std::vector<std::uint32_t> rows = scattered_rows(3000, 0.9, 2);
  const struct {
    const char* name;
    config::TrainingParams params;
  } cases[] = {
      {"depth-wise, max_depth 4", params_of(config::GrowPolicy::Depthwise, 4, 0)},
      {"depth-wise, max_depth 1", params_of(config::GrowPolicy::Depthwise, 1, 0)},
      {"loss-guided, 12 leaves", params_of(config::GrowPolicy::Lossguide, 0, 12)},
      {"loss-guided, max_depth 3", params_of(config::GrowPolicy::Lossguide, 3, 0)},
      {"loss-guided, extremely randomised",
       [] {
         auto p = params_of(config::GrowPolicy::Lossguide, 0, 10);
         p.extra_trees = 17;
         return p;
       }()},
  };
  for (const auto& c : cases) {
    for (bool resident : {false, true}) {
      for (bool keep_rows : {false, true}) {
        for (std::size_t threads : {1, 4}) {
          SCOPED_TRACE(std::string(c.name) + (resident ? ", resident" : ", partition-only") +
                       (keep_rows ? ", rows kept, " : ", ") + std::to_string(threads) + " threads");
          const builder::GrownTree want = grow(c.params, d.index, d.grads, rows, keep_rows, threads);
          MockEngine used;
          const builder::GrownTree got = grow_on(used, c.params, d, rows, keep_rows, threads, resident);
          EXPECT_TRUE(same_tree(got.tree, want.tree));
          EXPECT_EQ(got.leaves, want.leaves);
          // Splits at max_depth 1 make leaves whose rows need no division
          // unless they are kept.
          const bool divides = keep_rows || c.params.max_depth != 1;
          // At max_depth 1 with no kept rows, PARTITION_NODES is expected never to be called; in
          // every other setting it is called.
          EXPECT_EQ(used.calls[PARTITION_NODES] > 0, divides);
          // Kept rows are fetched in exactly one LEAF_ROWS call; without them it is never called.
          EXPECT_EQ(used.calls[LEAF_ROWS], keep_rows ? 1 : 0);
          // Extremely randomised cases are expected never to call SEARCH_RESIDENT, even in
          // resident mode.
          EXPECT_EQ(used.calls[SEARCH_RESIDENT] > 0, resident && !c.params.extra_trees);  // plain searches only
          // A decline at the first or second call of each operation.
          for (int op = 0; op < OPS; ++op) {
            for (int call : {1, 2}) {
              // A fresh engine for each (operation, call) pair, so counts and handles start from
              // zero.
              MockEngine failing;
              failing.fail_op = op;
              failing.fail_call = call;
              const builder::GrownTree again = grow_on(failing, c.params, d, rows, keep_rows, threads, resident);
              EXPECT_TRUE(same_tree(again.tree, want.tree)) << "operation " << op << ", call " << call;
              EXPECT_EQ(again.leaves, want.leaves) << "operation " << op << ", call " << call;
            }
          }
        }
      }
    }
  }
}

// A root split into two children of equal row counts: the left child's
// histogram is the one built.
TEST(TreeGrowDevice, EqualChildCountsBuildTheLeftChild) {
  // Single-feature data: rows whose first stored bin lies in the lower half of the feature's bins
  // get gradient -1, the rest +1.
  GrowData d = grow_data(1000, 1, 0, 0.0, 3);
  for (std::size_t i = 0; i < d.grads.size(); ++i) {
    d.grads[i].grad = d.index.bins.at(d.index.row_ptr[i]) < d.index.cuts.cut_ptrs[1] / 2 ? -1.0f : 1.0f;
  }
  // Keep as many rows on each side of the split.
  std::vector<std::uint32_t> left, right;
  for (std::uint32_t r = 0; r < 1000; ++r) (d.grads[r].grad < 0 ? left : right).push_back(r);
  // Taking n rows from each group and sorting them gives a row list that a split on that boundary
  // divides evenly.
  const std::size_t n = std::min(left.size(), right.size());
  std::vector<std::uint32_t> rows(left.begin(), left.begin() + n);
  rows.insert(rows.end(), right.begin(), right.begin() + n);
  std::sort(rows.begin(), rows.end());
  const config::TrainingParams p = params_of(config::GrowPolicy::Depthwise, 2, 0);
  MockEngine engine;
  const builder::GrownTree got = grow_on(engine, p, d, rows, false, 1);
  EXPECT_TRUE(same_tree(got.tree, grow(p, d.index, d.grads, rows, false).tree));
  ASSERT_GE(engine.partitions.size(), 1u);
  ASSERT_GE(engine.histogram_requests.size(), 2u);
  // Index 0 is the root's histogram; with equal child counts the next one built must be the first
  // partition's left child.
  EXPECT_EQ(engine.histogram_requests[1], engine.partitions[0].first);
}

}  // namespace
}  // namespace velmarind::tree::testing

namespace velmarind::tree::testing {
namespace {

// A split that the engine divides into an empty side (chosen on rounding
// residues) is not applied: the host grows the tree, in which every leaf
// holds rows.
TEST(TreeGrowDevice, ASplitWithAnEmptySideLeavesTheTreeToTheHost) {
  const GrowData d = residue_data(2000, true, false, 1);
  const std::vector<std::uint32_t> rows = all_rows(2000);
  config::TrainingParams p = params_of(config::GrowPolicy::Depthwise, 40, 0);
  // Full column sampling so every feature is searched at every node.
  p.colsample_bylevel = 1.0;
  p.colsample_bynode = 1.0;
  for (bool resident : {false, true}) {
    SCOPED_TRACE(resident ? "resident" : "partition-only");
    MockEngine engine;
    const builder::GrownTree got = grow_on(engine, p, d, rows, true, 1, resident);
    const builder::GrownTree want = grow(p, d.index, d.grads, rows, true);
    EXPECT_TRUE(same_tree(got.tree, want.tree));
    EXPECT_EQ(got.leaves, want.leaves);
    EXPECT_GT(engine.calls[PARTITION_NODES], 0);
    // Each kept leaf must hold rows, so no split with an empty side was applied.
    for (const builder::LeafRows& l : got.leaves) EXPECT_FALSE(l.rows.empty()) << "leaf " << l.node_id;
  }
}

// Path smoothing grows on the host: the engine is not asked.
TEST(TreeGrowDevice, PathSmoothingGrowsOnTheHost) {
  const GrowData d = grow_data(2000, 4, 1, 0.1, 4);
  const std::vector<std::uint32_t> rows = all_rows(2000);
  config::TrainingParams p = params_of(config::GrowPolicy::Depthwise, 3, 0);
  p.path_smooth = 2.0;
  MockEngine engine;
  EXPECT_TRUE(
      same_tree(grow_on(engine, p, d, rows, false, 1, true).tree, grow(p, d.index, d.grads, rows, false).tree));
  // BEGIN_TREE is expected never to be called, so the engine takes no part in the tree at all.
  EXPECT_EQ(engine.calls[BEGIN_TREE], 0);
}

// Resident scans of every kind were given, and a full depth-wise tree fits
// its 2^(max_depth - 1) slots.
TEST(TreeGrowDevice, ResidentScansAndSlotCount) {
  const GrowData d = grow_data(4000, 5, 2, 0.1, 9);
  const std::vector<std::uint32_t> rows = all_rows(4000);
  config::TrainingParams p = params_of(config::GrowPolicy::Depthwise, 4, 0);
  p.min_child_weight = 0.0;
  MockEngine engine;
  const builder::GrownTree got = grow_on(engine, p, d, rows, false, 1, true);
  EXPECT_TRUE(same_tree(got.tree, grow(p, d.index, d.grads, rows, false).tree));
  // A depth-wise tree of max_depth 4 needs 2^(4-1) = 8 resident slots.
  EXPECT_EQ(engine.reserved, 8u);
  // A full tree of depth 4: 16 leaves and 15 split nodes make 31.
  EXPECT_EQ(got.tree.nodes.size(), 31u);  // full: 16 leaves
  // In resident mode this tree needs no NODE_HISTOGRAMS call.
  EXPECT_EQ(engine.calls[NODE_HISTOGRAMS], 0);
  // Kind index 0 is not checked; kinds 1 to 3 must each have been returned at least once.
  for (int k = 1; k < 4; ++k) EXPECT_GT(engine.scan_kinds[k], 0) << "scan kind " << k;
}

}  // namespace
}  // namespace velmarind::tree::testing

// The histogram tree builder: hand-computed trees, the growth limits of
// both policies, leaf rows, constraints, and identical trees for every
// pool size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "data/float_order.h"
#include "error/error.h"
#include "tree/builder/entry_heap.h"
#include "test_tree_grow_support.h"

namespace velmarind::tree::builder {
namespace {

using namespace velmarind::tree::testing;
using data::GradPair;

// One numeric feature of 4 bins (cut values 0.5, 1.5, 2.5, 3.5), row r in
// bin r, gradients -2, -2, 2, 2 and hessians 1.
struct Tiny {
  data::GHistIndex index;
  std::vector<GradPair> grads{{-2, 1}, {-2, 1}, {2, 1}, {2, 1}};
  std::vector<std::uint32_t> rows{0, 1, 2, 3};
  Tiny() {
    index = make_index({4}, 4, Layout::DenseColumns, false, 1);
    index.bins.ids = std::vector<std::uint16_t>{0, 1, 2, 3};
    index.columns.ids.ids = std::vector<std::uint16_t>{0, 1, 2, 3};
    index.cuts.cut_values = {0.5f, 1.5f, 2.5f, 3.5f};
  }
};

// The loss change of splitting (G, H) = (0, 4) into (-4, 2) and (4, 2)
// with lambda 1: each side's weight is 4/3 in f32 and its term
// (2G) w + (H + 1) w^2.
float tiny_gain() {
  const float w = static_cast<float>(4.0 / 3.0);
  const auto term = static_cast<float>(-8.0 * w + 3.0 * static_cast<double>(w * w));
  return (-term) - term - (-0.0f);
}

// Queue elements: a priority and a name.
struct Item {
  double priority;
  char name;
};
struct ItemKey {
  std::int64_t operator()(const Item& i) const noexcept { return data::signed_total_order_key(i.priority); }
};
std::string names(MaxHeap<Item, ItemKey>& h) {
  std::string out;
  for (const Item& i : h.array()) out += i.name;
  return out;
}

TEST(TreeGrow, QueueMoves) {
  constexpr double QNAN = std::numeric_limits<double>::quiet_NaN();
  constexpr double INF = std::numeric_limits<double>::infinity();
  // Equal priorities: a push never passes an equal parent; a pop's hole
  // takes the right child on a tie.
  MaxHeap<Item, ItemKey> h;
  for (char c : std::string("abcd")) h.push({1.0, c});
  EXPECT_EQ(names(h), "abcd");
  EXPECT_EQ(h.pop().name, 'a');
  EXPECT_EQ(names(h), "cbd");
  EXPECT_EQ(h.pop().name, 'c');
  EXPECT_EQ(names(h), "bd");
  // Distinct priorities; a lone left child at the end of the hole's walk
  // moves up, and the moved element rises past a smaller parent.
  MaxHeap<Item, ItemKey> l;
  for (const Item& i : {Item{9, 'a'}, Item{8, 'b'}, Item{5, 'c'}, Item{1, 'd'}, Item{2, 'e'}}) l.push(i);
  EXPECT_EQ(names(l), "abcde");
  EXPECT_EQ(l.pop().name, 'a');
  EXPECT_EQ(names(l), "becd");
  MaxHeap<Item, ItemKey> g;
  for (const Item& i : {Item{9, 'a'}, Item{5, 'b'}, Item{8, 'c'}, Item{1, 'd'}, Item{2, 'e'}, Item{7, 'f'}})
    g.push(i);
  EXPECT_EQ(names(g), "abcdef");
  EXPECT_EQ(g.pop().name, 'a');
  EXPECT_EQ(names(g), "cbfde");
  g.push({8, 'g'});  // rises past f (7), not past the equal c
  EXPECT_EQ(names(g), "cbgdef");
  EXPECT_EQ(g.pop().name, 'c');
  EXPECT_EQ(names(g), "gbfde");
  // Priorities in the total order of f64.
  MaxHeap<Item, ItemKey> t;
  for (const Item& i :
       {Item{0.0, 'z'}, Item{-QNAN, 'm'}, Item{-0.0, 'n'}, Item{INF, 'i'}, Item{QNAN, 'N'}, Item{-INF, 'j'}}) {
    t.push(i);
  }
  std::string order;
  while (!t.empty()) order += t.pop().name;
  EXPECT_EQ(order, "Niznjm");
}

TEST(TreeGrow, HandComputedTree) {
  const Tiny d;
  const GrownTree g = grow(grow_params(), d.index, d.grads, d.rows, true);
  const RegTree& t = g.tree;
  ASSERT_EQ(t.nodes.size(), 3u);
  const Node& root = t.nodes[0];
  EXPECT_EQ(root.split_feature, 0u);
  EXPECT_EQ(root.split_cond, 1.5f);  // bins 0 and 1 go left
  EXPECT_FALSE(root.default_left);   // no missing values: forward candidates only
  EXPECT_EQ(root.split_gain, tiny_gain());
  EXPECT_NEAR(root.split_gain, 32.0 / 3.0, 1e-5);
  EXPECT_EQ(root.sum_hess, 4.0f);
  EXPECT_EQ(t.nodes[1].leaf_value, static_cast<float>(4.0 / 3.0));
  EXPECT_EQ(t.nodes[2].leaf_value, static_cast<float>(-4.0 / 3.0));
  EXPECT_EQ(t.nodes[1].sum_hess, 2.0f);
  ASSERT_EQ(g.leaves.size(), 2u);
  EXPECT_EQ(g.leaves[0], (LeafRows{1, {0, 1}}));
  EXPECT_EQ(g.leaves[1], (LeafRows{2, {2, 3}}));
  EXPECT_TRUE(t.is_valid_for_features(1));
}

TEST(TreeGrow, SplitBoundaries) {
  const Tiny d;
  const float gain = tiny_gain();
  const struct {
    const char* name;
    double gamma;
    double min_child_weight;
    bool splits;
  } cases[] = {
      {"gamma equal to the gain", static_cast<double>(gain), 1.0, true},
      {"gamma above the gain", std::nextafter(static_cast<double>(gain), 100.0), 1.0, false},
      {"children at min_child_weight", 0.0, 2.0, true},
      {"children below min_child_weight", 0.0, 2.5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto policy : {config::GrowPolicy::Depthwise, config::GrowPolicy::Lossguide}) {
      config::TrainingParams p = grow_params();
      p.gamma = c.gamma;
      p.min_child_weight = c.min_child_weight;
      p.grow_policy = policy;
      const RegTree t = grow(p, d.index, d.grads, d.rows, false).tree;
      EXPECT_EQ(t.nodes.size(), c.splits ? 3u : 1u);
      // A root left alone takes its own weight: G = 0 gives 0.
      if (!c.splits) {
        EXPECT_EQ(t.nodes[0].leaf_value, 0.0f);
      }
    }
  }
}

TEST(TreeGrow, EmptyRowsGiveOneZeroLeaf) {
  const Tiny d;
  for (bool keep : {false, true}) {
    const GrownTree g = grow(grow_params(), d.index, d.grads, {}, keep);
    ASSERT_EQ(g.tree.nodes.size(), 1u);
    EXPECT_EQ(g.tree.nodes[0].leaf_value, 0.0f);
    EXPECT_EQ(g.leaves.size(), keep ? 1u : 0u);
  }
}

TEST(TreeGrow, DepthAndLeafLimits) {
  const GrowData d = grow_data(3000, 4, 1, 0.1, 11);
  const auto rows = all_rows(3000);
  const struct {
    config::GrowPolicy policy;
    std::uint64_t max_depth;
    std::uint64_t max_leaves;
    std::size_t leaves;  // expected, when the data pays for every split
    std::size_t depth_at_most;
  } cases[] = {
      {config::GrowPolicy::Depthwise, 1, 0, 2, 1}, {config::GrowPolicy::Depthwise, 2, 0, 4, 2},
      {config::GrowPolicy::Depthwise, 3, 2, 8, 3},  // max_leaves plays no part
      {config::GrowPolicy::Lossguide, 0, 1, 1, 0}, {config::GrowPolicy::Lossguide, 0, 2, 2, 1},
      {config::GrowPolicy::Lossguide, 0, 7, 7, 6}, {config::GrowPolicy::Lossguide, 2, 0, 4, 2},
      {config::GrowPolicy::Lossguide, 3, 5, 5, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.policy)) + " depth " + std::to_string(c.max_depth) + " leaves " +
                 std::to_string(c.max_leaves));
    config::TrainingParams p = grow_params();
    p.grow_policy = c.policy;
    p.max_depth = c.max_depth;
    p.max_leaves = c.max_leaves;
    for (bool keep : {false, true}) {
      const GrownTree g = grow(p, d.index, d.grads, rows, keep);
      const Shape s = shape(g.tree);
      EXPECT_EQ(s.leaves, c.leaves);
      EXPECT_LE(s.depth, c.depth_at_most);
      EXPECT_EQ(g.leaves.size(), keep ? s.leaves : 0u);
    }
  }
}

// Every leaf's rows, checked against the tree's own walk of the matrix.
TEST(TreeGrow, LeafRowsMatchTheTreeWalk) {
  const GrowData d = grow_data(2500, 5, 2, 0.2, 12);
  const auto rows = scattered_rows(2500, 0.7, 3);
  for (auto policy : {config::GrowPolicy::Depthwise, config::GrowPolicy::Lossguide}) {
    config::TrainingParams p = grow_params();
    p.grow_policy = policy;
    p.max_leaves = 20;
    const GrownTree g = grow(p, d.index, d.grads, rows, true);
    ASSERT_TRUE(g.tree.is_valid_for_features(5));
    std::vector<std::uint32_t> seen;
    std::vector<std::uint8_t> filed(g.tree.nodes.size(), 0);
    for (const LeafRows& leaf : g.leaves) {
      ASSERT_LT(leaf.node_id, g.tree.nodes.size());
      ASSERT_TRUE(g.tree.nodes[leaf.node_id].is_leaf());
      EXPECT_EQ(filed[leaf.node_id]++, 0);
      // Partition order keeps the rows' relative order.
      std::vector<std::size_t> pos;
      for (std::uint32_t r : leaf.rows) {
        pos.push_back(static_cast<std::size_t>(std::find(rows.begin(), rows.end(), r) - rows.begin()));
        ASSERT_EQ(g.tree.predict_row(d.matrix, r), g.tree.nodes[leaf.node_id].leaf_value) << "row " << r;
      }
      EXPECT_TRUE(std::is_sorted(pos.begin(), pos.end()));
      seen.insert(seen.end(), leaf.rows.begin(), leaf.rows.end());
    }
    EXPECT_EQ(g.leaves.size(), shape(g.tree).leaves);
    std::sort(seen.begin(), seen.end());
    auto sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(seen, sorted);
  }
}

// Two halves told apart by feature 0 whose best further splits (on
// feature 1) have exactly equal loss changes: the left child is split
// first, and depth-wise order files leaves level by level.
TEST(TreeGrow, EqualPrioritiesSplitTheLeftChildFirst) {
  data::GHistIndex ix = make_index({2, 2}, 0, Layout::DenseRowsOnly, false, 1);
  std::vector<std::uint16_t> bins;
  std::vector<GradPair> grads;
  for (int k = 0; k < 4; ++k) {
    for (std::uint16_t f0 : {0, 1}) {
      for (std::uint16_t f1 : {0, 1}) {
        bins.push_back(f0);
        bins.push_back(static_cast<std::uint16_t>(2 + f1));
        const float a = f1 == 0 ? 3.0f : 1.0f;  // the right half mirrors the left one
        const float b = f1 == 0 ? -1.0f : -3.0f;
        grads.push_back({f0 == 0 ? a : b, 1.0f});
      }
    }
  }
  ix.bins.ids = bins;
  ix.n_rows = grads.size();
  ix.row_ptr.clear();
  for (std::size_t r = 0; r <= ix.n_rows; ++r) ix.row_ptr.push_back(2 * r);
  config::TrainingParams p = grow_params();
  p.grow_policy = config::GrowPolicy::Lossguide;
  p.max_leaves = 3;
  p.min_child_weight = 0;
  for (std::size_t threads : {1, 4}) {
    const GrownTree g = grow(p, ix, grads, all_rows(ix.n_rows), true, threads);
    ASSERT_EQ(g.tree.nodes.size(), 5u);
    EXPECT_EQ(g.tree.nodes[0].split_feature, 0u);
    EXPECT_EQ(g.tree.nodes[1].split_feature, 1u);
    EXPECT_EQ(g.tree.nodes[1].left, 3);
    EXPECT_TRUE(g.tree.nodes[2].is_leaf());
    // The budget is spent: the queue's top (the right child) is filed
    // first, then the rest in queue order.
    ASSERT_EQ(g.leaves.size(), 3u);
    EXPECT_EQ(g.leaves[0].node_id, 2u);
  }
}

TEST(TreeGrow, MonotoneAndInteractionConstraints) {
  const GrowData d = grow_data(4000, 4, 0, 0.0, 21);
  const auto rows = all_rows(4000);
  config::TrainingParams p = grow_params();
  p.monotone_constraints = {config::Monotone::None, config::Monotone::Increasing};
  p.interaction_constraints = {{0, 1}, {2, 3}};
  for (auto policy : {config::GrowPolicy::Depthwise, config::GrowPolicy::Lossguide}) {
    p.grow_policy = policy;
    p.max_leaves = 24;
    const RegTree t = grow(p, d.index, d.grads, rows, false).tree;
    EXPECT_GT(shape(t).leaves, 8u);
    // Increasing in feature 1 for every row, whatever the other columns.
    for (std::uint32_t r = 0; r < 4000; r += 97) {
      std::vector<float> x(4);
      for (std::size_t c = 0; c < 4; ++c) x[c] = *d.matrix.get(r, c);
      float last = -std::numeric_limits<float>::infinity();
      for (float v = -3.5f; v < 7.0f; v += 0.05f) {
        x[1] = v;
        const float y = t.predict_dense(x);
        ASSERT_GE(y, last) << "row " << r << " at " << v;
        last = y;
      }
    }
    // No path mixes features of the two groups.
    std::vector<std::pair<std::size_t, std::uint32_t>> stack{{0, 0}};  // node, groups seen (bits)
    while (!stack.empty()) {
      const auto [id, seen] = stack.back();
      stack.pop_back();
      const Node& n = t.nodes[id];
      if (n.is_leaf()) continue;
      const std::uint32_t now = seen | (n.split_feature < 2 ? 1u : 2u);
      ASSERT_NE(now, 3u) << "node " << id;
      stack.push_back({static_cast<std::size_t>(n.left), now});
      stack.push_back({static_cast<std::size_t>(n.right), now});
    }
  }
}

TEST(TreeGrow, CategoricalSplitsListTheirCategories) {
  const GrowData d = grow_data(3000, 3, 1, 0.1, 31);
  config::TrainingParams p = grow_params();
  p.max_depth = 1;
  const RegTree t = grow(p, d.index, d.grads, all_rows(3000), false).tree;
  // Feature 0 carries the strongest signal: codes divisible by 3 against
  // the rest.
  ASSERT_EQ(t.nodes.size(), 3u);
  ASSERT_TRUE(t.nodes[0].is_categorical);
  EXPECT_EQ(t.nodes[0].split_feature, 0u);
  std::vector<std::uint32_t> left(t.categories.begin() + t.nodes[0].cat_begin,
                                  t.categories.begin() + t.nodes[0].cat_end);
  const bool thirds_left = left == std::vector<std::uint32_t>{0, 3, 6, 9};
  const bool others_left = left == std::vector<std::uint32_t>{1, 2, 4, 5, 7, 8, 10, 11};
  EXPECT_TRUE(thirds_left || others_left) << ::testing::PrintToString(left);
  EXPECT_TRUE(std::is_sorted(left.begin(), left.end()));
}

// The same trees, bit for bit, on pools of 1 to 8 threads: large nodes
// take the parallel histogram, scan, partition and level paths, and
// loss-guided growth runs lookahead batches on pools of two or more.
TEST(TreeGrow, TreesDoNotDependOnThePoolSize) {
  const std::size_t n = 40000;
  const GrowData d = grow_data(n, 40, 3, 0.15, 41, 128);  // over 4096 bins in all
  const auto all = all_rows(n);
  const auto some = scattered_rows(n, 0.9, 5);
  const struct {
    const char* name;
    config::GrowPolicy policy;
    std::uint64_t max_depth;
    std::uint64_t max_leaves;
    double colsample_bynode;
    bool constrained = false;
  } cases[] = {
      {"depth-wise", config::GrowPolicy::Depthwise, 6, 0, 1.0},
      {"depth-wise, node sampling", config::GrowPolicy::Depthwise, 5, 0, 0.5},
      {"loss-guided", config::GrowPolicy::Lossguide, 0, 63, 1.0},
      {"loss-guided, depth bound", config::GrowPolicy::Lossguide, 5, 40, 1.0},
      {"loss-guided, node sampling", config::GrowPolicy::Lossguide, 0, 31, 0.7},
      {"loss-guided, constraints", config::GrowPolicy::Lossguide, 0, 40, 1.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::TrainingParams p = grow_params();
    p.grow_policy = c.policy;
    p.max_depth = c.max_depth;
    p.max_leaves = c.max_leaves;
    p.colsample_bynode = c.colsample_bynode;
    if (c.constrained) {
      p.monotone_constraints = {config::Monotone::None, config::Monotone::None, config::Monotone::None,
                                config::Monotone::Increasing, config::Monotone::Decreasing};
      p.interaction_constraints = {{0, 3, 4, 5}, {1, 2, 6, 7, 8}, {4, 9, 10, 11, 12}};
    }
    for (const auto* rows : {&all, &some}) {
      const GrownTree one = grow(p, d.index, d.grads, *rows, true, 1);
      EXPECT_GT(shape(one.tree).leaves, 16u);
      for (std::size_t threads : {2, 4, 8}) {
        const GrownTree many = grow(p, d.index, d.grads, *rows, true, threads);
        EXPECT_TRUE(same_tree(one.tree, many.tree)) << threads << " threads";
        EXPECT_EQ(one.leaves, many.leaves) << threads << " threads";
      }
    }
  }
}

// Trees grown one after another on one backend reuse its spare histogram
// buffers, stale contents and all; each must equal the tree grown on a
// fresh backend, whatever the previous trees' shapes and gradients were.
TEST(TreeGrow, TreesOnOneBackendMatchFreshBackends) {
  const std::size_t n = 12000;
  const GrowData d = grow_data(n, 12, 2, 0.1, 61, 64);
  const auto all = all_rows(n);
  const auto some = scattered_rows(n, 0.7, 9);
  std::vector<data::GradPair> flipped = d.grads;
  for (auto& g : flipped) g.grad = -g.grad * 0.5f;
  config::TrainingParams deep = grow_params();
  config::TrainingParams guided = grow_params();
  guided.grow_policy = config::GrowPolicy::Lossguide;
  guided.max_depth = 0;
  guided.max_leaves = 50;
  const struct {
    const config::TrainingParams* p;
    const std::vector<data::GradPair>* grads;
    const std::vector<std::uint32_t>* rows;
  } sequence[] = {{&deep, &d.grads, &all},
                  {&guided, &flipped, &some},
                  {&deep, &flipped, &some},
                  {&guided, &d.grads, &all},
                  {&deep, &d.grads, &all}};
  for (std::size_t threads : {1, 4}) {
    hist::CpuBackend shared;
    for (std::size_t i = 0; i < std::size(sequence); ++i) {
      const auto& c = sequence[i];
      const GrownTree reused = in_pool(threads, [&] {
        const HistTreeBuilder b(BuilderConfig::from_params(*c.p), SplitMode::from_params(*c.p), shared, 0);
        ColumnSampler sampler(d.index.n_features, nullptr, 7, 1.0, 1.0, 1.0);
        return b.build_inner(d.index, *c.grads, *c.rows, sampler, true);
      });
      const GrownTree fresh = grow(*c.p, d.index, *c.grads, *c.rows, true, threads);
      EXPECT_GT(shape(fresh.tree).leaves, 8u) << "tree " << i;
      EXPECT_TRUE(same_tree(fresh.tree, reused.tree)) << "tree " << i << ", " << threads << " threads";
      EXPECT_EQ(fresh.leaves, reused.leaves) << "tree " << i << ", " << threads << " threads";
    }
  }
}

// Builds every feature's cells whatever it is asked for, as a backend
// without its own feature-list build does.
class EveryFeatureBackend final : public hist::HistogramBackend {
 public:
  void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
             std::span<const data::GradPair> grads, std::span<GradStats> hist) override {
    cpu_.build(index, rows, grads, hist);
  }
  void prepare(const data::GHistIndex&, std::span<const data::GradPair>) override {}
  hist::DeviceRowEngine* row_engine() override { return nullptr; }

 private:
  hist::CpuBackend cpu_;
};

// A tree whose features are sampled (a term of an explainable boosting
// machine, colsample_bytree) builds histograms of its own features only;
// it equals the tree grown from histograms of every feature, under every
// growth policy, also when the backend's spare buffers hold stale cells of
// other features.
TEST(TreeGrow, TreesBuildHistogramsOfTheirFeaturesOnly) {
  const std::size_t n = 12000;
  const GrowData dense = grow_data(n, 9, 2, 0.0, 71, 64);
  const GrowData holes = grow_data(n, 9, 2, 0.15, 72, 64);
  const auto all = all_rows(n);
  const auto some = scattered_rows(n, 0.85, 5);
  config::TrainingParams depthwise = grow_params();
  depthwise.max_depth = 4;
  config::TrainingParams guided = grow_params();
  guided.grow_policy = config::GrowPolicy::Lossguide;
  guided.max_depth = 0;
  guided.max_leaves = 24;
  config::TrainingParams symmetric = grow_params();
  symmetric.grow_policy = config::GrowPolicy::Symmetric;
  symmetric.max_depth = 4;
  const struct {
    const char* what;
    const config::TrainingParams* p;
  } policies[] = {{"depth-wise", &depthwise}, {"loss-guided", &guided}, {"symmetric", &symmetric}};
  // A pair term, a main term of a categorical feature, and half the
  // features drawn per tree.
  auto sampler_of = [](std::size_t kind, std::size_t n_features) {
    if (kind == 0) return ColumnSampler(FeatureList{3, 7}, 9);
    if (kind == 1) return ColumnSampler(FeatureList{1}, 9);
    return ColumnSampler(n_features, nullptr, 9, 0.5, 1.0, 1.0);
  };
  for (std::size_t threads : {1, 4}) {
    for (const GrowData* d : {&dense, &holes}) {
      hist::CpuBackend shared;
      for (const auto& policy : policies) {
        for (std::size_t kind = 0; kind < 3; ++kind) {
          for (const auto* rows : {&all, &some}) {
            const auto [listed, every] = in_pool(threads, [&] {
              const config::TrainingParams& p = *policy.p;
              const HistTreeBuilder a(BuilderConfig::from_params(p), SplitMode::from_params(p), shared, 0);
              ColumnSampler sa = sampler_of(kind, d->index.n_features);
              EveryFeatureBackend wide;
              const HistTreeBuilder b(BuilderConfig::from_params(p), SplitMode::from_params(p), wide, 0);
              ColumnSampler sb = sampler_of(kind, d->index.n_features);
              return std::pair(a.build_inner(d->index, d->grads, *rows, sa, true),
                               b.build_inner(d->index, d->grads, *rows, sb, true));
            });
            const std::string where = std::string(policy.what) + ", sampler " + std::to_string(kind) + ", " +
                                      (d == &dense ? "dense" : "missing cells") + ", " +
                                      std::to_string(rows->size()) + " rows, " + std::to_string(threads) +
                                      " threads";
            EXPECT_GT(shape(every.tree).leaves, 4u) << where;
            EXPECT_TRUE(same_tree(listed.tree, every.tree)) << where;
            EXPECT_EQ(listed.leaves, every.leaves) << where;
          }
        }
      }
    }
  }
}

// A smaller leaf budget grows a prefix of the larger budget's splits.
TEST(TreeGrow, LossGuidedBudgetsGrowPrefixes) {
  const GrowData d = grow_data(6000, 6, 1, 0.1, 51);
  const auto rows = all_rows(6000);
  config::TrainingParams p = grow_params();
  p.grow_policy = config::GrowPolicy::Lossguide;
  p.max_depth = 0;
  p.max_leaves = 40;
  const RegTree big = grow(p, d.index, d.grads, rows, false, 4).tree;
  for (std::uint64_t m : {2, 5, 17, 39}) {
    p.max_leaves = m;
    const RegTree t = grow(p, d.index, d.grads, rows, false, 4).tree;
    ASSERT_EQ(t.nodes.size(), 2 * m - 1);
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
      const Node& a = t.nodes[i];
      const Node& b = big.nodes[i];
      EXPECT_EQ(a.sum_hess, b.sum_hess) << "node " << i;
      if (!a.is_leaf()) {
        EXPECT_EQ(a, b) << "node " << i;
      }
    }
  }
}

}  // namespace
}  // namespace velmarind::tree::builder

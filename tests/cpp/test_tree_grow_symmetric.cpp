// Symmetric growth: the shared split of a level against the nodes' own
// best splits, partial levels, missing-only splits, ties, gamma, the
// depth-1 match with depth-wise growth and pool-size independence.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "data/quantile.h"
#include "test_tree_grow_support.h"
#include "tree/builder/best_split.h"

namespace velmarind::tree::builder {
namespace {

using namespace velmarind::tree::testing;
using data::GradPair;

constexpr float QNAN = std::numeric_limits<float>::quiet_NaN();

// A small matrix (rows of `n_cols` values) binned, with hessians 1.
struct Hand {
  data::GHistIndex index;
  std::vector<GradPair> grads;
  std::vector<std::uint32_t> rows;
  Hand(std::vector<float> values, std::size_t n_cols, const std::vector<float>& g) {
    const std::size_t n = g.size();
    const data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), n, n_cols);
    index = data::GHistIndex::from_dmatrix(m, data::HistCuts::from_dmatrix(m, 16));
    for (float v : g) grads.push_back({v, 1.0f});
    rows = all_rows(n);
  }
};

config::TrainingParams symmetric_params(std::uint64_t depth) {
  config::TrainingParams p = grow_params();
  p.grow_policy = config::GrowPolicy::Symmetric;
  p.max_depth = depth;
  return p;
}

// Rows 0-3 (f0 = 0) and 4-7 (f0 = 1) form the two nodes of level 1. f1
// is node A's best split (31.95), f2 node B's (31.95); f3 gives each
// 19.2, so 38.4 for the level; f4 is a copy of f3.
Hand two_nodes() {
  const std::vector<float> f0{0, 0, 0, 0, 1, 1, 1, 1};
  const std::vector<float> f1{0, 0, 0, 1, 0, 0, 0, 0};
  const std::vector<float> f2{0, 0, 0, 0, 0, 0, 1, 0};
  const std::vector<float> f3{0, 0, 1, 1, 1, 0, 1, 0};
  std::vector<float> values;
  for (std::size_t r = 0; r < 8; ++r) {
    for (const auto* f : {&f0, &f1, &f2, &f3, &f3}) values.push_back((*f)[r]);
  }
  return Hand(std::move(values), 5, {-9, -3, -3, 3, 3, 3, -3, 9});
}

TEST(SymmetricGrow, LevelSharesTheSplitWithTheLargestSummedGain) {
  const Hand h = two_nodes();
  // Depth-wise growth splits each node on its own best feature.
  config::TrainingParams depthwise = grow_params();
  depthwise.max_depth = 2;
  const RegTree own = grow(depthwise, h.index, h.grads, h.rows, false).tree;
  ASSERT_EQ(own.nodes.size(), 7u);
  EXPECT_EQ(own.nodes[1].split_feature, 1u);
  EXPECT_EQ(own.nodes[2].split_feature, 2u);

  // gamma lowers every node's share: with 10 the level score of f3 is
  // 2 * 9.2 against 21.95 for f1, whose split helps one node much.
  const struct {
    double gamma;
    std::uint32_t feature;
    std::size_t nodes;
  } cases[] = {{0.0, 3, 7}, {10.0, 1, 5}};
  for (const auto& c : cases) {
    config::TrainingParams p = symmetric_params(2);
    p.gamma = c.gamma;
    const GrownTree g = grow(p, h.index, h.grads, h.rows, true);
    const RegTree& t = g.tree;
    ASSERT_EQ(t.nodes.size(), c.nodes) << c.gamma;
    EXPECT_EQ(t.nodes[0].split_feature, 0u);
    EXPECT_EQ(t.nodes[1].split_feature, c.feature) << c.gamma;
    EXPECT_FALSE(t.nodes[1].default_left);
    if (c.nodes == 7) {
      EXPECT_EQ(t.nodes[2].split_feature, c.feature);
      EXPECT_EQ(t.nodes[1].split_cond, t.nodes[2].split_cond);
      for (std::size_t leaf = 3; leaf < 7; ++leaf) EXPECT_EQ(t.nodes[leaf].sum_hess, 2.0f);
      // Leaves in level order, their rows in partition order.
      const std::vector<LeafRows> want{{3, {0, 1}}, {4, {2, 3}}, {5, {5, 7}}, {6, {4, 6}}};
      EXPECT_EQ(g.leaves, want);
    } else {
      // f1 is constant in node B, which stays a leaf and is filed first.
      EXPECT_TRUE(t.nodes[2].is_leaf());
      const std::vector<LeafRows> want{{2, {4, 5, 6, 7}}, {3, {0, 1, 2}}, {4, {3}}};
      EXPECT_EQ(g.leaves, want);
    }
  }
}

// Node A (rows 0-3) has f1 missing on rows 0 and 1, node B (rows 4-7)
// has it everywhere. Under an increasing constraint on f1, A's only valid
// division sends the missing rows left and every value right; B cannot
// take that split and becomes a leaf, though another bin would divide it.
TEST(SymmetricGrow, MissingOnlySplitServesNodesWithMissingRows) {
  const std::vector<float> values{0, QNAN, 0, QNAN, 0, 1, 0, 2, 1, 1, 1, 1, 1, 2, 1, 2};
  const Hand h(values, 2, {5, 5, -5, -5, 6, 6, 2, 2});
  ASSERT_FALSE(h.index.is_dense);
  config::TrainingParams p = symmetric_params(2);
  p.monotone_constraints = {config::Monotone::None, config::Monotone::Increasing};
  const GrownTree g = grow(p, h.index, h.grads, h.rows, true);
  const RegTree& t = g.tree;
  ASSERT_EQ(t.nodes.size(), 5u);
  EXPECT_EQ(t.nodes[0].split_feature, 0u);
  EXPECT_EQ(t.nodes[1].split_feature, 1u);
  EXPECT_TRUE(t.nodes[1].default_left);
  EXPECT_EQ(t.nodes[1].split_cond, MISSING_ONLY_THRESHOLD);
  EXPECT_TRUE(t.nodes[2].is_leaf());
  const std::vector<LeafRows> want{{2, {4, 5, 6, 7}}, {3, {0, 1}}, {4, {2, 3}}};
  EXPECT_EQ(g.leaves, want);
  // Without missing values no split ever sends missing rows left.
  const GrowData dense = grow_data(3000, 5, 0, 0.0, 17);
  const RegTree d = grow(symmetric_params(6), dense.index, dense.grads, all_rows(3000), false).tree;
  for (const Node& n : d.nodes) EXPECT_TRUE(n.is_leaf() || !n.default_left);
}

TEST(SymmetricGrow, DepthOneIsTheDepthwiseStump) {
  for (double missing : {0.0, 0.15}) {
    const GrowData d = grow_data(5000, 6, 0, missing, 23);
    const auto rows = all_rows(5000);
    config::TrainingParams p = grow_params();
    p.max_depth = 1;
    const GrownTree depthwise = grow(p, d.index, d.grads, rows, true);
    p.grow_policy = config::GrowPolicy::Symmetric;
    const GrownTree symmetric = grow(p, d.index, d.grads, rows, true);
    ASSERT_EQ(symmetric.tree.nodes.size(), 3u) << missing;
    EXPECT_TRUE(same_tree(depthwise.tree, symmetric.tree)) << missing;
    EXPECT_EQ(depthwise.leaves, symmetric.leaves) << missing;
  }
}

TEST(SymmetricGrow, SingleBinFeaturesAndNoValidSplitGiveALeaf) {
  // Two features, the first with a single value; gradients the same on
  // every row: nothing divides the root.
  const Hand flat({1, 0, 1, 1, 1, 2, 1, 3}, 2, {1, 1, 1, 1});
  const GrownTree g = grow(symmetric_params(3), flat.index, flat.grads, flat.rows, true);
  ASSERT_EQ(g.tree.nodes.size(), 1u);
  EXPECT_EQ(g.tree.nodes[0].leaf_value, static_cast<float>(-4.0 / 5.0));
  const std::vector<LeafRows> want{{0, {0, 1, 2, 3}}};
  EXPECT_EQ(g.leaves, want);
  // With a signal only the second feature can carry the split.
  const Hand one({1, 0, 1, 1, 1, 2, 1, 3}, 2, {-4, -4, 4, 4});
  const RegTree t = grow(symmetric_params(1), one.index, one.grads, one.rows, false).tree;
  ASSERT_EQ(t.nodes.size(), 3u);
  EXPECT_EQ(t.nodes[0].split_feature, 1u);
}

TEST(SymmetricGrow, TreesDoNotDependOnThePoolSize) {
  const GrowData d = grow_data(30000, 7, 0, 0.1, 31, 64);
  const auto rows = all_rows(30000);
  config::TrainingParams p = symmetric_params(7);
  p.colsample_bylevel = 0.7;
  p.monotone_constraints = {config::Monotone::Increasing, config::Monotone::None, config::Monotone::Decreasing};
  p.interaction_constraints = {{0, 1, 2, 3}, {3, 4, 5, 6}};
  for (bool keep_rows : {false, true}) {
    const GrownTree one = grow(p, d.index, d.grads, rows, keep_rows, 1);
    EXPECT_GT(shape(one.tree).leaves, 16u);
    for (std::size_t threads : {2u, 4u}) {
      const GrownTree other = grow(p, d.index, d.grads, rows, keep_rows, threads);
      EXPECT_TRUE(same_tree(one.tree, other.tree)) << threads << " threads";
      EXPECT_EQ(one.leaves, other.leaves) << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace velmarind::tree::builder

// Refreshing a model: node statistics against sums made here, the
// recomputed hessian sums, gains and leaves, the iterations kept, and
// independence from the pool size.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_training_support.h"
#include "training/refresh.h"

namespace velmarind::training {
namespace {

using data::GradPair;
using namespace testing;

// A stump on feature 0 at 1.5 (missing values left) and one categorical
// split on feature 1 (categories {2} left) under its right child.
tree::RegTree small_tree() {
  tree::RegTree t = tree::RegTree::with_root(0.0f, 1.0f);
  const auto [l, r] = t.expand(0, tree::NodeSplit{0, true, tree::SplitRule{tree::SplitRule::Threshold{1.5f}}}, 0.5f,
                               1.0f, -0.5f, 1.0f);
  (void)l;
  t.expand(r, tree::NodeSplit{1, false, tree::SplitRule{tree::SplitRule::Categories{{2}}}}, 0.25f, 1.0f, 0.75f,
           1.0f);
  return t;
}

TEST(Refresh, NodeStatisticsFollowTheRoutingRule) {
  const float nan = QNAN;
  // Rows: (x0, x1): missing x0 goes left; 2.7 is category 2.
  const std::vector<float> values = {nan, 0, 1, 0, 2, 2.7f, 2, 3, 5, nan};
  const data::DMatrix m = data::DMatrix::from_dense_vec(values, 5, 2);
  const std::vector<GradPair> g = {{1, 1}, {2, 1}, {4, 1}, {8, 1}, {16, 1}};
  const tree::RegTree t = small_tree();
  const refresh::NodeStats s = refresh::node_stats_batched(t, m, g, 5);
  // Node ids: 0 root, 1 left, 2 right, 3 right-left (category 2), 4 right-right.
  EXPECT_EQ(s.grad, (std::vector<double>{31, 3, 28, 4, 24}));
  EXPECT_EQ(s.hess, (std::vector<double>{5, 2, 3, 1, 2}));
  // With eta 0.5 and two parallel trees the leaves are f32(w) x 0.25;
  // gains have no 1/2; an unreached node scores 0.
  refresh::RefreshRule rule;
  rule.lambda = 1.0f;
  rule.rate = 0.25f;
  tree::RegTree refreshed = t;
  refresh::apply_stats(refreshed, s, rule);
  EXPECT_EQ(refreshed.nodes[1].leaf_value, static_cast<float>(-3.0 / 3.0) * 0.25f);
  EXPECT_EQ(refreshed.nodes[4].leaf_value, static_cast<float>(-24.0 / 3.0) * 0.25f);
  EXPECT_EQ(refreshed.nodes[0].sum_hess, 5.0f);
  EXPECT_EQ(refreshed.nodes[0].split_gain, static_cast<float>(9.0 / 3 + 28.0 * 28 / 4 - 31.0 * 31 / 6));
  EXPECT_EQ(refreshed.nodes[2].split_gain, static_cast<float>(16.0 / 2 + 24.0 * 24 / 3 - 28.0 * 28 / 4));
  refresh::NodeStats empty{std::vector<double>(5, 0.0), std::vector<double>(5, 0.0)};
  tree::RegTree unreached = t;
  refresh::apply_stats(unreached, empty, rule);
  EXPECT_EQ(unreached.nodes[3].leaf_value, 0.0f);
  EXPECT_EQ(unreached.nodes[0].split_gain, 0.0f);
  // Without refresh_leaf the leaves stay.
  rule.refresh_leaf = false;
  tree::RegTree kept = t;
  refresh::apply_stats(kept, s, rule);
  EXPECT_EQ(kept.nodes[1].leaf_value, t.nodes[1].leaf_value);
  EXPECT_EQ(kept.nodes[2].sum_hess, 3.0f);
}

TEST(Refresh, RefreshesTheFirstIterations) {
  const data::DMatrix train = make_data(Task::Regression, 9000, 4, 3);
  const data::DMatrix other = make_data(Task::Regression, 9000, 4, 4);
  const model::BoostedModel base = api::train(params_from(R"({"max_depth": 3, "eta": 0.3})"), train, 10);
  for (const char* params : {R"({"process_type": "update", "refresh_leaf": true, "max_depth": 3, "eta": 0.3})",
                             R"({"process_type": "update", "refresh_leaf": false, "max_depth": 3, "eta": 0.3})"}) {
    SCOPED_TRACE(params);
    const config::TrainingParams p = params_from(params);
    auto run = [&] {
      Trainer t(p, other, 4);
      t.init_model(base);
      return std::move(t).train().model;
    };
    const model::BoostedModel one = in_pool(1, run);
    const model::BoostedModel four = in_pool(4, run);
    EXPECT_TRUE(same_model(one, four));
    ASSERT_EQ(one.trees().size(), 4u);
    for (std::size_t t = 0; t < 4; ++t) {
      const tree::RegTree& before = base.trees()[t];
      const tree::RegTree& after = one.trees()[t];
      ASSERT_EQ(after.nodes.size(), before.nodes.size());
      bool leaves_changed = false;
      for (std::size_t i = 0; i < before.nodes.size(); ++i) {
        EXPECT_EQ(after.nodes[i].split_feature, before.nodes[i].split_feature);
        EXPECT_EQ(after.nodes[i].split_cond, before.nodes[i].split_cond);
        if (before.nodes[i].is_leaf()) leaves_changed |= after.nodes[i].leaf_value != before.nodes[i].leaf_value;
      }
      EXPECT_EQ(leaves_changed, p.process_type.value()) << "tree " << t;
      EXPECT_NE(after.nodes[0].split_gain, before.nodes[0].split_gain);
      EXPECT_NE(after.nodes[1].sum_hess, before.nodes[1].sum_hess);
    }
  }
  // Refreshing on the training rows reproduces the hessian sums there.
  const config::TrainingParams refresh_on_train =
      params_from(R"({"process_type": "update", "max_depth": 3, "eta": 0.3})");
  Trainer same(refresh_on_train, train, 1);
  same.init_model(base);
  const model::BoostedModel first = std::move(same).train().model;
  EXPECT_EQ(first.trees()[0].nodes[0].sum_hess, base.trees()[0].nodes[0].sum_hess);
}

}  // namespace
}  // namespace velmarind::training

// Margin caches: which cells a tree feeds, leaf rows against the walk,
// linear leaves, scaling, and independence from the pool size.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_training_support.h"
#include "training/margins.h"

namespace velmarind::training::testing {
namespace {

using tree::builder::LeafRows;

// A split on feature 0 at 0.5 (missing goes left) with leaves -1 and 2.
tree::RegTree stump(std::size_t leaf_vector = 0) {
  tree::RegTree t = tree::RegTree::with_root(0.0f, 0.0f, leaf_vector);
  tree::NodeSplit split;
  split.feature = 0;
  split.default_left = true;
  split.rule.rule = tree::SplitRule::Threshold{0.5f};
  t.expand(0, split, -1.0f, 1.0f, 2.0f, 1.0f);
  if (leaf_vector >= 2) {
    for (std::size_t j = 0; j < leaf_vector; ++j) {
      t.leaf_vectors[1 * leaf_vector + j] = -1.0f - static_cast<float>(j);
      t.leaf_vectors[2 * leaf_vector + j] = 2.0f + static_cast<float>(j);
    }
  }
  return t;
}

// Rows alternate below and above the split; row 4 misses feature 0.
data::DMatrix column_matrix(std::size_t n) {
  std::vector<float> v(n * 2);
  for (std::size_t r = 0; r < n; ++r) {
    v[r * 2] = r % 2 == 0 ? 0.0f : 1.0f;
    v[r * 2 + 1] = static_cast<float>(r % 7) * 0.25f;
  }
  if (n > 4) v[4 * 2] = QNAN;
  return data::DMatrix::from_dense_vec(std::move(v), n, 2);
}

// The leaf lists of `tree` over every row of `m`, each ascending.
std::vector<LeafRows> route(const tree::RegTree& t, const data::DMatrix& m) {
  std::vector<LeafRows> leaves{{1, {}}, {2, {}}};
  for (std::size_t r = 0; r < m.n_rows(); ++r) {
    const bool left = tree::RegTree::goes_left(t.categories, t.nodes[0], m.get(r, 0));
    leaves[left ? 0 : 1].rows.push_back(static_cast<std::uint32_t>(r));
  }
  return leaves;
}

TEST(TrainingMargins, TargetsFeedTheirCells) {
  const data::DMatrix m = column_matrix(6);
  struct Case {
    const char* name;
    tree::RegTree tree;
    TreeTarget target;
    std::vector<float> row0;  // added to an even row (left leaf)
    std::vector<float> row1;  // added to an odd row (right leaf)
  };
  const Case cases[] = {
      {"output 1 of 3", stump(), TreeTarget::of_output(1), {0, -1, 0}, {0, 2, 0}},
      {"scalar leaves under all outputs", stump(), TreeTarget::all_outputs(), {-1, 0, 0}, {2, 0, 0}},
      {"a shorter leaf vector", stump(2), TreeTarget::all_outputs(), {-1, -2, 0}, {2, 3, 0}},
      {"a longer leaf vector", stump(4), TreeTarget::all_outputs(), {-1, -2, -3}, {2, 3, 4}},
  };
  model::BoostedModel base;
  base.n_features = 2;
  base.n_outputs = 3;
  base.base_score = {10.0f, 10.0f, 10.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LeafRows> leaves = route(c.tree, m);
    for (bool from_rows : {false, true}) {
      MarginCaches caches = MarginCaches::make(base, m, {});
      caches.add_tree(c.tree, c.target, from_rows ? &leaves : nullptr);
      for (std::size_t r = 0; r < 6; ++r) {
        const std::vector<float>& add = r % 2 == 0 || r == 4 ? c.row0 : c.row1;
        for (std::size_t j = 0; j < 3; ++j) {
          EXPECT_EQ(caches.train_margins[r * 3 + j], 10.0f + add[j]) << from_rows << " row " << r << " cell " << j;
        }
      }
    }
  }
}

// The leaf-rows path and the walk add the same values, and the parallel
// leaf-rows path (20000 rows, two threads) gives the same bits as the
// sequential one; evaluation margins are always walked.
TEST(TrainingMargins, LeafRowsEqualTheWalkForAnyPoolSize) {
  const data::DMatrix train = column_matrix(20000);
  const data::DMatrix valid = column_matrix(50);
  const std::vector<EvalSet> evals{{&valid, "valid"}};
  model::BoostedModel base;
  base.n_features = 2;
  base.base_score = {0.25f};
  const tree::RegTree t = stump();
  const std::vector<LeafRows> leaves = route(t, train);
  auto run = [&](std::size_t threads, bool from_rows) {
    return in_pool(threads, [&] {
      MarginCaches caches = MarginCaches::make(base, train, evals);
      caches.add_tree(t, TreeTarget::of_output(0), from_rows ? &leaves : nullptr);
      return caches;
    });
  };
  const MarginCaches walked = run(1, false);
  EXPECT_EQ(walked.train_margins[0], 0.25f - 1.0f);
  EXPECT_EQ(walked.train_margins[1], 0.25f + 2.0f);
  EXPECT_EQ(walked.train_margins[4], 0.25f - 1.0f);  // missing goes left
  for (std::size_t threads : {1u, 2u, 4u}) {
    const MarginCaches rows = run(threads, true);
    EXPECT_TRUE(same_bits(rows.train_margins, walked.train_margins)) << threads;
    EXPECT_TRUE(same_bits(rows.eval_margins[0], walked.eval_margins[0])) << threads;
  }
  // Rows no leaf list holds keep their margins.
  std::vector<LeafRows> partial = leaves;
  partial[1].rows.resize(3);
  MarginCaches caches = MarginCaches::make(base, train, evals);
  caches.add_tree(t, TreeTarget::of_output(0), &partial);
  EXPECT_EQ(caches.train_margins[partial[1].rows.back() + 2], 0.25f);
}

// A linear leaf adds its intercept plus coefficient times value (f64,
// rounded once); a missing value gives the constant leaf value, a leaf
// without terms its intercept.
TEST(TrainingMargins, LinearLeavesFromRowsAndByWalk) {
  const data::DMatrix m = column_matrix(8);
  tree::RegTree t = stump();
  tree::LinearLeaves lin;
  lin.offsets = {0, 0, 1, 1};  // left leaf: feature 1; right leaf: no terms
  lin.intercepts = {0.0, 0.1, 0.3};
  lin.features = {1};
  lin.coeffs = {0.5};
  t.linear = lin;
  std::vector<float> expected(8);
  for (std::size_t r = 0; r < 8; ++r) {
    const std::optional<float> x0 = m.get(r, 0);
    const bool left = !x0 || *x0 < 0.5f;
    expected[r] =
        left ? static_cast<float>(0.1 + 0.5 * static_cast<double>(*m.get(r, 1))) : static_cast<float>(0.3);
  }
  model::BoostedModel base;
  base.n_features = 2;
  base.base_score = {0.0f};
  MarginCaches from_rows = MarginCaches::make(base, m, {});
  const std::vector<LeafRows> leaves = route(t, m);
  from_rows.add_tree(t, TreeTarget::of_output(0), &leaves);
  EXPECT_TRUE(same_bits(from_rows.train_margins, expected));
  std::vector<float> walked(8, 0.0f);
  add_tree_margins(t, m, walked, 1, TreeTarget::of_output(0));
  EXPECT_TRUE(same_bits(walked, expected));

  // Feature 1 missing on a left row: the constant leaf value.
  std::vector<float> v = {0.0f, QNAN};
  const data::DMatrix missing = data::DMatrix::from_dense_vec(std::move(v), 1, 2);
  std::vector<float> one(1, 0.0f);
  add_tree_margins(t, missing, one, 1, TreeTarget::of_output(0));
  EXPECT_EQ(one[0], -1.0f);
}

TEST(TrainingMargins, ScaleAndEvaluationOnlyUpdates) {
  const data::DMatrix m = column_matrix(5000);
  const data::DMatrix valid = column_matrix(10);
  const std::vector<EvalSet> evals{{&valid, "valid"}};
  model::BoostedModel base;
  base.n_features = 2;
  base.base_score = {0.3f};
  MarginCaches caches = MarginCaches::make(base, m, evals);
  caches.add_tree(stump(), TreeTarget::of_output(0), nullptr);
  const MarginCaches before = caches;
  caches.scale(1.0);
  EXPECT_TRUE(same_bits(caches.train_margins, before.train_margins));
  in_pool(3, [&] {
    caches.scale(0.5);
    return 0;
  });
  for (std::size_t i = 0; i < m.n_rows(); ++i) {
    ASSERT_EQ(caches.train_margins[i], static_cast<float>(static_cast<double>(before.train_margins[i]) * 0.5));
  }
  EXPECT_EQ(caches.eval_margins[0][1], static_cast<float>(static_cast<double>(0.3f + 2.0f) * 0.5));

  const std::vector<float> train_before = caches.train_margins;
  caches.add_tree_to_evals(stump());
  EXPECT_TRUE(same_bits(caches.train_margins, train_before));
  EXPECT_EQ(caches.eval_margins[0][1], static_cast<float>(static_cast<double>(0.3f + 2.0f) * 0.5) + 2.0f);

  MarginCaches no_evals = MarginCaches::make(base, valid, {});
  no_evals.add_tree_to_evals(stump());
  EXPECT_TRUE(no_evals.eval_margins.empty());
}

}  // namespace
}  // namespace velmarind::training::testing

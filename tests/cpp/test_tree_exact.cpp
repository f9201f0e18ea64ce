// The exact greedy builder: the sorted columns, the threshold rules, the
// hand-computed examples, the split rule and child bounds, the level scan
// against its node-by-node definition (with and without the pruning
// bound), thread-count independence and the training preparation's
// refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "error/error.h"
#include "objective/build.h"
#include "parallel/parallel.h"
#include "rng/rng.h"
#include "test_tree_grow_support.h"
#include "training/api.h"
#include "training/prepare.h"
#include "tree/builder/exact/builder.h"
#include "tree/builder/exact/level.h"
#include "tree/builder/exact/sorted_columns.h"
#include "tree/builder/split.h"

namespace velmarind::tree::builder::exact {
namespace {

using data::GradPair;
using testing::bits;
using testing::in_pool;
using testing::same_tree;

// Missing-value marker for dense matrices: the first sorted-columns test shows NaN cells are left
// out of a column's sorted entries.
constexpr float NAN32 = std::numeric_limits<float>::quiet_NaN();
// Serves as the open end of monotone bounds ({-INF, INF} means unconstrained) and as a loss change
// that merge_slot must not let win.
constexpr double INF = std::numeric_limits<double>::infinity();

// Sets only lambda, min_child_weight and max_depth and keeps every other field at its default. A
// depth of 0 grows without limit: DepthLimits shows depth 0 giving the same tree as depth 60.
config::TrainingParams plain_params(double lambda = 1.0, double mcw = 0.0, std::uint64_t depth = 6) {
  config::TrainingParams p;
  p.lambda = lambda;
  p.min_child_weight = mcw;
  p.max_depth = depth;
  return p;
}

// Identity row list 0 .. n-1, for tests in which every row trains.
std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<std::uint32_t>(i);
  return r;
}

// Grows one tree over `m` inside a pool of `threads` threads.
GrownTree grow_exact(const config::TrainingParams& p, const data::DMatrix& m, const std::vector<GradPair>& grads,
                     const std::vector<std::uint32_t>& rows, bool keep_rows = true, std::size_t threads = 1,
                     bool pruning = true, std::uint64_t sampler_seed = 7) {
  // Columns are sorted inside the pool, so the thread count reaches the sort as well as the scan.
  // The sampler is built anew from `sampler_seed` on each call, so two calls that differ only in
  // `threads` or `pruning` face the same column draws. With `keep_rows` false the returned leaves
  // list stays empty, as the leaf-rows test checks.
  return in_pool(threads, [&] {
    const SortedColumns columns = SortedColumns::from_dmatrix(m);
    ExactTreeBuilder b(BuilderConfig::from_params(p));
    b.set_pruning(pruning);
    ColumnSampler sampler(m.n_cols(), nullptr, sampler_seed, p.colsample_bytree, p.colsample_bylevel,
                          p.colsample_bynode);
    return b.build_inner(columns, m, grads, rows, sampler, keep_rows);
  });
}

// Row i gets the i-th (grad, hess) pair, so row order must match the matrix built beside it.
std::vector<GradPair> pairs(std::initializer_list<std::pair<float, float>> gh) {
  std::vector<GradPair> out;
  for (const auto& [g, h] : gh) out.push_back(GradPair{g, h});
  return out;
}

// One-feature matrix with one row per value, in the given order.
data::DMatrix column(std::vector<float> v) {
  const std::size_t n = v.size();
  return data::DMatrix::from_dense_vec(std::move(v), n, 1);
}

// --- sorted columns ---------------------------------------------------------------

TEST(ExactSortedColumns, SortsByValueWithTiesInRowOrderAndLeavesMissingCellsOut) {
  // Column 0 holds ties (and -0 beside +0); column 1 missing cells.
  const std::vector<float> v = {3.0f, 1.0f, 0.0f, NAN32, 1.0f, 2.0f, -0.0f, -5.0f, 1.0f, NAN32, -2.0f, 0.5f};
  // Row-major 6 x 2, so column 0 is {3, 0, 1, -0, 1, -2} and column 1 is {1, NaN, 2, -5, NaN,
  // 0.5}.
  const SortedColumns s = SortedColumns::from_dmatrix(data::DMatrix::from_dense_vec(v, 6, 2));
  // Column f's entries lie at [offsets[f], offsets[f+1]). Column 0 keeps all 6 cells and column 1
  // keeps 4, because its two NaN cells are dropped.
  ASSERT_EQ(s.offsets, (std::vector<std::size_t>{0, 6, 10}));
  EXPECT_EQ(s.n_rows, 6u);
  // Value order is -2 (row 5), 0 (row 1), -0 (row 3), 1 (row 2), 1 (row 4), 3 (row 0). The tie at
  // 1 keeps row 2 before row 4.
  EXPECT_EQ(std::vector<std::uint32_t>(s.rows_of(0).begin(), s.rows_of(0).end()),
            (std::vector<std::uint32_t>{5, 1, 3, 2, 4, 0}));
  // +0 and -0 compare equal, so row order puts row 1's +0 before row 3's -0. The stored values
  // keep their own signs.
  EXPECT_EQ(std::vector<float>(s.values_of(0).begin(), s.values_of(0).end()),
            (std::vector<float>{-2.0f, 0.0f, -0.0f, 1.0f, 1.0f, 3.0f}));
  // Column 1 sorted: -5 (row 3), 0.5 (row 5), 1 (row 0), 2 (row 2). Rows 1 and 4 are missing there
  // and do not appear.
  EXPECT_EQ(std::vector<std::uint32_t>(s.rows_of(1).begin(), s.rows_of(1).end()),
            (std::vector<std::uint32_t>{3, 5, 0, 2}));
}

TEST(ExactSortedColumns, SentinelAndCsrCellsAndTheParallelSortAgree) {
  rng::Rng r(3);
  const std::size_t n_rows = 40000;
  const std::size_t n_cols = 3;
  std::vector<float> v(n_rows * n_cols);
  // Small integers drawn on a narrow range, so both ties and zero cells are frequent.
  for (float& x : v) x = static_cast<float>(r.below(50)) - 25.0f;
  // A cell equal to 0.0 counts as missing here, matching the cells that the CSR copy below omits.
  const data::DMatrix sentinel = data::DMatrix::from_dense_with_missing(v, n_rows, n_cols, 0.0f);
  std::vector<std::size_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t i = 0; i < n_rows; ++i) {
    for (std::uint32_t c = 0; c < n_cols; ++c) {
      // Zeros are skipped, so the CSR matrix lacks exactly the cells the sentinel matrix treats as
      // missing.
      if (v[i * n_cols + c] == 0.0f) continue;
      indices.push_back(c);
      values.push_back(v[i * n_cols + c]);
    }
    indptr.push_back(indices.size());
  }
  const data::DMatrix csr = data::DMatrix::from_csr(indptr, indices, values, n_cols);
  // Two differences at once, input format and pool size, must still give identical arrays.
  const SortedColumns one = in_pool(1, [&] { return SortedColumns::from_dmatrix(sentinel); });
  const SortedColumns four = in_pool(4, [&] { return SortedColumns::from_dmatrix(csr); });
  EXPECT_EQ(one.offsets, four.offsets);
  EXPECT_EQ(one.rows, four.rows);
  EXPECT_EQ(one.values, four.values);
  for (std::size_t f = 0; f < n_cols; ++f) {
    const auto rows = one.rows_of(f);
    const auto vals = one.values_of(f);
    // Strict order within each column: by value, with ties broken by increasing row.
    for (std::size_t i = 1; i < rows.size(); ++i) {
      ASSERT_TRUE(vals[i - 1] < vals[i] || (vals[i - 1] == vals[i] && rows[i - 1] < rows[i]));
    }
    // No sentinel cell survives into the sorted values.
    for (float x : vals) ASSERT_NE(x, 0.0f);
  }
}

// --- thresholds and the split rule ---------------------------------------------------

TEST(ExactThresholds, MidpointsAndClosingCandidates) {
  const float after_one = std::nextafter(1.0f, 2.0f);
  const float big = std::numeric_limits<float>::max();
  // Halfway: (2 + 3) / 2 = 2.5, and (-3 + 1) / 2 = -1.
  EXPECT_EQ(midpoint_threshold(2.0f, 3.0f), 2.5f);
  EXPECT_EQ(midpoint_threshold(-3.0f, 1.0f), -1.0f);
  EXPECT_EQ(midpoint_threshold(1.0f, after_one), after_one);  // adjacent floats give the larger
  EXPECT_EQ(midpoint_threshold(std::nextafter(big, 0.0f), big), big);
  // The f64 midpoint rounded once, not the f32 sum halved.
  EXPECT_EQ(midpoint_threshold(16777216.0f, 16777220.0f), 16777218.0f);

  // The closing candidates follow x + (|x| + 1e-6) and x - (|x| + 1e-6). For example, above(-2) =
  // -2 + 2.000001, a value just above zero. When the sum overflows (3e38), the result is capped at
  // the largest float. At the largest float itself no value lies above, so `above` gives nullopt.
  EXPECT_EQ(closing_threshold_above(0.0f), std::optional<float>(1e-6f));
  EXPECT_EQ(closing_threshold_above(2.0f), std::optional<float>(2.0f + (2.0f + 1e-6f)));
  EXPECT_EQ(closing_threshold_above(-2.0f), std::optional<float>(-2.0f + (2.0f + 1e-6f)));
  EXPECT_EQ(closing_threshold_above(3e38f), std::optional<float>(big));
  EXPECT_EQ(closing_threshold_above(big), std::nullopt);
  // `below` returns a plain float; at -3e38 the difference is capped at the lowest finite float
  // instead of reaching -infinity.
  EXPECT_EQ(closing_threshold_below(0.0f), -1e-6f);
  EXPECT_EQ(closing_threshold_below(5.0f), 5.0f - (5.0f + 1e-6f));
  EXPECT_EQ(closing_threshold_below(-3e38f), -big);
}

TEST(ExactSplitRule, LossChangeGammaAndChildHessians) {
  // Builds a candidate holding only the fields split_allowed reads: loss change and the two child
  // hessian sums.
  auto slot = [](double loss, double hl, double hr) {
    BestSplit s;
    s.loss_chg = loss;
    s.left.sum_hess = hl;
    s.right.sum_hess = hr;
    return s;
  };
  // The table pins the rules: loss change must exceed 1e-6 strictly, must be at least gamma
  // (equality passes), and each child hessian must be positive and at least min_child_weight. A
  // NaN loss change never splits.
  const struct {
    const char* what;
    BestSplit s;
    double gamma, mcw;
    bool split;
  } cases[] = {
      {"loss change exactly 1e-6", slot(1e-6, 1, 1), 0.0, 0.0, false},
      {"just above 1e-6", slot(std::nextafter(1e-6, 1.0), 1, 1), 0.0, 0.0, true},
      {"equal to gamma", slot(0.5, 1, 1), 0.5, 0.0, true},
      {"below gamma", slot(0.5, 1, 1), std::nextafter(0.5, 1.0), 0.0, false},
      {"left hessian zero", slot(1.0, 0, 1), 0.0, 0.0, false},
      {"right hessian zero", slot(1.0, 1, 0), 0.0, 0.0, false},
      {"hessian at min_child_weight", slot(1.0, 2, 3), 0.0, 2.0, true},
      {"hessian below min_child_weight", slot(1.0, 2, 1.5), 0.0, 2.0, false},
      {"NaN loss change", slot(std::nan(""), 1, 1), 0.0, 0.0, false},
  };
  // `what` names the failing row in the test output.
  for (const auto& c : cases) EXPECT_EQ(split_allowed(c.s, c.gamma, c.mcw), c.split) << c.what;
}

TEST(ExactSplitRule, ChildBoundsFollowTheMonotoneDirectionAndTheSplitKind) {
  BestSplit s;
  s.left_weight = -1.0;
  s.right_weight = 3.0;
  // With weights -1 and 3 the cut is 1, halfway between them. `low` and `high` are the parent
  // range split there.
  const Bounds parent{-5.0, 7.0};
  const Bounds low{-5.0, 1.0};
  const Bounds high{1.0, 7.0};
  // Direction 0 leaves both children with the parent's bounds.
  EXPECT_EQ(child_bounds(s, 0, parent), std::pair(parent, parent));
  // Increasing: the left child is capped above at 1 and the right child is floored at 1.
  // Decreasing swaps the two.
  EXPECT_EQ(child_bounds(s, 1, parent), std::pair(low, high));
  EXPECT_EQ(child_bounds(s, -1, parent), std::pair(high, low));
  // A non-empty rule makes the split categorical. With right_first set, the children's bounds are
  // swapped relative to the numeric case for both directions.
  s.rule = std::vector<std::uint32_t>{2};
  s.right_first = true;  // categorical: the listed side was scored second
  EXPECT_EQ(child_bounds(s, 1, parent), std::pair(high, low));
  EXPECT_EQ(child_bounds(s, -1, parent), std::pair(low, high));
  // Weights beyond half the largest f64 are halved before adding.
  s.left_weight = std::numeric_limits<double>::max();
  s.right_weight = std::numeric_limits<double>::max();
  // The rule and right_first are still set, so with -1 the first child is {-INF, mid}. Halving
  // each weight first gives mid = max/2 + max/2 = max instead of an infinite sum.
  EXPECT_EQ(child_bounds(s, -1, {-INF, INF}).first.second, std::numeric_limits<double>::max());
}

// --- hand-computed trees -------------------------------------------------------------

TEST(ExactTree, FourValuesSplitAtTwoAndAHalfWithMissingValuesLeft) {
  // Hand check with lambda 1 and depth 1: the left side holds G = -2, H = 2, weight -G/(H+lambda)
  // = 2/3, and the right side mirrors it. The parent's G is 0, so the loss change is 4/3 + 4/3 =
  // 8/3.
  const data::DMatrix m = column({1, 2, 3, 4});
  const auto g = pairs({{-1, 1}, {-1, 1}, {1, 1}, {1, 1}});
  const GrownTree t = grow_exact(plain_params(1.0, 0.0, 1), m, g, all_rows(4));
  ASSERT_EQ(t.tree.nodes.size(), 3u);
  const Node& root = t.tree.nodes[0];
  // Values 2 and 3 are adjacent in the sorted column, and their midpoint is the threshold.
  EXPECT_EQ(root.split_cond, 2.5f);
  // With no missing cells the default direction is left; AdjacentFloats shows it turns right once
  // a missing row favours that.
  EXPECT_TRUE(root.default_left);
  // 4/3 per side from the f32 weights 2/3: 2.6666665 (XGBoost, from
  // unrounded weights, records 2.6666667).
  EXPECT_EQ(bits(root.split_gain), bits(2.6666665f));
  EXPECT_EQ(root.sum_hess, 4.0f);
  // Node 1 holds rows 0 and 1 (gradient -1), so its leaf is +2/3. Node 2 holds rows 2 and 3 and
  // gets -2/3.
  EXPECT_EQ(t.tree.nodes[1].leaf_value, static_cast<float>(2.0 / 3.0));
  EXPECT_EQ(t.tree.nodes[2].leaf_value, static_cast<float>(-2.0 / 3.0));
  EXPECT_EQ(t.leaves, (std::vector<LeafRows>{{1, {0, 1}}, {2, {2, 3}}}));

  // A gamma equal to the loss change still splits; one just above does not.
  config::TrainingParams p = plain_params(1.0, 0.0, 1);
  // Gamma equal to the recorded gain, which passes the at-least-gamma rule.
  p.gamma = static_cast<double>(2.6666665f);
  EXPECT_EQ(grow_exact(p, m, g, all_rows(4)).tree.nodes.size(), 3u);
  // The next double above, so gamma now exceeds the loss change and the root stays a leaf.
  p.gamma = std::nextafter(p.gamma, 10.0);
  EXPECT_EQ(grow_exact(p, m, g, all_rows(4)).tree.nodes.size(), 1u);
}

TEST(ExactTree, AdjacentFloatsGiveTheLargerAsThreshold) {
  // No float lies strictly between 1 and b, so the only threshold that separates them is b itself.
  const float b = std::nextafter(1.0f, 2.0f);
  ASSERT_EQ(b, 1.0000001f);
  for (const bool with_missing : {false, true}) {
    // Gradients are -1 on every 1.0 and +1 on every b, so the best cut is between the two values.
    std::vector<float> v{1.0f, b, 1.0f, b};
    if (with_missing) v.push_back(NAN32);
    const data::DMatrix m = column(v);
    auto g = pairs({{-1, 1}, {1, 1}, {-1, 1}, {1, 1}});
    if (with_missing) g.push_back({5, 1});  // missing goes right: the forward pass wins
    const GrownTree t = grow_exact(plain_params(1.0, 0.0, 1), m, g, all_rows(v.size()));
    ASSERT_EQ(t.tree.nodes.size(), 3u) << with_missing;
    EXPECT_EQ(t.tree.nodes[0].split_cond, b) << with_missing;
    // Without missing cells the default is left. With the positive-gradient missing row it is
    // right.
    EXPECT_EQ(t.tree.nodes[0].default_left, !with_missing);
  }
}

TEST(ExactTree, AChildWithZeroHessianBlocksTheSplit) {
  const data::DMatrix m = column({1, 2, 3});
  // Hessians are 0, 1, 1. The cut after row 0 leaves a left hessian of 0, so split_allowed refuses
  // it. The cut at 2.5 (left G = -2, H = 1; right G = 3, H = 1) is taken instead.
  const auto g = pairs({{-4, 0}, {2, 1}, {3, 1}});
  // Row 0 alone on one side would gain most, but its hessian is 0.
  const GrownTree t = grow_exact(plain_params(1.0, 0.0, 3), m, g, all_rows(3));
  ASSERT_EQ(t.tree.nodes.size(), 3u);
  EXPECT_EQ(t.tree.nodes[0].split_cond, 2.5f);
  // The only cut here isolates the zero-hessian row, so no split is possible. The root leaf is
  // -G/(H+lambda) = -(-1)/(1+1) = 0.5 and holds both rows.
  const GrownTree none =
      grow_exact(plain_params(1.0, 0.0, 3), column({1, 2}), pairs({{-4, 0}, {3, 1}}), all_rows(2));
  EXPECT_EQ(none.tree.nodes.size(), 1u);
  EXPECT_EQ(none.leaves, (std::vector<LeafRows>{{0, {0, 1}}}));
  EXPECT_EQ(none.tree.nodes[0].leaf_value, 0.5f);
}

TEST(ExactTree, DepthLimits) {
  // 64 values whose gradients alternate in pairs: a perfect fit needs many
  // levels.
  std::vector<float> v(64);
  // The gradient sign flips every two rows ((i/2) % 2), and the size grows with i, so gains rarely
  // tie and a perfect fit needs many levels.
  std::vector<GradPair> g(64);
  for (std::size_t i = 0; i < 64; ++i) {
    v[i] = static_cast<float>(i);
    g[i] = GradPair{((i / 2) % 2 == 0 ? -1.0f : 1.0f) * (1.0f + static_cast<float>(i) / 64.0f), 1.0f};
  }
  const data::DMatrix m = column(v);
  // A small lambda keeps gains driven by the gradients, and depth 1 allows exactly one split.
  const GrownTree one = grow_exact(plain_params(0.01, 0.0, 1), m, g, all_rows(64));
  EXPECT_EQ(one.tree.nodes.size(), 3u);
  // Depth 0 and depth 60 must give the same tree, so 0 removes the limit for this data.
  const GrownTree unlimited = grow_exact(plain_params(0.01, 0.0, 0), m, g, all_rows(64));
  const GrownTree deep = grow_exact(plain_params(0.01, 0.0, 60), m, g, all_rows(64));
  EXPECT_TRUE(same_tree(unlimited.tree, deep.tree));
  // The tree's own leaf count must match the leaf-rows list.
  EXPECT_GT(testing::shape(unlimited.tree).depth, 6u);
  EXPECT_EQ(testing::shape(unlimited.tree).leaves, unlimited.leaves.size());
}

TEST(ExactTree, MonotoneBoundsHoldForNumericAndCategoricalSplits) {
  rng::Rng r(11);
  const std::size_t n = 600;
  std::vector<float> v(n * 2);
  std::vector<GradPair> g(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[2 * i] = static_cast<float>(r.below(40));
    v[2 * i + 1] = static_cast<float>(r.below(6));
    // The sine term makes the target non-monotone in feature 0, so the constraint has to bind.
    // Feature 1 adds its parity as a step.
    const double signal = std::sin(v[2 * i] * 0.3) * 2.0 - v[2 * i] * 0.05 + (static_cast<int>(v[2 * i + 1]) % 2);
    g[i] = GradPair{static_cast<float>(signal + (r.next_f64() - 0.5)), 1.0f};
  }
  for (const bool categorical : {false, true}) {
    data::DMatrix m = data::DMatrix::from_dense_vec(v, n, 2);
    // Type 1 marks feature 1 as categorical.
    if (categorical) m = std::move(m).with_feature_types(std::vector<std::uint8_t>{0, 1});
    for (const config::Monotone dir : {config::Monotone::Increasing, config::Monotone::Decreasing}) {
      config::TrainingParams p = plain_params(1.0, 0.0, 5);
      // In the numeric pass only feature 0 is constrained. In the categorical pass feature 1
      // carries the same direction, which exercises child_bounds for categorical splits.
      p.monotone_constraints = {dir, categorical ? dir : config::Monotone::None};
      const GrownTree t = grow_exact(p, m, g, all_rows(n));
      // Predictions along feature 0 move one way only, for every value of
      // feature 1.
      for (int c = 0; c < 6; ++c) {
        float previous = 0.0f;
        for (int x = 0; x < 40; ++x) {
          // Every grid point x in 0..39 is checked for each category c in 0..5, so a violation
          // anywhere along feature 0 is caught.
          const float pred = t.tree.predict_dense(std::vector<float>{static_cast<float>(x), static_cast<float>(c)});
          if (x > 0) {
            EXPECT_TRUE(dir == config::Monotone::Increasing ? pred >= previous : pred <= previous)
                << categorical << " " << c << " " << x;
          }
          previous = pred;
        }
      }
      // Increasing categorical splits are rare: the sweep lists the side of
      // lower weights.
      if (categorical && dir == config::Monotone::Decreasing) {
        // Guards against a vacuous pass: the decreasing categorical tree must really contain a
        // categorical split.
        bool cat_split = false;
        for (const Node& node : t.tree.nodes) cat_split |= !node.is_leaf() && node.is_categorical;
        EXPECT_TRUE(cat_split);
      }
    }
  }
}

TEST(ExactTree, InteractionConstraintsLimitEveryPath) {
  testing::GrowData d = testing::grow_data(3000, 5, 0, 0.1, 21);
  config::TrainingParams p = plain_params(1.0, 1.0, 5);
  // Each root-to-node path may draw features only from {0, 1} or only from {2, 3, 4}.
  p.interaction_constraints = {{0, 1}, {2, 3, 4}};
  const GrownTree t = grow_exact(p, d.matrix, d.grads, all_rows(3000));
  // Depth-first walk; each stack entry carries the features used on the path down to its node.
  std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> stack{{0, {}}};
  std::size_t splits = 0;
  while (!stack.empty()) {
    auto [id, path] = stack.back();
    stack.pop_back();
    const Node& node = t.tree.nodes[id];
    if (node.is_leaf()) continue;
    ++splits;
    path.push_back(node.split_feature);
    // The path, including this node's feature, must lie wholly in one group.
    const bool low = std::all_of(path.begin(), path.end(), [](std::uint32_t f) { return f <= 1; });
    const bool high = std::all_of(path.begin(), path.end(), [](std::uint32_t f) { return f >= 2; });
    EXPECT_TRUE(low || high) << "node " << id;
    stack.push_back({static_cast<std::size_t>(node.left), path});
    stack.push_back({static_cast<std::size_t>(node.right), path});
  }
  // Makes sure the constraint was tested on a tree of real size.
  EXPECT_GT(splits, 8u);
}

TEST(ExactTree, LeafRowsListTrainingRowsOnlyOrderedByFirstRow) {
  testing::GrowData d = testing::grow_data(500, 4, 1, 0.2, 5);
  std::vector<std::uint32_t> rows;
  // Every third row trains (0, 3, ..., 498), so untrained rows must not appear in any leaf.
  for (std::uint32_t r = 0; r < 500; r += 3) rows.push_back(r);
  const GrownTree t = grow_exact(plain_params(), d.matrix, d.grads, rows);
  std::vector<std::uint32_t> seen;
  std::uint32_t previous_first = 0;
  for (std::size_t i = 0; i < t.leaves.size(); ++i) {
    const auto& leaf = t.leaves[i];
    // Each entry names a leaf node, holds at least one row, and lists its rows in increasing
    // order.
    EXPECT_TRUE(t.tree.nodes[leaf.node_id].is_leaf());
    ASSERT_FALSE(leaf.rows.empty());
    EXPECT_TRUE(std::is_sorted(leaf.rows.begin(), leaf.rows.end()));
    if (i > 0) {
      // Leaves come ordered by their smallest row, strictly increasing.
      EXPECT_GT(leaf.rows.front(), previous_first);
    }
    previous_first = leaf.rows.front();
    for (std::uint32_t r : leaf.rows) {
      // Routing each listed row through the finished tree must land on that same leaf's value.
      EXPECT_EQ(t.tree.predict_row(d.matrix, r), t.tree.nodes[leaf.node_id].leaf_value);
    }
    seen.insert(seen.end(), leaf.rows.begin(), leaf.rows.end());
  }
  std::sort(seen.begin(), seen.end());
  // Together the leaves hold exactly the training rows, with none lost or repeated.
  EXPECT_EQ(seen, rows);
  EXPECT_TRUE(grow_exact(plain_params(), d.matrix, d.grads, rows, false).leaves.empty());
}

// --- the level scan --------------------------------------------------------------------

// One depth of a random tree: nodes, positions, sums, bounds, gains.
struct LevelFixture {
  // Only usable after from_params; level_fixture recomputes it once the constraints are set.
  BuilderConfig config;
  config::TrainingParams params;
  data::DMatrix matrix;
  SortedColumns columns;
  std::vector<GradPair> grads;
  // Per row, an index into `nodes` / `node_rows`, or -1 for a row in no node of this level.
  std::vector<std::int32_t> positions;
  // Indexed by node id, like `sums` and `bounds`, so they have room for ids below the first node.
  std::vector<std::optional<InteractionState>> interaction;
  std::vector<GradStats> sums;
  std::vector<Bounds> bounds;
  std::vector<std::uint32_t> nodes;
  // Row count per node, indexed like `nodes`; `gains` follows the same order.
  std::vector<std::uint32_t> node_rows;
  std::vector<float> gains;

  // The Level keeps the addresses of `config` and `columns`, so it must not outlive this fixture.
  Level level(bool pruning) const {
    Level l;
    l.config = &config;
    l.columns = &columns;
    l.feature_types = matrix.feature_types();
    l.grads = grads;
    l.positions = positions;
    l.interaction = interaction;
    l.sums = sums;
    l.bounds = bounds;
    l.nodes = nodes;
    l.node_rows = node_rows;
    l.gains = gains;
    l.pruning = pruning;
    return l;
  }
};

// Values on a coarse grid and gradients of few distinct values, so that
// many candidates tie; `n_nodes` nodes hold random rows, some rows none.
LevelFixture level_fixture(std::uint64_t seed, std::size_t n_rows, std::size_t n_nodes, double lambda, double mcw,
                           bool categorical, bool bounded) {
  rng::Rng r(seed);
  const std::size_t n_cols = 6;
  std::vector<float> v(n_rows * n_cols);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::size_t c = i % n_cols;
    // Column 1 has only 3 distinct values and the others have 25. Dividing by 2 puts values on
    // half steps, while the categorical column 3 keeps whole codes.
    const float grid = static_cast<float>(r.below(c == 1 ? 3 : 25));
    // Column 0 is never missing (probability 0.0). The others are missing with probability 0.15.
    v[i] = r.next_f64() < (c == 0 ? 0.0 : 0.15) ? NAN32 : (c == 3 && categorical ? grid : grid * 0.5f);
  }
  // Column 5 repeats column 2, so the two always tie.
  for (std::size_t i = 0; i < n_rows; ++i) v[i * n_cols + 5] = v[i * n_cols + 2];
  // The matrix is built first; columns, gradients and per-node arrays are filled in below.
  LevelFixture f{BuilderConfig{},
                 plain_params(lambda, mcw),
                 data::DMatrix::from_dense_vec(std::move(v), n_rows, n_cols),
                 SortedColumns{},
                 {},
                 {},
                 {},
                 {},
                 {},
                 {},
                 {},
                 {}};
  std::vector<std::uint8_t> types(n_cols, 0);
  if (categorical) types[3] = 1;
  f.matrix = std::move(f.matrix).with_feature_types(types);
  // When bounded, feature 1 is constrained to increase, so bounded nodes must clip their weights.
  if (bounded) f.params.monotone_constraints = {config::Monotone::None, config::Monotone::Increasing};
  f.config = BuilderConfig::from_params(f.params);
  f.columns = SortedColumns::from_dmatrix(f.matrix);
  f.grads.resize(n_rows);
  // Gradients take integer values -2..2, and a quarter of the hessians are 0.5, so many candidates
  // tie.
  for (auto& g : f.grads) g = GradPair{static_cast<float>(r.below(5)) - 2.0f, r.below(4) == 0 ? 0.5f : 1.0f};
  // Node ids 3 .. 3 + n_nodes - 1 at this depth.
  const std::size_t first = 3;
  f.sums.resize(first + n_nodes);
  f.bounds.assign(first + n_nodes, {-INF, INF});
  f.interaction.resize(first + n_nodes);
  f.positions.assign(n_rows, -1);
  f.node_rows.assign(n_nodes, 0);
  for (std::size_t i = 0; i < n_rows; ++i) {
    // Drawing k == n_nodes leaves the row outside every node (position -1).
    const std::uint64_t k = r.below(n_nodes + 1);
    if (k == n_nodes) continue;
    f.positions[i] = static_cast<std::int32_t>(k);
    f.sums[first + k].add(f.grads[i]);
    ++f.node_rows[k];
  }
  for (std::size_t k = 0; k < n_nodes; ++k) {
    const std::size_t id = first + k;
    f.nodes.push_back(static_cast<std::uint32_t>(id));
    // Odd-numbered nodes get a narrow weight range when bounded, and every third node gets an
    // interaction state.
    if (bounded && k % 2 == 1) f.bounds[id] = {-0.4, 0.3};
    if (k % 3 == 2) f.interaction[id] = InteractionState{{0}, {0, 2, 3}};
    // Parent gains use each node's own bounds, in the same order as `nodes`.
    f.gains.push_back(node_gain(f.config, f.sums[id], f.bounds[id].first, f.bounds[id].second));
  }
  return f;
}

::testing::AssertionResult same_slots(const std::vector<BestSplit>& a, const std::vector<BestSplit>& b) {
  // Loss changes and weights are compared by bits, so -0 against +0 or a NaN mismatch counts as a
  // difference. The first differing slot is reported.
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "slot counts differ";
  for (std::size_t i = 0; i < a.size(); ++i) {
    const BestSplit& x = a[i];
    const BestSplit& y = b[i];
    const bool same = bits(x.loss_chg) == bits(y.loss_chg) && x.feature == y.feature && x.rule == y.rule &&
                      x.default_left == y.default_left && x.right_first == y.right_first &&
                      testing::same_bits({x.left, x.right}, {y.left, y.right}) &&
                      bits(x.left_weight) == bits(y.left_weight) && bits(x.right_weight) == bits(y.right_weight);
    if (!same) {
      return ::testing::AssertionFailure() << "slot " << i << ": feature " << x.feature << " loss " << x.loss_chg
                                           << " vs feature " << y.feature << " loss " << y.loss_chg;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(ExactLevelScan, AgreesWithTheNodeByNodeDefinitionWithAndWithoutPruning) {
  std::size_t found = 0;
  for (std::uint64_t seed = 0; seed < 24; ++seed) {
    // The seeds cycle lambda through 0, 1 and 0.01 and min_child_weight through 0 and 1. They also
    // switch the categorical column on for even seeds and turn bounds on when seed % 5 == 1.
    const double lambda = seed % 3 == 0 ? 0.0 : (seed % 3 == 1 ? 1.0 : 0.01);
    const double mcw = seed % 4 == 0 ? 0.0 : 1.0;
    const LevelFixture f =
        level_fixture(seed, 200 + 37 * seed, 1 + seed % 7, lambda, mcw, seed % 2 == 0, seed % 5 == 1);
    std::vector<BestSplit> reference(f.nodes.size());
    std::vector<BestSplit> pruned(f.nodes.size());
    std::vector<BestSplit> unpruned(f.nodes.size());
    LevelScratch scratch;
    // The slots persist across features, so each scan must merge into the best found so far
    // exactly as the reference does.
    for (std::uint32_t feature = 0; feature < 6; ++feature) {
      f.level(true).scan_feature_reference(feature, reference);
      f.level(true).scan_feature(feature, pruned, scratch);
      f.level(false).scan_feature(feature, unpruned, scratch);
      ASSERT_TRUE(same_slots(pruned, reference)) << "seed " << seed << " feature " << feature;
      ASSERT_TRUE(same_slots(unpruned, reference)) << "seed " << seed << " feature " << feature;
    }
    for (const BestSplit& s : reference) found += s.loss_chg > 0.0 ? 1 : 0;
  }
  // Enough nodes over the 24 seeds must find a positive split for the comparison to mean
  // something.
  EXPECT_GT(found, 40u);
}

TEST(ExactLevelScan, CategoriesTruncateValuesAndNegativesFallIntoCategoryZero) {
  // Values as the scan meets them (matrices refuse such codes; the scan's
  // conversion does not depend on that).
  LevelFixture f = level_fixture(1, 6, 1, 1.0, 0.0, false, false);
  // Truncation maps 2.0 and 2.7 to category 2, -1.0 and 0.0 to 0, and 5.0 and 5.5 to 5.
  f.matrix = data::DMatrix::from_dense_vec({2.0f, 2.7f, -1.0f, 0.0f, 5.0f, 5.5f}, 6, 1);
  f.columns = SortedColumns::from_dmatrix(f.matrix);
  f.grads = pairs({{-2, 1}, {-2, 1}, {3, 1}, {3, 1}, {-1, 1}, {-1, 1}});
  f.positions.assign(6, 0);
  // Node id 3 is the fixture's first node; all six rows sit at position 0, which is that node.
  f.sums.assign(4, GradStats{});
  for (const GradPair& g : f.grads) f.sums[3].add(g);
  f.gains = {node_gain(f.config, f.sums[3], -INF, INF)};
  const std::vector<std::uint8_t> types{1};
  Level level = f.level(true);
  // The matrix above carries no categorical type, so the type is set on the Level directly.
  level.feature_types = types;
  std::vector<BestSplit> slots(1);
  LevelScratch scratch;
  level.scan_feature(0, slots, scratch);
  // Categories 0 (rows 2, 3), 2 (rows 0, 1) and 5 (rows 4, 5): category 0
  // alone against the rest.
  ASSERT_NE(slots[0].categories(), nullptr);
  // Scoring each side as G²/(H+lambda), as in the four-value example: {0} against {2, 5} gives
  // 36/3 + 36/5 = 19.2. {2} against {0, 5} gives about 8.5, and {5} against {0, 2} about 2.1.
  EXPECT_EQ(*slots[0].categories(), (std::vector<std::uint32_t>{0}));
  // Category 0 holds rows 2 and 3 (G = 6, H = 2). The rest hold G = -2 - 2 - 1 - 1 = -6, H = 4.
  EXPECT_EQ(slots[0].left, (GradStats{6.0, 2.0}));
  EXPECT_EQ(slots[0].right, (GradStats{-6.0, 4.0}));
  std::vector<BestSplit> reference(1);
  level.scan_feature_reference(0, reference);
  EXPECT_TRUE(same_slots(slots, reference));
}

TEST(ExactLevelScan, ChunksGiveTheSequentialSlotsForEveryThreadCount) {
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    const LevelFixture f =
        level_fixture(100 + seed, 300, 1 + seed % 5, 1.0, seed % 2 == 0 ? 0.0 : 1.0, seed % 2 == 1, seed % 3 == 0);
    const std::vector<std::uint32_t> features{0, 1, 2, 3, 4, 5};
    std::vector<BestSplit> sequential(f.nodes.size());
    LevelScratch scratch;
    for (std::uint32_t feature : features) f.level(true).scan_feature(feature, sequential, scratch);
    for (std::size_t threads = 1; threads <= 7; ++threads) {
      std::vector<BestSplit> chunked(f.nodes.size());
      // Chunk counts run from 1 to 7, past the six features, on a 4-thread pool; every split of
      // the work must match the sequential slots.
      in_pool(4, [&] { scan_level_chunked(f.level(true), features, chunked, threads); });
      ASSERT_TRUE(same_slots(chunked, sequential)) << "seed " << seed << " threads " << threads;
    }
  }
}

TEST(ExactLevelScan, EqualGainsInDifferentChunksGoToTheLowerFeature) {
  // Features 1 and 4 are the same column; with 4 threads over 5 features
  // they fall into different chunks.
  rng::Rng r(8);
  const std::size_t n = 5000;
  std::vector<float> v(n * 5);
  std::vector<GradPair> g(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 5; ++c) v[i * 5 + c] = static_cast<float>(r.below(100));
    v[i * 5 + 4] = v[i * 5 + 1];
    // The gradient depends only on feature 1, so features 1 and 4 give the same best gain at the
    // root.
    g[i] = GradPair{v[i * 5 + 1] < 50.0f ? -1.0f : 1.0f, 1.0f};
  }
  const data::DMatrix m = data::DMatrix::from_dense_vec(v, n, 5);
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    // With 4 threads the identical columns land in different chunks, yet the lower feature still
    // wins.
    const GrownTree t = grow_exact(plain_params(1.0, 1.0, 2), m, g, all_rows(n), true, threads);
    EXPECT_EQ(t.tree.nodes[0].split_feature, 1u) << threads;
  }
  std::vector<BestSplit> merged(1);
  BestSplit later;
  later.loss_chg = 5.0;
  later.feature = 4;
  merged[0].loss_chg = 5.0;
  merged[0].feature = 1;
  // An equal loss change from a higher feature leaves the slot unchanged.
  merge_slot(merged[0], std::move(later));
  EXPECT_EQ(merged[0].feature, 1u);
  BestSplit infinite;
  infinite.loss_chg = INF;
  infinite.feature = 0;
  // A candidate with an infinite loss change does not replace the slot either.
  merge_slot(merged[0], std::move(infinite));
  EXPECT_EQ(merged[0].feature, 1u);
}

// --- whole trees: threads, pruning -------------------------------------------------------

TEST(ExactTree, IdenticalForPoolsOfOneAndFourThreadsWithSampling) {
  // Row sampling at about 70% together with per-level and per-node column sampling, so thread
  // counts must not disturb the sampler's draws.
  testing::GrowData d = testing::grow_data(9000, 7, 2, 0.15, 77);
  config::TrainingParams p = plain_params(1.0, 1.0, 6);
  p.colsample_bylevel = 0.8;
  p.colsample_bynode = 0.7;
  std::vector<std::uint32_t> rows;
  rng::Rng r(4);
  for (std::uint32_t i = 0; i < 9000; ++i) {
    if (r.next_f64() < 0.7) rows.push_back(i);
  }
  for (std::uint64_t sampler_seed : {1u, 2u, 3u}) {
    const GrownTree one = grow_exact(p, d.matrix, d.grads, rows, true, 1, true, sampler_seed);
    const GrownTree four = grow_exact(p, d.matrix, d.grads, rows, true, 4, true, sampler_seed);
    // Leaf rows must agree too, not only the nodes.
    EXPECT_TRUE(same_tree(one.tree, four.tree)) << sampler_seed;
    EXPECT_EQ(one.leaves, four.leaves);
    EXPECT_GT(one.tree.nodes.size(), 30u);
  }
}

TEST(ExactTree, PruningNeverChangesTheTree) {
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    testing::GrowData d = testing::grow_data(2500, 5, seed % 2, 0.1 * static_cast<double>(seed % 3), 40 + seed);
    // Quantised gradients make near-ties common.
    for (auto& g : d.grads) g.grad = std::round(g.grad * 4.0f) / 4.0f;
    // lambda is 0 on every third seed, min_child_weight alternates between 0.5 and 1, and depth is
    // unlimited.
    const double lambda = seed % 3 == 0 ? 0.0 : 1.0;
    const config::TrainingParams p = plain_params(lambda, seed % 2 == 0 ? 0.5 : 1.0, 0);
    const GrownTree on = grow_exact(p, d.matrix, d.grads, all_rows(2500), true, 1, true);
    const GrownTree off = grow_exact(p, d.matrix, d.grads, all_rows(2500), true, 1, false);
    // Near-ties from the rounded gradients are where a pruning bound could change a choice; it
    // must not.
    EXPECT_TRUE(same_tree(on.tree, off.tree)) << seed;
    EXPECT_GT(on.tree.nodes.size(), 20u);
  }
}

// A reuse-penalty state that charges nothing and counts what it sees.
class CountingReuse : public ReuseHook {
 public:
  // Both penalties are zero, so scoring, and hence the tree, must match a build without the hook.
  float threshold_penalty(std::uint32_t, float) const override { return 0.0f; }
  double categorical_penalty(std::uint32_t, std::span<const std::uint32_t>) const override { return 0.0; }
  void record_numeric(std::uint32_t feature, float threshold) override { numeric.emplace_back(feature, threshold); }
  void record_categorical(std::uint32_t feature, std::span<const std::uint32_t> list) override {
    // Each recorded category list must be sorted and free of duplicates.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()) &&
                std::adjacent_find(list.begin(), list.end()) == list.end());
    categorical.emplace_back(feature, std::vector<std::uint32_t>(list.begin(), list.end()));
  }
  std::vector<std::pair<std::uint32_t, float>> numeric;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> categorical;
};

TEST(ExactTree, AReuseStateSeesEverySplitAndFreePenaltiesChangeNothing) {
  testing::GrowData d = testing::grow_data(3000, 5, 2, 0.1, 9);
  const config::TrainingParams p = plain_params(1.0, 1.0, 5);
  const GrownTree plain = grow_exact(p, d.matrix, d.grads, all_rows(3000));
  CountingReuse reuse;
  const GrownTree with_state = in_pool(1, [&] {
    const SortedColumns columns = SortedColumns::from_dmatrix(d.matrix);
    // Seed 7 matches grow_exact's default sampler seed.
    const ExactTreeBuilder b(BuilderConfig::from_params(p), &reuse);
    ColumnSampler sampler(d.matrix.n_cols(), nullptr, 7, 1.0, 1.0, 1.0);
    return b.build_inner(columns, d.matrix, d.grads, all_rows(3000), sampler, true);
  });
  EXPECT_TRUE(same_tree(plain.tree, with_state.tree));
  // Splits are recorded as they are made, in node order.
  std::vector<std::pair<std::uint32_t, float>> numeric;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> categorical;
  const RegTree& t = plain.tree;
  for (const Node& n : t.nodes) {
    if (n.is_leaf()) continue;
    if (n.is_categorical) {
      // The tree's stored category range is sorted here so it can be compared with the sorted list
      // the hook saw.
      std::vector<std::uint32_t> list(t.categories.begin() + n.cat_begin, t.categories.begin() + n.cat_end);
      std::sort(list.begin(), list.end());
      categorical.emplace_back(n.split_feature, list);
    } else {
      numeric.emplace_back(n.split_feature, n.split_cond);
    }
  }
  EXPECT_EQ(reuse.numeric, numeric);
  EXPECT_EQ(reuse.categorical, categorical);
  // This data must yield at least one categorical split for that half of the check to count.
  EXPECT_FALSE(categorical.empty());
}

// --- training preparation ----------------------------------------------------------------

TEST(ExactPreparation, RefusalsComeInOrderBeforeTheColumnsAreSorted) {
  const data::DMatrix m =
      data::DMatrix::from_dense_vec({1, 2, 3, 4}, 4, 1).with_label_matrix(std::vector<float>{0, 1, 0, 1}, 1);
  // Returns "exact" when preparation yields an exact builder, "other" when it yields something
  // else, or the error text when it refuses.
  auto refusal = [&](config::TrainingParams p) {
    p.tree_method = config::TreeMethod::Exact;
    const training::Run run{
        p,           m, m.info(), objective::training_loss(p, 1), {}, 0, nullptr, {}, 0, nullptr, 1, std::nullopt,
        std::nullopt};
    try {
      const training::Prepared prepared = training::prepare(run);
      return std::string(prepared.exact() != nullptr ? "exact" : "other");
    } catch (const VelmarindError& e) {
      return std::string(e.what());
    }
  };
  // Three bad settings at once: gradient-based sampling, subsample 0.5 and lossguide growth. The
  // sampling refusal must be reported first.
  config::TrainingParams all;
  all.sampling_method = config::SamplingMethod::GradientBased;
  all.subsample = 0.5;
  all.grow_policy = config::GrowPolicy::Lossguide;
  const std::string sampling = refusal(all);
  EXPECT_NE(
      sampling.find("`gradient_based` sampling requires `tree_method=hist` or `approx`; `exact` supports only "
                    "`uniform`"),
      std::string::npos)
      << sampling;
  // The message must also name the parameter itself.
  EXPECT_NE(sampling.find("sampling_method"), std::string::npos);
  // With subsample back at 1.0, the lossguide refusal is the one expected.
  all.subsample = 1.0;
  const std::string lossguide = refusal(all);
  EXPECT_NE(lossguide.find("`lossguide` growth requires `tree_method=hist`"), std::string::npos) << lossguide;
  config::TrainingParams symmetric;
  // A symmetric grow policy is refused on its own, with its own message.
  symmetric.grow_policy = config::GrowPolicy::Symmetric;
  const std::string sym = refusal(symmetric);
  EXPECT_NE(sym.find("`symmetric` growth requires `tree_method=hist` or `approx`"), std::string::npos) << sym;
  // Default parameters with the exact method prepare an exact builder.
  EXPECT_EQ(refusal(config::TrainingParams{}), "exact");
}

}  // namespace
}  // namespace velmarind::tree::builder::exact

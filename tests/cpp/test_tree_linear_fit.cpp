// Linear leaf fitting: the regressors of each leaf, the fit of one leaf
// (hand-computed eliminations and the cases where no fit is made) and the
// fit of a whole tree.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "data/dmatrix.h"
#include "data/grad_pair.h"
#include "parallel/thread_pool.h"
#include "rng/rng.h"
#include "test_parallel_support.h"
#include "tree/linear_fit.h"

namespace velmarind::tree::linear_fit {
namespace {

using data::GradPair;
using Ids = std::vector<std::uint32_t>;

// A quiet NaN marks a missing cell in the dense matrices and, in one gradient, makes the leaf sums
// non-finite.
constexpr float QNAN = std::numeric_limits<float>::quiet_NaN();

// Values are row-major: row r's cells are values[r * cols] to values[r * cols + cols - 1], as the
// hand-built gradients below index them.
data::DMatrix dense(std::vector<float> values, std::size_t rows, std::size_t cols) {
  return data::DMatrix::from_dense_vec(std::move(values), rows, cols);
}

// Gives the row ids 0 to n - 1, the tests' way of sending every row of a matrix to one leaf.
std::vector<std::uint32_t> iota(std::size_t n) {
  std::vector<std::uint32_t> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<std::uint32_t>(i);
  return r;
}

// Pairs g[i] with h[i]; h needs at least as many entries as g.
std::vector<GradPair> pairs(std::vector<float> g, std::vector<float> h) {
  std::vector<GradPair> out(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) out[i] = GradPair{g[i], h[i]};
  return out;
}

// A categorical split gets the one-entry category range [0, 1), a numeric split an empty one.
Node split(std::uint32_t feature, std::int32_t left, std::int32_t right, bool categorical = false) {
  Node n;
  n.split_feature = feature;
  n.left = left;
  n.right = right;
  n.is_categorical = categorical;
  n.cat_begin = 0;
  n.cat_end = categorical ? 1 : 0;
  return n;
}

TEST(LinearFit, PathFeaturesAreSortedNumericAndDeduplicated) {
  // 0: f3 -> (1, 2); 1: f1 -> (3, 4); 2: categorical split on f0 -> (5, 6);
  // 4: f3 again -> (7, 8); 6: f2, a column typed categorical -> (9, 10).
  std::vector<Node> nodes(11);
  nodes[0] = split(3, 1, 2);
  nodes[1] = split(1, 3, 4);
  nodes[2] = split(0, 5, 6, true);
  nodes[4] = split(3, 7, 8);
  nodes[6] = split(2, 9, 10);
  // Type byte 1 makes column 2 categorical, so node 6's split on it adds nothing for leaves 9 and
  // 10.
  const std::vector<std::uint8_t> types{0, 0, 1};
  const auto f = path_features(nodes, types);
  using V = std::vector<std::uint32_t>;
  // Inner nodes get empty lists. Leaf 7 meets f3 at nodes 0 and 4 and keeps it once. Leaves 5, 9
  // and 10 keep only f3, because node 2 and node 6 split on categorical features.
  const std::vector<V> want{V{}, V{}, V{}, V{1, 3}, V{}, V{3}, V{}, V{1, 3}, V{1, 3}, V{3}, V{3}};
  EXPECT_EQ(f, want);
  // Without type bytes every column is numeric.
  EXPECT_EQ(path_features(nodes, {})[9], (V{2, 3}));
}

TEST(LinearFit, ExactLineWithoutPenalty) {
  const data::DMatrix x = dense({1, 2, 3}, 3, 1);
  // With h = 1 and g = -x, the target -g / h equals x exactly, so slope 1 and intercept 0 come out
  // without rounding.
  const auto fit = fit_leaf(std::vector<std::uint32_t>{0}, iota(3), x, pairs({-1, -2, -3}, {1, 1, 1}), 0.0);
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->intercept, 0.0);
  ASSERT_EQ(fit->terms.size(), 1u);
  EXPECT_EQ(fit->terms[0].first, 0u);
  EXPECT_EQ(fit->terms[0].second, 1.0);
}

TEST(LinearFit, PenaltyFollowsTheElimination) {
  // M = [[14 + 1, 6], [6, 3]], f = [14, 6]: the pivot is M[0][0].
  const data::DMatrix x = dense({1, 2, 3}, 3, 1);
  const auto fit = fit_leaf(std::vector<std::uint32_t>{0}, iota(3), x, pairs({-1, -2, -3}, {1, 1, 1}), 1.0);
  ASSERT_TRUE(fit);
  // The multiplier that clears row 1's first entry. The expectations below use EXPECT_EQ, so these
  // steps must match fit_leaf's operation order bit for bit.
  const double h = 6.0 / 15.0;
  // The penalty sits only on the feature's diagonal (15 = 14 + 1); the intercept's entry stays 3.
  const double m11 = 3.0 - h * 6.0;
  const double f1 = 6.0 - h * 14.0;
  const double b = f1 / m11;
  const double w = (14.0 - 6.0 * b) / 15.0;
  EXPECT_EQ(fit->intercept, b);
  ASSERT_EQ(fit->terms.size(), 1u);
  EXPECT_EQ(fit->terms[0].second, w);
  // Worked: h = 0.4, m11 = 0.6, f1 = 0.4, so b = 2/3 and w = (14 - 4) / 15 = 2/3.
  EXPECT_NEAR(w, 2.0 / 3.0, 1e-15);
  EXPECT_NEAR(b, 2.0 / 3.0, 1e-15);
}

TEST(LinearFit, TwoFeaturesPivotOnTheLargestEntry) {
  // Columns 0 and 2 of three: g = -(x0 + 2 x2) exactly, h = 1. Column 2's
  // squares dominate, so the first pivot swaps rows and columns.
  const std::vector<float> v{1, 9, 10, 2, 9, 30, 0, 9, 20, 3, 9, 50};
  // Rows (1, 9, 10), (2, 9, 30), (0, 9, 20), (3, 9, 50). Column 1 is constant and is not a
  // regressor here.
  const data::DMatrix x = dense(v, 4, 3);
  std::vector<float> g;
  // Makes x0 + 2 x2 the exact Newton target of every row, so the fit should find slopes 1 and 2
  // and intercept 0.
  for (std::size_t r = 0; r < 4; ++r) g.push_back(-(v[r * 3] + 2.0f * v[r * 3 + 2]));
  const auto fit = fit_leaf(std::vector<std::uint32_t>{0, 2}, iota(4), x, pairs(g, {1, 1, 1, 1}), 0.0);
  ASSERT_TRUE(fit);
  ASSERT_EQ(fit->terms.size(), 2u);
  EXPECT_EQ(fit->terms[0].first, 0u);
  EXPECT_EQ(fit->terms[1].first, 2u);
  EXPECT_NEAR(fit->terms[0].second, 1.0, 1e-12);
  EXPECT_NEAR(fit->terms[1].second, 2.0, 1e-12);
  EXPECT_NEAR(fit->intercept, 0.0, 1e-11);

  // By hand: n = 3, order (x0, x2, 1). Sums over the rows: x0 x0 = 14,
  // x0 x2 = 220, x0 = 6, x2 x2 = 3900, x2 = 110, 1 = 4; g terms:
  // x0 = -(14 + 440) = -454, x2 = -(220 + 7800) = -8020, 1 = -(6 + 220).
  double m[3][3] = {{14, 220, 6}, {220, 3900, 110}, {6, 110, 4}};
  // The right side holds the negated gradient sums, in the same order as the matrix rows.
  double f[3] = {454, 8020, 226};
  int perm[3] = {0, 1, 2};
  // Step 0: pivot 3900 at (1, 1): swap rows 0 and 1, then columns 0 and 1.
  for (int c = 0; c < 3; ++c) std::swap(m[0][c], m[1][c]);
  std::swap(f[0], f[1]);
  for (int r = 0; r < 3; ++r) std::swap(m[r][0], m[r][1]);
  std::swap(perm[0], perm[1]);
  // Clears column 0 below the first pivot, updating the right side with the same multiplier.
  for (int l = 1; l < 3; ++l) {
    const double hh = m[l][0] / m[0][0];
    for (int j = 0; j < 3; ++j) m[l][j] -= hh * m[0][j];
    f[l] -= hh * f[0];
  }
  // Step 1: the larger of the remaining entries.
  int pr = 1, pc = 1;
  // Full pivoting: the largest absolute entry of the remaining 2 x 2 block becomes the next pivot.
  double best = std::fabs(m[1][1]);
  for (int r = 1; r < 3; ++r) {
    for (int c = 1; c < 3; ++c) {
      if (std::fabs(m[r][c]) > best) best = std::fabs(m[r][c]), pr = r, pc = c;
    }
  }
  if (pr != 1) {
    for (int c = 0; c < 3; ++c) std::swap(m[1][c], m[pr][c]);
    std::swap(f[1], f[pr]);
  }
  if (pc != 1) {
    for (int r = 0; r < 3; ++r) std::swap(m[r][1], m[r][pc]);
    std::swap(perm[1], perm[pc]);
  }
  const double hh = m[2][1] / m[1][1];
  for (int j = 1; j < 3; ++j) m[2][j] -= hh * m[1][j];
  f[2] -= hh * f[1];
  double xs[3];
  xs[2] = f[2] / m[2][2];
  xs[1] = (f[1] - m[1][2] * xs[2]) / m[1][1];
  xs[0] = (f[0] - m[0][1] * xs[1] - m[0][2] * xs[2]) / m[0][0];
  double w[3];
  // perm[i] tells which unknown (x0, x2, intercept) solved position i holds, undoing the column
  // swaps.
  for (int i = 0; i < 3; ++i) w[perm[i]] = xs[i];
  EXPECT_EQ(fit->terms[0].second, w[0]);
  EXPECT_EQ(fit->terms[1].second, w[1]);
  EXPECT_EQ(fit->intercept, w[2]);
}

TEST(LinearFit, LeavesWithoutAFit) {
  const data::DMatrix x = dense({1, 2, 3}, 3, 1);
  const std::vector<std::uint32_t> f0{0};
  const struct {
    const char* name;
    std::vector<std::uint32_t> features;
    std::vector<std::uint32_t> rows;
    std::vector<GradPair> grads;
  } cases[] = {
      {"exactly k rows", f0, {0}, pairs({-1, -2, -3}, {1, 1, 1})},
      {"no rows", f0, {}, pairs({-1, -2, -3}, {1, 1, 1})},
      {"no rows, no features", {}, {}, pairs({-1, -2, -3}, {1, 1, 1})},
      {"all hessians 0", f0, iota(3), pairs({-1, -2, -3}, {0, 0, 0})},
      {"all hessians 0, no features", {}, iota(3), pairs({-1, -2, -3}, {0, 0, 0})},
      {"rows beyond the matrix", f0, {3, 4, 5}, pairs({-1, -2, -3}, {1, 1, 1})},
      {"the same column twice", {0, 0}, iota(3), pairs({-1, -2, -3}, {1, 1, 1})},
      {"a column beyond the matrix", {0, 1}, iota(3), pairs({-1, -2, -3}, {1, 1, 1})},
      {"non-finite sums", f0, iota(3), pairs({-1, QNAN, -3}, {1, 1, 1})},
  };
  for (const auto& c : cases) {
    // Each case must give no fit. "exactly k rows" has one row for two unknowns, the slope and the
    // intercept.
    EXPECT_FALSE(fit_leaf(c.features, c.rows, x, c.grads, 0.0)) << c.name;
  }
  // k + 1 rows are enough.
  EXPECT_TRUE(fit_leaf(f0, Ids{0, 2}, x, pairs({-1, -2, -3}, {1, 1, 1}), 0.0));
}

TEST(LinearFit, NoFeaturesGivesTheNewtonStep) {
  const data::DMatrix x = dense({1, 2, 3}, 3, 1);
  // Intercept -3/8: the gradient sum 3 over the hessian sum 8. The penalty 5 does not enter, since
  // the intercept is unpenalized.
  const auto fit = fit_leaf(Ids{}, iota(3), x, pairs({1, 2, 0}, {1, 3, 4}), 5.0);
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->intercept, -3.0 / 8.0);
  EXPECT_TRUE(fit->terms.empty());
}

TEST(LinearFit, RowsWithAMissingRegressorTakeNoPart) {
  // Row 1 misses column 1 (NaN), row 3 is not stored in its CSR row.
  const std::vector<float> full{1, 2, 5, QNAN, 3, 1, 4, 7};
  const data::DMatrix x = dense(full, 4, 2);
  const auto grads = pairs({-1, 100, -3, 50}, {1, 1, 2, 1});
  // Only rows 0 and 2 have both columns, so the fit sees the same two rows as the two-row matrix
  // below.
  const auto with = fit_leaf(Ids{0, 1}, iota(3), x, grads, 0.5);
  const data::DMatrix kept = dense({1, 2, 3, 1}, 2, 2);
  const auto without = fit_leaf(Ids{0, 1}, iota(2), kept, pairs({-1, -3}, {1, 2}), 0.5);
  // Both give no fit: two rows cannot fix three unknowns.
  EXPECT_EQ(with, without);
  EXPECT_FALSE(without);  // two rows for three unknowns
  // Adding row 3 gives three usable rows. The result must equal a call that never lists row 1.
  const auto three = fit_leaf(Ids{0, 1}, Ids{0, 1, 2, 3}, x, grads, 0.5);
  const auto three_kept = fit_leaf(Ids{0, 1}, Ids{0, 2, 3}, x, grads, 0.5);
  ASSERT_TRUE(three);
  EXPECT_EQ(three, three_kept);

  // Row 1 of this CSR matrix stores only column 0. Its absent column 1 must drop the row just as
  // the NaN did.
  const data::DMatrix csr =
      data::DMatrix::from_csr({0, 2, 3, 5, 7}, {0, 1, 0, 0, 1, 0, 1}, {1, 2, 5, 3, 1, 4, 7}, 2);
  EXPECT_EQ(fit_leaf(Ids{0, 1}, Ids{0, 1, 2, 3}, csr, grads, 0.5), three);
}

TEST(LinearFit, TinyCoefficientsAreDroppedTheInterceptKept) {
  const data::DMatrix x = dense({1, 2, 3}, 3, 1);
  // The fitted slope equals scale, so the cut-off for dropping a coefficient lies between 1e-36
  // and 1e-34.
  for (const auto& [scale, kept] : {std::pair{1e-36f, false}, std::pair{1e-34f, true}}) {
    const auto fit = fit_leaf(std::vector<std::uint32_t>{0}, iota(3), x,
                              pairs({-scale, -2 * scale, -3 * scale}, {1, 1, 1}), 0.0);
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->terms.size(), kept ? 1u : 0u) << scale;
    EXPECT_LT(std::fabs(fit->intercept), 1e-30);
  }
}

// A depth-2 tree over columns 0 and 1 whose right child splits on a
// categorical column 2.
RegTree small_tree() {
  // Node ids: root 0; its children 1 and 2; node 1's children 3 and 4; node 2's children 5 and 6.
  RegTree t = RegTree::with_root(0.0f, 1.0f);
  const auto [l, r] =
      t.expand(0, NodeSplit{0, true, SplitRule{SplitRule::Threshold{0.0f}}}, -1.0f, 1.0f, 1.0f, 1.0f);
  t.expand(l, NodeSplit{1, false, SplitRule{SplitRule::Threshold{0.5f}}}, -2.0f, 1.0f, -0.5f, 1.0f);
  t.expand(r, NodeSplit{2, true, SplitRule{SplitRule::Categories{{1}}}}, 0.5f, 1.0f, 2.0f, 1.0f);
  return t;
}

TEST(LinearFit, TreesGetOneRecordWithSplitNodesEmpty) {
  const std::size_t n = 9000;
  rng::Rng rng(7);
  std::vector<float> v(n * 3);
  std::vector<GradPair> g(n);
  for (std::size_t r = 0; r < n; ++r) {
    v[r * 3] = rng.next_f32() * 4.0f - 2.0f;
    // Every 50th row misses column 1. Those rows take no part in fitting leaves 3 and 4.
    v[r * 3 + 1] = r % 50 == 0 ? QNAN : rng.next_f32();
    // Column 2 holds categories 0, 1 or 2.
    v[r * 3 + 2] = static_cast<float>(rng.below(3));
    // Gradients follow -(0.75 x0 + 0.25) plus small noise. Hessians lie in [0.5, 1.5) when
    // next_f32 is in [0, 1).
    g[r] = GradPair{-(v[r * 3] * 0.75f + 0.25f) + rng.next_f32() * 0.1f, 0.5f + rng.next_f32()};
  }
  // Type bytes make column 2 categorical, so the split at node 2 adds no regressor.
  const data::DMatrix x = dense(v, n, 3).with_feature_types(std::vector<std::uint8_t>{0, 0, 1});
  const RegTree grown = small_tree();
  std::vector<std::uint32_t> rows;
  // Only the even rows are fitted.
  for (std::size_t r = 0; r < n; r += 2) rows.push_back(static_cast<std::uint32_t>(r));

  RegTree routed = grown;
  parallel::ThreadPool one(1);
  parallel::testing::within_deadline(
      [&] { one.install([&] { fit_linear_leaves(routed, nullptr, rows, x, g, 0.1); }); });
  ASSERT_TRUE(routed.linear);
  const LinearLeaves& lin = *routed.linear;
  // Node i's terms span offsets[i] to offsets[i + 1], so there is one more offset than there are
  // nodes.
  ASSERT_EQ(lin.offsets.size(), grown.num_nodes() + 1);
  for (std::size_t i = 0; i < grown.num_nodes(); ++i) {
    if (!grown.nodes[i].is_leaf()) {
      EXPECT_EQ(lin.intercepts[i], 0.0) << i;
      EXPECT_EQ(lin.offsets[i], lin.offsets[i + 1]) << i;
    } else {
      // Leaves under the categorical split use column 0 only; leaves under
      // column 1's split use both numeric columns.
      const std::size_t terms = lin.offsets[i + 1] - lin.offsets[i];
      // Leaves 5 and 6 see only column 0 from the root; leaves 3 and 4 see columns 0 and 1.
      EXPECT_EQ(terms, grown.nodes[i].left == -1 && i >= 5 ? 1u : 2u) << i;
    }
  }
  // The same fit from the leaf rows, and with four threads.
  std::vector<builder::LeafRows> leaves;
  for (std::size_t i = 0; i < grown.num_nodes(); ++i) {
    // One empty row list per leaf, in node order.
    if (grown.nodes[i].is_leaf()) leaves.push_back(builder::LeafRows{i, {}});
  }
  for (std::uint32_t r : rows) {
    for (auto& leaf : leaves) {
      // Files each sampled row under the leaf it reaches, matching the routing done without leaf
      // rows.
      if (leaf.node_id == grown.leaf_of_row(x, r)) leaf.rows.push_back(r);
    }
  }
  RegTree from_rows = grown;
  RegTree parallel_routed = grown;
  parallel::ThreadPool four(4);
  parallel::testing::within_deadline([&] {
    four.install([&] {
      fit_linear_leaves(from_rows, &leaves, rows, x, g, 0.1);
      fit_linear_leaves(parallel_routed, nullptr, rows, x, g, 0.1);
    });
  });
  // Routed and supplied leaf rows must give identical trees, and four threads must match one.
  EXPECT_EQ(from_rows, routed);
  EXPECT_EQ(parallel_routed, routed);

  // A leaf that cannot be fitted keeps its value: give leaf 3 no rows.
  for (auto& leaf : leaves) {
    if (leaf.node_id == 3) leaf.rows.clear();
  }
  RegTree starved = grown;
  fit_linear_leaves(starved, &leaves, rows, x, g, 0.1);
  // The unfitted leaf's intercept falls back to its leaf value widened to double, and it has no
  // terms.
  EXPECT_EQ(starved.linear->intercepts[3], static_cast<double>(grown.nodes[3].leaf_value));
  EXPECT_EQ(starved.linear->offsets[3], starved.linear->offsets[4]);
}

TEST(LinearFit, OneNodeTreesGetNoLinearLeaves) {
  RegTree t = RegTree::with_root(0.5f, 1.0f);
  const data::DMatrix x = dense({1, 2, 3}, 3, 1);
  // A lone root has no split, so no linear leaves are attached.
  fit_linear_leaves(t, nullptr, iota(3), x, pairs({-1, -2, -3}, {1, 1, 1}), 0.0);
  EXPECT_FALSE(t.linear);
}

}  // namespace
}  // namespace velmarind::tree::linear_fit

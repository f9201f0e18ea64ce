// Regression trees: the routing rule, walks, linear leaves, expand,
// scaling and the structural validity check.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "data/dmatrix.h"
#include "error/invariant.h"
#include "rng/rng.h"
#include "tree/regtree.h"

namespace velmarind::tree {
namespace {

// Exercises a regression tree's routing rule for numeric and categorical splits, its single-row
// and row-range walks over dense, sentinel and CSR matrices, linear and vector leaves, growth by
// expand, leaf scaling and the structural validity check. Most tests start from small_tree, a
// five-node tree whose node 0 tests x0 < 1 with missing values going left and whose node 2 tests
// x1 < 5 with missing values going right. They then mutate it or walk rows through it. Routing and
// validity are table-driven, each row stating its expected outcome, and range walks are compared
// with row walks bit for bit.
constexpr float QNAN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr std::optional<float> MISSING = std::nullopt;

// Builds a lone numeric split with children 1 and 2. goes_left receives only a category array and
// this node, never a whole tree.
Node numeric(float threshold, bool default_left) {
  Node n;
  n.split_cond = threshold;
  n.default_left = default_left;
  n.left = 1;
  n.right = 2;
  return n;
}

// The left-set is categories[begin, end), a half-open range into the array passed to goes_left.
Node categorical(std::uint32_t begin, std::uint32_t end, bool default_left) {
  Node n;
  n.is_categorical = true;
  n.cat_begin = begin;
  n.cat_end = end;
  n.default_left = default_left;
  n.left = 1;
  n.right = 2;
  return n;
}

TEST(TreeRegTree, NumericRouting) {
  // A value goes left only when strictly below the threshold, so the denormal -1e-45 goes left of
  // +0. Absent values and NaN follow default_left, while ±infinity are present values and compare
  // normally, so INF goes right even with default_left true.
  const struct {
    float threshold;
    bool default_left;
    std::optional<float> value;
    bool left;
  } cases[] = {
      {0.5f, false, 0.4f, true},
      {0.5f, false, 0.5f, false},  // equal goes right
      {0.5f, false, std::nextafter(0.5f, 0.0f), true},
      {0.0f, true, -0.0f, false},  // -0 is not below +0
      {-0.0f, true, 0.0f, false},
      {0.0f, false, -1e-45f, true},
      {0.5f, true, MISSING, true},
      {0.5f, false, MISSING, false},
      {0.5f, true, QNAN, true},  // a present NaN is missing: default direction
      {0.5f, false, QNAN, false},
      {0.5f, false, -INF, true},
      {0.5f, true, INF, false},
  };
  for (const auto& c : cases) {
    // Numeric nodes need no categories, so an empty array is passed.
    EXPECT_EQ(RegTree::goes_left({}, numeric(c.threshold, c.default_left), c.value), c.left)
        << "threshold " << c.threshold << ", value " << (c.value ? *c.value : -999.0f)
        << (c.value ? "" : " (missing)");
  }
}

TEST(TreeRegTree, CategoricalRouting) {
  // Node 0's left-set {3, 0, 4294967295}; node 1's {7}.
  const std::vector<std::uint32_t> cats = {9, 3, 0, 4294967295u, 7};
  // These two nodes share the set {3, 0, 4294967295} and differ only in default_left.
  const Node with_zero_left = categorical(1, 4, false);
  const Node with_zero_right = categorical(1, 4, true);
  const Node seven = categorical(4, 5, false);
  // Present values are truncated toward zero before lookup: 3.9 becomes 3, and -0.5 and 0.3 become
  // 0. Values past 4294967295, INF included, saturate to it, while 4294967040 is exactly
  // representable and is looked up as itself.
  const struct {
    const Node& node;
    std::optional<float> value;
    bool left;
  } cases[] = {
      {with_zero_left, 3.0f, true},
      {with_zero_left, 3.9f, true},   // truncation
      {with_zero_left, -0.5f, true},  // category 0
      {with_zero_left, 0.3f, true},
      {with_zero_left, -0.0f, true},
      {with_zero_left, QNAN, false},  // a present NaN is missing, never category 0
      {with_zero_right, QNAN, true},
      {with_zero_left, -INF, true},
      {with_zero_left, 5.0e9f, true},  // saturates to 4294967295
      {with_zero_left, INF, true},
      {with_zero_left, 9.0f, false},  // owned by no node's range
      {with_zero_left, 1.0f, false},
      {with_zero_left, MISSING, false},  // never category 0
      {with_zero_right, MISSING, true},
      {seven, 7.5f, true},
      {seven, 0.0f, false},
      {seven, 4294967040.0f, false},  // the largest f32 below 2^32 keeps its value
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegTree::goes_left(cats, c.node, c.value), c.left)
        << "range " << c.node.cat_begin << ".." << c.node.cat_end << ", value " << (c.value ? *c.value : -999.0f)
        << (c.value ? "" : " (missing)");
  }
  // A range outside the categories fails, also for a missing value.
  EXPECT_THROW(RegTree::goes_left(cats, categorical(3, 6, true), MISSING), InvariantError);
  // A reversed range (begin 4, end 2) fails even though both ends lie inside the array.
  EXPECT_THROW(RegTree::goes_left(cats, categorical(4, 2, true), 1.0f), InvariantError);
}

// The blocked membership search agrees with a plain linear search.
TEST(TreeRegTree, CategorySearchMatchesLinearSearch) {
  rng::Rng r(5);
  for (std::size_t len = 0; len <= 50; ++len) {
    std::vector<std::uint32_t> set(len);
    // Sets have lengths 0 to 50, can hold duplicates and are unsorted. Values 60 and 61 are never
    // members, so misses above every member are checked too.
    for (auto& c : set) c = static_cast<std::uint32_t>(r.below(60));
    for (std::uint32_t c = 0; c < 62; ++c) {
      const bool expected = std::find(set.begin(), set.end(), c) != set.end();
      // Adding 0.5 requires the search to truncate its float before comparing.
      ASSERT_EQ(in_category_set(set, static_cast<float>(c) + 0.5f), expected) << "length " << len << ", " << c;
    }
  }
}

// 0: x0 < 1 ? 1 : 2; 2: x1 < 5 (missing right) ? 3 : 4.
RegTree small_tree() {
  // with_root takes a leaf value and a hessian sum. expand takes the node, the split (feature,
  // default_left, rule) and the left then right leaf values and hessian sums, and it creates
  // children 1, 2 and then 3, 4.
  RegTree t = RegTree::with_root(0.0f, 10.0f);
  t.expand(0, NodeSplit{0, true, SplitRule{SplitRule::Threshold{1.0f}}}, 1.5f, 4.0f, 0.0f, 6.0f);
  t.expand(2, NodeSplit{1, false, SplitRule{SplitRule::Threshold{5.0f}}}, -2.0f, 3.0f, 4.0f, 3.0f);
  return t;
}

TEST(TreeRegTree, WalksOfMatricesAndDenseRows) {
  const RegTree t = small_tree();
  // Traces: (1, 4) fails x0 < 1, then 4 < 5 reaches node 3, valued -2; (2, 5) fails both tests and
  // gives 4; NaN takes each node's default, left at node 0 and right at node 2.
  const struct {
    float x0, x1, expected;
  } cases[] = {{0.0f, 0.0f, 1.5f}, {QNAN, 9.0f, 1.5f}, {1.0f, 4.0f, -2.0f}, {2.0f, 5.0f, 4.0f}, {2.0f, QNAN, 4.0f}};
  for (const auto& c : cases) {
    const std::vector<float> row = {c.x0, c.x1};
    EXPECT_EQ(t.predict_dense(row), c.expected) << c.x0 << ", " << c.x1;
    const auto m = data::DMatrix::from_dense_vec(row, 1, 2);
    EXPECT_EQ(t.predict_row(m, 0), c.expected) << c.x0 << ", " << c.x1;
  }
  // CSR rows: an unstored column is missing; with a sentinel, equal values are.
  const auto csr = data::DMatrix::from_csr({0, 1, 2, 2}, {1, 0}, {3.0f, 7.0f}, 2);
  EXPECT_EQ(t.predict_row(csr, 0), 1.5f);  // x0 missing, default left
  EXPECT_EQ(t.predict_row(csr, 1), 4.0f);  // x1 missing, default right
  EXPECT_EQ(t.predict_row(csr, 2), 1.5f);
  const std::vector<float> sentinel_rows = {-1.0f, 0.0f, 2.0f, -1.0f};
  // The rows are {-1, 0} and {2, -1}, so row 0 lacks x0 and row 1 lacks x1.
  const auto with_sentinel = data::DMatrix::from_dense_with_missing(sentinel_rows, 2, 2, -1.0f);
  EXPECT_EQ(t.predict_row(with_sentinel, 0), 1.5f);
  EXPECT_EQ(t.predict_row(with_sentinel, 1), 4.0f);
  // A root-only tree reads no column, so an empty row is accepted.
  EXPECT_EQ(RegTree::with_root(0.25f, 1.0f).predict_dense({}), 0.25f);
  // A dense row must hold every tested column.
  EXPECT_THROW(t.predict_dense(std::vector<float>{5.0f}), InvariantError);
}

// The range walk agrees with the row walk on every storage and tree kind,
// for every sub-range, and refuses rows past the matrix.
TEST(TreeRegTree, RowRangesMatchRowWalks) {
  // 0: x0 < 1 ? 1 : 2; 2: x1 in {2, 5} (missing left) ? 3 : 4; 3: x2 < 0.5 ? 5 : 6.
  RegTree mixed = RegTree::with_root(0.0f, 10.0f);
  mixed.expand(0, NodeSplit{0, true, SplitRule{SplitRule::Threshold{1.0f}}}, 1.5f, 4.0f, 0.0f, 6.0f);
  mixed.expand(2, NodeSplit{1, true, SplitRule{SplitRule::Categories{{2, 5}}}}, 0.0f, 3.0f, 4.0f, 3.0f);
  mixed.expand(3, NodeSplit{2, false, SplitRule{SplitRule::Threshold{0.5f}}}, 7.0f, 1.0f, 8.0f, 1.0f);
  const RegTree numeric = small_tree();
  // It carries the same linear leaves as the LinearLeaves test: node 3 computes 0.1 + 2·x1 −
  // 0.5·x0 and node 4 computes 1 + 3·x0.
  RegTree linear = small_tree();
  LinearLeaves lin;
  lin.offsets = {0, 0, 0, 0, 2, 3};
  lin.intercepts = {0.0, 0.1, 0.0, 0.1, 1.0};
  lin.features = {1, 0, 0};
  lin.coeffs = {2.0, -0.5, 3.0};
  linear.linear = lin;
  // A tree testing a column that 3-column matrices lack: missing, default right.
  RegTree beyond = RegTree::with_root(0.0f, 1.0f);
  // Feature 7 lies past every 3-column matrix, so each row takes default right and gets 2.0.
  beyond.expand(0, NodeSplit{7, false, SplitRule{SplitRule::Threshold{0.0f}}}, 1.0f, 1.0f, 2.0f, 1.0f);

  constexpr std::size_t ROWS = 40;
  rng::Rng r(9);
  std::vector<float> values(ROWS * 3);
  for (float& v : values) {
    const std::uint64_t k = r.below(8);
    // One value in eight is NaN and one is -1, the sentinel used below. The rest are integers 0 to
    // 6, less 0.5 when k is odd, so values fall on both sides of the thresholds 0.5, 1 and 5 and
    // of the categories {2, 5}.
    v = k == 0 ? QNAN : k == 1 ? -1.0f : static_cast<float>(r.below(7)) - 0.5f * static_cast<float>(k % 2);
  }
  std::vector<std::size_t> indptr = {0};
  std::vector<std::uint32_t> indices;
  std::vector<float> stored;
  for (std::size_t i = 0; i < ROWS; ++i) {
    for (std::uint32_t c = 0; c < 3; ++c) {
      // CSR stores only the non-NaN values, so its absent entries line up with the dense matrix's
      // NaNs.
      if (std::isnan(values[i * 3 + c])) continue;
      indices.push_back(c);
      stored.push_back(values[i * 3 + c]);
    }
    indptr.push_back(indices.size());
  }
  // A sentinel matrix refuses NaN values.
  std::vector<float> no_nan = values;
  // NaNs become 3.0, leaving the -1 sentinels as the only missing values here.
  for (float& v : no_nan) v = std::isnan(v) ? 3.0f : v;
  const struct {
    const char* name;
    data::DMatrix matrix;
  } matrices[] = {
      {"dense", data::DMatrix::from_dense_vec(values, ROWS, 3)},
      {"dense with sentinel -1", data::DMatrix::from_dense_with_missing(no_nan, ROWS, 3, -1.0f)},
      {"csr", data::DMatrix::from_csr(indptr, indices, stored, 3)},
  };
  const struct {
    const char* name;
    const RegTree& tree;
  } trees[] = {{"numeric", numeric}, {"mixed", mixed}, {"linear", linear}, {"beyond", beyond}};
  for (const auto& m : matrices) {
    for (const auto& t : trees) {
      // Eight features cover the column 7 that beyond tests.
      ASSERT_TRUE(t.tree.is_valid_for_features(8)) << t.name;
      std::vector<float> expected(ROWS);
      for (std::size_t i = 0; i < ROWS; ++i) expected[i] = t.tree.predict_row(m.matrix, i);
      // The sub-ranges are the whole matrix, rows 13 to 21, and the empty range starting at the
      // end, which must be accepted.
      for (const auto& [first, n] : {std::pair<std::size_t, std::size_t>{0, ROWS}, {13, 9}, {ROWS, 0}}) {
        // The -99 fill exposes any slot the walk leaves unwritten.
        std::vector<float> out(n, -99.0f);
        t.tree.predict_rows(m.matrix, first, out);
        for (std::size_t i = 0; i < n; ++i) {
          // Bit patterns are compared, so -0 against +0 or a NaN mismatch fails where == would
          // not.
          ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(expected[first + i]))
              << m.name << ", " << t.name << ", row " << first + i;
        }
      }
      std::vector<float> past(2);
      // Two outputs from row 39 would reach row 40, one past the last row.
      EXPECT_THROW(t.tree.predict_rows(m.matrix, ROWS - 1, past), InvariantError) << m.name << ", " << t.name;
    }
  }
  // The cases cover both sides of every split.
  std::vector<float> leaves(ROWS);
  // mixed has four leaves, valued 1.5, 4, 7 and 8, so four distinct outputs mean the dense matrix
  // reached each of them.
  mixed.predict_rows(matrices[0].matrix, 0, leaves);
  std::sort(leaves.begin(), leaves.end());
  EXPECT_EQ(std::unique(leaves.begin(), leaves.end()) - leaves.begin(), 4);
}

TEST(TreeRegTree, LinearLeaves) {
  RegTree t = small_tree();
  LinearLeaves lin;
  // Leaf 1: empty range; leaf 3: 0.1 + 2 x1 - 0.5 x0; leaf 4: 1 + 3 x0.
  lin.offsets = {0, 0, 0, 0, 2, 3};
  lin.intercepts = {0.0, 0.1, 0.0, 0.1, 1.0};
  lin.features = {1, 0, 0};
  lin.coeffs = {2.0, -0.5, 3.0};
  t.linear = lin;
  // The terms read only x0 and x1, so 2 features suffice.
  ASSERT_TRUE(t.is_valid_for_features(2));
  // A linear leaf sums its intercept and terms in double and rounds once to float. {1.5, 3.3}
  // reaches node 3 because x0 ≥ 1 and 3.3 < 5, and {2, 6} reaches node 4 as 1 + 3·2 = 7.
  const struct {
    float x0, x1, expected;
  } cases[] = {
      {0.0f, 7.0f, 0.1f},                                                // intercept rounded to f32
      {1.5f, 3.3f, static_cast<float>(0.1 + 2.0 * 3.3f + -0.5 * 1.5f)},  // f64 in term order
      {QNAN, 3.0f, 0.1f},                                                // leaf 1 again: intercept
      {2.0f, 6.0f, static_cast<float>(1.0 + 3.0 * 2.0f)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.predict_dense(std::vector<float>{c.x0, c.x1}), c.expected) << c.x0 << ", " << c.x1;
  }
  // A missing term column gives the plain leaf value.
  const auto m = data::DMatrix::from_csr({0, 1}, {1}, {3.0f}, 2);
  t.nodes[0].default_left = false;
  t.nodes[2].default_left = true;  // x1 = 3 < 5 anyway: leaf 3 needs x0, which is missing
  // The row holds only x1 = 3. It goes right at node 0, whose default is now right, and left at
  // node 2. Node 3's term on the absent x0 then drops the leaf back to its plain value -2.
  EXPECT_EQ(t.predict_row(m, 0), -2.0f);
}

TEST(TreeRegTree, Expand) {
  RegTree t = RegTree::with_root(0.5f, 8.0f);
  t.nodes[0].split_gain = 3.0f;
  const auto [l, r] =
      t.expand(0, NodeSplit{4, false, SplitRule{SplitRule::Categories{{7, 2}}}}, 1.0f, 3.0f, -1.0f, 5.0f);
  EXPECT_EQ(l, 1u);
  EXPECT_EQ(r, 2u);
  const Node& root = t.nodes[0];
  EXPECT_TRUE(root.is_categorical);
  EXPECT_EQ(root.split_feature, 4u);
  EXPECT_FALSE(root.default_left);
  EXPECT_EQ(root.cat_begin, 0u);
  EXPECT_EQ(root.cat_end, 2u);
  EXPECT_EQ(root.leaf_value, 0.5f);  // untouched
  EXPECT_EQ(root.split_gain, 3.0f);
  EXPECT_EQ(t.categories, (std::vector<std::uint32_t>{7, 2}));
  // The new left child equals a default Node apart from its leaf value and hessian sum.
  Node left;
  left.leaf_value = 1.0f;
  left.sum_hess = 3.0f;
  EXPECT_EQ(t.nodes[1], left);
  // The second set is appended after the first, giving node 2 the range 2..3.
  t.expand(2, NodeSplit{1, true, SplitRule{SplitRule::Categories{{5}}}}, 0.0f, 1.0f, 0.0f, 4.0f);
  EXPECT_EQ(t.nodes[2].cat_begin, 2u);
  EXPECT_EQ(t.nodes[2].cat_end, 3u);
  EXPECT_TRUE(t.is_valid_for_features(5));

  // Vector leaves: 5 nodes of 3 entries become 7 nodes, the new entries 0.
  RegTree v = RegTree::with_root(0.0f, 1.0f, 3);
  v.expand(0, NodeSplit{0, true, SplitRule{SplitRule::Threshold{1.0f}}}, 0.0f, 1.0f, 0.0f, 1.0f);
  v.expand(1, NodeSplit{0, true, SplitRule{SplitRule::Threshold{0.0f}}}, 0.0f, 1.0f, 0.0f, 1.0f);
  // The 9s mark the 15 entries of the five existing nodes; the third expand must keep them and
  // append six zeros.
  std::fill(v.leaf_vectors.begin(), v.leaf_vectors.end(), 9.0f);
  v.expand(2, NodeSplit{0, true, SplitRule{SplitRule::Threshold{2.0f}}}, 0.0f, 1.0f, 0.0f, 1.0f);
  ASSERT_EQ(v.leaf_vectors.size(), 21u);
  EXPECT_TRUE(std::all_of(v.leaf_vectors.begin(), v.leaf_vectors.begin() + 15, [](float x) { return x == 9.0f; }));
  EXPECT_TRUE(std::all_of(v.leaf_vectors.begin() + 15, v.leaf_vectors.end(), [](float x) { return x == 0.0f; }));
  EXPECT_TRUE(v.is_valid_for_features(1));

  // Linear leaves are fitted after growth: a tree holding them does not grow.
  RegTree fitted = RegTree::with_root(0.0f, 1.0f);
  // The linear leaves cover one node: offsets {0, 0}, one intercept and no terms.
  fitted.linear = LinearLeaves{{0, 0}, {0.0}, {}, {}};
  EXPECT_THROW(fitted.expand(0, NodeSplit{}, 0.0f, 1.0f, 0.0f, 1.0f), InvariantError);
  // The failed expand leaves the single node in place.
  EXPECT_EQ(fitted.num_nodes(), 1u);
}

TEST(TreeRegTree, ScaleLeaves) {
  RegTree t = small_tree();
  t.nodes[0].leaf_value = 8.0f;
  LinearLeaves lin;
  lin.offsets = {0, 0, 0, 0, 1, 1};
  lin.intercepts = {4.0, 2.0, 6.0, 1.0, -3.0};
  lin.features = {1};
  lin.coeffs = {0.5};
  t.linear = lin;
  // Scaling by 0.5 changes leaf values only: node 1 goes from 1.5 to 0.75 and node 3 from -2 to
  // -1. Every intercept, including those of split nodes 0 and 2, and every coefficient are halved.
  t.scale_leaves(0.5f);
  EXPECT_EQ(t.nodes[0].leaf_value, 8.0f);  // split nodes keep theirs
  EXPECT_EQ(t.nodes[1].leaf_value, 0.75f);
  EXPECT_EQ(t.nodes[3].leaf_value, -1.0f);
  EXPECT_EQ(t.linear->intercepts, (std::vector<double>{2.0, 1.0, 3.0, 0.5, -1.5}));
  EXPECT_EQ(t.linear->coeffs, (std::vector<double>{0.25}));

  // Each node has two entries, so three nodes own six.
  RegTree v = RegTree::with_root(2.0f, 1.0f, 2);
  v.expand(0, NodeSplit{0, true, SplitRule{SplitRule::Threshold{1.0f}}}, 4.0f, 1.0f, 6.0f, 1.0f);
  v.leaf_vectors = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  v.scale_leaves(2.0f);
  // Entries 0 and 1 belong to the split root and stay; those of leaves 1 and 2 double.
  EXPECT_EQ(v.leaf_vectors, (std::vector<float>{1.0f, 2.0f, 6.0f, 8.0f, 10.0f, 12.0f}));
  EXPECT_EQ(v.nodes[0].leaf_value, 2.0f);
  EXPECT_EQ(v.nodes[1].leaf_value, 8.0f);
}

TEST(TreeRegTree, Validity) {
  LinearLeaves lin;
  // Node 3 gets the term (x1, 0.5) and node 4 the term (x0, 0.25), with one intercept for each of
  // the five nodes.
  lin.offsets = {0, 0, 0, 0, 1, 2};
  lin.intercepts = {0.0, 1.0, 0.0, 1.0, 1.0};
  lin.features = {1, 0};
  lin.coeffs = {0.5, 0.25};
  // Each case mutates a fresh small_tree, optionally with these linear leaves, and states whether
  // it must stay valid for 2 features.
  const struct {
    const char* what;
    void (*mutate)(RegTree&, const LinearLeaves&);
    bool valid;
  } cases[] = {
      {"the base tree", [](RegTree&, const LinearLeaves&) {}, true},
      {"with linear leaves", [](RegTree& t, const LinearLeaves& l) { t.linear = l; }, true},
      {"no node", [](RegTree& t, const LinearLeaves&) { t.nodes.clear(); }, false},
      {"split feature equal to the feature count",
       [](RegTree& t, const LinearLeaves&) { t.nodes[2].split_feature = 2; }, false},
      {"left -1 and right 3", [](RegTree& t, const LinearLeaves&) { t.nodes[1].right = 3; }, false},
      {"a child beyond the nodes", [](RegTree& t, const LinearLeaves&) { t.nodes[2].right = 5; }, false},
      {"an infinite leaf value", [](RegTree& t, const LinearLeaves&) { t.nodes[3].leaf_value = INF; }, false},
      {"a NaN split condition", [](RegTree& t, const LinearLeaves&) { t.nodes[0].split_cond = QNAN; }, false},
      {"a NaN gain on a leaf", [](RegTree& t, const LinearLeaves&) { t.nodes[4].split_gain = QNAN; }, false},
      {"an empty left-set",
       [](RegTree& t, const LinearLeaves&) {
         // categories[1, 1) is an empty left-set.
         t.categories = {1};
         t.nodes[2].is_categorical = true;
         t.nodes[2].cat_begin = 1;
         t.nodes[2].cat_end = 1;
       },
       false},
      {"a left-set beyond the categories",
       [](RegTree& t, const LinearLeaves&) {
         // cat_begin stays 0, so the range 0..2 runs past the single stored category.
         t.categories = {1};
         t.nodes[2].is_categorical = true;
         t.nodes[2].cat_end = 2;
       },
       false},
      {"a categorical leaf without a left-set",
       [](RegTree& t, const LinearLeaves&) { t.nodes[3].is_categorical = true; }, false},
      {"size_leaf_vector 1", [](RegTree& t, const LinearLeaves&) { t.size_leaf_vector = 1; }, false},
      {"vector leaves",
       [](RegTree& t, const LinearLeaves&) {
         // Five nodes with 2 entries each need exactly 10 values.
         t.size_leaf_vector = 2;
         t.leaf_vectors.assign(10, 0.5f);
       },
       true},
      {"a categorical leaf in a vector-leaf tree",
       [](RegTree& t, const LinearLeaves&) {
         t.size_leaf_vector = 2;
         t.leaf_vectors.assign(10, 0.5f);
         // The same flag that makes a scalar-leaf tree invalid is accepted here.
         t.nodes[3].is_categorical = true;
       },
       true},
      {"vector leaves of the wrong length",
       [](RegTree& t, const LinearLeaves&) {
         t.size_leaf_vector = 2;
         // Nine values are one short of 10.
         t.leaf_vectors.assign(9, 0.5f);
       },
       false},
      {"a NaN in a leaf vector",
       [](RegTree& t, const LinearLeaves&) {
         t.size_leaf_vector = 2;
         t.leaf_vectors.assign(10, QNAN);
       },
       false},
      {"leaf vectors without vector leaves", [](RegTree& t, const LinearLeaves&) { t.leaf_vectors = {1.0f}; },
       false},
      {"vector leaves with linear leaves",
       [](RegTree& t, const LinearLeaves& l) {
         t.size_leaf_vector = 2;
         t.leaf_vectors.assign(10, 0.5f);
         t.linear = l;
       },
       false},
      {"a child of two parents", [](RegTree& t, const LinearLeaves&) { t.nodes[2].left = 1; }, false},
      {"a cycle", [](RegTree& t, const LinearLeaves&) { t.nodes[2].right = 0; }, false},
      {"an unreachable node", [](RegTree& t, const LinearLeaves&) { t.nodes.push_back(Node{}); }, false},
      {"an infinite intercept",
       [](RegTree& t, const LinearLeaves& l) {
         t.linear = l;
         t.linear->intercepts[1] = std::numeric_limits<double>::infinity();
       },
       false},
      {"an infinite coefficient",
       [](RegTree& t, const LinearLeaves& l) {
         t.linear = l;
         t.linear->coeffs[0] = -std::numeric_limits<double>::infinity();
       },
       false},
      {"terms on a split node",
       [](RegTree& t, const LinearLeaves& l) {
         t.linear = l;
         // Node 0, a split, would own one term.
         t.linear->offsets = {0, 1, 1, 1, 1, 2};
       },
       false},
      {"decreasing offsets",
       [](RegTree& t, const LinearLeaves& l) {
         t.linear = l;
         // Node 4's range would run backwards from 2 to 1, so it is set to a single term.
         t.linear->offsets = {0, 0, 0, 0, 2, 1};
         t.linear->features = {1};
         t.linear->coeffs = {1.0};
       },
       false},
      {"offsets not from 0",
       [](RegTree& t, const LinearLeaves& l) {
         t.linear = l;
         // The first node's terms would start at 1 instead of 0.
         t.linear->offsets = {1, 1, 1, 1, 1, 2};
         t.linear->features = {1, 1};
       },
       false},
      {"a term column beyond the features",
       [](RegTree& t, const LinearLeaves& l) {
         t.linear = l;
         // Feature 2 is not below the feature count 2.
         t.linear->features[1] = 2;
       },
       false},
      {"fewer coefficients than terms",
       [](RegTree& t, const LinearLeaves& l) {
         t.linear = l;
         // One coefficient is left for two terms.
         t.linear->coeffs.pop_back();
       },
       false},
      {"an intercept per node missing",
       [](RegTree& t, const LinearLeaves& l) {
         t.linear = l;
         // Four intercepts and offsets cover only four of the five nodes, while the remaining
         // arrays agree with each other.
         t.linear->intercepts.pop_back();
         t.linear->offsets.pop_back();
         t.linear->features = {1};
         t.linear->coeffs = {0.5};
       },
       false},
  };
  for (const auto& c : cases) {
    RegTree t = small_tree();
    c.mutate(t, lin);
    EXPECT_EQ(t.is_valid_for_features(2), c.valid) << c.what;
  }
}

// A node reached twice from the root would let a walk loop forever or
// visit a subtree twice: such trees are invalid.
TEST(TreeRegTree, NodesWithTwoParentsAreInvalid) {
  // Each case rewires node 2 of small_tree, whose children are normally 3 and 4.
  const struct {
    const char* what;
    int node, left, right;
  } cases[] = {
      {"a child pointing back at the root", 2, 0, 4},
      {"a node that is its own child", 2, 2, 4},
      {"both children the same node", 2, 3, 3},
      {"a child shared by two parents", 2, 1, 4},
  };
  for (const auto& c : cases) {
    RegTree t = small_tree();
    ASSERT_TRUE(t.is_valid_for_features(2));
    t.nodes[static_cast<std::size_t>(c.node)].left = c.left;
    t.nodes[static_cast<std::size_t>(c.node)].right = c.right;
    EXPECT_FALSE(t.is_valid_for_features(2)) << c.what;
  }
}

// Walks and checks of depths that input controls do not recurse.
TEST(TreeRegTree, DeepTreesAreWalkedIteratively) {
  const std::size_t depth = 200000;
  RegTree t = RegTree::with_root(0.0f, 1.0f);
  std::size_t at = 0;
  for (std::size_t d = 0; d < depth; ++d) {
    // Each level splits the current node on x0 < d + 1 with a left leaf valued d, then continues
    // down the right child, returned as .second.
    at = t.expand(at, NodeSplit{0, true, SplitRule{SplitRule::Threshold{static_cast<float>(d) + 1.0f}}},
                  static_cast<float>(d), 1.0f, 0.0f, 1.0f)
             .second;
  }
  // The last right child, reached by passing every test, is marked -7.
  t.nodes[at].leaf_value = -7.0f;
  EXPECT_TRUE(t.is_valid_for_features(1));
  EXPECT_EQ(t.predict_dense(std::vector<float>{1e9f}), -7.0f);
  // 1000.5 fails x0 < d + 1 for each d up to 999, passes at d = 1000 and lands in that level's
  // left leaf, valued 1000.
  EXPECT_EQ(t.predict_dense(std::vector<float>{1000.5f}), 1000.0f);
  // A walk of a cyclic (invalid) tree fails instead of looping.
  RegTree cyclic = small_tree();
  // Node 2's right child becomes the root, so 5 ≥ 1 and 9 ≥ 5 send the walk from 0 to 2 and back
  // to 0.
  cyclic.nodes[2].right = 0;
  EXPECT_THROW(cyclic.predict_dense(std::vector<float>{5.0f, 9.0f}), InvariantError);
}

}  // namespace
}  // namespace velmarind::tree

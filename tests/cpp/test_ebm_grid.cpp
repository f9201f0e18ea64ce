// EBM term grids: axes (edges and codes), the cell rectangles of every leaf
// checked against routing each cell through its trees, raw values, term
// means and shape functions against the model's own margins, and the stage
// rules of Boulevard EBM records.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ebm/grid/grid.h"
#include "ebm/shape.h"
#include "model/boosted_model.h"
#include "rng/rng.h"
#include "test_allocation_watch.h"
#include "test_model_support.h"

namespace velmarind::ebm {
namespace {

using model::BoostedModel;
using model::EbmInfo;
using model::testing::error_of;
using model::testing::QNAN;
using tree::NodeSplit;
using tree::RegTree;
using tree::SplitRule;

// Root plus one numeric split: expand adds node 1 with value left and node 2 with value right, and
// default_left decides where missing values go.
RegTree numeric_stump(std::uint32_t feature, float threshold, bool default_left, float left, float right) {
  RegTree t = RegTree::with_root(0.0f, 1.0f);
  t.expand(0, NodeSplit{feature, default_left, SplitRule{SplitRule::Threshold{threshold}}}, left, 1.0f, right,
           1.0f);
  return t;
}

// Categorical split sending left_set's codes to node 1 with value −1 and the rest to node 2 with
// value 1.
RegTree category_stump(std::uint32_t feature, std::vector<std::uint32_t> left_set, bool default_left) {
  RegTree t = RegTree::with_root(0.0f, 1.0f);
  t.expand(0, NodeSplit{feature, default_left, SplitRule{SplitRule::Categories{std::move(left_set)}}}, -1.0f, 1.0f,
           1.0f, 1.0f);
  return t;
}

// Collects pointers into trees, so the vector must outlive the call.
TermGrid grid_of(const std::vector<RegTree>& trees, std::vector<std::uint32_t> features) {
  std::vector<const RegTree*> refs;
  for (const RegTree& t : trees) refs.push_back(&t);
  return TermGrid::from_trees(refs, features);
}

// The leaf a dense row (NaN missing) reaches, by the tree's routing rule.
std::size_t leaf_of(const RegTree& t, const std::vector<float>& row) {
  // NaN stands for missing and is passed as nullopt, so goes_left uses the node's default
  // direction.
  std::size_t id = 0;
  while (!t.nodes[id].is_leaf()) {
    const tree::Node& n = t.nodes[id];
    const float x = row[n.split_feature];
    const bool left = RegTree::goes_left(t.categories, n, std::isnan(x) ? std::nullopt : std::optional<float>(x));
    id = static_cast<std::size_t>(left ? n.left : n.right);
  }
  return id;
}

TEST(EbmGrid, OneSplitTerm) {
  const std::vector<RegTree> trees{numeric_stump(0, 0.5f, true, -1.0f, 2.0f)};
  const TermGrid g = grid_of(trees, {0});
  ASSERT_EQ(g.axes.size(), 1u);
  EXPECT_EQ(g.axes[0].kind, (TermAxis{TermAxis::Numeric{{0.5f}}}));
  // One edge gives cells below 0.5, at or above 0.5, and missing, 3 in all; a main term keeps a
  // single cell on its second axis.
  EXPECT_EQ(g.cells_first, 3u);
  EXPECT_EQ(g.cells_second, 1u);
  // Node 1's leaf covers cell 0 and the missing cell 2, node 2's leaf cell 1; rectangles read
  // first_begin, first_end, second_begin, second_end.
  const std::vector<Leaf> want{{{{0, 1, 0, 1}, {2, 3, 0, 1}}, 1}, {{{1, 2, 0, 1}}, 2}};
  EXPECT_EQ(g.leaves, want);
  // node_leaf maps each node to its leaf index, NO_LEAF for the split; leaf_starts and node_starts
  // are per-tree offsets, here one tree of 2 leaves and 3 nodes.
  EXPECT_EQ(g.node_leaf, (std::vector<std::uint32_t>{NO_LEAF, 0, 1}));
  EXPECT_EQ(g.leaf_starts, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(g.node_starts, (std::vector<std::size_t>{0, 3}));

  EbmInfo e;
  e.terms = {{0}};
  e.tree_terms = {0};
  e.term_means = {0.0};
  EXPECT_EQ(e.raw_values(trees, 0, g), (std::vector<double>{-1.0, 2.0, -1.0}));
  const data::DMatrix rows = data::DMatrix::from_dense_vec({0.1f, 0.7f, QNAN}, 3, 1);
  // Rows 0.1, 0.7 and missing give −1, 2 and −1, whose mean is 0; with no rows the mean comes out
  // NaN.
  EXPECT_EQ(e.term_means_on(trees, rows), std::vector<double>{0.0});
  const data::DMatrix none = data::DMatrix::make(0, 1, data::DenseStorage(std::make_shared<data::DenseValues>()));
  EXPECT_TRUE(std::isnan(e.term_means_on(trees, none)[0]));
}

TEST(EbmGrid, NumericEdges) {
  const struct {
    const char* name;
    std::vector<float> thresholds;
    std::vector<float> edges;
  } cases[] = {
      {"duplicates", {1.5f, 0.5f, 0.5f}, {0.5f, 1.5f}},
      {"signed zeros", {0.0f, -0.0f, 0.0f}, {-0.0f}},
      {"zero first", {-0.0f, 0.0f, -1.0f}, {-1.0f, -0.0f}},
      {"one", {2.0f}, {2.0f}},
  };
  // Edges are sorted and deduplicated; +0 and −0 compare equal, and in both zero cases the kept
  // edge is −0, which only the bit comparison can see.
  for (const auto& c : cases) {
    std::vector<RegTree> trees;
    for (float t : c.thresholds) trees.push_back(numeric_stump(0, t, false, 1.0f, 2.0f));
    const TermGrid g = grid_of(trees, {0});
    const auto& edges = std::get<TermAxis::Numeric>(g.axes[0].kind.value).edges;
    ASSERT_EQ(edges.size(), c.edges.size()) << c.name;
    for (std::size_t i = 0; i < edges.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(edges[i]), std::bit_cast<std::uint32_t>(c.edges[i])) << c.name;
    }
    // k edges cut the line into k + 1 intervals, plus the missing cell.
    EXPECT_EQ(g.cells_first, c.edges.size() + 2) << c.name;
  }
}

TEST(EbmGrid, CellOfValue) {
  const TermAxis numeric{TermAxis::Numeric{{0.5f, 1.5f}}};
  const TermAxis codes{TermAxis::Categorical{{1, 3}}};
  const TermAxis dense_codes{TermAxis::Categorical{{0, 1, 2}}};
  const struct {
    const TermAxis* axis;
    float x;
    std::size_t cell;
  } cases[] = {
      {&numeric, -INFINITY, 0}, {&numeric, 0.4999f, 0},  {&numeric, 0.5f, 1},     {&numeric, 1.4f, 1},
      {&numeric, 1.5f, 2},      {&numeric, INFINITY, 2}, {&numeric, QNAN, 3},     {&codes, 1.0f, 0},
      {&codes, 3.9f, 1},        {&codes, 0.0f, 2},       {&codes, -5.0f, 2},      {&codes, 2.0f, 2},
      {&codes, 5e9f, 2},        {&codes, QNAN, 3},       {&dense_codes, 2.5f, 2}, {&dense_codes, 3.0f, 3},
  };
  // A numeric cell counts the edges at or below the value, so an edge value goes up and NaN goes
  // last; a categorical value reads as its code (3.9 as 3), and codes off the axis, negatives and
  // 5e9 fall in the other cell, one past the codes.
  for (const auto& c : cases) EXPECT_EQ(c.axis->cell_of(c.x), c.cell) << c.x;
  // The other cell is routed as the smallest code the axis lacks.
  const struct {
    std::vector<std::uint32_t> codes;
    float other;
  } others[] = {{{1, 3}, 0.0f}, {{0, 1, 2}, 3.0f}, {{0, 2}, 1.0f}, {{}, 0.0f}};
  // Other representatives: {1, 3} lacks 0, {0, 1, 2} lacks 3, {0, 2} lacks 1, and the empty list
  // lacks 0; the missing cell has no value.
  for (const auto& o : others) {
    const TermAxis a{TermAxis::Categorical{o.codes}};
    EXPECT_EQ(a.representative(o.codes.size()), std::optional<float>(o.other));
    EXPECT_EQ(a.representative(o.codes.size() + 1), std::nullopt);
  }
  // A numeric cell is represented by its lower edge, −infinity for the first cell.
  EXPECT_EQ(numeric.representative(0), std::optional<float>(-INFINITY));
  EXPECT_EQ(numeric.representative(2), std::optional<float>(1.5f));
}

TEST(EbmGrid, CategoricalCodes) {
  // Splits sending [3] and [1, 3] left give codes 1, 3, other, missing;
  // the other cell goes where category 0 goes (right in both).
  std::vector<RegTree> trees{category_stump(0, {3}, false), category_stump(0, {3, 1}, true)};
  // Codes 1 and 3 from the two splits merge into one sorted axis.
  const TermGrid g = grid_of(trees, {0});
  EXPECT_EQ(g.axes[0].kind, (TermAxis{TermAxis::Categorical{{1, 3}}}));
  EbmInfo e;
  e.terms = {{0}};
  e.tree_terms = {0, 0};
  e.term_means = {0.0};
  // code 1: right then left; code 3: left, left; other: right, right;
  // missing: right, left.
  EXPECT_EQ(e.raw_values(trees, 0, g), (std::vector<double>{0.0, -2.0, 2.0, 0.0}));
  // Codes {0, 1, 2} route the other cell as category 3.
  trees = {category_stump(0, {0, 1, 2}, false), category_stump(0, {3}, false)};
  const TermGrid g3 = grid_of(trees, {0});
  EXPECT_EQ(g3.axes[0].kind, (TermAxis{TermAxis::Categorical{{0, 1, 2, 3}}}));
  // One tree: codes 0, 1 and 2 go left to −1, while the other cell, routed as 3, and missing,
  // defaulting right, get 1, five cells in all.
  trees = {category_stump(0, {0, 1, 2}, false)};
  e.tree_terms = {0};
  const TermGrid g2 = grid_of(trees, {0});
  EXPECT_EQ(e.raw_values(trees, 0, g2), (std::vector<double>{-1.0, -1.0, -1.0, 1.0, 1.0}));
}

TEST(EbmGrid, UnreachedLeafAndEmptyTerm) {
  // The right child of the second split sees x >= 2 within x < 1: no cell.
  RegTree t = RegTree::with_root(0.0f, 1.0f);
  // expand returns the ids of the new left and right nodes.
  const auto [l, r] =
      t.expand(0, NodeSplit{0, true, SplitRule{SplitRule::Threshold{1.0f}}}, 0.0f, 1.0f, 5.0f, 1.0f);
  // Splitting the left child at 2 adds node 3 with value 3 and node 4 with value 7; edges 1 and 2
  // make cells below 1, [1, 2), at or above 2, and missing.
  t.expand(l, NodeSplit{0, true, SplitRule{SplitRule::Threshold{2.0f}}}, 3.0f, 1.0f, 7.0f, 1.0f);
  const std::vector<RegTree> trees{t};
  const TermGrid g = grid_of(trees, {0});
  ASSERT_EQ(g.leaves.size(), 3u);
  // Node 3 holds cell 0 and the missing cell, since both splits default left; node 4 is reached by
  // no cell; the root's right child holds cells 1 and 2, giving raw values 3, 5, 5, 3.
  EXPECT_EQ(g.leaves[0], (Leaf{{{0, 1, 0, 1}, {3, 4, 0, 1}}, 3}));
  EXPECT_EQ(g.leaves[1], (Leaf{{}, 4}));
  EXPECT_EQ(g.leaves[2], (Leaf{{{1, 3, 0, 1}}, static_cast<std::uint32_t>(r)}));
  EbmInfo e;
  e.terms = {{0}, {1, 2}};
  e.tree_terms = {0};
  e.term_means = {0.0, 0.25};
  EXPECT_EQ(e.raw_values(trees, 0, g), (std::vector<double>{3.0, 5.0, 5.0, 3.0}));

  // A term without trees: two cells per axis, nothing else.
  const TermGrid empty = e.grid(trees, 1);
  EXPECT_EQ(empty.cells_first, 2u);
  EXPECT_EQ(empty.cells_second, 2u);
  EXPECT_TRUE(empty.leaves.empty());
  EXPECT_EQ(empty.leaf_starts, std::vector<std::size_t>{0});
  EXPECT_EQ(e.raw_values(trees, 1, empty), std::vector<double>(4, 0.0));
  BoostedModel m;
  // Three features, because term 1 names feature 2.
  m.n_features = 3;
  m.push_tree_weighted(t, 1.0f);
  m.ebm = e;
  m.validate_structure();
  const TermShape s = term_shape(m, 1);
  // Shape values are the raw zeros minus the term's mean, 0.25.
  EXPECT_EQ(s.values, std::vector<double>(4, -0.25));
  EXPECT_EQ(s.features, (std::vector<std::uint32_t>{1, 2}));
}

TEST(EbmGrid, DeepNumericChainHoldsLittleState) {
  // A chain going left at thresholds D, D - 1, ..., 1: the right leaf of
  // the split at t holds cell t alone, the last left leaf cell 0 and the
  // missing cell. Keeping every pending right subtree's flags would hold
  // D^2 bytes (400 MB).
  const std::uint32_t depth = 20000;
  RegTree t = RegTree::with_root(0.0f, 1.0f);
  std::size_t node = 0;
  for (std::uint32_t k = 0; k < depth; ++k) {
    const float threshold = static_cast<float>(depth - k);
    // Each expand continues down the new left child, so thresholds run from 20000 down to 1 along
    // the left spine.
    node =
        t.expand(node, NodeSplit{0, true, SplitRule{SplitRule::Threshold{threshold}}}, 0.0f, 1.0f, threshold, 1.0f)
            .first;
  }
  const std::vector<RegTree> trees{t};
  // Only allocations made while building the grid are watched.
  velmarind::testing::allocations::start();
  const TermGrid g = grid_of(trees, {0});
  const velmarind::testing::allocations::Watched watched = velmarind::testing::allocations::stop();
  // 20000 edges give 20002 cells, and the chain has 20001 leaves.
  ASSERT_EQ(g.cells_first, depth + 2u);
  ASSERT_EQ(g.leaves.size(), depth + 1u);
  // Depth first, left first: the deepest left leaf, then the right leaves
  // from the bottom up.
  EXPECT_EQ(g.leaves[0].rects, (std::vector<CellRect>{{0, 1, 0, 1}, {depth + 1, depth + 2, 0, 1}}));
  for (std::size_t k = 1; k <= depth; ++k) {
    EXPECT_EQ(g.leaves[k].rects, (std::vector<CellRect>{{k, k + 1, 0, 1}})) << k;
  }
  // The peak is asserted only when the watcher could measure it; 32 MiB is far below the 400 MB a
  // quadratic layout would take.
  if (velmarind::testing::allocations::peak_measured()) {
    EXPECT_LT(watched.peak, std::size_t{32} << 20);
  }
}

TEST(EbmGrid, DeepChainUnderAWideCategoricalSplitHoldsLittleState) {
  // A pair: feature 1 sends its 4,000 codes left into a chain of 20,000
  // numeric splits on feature 0 going left. Each pending right subtree
  // shares the categorical axis's cells instead of copying them (which
  // would hold 20,000 x 4,002 flags).
  const std::uint32_t depth = 20000;
  const std::uint32_t n_codes = 4000;
  std::vector<std::uint32_t> codes(n_codes);
  for (std::uint32_t c = 0; c < n_codes; ++c) codes[c] = c;
  RegTree t = RegTree::with_root(0.0f, 1.0f);
  // Root splits feature 1: codes 0 to 3999 go left into the chain, other codes and missing,
  // defaulting right, to a leaf of 0.5.
  std::size_t node =
      t.expand(0, NodeSplit{1, false, SplitRule{SplitRule::Categories{codes}}}, 0.0f, 1.0f, 0.5f, 1.0f).first;
  for (std::uint32_t k = 0; k < depth; ++k) {
    const float threshold = static_cast<float>(depth - k);
    node =
        t.expand(node, NodeSplit{0, true, SplitRule{SplitRule::Threshold{threshold}}}, 0.0f, 1.0f, threshold, 1.0f)
            .first;
  }
  const std::vector<RegTree> trees{t};
  velmarind::testing::allocations::start();
  // Feature 0 is listed first and forms the first axis, so its cells come first in every
  // rectangle.
  const TermGrid g = grid_of(trees, {0, 1});
  const velmarind::testing::allocations::Watched watched = velmarind::testing::allocations::stop();
  ASSERT_EQ(g.cells_first, depth + 2u);
  // The 4000 listed codes plus other and missing make 4002 cells.
  ASSERT_EQ(g.cells_second, n_codes + 2u);
  ASSERT_EQ(g.leaves.size(), depth + 2u);
  // Chain leaves span second-axis cells 0 to 4000, exactly the listed codes.
  EXPECT_EQ(g.leaves[0].rects, (std::vector<CellRect>{{0, 1, 0, n_codes}, {depth + 1, depth + 2, 0, n_codes}}));
  for (std::size_t k = 1; k <= depth; ++k) {
    EXPECT_EQ(g.leaves[k].rects, (std::vector<CellRect>{{k, k + 1, 0, n_codes}})) << k;
  }
  // The root's right leaf: the other category (4,000) and missing values.
  EXPECT_EQ(g.leaves.back().rects, (std::vector<CellRect>{{0, depth + 2, n_codes, n_codes + 2}}));
  if (velmarind::testing::allocations::peak_measured()) {
    EXPECT_LT(watched.peak, std::size_t{32} << 20);
  }
}

TEST(EbmGrid, IntegrateAndPrefix) {
  // diff 2 x 3 cells, stride 4: the last column and row are never read.
  const std::vector<double> diff{1, 2, 3, 100, 4, 5, 6, 100, 100, 100, 100, 100};
  // out starts with a stale value and ends up holding only the 6 integrated cells.
  std::vector<double> out{9.0};
  // Running 2D sums over the 2 × 3 block, e.g. 1 + 2 + 4 + 5 = 12 at row 1, column 1; the returned
  // pair is the block's size.
  EXPECT_EQ(TermGrid::integrate_into(2, 3, diff, out), (std::pair<std::size_t, std::size_t>{2, 3}));
  EXPECT_EQ(out, (std::vector<double>{1, 3, 6, 5, 12, 21}));

  rng::Rng r(7);
  const std::size_t rows = 5, cols = 4;
  std::vector<double> v(rows * cols);
  // Integers in [−9, 9] keep every rectangle sum exact in double, so EXPECT_EQ needs no tolerance.
  for (double& x : v) x = static_cast<double>(r.below(19)) - 9.0;
  // The table has a leading zero row and column, (rows + 1) × (cols + 1), so any rectangle is four
  // lookups by inclusion and exclusion.
  const std::vector<double> p = TermGrid::prefix(rows, cols, v);
  ASSERT_EQ(p.size(), (rows + 1) * (cols + 1));
  for (std::size_t b1 = 0; b1 <= rows; ++b1) {
    for (std::size_t e1 = b1; e1 <= rows; ++e1) {
      for (std::size_t b2 = 0; b2 <= cols; ++b2) {
        for (std::size_t e2 = b2; e2 <= cols; ++e2) {
          double want = 0.0;
          for (std::size_t i = b1; i < e1; ++i) {
            for (std::size_t k = b2; k < e2; ++k) want += v[i * cols + k];
          }
          const auto at = [&](std::size_t i, std::size_t k) { return p[i * (cols + 1) + k]; };
          EXPECT_EQ(((at(e1, e2) - at(b1, e2)) - at(e1, b2)) + at(b1, b2), want);
        }
      }
    }
  }
}

// A random EBM over 4 features, 0 and 3 categorical: main terms, pairs of
// every kind, and a term without trees; trees of the terms interleaved.
BoostedModel random_ebm(std::uint64_t seed) {
  rng::Rng r(seed);
  BoostedModel m;
  m.n_features = 4;
  m.base_score = {0.375f};
  EbmInfo e;
  e.terms = {{0}, {1}, {2}, {3}, {0, 1}, {1, 2}, {0, 3}, {1, 3}};
  const bool categorical[] = {true, false, false, true};
  // The last term, {1, 3}, gets no trees.
  for (std::size_t k = 0; k + 1 < e.terms.size(); ++k) {
    const auto& term = e.terms[k];
    model::testing::TreeShape shape;
    shape.n_features = term.size();
    shape.max_depth = 4;
    // The count is nonzero only when the term's first feature is categorical: 1 for {0, 1}, 2 for
    // {0, 3}, 0 for {1, 2}.
    shape.categorical_columns = categorical[term[0]] ? 1 + (term.size() == 2 && categorical[term[1]]) : 0;
    const std::size_t n = 1 + r.below(3);
    for (std::size_t i = 0; i < n; ++i) {
      RegTree t = model::testing::random_tree(r, shape);
      // random_tree numbers features within the term from 0, so splits are remapped to the model's
      // feature ids.
      for (tree::Node& node : t.nodes) {
        if (!node.is_leaf()) node.split_feature = term[node.split_feature];
      }
      e.tree_terms.push_back(static_cast<std::uint32_t>(k));
      m.push_tree_weighted(std::move(t), 1.0f);
    }
  }
  // Shuffle the trees with their terms.
  auto& trees = m.trees_mut();
  // Fisher–Yates shuffle; swapping tree_terms in step keeps each tree tagged with its term while
  // terms interleave.
  for (std::size_t i = trees.size(); i > 1; --i) {
    const std::size_t j = r.below(i);
    std::swap(trees[i - 1], trees[j]);
    std::swap(e.tree_terms[i - 1], e.tree_terms[j]);
  }
  // Zero means keep shapes equal to raw values until the means are measured later.
  e.term_means.assign(e.terms.size(), 0.0);
  m.ebm = e;
  return m;
}

TEST(EbmGrid, RandomTermsRouteEveryCellToItsLeaf) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    const BoostedModel m = random_ebm(seed);
    ASSERT_NO_THROW(m.validate_structure()) << seed;
    const EbmInfo& e = *m.ebm;
    for (std::size_t term = 0; term < e.terms.size(); ++term) {
      const TermGrid g = e.grid(m.trees(), term);
      const auto own = e.term_trees(m.trees(), term);
      ASSERT_EQ(g.leaf_starts.size(), own.size() + 1);
      const std::vector<double> raw = e.raw_values(m.trees(), term, g);
      ASSERT_EQ(raw.size(), g.cell_count());
      for (std::size_t c1 = 0; c1 < g.cells_first; ++c1) {
        for (std::size_t c2 = 0; c2 < g.cells_second; ++c2) {
          std::vector<float> row(4, QNAN);
          const std::size_t cells[] = {c1, c2};
          // Features outside the term stay NaN; each axis feature gets its cell's representative,
          // NaN for the missing cell.
          for (std::size_t a = 0; a < g.axes.size(); ++a) {
            row[g.axes[a].feature] = g.axes[a].kind.representative(cells[a]).value_or(QNAN);
          }
          // Trees are added with weight 1, so a cell's raw value is the plain sum of the leaf
          // values it reaches.
          double sum = 0.0;
          for (std::size_t t = 0; t < own.size(); ++t) {
            const std::size_t reached = leaf_of(*own[t], row);
            std::size_t holders = 0;
            // Exactly one rectangle among this tree's leaves may hold the cell, and it must belong
            // to the reached leaf.
            for (std::size_t l = g.leaf_starts[t]; l < g.leaf_starts[t + 1]; ++l) {
              for (const CellRect& rc : g.leaves[l].rects) {
                if (rc.first_begin <= c1 && c1 < rc.first_end && rc.second_begin <= c2 && c2 < rc.second_end) {
                  ++holders;
                  EXPECT_EQ(g.leaves[l].node, reached) << "seed " << seed << " term " << term;
                }
              }
            }
            EXPECT_EQ(holders, 1u) << "seed " << seed << " term " << term << " cell " << c1 << "," << c2;
            // node_starts offsets this tree's nodes inside node_leaf, mapping the reached node
            // back to its leaf.
            EXPECT_EQ(g.leaves[g.node_leaf[g.node_starts[t] + reached]].node, reached);
            sum += own[t]->nodes[reached].leaf_value;
          }
          // raw is row-major over cells: c1 × cells_second + c2.
          EXPECT_NEAR(raw[c1 * g.cells_second + c2], sum, 1e-9) << "seed " << seed << " term " << term;
        }
      }
    }
  }
}

TEST(EbmGrid, RowsFallInTheCellsOfTheirLeaves) {
  using model::testing::Storage;
  const std::size_t rows = 300;
  const std::vector<float> values = model::testing::random_values(11, rows, 4);
  // The same values in dense, sentinel-dense and CSR storage, so cell lookup and tree routing must
  // agree on missing values in each.
  for (Storage storage : {Storage::Dense, Storage::DenseSentinel, Storage::Csr}) {
    const data::DMatrix x = model::testing::make_matrix(values, rows, 4, storage);
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
      BoostedModel m = random_ebm(seed);
      EbmInfo& e = *m.ebm;
      for (std::size_t term = 0; term < e.terms.size(); ++term) {
        const TermGrid g = e.grid(m.trees(), term);
        const auto own = e.term_trees(m.trees(), term);
        for (std::size_t row = 0; row < rows; ++row) {
          const std::size_t cell = g.cell_of_row(x, row);
          // The flat cell index is split back into its two axis cells.
          const std::size_t c1 = cell / g.cells_second, c2 = cell % g.cells_second;
          for (std::size_t t = 0; t < own.size(); ++t) {
            const std::size_t reached = own[t]->leaf_of_row(x, row);
            const Leaf& leaf = g.leaves[g.node_leaf[g.node_starts[t] + reached]];
            bool held = false;
            for (const CellRect& rc : leaf.rects) {
              held |= rc.first_begin <= c1 && c1 < rc.first_end && rc.second_begin <= c2 && c2 < rc.second_end;
            }
            EXPECT_TRUE(held) << storage_name(storage) << " seed " << seed << " term " << term << " row " << row;
          }
        }
      }
      // The shape functions reproduce every row's margin.
      e.term_means = e.term_means_on(m.trees(), x);
      double mean_sum = 0.0;
      for (double v : e.term_means) mean_sum += v;
      const auto [intercept, shapes] = shape_functions(m);
      // Intercept is the term means plus the base score, compared exactly.
      EXPECT_EQ(intercept, mean_sum + static_cast<double>(m.base_score[0]));
      ASSERT_EQ(shapes.size(), e.terms.size());
      const auto margins = m.predict(x, model::Iterations::model_default());
      for (std::size_t row = 0; row < rows; ++row) {
        double total = intercept;
        for (const TermShape& s : shapes) {
          std::vector<float> xs;
          for (std::uint32_t f : s.features) xs.push_back(x.get(row, f).value_or(QNAN));
          total += s.value(xs);
        }
        // Margins are float, hence the 1e-5 tolerance.
        EXPECT_NEAR(total, margins.values[row], 1e-5) << "seed " << seed << " row " << row;
      }
    }
  }
}

TEST(EbmGrid, ShapeRefusals) {
  // A default model carries no EBM record.
  BoostedModel plain;
  const struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"shapes of a plain model", error_of([&] { shape_functions(plain); }),
       "incompatible model for `model`: not an EBM: train it with `booster = ebm`"},
      {"term of a plain model", error_of([&] { term_shape(plain, 0); }),
       "incompatible model for `model`: not an EBM: train it with `booster = ebm`"},
      {"term past the end", error_of([] { term_shape(random_ebm(3), 8); }),
       "incompatible model for `term`: the model has 8 terms, got 8"},
      {"two values for a main term", error_of([] {
         const float x[] = {1.0f, 2.0f};
         term_shape(random_ebm(3), 0).cell(x);
       }),
       "dimension mismatch: term feature values (expected 1, got 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(EbmGrid, ShapeCellOfPair) {
  TermShape s;
  s.features = {0, 1};
  // Edges 1 and 2 give 4 cells and codes 3 and 7 give 4, so cell = c1 × 4 + c2; e.g. (5, −1) is 2
  // × 4 + 2 = 10, −1 being an other code.
  s.axes = {TermAxis{TermAxis::Numeric{{1.0f, 2.0f}}}, TermAxis{TermAxis::Categorical{{3, 7}}}};
  s.values.resize(16);
  // values[i] = i, so value(x) must equal the cell index.
  for (std::size_t i = 0; i < 16; ++i) s.values[i] = static_cast<double>(i);
  const struct {
    float a, b;
    std::size_t cell;
  } cases[] = {{0.5f, 7.9f, 1}, {1.0f, 3.0f, 4}, {5.0f, -1.0f, 10}, {QNAN, QNAN, 15}, {2.0f, 5.0f, 10}};
  for (const auto& c : cases) {
    const float x[] = {c.a, c.b};
    EXPECT_EQ(s.cell(x), c.cell) << c.a << "," << c.b;
    EXPECT_EQ(s.value(x), static_cast<double>(c.cell));
  }
}

TEST(EbmStages, Tables) {
  using Stages = std::vector<Stage>;
  // Two main terms, then one pair.
  const std::vector<std::vector<std::uint32_t>> main_and_pair{{0}, {1}, {0, 1}};
  const struct {
    const char* name;
    std::vector<std::vector<std::uint32_t>> terms;
    std::vector<std::uint32_t> tree_terms;
    Stages want;
    std::string error;
  } cases[] = {
      {"both stages", main_and_pair, {0, 1, 0, 1, 2}, Stages{{0, 2, 0, 4, 0, 2}, {2, 3, 4, 5, 1, 1}}, ""},
      {"pair stage without trees", main_and_pair, {0, 1}, Stages{{0, 2, 0, 2, 0, 1}, {2, 3, 2, 2, 1, 0}}, ""},
      {"no trees", main_and_pair, {}, Stages{{0, 2, 0, 0, 0, 0}, {2, 3, 0, 0, 1, 0}}, ""},
      {"half a round",
       main_and_pair,
       {0, 1, 0},
       {},
       "a Boulevard EBM stage must hold whole rounds of its 2 terms in term order"},
      {"out of order",
       main_and_pair,
       {1, 0},
       {},
       "a Boulevard EBM stage must hold whole rounds of its 2 terms in term order"},
      {"main tree after the pairs",
       main_and_pair,
       {0, 1, 2, 0, 1},
       {},
       "a Boulevard EBM's trees must be its main stage, then its pair stage"},
      {"main after pair", {{0, 1}, {2}}, {}, {}, "a Boulevard EBM lists its main terms before its pairs"},
      {"pairs only", {{0, 1}, {1, 2}}, {0, 1, 0, 1}, Stages{{0, 2, 0, 4, 1, 2}}, ""},
      {"mains only", {{0}, {1}, {2}}, {0, 1, 2}, Stages{{0, 3, 0, 3, 0, 1}}, ""},
      {"empty record", {}, {}, Stages{}, ""},
      {"trees without terms", {}, {0}, {}, "a Boulevard EBM's trees must be its main stage, then its pair stage"},
      {"one pair round broken",
       {{0}, {0, 1}, {1, 2}},
       {0, 0, 1, 2, 1},
       {},
       "a Boulevard EBM stage must hold whole rounds of its 2 terms in term order"},
  };
  // Each expected stage reads as a term range, a tree range, 0 for mains or 1 for pairs, and a
  // round count; trees 0, 1, 0, 1, 2 give mains on trees 0–4 in 2 rounds and the pair on tree 4 in
  // 1.
  for (const auto& c : cases) {
    EbmInfo e;
    e.terms = c.terms;
    e.tree_terms = c.tree_terms;
    if (c.error.empty()) {
      EXPECT_EQ(e.stages(), c.want) << c.name;
    } else {
      // Every stage refusal carries the same model format prefix.
      EXPECT_EQ(error_of([&] { e.stages(); }), "model format error: invalid EBM record: " + c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmarind::ebm

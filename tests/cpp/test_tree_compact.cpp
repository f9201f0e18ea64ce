// The compact forest: order keys, the encoding of each node kind, the table
// form of symmetric trees, the encoding limits, and agreement with the
// tree's own walk on random trees and rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "data/dmatrix.h"
#include "error/invariant.h"
#include "rng/rng.h"
#include "tree/compact.h"
#include "tree/regtree.h"

namespace velmarind::tree {
namespace {

constexpr float QNAN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

NodeSplit numeric(std::uint32_t f, float t, bool default_left) {
  return NodeSplit{f, default_left, SplitRule{SplitRule::Threshold{t}}};
}
NodeSplit categorical(std::uint32_t f, std::vector<std::uint32_t> left, bool default_left) {
  return NodeSplit{f, default_left, SplitRule{SplitRule::Categories{std::move(left)}}};
}

// A forest of one tree.
CompactForest single(const RegTree& t) { return CompactForest::build(std::span<const RegTree>(&t, 1)); }

// A one-split tree whose leaves hold values 1 (left) and 2 (right).
RegTree stump(const NodeSplit& s) {
  RegTree t = RegTree::with_root(0.0f, 1.0f);
  t.expand(0, s, 1.0f, 1.0f, 2.0f, 1.0f);
  return t;
}

// The tree leaf value reached by `v` in a stump, through the compact walk.
float compact_route(const CompactForest& f, std::optional<float> v) {
  return f.leaf_value(f.leaf_position(0, [&](std::uint32_t) { return v; }));
}

TEST(TreeCompact, OrderKeys) {
  // Keys order floats as the floats themselves; both zeros share a key;
  // every NaN has key 0, below every number.
  const float ordered[] = {-INF, -std::numeric_limits<float>::max(), -1.0f, -1e-45f, 0.0f, 1e-45f,
                           1.0f, std::numeric_limits<float>::max(),  INF};
  for (std::size_t i = 1; i < std::size(ordered); ++i) {
    EXPECT_LT(compact::key(ordered[i - 1]), compact::key(ordered[i])) << ordered[i];
  }
  EXPECT_EQ(compact::key(-0.0f), compact::key(0.0f));
  EXPECT_EQ(compact::key(0.0f), 0x80000000u);
  EXPECT_EQ(compact::key(QNAN), 0u);
  EXPECT_EQ(compact::key(-QNAN), 0u);
  EXPECT_EQ(compact::key_bits(0x7F800001u), 0u);
  EXPECT_EQ(compact::key(INF), compact::LEAF_KEY);
  EXPECT_GT(compact::key(-INF), 0u);
}

TEST(TreeCompact, NumericSplitEncoding) {
  const float below_one = std::nextafter(1.0f, 0.0f);  // 0.99999994
  const float tiny_negative = -std::numeric_limits<float>::denorm_min();
  const struct {
    float threshold;
    bool default_left;
    std::uint32_t slot;
    std::uint32_t key;
    std::vector<std::pair<std::optional<float>, float>> routes;  // value, leaf reached
  } cases[] = {
      {1.0f,
       true,
       3 * 32,
       compact::key(below_one),
       {{below_one, 1}, {1.0f, 2}, {2.0f, 2}, {std::nullopt, 1}, {QNAN, 1}, {-INF, 1}, {INF, 2}}},
      {1.0f,
       false,
       3 * 32 + 16,
       compact::key(-1.0f),
       {{0.5f, 1}, {1.0f, 2}, {std::nullopt, 2}, {QNAN, 2}, {-INF, 1}}},
      {0.0f,
       true,
       3 * 32,
       compact::key_bits(0x80000001u),
       {{-0.0f, 2}, {0.0f, 2}, {tiny_negative, 1}, {std::nullopt, 1}}},
      {-0.0f, true, 3 * 32, compact::key_bits(0x80000001u), {{-0.0f, 2}, {0.0f, 2}, {tiny_negative, 1}}},
      {0.0f, false, 3 * 32 + 16, compact::key(0.0f), {{-0.0f, 2}, {0.0f, 2}, {tiny_negative, 1}}},
      {-0.0f, false, 3 * 32 + 16, compact::key(0.0f), {{-0.0f, 2}, {tiny_negative, 1}}},
      {-2.5f,
       true,
       3 * 32,
       compact::key(std::nextafter(-2.5f, -INF)),
       {{std::nextafter(-2.5f, -INF), 1}, {-2.5f, 2}}},
      // The threshold of a missing-only split: every present value right.
      {-std::numeric_limits<float>::max(),
       true,
       3 * 32,
       compact::key(-INF),
       {{-std::numeric_limits<float>::max(), 2}, {std::nullopt, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threshold) + (c.default_left ? " left" : " right"));
    const RegTree t = stump(numeric(3, c.threshold, c.default_left));
    const CompactForest f = single(t);
    ASSERT_EQ(f.nodes.size(), 3u);
    EXPECT_EQ(f.nodes[0].slot, c.slot);
    EXPECT_EQ(f.nodes[0].key, c.key);
    EXPECT_EQ(f.nodes[0].aux, 0u);
    EXPECT_EQ(f.nodes[0].left, 1u);
    // The first child is the default one.
    EXPECT_EQ(f.node_ids[1], c.default_left ? 1u : 2u);
    for (const auto& [v, leaf] : c.routes) {
      EXPECT_EQ(compact_route(f, v), leaf) << (v ? std::to_string(*v) : "missing");
      // The tree's own routing agrees wherever the value is not a NaN.
      if (!v || !std::isnan(*v)) {
        EXPECT_EQ(RegTree::goes_left(t.categories, t.nodes[0], v) ? 1.0f : 2.0f, leaf);
      }
    }
  }
}

TEST(TreeCompact, CategoricalSplitEncoding) {
  // Two trees: the second one's category range is shifted by the first
  // one's category count.
  std::vector<RegTree> trees(2);
  trees[0].expand(0, categorical(1, {4, 2}, false), 1.0f, 1.0f, 2.0f, 1.0f);
  trees[1].expand(0, categorical(2, {0, 7, 3}, true), 1.0f, 1.0f, 2.0f, 1.0f);
  const CompactForest f = CompactForest::build(trees);
  ASSERT_EQ(f.categories, (std::vector<std::uint32_t>{4, 2, 0, 7, 3}));
  ASSERT_EQ(f.trees.size(), 2u);
  const CNode& a = f.nodes[f.trees[0].root];
  EXPECT_EQ(a, (CNode{1 * 32, 0, 1, 2 * 4 + 1}));
  const CNode& b = f.nodes[f.trees[1].root];
  EXPECT_EQ(b, (CNode{2 * 32, 2, 4, 5 * 4 + 2 + 1}));
  EXPECT_TRUE(f.trees[0].has_categorical);
  EXPECT_EQ(f.trees[1].max_feature, 2u);
  // The first child of a categorical split is its left child.
  EXPECT_EQ(f.node_ids[1], 1u);
  EXPECT_EQ(f.node_ids[4], 1u);

  const struct {
    std::size_t tree;
    std::optional<float> value;
    float leaf;
  } routes[] = {
      {0, 4.0f, 1},
      {0, 2.9f, 1},
      {0, 3.0f, 2},
      {0, std::nullopt, 2},
      {0, QNAN, 2},
      // A present value of -0.5 is category 0.
      {1, -0.5f, 1},
      {1, 0.0f, 1},
      {1, 5.0e9f, 2},
      {1, std::nullopt, 1},
      {1, QNAN, 1},
      {1, 1.0f, 2},
  };
  for (const auto& r : routes) {
    const std::uint32_t pos = f.leaf_position(r.tree, [&](std::uint32_t) { return r.value; });
    EXPECT_EQ(f.leaf_value(pos), r.leaf) << r.tree << " " << (r.value ? std::to_string(*r.value) : "missing");
    if (!r.value || !std::isnan(*r.value)) {
      const RegTree& t = trees[r.tree];
      EXPECT_EQ(RegTree::goes_left(t.categories, t.nodes[0], r.value) ? 1.0f : 2.0f, r.leaf);
    }
  }
}

TEST(TreeCompact, CategoryOfKey) {
  // The category read from a value's key is the category of the value,
  // across the truncation, saturation and sign edges.
  const float values[] = {0.0f,
                          -0.0f,
                          1e-45f,
                          0.5f,
                          0.99999994f,
                          1.0f,
                          1.5f,
                          2.9f,
                          7.0f,
                          8388607.5f,
                          8388608.0f,
                          16777216.0f,
                          1e9f,
                          2147483648.0f,
                          4294967040.0f,
                          4294967296.0f,
                          5e9f,
                          1e30f,
                          INF,
                          -1e-45f,
                          -0.5f,
                          -3.0f,
                          -1e30f,
                          -INF,
                          std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::min()};
  for (float v : values) {
    EXPECT_EQ(compact::category_of_key(compact::key(v)), category_of(v)) << v;
  }
  // Every 4093rd key of a value, the whole range through.
  for (std::uint64_t k = 1; k <= 0xFFFFFFFFu; k += 4093) {
    const auto key = static_cast<std::uint32_t>(k);
    const std::uint32_t bits = (key & 0x80000000u) != 0 ? (key & 0x7FFFFFFFu) : ~key;
    const float v = std::bit_cast<float>(bits);
    if (std::isnan(v) || compact::key(v) != key) continue;
    ASSERT_EQ(compact::category_of_key(key), category_of(v)) << v;
  }
}

TEST(TreeCompact, CategoryBitsets) {
  // Small sets become bitsets (bit `bits` clear); a set whose largest
  // category would need a bitset far larger than its list stays a search;
  // an empty set is a bitset of no bits.
  std::vector<RegTree> trees(1);
  RegTree& t = trees[0];
  const auto [l, r] = t.expand(0, categorical(0, {5, 64, 3}, true), 0, 1, 0, 1);
  const auto [ll, lr] = t.expand(l, categorical(1, {100000}, false), 0, 1, 0, 1);
  t.expand(r, categorical(0, {}, false), 0, 1, 0, 1);
  t.expand(ll, numeric(2, 1.0f, true), 0, 1, 0, 1);
  (void)lr;
  const CompactForest f = CompactForest::build(trees);
  ASSERT_EQ(f.category_bits.size(), f.nodes.size());
  ASSERT_FALSE(f.category_words.empty());
  EXPECT_EQ(f.category_words[0], 0u);
  std::size_t bitsets = 0, searches = 0;
  for (std::uint32_t p = 0; p < f.nodes.size(); ++p) {
    const CNode& n = f.nodes[p];
    const CategoryBits b = f.category_bits[p];
    const bool split = (n.aux & compact::AUX_CATEGORICAL) != 0 && n.left != p;
    if (!split) {
      EXPECT_EQ(b, (CategoryBits{0, 0})) << p;
      continue;
    }
    const std::span<const std::uint32_t> set(f.categories.data() + n.key, (n.aux >> 2) - n.key);
    if (b.bits == CategoryBits::SEARCH) {
      ++searches;
      EXPECT_EQ(std::vector<std::uint32_t>(set.begin(), set.end()), std::vector<std::uint32_t>{100000});
    } else {
      ++bitsets;
      EXPECT_EQ(b.bits, set.empty() ? 0u : 65u);
      EXPECT_EQ((f.category_words[b.word + b.bits / 64] >> (b.bits % 64)) & 1u, 0u);
    }
    // Membership agrees with the list for categories around the set's.
    for (std::uint32_t c : {0u, 3u, 4u, 5u, 63u, 64u, 65u, 127u, 128u, 99999u, 100000u, 100001u, 0xFFFFFFFFu}) {
      EXPECT_EQ(f.in_categories(p, n, c), std::find(set.begin(), set.end(), c) != set.end()) << p << " " << c;
    }
  }
  EXPECT_EQ(bitsets, 2u);
  EXPECT_EQ(searches, 1u);
  // The branch-free step agrees with the plain step at every position.
  static const float VALUES[] = {QNAN, -1.0f, 0.0f, 0.5f, 3.0f, 5.9f, 64.0f, 100000.5f, 5e9f, 2.0f};
  for (std::uint32_t p = 0; p < f.nodes.size(); ++p) {
    const CNode& n = f.nodes[p];
    for (float v : VALUES) {
      const float x = (n.slot & compact::SLOT_NEGATED) != 0 ? 0.0f - v : v;
      EXPECT_EQ(f.next_mixed(p, n, compact::key(x)), f.next(p, n, compact::key(x))) << p << " " << v;
    }
  }
}

TEST(TreeCompact, SingleLeafTree) {
  const RegTree t = RegTree::with_root(-0.25f, 3.0f);
  const CompactForest f = single(t);
  ASSERT_EQ(f.nodes.size(), 1u);
  EXPECT_EQ(f.nodes[0], (CNode{0, compact::LEAF_KEY, 0, std::bit_cast<std::uint32_t>(-0.25f)}));
  EXPECT_EQ(f.trees[0], (TreeMeta{0, 0, 0, false}));
  EXPECT_FALSE(f.symmetric[0].has_value());
  EXPECT_EQ(f.leaf_position(0, [](std::uint32_t) -> std::optional<float> { return 1.0f; }), 0u);
}

TEST(TreeCompact, BreadthFirstLayoutWithVectorLeaves) {
  // Root splits on column 0 with the missing value right, so its right
  // child comes first; the right child splits again.
  RegTree t = RegTree::with_root(0.0f, 1.0f, 2);
  t.expand(0, numeric(0, 1.0f, false), 0.0f, 1.0f, 0.0f, 1.0f);  // nodes 1, 2
  t.expand(2, numeric(5, 3.0f, true), 0.0f, 1.0f, 0.0f, 1.0f);   // nodes 3, 4
  for (std::size_t i = 0; i < t.leaf_vectors.size(); ++i) t.leaf_vectors[i] = static_cast<float>(i);
  const CompactForest f = single(t);
  EXPECT_EQ(f.node_ids, (std::vector<std::uint32_t>{0, 2, 1, 3, 4}));
  EXPECT_EQ(f.nodes[0].left, 1u);
  EXPECT_EQ(f.nodes[1].left, 3u);
  // Leaves in position order: node 1 (position 2), then nodes 3 and 4.
  EXPECT_EQ(f.nodes[2].aux, 0u);
  EXPECT_EQ(f.nodes[3].aux, 2u);
  EXPECT_EQ(f.nodes[4].aux, 4u);
  EXPECT_EQ(f.leaf_vectors, (std::vector<float>{2, 3, 6, 7, 8, 9}));
  EXPECT_EQ(f.trees[0], (TreeMeta{0, 2, 5, false}));
  for (std::uint32_t p = 2; p < 5; ++p) EXPECT_EQ(f.nodes[p].left, p);
}

// A tree whose level d splits every node on (level_features[d], 1.0 + d)
// with the missing value left, except the nodes `pruned` names (by level
// and index within the level), which stay leaves.
RegTree oblivious(const std::vector<std::uint32_t>& level_features,
                  const std::vector<std::pair<std::size_t, std::size_t>>& pruned = {}) {
  RegTree t = RegTree::with_root(0.0f, 1.0f);
  std::vector<std::size_t> level{0};
  for (std::size_t d = 0; d < level_features.size(); ++d) {
    std::vector<std::size_t> next;
    for (std::size_t i = 0; i < level.size(); ++i) {
      if (std::find(pruned.begin(), pruned.end(), std::pair{d, i}) != pruned.end()) continue;
      const auto [l, r] = t.expand(level[i], numeric(level_features[d], 1.0f + static_cast<float>(d), true), 0.0f,
                                   1.0f, 0.0f, 1.0f);
      next.push_back(l);
      next.push_back(r);
    }
    level = std::move(next);
  }
  for (std::size_t i = 0; i < t.nodes.size(); ++i) t.nodes[i].leaf_value = static_cast<float>(i);
  return t;
}

// A chain: one split per level, always continuing at the right child.
RegTree chain(std::size_t levels) {
  RegTree t = RegTree::with_root(0.0f, 1.0f);
  std::size_t at = 0;
  for (std::size_t d = 0; d < levels; ++d) at = t.expand(at, numeric(0, 1.0f, true), 0, 1, 0, 1).second;
  return t;
}

TEST(TreeCompact, SymmetricForm) {
  RegTree mixed_default = oblivious({0, 1});
  mixed_default.nodes[2].default_left = false;  // same column, other direction
  RegTree with_categorical = oblivious({0});
  with_categorical.expand(1, categorical(1, {1}, true), 0, 1, 0, 1);
  with_categorical.expand(2, categorical(1, {1}, true), 0, 1, 0, 1);
  const struct {
    const char* name;
    RegTree tree;
    std::optional<std::size_t> levels;
  } cases[] = {
      {"three full levels", oblivious({0, 1, 2}), 3},
      {"one level", oblivious({0}), std::nullopt},
      {"five-level chain", chain(5), std::nullopt},
      {"full five levels", oblivious({0, 1, 2, 0, 1}), 5},
      // 2 levels with 3 leaves: 3 * 4 >= 4.
      {"pruned", oblivious({0, 1}, {{1, 0}}), 2},
      {"different directions", mixed_default, std::nullopt},
      {"categorical", with_categorical, std::nullopt},
      {"sixteen levels", chain(16), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CompactForest f = single(c.tree);
    ASSERT_EQ(f.symmetric[0].has_value(), c.levels.has_value());
    if (!c.levels) continue;
    const SymmetricTree& s = *f.symmetric[0];
    ASSERT_EQ(s.levels.size(), *c.levels);
    ASSERT_EQ(s.leaf_positions.size(), std::size_t{1} << *c.levels);
    // Every pattern leads to the leaf the walk reaches with the matching
    // level outcomes.
    for (std::size_t i = 0; i < s.leaf_positions.size(); ++i) {
      std::vector<float> row(3);
      for (std::size_t j = 0; j < s.levels.size(); ++j) {
        const bool greater = (i >> (s.levels.size() - 1 - j)) & 1;
        row[s.levels[j].slot / 32] = greater ? 10.0f : -10.0f;
      }
      EXPECT_EQ(std::bit_cast<std::uint32_t>(s.leaf_values[i]), f.nodes[s.leaf_positions[i]].aux);
      if (s.levels.size() > 3) continue;  // repeated columns: not every pattern is a row
      const std::uint32_t pos = f.leaf_position_dense(0, row);
      EXPECT_EQ(s.leaf_positions[s.pattern([&](std::uint32_t col) -> std::optional<float> { return row[col]; })],
                pos);
      EXPECT_EQ(s.leaf_positions[i], pos);
    }
  }
  // In the pruned tree, the leaf left at level 1 fills both of its patterns.
  const CompactForest f = single(oblivious({0, 1}, {{1, 0}}));
  EXPECT_EQ(f.symmetric[0]->leaf_positions[0], f.symmetric[0]->leaf_positions[1]);
  EXPECT_NE(f.symmetric[0]->leaf_positions[2], f.symmetric[0]->leaf_positions[3]);
}

TEST(TreeCompact, EncodingLimits) {
  // The build's refusal, which encoding_failure names beforehand.
  const auto failure = [](const RegTree& t) -> std::string {
    const std::optional<std::string> expected = CompactForest::encoding_failure(std::span<const RegTree>(&t, 1));
    try {
      single(t);
    } catch (const InvariantError& e) {
      EXPECT_TRUE(expected && std::string(e.what()).rfind(*expected, 0) == 0) << e.what();
      return e.what();
    }
    EXPECT_EQ(expected, std::nullopt);
    return "<built>";
  };
  EXPECT_EQ(failure(stump(numeric((1u << 27) - 1, 1.0f, true))), "<built>");
  EXPECT_EQ(failure(stump(numeric(1u << 27, 1.0f, true)))
                .rfind("feature index 134217728 does not fit the compact split encoding", 0),
            0u);
  RegTree wide = stump(categorical(0, {1}, true));
  wide.nodes[0].cat_end = (1u << 30) - 1;
  EXPECT_EQ(failure(wide), "<built>");
  // Its range lies outside the categories: the split keeps the list search,
  // which refuses it when a walk reaches it, by either step.
  const CompactForest outside = single(wide);
  EXPECT_EQ(outside.category_bits[0].bits, CategoryBits::SEARCH);
  EXPECT_THROW(outside.next(0, outside.nodes[0], compact::key(1.0f)), InvariantError);
  EXPECT_THROW(outside.next_mixed(0, outside.nodes[0], compact::key(1.0f)), InvariantError);
  wide.nodes[0].cat_end = 1u << 30;
  EXPECT_EQ(failure(wide).rfind("categorical set range does not fit the compact encoding", 0), 0u);
}

// A random tree over `n_features` columns of which the first `n_cat` are
// categorical; thresholds and categories come from small sets so that
// equal values occur. Each leaf's value is its node id.
RegTree random_tree(rng::Rng& r, std::size_t n_features, std::size_t n_cat, std::size_t splits) {
  static const float THRESHOLDS[] = {-1.0f, -0.0f, 0.0f, 0.5f, 1.0f, 2.0f};
  RegTree t = RegTree::with_root(0.0f, 1.0f);
  std::vector<std::size_t> leaves{0};
  for (std::size_t k = 0; k < splits; ++k) {
    const std::size_t i = static_cast<std::size_t>(r.below(leaves.size()));
    const std::size_t node = leaves[i];
    const auto f = static_cast<std::uint32_t>(r.below(n_features));
    const bool dl = r.below(2) == 1;
    const NodeSplit s = [&] {
      if (f >= n_cat) return numeric(f, THRESHOLDS[r.below(std::size(THRESHOLDS))], dl);
      std::vector<std::uint32_t> cats;
      const std::size_t n = 1 + static_cast<std::size_t>(r.below(20));
      for (std::size_t c = 0; c < n; ++c) cats.push_back(static_cast<std::uint32_t>(r.below(6)));
      return categorical(f, std::move(cats), dl);
    }();
    const auto [l, rt] = t.expand(node, s, 0, 1, 0, 1);
    leaves[i] = l;
    leaves.push_back(rt);
  }
  for (std::size_t i = 0; i < t.nodes.size(); ++i) t.nodes[i].leaf_value = static_cast<float>(i);
  return t;
}

TEST(TreeCompact, AgreesWithTheTreeWalkOnRandomRows) {
  static const float VALUES[] = {-1.0f, -0.5f, -0.0f, 0.0f, 0.3f, 0.5f, 1.0f, 1.9f, 2.0f, 3.0f, 5.0f, QNAN};
  constexpr std::size_t FEATURES = 6;
  constexpr std::size_t ROWS = 400;
  rng::Rng r(42);
  std::vector<RegTree> trees;
  for (std::size_t k = 0; k < 30; ++k) trees.push_back(random_tree(r, FEATURES, 2, r.below(40)));
  trees.push_back(oblivious({2, 3, 4}));
  trees.push_back(oblivious({5, 2, 3, 4}, {{2, 1}, {3, 0}}));
  const CompactForest f = CompactForest::build(trees);

  std::vector<float> dense(ROWS * FEATURES);
  for (float& v : dense) v = VALUES[r.below(std::size(VALUES))];
  // The same cells as CSR, NaN cells left out.
  std::vector<std::size_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t row = 0; row < ROWS; ++row) {
    for (std::size_t c = 0; c < FEATURES; ++c) {
      if (std::isnan(dense[row * FEATURES + c])) continue;
      indices.push_back(static_cast<std::uint32_t>(c));
      values.push_back(dense[row * FEATURES + c]);
    }
    indptr.push_back(indices.size());
  }
  const data::DMatrix csr = data::DMatrix::from_csr(indptr, indices, values, FEATURES);

  std::size_t symmetric = 0;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    if (f.symmetric[t]) ++symmetric;
    for (std::size_t row = 0; row < ROWS; ++row) {
      const std::span<const float> x(dense.data() + row * FEATURES, FEATURES);
      const float expected = trees[t].predict_dense(x);
      const std::uint32_t pos = f.leaf_position_dense(t, x);
      ASSERT_EQ(static_cast<float>(f.node_ids[pos]), expected) << "tree " << t << " row " << row;
      ASSERT_EQ(f.leaf_value(pos), expected);
      ASSERT_EQ(f.leaf_position_row(t, csr, row), pos);
      ASSERT_EQ(trees[t].predict_row(csr, row), expected);
      if (f.symmetric[t]) {
        const auto& s = *f.symmetric[t];
        const std::size_t p = s.pattern([&](std::uint32_t c) -> std::optional<float> {
          if (std::isnan(x[c])) return std::nullopt;
          return x[c];
        });
        ASSERT_EQ(s.leaf_positions[p], pos);
        ASSERT_EQ(s.leaf_values[p], expected);
      }
    }
  }
  EXPECT_GE(symmetric, 2u);
}

}  // namespace
}  // namespace velmarind::tree

// Trees as XGBoost tree objects: the per-node arrays written for scalar,
// categorical and vector-leaf trees, and the checks of reading.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "model/xgboost/tree.h"
#include "test_model_xgboost_support.h"

namespace velmarind::model::xgboost {
namespace {

using testing::error_of;
using testing::ints;
using ::velmarind::tree::Node;
using ::velmarind::tree::NodeSplit;
using ::velmarind::tree::RegTree;
using ::velmarind::tree::SplitRule;

// The smallest positive subnormal float (bit pattern 1). The vector-leaf tests expect it in
// `split_conditions` for leaves, and for a categorical split whose threshold is unused.
const float TINY = std::bit_cast<float>(std::uint32_t{1});

// Writes one member of a tree object as compact JSON text, so that whole columns can be compared
// as strings. It dereferences `find` directly, so the key must exist.
std::string member(const json::Value& tree, const char* key) { return json::write(*tree.find(key)); }

TEST(ModelXgboostTree, OneLeafTree) {
  // The root is a single leaf. The expected document shows the first argument as its value
  // (`base_weights` 0.25) and the second as its hessian (`sum_hessian` 3.0).
  const RegTree t = RegTree::with_root(0.25f, 3.0f);
  // The first argument is written as `id` and the third as `num_feature`. A lone leaf writes -1
  // for both children, its leaf value as its split condition, `default_left` 1, and 2147483647
  // (the int32 maximum) as the root's parent.
  const json::Value v = tree::tree_to_json(7, t, 5);
  EXPECT_EQ(json::write(v),
            R"({"base_weights":[0.25],"categories":[],"categories_nodes":[],"categories_segments":[],)"
            R"("categories_sizes":[],"default_left":[1],"id":7,"left_children":[-1],"loss_changes":[0.0],)"
            R"("parents":[2147483647],"right_children":[-1],"split_conditions":[0.25],"split_indices":[0],)"
            R"("split_type":[0],"sum_hessian":[3.0],"tree_param":{"num_deleted":"0","num_feature":"5",)"
            R"("num_nodes":"1","size_leaf_vector":"0"}})");
  // Reading with one output must give back an equal tree, so nothing in the written columns is
  // lost for a scalar leaf.
  EXPECT_EQ(tree::tree_from_json(v, 1), t);
}

RegTree categorical_stump() {
  RegTree t = RegTree::with_root(0.0f, 4.0f);
  // Splits on feature 3 with category list {2, 5}. The left leaf is -1.5 with hessian 1.0 and the
  // right leaf is 2.5 with hessian 3.0. The later `sum_hessian` check [4.0,3.0,1.0] shows the
  // right leaf written first.
  t.expand(0, NodeSplit{3, true, SplitRule{SplitRule::Categories{{2, 5}}}}, -1.5f, 1.0f, 2.5f, 3.0f);
  // A known gain and a zeroed root value make the root's own columns deterministic for the round
  // trip.
  t.nodes[0].split_gain = 0.75f;
  t.nodes[0].leaf_value = 0.0f;
  return t;
}

TEST(ModelXgboostTree, CategoricalNodeSwapsItsChildren) {
  const RegTree t = categorical_stump();
  ASSERT_TRUE(t.nodes[0].is_categorical);
  ASSERT_EQ(t.nodes[0].left, 1);
  const json::Value v = tree::tree_to_json(0, t, 4);
  // The document's left child is our right child (2.5), written first.
  EXPECT_EQ(member(v, "left_children"), "[1,-1,-1]");
  EXPECT_EQ(member(v, "right_children"), "[2,-1,-1]");
  // Only the part after the first comma is compared, so the root's condition is not pinned. The
  // children's conditions are their leaf values, in document order: our right leaf 2.5, then our
  // left leaf -1.5.
  EXPECT_EQ(member(v, "split_conditions").substr(member(v, "split_conditions").find(',')), ",2.5,-1.5]");
  EXPECT_EQ(member(v, "sum_hessian"), "[4.0,3.0,1.0]");
  // The split's `true` flag comes out as 0 for the root here, because the two children trade
  // places in the document.
  EXPECT_EQ(member(v, "default_left"), "[0,1,1]");
  EXPECT_EQ(member(v, "split_type"), "[1,0,0]");
  EXPECT_EQ(member(v, "categories"), "[2,5]");
  EXPECT_EQ(member(v, "categories_nodes"), "[0]");
  // One segment for node 0 starts at offset 0 of `categories`, and its size 2 covers both 2 and 5.
  EXPECT_EQ(member(v, "categories_segments"), "[0]");
  EXPECT_EQ(member(v, "categories_sizes"), "[2]");
  // Both children name document node 0 as their parent; the root keeps the int32 maximum.
  EXPECT_EQ(member(v, "parents"), "[2147483647,0,0]");
  // Read back in the document's numbering: the category list's child is
  // node 2.
  RegTree renumbered = t;
  // The reader keeps the document's numbering. The expected tree therefore needs both the two
  // leaves and the root's child links swapped; swapping only one would break equality.
  std::swap(renumbered.nodes[1], renumbered.nodes[2]);
  std::swap(renumbered.nodes[0].left, renumbered.nodes[0].right);
  EXPECT_EQ(tree::tree_from_json(v, 1), renumbered);
}

TEST(ModelXgboostTree, VectorLeaves) {
  // The third argument gives each node a leaf vector of width 3. `leaf_vectors` holds width values
  // per node, so node k's vector starts at 3k.
  RegTree t = RegTree::with_root(0.0f, 2.0f, 3);
  t.expand(0, NodeSplit{1, false, SplitRule{SplitRule::Threshold{0.5f}}}, 0.0f, 1.0f, 0.0f, 1.0f);
  const std::vector<float> leaves{1, 2, 3, -4, -5, -6};
  // Places [1,2,3] at node 1 and [-4,-5,-6] at node 2, which are offsets 3 and 6; the root's three
  // values stay 0.
  std::copy(leaves.begin(), leaves.end(), t.leaf_vectors.begin() + 3);
  const json::Value v = tree::tree_to_json(0, t, 2);
  // In a vector tree a leaf's `right_children` entry holds its leaf index into `leaf_weights`:
  // node 1 gets 0 and node 2 gets 1. The split keeps its real child 2.
  EXPECT_EQ(member(v, "right_children"), "[2,0,1]");
  EXPECT_EQ(member(v, "leaf_weights"), "[1.0,2.0,3.0,-4.0,-5.0,-6.0]");
  // `base_weights` lists all nodes' vectors (3 nodes × 3 values), while `leaf_weights` lists only
  // the leaves' vectors.
  EXPECT_EQ(member(v, "base_weights"), "[0.0,0.0,0.0,1.0,2.0,3.0,-4.0,-5.0,-6.0]");
  // The root's parent is -1 here, unlike the int32 maximum written for scalar trees.
  EXPECT_EQ(member(v, "parents"), "[-1,0,0]");
  EXPECT_EQ(member(v, "default_left"), "[0,0,0]");
  const std::vector<float> conditions = testing::float_values(*v.find("split_conditions"));
  // The split keeps its threshold 0.5, while both leaves write TINY rather than a leaf value.
  EXPECT_EQ(conditions, (std::vector<float>{0.5f, TINY, TINY}));
  EXPECT_EQ(v.find("tree_param")->find("size_leaf_vector")->as_string(), "3");
  // Reading needs the model's output count, here 3, to accept `size_leaf_vector` 3.
  EXPECT_EQ(tree::tree_from_json(v, 3), t);

  // Leaf vectors are found through the leaf index, wherever they sit.
  json::Value swapped = v;
  // Swapping the two leaf indices makes node 1 read the second vector from `leaf_weights`, so the
  // vectors are located by index and not by node position.
  testing::at(swapped, {"right_children"}) = ints({2, 1, 0});
  const RegTree read = tree::tree_from_json(swapped, 3);
  EXPECT_EQ(std::vector<float>(read.leaf_vectors.begin() + 3, read.leaf_vectors.end()),
            (std::vector<float>{-4, -5, -6, 1, 2, 3}));
}

TEST(ModelXgboostTree, CategoricalNodeOfVectorTree) {
  // The leaf vectors have width 2; the single category list is {1} on feature 0.
  RegTree t = RegTree::with_root(0.0f, 2.0f, 2);
  t.expand(0, NodeSplit{0, false, SplitRule{SplitRule::Categories{{1}}}}, 0.0f, 1.0f, 0.0f, 1.0f);
  // The reader is expected to store TINY as the categorical node's condition. Setting it here lets
  // the read-back tree compare equal.
  t.nodes[0].split_cond = TINY;  // what a vector tree keeps there
  // With width 2, the root holds [0,0], node 1 holds [1,2] and node 2 holds [3,4].
  t.leaf_vectors = {0, 0, 1, 2, 3, 4};
  const json::Value v = tree::tree_to_json(0, t, 2);
  EXPECT_EQ(member(v, "categories"), "[1]");
  EXPECT_EQ(member(v, "left_children"), "[1,-1,-1]");
  // Because of the categorical swap, document node 1 is our node 2. It gets leaf index 0, so
  // `leaf_weights` begins with our node 2's [3,4].
  EXPECT_EQ(member(v, "right_children"), "[2,0,1]");
  EXPECT_EQ(member(v, "leaf_weights"), "[3.0,4.0,1.0,2.0]");
  // The split's `false` flag becomes `default_left` 1 at the root once its children are swapped.
  EXPECT_EQ(member(v, "default_left"), "[1,0,0]");
  RegTree renumbered = t;
  std::swap(renumbered.nodes[1], renumbered.nodes[2]);
  std::swap(renumbered.nodes[0].left, renumbered.nodes[0].right);
  // After renumbering, node 1 holds the vector that was node 2's ([3,4]) and node 2 holds [1,2].
  renumbered.leaf_vectors = {0, 0, 3, 4, 1, 2};
  EXPECT_EQ(tree::tree_from_json(v, 2), renumbered);
}

// A tree whose children are not numbered in XGBoost's way: node 0 sends
// categories {1, 3} to node 4 and the rest to node 1; node 2 sends category
// 2 to node 6 and the rest to node 5; node 1 and 4 list their right child
// first.
RegTree scrambled_tree() {
  RegTree t;
  // Builds a split node. `split_cond` keeps its default unless it is set afterwards, as for nodes
  // 1 and 4.
  const auto split = [](std::uint32_t feature, std::int32_t left, std::int32_t right, bool default_left) {
    Node n;
    n.split_feature = feature;
    n.left = left;
    n.right = right;
    n.default_left = default_left;
    return n;
  };
  // `sum_hess` is the leaf value plus 10, so each leaf can be recognised in the written
  // `sum_hessian` column after renumbering; for example, leaf(1) gives 11.
  const auto leaf = [](float value) {
    Node n;
    n.leaf_value = value;
    n.sum_hess = value + 10.0f;
    return n;
  };
  // Nodes 0 and 2 are categorical, and both list their category child as `left`. Nodes 1 and 4
  // list the higher-numbered child as `left` (3 before 2, 8 before 7).
  t.nodes = {split(0, 4, 1, false),
             split(1, 3, 2, true),
             split(0, 6, 5, true),
             leaf(1),
             split(1, 8, 7, false),
             leaf(2),
             leaf(3),
             leaf(4),
             leaf(5)};
  t.nodes[0].is_categorical = true;
  // Node 0 uses categories [0, 2), which is {1, 3}, because `cat_begin` stays at its default of 0.
  t.nodes[0].cat_end = 2;
  t.nodes[1].split_cond = 0.5f;
  t.nodes[2].is_categorical = true;
  // Node 2 uses categories [2, 3), which is {2}.
  t.nodes[2].cat_begin = 2;
  t.nodes[2].cat_end = 3;
  t.nodes[4].split_cond = -1.0f;
  t.categories = {1, 3, 2};
  return t;
}

std::vector<std::int64_t> integers(const json::Value& tree, const char* key) {
  // Reads a numeric array as int64 by truncating each number's double value. The key must be
  // present and hold an array.
  std::vector<std::int64_t> out;
  for (const json::Value& v : tree.find(key)->as_array())
    out.push_back(static_cast<std::int64_t>(v.number_as_f64()));
  return out;
}

// The leaf a dense row reaches in a tree object, walked by XGBoost's
// conventions: a category in the node's list goes to the right child.
std::size_t document_leaf(const json::Value& tree, const std::vector<float>& row) {
  // Loads every column that the walk needs. The category columns may be empty for trees without
  // categorical splits.
  const auto left = integers(tree, "left_children"), right = integers(tree, "right_children");
  const auto feature = integers(tree, "split_indices"), default_left = integers(tree, "default_left");
  const auto type = integers(tree, "split_type"), categories = integers(tree, "categories");
  const auto cat_nodes = integers(tree, "categories_nodes"), starts = integers(tree, "categories_segments");
  const auto sizes = integers(tree, "categories_sizes");
  const std::vector<float> conditions = testing::float_values(*tree.find("split_conditions"));
  std::size_t k = 0;
  // Leaves are the nodes whose left child is -1.
  while (left[k] != -1) {
    const float x = row[static_cast<std::size_t>(feature[k])];
    // A threshold split sends values below the condition to the left; a NaN compares false and is
    // handled by the next branch.
    bool go_left = x < conditions[k];
    if (std::isnan(x)) {
      // A missing value follows `default_left`, whatever the split's type.
      go_left = default_left[k] == 1;
    } else if (type[k] == 1) {
      // Finds which segment belongs to node k; a categorical node is assumed to appear in
      // `categories_nodes`.
      const auto s = static_cast<std::size_t>(std::find(cat_nodes.begin(), cat_nodes.end(), k) - cat_nodes.begin());
      const auto first = categories.begin() + starts[s];
      // The value is truncated to an integer category. A category found in the node's segment goes
      // right, and one not found goes left; for example, category 3 at a node listing {1, 3} goes
      // right.
      go_left = std::find(first, first + sizes[s], static_cast<std::int64_t>(x)) == first + sizes[s];
    }
    k = static_cast<std::size_t>(go_left ? left[k] : right[k]);
  }
  return k;
}

std::size_t our_leaf(const RegTree& t, const std::vector<float>& row) {
  std::size_t k = 0;
  while (!t.nodes[k].is_leaf()) {
    const Node& n = t.nodes[k];
    const float x = row[n.split_feature];
    // NaN is passed as an empty optional so that `goes_left` applies the node's missing-value
    // rule; other values are passed as they are.
    const bool left = RegTree::goes_left(t.categories, n, std::isnan(x) ? std::nullopt : std::optional<float>(x));
    k = static_cast<std::size_t>(left ? n.left : n.right);
  }
  return k;
}

TEST(ModelXgboostTree, ChildrenAreWrittenConsecutivelyLeftFirst) {
  const RegTree t = scrambled_tree();
  // Features 0 and 1 are used, so the tree must be valid for two features.
  ASSERT_TRUE(t.is_valid_for_features(2));
  // `order[d]` is our node at document index d. The order is breadth-first, with each split's
  // document left child first. For categorical nodes 0 and 2 the document's left child is our
  // right child, so 1 comes before 4 and 5 before 6. Node 4 lists 8 first.
  const std::vector<std::size_t> order = tree::document_order(t);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 4, 3, 2, 8, 7, 5, 6}));

  const json::Value v = tree::tree_to_json(0, t, 2);
  // Every split's children are consecutive, left first: 1/2, 3/4, 5/6 and 7/8.
  EXPECT_EQ(member(v, "left_children"), "[1,3,5,-1,7,-1,-1,-1,-1]");
  EXPECT_EQ(member(v, "right_children"), "[2,4,6,-1,8,-1,-1,-1,-1]");
  EXPECT_EQ(member(v, "parents"), "[2147483647,0,0,1,1,2,2,4,4]");
  EXPECT_EQ(member(v, "split_indices"), "[0,1,1,0,0,0,0,0,0]");
  // Document node 0 (our categorical node 0, flag false) writes 1, and document node 4 (our
  // categorical node 2, flag true) writes 0. Both are inverted by the swap. Document node 2 (our
  // threshold node 4) keeps its 0.
  EXPECT_EQ(member(v, "default_left"), "[1,1,0,1,0,1,1,1,1]");
  // The categorical splits are now at document indices 0 and 4, and `categories_nodes` names the
  // same indices.
  EXPECT_EQ(member(v, "split_type"), "[1,0,0,0,1,0,0,0,0]");
  EXPECT_EQ(member(v, "categories_nodes"), "[0,4]");
  EXPECT_EQ(member(v, "categories"), "[1,3,2]");
  // The split nodes have hessian 0. The leaves show their value plus 10 in document order: our
  // node 3 (leaf 1) gives 11, node 8 (leaf 5) gives 15, node 7 gives 14, node 5 gives 12 and node
  // 6 gives 13.
  EXPECT_EQ(member(v, "sum_hessian"), "[0.0,0.0,0.0,11.0,0.0,15.0,14.0,12.0,13.0]");

  // Every row reaches the same leaf, under its new number, in the document
  // and in the tree read back from it.
  const RegTree read = tree::tree_from_json(v, 1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::set<std::size_t> reached;
  // Category values include NaN, members of both lists (1, 3, 2) and non-members (0, 5). The x
  // values straddle node 1's threshold 0.5 and node 4's threshold -1, and include NaN.
  for (float category : {nan, 0.0f, 1.0f, 2.0f, 3.0f, 5.0f}) {
    for (float x : {nan, -2.0f, -1.0f, 0.0f, 0.5f, 1.0f}) {
      const std::vector<float> row{category, x};
      SCOPED_TRACE(std::to_string(category) + ", " + std::to_string(x));
      const std::size_t leaf = our_leaf(t, row);
      reached.insert(leaf);
      // `order` maps a document leaf back to our node number, so all three walks must agree on the
      // same leaf.
      EXPECT_EQ(order[document_leaf(v, row)], leaf);
      EXPECT_EQ(order[our_leaf(read, row)], leaf);
      EXPECT_EQ(read.predict_dense(row), t.predict_dense(row));
    }
  }
  // These rows reach all five leaves, so every renumbered leaf is checked at least once.
  EXPECT_EQ(reached, (std::set<std::size_t>{3, 5, 6, 7, 8}));
}

// A tree keeps its numbering in the document when every split's document
// children are consecutive, left first (as XGBoost's walks need and as
// growth here numbers them); any other tree is written breadth-first.
TEST(ModelXgboostTree, OnlyTreesWithoutConsecutiveChildrenAreRenumbered) {
  const struct {
    const char* name;
    // The children are given as document indices; the same numbers are used as our node links.
    std::vector<std::pair<std::int32_t, std::int32_t>> children;  // (left, right) per node, -1 for leaves
    std::int32_t categorical;                                     // the categorical split, or -1
    std::vector<std::size_t> order;
  } cases[] = {
      {"loss-guided", {{1, 2}, {5, 6}, {3, 4}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}}, -1, {0, 1, 2, 3, 4, 5, 6}},
      {"children below their parent", {{3, 4}, {-1, -1}, {-1, -1}, {1, 2}, {-1, -1}}, -1, {0, 1, 2, 3, 4}},
      {"categorical", {{1, 2}, {-1, -1}, {3, 4}, {-1, -1}, {-1, -1}}, 2, {0, 1, 2, 4, 3}},
      {"imported preorder", {{1, 4}, {2, 3}, {-1, -1}, {-1, -1}, {-1, -1}}, -1, {0, 1, 4, 2, 3}},
      {"right child first", {{2, 1}, {-1, -1}, {-1, -1}}, -1, {0, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegTree t;
    t.nodes.resize(c.children.size());
    for (std::size_t i = 0; i < c.children.size(); ++i) {
      Node& n = t.nodes[i];
      std::tie(n.left, n.right) = c.children[i];
      // Giving each node its index as both condition and leaf value keeps the nodes
      // distinguishable.
      n.split_cond = static_cast<float>(i);
      n.leaf_value = static_cast<float>(i);
    }
    // A one-category list {1} is attached to the chosen node only.
    if (c.categorical >= 0) {
      Node& n = t.nodes[static_cast<std::size_t>(c.categorical)];
      n.is_categorical = true;
      n.cat_end = 1;
      t.categories = {1};
    }
    ASSERT_TRUE(t.is_valid_for_features(1));
    // An order equal to 0..n-1 means the numbering is kept; any other order is the breadth-first
    // renumbering.
    EXPECT_EQ(tree::document_order(t), c.order);
    const json::Value v = tree::tree_to_json(0, t, 1);
    const auto left = integers(v, "left_children"), right = integers(v, "right_children");
    // Whatever the order, every written split must have its right child at its left child plus 1.
    for (std::size_t k = 0; k < left.size(); ++k) {
      if (left[k] == -1) continue;
      EXPECT_EQ(right[k], left[k] + 1) << k;
    }
  }
}

TEST(ModelXgboostTree, DeepChainsAreRenumbered) {
  // Splits 0..D-1 in a chain: split i sends values below i to leaf D + i
  // (worth i) and the rest on to split i + 1; the last split's right child
  // is leaf 2D. Every split but the last lists its right child first.
  constexpr std::int32_t D = 100000;
  RegTree t;
  t.nodes.resize(2 * D + 1);
  for (std::int32_t i = 0; i < D; ++i) {
    Node& n = t.nodes[static_cast<std::size_t>(i)];
    n.split_cond = static_cast<float>(i);
    n.left = D + i;
    // The last split sends its upper side to the final leaf 2D instead of a split D.
    n.right = i + 1 == D ? 2 * D : i + 1;
  }
  // Leaf D+i is worth i, so a prediction reveals which split sent the row out.
  for (std::int32_t i = 0; i <= D; ++i) t.nodes[static_cast<std::size_t>(D + i)].leaf_value = static_cast<float>(i);
  ASSERT_TRUE(t.is_valid_for_features(1));

  const json::Value v = tree::tree_to_json(0, t, 1);
  const auto left = integers(v, "left_children"), right = integers(v, "right_children");
  // Breadth-first numbering of this chain gives split k's children the next two free indices,
  // starting at 1 and advancing by 2.
  std::int64_t next = 1;
  for (std::size_t k = 0; k < left.size(); ++k) {
    if (left[k] == -1) continue;
    ASSERT_EQ(left[k], next) << k;
    ASSERT_EQ(right[k], next + 1) << k;
    next += 2;
  }
  // D splits take 2D child slots, so `next` ends at 2D+1.
  EXPECT_EQ(next, 2 * D + 1);
  const RegTree read = tree::tree_from_json(v, 1);
  // The values range from below every threshold to beyond all of them. For example, 0.5 is not
  // below split 0's 0, but is below split 1's 1, so it reaches leaf D+1 worth 1; -1 reaches leaf D
  // worth 0.
  for (float x : {-1.0f, 0.5f, 777.25f, static_cast<float>(D) - 0.5f, static_cast<float>(D) + 3.0f}) {
    EXPECT_EQ(read.predict_dense(std::vector<float>{x}), t.predict_dense(std::vector<float>{x})) << x;
  }
}

TEST(ModelXgboostTree, OptionalColumns) {
  json::Value t = json::parse(testing::STUMP);
  // Removing every optional column must still leave a readable stump.
  for (const char* key : {"sum_hessian", "loss_changes", "base_weights", "split_type", "categories",
                          "categories_nodes", "categories_segments", "categories_sizes", "tree_param", "parents"}) {
    testing::erase(t, {key});
  }
  const RegTree read = tree::tree_from_json(t, 1);
  ASSERT_EQ(read.nodes.size(), 3u);
  for (const auto& n : read.nodes) {
    // Missing hessian and gain columns read as 0, and a missing `split_type` makes no node
    // categorical.
    EXPECT_EQ(n.sum_hess, 0.0f);
    EXPECT_EQ(n.split_gain, 0.0f);
    EXPECT_FALSE(n.is_categorical);
  }
  EXPECT_EQ(read.nodes[0].split_feature, 1u);
  EXPECT_EQ(read.nodes[1].leaf_value, -1.0f);
  EXPECT_EQ(read.nodes[2].leaf_value, 2.0f);
  // Without `tree_param` the tree is read as a scalar tree.
  EXPECT_EQ(read.size_leaf_vector, 0u);
}

TEST(ModelXgboostTree, LeafVectorWidth) {
  const struct {
    const char* size;
    std::size_t outputs;
    std::size_t width;
  } cases[] = {{"\"1\"", 3, 1}, {"0", 3, 0}, {"3", 3, 3}, {"\"3\"", 3, 3}, {"3.0", 3, 3}, {"true", 1, 1}};
  for (const auto& c : cases) {
    json::Value t = json::parse(testing::STUMP);
    testing::at(t, {"tree_param", "size_leaf_vector"}) = json::parse(c.size);
    EXPECT_EQ(tree::leaf_vector_width(t, c.outputs), c.width) << c.size;
  }
  json::Value t = json::parse(testing::STUMP);
  testing::erase(t, {"tree_param"});
  // An absent `tree_param` gives width 0, even for a model with 3 outputs.
  EXPECT_EQ(tree::leaf_vector_width(t, 3), 0u);
  // 2 is neither 0, 1 nor 3. A non-numeric string and null are also refused, with the same message
  // quoting the raw text.
  for (const char* bad : {"2", "\"x\"", "null"}) {
    testing::at(t, {"tree_param", "size_leaf_vector"}) = json::parse(bad);
    EXPECT_EQ(error_of([&] { tree::leaf_vector_width(t, 3); }),
              std::string("model format error: `size_leaf_vector` ") + bad +
                  " is neither 0, 1, nor the model's 3 outputs");
  }
}

TEST(ModelXgboostTree, CategorySegments) {
  // Segments listed out of node order still give the category list in node
  // order; overlapping segments are allowed within the list's length.
  json::Value t = json::parse(R"({"left_children": [1, 3, -1, -1, -1], "right_children": [2, 4, -1, -1, -1],
    "split_indices": [0, 1, 0, 0, 0], "split_conditions": [0, 0, 1, 2, 3], "default_left": [1, 0, 0, 0, 0],
    "split_type": [1, 1, 0, 0, 0], "categories": [7, 8, 9],
    "categories_nodes": [1, 0], "categories_segments": [2, 0], "categories_sizes": [1, 2]})");
  const RegTree read = tree::tree_from_json(t, 1);
  EXPECT_EQ(read.categories, (std::vector<std::uint32_t>{7, 8, 9}));
  EXPECT_EQ(read.nodes[0].cat_begin, 0u);
  EXPECT_EQ(read.nodes[0].cat_end, 2u);
  EXPECT_EQ(read.nodes[1].cat_begin, 2u);
  EXPECT_EQ(read.nodes[1].cat_end, 3u);
  // Node 0 is categorical, so our left child is the document's right child.
  EXPECT_EQ(read.nodes[0].left, 2);  // the document's right child

  const struct {
    const char* nodes;
    const char* starts;
    const char* sizes;
    const char* categories;
    const char* message;
  } failures[] = {
      {"[5]", "[0]", "[1]", "[1]", "invalid categorical arrays"},
      {"[0]", "[0]", "[0]", "[1]", "invalid categorical arrays"},
      {"[0, 0]", "[0, 1]", "[1, 1]", "[1, 2]", "invalid categorical arrays"},
      {"[0]", "[1]", "[2]", "[1, 2]", "invalid categorical arrays"},
      {"[0, 1]", "[0, 0]", "[2, 2]", "[1, 2, 3]", "invalid categorical arrays"},
      {"[0]", "[0]", "[1]", "[4294967296]", "category exceeds u32"},
      {"[0]", "[18446744073709551615]", "[2]", "[1]", "categorical segment overflow"},
      {"[0, 1]", "[0]", "[1]", "[1]", "categorical node, segment, and size arrays have different lengths"},
      {"[-1]", "[0]", "[1]", "[1]", "`categories_nodes` contains an invalid integer -1"},
  };
  for (const auto& f : failures) {
    // Each failure replaces all four categorical arrays of the valid document, so only the listed
    // values change.
    json::Value bad = t;
    testing::at(bad, {"categories_nodes"}) = json::parse(f.nodes);
    testing::at(bad, {"categories_segments"}) = json::parse(f.starts);
    testing::at(bad, {"categories_sizes"}) = json::parse(f.sizes);
    testing::at(bad, {"categories"}) = json::parse(f.categories);
    EXPECT_EQ(error_of([&] { tree::tree_from_json(bad, 1); }), std::string("model format error: ") + f.message)
        << f.nodes << " " << f.starts << " " << f.sizes << " " << f.categories;
  }
  json::Value no_segment = t;
  // Node 1 is marked categorical by `split_type` but is absent from `categories_nodes`, so it is
  // named as having no segment. Listing node 3 instead does not supply one.
  testing::at(no_segment, {"categories_nodes"}) = ints({0, 3});
  EXPECT_EQ(error_of([&] { tree::tree_from_json(no_segment, 1); }),
            "model format error: categorical node 1 has no category segment");
}

TEST(ModelXgboostTree, MalformedTrees) {
  const struct {
    const char* key;
    const char* value;  // null: remove the member
    const char* message;
  } cases[] = {
      {"left_children", nullptr, "missing `left_children`"},
      {"left_children", "{}", "`left_children` is not an array"},
      {"left_children", "[]", "tree contains no nodes"},
      {"left_children", "[1, -2, -1]", "`left_children` contains an invalid entry -2"},
      {"left_children", "[2147483648, -1, -1]", "`left_children` contains an invalid entry 2147483648"},
      {"left_children", "[1.5, -1, -1]", "`left_children` contains an invalid entry 1.5"},
      {"right_children", nullptr, "missing `right_children`"},
      {"right_children", "[2, -1]", "`right_children` has 2 entries, not 3"},
      {"right_children", "[-1, -1, -1]", "node 0 has an invalid child index"},
      {"right_children", "[3, -1, -1]", "node 0 has an invalid child index"},
      {"split_type", "[0, 0]", "`split_type` length does not match the node count"},
      {"split_type", "[1, 0, 0]", "categorical node 0 has no category segment"},
      {"base_weights", "[0, 1]", "`base_weights` has 2 entries, not 3"},
      {"base_weights", "[0, 1, \"x\"]", "`base_weights` contains a non-numeric entry"},
      {"split_indices", nullptr, "missing `split_indices`"},
      {"split_indices", "[4294967296, 0, 0]", "`split_indices` contains an invalid entry 4294967296"},
      {"split_conditions", "[0.5, -1]", "`split_conditions` has 2 entries, not 3"},
      {"split_conditions", "[0.5, -1, null]", "`split_conditions` contains a non-numeric entry"},
      {"default_left", "[2, 0, 0]", "`default_left` contains an invalid entry 2"},
      {"default_left", nullptr, "missing `default_left`"},
      {"sum_hessian", "[1]", "`sum_hessian` has 1 entries, not 3"},
      {"loss_changes", "7", "`loss_changes` is not an array"},
  };
  for (const auto& c : cases) {
    json::Value t = json::parse(testing::STUMP);
    if (c.value == nullptr) {
      testing::erase(t, {c.key});
    } else {
      testing::at(t, {c.key}) = json::parse(c.value);
    }
    EXPECT_EQ(error_of([&] { tree::tree_from_json(t, 1); }), std::string("model format error: ") + c.message)
        << c.key << " = " << (c.value ? c.value : "(absent)");
  }
  // A document that is not an object is reported as missing its first required column.
  EXPECT_EQ(error_of([] { tree::tree_from_json(json::parse("[1]"), 1); }),
            "model format error: missing `left_children`");
  // Lenient scalars: booleans and numeric strings count as numbers.
  json::Value lenient = json::parse(testing::STUMP);
  // `true`, `false` and "0" read as 1, 0 and 0, so both documents must give the same tree.
  testing::at(lenient, {"default_left"}) = json::parse(R"([true, false, "0"])");
  testing::at(lenient, {"split_conditions"}) = json::parse(R"(["0.5", -1, "2"])");
  EXPECT_EQ(tree::tree_from_json(lenient, 1), tree::tree_from_json(json::parse(testing::STUMP), 1));
}

TEST(ModelXgboostTree, VectorLeavesOfReleasesBefore31ComeFromBaseWeights) {
  // XGBoost 2.x and 3.0 write no "leaf_weights"; leaves keep their index
  // -1 and their vectors sit at their own node's place in "base_weights".
  const json::Value current = json::parse(R"({"left_children": [1, -1, -1], "right_children": [2, 0, 1],
    "split_indices": [0, 0, 0], "split_conditions": [0.5, 0, 0], "default_left": [0, 0, 0],
    "leaf_weights": [1, 2, 3, 4, 5, 6], "tree_param": {"size_leaf_vector": "3"}})");
  // In the older form, leaves have -1 as their index. `base_weights` holds 3 nodes × width 3, and
  // the leaves' vectors sit at node positions 1 and 2; the root's 9s are not used as a leaf
  // vector.
  const json::Value older = json::parse(R"({"left_children": [1, -1, -1], "right_children": [2, -1, -1],
    "split_indices": [0, 0, 0], "split_conditions": [0.5, 0, 0], "default_left": [0, 0, 0],
    "base_weights": [9, 9, 9, 1, 2, 3, 4, 5, 6], "tree_param": {"size_leaf_vector": "3"}})");
  // Both forms must yield the same leaves: node 1 [1,2,3] and node 2 [4,5,6].
  EXPECT_EQ(tree::tree_from_json(older, 3), tree::tree_from_json(current, 3));
}

TEST(ModelXgboostTree, MalformedVectorTrees) {
  // This vector tree has width 3 and two leaves, with leaf indices 0 and 1 into six
  // `leaf_weights`.
  const json::Value good = json::parse(R"({"left_children": [1, -1, -1], "right_children": [2, 0, 1],
    "split_indices": [0, 0, 0], "split_conditions": [0, 0, 0], "default_left": [0, 0, 0],
    "leaf_weights": [1, 2, 3, 4, 5, 6], "tree_param": {"size_leaf_vector": "3"}})");
  ASSERT_NO_THROW(tree::tree_from_json(good, 3));
  const struct {
    const char* key;
    const char* value;
    const char* message;
  } cases[] = {
      // Without "leaf_weights" (before XGBoost 3.1) the vectors come from
      // "base_weights", which is then required.
      {"leaf_weights", nullptr, "missing `base_weights`"},
      {"leaf_weights", "[1, 2, 3, 4, 5]", "`leaf_weights` holds 5 values, fewer than 2 leaf vectors of width 3"},
      {"right_children", "[2, 0, 2]", "leaf 2 has an invalid leaf index 2"},
      {"right_children", "[2, -1, 1]", "leaf 1 has an invalid leaf index -1"},
      {"base_weights", "[1, 2, 3]", "`base_weights` has 3 entries, not 9"},
  };
  for (const auto& c : cases) {
    json::Value t = good;
    if (c.value == nullptr) {
      testing::erase(t, {c.key});
    } else {
      testing::at(t, {c.key}) = json::parse(c.value);
    }
    EXPECT_EQ(error_of([&] { tree::tree_from_json(t, 3); }), std::string("model format error: ") + c.message)
        << c.key;
  }
  // Three nodes that are all leaves cannot form a binary tree.
  json::Value leaves = good;
  // A binary tree with L leaves has 2L−1 nodes, so three leaves would need five nodes.
  testing::at(leaves, {"left_children"}) = ints({-1, -1, -1});
  EXPECT_EQ(error_of([&] { tree::tree_from_json(leaves, 3); }),
            "model format error: tree has 3 nodes, but a binary tree with 3 leaves has 5");
}

}  // namespace
}  // namespace velmarind::model::xgboost

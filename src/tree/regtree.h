// One regression tree: a flat array of nodes (node 0 is the root) with the
// left-going category lists of its categorical splits, optional vector
// leaves and optional linear leaves.
//
// `RegTree::goes_left` is the one routing rule of the library: a missing
// value follows the node's default direction, a numeric value strictly below
// the threshold goes left, a categorical value goes left when its category
// is in the node's left-set. Every tree walker routes exactly as it does.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "data/dmatrix.h"
#include "error/invariant.h"

namespace velmarind::tree {

struct Node {
  std::uint32_t split_feature = 0;  // meaningless on a leaf
  float split_cond = 0.0f;          // numeric threshold
  bool default_left = true;         // direction of a missing value
  std::int32_t left = -1;           // -1 on a leaf
  std::int32_t right = -1;          // -1 on a leaf
  float leaf_value = 0.0f;
  float sum_hess = 0.0f;  // cover
  float split_gain = 0.0f;
  bool is_categorical = false;
  std::uint32_t cat_begin = 0;  // the node's range of RegTree::categories
  std::uint32_t cat_end = 0;

  bool is_leaf() const noexcept { return left == -1; }

  friend bool operator==(const Node&, const Node&) = default;
};

// The linear models of a tree's leaves. Node i's terms are the positions
// offsets[i] .. offsets[i + 1] - 1 of `features` and `coeffs`; split nodes
// have no terms.
struct LinearLeaves {
  std::vector<std::uint32_t> offsets;  // node count + 1, from 0, non-decreasing
  std::vector<double> intercepts;      // one per node
  std::vector<std::uint32_t> features;
  std::vector<double> coeffs;

  friend bool operator==(const LinearLeaves&, const LinearLeaves&) = default;
};

// The rule of a split applied by RegTree::expand.
struct SplitRule {
  struct Threshold {
    float value;
    friend bool operator==(const Threshold&, const Threshold&) = default;
  };
  struct Categories {
    std::vector<std::uint32_t> left;  // stored in the order given
    friend bool operator==(const Categories&, const Categories&) = default;
  };
  std::variant<Threshold, Categories> rule;

  friend bool operator==(const SplitRule&, const SplitRule&) = default;
};

struct NodeSplit {
  std::uint32_t feature = 0;
  bool default_left = true;
  SplitRule rule;
};

// The category of a value: truncation toward zero saturated to u32 (NaN
// and every value <= 0 give 0).
std::uint32_t category_of(float value) noexcept;

// Whether the category of `value` is one of `set` (any order).
bool in_category_set(std::span<const std::uint32_t> set, float value) noexcept;

struct RegTree {
  std::vector<Node> nodes{Node{}};
  std::vector<std::uint32_t> categories;
  std::size_t size_leaf_vector = 0;  // 0: scalar leaves; >= 2: vector leaves
  std::vector<float> leaf_vectors;   // node count * size_leaf_vector
  std::optional<LinearLeaves> linear;

  // A tree of one root leaf; with `size_leaf_vector` >= 2 the root's vector
  // is zero.
  static RegTree with_root(float leaf_value, float sum_hess, std::size_t size_leaf_vector = 0);

  // The routing rule of one node; `value` is none when missing. A category
  // range outside `categories` is an invariant failure.
  static bool goes_left(std::span<const std::uint32_t> categories, const Node& node, std::optional<float> value);

  // The prediction for one row, each tested value read as DMatrix::get does.
  float predict_row(const data::DMatrix& matrix, std::size_t row) const;
  // predict_row for the rows first_row, first_row + 1, ... of `matrix`,
  // one per cell of `out`; dense storage is read in place.
  void predict_rows(const data::DMatrix& matrix, std::size_t first_row, std::span<float> out) const;
  // The prediction for one dense row, NaN being the missing value.
  float predict_dense(std::span<const float> row) const;
  // The leaf one row of a matrix reaches, each tested value read as
  // DMatrix::get does.
  std::size_t leaf_of_row(const data::DMatrix& matrix, std::size_t row) const;
  // The leaf one dense row reaches, NaN being the missing value.
  std::size_t leaf_of_dense(std::span<const float> row) const;
  // The vector of leaf `node` (its leaf value alone for scalar leaves).
  std::span<const float> leaf_vector(std::size_t node) const;

  // Splits leaf `node` by `split`, appending the left then the right child
  // leaf; returns their ids. The split node's own value, cover and gain are
  // left to the caller.
  std::pair<std::size_t, std::size_t> expand(std::size_t node, const NodeSplit& split, float left_value,
                                             float left_hess, float right_value, float right_hess);

  // Multiplies every leaf's prediction (values, vectors, linear models) by
  // `factor`.
  void scale_leaves(float factor);

  std::size_t num_nodes() const noexcept { return nodes.size(); }

  // Whether the tree satisfies every structural invariant for a model of
  // `n_features` columns.
  bool is_valid_for_features(std::size_t n_features) const;

  friend bool operator==(const RegTree&, const RegTree&) = default;

 private:
  // Follows the routing rule from the root; `value_of(feature)` gives the
  // tested value or none.
  template <class ValueOf>
  std::size_t walk(ValueOf&& value_of) const;
  // The value of leaf `leaf` for a row whose columns `value_of` reads.
  template <class ValueOf>
  float leaf_output(std::size_t leaf, ValueOf&& value_of) const;
};

// Inline: every prediction walk calls it once per node.
inline bool RegTree::goes_left(std::span<const std::uint32_t> categories, const Node& node,
                               std::optional<float> value) {
  // Every walker routes alike: a NaN, present or missing, follows the
  // default direction at every node kind.
  const bool missing = !value || std::isnan(*value);
  if (node.is_categorical) {
    VELMARIND_CHECK(node.cat_begin <= node.cat_end && node.cat_end <= categories.size(),
                    "a categorical node's left-set lies outside the tree's categories");
    if (missing) return node.default_left;
    return in_category_set(categories.subspan(node.cat_begin, node.cat_end - node.cat_begin), *value);
  }
  if (missing) return node.default_left;
  return *value < node.split_cond;
}

}  // namespace velmarind::tree

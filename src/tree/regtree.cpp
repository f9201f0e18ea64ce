/*
 * Implements the regression tree: growing it by expanding leaves, routing rows to leaves,
 * computing leaf outputs, scaling, and validating a loaded tree. Every route goes through the walk
 * template, which reads feature values through a callback. This lets matrix rows, dense matrix
 * rows and plain float spans share one path, after which leaf_output applies the linear leaf model
 * if one is present. Nodes name their children by index, and left == -1 marks a leaf during walks.
 * Categorical splits point to a [cat_begin, cat_end) range of the shared categories array, and
 * leaf vectors are stored flat, size_leaf_vector floats per node.
 */
#include "tree/regtree.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/invariant.h"

namespace velmarind::tree {

namespace {

// The block width in_category_set compares before it checks for a hit.
constexpr std::size_t CATEGORY_BLOCK = 16;
// Child ids are int32, which bounds the number of nodes.
constexpr std::size_t MAX_NODES = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

Node new_leaf(float value, float hess) noexcept {
  Node n;
  n.leaf_value = value;
  n.sum_hess = hess;
  return n;
}

bool finite(float v) noexcept { return std::isfinite(v); }

// Makes room for `len` elements, growing geometrically.
template <class T>
void grow_for(std::vector<T>& v, std::size_t len) {
  if (v.capacity() >= len) return;
  // Grows capacity by doubling, but never below the length needed. Capacity 10 needing 12 reserves
  // 20, and needing 25 reserves 25. The max_size branch avoids overflow.
  v.reserve(std::max(len, v.capacity() < v.max_size() / 2 ? 2 * v.capacity() : v.max_size()));
}

}  // namespace

// Truncates toward zero, so 3.7 becomes category 3. Values at or above 4294967296 saturate to the
// u32 maximum.
std::uint32_t category_of(float value) noexcept {
  if (!(value > 0.0f)) return 0;  // NaN, -0.0, +0.0 and negatives
  if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

bool in_category_set(std::span<const std::uint32_t> set, float value) noexcept {
  const std::uint32_t c = category_of(value);
  const std::size_t n = set.size();
  std::size_t i = 0;
  // Full blocks are OR-ed without a per-element exit, and the tail is then scanned one by one. The
  // result equals a plain linear search.
  for (; i + CATEGORY_BLOCK <= n; i += CATEGORY_BLOCK) {
    unsigned hit = 0;
    for (std::size_t j = 0; j < CATEGORY_BLOCK; ++j) hit |= set[i + j] == c ? 1u : 0u;
    if (hit != 0) return true;
  }
  for (; i < n; ++i) {
    if (set[i] == c) return true;
  }
  return false;
}

RegTree RegTree::with_root(float leaf_value, float sum_hess, std::size_t size_leaf_vector) {
  RegTree t;
  // This assigns into nodes[0], so it relies on a default RegTree holding one node.
  t.nodes[0] = new_leaf(leaf_value, sum_hess);
  t.size_leaf_vector = size_leaf_vector;
  // Only vector trees get storage: one zeroed vector for the root.
  if (size_leaf_vector >= 2) t.leaf_vectors.assign(size_leaf_vector, 0.0f);
  return t;
}

template <class ValueOf>
std::size_t RegTree::walk(ValueOf&& value_of) const {
  VELMARIND_CHECK(!nodes.empty(), "a tree has at least one node");
  std::size_t id = 0;
  // A walk of a valid tree visits each node at most once; the bound keeps a
  // cyclic (invalid) tree from looping forever.
  for (std::size_t steps = 0;; ++steps) {
    const Node& n = nodes[id];
    if (n.left == -1) return id;
    // Checked only when a split is met, so a walk of n nodes may take at most n steps.
    VELMARIND_CHECK(steps < nodes.size(), "a tree walk visits a node twice");
    const std::int32_t next = goes_left(categories, n, value_of(n.split_feature)) ? n.left : n.right;
    VELMARIND_CHECK(next >= 0 && static_cast<std::size_t>(next) < nodes.size(), "a child id lies outside the tree");
    id = static_cast<std::size_t>(next);
  }
}

template <class ValueOf>
float RegTree::leaf_output(std::size_t leaf, ValueOf&& value_of) const {
  const Node& n = nodes[leaf];
  if (!linear) return n.leaf_value;
  const LinearLeaves& lin = *linear;
  VELMARIND_CHECK(leaf + 1 < lin.offsets.size() && leaf < lin.intercepts.size(),
                  "a leaf lies outside the linear leaves");
  const std::size_t begin = lin.offsets[leaf];
  const std::size_t end = lin.offsets[leaf + 1];
  VELMARIND_CHECK(begin <= end && end <= lin.features.size() && end <= lin.coeffs.size(),
                  "a linear leaf's terms lie outside its arrays");
  // Sums in double and narrows once at the end. For example, intercept 0.5 plus coefficient 2 on a
  // value of 1.5 gives 3.5. Any missing regressor falls back to the constant leaf value.
  double acc = lin.intercepts[leaf];
  for (std::size_t k = begin; k < end; ++k) {
    const std::optional<float> v = value_of(lin.features[k]);
    if (!v) return n.leaf_value;
    acc += lin.coeffs[k] * static_cast<double>(*v);
  }
  return static_cast<float>(acc);
}

float RegTree::predict_row(const data::DMatrix& matrix, std::size_t row) const {
  auto value_of = [&](std::uint32_t f) { return matrix.get(row, f); };
  return leaf_output(walk(value_of), value_of);
}

void RegTree::predict_rows(const data::DMatrix& matrix, std::size_t first_row, std::span<float> out) const {
  VELMARIND_CHECK(first_row <= matrix.n_rows() && out.size() <= matrix.n_rows() - first_row,
                  "predicted rows lie outside the matrix");
  // Non-dense storage takes the generic per-row path.
  if (!matrix.is_dense()) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = predict_row(matrix, first_row + i);
    return;
  }
  // The reads of DMatrix::get on dense storage, without its per-cell
  // dispatch.
  const std::span<const float> values = matrix.dense_values();
  const std::size_t n_cols = matrix.n_cols();
  // The n_cols == 0 guard avoids dividing by zero.
  VELMARIND_CHECK(n_cols == 0 || values.size() / n_cols >= matrix.n_rows(), "dense values hold every row");
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float* row = values.data() + (first_row + i) * n_cols;
    auto value_of = [&](std::uint32_t f) -> std::optional<float> {
      // A column past the row width counts as missing, just like a missing value.
      if (f >= n_cols || matrix.is_missing(row[f])) return std::nullopt;
      return row[f];
    };
    out[i] = leaf_output(walk(value_of), value_of);
  }
}

std::size_t RegTree::leaf_of_row(const data::DMatrix& matrix, std::size_t row) const {
  return walk([&](std::uint32_t f) { return matrix.get(row, f); });
}

namespace {

// Reads column f of a dense row, NaN being missing.
auto dense_reader(std::span<const float> row) {
  // Unlike the matrix paths, missing here means NaN, and a column past the row's end fails the
  // check instead of being missing.
  return [row](std::uint32_t f) -> std::optional<float> {
    VELMARIND_CHECK(f < row.size(), "a dense row is shorter than a tested column");
    const float v = row[f];
    if (std::isnan(v)) return std::nullopt;
    return v;
  };
}

}  // namespace

float RegTree::predict_dense(std::span<const float> row) const {
  const auto value_of = dense_reader(row);
  return leaf_output(walk(value_of), value_of);
}

std::size_t RegTree::leaf_of_dense(std::span<const float> row) const { return walk(dense_reader(row)); }

std::span<const float> RegTree::leaf_vector(std::size_t node) const {
  VELMARIND_CHECK(node < nodes.size(), "a leaf lies inside its tree");
  // Scalar trees return a one-element span over leaf_value. For size 3, node 2 maps to elements 6
  // to 8.
  if (size_leaf_vector < 2) return std::span<const float>(&nodes[node].leaf_value, 1);
  const std::size_t k = size_leaf_vector;
  VELMARIND_CHECK(node < leaf_vectors.size() / k, "a leaf vector lies inside the tree's vectors");
  return std::span<const float>(leaf_vectors).subspan(node * k, k);
}

std::pair<std::size_t, std::size_t> RegTree::expand(std::size_t node, const NodeSplit& split, float left_value,
                                                    float left_hess, float right_value, float right_hess) {
  VELMARIND_CHECK(node < nodes.size(), "the expanded node lies outside the tree");
  VELMARIND_CHECK(!linear, "a tree with linear leaves does not grow");
  const std::size_t count = nodes.size();
  VELMARIND_CHECK(count <= MAX_NODES - 2, "a tree holds at most 2^31 - 1 nodes");
  // Non-null only for a categorical split. Otherwise the rule must be a threshold, which std::get
  // below relies on.
  const auto* cats = std::get_if<SplitRule::Categories>(&split.rule.rule);
  std::size_t vector_len = 0;
  if (size_leaf_vector >= 2) {
    VELMARIND_CHECK(!__builtin_mul_overflow(count + 2, size_leaf_vector, &vector_len),
                    "the leaf vectors' length overflows");
  }
  // Every allocation first, so that a failure leaves the tree unchanged.
  grow_for(nodes, count + 2);
  if (cats) {
    VELMARIND_CHECK(cats->left.size() <= std::numeric_limits<std::uint32_t>::max() - categories.size(),
                    "a tree holds at most 2^32 - 1 categories");
    grow_for(categories, categories.size() + cats->left.size());
  }
  if (size_leaf_vector >= 2) grow_for(leaf_vectors, vector_len);

  // This reference stays valid through the push_backs below, because grow_for has already reserved
  // room for two more nodes.
  Node& n = nodes[node];
  if (cats) {
    n.cat_begin = static_cast<std::uint32_t>(categories.size());
    categories.insert(categories.end(), cats->left.begin(), cats->left.end());
    n.cat_end = static_cast<std::uint32_t>(categories.size());
    n.is_categorical = true;
  } else {
    n.split_cond = std::get<SplitRule::Threshold>(split.rule.rule).value;
  }
  n.split_feature = split.feature;
  n.default_left = split.default_left;
  // The new children always take the next two ids.
  n.left = static_cast<std::int32_t>(count);
  n.right = static_cast<std::int32_t>(count + 1);
  nodes.push_back(new_leaf(left_value, left_hess));
  nodes.push_back(new_leaf(right_value, right_hess));
  // Extends the flat vectors with zeroed slots for the two new leaves.
  if (size_leaf_vector >= 2) leaf_vectors.resize(vector_len, 0.0f);
  return {count, count + 1};
}

void RegTree::scale_leaves(float factor) {
  const std::size_t s = size_leaf_vector;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    Node& n = nodes[i];
    // Only leaves are scaled, so split nodes' leaf_value is untouched. Linear intercepts and
    // coefficients are scaled below, in double, so linear outputs scale by the same factor.
    if (n.left != -1) continue;
    n.leaf_value = factor * n.leaf_value;
    if (s > 1) {
      VELMARIND_CHECK((i + 1) * s <= leaf_vectors.size(), "a leaf vector lies outside the tree");
      for (std::size_t k = i * s; k < (i + 1) * s; ++k) leaf_vectors[k] = factor * leaf_vectors[k];
    }
  }
  if (linear) {
    const double f = static_cast<double>(factor);
    for (double& v : linear->intercepts) v *= f;
    for (double& v : linear->coeffs) v *= f;
  }
}

bool RegTree::is_valid_for_features(std::size_t n_features) const {
  const std::size_t count = nodes.size();
  if (count == 0) return false;
  // Every node has at most one parent and the root none, so a walk from the
  // root never meets a node twice: no cycle can make it run forever.
  std::vector<std::uint8_t> has_parent(count, 0);
  const auto adopt = [&](std::int32_t child) {
    const auto c = static_cast<std::size_t>(child);
    // The root may never be a child, and any other node may be claimed only once.
    if (c == 0 || has_parent[c]) return false;
    has_parent[c] = 1;
    return true;
  };
  for (const Node& n : nodes) {
    if (!finite(n.split_cond) || !finite(n.leaf_value) || !finite(n.sum_hess) || !finite(n.split_gain)) {
      return false;
    }
    const bool leaf = n.left == -1 && n.right == -1;
    if (!leaf) {
      if (n.left < 0 || static_cast<std::size_t>(n.left) >= count) return false;
      if (n.right < 0 || static_cast<std::size_t>(n.right) >= count) return false;
      if (n.split_feature >= n_features) return false;
      // Children are range-checked before adopt indexes has_parent with them.
      if (!adopt(n.left) || !adopt(n.right)) return false;
    }
    // Category ranges are checked on splits, and on leaves only in scalar trees.
    const bool check_categories = n.is_categorical && (!leaf || size_leaf_vector < 2);
    if (check_categories && !(n.cat_begin < n.cat_end && n.cat_end <= categories.size())) return false;
  }
  if (linear) {
    const LinearLeaves& lin = *linear;
    // The offsets need one more entry than there are intercepts, start at 0, and end at the term
    // count.
    if (lin.offsets.size() != lin.intercepts.size() + 1) return false;
    if (lin.offsets.front() != 0) return false;
    const std::size_t terms = lin.offsets.back();
    if (lin.features.size() != terms || lin.coeffs.size() != terms) return false;
    for (std::size_t i = 1; i < lin.offsets.size(); ++i) {
      if (lin.offsets[i] < lin.offsets[i - 1]) return false;
    }
    for (double v : lin.intercepts) {
      if (!std::isfinite(v)) return false;
    }
    for (double v : lin.coeffs) {
      if (!std::isfinite(v)) return false;
    }
    // There is one intercept per node, and a split node must own an empty term range.
    if (lin.intercepts.size() != count) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (nodes[i].left != -1 && lin.offsets[i] != lin.offsets[i + 1]) return false;
    }
    for (std::uint32_t f : lin.features) {
      if (f >= n_features) return false;
    }
  }
  // Size 0 allows no leaf vectors, and size 1 is rejected. Size 2 or more needs count × size
  // finite values and no linear leaves.
  if (size_leaf_vector == 0) {
    if (!leaf_vectors.empty()) return false;
  } else if (size_leaf_vector == 1) {
    return false;
  } else {
    std::size_t len = 0;
    if (__builtin_mul_overflow(count, size_leaf_vector, &len) || len != leaf_vectors.size()) return false;
    for (float v : leaf_vectors) {
      if (!finite(v)) return false;
    }
    if (linear) return false;
  }
  std::vector<std::uint8_t> seen(count, 0);
  std::vector<std::size_t> stack{0};
  // Parents are unique by now, so a revisit means a cycle through the root path. The loop after it
  // rejects nodes the root never reaches, such as an orphan node 1 under a leaf root.
  while (!stack.empty()) {
    const std::size_t id = stack.back();
    stack.pop_back();
    if (seen[id]) return false;
    seen[id] = 1;
    const Node& n = nodes[id];
    if (n.left == -1 && n.right == -1) continue;
    stack.push_back(static_cast<std::size_t>(n.left));
    stack.push_back(static_cast<std::size_t>(n.right));
  }
  for (std::uint8_t s : seen) {
    if (!s) return false;
  }
  return true;
}

}  // namespace velmarind::tree

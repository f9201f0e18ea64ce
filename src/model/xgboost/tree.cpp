/*
 * Converts regression trees between the in-memory RegTree and XGBoost's JSON tree, which keeps one
 * array per node field. Writing fixes a node order with document_order, renames child references
 * through it and emits the arrays plus tree_param; categorical splits leave with their children
 * swapped and their default direction inverted, and decode_nodes undoes both on the way in.
 * Reading runs through tree_from_json in a fixed sequence: child arrays (they fix the node count),
 * categorical segments, leaf vector width, the remaining columns, node decoding, then leaf vectors
 * and flattening categories into each node's cat_begin/cat_end range.
 */
#include "model/xgboost/tree.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "error/error.h"
#include "error/invariant.h"
#include "model/xgboost/parse.h"

namespace velmarind::model::xgboost::tree {

namespace {

constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
// What XGBoost keeps in "split_conditions" where a vector tree has no
// threshold: the f32 of bit pattern 1, not a leaf value.
const float NO_CONDITION = std::bit_cast<float>(std::uint32_t{1});

json::Value number(float v) { return json::Value::from_f64(static_cast<double>(v)); }
json::Value integer(std::int64_t v) { return json::Value::from_i64(v); }
json::Value text(std::string s) { return json::Value::from_string(std::move(s)); }

VelmarindError invalid_categories() { return model_format("invalid categorical arrays"); }

}  // namespace

// Returns, for each document position k, the tree index of the node written there. It is the
// identity when every split's document children are consecutive; otherwise it is a breadth-first
// numbering from root 0 that visits document left before right, which makes siblings consecutive.
// For a root with left 2 and right 1 the adjacency test fails and the result is [0, 2, 1].
std::vector<std::size_t> document_order(const RegTree& tree) {
  const std::vector<Node>& nodes = tree.nodes;
  const std::size_t n = nodes.size();
  std::vector<std::size_t> order;
  order.reserve(n);
  // The tree's own numbering when every split's document right child is
  // numbered right after its document left child.
  const bool adjacent = std::all_of(nodes.begin(), nodes.end(), [](const Node& node) {
    // A categorical node is written with its children swapped, so its document left is its tree
    // right.
    const std::int64_t first = node.is_categorical ? node.right : node.left;
    const std::int64_t second = node.is_categorical ? node.left : node.right;
    return node.is_leaf() || second == first + 1;
  });
  if (adjacent) {
    for (std::size_t k = 0; k < n; ++k) order.push_back(k);
    return order;
  }
  std::vector<bool> seen(n, false);
  const auto visit = [&](std::int64_t id) {
    // The index is range-checked before `seen` is touched; a cycle or a child shared by two
    // parents trips this check.
    VELMARIND_CHECK(id >= 0 && static_cast<std::uint64_t>(id) < n && !seen[static_cast<std::size_t>(id)],
                    "an exported tree reaches a node twice or outside the tree");
    seen[static_cast<std::size_t>(id)] = true;
    order.push_back(static_cast<std::size_t>(id));
  };
  if (n > 0) visit(0);
  // `order` doubles as the queue of the breadth-first walk.
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Node& node = nodes[order[k]];
    if (node.is_leaf()) continue;
    visit(node.is_categorical ? node.right : node.left);
    visit(node.is_categorical ? node.left : node.right);
  }
  VELMARIND_CHECK(order.size() == n, "an exported tree has a node its root does not reach");
  return order;
}

// Every per-node array gets one entry per node in document order, except base_weights, which gets
// w entries per node (15 for a width-3 tree of 5 nodes). The leaves of a vector tree are numbered
// in document order, and that number is their slot in leaf_weights.
json::Value tree_to_json(std::size_t id, const RegTree& tree, std::size_t n_features) {
  const std::vector<Node>& nodes = tree.nodes;
  const std::size_t n = nodes.size();
  const std::size_t v = tree.size_leaf_vector;
  // Widths 0 and 1 both mean scalar leaves; w is then 1, so base_weights keeps one entry per node.
  const bool vector_leaves = v >= 2;
  const std::size_t w = std::max<std::size_t>(v, 1);

  // Node k of the document is node order[k] of the tree; a child reference
  // c of the tree is renamed[c] in the document.
  const std::vector<std::size_t> order = document_order(tree);
  std::vector<std::int64_t> renamed(n);
  // Inverse permutation: for order [0, 2, 1], renamed is [0, 2, 1] too, and tree child 2 is
  // written as document node 1.
  for (std::size_t k = 0; k < n; ++k) renamed[order[k]] = static_cast<std::int64_t>(k);
  const auto doc_id = [&](std::int32_t child) { return renamed[static_cast<std::size_t>(child)]; };

  // Only the root keeps this initial value, I32_MAX for scalar trees and -1 for vector trees;
  // document_order has checked that each other node is reached, so each gets a parent below.
  json::Array parents(n, integer(vector_leaves ? -1 : I32_MAX));
  for (std::size_t k = 0; k < n; ++k) {
    const Node& node = nodes[order[k]];
    if (node.is_leaf()) continue;
    parents[static_cast<std::size_t>(doc_id(node.left))] = integer(static_cast<std::int64_t>(k));
    parents[static_cast<std::size_t>(doc_id(node.right))] = integer(static_cast<std::int64_t>(k));
  }

  json::Array base_weights, categories, categories_nodes, categories_segments, categories_sizes;
  json::Array default_left, leaf_weights, left_children, loss_changes, right_children;
  json::Array split_conditions, split_indices, split_type, sum_hessian;
  base_weights.reserve(n * w);
  for (json::Array* a : {&default_left, &left_children, &loss_changes, &right_children, &split_conditions,
                         &split_indices, &split_type, &sum_hessian}) {
    a->reserve(n);
  }
  std::int64_t leaf_index = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    const Node& node = nodes[i];
    const bool leaf = node.is_leaf();
    sum_hessian.push_back(number(node.sum_hess));
    split_type.push_back(integer(node.is_categorical ? 1 : 0));
    // Categories are written for every categorical split, and for categorical leaves only in
    // scalar trees. Segments are offsets into the flat categories array: two categorical nodes of
    // 3 and 2 categories get segments 0 and 3 and sizes 3 and 2.
    if (node.is_categorical && (!leaf || !vector_leaves)) {
      categories_nodes.push_back(integer(static_cast<std::int64_t>(k)));
      categories_segments.push_back(json::Value::from_u64(categories.size()));
      categories_sizes.push_back(json::Value::from_u64(node.cat_end - node.cat_begin));
      for (std::uint32_t c = node.cat_begin; c < node.cat_end; ++c) {
        categories.push_back(json::Value::from_u64(tree.categories[c]));
      }
    }
    if (leaf) {
      split_indices.push_back(integer(0));
      loss_changes.push_back(number(0.0f));
      left_children.push_back(integer(-1));
      // decode_nodes takes a scalar leaf's value from split_conditions, so it must be written
      // there as well as in base_weights.
      if (!vector_leaves) {
        right_children.push_back(integer(-1));
        split_conditions.push_back(number(node.leaf_value));
        base_weights.push_back(number(node.leaf_value));
        default_left.push_back(integer(1));
      } else {
        // A vector leaf's right child is its slot in leaf_weights, which vector_leaves reads back;
        // its v values start at i*v in leaf_vectors and go to both base_weights and leaf_weights.
        right_children.push_back(integer(leaf_index++));
        split_conditions.push_back(number(NO_CONDITION));
        default_left.push_back(integer(0));
        for (std::size_t c = i * v; c < (i + 1) * v; ++c) {
          base_weights.push_back(number(tree.leaf_vectors[c]));
          leaf_weights.push_back(number(tree.leaf_vectors[c]));
        }
      }
      continue;
    }
    split_indices.push_back(json::Value::from_u64(node.split_feature));
    loss_changes.push_back(number(node.split_gain));
    // Splits get w zero weights so base_weights keeps the n*w length that NodeColumns::read
    // checks.
    for (std::size_t c = 0; c < w; ++c) base_weights.push_back(number(0.0f));
    // Mirrors decode_nodes: children swapped and default_left inverted, so a categorical node with
    // default_left true writes 0.
    if (node.is_categorical) {
      left_children.push_back(integer(doc_id(node.right)));
      right_children.push_back(integer(doc_id(node.left)));
      split_conditions.push_back(number(vector_leaves ? NO_CONDITION : node.split_cond));
      default_left.push_back(integer(node.default_left ? 0 : 1));
    } else {
      left_children.push_back(integer(doc_id(node.left)));
      right_children.push_back(integer(doc_id(node.right)));
      split_conditions.push_back(number(node.split_cond));
      default_left.push_back(integer(node.default_left ? 1 : 0));
    }
  }

  json::Value tree_param = json::Value::from_object({});
  // tree_param values are strings; size_leaf_vector is 0 for scalar trees, also when the stored
  // width is 1.
  tree_param.set("num_deleted", text("0"));
  tree_param.set("num_feature", text(std::to_string(n_features)));
  tree_param.set("num_nodes", text(std::to_string(n)));
  tree_param.set("size_leaf_vector", text(std::to_string(vector_leaves ? v : 0)));

  json::Object members;
  members.reserve(19);
  // The keys are added in alphabetical order, leaf_weights only for vector trees.
  const auto add = [&](const char* key, json::Array a) {
    members.emplace_back(key, json::Value::from_array(std::move(a)));
  };
  add("base_weights", std::move(base_weights));
  add("categories", std::move(categories));
  add("categories_nodes", std::move(categories_nodes));
  add("categories_segments", std::move(categories_segments));
  add("categories_sizes", std::move(categories_sizes));
  add("default_left", std::move(default_left));
  members.emplace_back("id", json::Value::from_u64(id));
  if (vector_leaves) add("leaf_weights", std::move(leaf_weights));
  add("left_children", std::move(left_children));
  add("loss_changes", std::move(loss_changes));
  add("parents", std::move(parents));
  add("right_children", std::move(right_children));
  add("split_conditions", std::move(split_conditions));
  add("split_indices", std::move(split_indices));
  add("split_type", std::move(split_type));
  add("sum_hessian", std::move(sum_hessian));
  members.emplace_back("tree_param", std::move(tree_param));
  return json::Value::from_object(std::move(members));
}

// ---------------------------------------------------------------------------
// Reading

std::size_t leaf_vector_width(const json::Value& tree, std::size_t n_outputs) {
  const json::Value* param = tree.find("tree_param");
  const json::Value* size = param == nullptr ? nullptr : param->find("size_leaf_vector");
  if (size == nullptr) return 0;
  const std::optional<double> d = parse::scalar_f64(*size);
  if (d && (*d == 0.0 || *d == 1.0)) return static_cast<std::size_t>(*d);
  if (d && *d == static_cast<double>(n_outputs)) return n_outputs;
  throw model_format("`size_leaf_vector` " + parse::compact(*size) + " is neither 0, 1, nor the model's " +
                     std::to_string(n_outputs) + " outputs");
}

// Reads three parallel arrays that give nodes segments of the flat categories array. Each entry
// must name an existing node at most once, be non-empty and lie inside categories, the sizes
// together may not exceed the number of categories, and each category in a segment must fit u32.
// Nodes without an entry get no segment.
TreeCategories TreeCategories::read(const json::Value& tree, std::size_t n_nodes) {
  TreeCategories out;
  out.categories_ = parse::strict_nonnegative_integer_array(tree, "categories");
  const std::vector<std::uint64_t> nodes = parse::strict_nonnegative_integer_array(tree, "categories_nodes");
  const std::vector<std::uint64_t> starts = parse::strict_nonnegative_integer_array(tree, "categories_segments");
  const std::vector<std::uint64_t> sizes = parse::strict_nonnegative_integer_array(tree, "categories_sizes");
  if (nodes.size() != starts.size() || nodes.size() != sizes.size()) {
    throw model_format("categorical node, segment, and size arrays have different lengths");
  }
  out.segments_.assign(n_nodes, std::nullopt);
  const std::uint64_t available = out.categories_.size();
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < nodes.size(); ++s) {
    const std::uint64_t node = nodes[s];
    const std::uint64_t start = starts[s];
    const std::uint64_t size = sizes[s];
    std::uint64_t end = 0;
    // An overflowing start plus size is its own error, while the running total saturates, which
    // then fails the total > available test below.
    if (__builtin_add_overflow(start, size, &end)) throw model_format("categorical segment overflow");
    if (__builtin_add_overflow(total, size, &total)) total = std::numeric_limits<std::uint64_t>::max();
    if (node >= n_nodes || size == 0 || out.segments_[node].has_value() || end > available || total > available) {
      throw invalid_categories();
    }
    for (std::uint64_t k = start; k < end; ++k) {
      if (out.categories_[k] > static_cast<std::uint64_t>(U32_MAX)) throw model_format("category exceeds u32");
    }
    out.segments_[node] = Segment{start, size};
  }
  return out;
}

// Copies each node's segment, in node order, into one packed u32 array and records
// cat_begin/cat_end on that node. Segments are indexed by node, so `nodes` must be those decoded
// from the same tree.
std::vector<std::uint32_t> TreeCategories::flatten_into(std::vector<Node>& nodes) const {
  std::vector<std::uint32_t> flat;
  for (std::size_t i = 0; i < nodes.size() && i < segments_.size(); ++i) {
    const std::optional<Segment>& seg = segments_[i];
    if (!seg) continue;
    if (seg->size == 0) throw invalid_categories();
    // Keeping flat.size() plus size below 2^32 stops cat_end, a u32, from wrapping.
    if (seg->size >= (std::uint64_t{1} << 32) - flat.size()) throw model_format("too many categories");
    const auto begin = static_cast<std::uint32_t>(flat.size());
    for (std::uint64_t k = seg->start; k < seg->start + seg->size; ++k) {
      flat.push_back(static_cast<std::uint32_t>(categories_[k]));
    }
    nodes[i].cat_begin = begin;
    nodes[i].cat_end = static_cast<std::uint32_t>(flat.size());
  }
  return flat;
}

// Takes the child and type columns already checked by tree_from_json and reads the rest, each with
// n entries. base_weights, when present, is only checked for length n*max(width, 1) and its values
// dropped; split_indices must fit u32, default_left must be 0 or 1, and an absent sum_hessian or
// loss_changes reads as zeros.
NodeColumns NodeColumns::read(const json::Value& tree, std::vector<std::int64_t> left,
                              std::vector<std::int64_t> right, std::vector<std::uint64_t> split_type,
                              std::size_t width) {
  const std::size_t n = left.size();
  const std::size_t w = std::max<std::size_t>(width, 1);
  NodeColumns c;
  c.left = std::move(left);
  c.right = std::move(right);
  c.split_type = std::move(split_type);
  if (tree.find("base_weights") != nullptr) {
    std::size_t expected = 0;
    // Both factors come from the document, so the product is checked for overflow.
    if (__builtin_mul_overflow(n, w, &expected)) throw model_format("`base_weights` length overflows");
    (void)parse::float_column(tree, "base_weights", expected);
  }
  c.split_indices = parse::integer_column(tree, "split_indices", n, 0, U32_MAX);
  c.split_conditions = parse::float_column(tree, "split_conditions", n);
  c.default_left = parse::integer_column(tree, "default_left", n, 0, 1);
  const auto optional_floats = [&](const char* key) {
    return tree.find(key) != nullptr ? parse::float_column(tree, key, n) : std::vector<float>(n, 0.0f);
  };
  c.sum_hessian = optional_floats("sum_hessian");
  c.loss_changes = optional_floats("loss_changes");
  return c;
}

// Decodes nodes by index; a left child of -1 makes a leaf whose value is its split condition, or 0
// in vector trees, where leaf_vectors holds the values. Splits need both children in [0, n);
// categorical splits also need a segment. An empty split_type makes every split numerical.
std::vector<Node> decode_nodes(const NodeColumns& c, const TreeCategories& categories, std::size_t width) {
  const std::size_t n = c.left.size();
  const auto count = static_cast<std::int64_t>(n);
  std::vector<Node> nodes(n);
  for (std::size_t i = 0; i < n; ++i) {
    Node& node = nodes[i];
    node.sum_hess = c.sum_hessian[i];
    if (c.left[i] == -1) {
      node.leaf_value = width < 2 ? c.split_conditions[i] : 0.0f;
      continue;  // the remaining fields keep their leaf defaults
    }
    if (c.left[i] < 0 || c.left[i] >= count || c.right[i] < 0 || c.right[i] >= count) {
      throw model_format("node " + std::to_string(i) + " has an invalid child index");
    }
    const bool categorical = i < c.split_type.size() && c.split_type[i] != 0;
    if (categorical && !categories.segment(i)) {
      throw model_format("categorical node " + std::to_string(i) + " has no category segment");
    }
    const auto l = static_cast<std::int32_t>(c.left[i]);
    const auto r = static_cast<std::int32_t>(c.right[i]);
    node.is_categorical = categorical;
    // A categorical node written with left 3, right 4 and default_left 1 is stored with left 4,
    // right 3 and default_left false.
    node.left = categorical ? r : l;
    node.right = categorical ? l : r;
    node.default_left = categorical ? c.default_left[i] != 1 : c.default_left[i] == 1;
    node.split_feature = static_cast<std::uint32_t>(c.split_indices[i]);
    // XGBoost 2.x writes NaN at categorical nodes, where no threshold is used.
    const float cond = c.split_conditions[i];
    node.split_cond = categorical && !std::isfinite(cond) ? 0.0f : cond;
    node.split_gain = c.loss_changes[i];
  }
  return nodes;
}

// Without leaf_weights the vectors come from base_weights. With it, n must be 2*leaves - 1 and
// each leaf's right child indexes a width-sized vector. For width 3 and 5 nodes with 3 leaves, a
// leaf at node 4 with right 2 copies weights 6..8 into out 12..14.
std::vector<float> vector_leaves(const json::Value& tree, const std::vector<std::int64_t>& left,
                                 const std::vector<std::int64_t>& right, std::size_t width) {
  const std::size_t n = left.size();
  if (tree.find("leaf_weights") == nullptr) return base_weight_leaves(tree, left, width);
  const std::vector<float> weights = parse::float_column(tree, "leaf_weights", std::nullopt);
  const std::size_t leaves = static_cast<std::size_t>(std::count(left.begin(), left.end(), std::int64_t{-1}));
  if (2 * static_cast<std::uint64_t>(leaves) != static_cast<std::uint64_t>(n) + 1) {
    throw model_format("tree has " + std::to_string(n) + " nodes, but a binary tree with " +
                       std::to_string(leaves) + " leaves has " + std::to_string(leaves == 0 ? 0 : 2 * leaves - 1));
  }
  // Integer division drops a partial trailing vector: 10 values of width 3 give 3 vectors.
  const std::size_t vectors = weights.size() / width;
  if (vectors < leaves) {
    throw model_format("`leaf_weights` holds " + std::to_string(weights.size()) + " values, fewer than " +
                       std::to_string(leaves) + " leaf vectors of width " + std::to_string(width));
  }
  std::size_t total = 0;
  if (__builtin_mul_overflow(n, width, &total)) throw model_format("leaf vector storage overflows");
  std::vector<float> out;
  // The size comes from document numbers, so a failed allocation is reported as a format error.
  try {
    out.assign(total, 0.0f);
  } catch (const std::bad_alloc&) {
    throw model_format("cannot allocate " + std::to_string(total) + " leaf vector values");
  } catch (const std::length_error&) {
    throw model_format("cannot allocate " + std::to_string(total) + " leaf vector values");
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (left[i] != -1) continue;
    const std::int64_t j = right[i];
    if (j < 0 || static_cast<std::uint64_t>(j) >= vectors) {
      throw model_format("leaf " + std::to_string(i) + " has an invalid leaf index " + std::to_string(j));
    }
    const auto from = weights.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(j) * width);
    std::copy(from, from + static_cast<std::ptrdiff_t>(width),
              out.begin() + static_cast<std::ptrdiff_t>(i * width));
  }
  return out;
}

// Reads n*width values in node order and zeroes the split nodes' slots, leaving each leaf's vector
// at i*width.
std::vector<float> base_weight_leaves(const json::Value& tree, const std::vector<std::int64_t>& left,
                                      std::size_t width) {
  const std::size_t n = left.size();
  std::size_t total = 0;
  if (__builtin_mul_overflow(n, width, &total)) throw model_format("`base_weights` length overflows");
  // The column holds n x width entries, read before anything is sized from
  // the node count.
  std::vector<float> out = parse::float_column(tree, "base_weights", total);
  for (std::size_t i = 0; i < n; ++i) {
    if (left[i] != -1) std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i * width), width, 0.0f);
  }
  return out;
}

RegTree tree_from_json(const json::Value& tree, std::size_t n_outputs) {
  const std::span<const json::Value> lefts = parse::column(tree, "left_children", std::nullopt);
  const std::size_t n = lefts.size();
  if (n == 0) throw model_format("tree contains no nodes");
  // Children range over [-1, I32_MAX] so they fit the int32 casts in decode_nodes; an absent
  // split_type reads as empty and is allowed.
  std::vector<std::int64_t> left = parse::integer_column(tree, "left_children", n, -1, I32_MAX);
  std::vector<std::int64_t> right = parse::integer_column(tree, "right_children", n, -1, I32_MAX);
  std::vector<std::uint64_t> split_type = parse::strict_nonnegative_integer_array(tree, "split_type");
  if (!split_type.empty() && split_type.size() != n) {
    throw model_format("`split_type` length does not match the node count");
  }
  // Categories are read before decoding because decode_nodes requires a segment for every
  // categorical split, and flattened only afterwards because flattening writes into the decoded
  // nodes.
  const TreeCategories categories = TreeCategories::read(tree, n);
  const std::size_t width = leaf_vector_width(tree, n_outputs);
  NodeColumns columns = NodeColumns::read(tree, std::move(left), std::move(right), std::move(split_type), width);
  std::vector<Node> nodes = decode_nodes(columns, categories, width);
  RegTree out;
  // For widths 0 and 1 no leaf vectors are stored.
  if (width >= 2) {
    out.leaf_vectors = vector_leaves(tree, columns.left, columns.right, width);
    out.size_leaf_vector = width;
  }
  out.categories = categories.flatten_into(nodes);
  out.nodes = std::move(nodes);
  return out;
}

}  // namespace velmarind::model::xgboost::tree

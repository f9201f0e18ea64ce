// One tree of an XGBoost learner document: an object of parallel per-node
// arrays ("left_children", "split_conditions", ...), node i being entry i
// of each.
//
// Where the conventions differ:
// - a scalar leaf keeps its value in "split_conditions";
// - a categorical node's category list sends a row to the document's right
//   child, but to `left` in our trees: writing swaps the children and
//   inverts the default direction of categorical nodes, reading swaps back;
// - a vector leaf keeps no value in "split_conditions" (it holds the f32 of
//   bit pattern 1 instead); its "right_children" entry is its leaf index j
//   and its vector is "leaf_weights"[j*V, (j+1)*V); documents of XGBoost
//   before 3.1 have no "leaf_weights", and leaf i's vector is
//   "base_weights"[i*V, (i+1)*V);
// - XGBoost's leaf and SHAP walks expect the two children of a split to be
//   consecutive nodes, the document's left child first. A tree whose
//   numbering has that already (every tree grown here without categorical
//   splits) is written with its own numbering; any other (a categorical
//   split, whose document left child is our right one; an imported
//   numbering) is numbered breadth-first (`document_order`), as XGBoost's
//   own documents are. Reading keeps a document's numbering: a model read
//   back from an export predicts the same, and its node (and leaf) ids are
//   the document's.
//
// Reading checks array lengths, child references, category segments and
// leaf indices; what needs the whole model (reachability, feature range,
// finite values) is left to the model's structural validation. Every
// failure is VelmarindError::ModelFormat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "json/value.h"
#include "tree/regtree.h"

namespace velmarind::model::xgboost::tree {

using RegTree = ::velmarind::tree::RegTree;
using Node = ::velmarind::tree::Node;

// The nodes of `tree` in the order they are written: entry k is the node
// written as node k. The tree's own order when the document's right child
// of every split is numbered right after its left child; otherwise
// breadth-first from the root, the children of a split in the document's
// order (a categorical split's right child, the one its category list does
// not send, first). Iterative; a node reached twice, outside the tree or
// not at all is an invariant failure (the tree passed the model's
// structural validation).
std::vector<std::size_t> document_order(const RegTree& tree);

// The tree object of `tree` at position `id` of the "trees" array, for a
// model of `n_features` columns. Precondition: the tree passed the model's
// structural validation and has no linear leaves.
json::Value tree_to_json(std::size_t id, const RegTree& tree, std::size_t n_features);

// The tree of a tree object, for a model of `n_outputs` outputs.
RegTree tree_from_json(const json::Value& tree, std::size_t n_outputs);

// The steps of `tree_from_json`.

// "/tree_param/size_leaf_vector": absent 0; 0, 1 or `n_outputs`, else
// "`size_leaf_vector` {} is neither 0, 1, nor the model's {} outputs".
std::size_t leaf_vector_width(const json::Value& tree, std::size_t n_outputs);

// The category segment of each node, from "categories", "categories_nodes",
// "categories_segments" and "categories_sizes".
class TreeCategories {
 public:
  struct Segment {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
  };

  static TreeCategories read(const json::Value& tree, std::size_t n_nodes);

  const std::optional<Segment>& segment(std::size_t node) const { return segments_[node]; }

  // The tree's category list in node order; sets every node's `cat_begin`
  // and `cat_end` (for each node with a segment).
  std::vector<std::uint32_t> flatten_into(std::vector<Node>& nodes) const;

 private:
  std::vector<std::uint64_t> categories_;
  std::vector<std::optional<Segment>> segments_;
};

// The per-node arrays of a tree object, every one of the node count.
struct NodeColumns {
  std::vector<std::int64_t> left;
  std::vector<std::int64_t> right;
  std::vector<std::uint64_t> split_type;  // empty, or one per node
  std::vector<std::int64_t> split_indices;
  std::vector<float> split_conditions;
  std::vector<std::int64_t> default_left;
  std::vector<float> sum_hessian;
  std::vector<float> loss_changes;

  // Reads the remaining columns; `width` is the leaf vector width.
  static NodeColumns read(const json::Value& tree, std::vector<std::int64_t> left, std::vector<std::int64_t> right,
                          std::vector<std::uint64_t> split_type, std::size_t width);
};

std::vector<Node> decode_nodes(const NodeColumns& columns, const TreeCategories& categories, std::size_t width);

// The leaf vectors of a vector tree without "leaf_weights" (XGBoost before
// 3.1): "base_weights" (then required) holds `width` values per node, and
// internal nodes get zeros.
std::vector<float> base_weight_leaves(const json::Value& tree, const std::vector<std::int64_t>& left,
                                      std::size_t width);

// The leaf vectors of a vector tree of `width` (>= 2): `width` values per
// node, zeros for internal nodes.
std::vector<float> vector_leaves(const json::Value& tree, const std::vector<std::int64_t>& left,
                                 const std::vector<std::int64_t>& right, std::size_t width);

}  // namespace velmarind::model::xgboost::tree

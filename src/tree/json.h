// The JSON form of one tree, as it appears in the model documents.
//
// A tree is an object with the keys, in this order: "nodes" (array of node
// objects, the node id being the array position), "categories" (array of
// u32), "size_leaf_vector" (integer or null; optional, 0 when absent or
// null), "leaf_vectors" (array of f32; optional, empty when absent) and
// "linear" (null, or the linear-leaf object; required). A node has the
// eleven keys of `Node` in declaration order, all required. The linear-leaf
// object has "offsets", "intercepts", "features" and "coeffs", all required.
//
// Reading: unknown keys are skipped with their values; a repeated key fails
// with "duplicate field", an absent required key with "missing field"; any
// object may also be given as an array of its values in key order. Reading
// only rebuilds the arrays: structural rules are checked afterwards by
// RegTree::is_valid_for_features.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "tree/regtree.h"

namespace velmarind::tree {

// Writes `tree` with all five keys (f32 values in their shortest f32
// decimal, f64 values in their shortest f64 decimal).
void write_json(json::Writer& w, const RegTree& tree);

// A tree as read, before its structure is checked.
struct UncheckedRegTree {
  std::vector<Node> nodes;
  std::vector<std::uint32_t> categories;
  std::optional<std::size_t> size_leaf_vector;  // none when absent or null
  std::vector<float> leaf_vectors;
  std::optional<LinearLeaves> linear;

  // Reads one tree element; throws the JSON reader's errors.
  static UncheckedRegTree read(const json::Value& v);

  // The tree with these arrays (size_leaf_vector 0 when not stated),
  // unchecked.
  RegTree into_unchecked() &&;
};

}  // namespace velmarind::tree

/*
 * Converts a regression tree to and from its JSON form. Writing goes straight from a RegTree
 * through a json::Writer, emitting nodes, categories, leaf vectors and the optional linear-leaf
 * object in one fixed key order. Reading uses RecordReader, which yields each recognised key with
 * its position in a field table. A switch per record type fills the matching member, and finish()
 * is called once the loop has taken every record. The result is an UncheckedRegTree, which
 * into_unchecked turns into a RegTree without any structural check.
 */
#include "tree/json.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "json/record.h"

namespace velmarind::tree {

namespace {

using json::Field;
using json::RecordReader;

// Each name's position is the index RecordReader reports, so this order must match the cases of
// read_node exactly.
constexpr std::array<Field, 11> NODE_FIELDS = {{
    {"split_feature"},
    {"split_cond"},
    {"default_left"},
    {"left"},
    {"right"},
    {"leaf_value"},
    {"sum_hess"},
    {"split_gain"},
    {"is_categorical"},
    {"cat_begin"},
    {"cat_end"},
}};

// Positions 0 to 3 map to the cases of read_linear, with coeffs handled by its default.
constexpr std::array<Field, 4> LINEAR_FIELDS = {{
    {"offsets"},
    {"intercepts"},
    {"features"},
    {"coeffs"},
}};

// The two entries marked false are the keys json.h describes as optional. Positions must match the
// cases of UncheckedRegTree::read.
constexpr std::array<Field, 5> TREE_FIELDS = {{
    {"nodes"},
    {"categories"},
    {"size_leaf_vector", false},
    {"leaf_vectors", false},
    {"linear"},
}};

// An empty vector still produces an empty array, never null.
void write_u32s(json::Writer& w, const std::vector<std::uint32_t>& v) {
  w.begin_array();
  for (std::uint32_t x : v) w.value(x);
  w.end_array();
}

// Keys are written in the same order as NODE_FIELDS, so the written object also matches the
// positional-array form the reader accepts.
void write_node(json::Writer& w, const Node& n) {
  w.begin_object();
  w.key("split_feature");
  w.value(n.split_feature);
  w.key("split_cond");
  w.value(n.split_cond);
  w.key("default_left");
  w.value(n.default_left);
  w.key("left");
  w.value(n.left);
  w.key("right");
  w.value(n.right);
  w.key("leaf_value");
  w.value(n.leaf_value);
  w.key("sum_hess");
  w.value(n.sum_hess);
  w.key("split_gain");
  w.value(n.split_gain);
  w.key("is_categorical");
  w.value(n.is_categorical);
  w.key("cat_begin");
  w.value(n.cat_begin);
  w.key("cat_end");
  w.value(n.cat_end);
  w.end_object();
}

Node read_node(const json::Value& v) {
  Node n;
  RecordReader r(v, "Node", NODE_FIELDS);
  while (auto m = r.next()) {
    const json::Value& x = *m->value;
    switch (m->index) {
      case 0: n.split_feature = json::read_u32(x); break;
      case 1: n.split_cond = json::read_f32(x); break;
      case 2: n.default_left = json::read_bool(x); break;
      case 3: n.left = json::read_i32(x); break;
      case 4: n.right = json::read_i32(x); break;
      case 5: n.leaf_value = json::read_f32(x); break;
      case 6: n.sum_hess = json::read_f32(x); break;
      case 7: n.split_gain = json::read_f32(x); break;
      case 8: n.is_categorical = json::read_bool(x); break;
      case 9: n.cat_begin = json::read_u32(x); break;
      // The default case takes the last table entry, cat_end.
      default: n.cat_end = json::read_u32(x); break;
    }
  }
  r.finish();
  return n;
}

LinearLeaves read_linear(const json::Value& v) {
  LinearLeaves lin;
  RecordReader r(v, "UncheckedLinearLeaves", LINEAR_FIELDS);
  while (auto m = r.next()) {
    const json::Value& x = *m->value;
    switch (m->index) {
      case 0: lin.offsets = json::read_u32_array(x); break;
      case 1: lin.intercepts = json::read_f64_array(x); break;
      case 2: lin.features = json::read_u32_array(x); break;
      // The default case takes the last table entry, coeffs.
      default: lin.coeffs = json::read_f64_array(x); break;
    }
  }
  r.finish();
  return lin;
}

}  // namespace

void write_json(json::Writer& w, const RegTree& tree) {
  w.begin_object();
  w.key("nodes");
  w.begin_array();
  for (const Node& n : tree.nodes) write_node(w, n);
  w.end_array();
  w.key("categories");
  write_u32s(w, tree.categories);
  w.key("size_leaf_vector");
  w.value(tree.size_leaf_vector);
  w.key("leaf_vectors");
  // Leaf vectors are written flat, and possibly empty, for scalar trees.
  w.array_f32(tree.leaf_vectors.data(), tree.leaf_vectors.size());
  w.key("linear");
  // An absent linear model is written as null, which read maps back to an empty optional.
  if (!tree.linear) {
    w.null();
  } else {
    const LinearLeaves& lin = *tree.linear;
    w.begin_object();
    w.key("offsets");
    write_u32s(w, lin.offsets);
    w.key("intercepts");
    w.array_f64(lin.intercepts.data(), lin.intercepts.size());
    w.key("features");
    write_u32s(w, lin.features);
    w.key("coeffs");
    w.array_f64(lin.coeffs.data(), lin.coeffs.size());
    w.end_object();
  }
  w.end_object();
}

UncheckedRegTree UncheckedRegTree::read(const json::Value& v) {
  UncheckedRegTree t;
  RecordReader r(v, "UncheckedRegTree", TREE_FIELDS);
  while (auto m = r.next()) {
    const json::Value& x = *m->value;
    switch (m->index) {
      // The node id is the array position, so nodes are appended in array order.
      case 0: {
        const json::Array& a = json::expect_array(x);
        t.nodes.reserve(a.size());
        for (const json::Value& n : a) t.nodes.push_back(read_node(n));
        break;
      }
      case 1: t.categories = json::read_u32_array(x); break;
      // Both null and an absent key leave size_leaf_vector empty, and into_unchecked turns that
      // into 0.
      case 2:
        if (x.is_null()) {
          t.size_leaf_vector.reset();
        } else {
          t.size_leaf_vector = json::read_usize(x);
        }
        break;
      case 3: t.leaf_vectors = json::read_f32_array(x); break;
      // The default case is the linear object, and null clears it.
      default:
        if (x.is_null()) {
          t.linear.reset();
        } else {
          t.linear = read_linear(x);
        }
        break;
    }
  }
  r.finish();
  return t;
}

// The rvalue qualifier lets the vectors be moved out, so this object is left moved-from. Nothing
// here validates the structure, which is left to RegTree::is_valid_for_features.
RegTree UncheckedRegTree::into_unchecked() && {
  RegTree t;
  t.nodes = std::move(nodes);
  t.categories = std::move(categories);
  t.size_leaf_vector = size_leaf_vector.value_or(0);
  t.leaf_vectors = std::move(leaf_vectors);
  t.linear = std::move(linear);
  return t;
}

}  // namespace velmarind::tree

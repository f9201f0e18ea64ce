// One LightGBM tree block converted into a RegTree.
//
// Numbering: LightGBM's internal node i (0 <= i < L - 1) becomes node i and
// leaf k becomes node L - 1 + k, so a row's leaf index is L - 1 plus
// LightGBM's leaf number. A child reference v >= 0 names internal node v, a
// negative one leaf ~v.
//
// Routing: LightGBM sends a value left when it is at most the threshold; we
// send it left when it is below `split_cond`, so `split_cond` is the
// smallest f32 above the threshold. LightGBM's three missing-value types
// (none: missing reads as 0; zero: values within 1e-35 of zero and missing
// go the default way; NaN: missing goes the default way) map onto a
// default direction, and a categorical split keeps its category set on the
// left with missing values going right. One difference remains: LightGBM
// sends a negative category (at most -1) right as missing, where our trees
// read it as category 0.
//
// Failures are messages (`Failure`) for the import to wrap with the block
// number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/lightgbm/fields.h"
#include "tree/regtree.h"

namespace velmarind::model::lightgbm {

// The node index of child reference `v` in a tree of `internal` internal
// nodes and `leaves` leaves; "child reference {} is out of range".
std::int32_t node_id(std::int64_t v, std::size_t internal, std::size_t leaves);

struct NumericSplit {
  float split_cond = 0.0f;
  bool default_left = false;
  bool swap = false;  // the children change places
};

// The rule of a numeric split with missing type `missing_type` (0 none,
// 1 zero, 2 NaN), the default-left bit and LightGBM's threshold.
NumericSplit numeric_split(int missing_type, bool default_left, double threshold);

// The categorical split data of one tree.
class CategorySets {
 public:
  static CategorySets read(const TreeFields& fields);
  // Gives `node` the categories of the set that `threshold` names, appended
  // to `categories`; marks the set used.
  void expand_into(tree::Node& node, std::vector<std::uint32_t>& categories, double threshold);

 private:
  std::vector<std::uint64_t> boundaries_;
  std::vector<std::uint32_t> words_;
  std::vector<bool> used_;
};

// The linear leaves of a tree with `internal` internal nodes and `leaves`
// leaves.
tree::LinearLeaves linear_leaves(const TreeFields& fields, std::size_t internal, std::size_t leaves,
                                 std::size_t n_features);

tree::RegTree convert_tree(const TreeFields& fields, std::size_t n_features);

}  // namespace velmarind::model::lightgbm

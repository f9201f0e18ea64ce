// The exact greedy tree builder: grows one regression tree depth by depth,
// every node of a depth scanned at once over the sorted columns (see
// level.h), considering every distinct value of a feature as a split point.
//
// Rows carry their node in one map of matrix length; a depth draws one
// feature set for all its nodes, scans, splits every node whose best split
// clears the split rule (loss change above 1e-6 and at least gamma, both
// children's hessian sums positive and at least min_child_weight), then
// routes the rows of the split nodes with the tree's own routing rule.
// Leaf values are the final regularised weights without learning rate. The
// tree and its leaf rows do not depend on the number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "data/dmatrix.h"
#include "data/grad_pair.h"
#include "tree/builder/exact/level.h"
#include "tree/builder/exact/sorted_columns.h"
#include "tree/builder/hist_builder.h"
#include "tree/builder/shared.h"
#include "tree/sampler.h"

namespace velmarind::tree::builder::exact {

// A node's weight bounds (lower, upper).
using Bounds = std::pair<double, double>;

// Whether a node with best split `s` is split: loss change above 1e-6 and at
// least `gamma`, both children's hessian sums positive and at least
// min_child_weight.
bool split_allowed(const BestSplit& s, double gamma, double min_child_weight) noexcept;

// The children's bounds (left, right) of a split with monotone direction
// `dir` under bounds `parent`: the side that must stay below gets (lower,
// mid), the other (mid, upper), mid the mean of the slot's weights. An
// increasing numeric split keeps its left side below; a categorical split
// (scored with its listed, left side second) the other way round.
std::pair<Bounds, Bounds> child_bounds(const BestSplit& s, std::int8_t dir, const Bounds& parent) noexcept;

class ExactTreeBuilder {
 public:
  // The builder of one tree; `reuse`, when given, is the tree's private
  // reuse-penalty state, read by the scans and updated by each split (it
  // must outlive the builder).
  explicit ExactTreeBuilder(BuilderConfig config, ReuseHook* reuse = nullptr)
      : config_(std::move(config)), reuse_(reuse) {}

  // Test switch: grows without the pruning bound (same trees, slower).
  void set_pruning(bool on) noexcept { pruning_ = on; }

  // Grows the tree on `rows` (each below the matrix's row count) of the
  // matrix whose sorted columns are `columns`, drawing one feature set per
  // depth from `sampler`. The leaf rows (ordered by each leaf's first row,
  // rows ascending) are returned only with `keep_rows`.
  GrownTree build_inner(const SortedColumns& columns, const data::DMatrix& matrix,
                        std::span<const data::GradPair> grads, std::span<const std::uint32_t> rows,
                        ColumnSampler& sampler, bool keep_rows) const;

 private:
  BuilderConfig config_;
  ReuseHook* reuse_;
  bool pruning_ = true;
};

}  // namespace velmarind::tree::builder::exact

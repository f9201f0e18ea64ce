// The budgeted grower's tree growth: best first. Open leaves wait in a
// frontier ordered by their own score (greater first in the total order,
// then the smaller node id); the first one is split with the fold-based
// search of split.h. Growth stops when the rows' summed loss improvement
// per row passes the caller's target, when no open leaf can be split, or
// at 9,999 nodes. Leaf values include the learning rate and the
// max_delta_step clamp. A node's histogram lives only while the node is
// split.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/ghist.h"
#include "data/grad_pair.h"
#include "tree/builder/budget/split.h"
#include "tree/regtree.h"

namespace velmarind::tree::builder::budget {

// Growth ends once a tree holds more than this many nodes.
inline constexpr std::size_t MAX_NODES = 9998;
// Rows per chunk of the improvement update.
inline constexpr std::size_t GAIN_CHUNK_ROWS = 4096;

// An open leaf.
struct Frontier {
  std::uint64_t node = 0;
  std::uint64_t start = 0;  // the node's range of the row buffer
  std::uint64_t end = 0;
  std::uint64_t depth = 0;
  double score = 0.0;  // S of the node's totals
  FoldStats stats;
};

// One child made by a split.
struct ChildRecord {
  double ratio = 0.0;                   // the split's generalisation ratio
  std::array<double, FOLDS> weights{};  // the child's side of the out-of-fold weights
  std::uint64_t rows = 0;
};

enum class GrowStop : std::uint8_t { FrontierExhausted = 0, TargetReached = 1, NodeLimit = 2 };

// A leaf of the grown tree and its range of the row buffer.
struct LeafRange {
  std::uint64_t node = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct GrownTree {
  RegTree tree;
  std::vector<ChildRecord> records;  // per split: left, then right
  std::vector<std::uint32_t> rows;   // the final row buffer
  std::vector<LeafRange> leaves;
  GrowStop stop = GrowStop::FrontierExhausted;

  // Adds each leaf's value to the margins of its rows (one f32 addition per
  // training row).
  void apply(std::span<float> margins) const;
};

// Grows one tree over every row of `index` from `grads` (one pair per
// row). A root whose hessian sum or leaf value is not a finite f32 is
// returned alone, unsplit, for the caller to refuse. Tests lower
// `max_nodes` to reach the node limit on small data.
GrownTree grow(const data::GHistIndex& index, std::span<const data::GradPair> grads, const GrowConfig& config,
               std::size_t max_nodes = MAX_NODES);

// Replaces the stored improvement of each of `rows` by `row_gain(row,
// value)` and returns the sum of the changes, added in row order; chunks of
// GAIN_CHUNK_ROWS are evaluated in parallel from that many rows.
double update_decrement(const GrowConfig& config, std::span<const std::uint32_t> rows, float value,
                        std::span<double> improvement);

}  // namespace velmarind::tree::builder::budget

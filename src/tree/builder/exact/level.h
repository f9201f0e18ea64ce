// The level scan of the exact greedy builder: one depth of the tree, all
// its nodes at once, over each sampled feature's sorted column.
//
// A numeric feature is walked backward (present values right of each
// candidate, missing rows left) and, when some rows miss it and it holds
// more than one value, first forward (missing rows right). Every row
// carries the position of its node in the depth's node list, so one walk
// serves every node. A candidate lies between two consecutive distinct
// values of a node; after each pass every node gets a closing candidate
// that separates all its present values from its missing rows.
//
// Categorical features sum each node's rows per category and hand every
// node's list to the categorical sweep shared with the histogram builder.
//
// Every candidate sends rows to both sides: the node's rows are counted,
// so a closing candidate is offered only to a node with missing rows, and
// the categorical sweep is given each category's rows (row_presence.h
// says why sums alone cannot tell).
//
// Candidates compete under the rule of `BestSplit::accepts`: the greater
// f32 loss change wins, ties go to the lower feature and, within a
// feature, to the candidate offered first. A pruning bound skips numeric
// candidates that provably cannot beat a node's current best; it never
// changes the result (`Level::pruning` turns it off for tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/grad_pair.h"
#include "tree/builder/best_split.h"
#include "tree/builder/categorical.h"
#include "tree/builder/exact/sorted_columns.h"
#include "tree/builder/shared.h"
#include "tree/grad_stats.h"

namespace velmarind::tree::builder::exact {

// The tree-reuse penalties as the exact builder sees them: read by the
// scans, updated by the split step between scans (never both at once).
class ReuseHook : public CategoricalPenalty {
 public:
  // The f32 penalty of a numeric split of `feature` at `threshold`.
  virtual float threshold_penalty(std::uint32_t feature, float threshold) const = 0;
  // Records an applied split so that later scans of the tree see it.
  virtual void record_numeric(std::uint32_t feature, float threshold) = 0;
  virtual void record_categorical(std::uint32_t feature, std::span<const std::uint32_t> sorted_categories) = 0;
};

// The threshold between consecutive values a < b: their midpoint (f64,
// rounded to f32; a·0.5 + b·0.5 in f32 when that is not finite), or b
// when the midpoint rounds to a (adjacent floats give the larger).
float midpoint_threshold(float a, float b) noexcept;
// The closing threshold above a forward pass's last value `last`: last +
// (|last| + 1e-6) in f32, the largest finite f32 when that overflows; none
// when `last` is the largest finite f32 itself.
std::optional<float> closing_threshold_above(float last) noexcept;
// The closing threshold below a backward pass's last value: last - (|last|
// + 1e-6) in f32, the lowest finite f32 when that overflows.
float closing_threshold_below(float last) noexcept;

// The state of one node during the scan of one feature.
struct ExactNodeScan {
  bool prune_ok = false;
  bool bound_active = false;
  bool permitted = false;
  float last = 0.0f;
  double parent_gain = 0.0;
  double bound = 0.0;
  double run_g = 0.0;
  double run_h = 0.0;
  double node_g = 0.0;
  double node_h = 0.0;
  std::size_t run_rows = 0;
  std::size_t node_rows = 0;
};

// Scratch of feature scans, reused from feature to feature.
struct LevelScratch {
  std::vector<ExactNodeScan> nodes;
  std::vector<SplitScorer> scorers;
  // Categorical features: per node its categories (index, sums, rows) in
  // ascending index order, only categories it has rows of; and the
  // expanded list of one node handed to the sweep, with its rows.
  struct CategoryCell {
    std::uint32_t category = 0;
    GradStats stats;
    std::uint32_t rows = 0;
  };
  std::vector<std::vector<CategoryCell>> sparse;
  std::vector<categorical::Entry> entries;
  std::vector<std::uint32_t> entry_rows;
  std::vector<std::uint32_t> categories;
};

// The read-only context of one depth.
struct Level {
  const BuilderConfig* config = nullptr;
  const SortedColumns* columns = nullptr;
  std::span<const std::uint8_t> feature_types;  // bit 0: categorical
  std::span<const data::GradPair> grads;        // per matrix row
  std::span<const std::int32_t> positions;      // per matrix row: its node's position, or -1
  // Per tree node, by id.
  std::span<const std::optional<InteractionState>> interaction;
  std::span<const GradStats> sums;
  std::span<const std::pair<double, double>> bounds;  // (lower, upper)
  // Per position in the depth's node list.
  std::span<const std::uint32_t> nodes;
  std::span<const std::uint32_t> node_rows;  // the node's rows
  std::span<const float> gains;              // the node's gain K
  const ReuseHook* reuse = nullptr;
  // Test switch: false turns the pruning bound off.
  bool pruning = true;

  // Offers every candidate of `feature` to the depth's slots (one per
  // position).
  void scan_feature(std::uint32_t feature, std::span<BestSplit> slots, LevelScratch& scratch) const;

  // The plain definition of scan_feature: node by node, each node's cells
  // gathered in column order, every candidate scored. The reference of the
  // level scan.
  void scan_feature_reference(std::uint32_t feature, std::span<BestSplit> slots) const;
};

// The level scan over `features`: in parallel chunks (cut by the pool
// size) from 4096 matrix rows when the list holds two features or more
// and the pool has two threads or more, else in list order. Identical
// slots either way.
void scan_level(const Level& level, std::span<const std::uint32_t> features, std::span<BestSplit> slots);

// The chunked form for `threads` threads: ceil(F / threads) features per
// chunk, each chunk into fresh slots, merged in chunk order.
void scan_level_chunked(const Level& level, std::span<const std::uint32_t> features, std::span<BestSplit> slots,
                        std::size_t threads);

// Merges a chunk's slot into the depth's slot: taken when its loss change
// is > 0, finite and accepted by the comparison rule.
void merge_slot(BestSplit& into, BestSplit&& from);

}  // namespace velmarind::tree::builder::exact

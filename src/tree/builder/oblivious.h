// Symmetric (oblivious) growth: every level of the tree tests one shared
// split, the one whose gains summed over the level's nodes are largest.
//
// A level's split is applied to every node for which it is valid (enough
// hessian on both sides, monotone direction kept, gain above 1e-6 and at
// least gamma, rows on both sides); the other nodes become leaves. A
// node's rows are counted only where a side's hessian sum lies within the
// rounding residue of the tree's sums; when the chosen split is valid by
// its sums for a node whose rows it sends all one way, the level is chosen
// again with the rows counted per bin (row_presence.h). Each node scores a split
// with its own weight bounds for both children. Candidates of a feature
// are forward (bins 0..k left, missing rows right) and, when some row of
// the index lacks a bin, backward (bins m..nb-1 right, missing rows left;
// m = 0 sends only the missing rows left). Ties keep the earlier feature,
// then forward over backward, the smaller k and the larger m.
//
// The tree's structure and values do not depend on the number of threads:
// features are scored in parallel into results kept in candidate order,
// and every node id, feature draw and leaf is decided on the calling
// thread in level order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "data/ghist.h"
#include "data/grad_pair.h"
#include "tree/builder/hist_builder.h"
#include "tree/builder/row_presence.h"
#include "tree/builder/shared.h"
#include "tree/grad_stats.h"
#include "tree/sampler.h"

namespace velmarind::tree::builder::oblivious {

// One node of the current level.
struct LevelNode {
  std::vector<std::uint32_t> rows;
  std::vector<GradStats> hist;  // one cell per bin of the index; empty on the last level
  std::size_t id = 0;
  GradStats sums;
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();
  float score = 0.0f;  // the node's gain as a leaf under its own bounds
};

// The best shared split of one feature. Forward (default_left false):
// bins 0..bin of the feature go left. Backward (default_left true): bins
// bin..nb-1 go right, the others and the missing rows left.
struct LevelSplit {
  std::size_t bin = 0;  // position within the feature's bins
  double score = 0.0;   // sum of (gain - gamma) over the nodes it is valid for
  std::uint32_t feature = 0;
  bool default_left = false;
};

// The best shared split of `feature` over `nodes`; none when the feature
// has fewer than two bins or no candidate is valid for any node. Given
// every node's rows per bin (`presence`, one per node), a candidate counts
// only for the nodes it sends rows both ways.
std::optional<LevelSplit> best_level_split(const BuilderConfig& config, const data::GHistIndex& index,
                                           std::span<const LevelNode> nodes, std::uint32_t feature,
                                           std::span<const RowPresence> presence = {});

class SymmetricTreeBuilder {
 public:
  // Grows a symmetric tree with the settings and histogram backend of
  // `builder` (already prepared with `grads`) on `rows`, whose sums and
  // histogram are `root_sums` and `root_hist` (filled at least at the
  // features of the sampler's tree set).
  static GrownTree build(const HistTreeBuilder& builder, const data::GHistIndex& index,
                         std::span<const data::GradPair> grads, std::span<const std::uint32_t> rows,
                         ColumnSampler& sampler, bool keep_rows, GradStats root_sums,
                         std::vector<GradStats> root_hist);
};

}  // namespace velmarind::tree::builder::oblivious

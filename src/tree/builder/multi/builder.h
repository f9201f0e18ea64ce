// The vector-leaf tree builder: grows one regression tree whose leaves hold
// one value per model output, for `multi_strategy=multi_output_tree`.
//
// Evaluated nodes wait in a queue; depth-wise growth expands a level at a
// time (at most 256 nodes per batch, in key order; a batch whose nodes are
// all refused does not end growth while deeper nodes wait), loss-guided
// growth the queued node of largest loss change. The driver thread alone applies
// splits, numbers nodes, draws feature sets and files leaves; only the
// children's histograms and split searches run in parallel, so the tree
// does not depend on the number of threads. Of two children only the one
// with the smaller hessian sum has its histogram summed from rows; the
// other is the parent's minus it.
//
// A queued node keeps its histogram only while it may still be expanded
// with evaluated children; the others release theirs at once, so the live
// histograms number at most twice the widest level whose children are
// evaluated (about `max_leaves` under a leaf limit).
//
// Leaf vectors hold unscaled Newton weights (no learning rate).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/ghist.h"
#include "tree/builder/hist_builder.h"
#include "tree/builder/multi/search.h"
#include "tree/builder/shared.h"
#include "tree/sampler.h"

namespace velmarind::tree::builder {

// A test seam of one growth: the depth-wise batch size in, the histogram
// peak out. Trees do not depend on the batch size.
struct MultiGrowthProbe {
  std::size_t max_batch = 256;      // nodes per depth-wise batch, at least 1
  std::size_t peak_histograms = 0;  // the most histograms alive at once
};

class MultiTreeBuilder {
 public:
  // Grows the tree on `rows` (each below the index's row count and the
  // gradients' rows). Returns the tree (scalar leaf values 0, one vector of
  // `leaf_width` values per node) and the rows of every leaf, by node id.
  static GrownTree build(const BuilderConfig& config, const data::GHistIndex& index,
                         const multi::TreeGradients& gradients, std::span<const std::uint32_t> rows,
                         ColumnSampler& sampler, MultiGrowthProbe* probe = nullptr);
};

}  // namespace velmarind::tree::builder

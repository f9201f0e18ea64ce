// The split search of the vector-leaf (multi-output) tree builder.
//
// A node's histogram holds one gradient statistic per (bin, output), bin
// major: the cell of global bin b and output k is at b * W + k, with W the
// number of outputs the search sees. A split is scored by the sum over
// outputs of the children's regularised losses; the minimum child weight
// applies to the mean hessian per output of each side. Numeric features
// are swept forward and, when the node has rows missing the feature,
// backward; categorical features are split one-hot below four categories
// and by a sorted partition (by each category's agreement with the node's
// weight vector) from four on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "data/ghist.h"
#include "data/grad_pair.h"
#include "tree/builder/leaf_rows.h"
#include "tree/builder/partition.h"
#include "tree/builder/row_presence.h"
#include "tree/builder/shared.h"
#include "tree/grad_stats.h"
#include "tree/regtree.h"
#include "tree/sampler.h"

namespace velmarind::tree::builder::multi {

// The gradients of one tree, row-major (row * width + output).
struct TreeGradients {
  // The gradients that choose splits, `split_width` per row.
  std::span<const data::GradPair> split;
  std::size_t split_width = 1;
  // The gradients that form leaf vectors, `leaf_width` per row; none when
  // they are the split gradients (then both widths agree).
  std::optional<std::span<const data::GradPair>> leaf;
  // The number of model outputs: the length of every leaf vector.
  std::size_t leaf_width = 1;
};

using Histogram = std::vector<GradStats>;

// The best split found so far for a node or a feature.
struct Candidate {
  enum class Form : std::uint8_t {
    Bin,         // numeric: the left side holds the bins up to `bin`
    BelowAll,    // numeric: the left side holds only the missing rows
    Categories,  // categorical: `categories` (ascending) is the right side
  };
  std::vector<GradStats> left_sum;
  std::vector<GradStats> right_sum;
  Form form = Form::BelowAll;
  std::size_t bin = 0;
  std::vector<std::uint32_t> categories;
  float loss_chg = 0.0f;
  std::uint32_t feature = 0;
  bool default_left = false;

  // Keeps the better of the two: the greater loss change, ties going to
  // the lower feature; a non-finite loss change never wins.
  void merge(Candidate&& other);

  // Whether a split was found (a positive loss change).
  bool found() const noexcept { return loss_chg > 0.0f; }
  // The division of a node's rows by this split: the applied split and
  // whether its left side is the candidate's right side (categorical
  // splits list their right side's categories).
  std::pair<partition::AppliedSplit, bool> applied(const data::HistCuts& cuts) const;
};

// The histogram buffers of one tree: released buffers are reused, and the
// number of live ones is counted.
class HistPool {
 public:
  explicit HistPool(std::size_t cells) : cells_(cells) {}
  // A zeroed buffer of the pool's cell count.
  Histogram take();
  // Returns a buffer; an empty one is ignored.
  void give(Histogram&& hist);

  std::size_t cells() const noexcept { return cells_; }
  std::size_t live() const;
  std::size_t peak() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Histogram> free_;
  std::size_t cells_;
  std::size_t live_ = 0;
  std::size_t peak_ = 0;
};

// The working state of one vector-leaf tree.
struct Grow {
  Grow(const BuilderConfig& config, const data::GHistIndex& index, const TreeGradients& gradients);

  const BuilderConfig& config;
  const data::GHistIndex& index;
  const TreeGradients& gradients;
  std::size_t width;  // W
  bool bounded;       // some feature has a monotone direction
  RegTree tree;
  // W entries per node.
  std::vector<GradStats> node_sums;
  std::vector<float> node_weights;
  std::vector<float> lower_bounds;
  std::vector<float> upper_bounds;
  std::vector<double> node_scores;
  // The tree's scale of rounding (`SumScale`), set with its root: the
  // absolute hessian mass of its rows over every output.
  SumScale scale;
  std::vector<LeafRows> leaves;
  std::size_t n_leaves = 1;
  HistPool pool;

  // Makes room for the per-node records of `n_nodes` nodes.
  void resize_nodes(std::size_t n_nodes);
  std::span<const GradStats> sums_of(std::size_t node) const;

  // The histogram of `rows` (split gradients summed in row order) in `out`,
  // which must hold the pool's cell count; it is zeroed first.
  void build_hist(std::span<const std::uint32_t> rows, std::span<GradStats> out) const;
  // The weight of output k of `node` for totals (g, h), within the node's
  // bounds when bounds exist.
  float weight(std::size_t node, std::size_t k, double g, double h) const;
  // `w` clamped into the bounds of output k of `node` (bounds must exist).
  float bound(std::size_t node, std::size_t k, float w) const;
  // The weight both sides of a split take when their weights break the
  // feature's monotone direction: from the summed sides, within the node's
  // bounds.
  float shared_weight(std::size_t node, std::size_t k, const GradStats& left, const GradStats& right) const;
  // -sum_k c(G_k, H_k, w_k): the score of totals `sums` with weights `w`.
  double score(std::span<const GradStats> sums, std::span<const float> w) const;
  // The vector gain of a split of `node`, or -inf when it is refused.
  double split_gain(std::size_t node, std::int8_t direction, std::span<const GradStats> left,
                    std::span<const GradStats> right) const;
  // The node's best split over `features` (those allowed by `allowed`);
  // given the node's rows per bin, only candidates with rows on both sides.
  Candidate evaluate(std::size_t node, std::span<const GradStats> hist, const FeatureSet& features,
                     const std::optional<InteractionState>& allowed, std::size_t row_count,
                     const RowPresence* presence = nullptr) const;
  // `evaluate` of a node at `depth` whose rows are `rows`, made sure to
  // send rows to both sides (row_presence.h): unless some output's hessian
  // sum on each side exceeds every rounding residue of `scale`, the rows of
  // the split found are counted, and when it sends none of them one way
  // the node is evaluated again with its rows counted per bin.
  Candidate evaluate_rows(std::size_t node, std::span<const GradStats> hist, const FeatureSet& features,
                          const std::optional<InteractionState>& allowed, std::span<const std::uint32_t> rows,
                          std::size_t depth) const;
  // The best split of one feature.
  Candidate evaluate_feature(std::size_t node, std::span<const GradStats> hist, std::uint32_t feature,
                             const RowPresence* presence = nullptr) const;
};

}  // namespace velmarind::tree::builder::multi

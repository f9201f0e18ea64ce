// The histogram tree builder: grows one regression tree from the gradient
// pairs of one output over the binned training matrix.
//
// Growth works on node entries: an entry is a node of the tree that has
// been evaluated (its best split is known) but not yet split or filed as a
// leaf. Splitting an entry applies its split to the tree (`prepare_split`,
// on the driver's thread, which alone assigns node ids, draws feature
// samples and files leaves, in fixed orders), then divides its rows and
// makes the children's histograms and evaluates them (`build_children`,
// which may run for several entries at once). Neither the tree's structure
// nor its values depend on the number of threads.
//
// Policies: depth-wise growth splits a whole level at a time; loss-guided
// growth always splits the queued entry with the largest loss change next,
// under a leaf budget. On a pool of two or more threads it keeps up to 8
// of the best queued entries being expanded ahead of their turn by idle
// workers (lookahead), with the same results: while the driver splits one
// entry, others' children are already being made, and no expansion waits
// for another. Under reuse penalties a node's candidates depend on the
// splits applied before it, so loss-guided growth runs without lookahead
// there; a depth-wise level records all its splits before any child is
// evaluated.
//
// Leaf values are the final regularised weights without learning rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/params.h"
#include "data/ghist.h"
#include "data/grad_pair.h"
#include "tree/builder/best_split.h"
#include "tree/builder/leaf_rows.h"
#include "tree/builder/row_presence.h"
#include "tree/builder/shared.h"
#include "tree/grad_stats.h"
#include "tree/hist/backend.h"
#include "tree/hist/quantized.h"
#include "tree/regtree.h"
#include "tree/sampler.h"

namespace velmarind::tree {
class HistReuse;
}  // namespace velmarind::tree

namespace velmarind::tree::builder {

// How split candidates and child weights are formed.
struct SplitMode {
  enum class Kind : std::uint8_t {
    Plain,       // exact scoring of every candidate
    Smoothed,    // path smoothing (path_smooth > 0)
    Randomized,  // extremely randomised thresholds (extra_trees)
  };
  Kind kind = Kind::Plain;
  std::uint64_t extra_seed = 0;  // Kind::Randomized

  // Randomized when extra_trees is set, else Smoothed when path_smooth > 0,
  // else Plain.
  static SplitMode from_params(const config::TrainingParams& params) noexcept;

  // The seed of a node's generator in randomised mode: SplitMix64 applied
  // three times, mixing in the tree seed (the column sampler's) and then
  // the node id.
  static std::uint64_t node_seed(std::uint64_t extra_seed, std::uint64_t tree_seed, std::size_t node_id) noexcept;
};

// The context of a node under evaluation.
struct NodeCtx {
  GradStats sums;
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();
  std::size_t node_id = 0;
  std::size_t row_count = 0;
  // The root's regularised weight before rounding, or the weight the
  // parent's split computed for this child.
  double weight = 0.0;
  std::uint64_t tree_seed = 0;
  // A bound on the rounding error of the search's hessian sums
  // (`SumScale::residue_bound`): a side whose sum exceeds it holds rows.
  double residue_bound = std::numeric_limits<double>::infinity();
};

// A node evaluated but not yet split or filed.
struct NodeEntry {
  std::vector<std::uint32_t> rows;  // the node's rows, in partition order
  std::vector<GradStats> hist;      // one cell per bin of the index; empty once no longer needed
  // The features whose cells `hist` holds (the tree's feature set); the
  // children's histograms are built for the same ones.
  tree::hist::HistFeatures hist_features;
  BestSplit best;  // its loss change is the entry's priority
  std::optional<InteractionState> interaction;
  std::size_t id = 0;
  std::size_t depth = 0;
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();
  std::uint64_t seed = 0;  // the tree's seed
  // The node's integer histogram, when the tree grows from quantised
  // gradients (`hist` is then its dequantised form).
  std::optional<tree::hist::quantized::QuantNode> quant;
  // The tree's scale of rounding.
  SumScale scale;
};

// A node whose split is applied to the tree and whose children are still
// to be built.
struct PendingSplit {
  NodeEntry entry;
  FeatureSet left_features = FeatureSet::owned({});
  FeatureSet right_features = FeatureSet::owned({});
  std::size_t left_id = 0;
  std::size_t right_id = 0;
  std::pair<double, double> left_bounds;
  std::pair<double, double> right_bounds;
  // The children will not be split (depth-wise growth at max_depth, with
  // leaf rows kept): their rows are divided, nothing more.
  bool children_at_max_depth = false;
};

// The builder's per-tree bookkeeping, indexed by node id.
struct NodeStore {
  std::vector<GradStats> stats;
  std::vector<std::pair<double, double>> bounds;   // (lower, upper)
  std::optional<std::vector<LeafRows>> leaf_rows;  // present when rows are kept

  // Files a finished leaf: its rows go to `leaf_rows` when kept; every
  // other buffer is released.
  void record_leaf(NodeEntry&& entry);
};

// A grown tree and, when asked for, the rows of each leaf.
struct GrownTree {
  RegTree tree;
  std::vector<LeafRows> leaves;
};

class HistTreeBuilder {
 public:
  // The builder of one tree with the given configuration (whose parameters
  // must outlive the builder), search mode, histogram backend (shared, it
  // must outlive the builder) and tree seed. `reuse`, when given, is the
  // tree's view of the reuse penalties: candidates pay them and applied
  // splits are recorded in it (it must outlive the builder; only plain
  // mode takes it).
  HistTreeBuilder(BuilderConfig config, SplitMode mode, tree::hist::HistogramBackend& backend, std::uint64_t seed,
                  HistReuse* reuse = nullptr);

  const BuilderConfig& config() const noexcept { return config_; }
  const SplitMode& mode() const noexcept { return mode_; }
  bool has_reuse() const noexcept { return reuse_ != nullptr; }
  tree::hist::HistogramBackend& backend() const noexcept { return *backend_; }

  // Grows the tree on `rows` (each below the gradient count and the index's
  // row count), drawing feature sets from `sampler`. The leaf rows are
  // returned only when `keep_rows` is set. Symmetric growth is handed to
  // oblivious::SymmetricTreeBuilder, which ignores the split mode and
  // reuse penalties.
  GrownTree build_inner(const data::GHistIndex& index, std::span<const data::GradPair> grads,
                        std::span<const std::uint32_t> rows, ColumnSampler& sampler, bool keep_rows) const;

  // Grows the tree while `engine` holds the rows of every node (partition-
  // only mode: the engine divides rows and sums histograms, the host decides
  // every split). None when the engine declines or fails at any step; the
  // sampler is then as it was, and the caller grows the tree the ordinary
  // way.
  std::optional<GrownTree> build_on_device(tree::hist::DeviceRowEngine& engine, const data::GHistIndex& index,
                                           std::span<const data::GradPair> grads,
                                           std::span<const std::uint32_t> rows, ColumnSampler& sampler,
                                           bool keep_rows) const;

  // The best split of one node from its histogram and features; given the
  // node's rows per bin, only candidates with rows on both sides.
  BestSplit evaluate(const data::GHistIndex& index, std::span<const GradStats> hist, const FeatureSet& features,
                     const std::optional<InteractionState>& interaction, const NodeCtx& ctx,
                     const RowPresence* presence = nullptr) const;

  // `evaluate` of a node whose rows are `rows`, made sure to send rows to
  // both sides: when the split it finds would be applied, its sides' rows
  // are counted unless both hessian sums exceed `ctx.residue_bound`, and
  // when a side has none the node is evaluated again with its rows counted
  // per bin (row_presence.h).
  BestSplit evaluate_rows(const data::GHistIndex& index, std::span<const GradStats> hist,
                          const FeatureSet& features, const std::optional<InteractionState>& interaction,
                          const NodeCtx& ctx, std::span<const std::uint32_t> rows) const;

  // The root's entry: its weight, its features (sampled at depth 0) and its
  // best split (`evaluate_rows` over `rows`, under the tree's `scale`). Its
  // rows are left empty.
  NodeEntry root_entry(const data::GHistIndex& index, ColumnSampler& sampler, std::vector<GradStats> hist,
                       std::span<const std::uint32_t> rows, double sum_grad, double sum_hess,
                       const SumScale& scale) const;

  // Applies the entry's split to the tree and the store and samples the
  // children's features; none when the children will never be split and
  // their rows are not kept.
  std::optional<PendingSplit> prepare_split(RegTree& tree, NodeStore& store, std::span<const float> cut_values,
                                            ColumnSampler& sampler, NodeEntry&& entry) const;

  // Divides the split's rows, makes the children's histograms and
  // evaluates both children. Returns (left, right).
  std::pair<NodeEntry, NodeEntry> build_children(const data::GHistIndex& index,
                                                 std::span<const data::GradPair> grads, PendingSplit&& split) const;

  // One child's rows and histogram as handed to finish_children.
  struct ChildData {
    std::vector<std::uint32_t> rows;
    std::vector<GradStats> hist;
    std::optional<tree::hist::quantized::QuantNode> quant;
  };
  // Evaluates both children (unless `supplied` gives their best splits)
  // and makes their entries. Host growth never supplies them; growth whose
  // device engine searches the children's splits itself does. With
  // `rows_known` the children's rows are given and their splits send rows
  // both ways (`evaluate_rows`); a device that keeps the rows checks its
  // divisions itself.
  std::pair<NodeEntry, NodeEntry> finish_children(const data::GHistIndex& index, PendingSplit&& split,
                                                  ChildData left, ChildData right,
                                                  std::optional<std::pair<BestSplit, BestSplit>> supplied,
                                                  bool rows_known = true) const;

  // Whether a split may be applied: loss change above 1e-6 and at least
  // gamma, both children's hessian sums positive and at least
  // min_child_weight. The depth limit is applied by the policies.
  bool may_apply(const BestSplit& best) const noexcept;
  bool may_split(const NodeEntry& entry) const noexcept { return may_apply(entry.best); }

 private:
  friend struct HistGrowth;
  friend struct DeviceGrowth;

  // build_children with the parent's rows given apart from the entry;
  // `owned`, when given, holds them and is released once they are divided.
  std::pair<NodeEntry, NodeEntry> divide(const data::GHistIndex& index, std::span<const data::GradPair> grads,
                                         PendingSplit&& split, std::span<const std::uint32_t> rows,
                                         std::vector<std::uint32_t>* owned) const;
  // evaluate in the path-smoothing and randomised modes.
  BestSplit evaluate_modes(const data::GHistIndex& index, std::span<const GradStats> hist,
                           std::span<const std::uint32_t> permitted, const NodeCtx& ctx,
                           const RowPresence* presence) const;
  // Quantises the tree's pairs and builds the root's integer histogram;
  // writes the root's sums and dequantised histogram.
  std::optional<tree::hist::quantized::QuantNode> quantized_root(const data::GHistIndex& index,
                                                                 std::span<const data::GradPair> grads,
                                                                 std::span<const std::uint32_t> rows,
                                                                 GradStats& sums,
                                                                 std::vector<GradStats>& hist) const;
  // The children's (lower, upper) bounds of a split of `entry`.
  std::pair<std::pair<double, double>, std::pair<double, double>> child_bounds(const NodeEntry& entry) const;

  BuilderConfig config_;
  SplitMode mode_;
  double path_smooth_ = 0.0;
  tree::hist::HistogramBackend* backend_;
  std::uint64_t seed_;
  HistReuse* reuse_ = nullptr;
};

}  // namespace velmarind::tree::builder

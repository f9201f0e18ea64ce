// The raw margins a training run keeps for its training rows and every
// evaluation set, updated tree by tree as the trees are finished, so that
// no round re-predicts a matrix from scratch.
//
// A tree's leaf values are added as the tree stores them (the learning rate
// is already in them; the tree weight of the model is not applied). The
// training margins of a tree grown on every row come from the rows each
// leaf received; otherwise, and always for evaluation sets, every row is
// walked through the tree. Results do not depend on the number of threads:
// each cell receives one addition per tree.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "model/boosted_model.h"
#include "training/eval.h"
#include "tree/builder/leaf_rows.h"
#include "tree/regtree.h"

namespace velmarind::training {

// Which margins a tree feeds.
struct TreeTarget {
  enum class Kind : std::uint8_t {
    Output,      // a scalar-leaf tree of one output: cell (row, output)
    AllOutputs,  // a vector-leaf tree: its leaf vector to the first cells of the row
  };
  Kind kind = Kind::Output;
  std::size_t output = 0;

  static TreeTarget of_output(std::size_t k) noexcept { return TreeTarget{Kind::Output, k}; }
  static TreeTarget all_outputs() noexcept { return TreeTarget{Kind::AllOutputs, 0}; }
};

// Rows from which a walk over a matrix runs in parallel, and the least rows
// of one task.
inline constexpr std::size_t WALK_PARALLEL_ROWS = 4096;
inline constexpr std::size_t WALK_TASK_ROWS = 1024;
// Rows from which leaf rows are applied in parallel, and their chunk.
inline constexpr std::size_t LEAF_ROWS_PARALLEL_ROWS = 16384;
inline constexpr std::size_t LEAF_ROWS_CHUNK = 8192;

class MarginCaches {
 public:
  // The model's margins over `dtrain` and each evaluation set in order
  // (initial margins plus every tree the model holds).
  static MarginCaches make(const model::BoostedModel& model, const data::DMatrix& dtrain,
                           std::span<const EvalSet> evals);

  // Adds a new tree to the training margins, from `leaf_rows` when given
  // (every training row in exactly one leaf list, ascending), else by
  // walking every row; then to every evaluation set's margins.
  void add_tree(const tree::RegTree& tree, TreeTarget target,
                const std::vector<tree::builder::LeafRows>* leaf_rows);
  // Adds a tree of output 0 to the evaluation margins only.
  void add_tree_to_evals(const tree::RegTree& tree);
  // Multiplies every cached margin by `factor` (each cell rounded back to
  // f32); 1.0 changes nothing.
  void scale(double factor);
  // Replaces the training and every evaluation margin buffer with the
  // margins of all trees of `model` (after a round that changed earlier
  // trees' weights).
  void recompute(const model::BoostedModel& model);

  std::vector<float> train_margins;
  std::vector<std::vector<float>> eval_margins;

  std::size_t n_outputs() const noexcept { return n_outputs_; }

 private:
  MarginCaches(const data::DMatrix& dtrain, std::span<const EvalSet> evals, std::size_t n_outputs)
      : dtrain_(&dtrain), evals_(evals), n_outputs_(n_outputs) {}

  void add_to_evals(const tree::RegTree& tree, TreeTarget target);

  const data::DMatrix* dtrain_;
  std::span<const EvalSet> evals_;
  std::size_t n_outputs_;
};

// Adds the tree's prediction for every row of `matrix` to `margins`
// (n_rows x n_outputs, row-major).
void add_tree_margins(const tree::RegTree& tree, const data::DMatrix& matrix, std::span<float> margins,
                      std::size_t n_outputs, TreeTarget target);

}  // namespace velmarind::training

// The approximate update of an online model: every tree is walked from the
// root together with the changes of the rows that pass through it; leaves
// take values from the updated sums, a split is kept while its gain still
// ranks within the tolerance among its node's candidates, and any other
// split's subtree is regrown with the histogram builder and grafted in
// place. The cache copy handed in ends up describing the new trees over
// the updated rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/quantile.h"
#include "model/boosted_model.h"
#include "training/eval.h"
#include "training/online/cache.h"
#include "tree/regtree.h"

namespace velmarind::training::online {

// The three counts of a committed update.
struct UpdateReport {
  std::uint64_t kept_nodes = 0;
  std::uint64_t regrown = 0;
  std::uint64_t rederived_rows = 0;

  friend bool operator==(const UpdateReport&, const UpdateReport&) = default;
};

// One row's change of a tree's node statistics.
struct Delta {
  // The row's bins, held by the run for all trees.
  std::span<const std::uint32_t> bins;
  // In the deleted-rows matrix when `deleted`, else in the updated matrix.
  std::uint64_t row = 0;
  double grad = 0.0;
  double hess = 0.0;
  bool deleted = false;
};

// What one run reads. The updated matrix holds the kept stored rows in
// order, then the added rows.
struct UpdateContext {
  const config::TrainingParams& params;
  const data::DMatrix& stored;
  const data::DMatrix& updated;
  const std::vector<bool>& deleted;
  const model::BoostedModel& model;
  double tolerance = 1.0;
};

struct Incremental {
  // Rebuilds every tree of the model in order on `cache` (a copy the run
  // may change), charging new buffers to `budget`, calling `on_round`
  // after each tree (a stop fails the run with the interrupted error).
  // Returns the new trees and the report.
  static std::pair<std::vector<tree::RegTree>, UpdateReport> run(const UpdateContext& context, Cache& cache,
                                                                 CacheBudget& budget,
                                                                 const RoundCallback& on_round);
};

namespace update {

// The global bins of the present values of one row under `cuts`.
std::vector<std::uint32_t> row_bins(const data::HistCuts& cuts, const data::DMatrix& matrix, std::size_t row);

// Copies `subtree` from `node` into leaf `target` of `tree`, leaf values
// times `eta`; new node ids are handed out in pre-order.
void graft(tree::RegTree& tree, std::size_t target, const tree::RegTree& subtree, std::size_t node, float eta);

// The candidate splits of one node, scored from its updated sums and
// histogram, and whether the node's present split is among them.
struct Candidates {
  std::vector<float> gains;
  bool found = false;
  float old_gain = 0.0f;
};
Candidates score_candidates(const data::HistCuts& cuts, const Histogram& hist, double sum_grad, double sum_hess,
                            const LeafRule& rule, bool complete, const tree::Node& old_split);

// Whether a split found among `candidates` stays: its gain is at least
// gamma and fewer than max(1, floor(tolerance * count)) candidates beat it.
bool keeps_split(const Candidates& candidates, double gamma, double tolerance);

}  // namespace update

}  // namespace velmarind::training::online

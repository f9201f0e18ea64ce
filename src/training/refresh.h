// Refreshing a model (`process_type` = `update`): no tree is grown; each
// tree of the continued model, round by round, gets its hessian sums and
// split gains (and with `refresh_leaf` its leaf values) recomputed from the
// gradients at the margins of the trees refreshed before it. Splits stay.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/grad_pair.h"
#include "tree/regtree.h"

namespace velmarind::training::refresh {

// Rows whose statistics one task gathers.
inline constexpr std::size_t STATS_CHUNK_ROWS = 4096;

// Per node: the sums of the gradients and hessians of the rows that enter
// it (f64), indexed by node id.
struct NodeStats {
  std::vector<double> grad;
  std::vector<double> hess;
};

// The node statistics of `tree` over the first `n_rows` rows of `matrix`
// with one gradient pair per row. Chunks of rows are summed in chunk order,
// so the totals do not depend on the number of threads.
NodeStats node_stats_batched(const tree::RegTree& tree, const data::DMatrix& matrix,
                             std::span<const data::GradPair> grads, std::size_t n_rows);

// The regularisation a refresh applies, each number rounded to f32.
struct RefreshRule {
  float lambda = 1.0f;
  float alpha = 0.0f;
  float max_delta_step = 0.0f;
  // eta / num_parallel_tree in f32
  float rate = 1.0f;
  bool refresh_leaf = true;

  static RefreshRule from_params(const config::TrainingParams& params, double max_delta_step);
};

// Writes the statistics into the tree: every node's hessian sum, every
// split's gain (children's scores minus the node's, without 1/2 or gamma)
// and, with `refresh_leaf`, every leaf's value times the rate.
void apply_stats(tree::RegTree& tree, const NodeStats& stats, const RefreshRule& rule);

}  // namespace velmarind::training::refresh

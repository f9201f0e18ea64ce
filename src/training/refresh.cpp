/*
 * Recomputes a fixed tree's statistics from new gradients. node_stats_batched walks each row from
 * the root to its leaf and adds the row's pair to every node on the path. It sums per chunk of
 * rows in parallel, then adds the chunks in order. apply_stats turns the sums into hessian sums,
 * split gains and optionally leaf values, using the regularised weight and score below with a
 * RefreshRule built from the parameters.
 */
#include "training/refresh.h"

#include <algorithm>
#include <cmath>

#include "error/invariant.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "tree/linear_fit.h"

namespace velmarind::training::refresh {

namespace {

// Chunks per pool thread in one batch.
constexpr std::size_t CHUNKS_PER_THREAD = 4;

// Soft threshold: g = 3, alpha = 1 gives 2; g = -0.5 gives 0 because it lies inside the band.
double thresholded(double g, double alpha) {
  if (g > alpha) return g - alpha;
  if (g < -alpha) return g + alpha;
  return 0.0;
}

// The leaf weight of (G, H): 0 without hessian, else -T(G) / (H + lambda),
// limited by max_delta_step when it is positive.
double weight_of(double g, double h, const RefreshRule& rule) {
  // Example: G = 3, H = 4, lambda = 1, alpha = 1 gives -2 / 5 = -0.4; with max_delta_step 0.3 it
  // is clamped to -0.3.
  if (h <= 0.0) return 0.0;
  double w = -thresholded(g, rule.alpha) / (h + rule.lambda);
  if (rule.max_delta_step > 0.0f) {
    const double bound = rule.max_delta_step;
    w = std::clamp(w, -bound, bound);
  }
  return w;
}

// With a bound, the score is the objective drop at the clamped weight, which equals T² / (H +
// lambda) when the clamp does not bite. With T = 2 and H + lambda = 5: 0.8 unclamped, and 1.2 -
// 0.45 = 0.75 at w = -0.3.
double score_of(double g, double h, const RefreshRule& rule) {
  if (h <= 0.0) return 0.0;
  const double t = thresholded(g, rule.alpha);
  if (rule.max_delta_step == 0.0f) return t * t / (h + rule.lambda);
  const double w = weight_of(g, h, rule);
  return -(2.0 * t * w + (h + rule.lambda) * w * w);
}

}  // namespace

NodeStats node_stats_batched(const tree::RegTree& tree, const data::DMatrix& matrix,
                             std::span<const data::GradPair> grads, std::size_t n_rows) {
  VELMARIND_CHECK(grads.size() >= n_rows && n_rows <= matrix.n_rows(), "every refreshed row has a gradient");
  VELMARIND_CHECK(!tree.nodes.empty(), "a tree has at least one node");
  const std::size_t n_nodes = tree.nodes.size();
  NodeStats total{std::vector<double>(n_nodes, 0.0), std::vector<double>(n_nodes, 0.0)};
  const tree::linear_fit::CellReader cells(matrix);
  // Ceiling division: 10000 rows give 3 chunks of 4096, 4096 and 1808.
  const std::size_t chunks = n_rows / STATS_CHUNK_ROWS + (n_rows % STATS_CHUNK_ROWS != 0);
  // Only one batch of partial sums is alive at a time; the thread count is taken as at least 1.
  const std::size_t batch = CHUNKS_PER_THREAD * std::max<std::size_t>(parallel::num_threads(), 1);
  for (std::size_t first = 0; first < chunks; first += batch) {
    const std::size_t count = std::min(batch, chunks - first);
    std::vector<NodeStats> parts(count);
    // Each chunk fills its own zeroed sums, so tasks share no writes.
    parallel::for_each_index(count, [&](std::size_t i) {
      NodeStats& s = parts[i];
      s.grad.assign(n_nodes, 0.0);
      s.hess.assign(n_nodes, 0.0);
      const std::size_t begin = (first + i) * STATS_CHUNK_ROWS;
      const std::size_t end = std::min(begin + STATS_CHUNK_ROWS, n_rows);
      for (std::size_t r = begin; r < end; ++r) {
        const double g = grads[r].grad;
        const double h = grads[r].hess;
        std::size_t id = 0;
        // The root and every node on the path get the pair, so a node's sums cover all rows routed
        // into it.
        for (std::size_t steps = 0;; ++steps) {
          s.grad[id] += g;
          s.hess[id] += h;
          const tree::Node& n = tree.nodes[id];
          if (n.is_leaf()) break;
          // A path longer than the node count must revisit a node, so this stops a walk through a
          // cyclic tree.
          VELMARIND_CHECK(steps < n_nodes, "a tree walk visits a node twice");
          float v = 0.0f;
          // An absent cell is passed as no value, and goes_left chooses the child for missing
          // values.
          const std::optional<float> value =
              cells.read(r, n.split_feature, v) ? std::optional<float>(v) : std::nullopt;
          const std::int32_t next = tree::RegTree::goes_left(tree.categories, n, value) ? n.left : n.right;
          VELMARIND_CHECK(next >= 0 && static_cast<std::size_t>(next) < n_nodes, "a child id lies inside the tree");
          id = static_cast<std::size_t>(next);
        }
      }
    });
    // Parts are added in chunk order, batch after batch, so the rounding of the totals does not
    // depend on scheduling.
    for (const NodeStats& s : parts) {
      for (std::size_t k = 0; k < n_nodes; ++k) {
        total.grad[k] += s.grad[k];
        total.hess[k] += s.hess[k];
      }
    }
  }
  return total;
}

RefreshRule RefreshRule::from_params(const config::TrainingParams& params, double max_delta_step) {
  RefreshRule rule;
  rule.lambda = static_cast<float>(params.lambda);
  rule.alpha = static_cast<float>(params.alpha);
  rule.max_delta_step = static_cast<float>(max_delta_step);
  // Example: eta 0.3 with 3 parallel trees gives 0.1.
  rule.rate = static_cast<float>(params.eta) / static_cast<float>(params.num_parallel_tree);
  // An unset process_type refreshes leaves.
  rule.refresh_leaf = params.process_type.value_or(true);
  return rule;
}

void apply_stats(tree::RegTree& tree, const NodeStats& stats, const RefreshRule& rule) {
  VELMARIND_CHECK(stats.grad.size() == tree.nodes.size() && stats.hess.size() == tree.nodes.size(),
                  "the statistics hold every node of the tree");
  std::vector<double> scores(tree.nodes.size());
  // Scores are all computed first, so each gain reads its children's scores whatever the order of
  // node ids.
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) scores[i] = score_of(stats.grad[i], stats.hess[i], rule);
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    tree::Node& n = tree.nodes[i];
    n.sum_hess = static_cast<float>(stats.hess[i]);
    if (!n.is_leaf()) {
      VELMARIND_CHECK(n.left >= 0 && n.right >= 0 && static_cast<std::size_t>(n.left) < scores.size() &&
                          static_cast<std::size_t>(n.right) < scores.size(),
                      "a child id lies inside the tree");
      n.split_gain = static_cast<float>(scores[static_cast<std::size_t>(n.left)] +
                                        scores[static_cast<std::size_t>(n.right)] - scores[i]);
    } else if (rule.refresh_leaf) {
      // Newton weight times the rate; without refresh_leaf the leaf keeps its old value.
      n.leaf_value = static_cast<float>(weight_of(stats.grad[i], stats.hess[i], rule)) * rule.rate;
    }
  }
}

}  // namespace velmarind::training::refresh

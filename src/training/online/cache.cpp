/*
 * Builds and measures the approximate mode's statistics cache. For each tree it holds per-node
 * gradient sums, full-bin histograms at reached internal nodes, and the per-row gradient pairs the
 * tree was grown from. build_cache replays the model tree by tree: it computes gradients at the
 * current margins, routes every row through the tree with accumulate_rows, checks the first tree's
 * leaves against LeafRule, and then adds the tree's output to the margins before the next tree.
 * Every allocation is charged first to a CacheBudget that throws past its limit, and byte counts
 * saturate instead of wrapping.
 */
#include "training/online/cache.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "error/error.h"
#include "error/invariant.h"
#include "objective/build.h"
#include "parallel/parallel.h"
#include "text/number.h"
#include "training/api.h"
#include "training/margins.h"

namespace velmarind::training::online {

namespace {

// Both the up-front estimate and the budget charges use these element sizes, so the two agree.
constexpr std::uint64_t CELL_BYTES = sizeof(tree::GradStats);
constexpr std::uint64_t PAIR_BYTES = sizeof(data::GradPair);
// Rows from which leaves are found in parallel, and the rows of one task.
constexpr std::size_t WALK_PARALLEL_ROWS = 4096;
constexpr std::size_t WALK_TASK_ROWS = 1024;
// Features per histogram task when every row stores every feature.
constexpr std::size_t HIST_BLOCK = 8;

// Saturating at the maximum makes an overflowing size compare above any limit instead of wrapping
// to a small number.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// The same refusal serves the up-front estimate and a charge that passes the limit.
[[noreturn]] void refuse_size(std::uint64_t bytes, std::uint64_t limit) {
  throw VelmarindError::incompatible_model(
      "model", "the approximate mode's statistics cache would take " + std::to_string(bytes) +
                   " bytes, above the limit of " + std::to_string(limit) +
                   " bytes; use the exact mode (`OnlineParams.exact()`), fewer or shallower trees, or a smaller "
                   "max_bin");
}

// The parent of every node (the root's is itself).
std::vector<std::size_t> parents_of(const tree::RegTree& tree) {
  // Every entry starts at 0, which makes the root its own parent; any node no split points to also
  // reads 0.
  std::vector<std::size_t> parent(tree.nodes.size(), 0);
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    const tree::Node& n = tree.nodes[i];
    if (n.is_leaf()) continue;
    parent[static_cast<std::size_t>(n.left)] = i;
    parent[static_cast<std::size_t>(n.right)] = i;
  }
  return parent;
}

// Recomputes each leaf's value from the sums the cache collected and compares it with the stored
// value. Leaves whose hessian sum is not positive are skipped.
void check_first_tree(const tree::RegTree& tree, const std::vector<NodeCache>& nodes, const LeafRule& rule) {
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    const tree::Node& n = tree.nodes[i];
    const NodeCache& c = nodes[i];
    if (!n.is_leaf() || !(c.sum_hess > 0.0)) continue;
    const float expected = rule.leaf_value(c.sum_grad, c.sum_hess);
    const float stored = n.leaf_value;
    // The tolerance is 0.1% of the expected value plus 0.001. An expected 2.0 accepts stored
    // values within 0.003 of it.
    if (std::fabs(stored - expected) > (std::fabs(expected) + 1.0f) * 0.001f) {
      throw VelmarindError::incompatible_model(
          "model", "leaf " + std::to_string(i) + " of the first tree holds " + text::format_f32(stored) +
                       ", but these parameters give " + text::format_f32(expected) +
                       " on this data: the approximate mode updates only models trained with these parameters on "
                       "this data (not, for example, an imported LightGBM model, whose first tree carries the "
                       "label average)");
    }
  }
}

}  // namespace

std::uint64_t Cache::bytes() const {
  // Only allocated buffers count. A buffer shared between copies is counted in each copy that
  // holds it.
  std::uint64_t total = 0;
  for (const TreeCache& t : trees) {
    if (t.grads) total = saturating_add(total, saturating_mul(t.grads->size(), PAIR_BYTES));
    for (const NodeCache& n : t.nodes) {
      if (n.hist) total = saturating_add(total, saturating_mul(n.hist->size(), CELL_BYTES));
    }
  }
  return total;
}

void CacheBudget::charge(std::uint64_t bytes) {
  // The sum saturates, so an overflow is refused as well. A refused charge leaves used_ unchanged.
  const std::uint64_t next = saturating_add(used_, bytes);
  if (next > limit_) refuse_size(next, limit_);
  used_ = next;
}

void CacheBudget::charge_cells(std::uint64_t count, std::uint64_t size) { charge(saturating_mul(count, size)); }

LeafRule LeafRule::of(const config::TrainingParams& params) {
  // Each parameter is rounded to float and widened back, so lambda 0.1 becomes the double of the
  // float nearest 0.1.
  auto f32 = [](double v) { return static_cast<double>(static_cast<float>(v)); };
  LeafRule r;
  r.lambda = f32(params.lambda);
  r.alpha = f32(params.alpha);
  r.min_child_weight = f32(params.min_child_weight);
  r.max_delta_step = f32(effective_max_delta_step(params));
  r.eta = static_cast<float>(params.eta);
  // gamma keeps full precision; weight and leaf_value below do not read it.
  r.gamma = params.gamma;
  return r;
}

double LeafRule::weight(double sum_grad, double sum_hess) const noexcept {
  double t = 0.0;
  // Soft-thresholding by alpha: with alpha 1, G = 3 gives 2, G = -0.5 gives 0, and G = -3 gives
  // -2.
  if (sum_grad > alpha) {
    t = sum_grad - alpha;
  } else if (sum_grad < -alpha) {
    t = sum_grad + alpha;
  }
  // With a thresholded G of 2, H = 3 and lambda 1, the weight is -0.5.
  double w = -t / (sum_hess + lambda);
  // A max_delta_step of 0 or less leaves the weight unclamped.
  if (max_delta_step > 0.0) w = std::clamp(w, -max_delta_step, max_delta_step);
  return w;
}

float LeafRule::leaf_value(double sum_grad, double sum_hess) const noexcept {
  // Empty or underweight nodes give 0, so a hessian sum of 0.5 under min_child_weight 1 yields 0
  // whatever the gradient.
  if (sum_hess <= 0.0 || sum_hess < min_child_weight) return 0.0f;
  // The double weight is rounded to float first, so the product with eta is formed in float.
  return eta * static_cast<float>(weight(sum_grad, sum_hess));
}

bool all_present(const data::DMatrix& matrix) {
  // In dense storage, any cell the matrix treats as missing makes the data incomplete.
  if (matrix.is_dense()) {
    for (float v : matrix.dense_values()) {
      if (matrix.is_missing(v)) return false;
    }
    return true;
  }
  const auto indptr = matrix.csr_indptr();
  const auto values = matrix.csr_values();
  for (std::size_t r = 0; r < matrix.n_rows(); ++r) {
    std::size_t present = 0;
    // A CSR row is complete only when its present entries reach the column count. Stored entries
    // that read as missing do not count.
    for (std::size_t k = indptr[r]; k < indptr[r + 1]; ++k) present += matrix.is_missing(values[k]) ? 0 : 1;
    if (present < matrix.n_cols()) return false;
  }
  return true;
}

std::size_t leaf_of(const tree::RegTree& tree, std::size_t start, const data::DMatrix& matrix, std::size_t row) {
  // Dense rows are read in place; CSR cells through DMatrix::get.
  const std::span<const float> dense = matrix.is_dense()
                                           ? matrix.dense_values().subspan(row * matrix.n_cols(), matrix.n_cols())
                                           : std::span<const float>();
  std::size_t id = start;
  for (std::size_t steps = 0;; ++steps) {
    // The step bound ends a walk that cycles, since a valid walk visits each node at most once.
    VELMARIND_CHECK(id < tree.nodes.size() && steps <= tree.nodes.size(), "a walk leaves the tree");
    const tree::Node& n = tree.nodes[id];
    if (n.is_leaf()) return id;
    std::optional<float> value;
    if (matrix.is_dense()) {
      VELMARIND_CHECK(n.split_feature < dense.size(), "a split feature lies within the matrix");
      const float v = dense[n.split_feature];
      // A missing dense cell leaves value empty, as does a cell get reports absent.
      if (!matrix.is_missing(v)) value = v;
    } else {
      value = matrix.get(row, n.split_feature);
    }
    const bool left = tree::RegTree::goes_left(tree.categories, n, value);
    id = static_cast<std::size_t>(left ? n.left : n.right);
  }
}

void accumulate_rows(const tree::RegTree& tree, std::size_t start, const data::DMatrix& matrix,
                     const data::GHistIndex& index, std::span<const data::GradPair> grads,
                     std::span<const std::uint32_t> rows, std::vector<NodeCache>& nodes, CacheBudget& budget) {
  VELMARIND_CHECK(nodes.size() == tree.nodes.size(), "a cache has one entry per node");
  // An empty row list walks, allocates and charges nothing.
  if (rows.empty()) return;
  std::vector<std::uint32_t> leaves(rows.size());
  // Each task writes only its own slots of leaves, so the parallel walk shares no written state.
  auto walk = [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      leaves[i] = static_cast<std::uint32_t>(leaf_of(tree, start, matrix, rows[i]));
    }
  };
  // Up to 4095 rows the walk runs on the calling thread. From 4096 rows it runs in tasks of 1024
  // rows.
  if (rows.size() >= WALK_PARALLEL_ROWS) {
    parallel::for_chunks(rows.size(), WALK_TASK_ROWS, walk);
  } else {
    walk(0, 0, rows.size());
  }
  // The rows of every node on their walks, each list in row order.
  const std::vector<std::size_t> parent = parents_of(tree);
  std::vector<std::vector<std::uint32_t>> node_rows(tree.nodes.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Climbing from the leaf up to start records the row at every node on its path. Rows are taken
    // in input order, so each node's list keeps that order.
    for (std::size_t node = leaves[i];; node = parent[node]) {
      node_rows[node].push_back(rows[i]);
      if (node == start) break;
    }
  }
  std::vector<std::size_t> reached;
  const std::size_t total_bins = index.cuts.total_bins();
  for (std::size_t node = 0; node < tree.nodes.size(); ++node) {
    if (node_rows[node].empty()) continue;
    reached.push_back(node);
    // Leaves get no histogram, and a node that already holds one keeps adding into it. A new
    // histogram is charged before it is allocated, so a refusal allocates nothing.
    if (tree.nodes[node].is_leaf() || nodes[node].hist) continue;
    budget.charge_cells(total_bins, CELL_BYTES);
    nodes[node].hist = std::make_shared<Histogram>(total_bins);
  }
  // Node sums, one task per node; then the histograms, one task per node
  // and block of features (a block is every feature unless each row stores
  // every feature in order). Every cell takes its rows in row order,
  // whatever the pool.
  parallel::for_each_index(reached.size(), [&](std::size_t k) {
    // Each task owns one node's sums, so no two tasks write the same NodeCache.
    NodeCache& c = nodes[reached[k]];
    for (std::uint32_t r : node_rows[reached[k]]) {
      c.sum_grad += static_cast<double>(grads[r].grad);
      c.sum_hess += static_cast<double>(grads[r].hess);
    }
  });
  std::vector<std::size_t> split_nodes;
  for (std::size_t node : reached) {
    if (!tree.nodes[node].is_leaf()) split_nodes.push_back(node);
  }
  const std::size_t n_features = index.cuts.n_features;
  // For a dense index with 20 features there are 3 blocks, covering features 0-7, 8-15 and 16-19.
  // A sparse index uses one task per node over every stored entry.
  const std::size_t blocks =
      index.is_dense ? std::max<std::size_t>(1, (n_features + HIST_BLOCK - 1) / HIST_BLOCK) : 1;
  parallel::for_each_index(split_nodes.size() * blocks, [&](std::size_t task) {
    const std::size_t node = split_nodes[task / blocks];
    // Without a dense index, f0 and f1 go unused because the sparse branch reads the row's whole
    // entry range.
    const std::size_t f0 = index.is_dense ? (task % blocks) * HIST_BLOCK : 0;
    const std::size_t f1 = index.is_dense ? std::min(n_features, f0 + HIST_BLOCK) : 0;
    // Created by this function or duplicated by the caller: never shared.
    Histogram& h = const_cast<Histogram&>(*nodes[node].hist);
    // visit passes the bin ids in their stored integer type. In the dense layout, feature f of row
    // r sits at row_ptr[r] + f.
    index.bins.visit([&](const auto& ids) {
      for (std::uint32_t r : node_rows[node]) {
        const data::GradPair& g = grads[r];
        const std::size_t begin = index.row_ptr[r];
        if (index.is_dense) {
          for (std::size_t f = f0; f < f1; ++f) h[ids[begin + f]].add(g);
        } else {
          for (std::size_t p = begin; p < index.row_ptr[r + 1]; ++p) h[ids[p]].add(g);
        }
      }
    });
  });
}

// Counts every internal node of every tree, reached or not, plus one gradient array per tree. That
// is at least what build_cache allocates.
std::uint64_t estimated_bytes(const model::BoostedModel& model, std::size_t total_bins, std::size_t n_rows) {
  std::uint64_t internal = 0;
  for (const tree::RegTree& t : model.trees()) {
    for (const tree::Node& n : t.nodes) internal += n.is_leaf() ? 0 : 1;
  }
  const std::uint64_t hist = saturating_mul(saturating_mul(internal, total_bins), CELL_BYTES);
  const std::uint64_t grads = saturating_mul(saturating_mul(model.trees().size(), n_rows), PAIR_BYTES);
  return saturating_add(hist, grads);
}

Cache build_cache(const model::BoostedModel& model, const config::TrainingParams& params, const data::DMatrix& data,
                  double tolerance, std::uint64_t limit) {
  Cache cache;
  // Cuts come from the training data at max_bin. Additions are later held to these bins.
  cache.cuts = data::HistCuts::from_dmatrix(data, static_cast<std::size_t>(params.max_bin));
  const std::uint64_t need = estimated_bytes(model, cache.cuts.total_bins(), data.n_rows());
  // The estimate is refused before the bin index or any gradient array is built.
  if (need > limit) refuse_size(need, limit);
  // From here on the running budget charges each actual allocation against the same limit.
  CacheBudget budget(limit, 0);
  cache.tolerance = tolerance;
  cache.complete = all_present(data);
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(data, cache.cuts);
  const std::shared_ptr<const objective::Loss> loss = objective::training_loss(params, 1);
  VELMARIND_CHECK(!model.base_score.empty(), "a model holds a base score");
  const std::size_t n = data.n_rows();
  data::check_indexable_rows(n);
  // Margins start at the first base score and gain each tree's output in turn, so the gradients
  // for tree t follow every earlier tree.
  std::vector<float> margins(n, model.base_score[0]);
  std::vector<std::uint32_t> rows(n);
  for (std::size_t r = 0; r < n; ++r) rows[r] = static_cast<std::uint32_t>(r);
  const data::MetaInfo info = data.info();
  const LeafRule rule = LeafRule::of(params);
  cache.trees.reserve(model.trees().size());
  for (std::size_t t = 0; t < model.trees().size(); ++t) {
    const tree::RegTree& tree = model.trees()[t];
    // Each tree's gradient array is charged before it is allocated.
    budget.charge_cells(n, PAIR_BYTES);
    auto grads = std::make_shared<std::vector<data::GradPair>>(n);
    loss->gradient_info(margins, info, *grads);
    TreeCache tc;
    tc.nodes.resize(tree.nodes.size());
    accumulate_rows(tree, 0, data, index, *grads, rows, tc.nodes, budget);
    // Only the first tree's leaves are compared with values recomputed from the collected sums. A
    // mismatch refuses the whole model.
    if (t == 0) check_first_tree(tree, tc.nodes, rule);
    // The margins advance only after this tree's statistics are taken, so its own output never
    // enters its gradients.
    add_tree_margins(tree, data, margins, 1, TreeTarget::of_output(0));
    tc.grads = std::move(grads);
    cache.trees.push_back(std::move(tc));
  }
  return cache;
}

}  // namespace velmarind::training::online

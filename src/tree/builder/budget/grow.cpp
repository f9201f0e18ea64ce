/*
 * Grows one regression tree best first from per-fold gradient sums. All row ids live in one buffer
 * in which each node owns a contiguous range. grow pops the frontier's highest-scoring node,
 * builds that range's histogram and asks node_split for a candidate. It then either records the
 * node as a leaf or partitions the range in place, expands the tree and pushes both children. With
 * a target set, update_decrement tracks each row's improvement under its current leaf value, and
 * the per-row total ends growth once it passes the target.
 */
#include "tree/builder/budget/grow.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <queue>
#include <utility>

#include "data/float_order.h"
#include "error/error.h"
#include "error/invariant.h"
#include "parallel/parallel.h"
#include "tree/builder/partition.h"

namespace velmarind::tree::builder::budget {

namespace {

// The frontier order: greater score first in the total order, then the
// smaller node id.
struct PopsLater {
  // The queue pops its greatest element, so `a` pops later when its score key is smaller or, on
  // equal keys, when its node id is larger.
  bool operator()(const Frontier& a, const Frontier& b) const noexcept {
    const std::int64_t ka = data::signed_total_order_key(a.score), kb = data::signed_total_order_key(b.score);
    if (ka != kb) return ka < kb;
    return a.node > b.node;
  }
};

using FrontierQueue = std::priority_queue<Frontier, std::vector<Frontier>, PopsLater>;

// Each row is summed into fold `r % FOLDS`, so rows r and r + FOLDS share a fold. The root's
// frontier entry and score come from these sums.
FoldStats root_stats(std::span<const data::GradPair> grads) {
  FoldStats s;
  for (std::size_t r = 0; r < grads.size(); ++r) {
    const std::size_t fold = r % FOLDS;
    s.grad[fold] += static_cast<double>(grads[r].grad);
    s.hess[fold] += static_cast<double>(grads[r].hess);
    s.count[fold] += 1;
  }
  return s;
}

// The applied form of a candidate: its bin, or its categories sorted.
std::pair<partition::AppliedSplit, NodeSplit> applied(const data::HistCuts& cuts, const Candidate& c) {
  // For categorical splits, each left bin's cut value maps to its category for both the tree rule
  // and the partition. For numeric splits, the bin's cut value is the tree threshold and the bin
  // itself drives the partition.
  partition::AppliedSplit part;
  part.feature = c.feature;
  part.default_left = c.default_left;
  NodeSplit split{c.feature, c.default_left, SplitRule{SplitRule::Threshold{0.0f}}};
  if (cuts.is_categorical(c.feature)) {
    std::vector<std::uint32_t> cats;
    cats.reserve(c.left_bins.size());
    for (std::uint64_t b : c.left_bins) {
      VELMARIND_CHECK(b < cuts.cut_values.size(), "left bin outside the cuts");
      cats.push_back(category_of(cuts.cut_values[b]));
    }
    std::sort(cats.begin(), cats.end());
    split.rule = SplitRule{SplitRule::Categories{cats}};
    part.condition = std::move(cats);
  } else {
    VELMARIND_CHECK(c.bin < cuts.cut_values.size(), "split bin outside the cuts");
    split.rule = SplitRule{SplitRule::Threshold{cuts.cut_values[c.bin]}};
    part.condition = std::optional<std::size_t>(static_cast<std::size_t>(c.bin));
  }
  return {std::move(part), std::move(split)};
}

}  // namespace

void GrownTree::apply(std::span<float> margins) const {
  for (const LeafRange& leaf : leaves) {
    VELMARIND_CHECK(leaf.node < tree.nodes.size() && leaf.start <= leaf.end && leaf.end <= rows.size(),
                    "leaf range inside the tree and the row buffer");
    const float v = tree.nodes[leaf.node].leaf_value;
    for (std::size_t k = leaf.start; k < leaf.end; ++k) {
      VELMARIND_CHECK(rows[k] < margins.size(), "row inside the margins");
      margins[rows[k]] += v;
    }
  }
}

// Each chunk writes only its own slots of `change`. Summing afterwards in row order keeps the
// result independent of chunking and thread count.
double update_decrement(const GrowConfig& config, std::span<const std::uint32_t> rows, float value,
                        std::span<double> improvement) {
  for (std::uint32_t r : rows) VELMARIND_CHECK(r < improvement.size(), "row inside the improvements");
  std::vector<double> change(rows.size());
  auto chunk = [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const double g = config.row_gain(rows[k], value);
      change[k] = g - improvement[rows[k]];
      improvement[rows[k]] = g;
    }
  };
  if (rows.size() >= GAIN_CHUNK_ROWS && parallel::num_threads() > 1) {
    parallel::for_chunks(rows.size(), GAIN_CHUNK_ROWS, chunk);
  } else {
    chunk(0, 0, rows.size());
  }
  double sum = 0.0;
  for (double c : change) sum += c;
  return sum;
}

GrownTree grow(const data::GHistIndex& index, std::span<const data::GradPair> grads, const GrowConfig& config,
               std::size_t max_nodes) {
  const std::size_t n = index.n_rows;
  VELMARIND_CHECK(grads.size() == n, "one gradient pair per training row");
  VELMARIND_CHECK(n <= std::numeric_limits<std::uint32_t>::max(), "row ids fit 32 bits");
  const FoldStats root = root_stats(grads);
  const double g = root.total_grad(), h = root.total_hess();
  const float root_value = config.leaf_value(g, h);
  GrownTree out;
  out.tree = RegTree::with_root(root_value, static_cast<float>(h));
  out.rows.resize(n);
  std::iota(out.rows.begin(), out.rows.end(), std::uint32_t{0});
  // An overflowed root is not split; the caller refuses the tree.
  if (!std::isfinite(static_cast<float>(h)) || !std::isfinite(root_value)) {
    out.leaves.push_back(LeafRange{0, 0, n});
    return out;
  }
  FrontierQueue frontier;
  frontier.push(Frontier{0, 0, n, 0, node_score(g, h), root});
  // Per-row improvements are kept only when a target is set; `total` is their summed change
  // divided by the row count.
  std::vector<double> improvement(config.target ? n : 0, 0.0);
  double total = 0.0;
  const auto n_f64 = static_cast<double>(n);

  for (;;) {
    // The negated test also stops on a NaN total. The reason is NodeLimit when the node count has
    // passed max_nodes as well.
    if (config.target && !(total <= *config.target)) {
      out.stop = out.tree.nodes.size() > max_nodes ? GrowStop::NodeLimit : GrowStop::TargetReached;
      break;
    }
    // Popping a node that cannot be split leaves `total` unchanged, so the
    // target needs no new test before the next pop.
    bool split_made = false;
    while (!split_made) {
      // The root plus two nodes per split keep the count odd, so with the default limit of 9998,
      // growth stops at 9,999 nodes.
      if (out.tree.nodes.size() > max_nodes) {
        out.stop = GrowStop::NodeLimit;
        break;
      }
      const Frontier f = frontier.top();
      frontier.pop();
      const NodeCtx ctx{&config, f.depth, f.end - f.start, f.score, f.stats, f.node == 0};
      const std::span<std::uint32_t> node_rows(out.rows.data() + f.start, f.end - f.start);
      std::optional<Candidate> c;
      {
        // The histogram is scoped to the search, so it is freed before the rows are partitioned.
        const std::vector<FoldStats> hist = build_histogram(index, grads, node_rows);
        c = node_split(ctx, index, hist);
      }
      if (!c) {
        out.leaves.push_back(LeafRange{f.node, f.start, f.end});
        // A node without a split is already recorded as a leaf here; an empty frontier then ends
        // growth.
        if (frontier.empty()) {
          out.stop = GrowStop::FrontierExhausted;
          break;
        }
        continue;
      }
      split_made = true;
      auto [part, split] = applied(index.cuts, *c);
      auto [left_rows, right_rows] = partition::partition_rows(index, node_rows, part);
      VELMARIND_CHECK(left_rows.size() == c->left.total_count() && right_rows.size() == c->right.total_count(),
                      "the partition matches the candidate's counts");
      // The node's range is rewritten in place with left rows first. For example, [100, 160) with
      // 25 left rows gives the children [100, 125) and [125, 160).
      std::copy(left_rows.begin(), left_rows.end(), node_rows.begin());
      std::copy(right_rows.begin(), right_rows.end(),
                node_rows.begin() + static_cast<std::ptrdiff_t>(left_rows.size()));
      const double gl = c->left.total_grad(), hl = c->left.total_hess();
      const double gr = c->right.total_grad(), hr = c->right.total_hess();
      const float left_value = config.leaf_value(gl, hl), right_value = config.leaf_value(gr, hr);
      const auto [left_id, right_id] =
          out.tree.expand(f.node, split, left_value, static_cast<float>(hl), right_value, static_cast<float>(hr));
      out.tree.nodes[f.node].split_gain = static_cast<float>(c->eval.gain);
      const std::uint64_t mid = f.start + left_rows.size();
      struct Child {
        std::uint64_t id, start, end;
        float value;
        double grad, hess;
        const FoldStats& stats;
        const std::array<double, FOLDS>& weights;
      };
      const Child children[2] = {{left_id, f.start, mid, left_value, gl, hl, c->left, c->eval.left_weights},
                                 {right_id, mid, f.end, right_value, gr, hr, c->right, c->eval.right_weights}};
      for (const Child& ch : children) {
        const std::span<const std::uint32_t> rows(out.rows.data() + ch.start, ch.end - ch.start);
        // Dividing by the total row count makes `total` a per-row improvement, which is tested
        // against the target on the next outer pass.
        if (config.target) total += update_decrement(config, rows, ch.value, improvement) / n_f64;
        out.records.push_back(ChildRecord{c->eval.ratio, ch.weights, ch.end - ch.start});
        frontier.push(Frontier{ch.id, ch.start, ch.end, f.depth + 1, node_score(ch.grad, ch.hess), ch.stats});
      }
    }
    // The inner loop ends without a split only at the node limit or with an exhausted frontier.
    if (!split_made) break;
  }
  // Open nodes left in the frontier become leaves, in pop order.
  while (!frontier.empty()) {
    const Frontier& f = frontier.top();
    out.leaves.push_back(LeafRange{f.node, f.start, f.end});
    frontier.pop();
  }
  return out;
}

}  // namespace velmarind::tree::builder::budget

/*
 * Grows one tree depth by depth. It keeps four things in step: a row-to-node map (`node_of`, -1
 * for rows outside `rows`), the per-node records (`stats`, `bounds`, `interaction`, indexed by
 * tree node id alongside `tree.nodes`), and the current depth's node ids. Each depth first turns
 * node ids into positions within the depth. It then fills a `Level` and lets `scan_level` pick one
 * best split per position. Next it expands every node that passes `split_allowed`, and finally
 * moves the rows of those nodes to their children. Once no node is split or the depth limit is
 * reached, leaf values are finalised and, on request, rows are grouped per leaf.
 */
#include "tree/builder/exact/builder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "error/invariant.h"
#include "parallel/parallel.h"
#include "tree/builder/split.h"

namespace velmarind::tree::builder::exact {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Half the largest finite f64: beyond it the mean of two weights is taken
// as halves.
constexpr double HALF_MAX = std::numeric_limits<double>::max() / 2.0;
// Rows from which routing runs in parallel, and its least piece.
constexpr std::size_t PARALLEL_ROUTE_ROWS = 4096;

}  // namespace

// The two positivity tests matter when min_child_weight is 0: then `hl >= 0` alone would let a
// child with zero hessian through.
bool split_allowed(const BestSplit& s, double gamma, double min_child_weight) noexcept {
  const double hl = s.left.sum_hess;
  const double hr = s.right.sum_hess;
  return s.loss_chg > 1e-6 && s.loss_chg >= gamma && hl >= min_child_weight && hr >= min_child_weight && hl > 0.0 &&
         hr > 0.0;
}

std::pair<Bounds, Bounds> child_bounds(const BestSplit& s, std::int8_t dir, const Bounds& parent) noexcept {
  if (dir == 0) return {parent, parent};
  const double l = s.left_weight;
  const double r = s.right_weight;
  // Halving each weight first keeps `l + r` from overflowing. For example, l = r = 1.5e308 would
  // sum to infinity, but the halves give 1.5e308.
  const double mid = std::fabs(l) <= HALF_MAX && std::fabs(r) <= HALF_MAX ? (l + r) * 0.5 : l * 0.5 + r * 0.5;
  const Bounds low{parent.first, mid};
  const Bounds high{mid, parent.second};
  // With `dir` = +1 and `right_first` false, the left child gets (lower, mid); a negative `dir` or
  // a set `right_first` each flip that.
  const bool left_low = (dir > 0) != s.right_first;
  return left_low ? std::pair{low, high} : std::pair{high, low};
}

GrownTree ExactTreeBuilder::build_inner(const SortedColumns& columns, const data::DMatrix& matrix,
                                        std::span<const data::GradPair> grads, std::span<const std::uint32_t> rows,
                                        ColumnSampler& sampler, bool keep_rows) const {
  // The parameters, the sorted columns and the gradients must all describe this matrix; every
  // check below aborts otherwise.
  VELMARIND_CHECK(config_.params != nullptr, "a builder configuration holds its parameters");
  const std::size_t n_rows = matrix.n_rows();
  VELMARIND_CHECK(columns.n_rows == n_rows && columns.n_features() == matrix.n_cols(),
                  "the sorted columns are those of the training matrix");
  VELMARIND_CHECK(grads.size() >= n_rows, "the gradient pairs cover every matrix row");
  const config::TrainingParams& params = *config_.params;

  // Set-up: the row-to-node map, the root's sums and record.
  std::vector<std::int32_t> node_of(n_rows, -1);
  // Only the listed rows start at the root; every other row keeps -1 and is never counted, scanned
  // or routed.
  for (std::uint32_t r : rows) {
    VELMARIND_CHECK(r < n_rows, "a training row lies inside the matrix");
    node_of[r] = 0;
  }
  const GradStats root = sum_rows(grads, rows);
  GrownTree out;
  RegTree& tree = out.tree;
  tree = RegTree::with_root(0.0f, static_cast<float>(root.sum_hess));
  // The root's records: its sums, unbounded weights, and an empty interaction state, which the
  // level scan treats as permitting every feature.
  std::vector<GradStats> stats{root};
  std::vector<Bounds> bounds{{-INF, INF}};
  std::vector<std::optional<InteractionState>> interaction(1);

  // Feature types, numeric past the end of the matrix's list.
  const std::vector<std::uint8_t>& types = matrix.feature_types();
  std::vector<std::uint8_t> numeric_types;
  std::span<const std::uint8_t> feature_types = types;
  // Columns beyond the type list get byte 0, which the scan reads as numeric. For example, 3 type
  // bytes for 5 columns leaves columns 3 and 4 numeric.
  if (types.size() < matrix.n_cols()) {
    numeric_types.assign(matrix.n_cols(), 0);
    std::copy(types.begin(), types.end(), numeric_types.begin());
    feature_types = numeric_types;
  }

  // A max_depth of 0 removes the limit. A max_depth of 3 lets nodes split at depths 0, 1 and 2
  // only.
  const std::size_t depth_limit =
      params.max_depth == 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(params.max_depth);
  std::vector<std::uint32_t> level_nodes{0};
  std::vector<std::int32_t> positions(n_rows, -1);
  std::vector<std::int32_t> position_of_node;
  std::vector<std::uint32_t> node_rows;  // per position
  std::vector<std::uint8_t> split_at;    // per position: the node was split
  // The loop also ends once a depth splits no node, because `next` then stays empty.
  for (std::size_t depth = 0; !level_nodes.empty() && depth != depth_limit; ++depth) {
    const FeatureSet features = sampler.sample(depth);
    const std::size_t n_level = level_nodes.size();
    VELMARIND_CHECK(n_level <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
                    "a depth's node positions fit 32 bits");
    // Node ids not at this depth map to -1. Rows sitting in leaves from earlier depths therefore
    // get position -1 and are skipped.
    position_of_node.assign(tree.nodes.size(), -1);
    for (std::size_t p = 0; p < n_level; ++p) position_of_node[level_nodes[p]] = static_cast<std::int32_t>(p);
    node_rows.assign(n_level, 0);
    // `node_rows` counts each position's rows; the scans compare it with the rows holding a value
    // to tell whether any rows miss the feature.
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::int32_t id = node_of[r];
      positions[r] = id < 0 ? -1 : position_of_node[static_cast<std::size_t>(id)];
      if (positions[r] >= 0) ++node_rows[static_cast<std::size_t>(positions[r])];
    }
    std::vector<float> gains(n_level);
    for (std::size_t p = 0; p < n_level; ++p) {
      const std::uint32_t id = level_nodes[p];
      gains[p] = node_gain(config_, stats[id], bounds[id].first, bounds[id].second);
    }

    std::vector<BestSplit> slots(n_level);
    Level level;
    level.config = &config_;
    level.columns = &columns;
    level.feature_types = feature_types;
    level.grads = grads;
    level.positions = positions;
    level.interaction = interaction;
    level.sums = stats;
    level.bounds = bounds;
    level.nodes = level_nodes;
    level.node_rows = node_rows;
    level.gains = gains;
    level.reuse = reuse_;
    level.pruning = pruning_;
    scan_level(level, features.features(), slots);

    // Split step, in the depth's node order.
    std::vector<std::uint32_t> next;
    split_at.assign(n_level, 0);
    // Splitting in position order fixes the id order of the new children, since `expand` appends
    // them and the records below are pushed in the same left-then-right order.
    for (std::size_t p = 0; p < n_level; ++p) {
      const BestSplit& s = slots[p];
      if (!split_allowed(s, params.gamma, config_.min_child_weight)) continue;
      const double hl = s.left.sum_hess;
      const double hr = s.right.sum_hess;
      const std::uint32_t id = level_nodes[p];
      // The monotone direction of the chosen feature decides which child's bounds lie below the
      // midpoint.
      const auto [left_bounds, right_bounds] = child_bounds(s, config_.monotone_of(s.feature), bounds[id]);
      // The zero threshold is only a placeholder; one of the two branches below always replaces
      // the rule.
      NodeSplit split{s.feature, s.default_left, SplitRule{SplitRule::Threshold{0.0f}}};
      if (const auto* cats = s.categories()) {
        split.rule = SplitRule{SplitRule::Categories{*cats}};
      } else {
        const SplitThreshold* t = s.threshold();
        VELMARIND_CHECK(t != nullptr && t->kind == SplitThreshold::Kind::Value,
                        "exact search records value-space thresholds");
        split.rule = SplitRule{SplitRule::Threshold{t->value}};
      }
      const auto [left_id, right_id] =
          tree.expand(id, split, static_cast<float>(s.left_weight), static_cast<float>(hl),
                      static_cast<float>(s.right_weight), static_cast<float>(hr));
      tree.nodes[id].split_gain = static_cast<float>(s.loss_chg);
      if (reuse_ != nullptr) {
        // The categories are recorded sorted and without duplicates, whatever order the split
        // listed them in.
        if (const auto* cats = s.categories()) {
          std::vector<std::uint32_t> sorted = *cats;
          std::sort(sorted.begin(), sorted.end());
          sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
          reuse_->record_categorical(s.feature, sorted);
        } else {
          reuse_->record_numeric(s.feature, s.threshold()->value);
        }
      }
      // Both children start from the same interaction state: the left one takes a copy and the
      // right one takes the moved original.
      std::optional<InteractionState> child_state = config_.next_allowed(interaction[id], s.feature);
      stats.push_back(s.left);
      bounds.push_back(left_bounds);
      interaction.push_back(child_state);
      stats.push_back(s.right);
      bounds.push_back(right_bounds);
      interaction.push_back(std::move(child_state));
      VELMARIND_CHECK(stats.size() == tree.nodes.size(), "node records follow the tree's nodes");
      next.push_back(static_cast<std::uint32_t>(left_id));
      next.push_back(static_cast<std::uint32_t>(right_id));
      split_at[p] = 1;
    }

    // Routing of the split nodes' rows.
    if (!next.empty()) {
      // When this runs, `node_of[r]` still holds the parent id. Only rows whose position was split
      // are moved, using the tree's own `goes_left` on the row's value.
      auto route = [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
          const std::int32_t p = positions[r];
          if (p < 0 || split_at[static_cast<std::size_t>(p)] == 0) continue;
          const Node& node = tree.nodes[static_cast<std::size_t>(node_of[r])];
          const bool left = RegTree::goes_left(tree.categories, node, matrix.get(r, node.split_feature));
          node_of[r] = left ? node.left : node.right;
        }
      };
      // Each row is written by exactly one piece, so the routed result is the same serially or in
      // parallel. With 100000 rows and 8 threads, the ideal piece is 3125 rows, which is raised to
      // 4096.
      if (n_rows >= PARALLEL_ROUTE_ROWS && parallel::num_threads() >= 2) {
        const std::size_t threads = parallel::num_threads();
        const std::size_t piece = std::max(PARALLEL_ROUTE_ROWS, (n_rows + 4 * threads - 1) / (4 * threads));
        parallel::for_chunks(n_rows, piece, [&](std::size_t, std::size_t b, std::size_t e) { route(b, e); });
      } else {
        route(0, n_rows);
      }
    }
    level_nodes = std::move(next);
  }

  finalize_leaf_values(tree.nodes, stats, bounds, config_);
  // `leaf_index` maps a node id to its entry in `out.leaves`. Entries are created the first time a
  // row of that leaf appears, so leaves come in order of their first row.
  if (keep_rows) {
    std::vector<std::int64_t> leaf_index(tree.nodes.size(), -1);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::int32_t id = node_of[r];
      if (id < 0) continue;
      std::int64_t& at = leaf_index[static_cast<std::size_t>(id)];
      if (at < 0) {
        at = static_cast<std::int64_t>(out.leaves.size());
        out.leaves.push_back(LeafRows{static_cast<std::size_t>(id), {}});
      }
      out.leaves[static_cast<std::size_t>(at)].rows.push_back(static_cast<std::uint32_t>(r));
    }
  }
  return out;
}

}  // namespace velmarind::tree::builder::exact

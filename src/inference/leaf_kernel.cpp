/*
 * Builds the leaf kernel from a model's trees and the training rows' leaf node ids, then adds its
 * rows onto caller buffers. `build` gives every node a global number through `node_offsets_` and
 * every leaf node a leaf number through `leaf_of_node_`. It then rewrites the rows x trees node
 * ids into leaf numbers in place, counts the rows in each leaf and checks the counts against each
 * leaf's cover. Last it derives the leaf weights and a compressed list of each leaf's rows
 * (`leaf_offsets_`, `leaf_rows_`). `add_row` and `add_query_row` take a row's leaf in each tree
 * and let `add_leaf` spread that leaf's weight over its rows.
 */
#include "inference/leaf_kernel.h"

#include <limits>
#include <string>

#include "data/dmatrix.h"
#include "error/error.h"
#include "error/invariant.h"
#include "parallel/parallel.h"
#include "text/number.h"

namespace velmarind::inference {

namespace {

// Rows per task of the in-place rewrite of node ids.
constexpr std::size_t ROW_CHUNK = 4096;

}  // namespace

LeafKernel LeafKernel::build(const model::BoostedModel& model, model::LeafIndices::Values leaves,
                             std::size_t n_rows, double reg_lambda, double subsample) {
  const std::vector<tree::RegTree>& trees = model.trees();
  const std::size_t n_trees = trees.size();
  data::check_indexable_rows(n_rows);
  // Division and remainder avoid forming n_rows x n_trees, which could overflow; `n_trees > 0` is
  // tested first, so the division is defined.
  VELMARIND_CHECK(n_trees > 0 && leaves.size() / n_trees == n_rows && leaves.size() % n_trees == 0,
                  "leaf indices must be rows x trees");
  LeafKernel k;
  k.n_rows_ = n_rows;
  k.n_trees_ = n_trees;

  // Global node and leaf numbers.
  k.node_offsets_.reserve(n_trees + 1);
  // Trees of 3 and 5 nodes give node_offsets_ {0, 3, 8}: tree t's node id g is global node
  // offsets[t] + g.
  std::size_t nodes = 0;
  for (const tree::RegTree& t : trees) {
    k.node_offsets_.push_back(nodes);
    nodes += t.nodes.size();
  }
  k.node_offsets_.push_back(nodes);
  k.leaf_of_node_.reserve(nodes);
  std::uint32_t n_leaves = 0;
  for (const tree::RegTree& t : trees) {
    for (const tree::Node& node : t.nodes) {
      if (!node.is_leaf()) {
        k.leaf_of_node_.push_back(NOT_A_LEAF);
        continue;
      }
      // The test comes before the increment, so no leaf is ever numbered NOT_A_LEAF, the
      // inner-node marker.
      if (n_leaves == NOT_A_LEAF) throw invalid_data("model", "has more than 4294967294 leaves in all");
      k.leaf_of_node_.push_back(n_leaves++);
    }
  }

  // Node ids become leaf numbers in place. A tree's leaves belong to it
  // alone, so trees count and list their rows independently.
  parallel::for_chunks(n_rows, ROW_CHUNK, [&](std::size_t, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      std::uint32_t* row = leaves.data() + i * n_trees;
      for (std::size_t t = 0; t < n_trees; ++t) {
        // The bound is checked before the lookup, so a bad id never reads another tree's nodes.
        VELMARIND_CHECK(row[t] < trees[t].nodes.size(), "a leaf index lies outside its tree");
        const std::uint32_t l = k.leaf_of_node_[k.node_offsets_[t] + row[t]];
        VELMARIND_CHECK(l != NOT_A_LEAF, "a leaf index names an inner node");
        row[t] = l;
      }
    }
  });
  k.row_leaves_ = std::move(leaves);
  std::vector<std::size_t> counts(n_leaves, 0);
  // Leaf numbers of different trees are disjoint, so each task increments only its own tree's
  // counters.
  parallel::for_each_index(n_trees, [&](std::size_t t) {
    for (std::size_t i = 0; i < n_rows; ++i) ++counts[k.row_leaves_[i * n_trees + t]];
  });

  // Every leaf must be reached by at least as many rows as it was grown on.
  std::size_t leaf = 0;
  for (std::size_t t = 0; t < n_trees; ++t) {
    const std::vector<tree::Node>& tree_nodes = trees[t].nodes;
    for (std::size_t id = 0; id < tree_nodes.size(); ++id) {
      if (!tree_nodes[id].is_leaf()) continue;
      // This walk uses the same tree and node order as the numbering, so `leaf` is this node's
      // leaf number.
      const std::size_t c = counts[leaf++];
      const float cover = tree_nodes[id].sum_hess;
      // A cover of 3 reached by only 2 of the given rows throws.
      if (static_cast<double>(c) < static_cast<double>(cover)) {
        throw invalid_data("train", "leaf " + std::to_string(id) + " of tree " + std::to_string(t) +
                                        " was grown on " + text::format_f32(cover) + " rows but only " +
                                        std::to_string(c) +
                                        " of these rows reach it: pass the rows the model was trained on (or "
                                        "refit on)");
      }
    }
  }

  const double prior = reg_lambda / subsample;
  const double t_count = static_cast<double>(n_trees);
  k.leaf_weights_.resize(n_leaves);
  k.leaf_offsets_.resize(static_cast<std::size_t>(n_leaves) + 1);
  k.leaf_offsets_[0] = 0;
  for (std::size_t l = 0; l < n_leaves; ++l) {
    const std::size_t c = counts[l];
    // With reg_lambda 1, subsample 0.5, c = 3 and T = 10: prior 2, weight 1 / (5 x 10) = 0.02. An
    // empty leaf gets 0 without dividing.
    k.leaf_weights_[l] = c > 0 ? 1.0 / ((prior + static_cast<double>(c)) * t_count) : 0.0;
    // Prefix sums: counts {2, 0, 3} give offsets {0, 2, 2, 5}.
    k.leaf_offsets_[l + 1] = k.leaf_offsets_[l] + c;
  }
  k.leaf_rows_.resize(k.leaf_offsets_.back());
  parallel::for_each_index(n_trees, [&](std::size_t t) {
    // A tree's leaf numbers are consecutive from its first leaf's, lo.
    std::vector<std::size_t> cursor;
    std::uint32_t lo = NOT_A_LEAF;
    for (std::size_t g = k.node_offsets_[t]; g < k.node_offsets_[t + 1]; ++g) {
      if (k.leaf_of_node_[g] != NOT_A_LEAF) {
        if (lo == NOT_A_LEAF) lo = k.leaf_of_node_[g];
        // cursor[l - lo] starts at leaf l's first slot in leaf_rows_.
        cursor.push_back(k.leaf_offsets_[k.leaf_of_node_[g]]);
      }
    }
    // Rows go in ascending order, so each leaf's list ends up ascending. Each tree fills only its
    // own leaves' slots.
    for (std::size_t i = 0; i < n_rows; ++i) {
      const std::uint32_t l = k.row_leaves_[i * n_trees + t];
      k.leaf_rows_[cursor[l - lo]++] = static_cast<std::uint32_t>(i);
    }
  });
  return k;
}

// Adds the leaf's weight at every training row in the leaf. It never clears `out`.
void LeafKernel::add_leaf(std::uint32_t leaf, std::span<double> out) const {
  const double w = leaf_weights_[leaf];
  const std::uint32_t* rows = leaf_rows_.data();
  for (std::size_t p = leaf_offsets_[leaf]; p < leaf_offsets_[leaf + 1]; ++p) out[rows[p]] += w;
}

void LeafKernel::add_row(std::size_t row, Scratch&, std::span<double> out) const {
  const std::uint32_t* leaves = row_leaves_.data() + row * n_trees_;
  // Row m receives w(l) once for every tree in which it shares leaf l with `row`, including m ==
  // row itself.
  for (std::size_t t = 0; t < n_trees_; ++t) add_leaf(leaves[t], out);
}

// Query rows arrive as node ids, not leaf numbers, so each id is bounds-checked and mapped here.
void LeafKernel::add_query_row(std::span<const std::uint32_t> nodes, std::span<double> out) const {
  VELMARIND_CHECK(nodes.size() == n_trees_, "a query row needs one leaf per tree");
  for (std::size_t t = 0; t < n_trees_; ++t) {
    const std::size_t g = node_offsets_[t] + nodes[t];
    VELMARIND_CHECK(g < node_offsets_[t + 1], "a leaf index lies outside its tree");
    const std::uint32_t l = leaf_of_node_[g];
    VELMARIND_CHECK(l != NOT_A_LEAF, "a leaf index names an inner node");
    add_leaf(l, out);
  }
}

}  // namespace velmarind::inference

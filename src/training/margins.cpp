/*
 * Keeps the training and evaluation margins in step with the trees as they are finished, so later
 * rounds and evaluation read current margins without re-predicting. make fills every buffer from
 * the model through recompute. add_tree then adds one tree: to the training margins from the
 * builder's leaf rows or by walking each row, and to each evaluation set always by walking. scale
 * and recompute rewrite every buffer at once. Each touched cell gets one addition per tree, so the
 * thread count does not change the sums.
 */
#include "training/margins.h"

#include <algorithm>
#include <new>
#include <string>

#include "error/invariant.h"
#include "model/rows.h"
#include "parallel/parallel.h"
#include "tree/linear_fit.h"

namespace velmarind::training {

namespace {

// Runs `row(r)` for every row of [0, n), in parallel tasks of at least
// WALK_TASK_ROWS rows when the rows are many and the pool has threads.
template <class F>
void for_rows(std::size_t n, F&& row) {
  // Small inputs or a single thread run serially and skip task setup.
  if (n >= WALK_PARALLEL_ROWS && parallel::num_threads() >= 2) {
    parallel::for_each_index(n, row, WALK_TASK_ROWS);
  } else {
    for (std::size_t r = 0; r < n; ++r) row(r);
  }
}

void add_vector(std::span<const float> values, float* row, std::size_t n_outputs) {
  // A leaf vector longer than the output count is cut off; a shorter one leaves the row's trailing
  // cells unchanged.
  const std::size_t n = std::min(values.size(), n_outputs);
  for (std::size_t j = 0; j < n; ++j) row[j] = row[j] + values[j];
}

// The value of linear leaf `node` for training row `row`: its intercept
// plus each coefficient times the row's value, in f64, rounded to f32; the
// constant leaf value when one of the values is missing.
float linear_value(const tree::RegTree& tree, std::size_t node, const tree::linear_fit::CellReader& cells,
                   std::size_t row) {
  const tree::LinearLeaves& lin = *tree.linear;
  VELMARIND_CHECK(node + 1 < lin.offsets.size() && node < lin.intercepts.size(),
                  "a linear leaf lies inside the tree's linear models");
  // The leaf's terms are the half-open range offsets[node] to offsets[node + 1] of the features
  // and coefficients arrays.
  const std::size_t begin = lin.offsets[node];
  const std::size_t end = lin.offsets[node + 1];
  VELMARIND_CHECK(begin <= end && end <= lin.features.size() && end <= lin.coeffs.size(),
                  "a linear leaf's terms lie inside the tree's arrays");
  double sum = lin.intercepts[node];
  for (std::size_t i = begin; i < end; ++i) {
    float v;
    // One missing feature makes the row fall back to the constant leaf value, dropping the
    // intercept and the terms summed so far.
    if (!cells.read(row, lin.features[i], v)) return tree.nodes[node].leaf_value;
    sum += lin.coeffs[i] * static_cast<double>(v);
  }
  return static_cast<float>(sum);
}

// Applies every leaf of `leaves` to its rows of `margins` (n_rows rows):
// `apply(node, row)` adds the leaf's contribution to one row. In parallel,
// each task owns one fixed chunk of rows and finds that chunk's part of
// every (ascending) leaf list by binary search. With `read_rows` (the
// contributions read the matrix row by row) large inputs go chunk by chunk
// on one thread too, so that a chunk's matrix rows stay in cache.
template <class Apply>
void apply_leaf_values(const std::vector<tree::builder::LeafRows>& leaves, std::size_t n_rows, std::size_t n_nodes,
                       bool read_rows, Apply&& apply) {
  for (const tree::builder::LeafRows& leaf : leaves) {
    VELMARIND_CHECK(leaf.node_id < n_nodes, "a leaf of the leaf rows lies inside the tree");
    // Checking each list's last row bounds the whole list, because the lists are ascending.
    VELMARIND_CHECK(leaf.rows.empty() || leaf.rows.back() < n_rows, "a leaf row lies inside the training rows");
  }
  if (n_rows >= LEAF_ROWS_PARALLEL_ROWS && (read_rows || parallel::num_threads() >= 2)) {
    parallel::for_chunks(n_rows, LEAF_ROWS_CHUNK, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (const tree::builder::LeafRows& leaf : leaves) {
        // Each chunk takes from every leaf list only its rows in [begin, end), for example [8192,
        // 16384). Each row sits in exactly one leaf, so the tasks write disjoint rows.
        const auto first = std::lower_bound(leaf.rows.begin(), leaf.rows.end(), begin);
        const auto last = std::lower_bound(first, leaf.rows.end(), end);
        for (auto it = first; it != last; ++it) apply(leaf.node_id, static_cast<std::size_t>(*it));
      }
    });
    return;
  }
  for (const tree::builder::LeafRows& leaf : leaves) {
    for (std::uint32_t r : leaf.rows) apply(leaf.node_id, static_cast<std::size_t>(r));
  }
}

std::size_t rows_of(std::size_t cells, std::size_t n_outputs) {
  // Guards the division below against zero outputs.
  VELMARIND_CHECK(n_outputs > 0, "margins hold at least one output per row");
  return cells / n_outputs;
}

void scale_buffer(std::vector<float>& buffer, std::size_t n_outputs, double factor) {
  const std::size_t n = rows_of(buffer.size(), n_outputs);
  float* cells = buffer.data();
  for_rows(n, [&](std::size_t r) {
    for (std::size_t j = 0; j < n_outputs; ++j) {
      float& m = cells[r * n_outputs + j];
      // The product is taken in f64 and rounded once to f32.
      m = static_cast<float>(static_cast<double>(m) * factor);
    }
  });
}

}  // namespace

void add_tree_margins(const tree::RegTree& tree, const data::DMatrix& matrix, std::span<float> margins,
                      std::size_t n_outputs, TreeTarget target) {
  const std::size_t n = rows_of(margins.size(), n_outputs);
  // The span must hold exactly n_rows x n_outputs cells, so a size that is not a multiple of the
  // output count fails here.
  VELMARIND_CHECK(n == matrix.n_rows() && n * n_outputs == margins.size(),
                  "the margins hold one row of outputs per matrix row");
  float* cells = margins.data();
  if (target.kind == TreeTarget::Kind::Output) {
    const std::size_t k = target.output;
    VELMARIND_CHECK(k < n_outputs, "a tree's output lies inside the margins");
    for_rows(n, [&](std::size_t r) {
      float& m = cells[r * n_outputs + k];
      // A scalar tree adds its prediction to one column only; the other outputs' cells are
      // untouched.
      m = m + tree.predict_row(matrix, r);
    });
    return;
  }
  for_rows(n, [&](std::size_t r) {
    // A vector-leaf tree finds the row's leaf and adds its vector across the row's first cells.
    add_vector(tree.leaf_vector(tree.leaf_of_row(matrix, r)), cells + r * n_outputs, n_outputs);
  });
}

MarginCaches MarginCaches::make(const model::BoostedModel& model, const data::DMatrix& dtrain,
                                std::span<const EvalSet> evals) {
  VELMARIND_CHECK(model.n_outputs > 0, "a model has at least one output");
  MarginCaches caches(dtrain, evals, model.n_outputs);
  // The buffers start empty and are filled from the whole model, so new caches already include
  // every tree the model holds.
  caches.recompute(model);
  return caches;
}

void MarginCaches::recompute(const model::BoostedModel& model) {
  const std::size_t n_trees = model.trees().size();
  train_margins = model.margin_from_trees(model::Rows::of(*dtrain_), 0, n_trees);
  // The evaluation buffers are rebuilt in evals_ order, which keeps buffer i paired with
  // evaluation set i.
  eval_margins.clear();
  eval_margins.reserve(evals_.size());
  for (const EvalSet& set : evals_) {
    eval_margins.push_back(model.margin_from_trees(model::Rows::of(*set.matrix), 0, n_trees));
  }
}

void MarginCaches::add_tree(const tree::RegTree& tree, TreeTarget target,
                            const std::vector<tree::builder::LeafRows>* leaf_rows) {
  const std::size_t k = n_outputs_;
  // Without leaf rows, the training matrix is walked row by row, just as the evaluation sets are.
  if (!leaf_rows) {
    add_tree_margins(tree, *dtrain_, train_margins, k, target);
  } else {
    const std::size_t n = rows_of(train_margins.size(), k);
    float* cells = train_margins.data();
    const std::size_t n_nodes = tree.nodes.size();
    if (target.kind == TreeTarget::Kind::AllOutputs) {
      apply_leaf_values(*leaf_rows, n, n_nodes, false, [&](std::size_t node, std::size_t r) {
        add_vector(tree.leaf_vector(node), cells + r * k, k);
      });
    } else {
      const std::size_t out = target.output;
      VELMARIND_CHECK(out < k, "a tree's output lies inside the margins");
      if (tree.linear) {
        // Linear leaves read training cells by row, so the margins must cover exactly the matrix's
        // rows; read_rows is set for the chunked apply.
        VELMARIND_CHECK(n == dtrain_->n_rows(), "the training margins cover the training rows");
        const tree::linear_fit::CellReader reader(*dtrain_);
        apply_leaf_values(*leaf_rows, n, n_nodes, true, [&](std::size_t node, std::size_t r) {
          float& m = cells[r * k + out];
          m = m + linear_value(tree, node, reader, r);
        });
      } else {
        apply_leaf_values(*leaf_rows, n, n_nodes, false, [&](std::size_t node, std::size_t r) {
          float& m = cells[r * k + out];
          m = m + tree.nodes[node].leaf_value;
        });
      }
    }
  }
  // Evaluation sets have no leaf rows, so they are always updated by walking every row.
  add_to_evals(tree, target);
}

// Only the evaluation buffers change, and each only in its output-0 column.
void MarginCaches::add_tree_to_evals(const tree::RegTree& tree) { add_to_evals(tree, TreeTarget::of_output(0)); }

void MarginCaches::add_to_evals(const tree::RegTree& tree, TreeTarget target) {
  // Iterates only over sets that have both a buffer and a matrix.
  const std::size_t pairs = std::min(eval_margins.size(), evals_.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    add_tree_margins(tree, *evals_[i].matrix, eval_margins[i], n_outputs_, target);
  }
}

void MarginCaches::scale(double factor) {
  // Skipping factor 1.0 avoids a pass over every buffer.
  if (factor == 1.0) return;
  scale_buffer(train_margins, n_outputs_, factor);
  for (std::vector<float>& buffer : eval_margins) scale_buffer(buffer, n_outputs_, factor);
}

}  // namespace velmarind::training

// Batch margin prediction: initial margins plus the weighted leaf values of
// a range of trees (or the linear booster's dot products), then the output
// transform. Every tree adds the f32 product weight x value, rounded, then
// added, one tree at a time in ascending order per row, so every path gives
// the same bits whatever the number of threads.
#include <limits>
#include <new>
#include <string>

#include "error/error.h"
#include "model/boosted_model.h"
#include "model/row_block.h"

namespace velmarind::model {

namespace {

// Rows per task of the linear-booster and linear-leaf paths, and the row
// counts from which they go parallel.
constexpr std::size_t ROWS_PER_TASK = 256;
constexpr std::size_t LINEAR_BOOSTER_PARALLEL = 256;
constexpr std::size_t LINEAR_LEAF_PARALLEL = 1024;

// Runs `fn(r)` for every row: in parallel, each task keeping at least 256
// rows, from `threshold` rows with a pool of two threads or more; else in
// order on the calling thread.
template <class F>
void for_rows(std::size_t rows, std::size_t threshold, F&& fn) {
  // Either way fn(r) writes only row r's outputs, so the serial loop and the pool give the same
  // values; a pool with a single thread always takes the loop.
  if (rows < threshold || parallel::num_threads() < 2) {
    for (std::size_t r = 0; r < rows; ++r) fn(r);
    return;
  }
  parallel::for_each_index(rows, fn, ROWS_PER_TASK);
}

}  // namespace

// Refuses a matrix whose column count differs from n_features. A base margin may hold one value
// per row, or one per row and output: with 10 rows and 3 outputs, lengths 10 and 30 pass, and 20
// throws with 30 reported as expected.
void check_prediction_matrix(const BoostedModel& model, const data::DMatrix& matrix) {
  if (matrix.n_cols() != model.n_features) {
    throw VelmarindError::dimension_mismatch("prediction feature count", model.n_features, matrix.n_cols());
  }
  if (const auto& bm = matrix.base_margin()) {
    std::size_t cells = 0;
    // When rows times outputs overflows, only a per-row base margin can pass, and the error
    // reports the largest uint64 as the expected length.
    const bool overflow = __builtin_mul_overflow(matrix.n_rows(), model.n_outputs, &cells);
    if (bm->size() != matrix.n_rows() && (overflow || bm->size() != cells)) {
      throw VelmarindError::dimension_mismatch("prediction base_margin length",
                                               overflow ? std::numeric_limits<std::uint64_t>::max() : cells,
                                               bm->size());
    }
  }
}

// Raw margins come first; the transform then rewrites them in place and returns the width it
// leaves per row, and the values are cut to rows times that width.
Predictions<float> BoostedModel::predict(const data::DMatrix& matrix, const Iterations& iterations) const {
  check_prediction_matrix(*this, matrix);
  Predictions<float> p = margins_of(Rows::of(matrix), iterations);
  const std::size_t width = transform().apply(p.values, n_outputs);
  p.values.resize(p.rows * width);
  p.width = width;
  return p;
}

// A model with shrinkage takes only ranges from iteration 0: 0..5 passes and 2..5 throws.
IterationRange BoostedModel::resolve_margin_iterations(const Iterations& iterations) const {
  const IterationRange range = resolve_iterations(iterations, "iterations");
  if (shrinkage && range.start != 0) {
    throw VelmarindError::incompatible_model(
        "iterations", "a model trained with model shrinkage rescales its earlier iterations every iteration, so " +
                          std::to_string(range.start) + ".." + std::to_string(range.end) +
                          " has no meaning; use a range starting at 0");
  }
  return range;
}

// Without shrinkage, iterations become tree indices by multiplying by trees per iteration, so
// iterations 2..5 with 3 trees each add trees 6..15. With shrinkage, every iteration below
// range.end is rescaled and added.
Predictions<float> BoostedModel::margins_of(const Rows& rows, const Iterations& iterations) const {
  const IterationRange range = resolve_margin_iterations(iterations);
  const std::size_t per = trees_per_iteration();
  Predictions<float> p;
  p.rows = rows.n_rows();
  p.width = n_outputs;
  if (!shrinkage) {
    p.values = margin_from_trees(rows, range.start * per, range.end * per);
    return p;
  }
  // The intercepts are rescaled with the trees; base margins are added
  // once at the end, unscaled.
  const data::DMatrix* m = rows.matrix();
  const bool base_margins = m && m->base_margin();
  if (base_margins) {
    std::size_t cells = 0;
    // A product of rows and outputs that overflows throws before anything is allocated.
    if (__builtin_mul_overflow(p.rows, n_outputs, &cells)) throw std::bad_array_new_length();
    p.values.assign(cells, 0.0f);
  } else {
    p.values = initial_margins(shrinkage->base_score, rows);
  }
  shrink_and_add(shrinkage->factors, rows, p.values, 0, range.end);
  if (base_margins) {
    const std::vector<float> initial = initial_margins(shrinkage->base_score, rows);
    for (std::size_t i = 0; i < p.values.size(); ++i) p.values[i] = p.values[i] + initial[i];
  }
  return p;
}

// Starts from the initial margins of base_score. Tree models add trees [t0, t1), each with its
// tree_weight. A linear booster ignores t0 and t1 and adds its bias plus weights times feature
// values.
std::vector<float> BoostedModel::margin_from_trees(const Rows& rows, std::size_t t0, std::size_t t1) const {
  std::vector<float> margins = initial_margins(base_score, rows);
  if (!linear) {
    accumulate_forest(rows, margins, t0, t1, [this](std::size_t t) { return tree_weight(t); });
    return margins;
  }
  const std::size_t k = n_outputs;
  const LinearModel& lin = *linear;
  const std::size_t cols = rows.n_cols();
  // Weights are feature-major, so the weight of feature j for output c sits at j * k + c; rows may
  // be narrower than n_features but never wider.
  VELMARIND_CHECK(lin.bias.size() == k && cols <= n_features && lin.weights.size() == n_features * k,
                  "a linear booster's arrays do not fit the rows");
  const data::DMatrix* m = rows.matrix();
  const std::span<const float> dense = rows.values();
  for_rows(rows.n_rows(), LINEAR_BOOSTER_PARALLEL, [&](std::size_t r) {
    float* out = margins.data() + r * k;
    // Per row, the bias comes first, then the features in column order, so the order of the sums
    // never depends on threads.
    for (std::size_t c = 0; c < k; ++c) out[c] = lin.bias[c] + out[c];
    for (std::size_t j = 0; j < cols; ++j) {
      float x;
      if (m) {
        // A cell that get reports empty adds nothing; in the dense slice, NaN marks a missing
        // value the same way.
        const std::optional<float> v = m->get(r, j);
        if (!v) continue;
        x = *v;
      } else {
        x = dense[r * cols + j];
        if (std::isnan(x)) continue;
      }
      for (std::size_t c = 0; c < k; ++c) {
        const float product = lin.weights[j * k + c] * x;
        out[c] = out[c] + product;
      }
    }
  });
  return margins;
}

// For each end e, which must not fall, appends a copy of the margins after e iterations, so the
// result holds ends.size() blocks of rows times outputs. Running margins gain only the trees
// between consecutive ends: ends {2, 5} with one tree per iteration add trees 0..2, copy, then add
// trees 2..5, copy.
std::vector<float> BoostedModel::prefix_margins(const data::DMatrix& matrix,
                                                std::span<const std::size_t> ends) const {
  const Rows rows = Rows::of(matrix);
  const std::size_t per = trees_per_iteration();
  std::vector<float> out;
  std::size_t previous = 0;
  if (!shrinkage) {
    std::vector<float> running = initial_margins(base_score, rows);
    for (std::size_t e : ends) {
      VELMARIND_CHECK(previous <= e && e <= num_boost_rounds(), "prefix ends rise within the model's iterations");
      accumulate_forest(rows, running, previous * per, e * per, [this](std::size_t t) { return tree_weight(t); });
      out.insert(out.end(), running.begin(), running.end());
      previous = e;
    }
    return out;
  }
  // With base margins, running starts from zeros and the initial margins are added to each copy
  // only, so the factors never rescale them.
  const bool base_margins = matrix.base_margin().has_value();
  std::vector<float> running;
  std::vector<float> initial;
  if (base_margins) {
    initial = initial_margins(shrinkage->base_score, rows);
    running.assign(initial.size(), 0.0f);
  } else {
    running = initial_margins(shrinkage->base_score, rows);
  }
  for (std::size_t e : ends) {
    VELMARIND_CHECK(previous <= e, "prefix ends rise within the model's iterations");
    // previous and e are passed as iterations, as in margins_of, not multiplied by trees per
    // iteration.
    shrink_and_add(shrinkage->factors, rows, running, previous, e);
    const std::size_t at = out.size();
    out.insert(out.end(), running.begin(), running.end());
    if (base_margins) {
      for (std::size_t i = 0; i < initial.size(); ++i) out[at + i] = out[at + i] + initial[i];
    }
    previous = e;
  }
  return out;
}

// Tree t takes weight 0 when the low bit of drop[t] is set; trees past the end of drop keep
// tree_weight(t). With drop {1, 0, 3}, trees 0 and 2 are dropped.
std::vector<float> BoostedModel::predict_margin_dropout(const data::DMatrix& matrix,
                                                        std::span<const std::uint8_t> drop) const {
  const Rows rows = Rows::of(matrix);
  std::vector<float> margins = initial_margins(base_score, rows);
  accumulate_forest(rows, margins, 0, trees_.size(),
                    [&](std::size_t t) { return t < drop.size() && (drop[t] & 1) != 0 ? 0.0f : tree_weight(t); });
  return margins;
}

// Adds weight(t) times each tree's leaf output for trees [t0, t1) to every row's k margins. Rows
// are walked one by one when a tree in range has linear leaves or no compact forest fits; more
// than DIRECT_ROWS rows use block traversal; otherwise one block walks each row's trees in a
// batch. Every path adds a row's trees in ascending order.
void BoostedModel::accumulate_forest(const Rows& rows, std::span<float> margins, std::size_t t0, std::size_t t1,
                                     const WeightFn& weight) const {
  VELMARIND_CHECK(t0 <= t1 && t1 <= trees_.size(), "assertion failed: trees.end <= self.trees.len()");
  const std::size_t k = n_outputs;
  VELMARIND_CHECK(k > 0 && num_parallel_tree > 0, "a model has at least one output and one tree per output");
  const std::size_t n = rows.n_rows();
  VELMARIND_CHECK(margins.size() == n * k, "the margin buffer holds one row of outputs per row");
  if (t0 == t1 || n == 0) return;
  const bool vector_leaves = has_vector_leaves();
  bool linear_leaves = false;
  if (!vector_leaves) {
    // Only trees inside the range are scanned, so linear-leaf trees outside it do not block the
    // compact forest.
    for (std::size_t t = t0; t < t1; ++t) linear_leaves = linear_leaves || trees_[t].linear.has_value();
  }
  const tree::CompactForest* forest = linear_leaves ? nullptr : compact_forest_if_fits();
  if (!forest) {
    for_rows(n, LINEAR_LEAF_PARALLEL, [&](std::size_t r) {
      const std::span<float> out = margins.subspan(r * k, k);
      for (std::size_t t = t0; t < t1; ++t) add_walked_tree(rows, r, t, weight(t), out);
    });
    return;
  }
  const tree::CompactForest& f = *forest;
  if (n > DIRECT_ROWS) {
    std::vector<float> weights(t1 - t0);
    // Each weight is computed once here, not once per block piece.
    for (std::size_t t = t0; t < t1; ++t) weights[t - t0] = weight(t);
    traverse_blocks(
        margins, k,
        [&] {
          RowBlock block(rows);
          block.prepare_for(f);
          return block;
        },
        [&](RowBlock& block, std::span<float> chunk, std::size_t block_rows) {
          for (std::size_t t = t0; t < t1; ++t) {
            const float w = weights[t - t0];
            if (vector_leaves) {
              block.accumulate_vector(f, t, block_rows, chunk, k, w);
            } else {
              // A scalar-leaf tree feeds one output: offsetting the chunk by output_of_tree(t)
              // with stride k writes that output's column.
              block.accumulate(f, t, block_rows, chunk.subspan(output_of_tree(t)), k, w);
            }
          }
        });
    return;
  }
  RowBlock block(rows);
  // The block is not prepared for the forest, so load builds both keys of every column, for all n
  // rows at once.
  block.load(0, n);
  const float* vectors = f.leaf_vectors.data();
  for (std::size_t r = 0; r < n; ++r) {
    float* out = margins.data() + r * k;
    block.walk_row(f, r, t0, t1, [&](std::size_t t, std::uint32_t p) {
      const float w = weight(t);
      if (vector_leaves) {
        const std::size_t offset = f.nodes[p].aux;
        VELMARIND_CHECK(offset <= f.leaf_vectors.size() && k <= f.leaf_vectors.size() - offset,
                        "a leaf vector lies outside the forest");
        for (std::size_t c = 0; c < k; ++c) {
          const float contribution = w * vectors[offset + c];
          out[c] = contribution + out[c];
        }
      } else {
        const float contribution = w * f.leaf_value(p);
        const std::size_t c = output_of_tree(t);
        out[c] = contribution + out[c];
      }
    });
  }
}

// A tree with fewer than two values per leaf adds to its own output; otherwise the reached leaf
// vector adds its first n_outputs entries, one per output.
void BoostedModel::add_walked_tree(const Rows& rows, std::size_t r, std::size_t t, float weight,
                                   std::span<float> out) const {
  VELMARIND_CHECK(t < trees_.size() && out.size() == n_outputs, "a walked tree adds to one row of outputs");
  const tree::RegTree& tree = trees_[t];
  const data::DMatrix* m = rows.matrix();
  const std::span<const float> dense =
      m ? std::span<const float>() : rows.values().subspan(r * rows.n_cols(), rows.n_cols());
  if (tree.size_leaf_vector < 2) {
    const float value = m ? tree.predict_row(*m, r) : tree.predict_dense(dense);
    const float contribution = weight * value;
    const std::size_t c = output_of_tree(t);
    out[c] = out[c] + contribution;
    return;
  }
  const std::span<const float> vector = tree.leaf_vector(m ? tree.leaf_of_row(*m, r) : tree.leaf_of_dense(dense));
  VELMARIND_CHECK(out.size() <= vector.size(), "a leaf vector holds every output");
  for (std::size_t c = 0; c < out.size(); ++c) {
    const float contribution = weight * vector[c];
    out[c] = out[c] + contribution;
  }
}

}  // namespace velmarind::model

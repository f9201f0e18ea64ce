// Prediction straight from the packed bits. Every row adds its trees in
// order, each as the f32 product weight x leaf value and then the f32 sum,
// exactly as BoostedModel's batch prediction does, so the two agree bit
// for bit whatever the number of threads.
#include <algorithm>
#include <cmath>
#include <limits>

#include "model/compact/bitstream.h"
#include "model/compact/compact.h"
#include "model/rows.h"
#include "parallel/parallel.h"
#include "tree/regtree.h"

namespace velmarind::model::compact {

namespace {

// Rows per parallel task. A row's trees are always added in one thread and in tree order, so how
// rows are split into tasks does not affect any result.
constexpr std::size_t ROWS_PER_TASK = 256;

// Row `r` of `matrix` as num_features values, NaN where a value is absent
// or equals the matrix's missing value.
void load_row(const data::DMatrix& matrix, std::size_t r, std::span<float> out) {
  const float missing = std::numeric_limits<float>::quiet_NaN();
  if (matrix.is_dense()) {
    const std::span<const float> values = matrix.dense_values().subspan(r * out.size(), out.size());
    for (std::size_t j = 0; j < out.size(); ++j) out[j] = matrix.is_missing(values[j]) ? missing : values[j];
    return;
  }
  // Sparse row: every feature starts absent, and only the stored, non-missing entries of row r
  // (indptr[r] up to indptr[r + 1]) overwrite it.
  std::fill(out.begin(), out.end(), missing);
  const std::span<const std::size_t> indptr = matrix.csr_indptr();
  const std::span<const std::uint32_t> indices = matrix.csr_indices();
  const std::span<const float> values = matrix.csr_values();
  for (std::size_t k = indptr[r]; k < indptr[r + 1]; ++k) {
    if (!matrix.is_missing(values[k])) out[indices[k]] = values[k];
  }
}

}  // namespace

bool CompactModel::goes_left(const Slot& s, float x) const noexcept {
  // Missing takes the node's default side. A numeric value goes left only when strictly below the
  // threshold, so a value equal to the threshold goes right. A categorical value goes left when
  // its category is in the node's set; binary search needs that set sorted.
  if (std::isnan(x)) return s.default_left;
  const FeatureEntry& e = features_[s.feature_slot];
  if (!e.categorical) return x < thresholds_[e.first + s.dict_pos];
  const std::span<const std::uint32_t> set = category_set(e.first + s.dict_pos);
  return std::binary_search(set.begin(), set.end(), tree::category_of(x));
}

std::uint32_t CompactModel::leaf_of(const PackedTree& tree, std::span<const float> row) const noexcept {
  // Preorder layout: a node's left child is the next slot and its right child lies right_offset
  // slots on. The walk ends at a leaf, whose leaf_pos indexes leaf_values_.
  if (tree.preorder) {
    std::uint64_t i = 0;
    for (;;) {
      const Slot s = slot(tree, i, false);
      if (s.leaf) return s.leaf_pos;
      i = goes_left(s, row[features_[s.feature_slot].feature]) ? i + 1 : i + s.right_offset;
    }
  }
  // Heap layout: slot i has children 2i + 1 and 2i + 2, and slots from 2^size - 1 on are read as
  // leaves (the third argument). Example: size 2 gives internal slots 0 to 2 and leaf slots 3 to
  // 6. A leaf can also end the walk earlier.
  const std::uint64_t internal = (std::uint64_t{1} << tree.size) - 1;
  std::uint64_t i = 0;
  for (;;) {
    const Slot s = slot(tree, i, i >= internal);
    if (s.leaf) return s.leaf_pos;
    i = goes_left(s, row[features_[s.feature_slot].feature]) ? 2 * i + 1 : 2 * i + 2;
  }
}

Predictions<float> CompactModel::predict_margin(const data::DMatrix& matrix) const {
  const std::size_t outputs = num_outputs();
  if (matrix.n_cols() != num_features_) {
    throw VelmarindError::dimension_mismatch("prediction feature count", num_features_, matrix.n_cols());
  }
  const std::size_t rows = matrix.n_rows();
  std::size_t cells = 0;
  // rows times outputs is checked for overflow before any buffer of that size is made.
  if (__builtin_mul_overflow(rows, outputs, &cells)) throw std::bad_array_new_length();
  // A base margin must hold one value per row or one per cell; any other length is refused.
  if (const auto& bm = matrix.base_margin(); bm && bm->size() != rows && bm->size() != cells) {
    throw VelmarindError::dimension_mismatch("prediction base_margin length", cells, bm->size());
  }
  // A shrunk model starts from the record's intercepts and weighs every
  // tree 1, rescaling the row before each iteration; base margins are
  // added after the trees, unscaled.
  const Shrinkage* shrink = meta_.shrinkage ? &*meta_.shrinkage : nullptr;
  // With shrinkage and base margins, the margins built below are set aside in `base` and the trees
  // sum from zero, so no shrink factor ever scales them; they are added once the trees are done.
  const bool late_base = shrink && matrix.base_margin();
  Predictions<float> p;
  p.values = initial_margins(shrink ? shrink->base_score : base_scores_, Rows::of(matrix));
  p.rows = rows;
  p.width = outputs;
  // With no trees or no rows, the starting margins are the answer.
  if (trees_.empty() || rows == 0) return p;
  std::vector<float> base;
  if (late_base) {
    base = std::move(p.values);
    p.values.assign(cells, 0.0f);
  }

  const std::size_t per_output = meta_.num_parallel_tree;
  const std::size_t per_round = per_output * outputs;
  // Rounded-up division. Example: 600 rows give 2 + 1 = 3 tasks of 256, 256 and 88 rows.
  const std::size_t tasks = rows / ROWS_PER_TASK + (rows % ROWS_PER_TASK != 0);
  parallel::for_each_index(tasks, [&](std::size_t task) {
    std::vector<float> row(num_features_);
    const std::size_t lo = task * ROWS_PER_TASK;
    const std::size_t hi = std::min(rows, lo + ROWS_PER_TASK);
    for (std::size_t r = lo; r < hi; ++r) {
      load_row(matrix, r, row);
      float* out = p.values.data() + r * outputs;
      for (std::size_t t = 0; t < trees_.size(); ++t) {
        // A round is num_parallel_tree times outputs trees. At each round's first tree, the
        // running margins are scaled in double by that round's factor and rounded back to float; a
        // factor of exactly 1 is skipped.
        if (shrink && t % per_round == 0) {
          const double f = shrink->factors[t / per_round];
          if (f != 1.0) {
            for (std::size_t k = 0; k < outputs; ++k) out[k] = static_cast<float>(static_cast<double>(out[k]) * f);
          }
        }
        // Stored tree weights apply only without shrinkage.
        const float w = !shrink && tree_weights_ ? (*tree_weights_)[t] : 1.0f;
        const float contribution = w * leaf_values_[leaf_of(trees_[t], row)];
        // Each output takes per_output consecutive trees, and the outputs cycle within a round.
        // Example: per_output 3, outputs 2: trees 0-2 go to output 0, 3-5 to output 1, 6-8 to
        // output 0.
        const std::size_t k = (t / per_output) % outputs;
        out[k] = contribution + out[k];
      }
      if (late_base) {
        for (std::size_t k = 0; k < outputs; ++k) out[k] = out[k] + base[r * outputs + k];
      }
    }
  });
  return p;
}

Transform CompactModel::transform() const {
  return output_transform(meta_.objective, meta_.n_targets, meta_.max_delta_step);
}

Predictions<float> CompactModel::predict(const data::DMatrix& matrix) const {
  Predictions<float> p = predict_margin(matrix);
  // apply transforms in place and returns the width per row after the transform; the values are
  // then cut to rows times that width.
  const std::size_t width = transform().apply(p.values, p.width);
  p.values.resize(p.rows * width);
  p.width = width;
  return p;
}

}  // namespace velmarind::model::compact

// Single-row prediction: the raw margins of one dense row on the calling
// thread, without the worker pool and, once the compact forest exists,
// without heap allocation.
#include <array>
#include <bit>
#include <string>

#include "error/error.h"
#include "model/boosted_model.h"
#include "model/row_block.h"

namespace velmarind::model {

namespace {

// Outputs per window of `row_class`.
constexpr std::size_t CLASS_WINDOW = 64;

}  // namespace

// Computes raw margins for one dense row on the calling thread. row_request checks the row's width
// and rejects infinite values, then resolves the iteration range. margin_row fills an output
// window [lo, hi) with the base scores plus either the linear booster or the trees of iterations
// [start, end). add_row_trees adds those trees through the compact forest when one exists, else
// through the tree objects. row_class runs margin_row over windows of CLASS_WINDOW outputs in a
// stack buffer and returns the index of the largest margin.
IterationRange BoostedModel::row_request(std::span<const float> row, const Iterations& iterations) const {
  if (row.size() != n_features) {
    throw VelmarindError::dimension_mismatch("prediction feature count", n_features, row.size());
  }
  for (float v : row) {
    // Clearing the sign bit and comparing with the all-ones exponent and zero mantissa matches
    // exactly +inf and -inf; NaN has a nonzero mantissa, so it passes and counts as missing.
    if ((std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu) == 0x7F800000u) {
      throw invalid_data("row", "non-missing feature values must be finite");
    }
  }
  return resolve_margin_iterations(iterations);
}

void BoostedModel::margin_row(std::span<const float> row, std::size_t start, std::size_t end, std::size_t lo,
                              std::size_t hi, std::span<float> out) const {
  const std::size_t k = n_outputs;
  VELMARIND_CHECK(lo <= hi && hi <= k && out.size() == hi - lo && base_score.size() == k,
                  "a row's output window lies outside the model's outputs");
  if (linear) {
    const LinearModel& lin = *linear;
    VELMARIND_CHECK(lin.bias.size() == k && row.size() <= n_features && lin.weights.size() == n_features * k,
                    "a linear booster's arrays do not fit the row");
    const std::size_t w = std::min(hi - lo, out.size());
    for (std::size_t j = 0; j < w; ++j) out[j] = base_score[lo + j] + lin.bias[lo + j];
    for (std::size_t f = 0; f < row.size(); ++f) {
      const float x = row[f];
      // A missing (NaN) feature contributes nothing.
      if (std::isnan(x)) continue;
      for (std::size_t j = 0; j < w; ++j) {
        // Weights are feature-major with k per feature, so output lo + j of feature f sits at f *
        // k + lo + j; e.g. k = 3, f = 2, lo + j = 1 gives index 7.
        const float product = x * lin.weights[f * k + lo + j];
        out[j] = out[j] + product;
      }
    }
    return;
  }
  const std::size_t per = trees_per_iteration();
  if (shrinkage) {
    const Shrinkage& s = *shrinkage;
    VELMARIND_CHECK(s.base_score.size() == k && end <= s.factors.size(), "a shrunk iteration has no coefficient");
    // The start comes from the shrinkage's own base scores. Before each iteration's trees are
    // added, the margin so far is scaled by that iteration's factor; e.g. 2.0 with factor 0.5
    // becomes 1.0. The trees then add with weight 1 instead of their tree weights.
    for (std::size_t j = 0; j < out.size(); ++j) out[j] = s.base_score[lo + j];
    for (std::size_t i = start; i < end; ++i) {
      const double factor = s.factors[i];
      if (factor != 1.0) {
        for (float& v : out) v = static_cast<float>(static_cast<double>(v) * factor);
      }
      add_row_trees(row, i * per, (i + 1) * per, lo, hi, true, out);
    }
    return;
  }
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = base_score[lo + j];
  // A full window takes all trees of the range in one call. A partial window goes per iteration,
  // so add_row_trees can narrow each iteration's trees to the window.
  if (hi - lo == k) {
    add_row_trees(row, per * start, per * end, lo, hi, false, out);
    return;
  }
  for (std::size_t i = start; i < end; ++i) add_row_trees(row, i * per, (i + 1) * per, lo, hi, false, out);
}

void BoostedModel::add_row_trees(std::span<const float> row, std::size_t tree_lo, std::size_t tree_hi,
                                 std::size_t lo, std::size_t hi, bool unit_weight, std::span<float> out) const {
  const std::size_t k = n_outputs;
  VELMARIND_CHECK(lo <= hi && hi <= k && tree_lo <= tree_hi,
                  "a row's output window lies outside the model's outputs");
  const tree::CompactForest* forest = compact_forest_if_fits();
  auto weight = [&](std::size_t t) { return unit_weight ? 1.0f : tree_weight(t); };
  if (has_vector_leaves()) {
    const std::size_t w = std::min(hi - lo, out.size());
    auto add = [&](std::size_t t, const float* vector) {
      const float wt = weight(t);
      for (std::size_t j = 0; j < w; ++j) {
        // A vector leaf holds all k outputs; entries lo to hi - 1 land in out[0] onward.
        const float contribution = wt * vector[lo + j];
        out[j] = out[j] + contribution;
      }
    };
    if (!forest) {
      VELMARIND_CHECK(tree_lo <= tree_hi && tree_hi <= trees_.size(),
                      "assertion failed: trees.end <= self.trees.len()");
      for (std::size_t t = tree_lo; t < tree_hi; ++t) {
        const std::span<const float> vector = trees_[t].leaf_vector(trees_[t].leaf_of_dense(row));
        VELMARIND_CHECK(k <= vector.size(), "a leaf vector holds every output");
        add(t, vector.data());
      }
      return;
    }
    const tree::CompactForest& f = *forest;
    walk::row_trees(f, row, tree_lo, tree_hi, [&](std::size_t t, std::uint32_t p) {
      // A compact leaf's aux field is its offset into leaf_vectors, where k floats follow.
      const std::size_t offset = f.nodes[p].aux;
      VELMARIND_CHECK(offset <= f.leaf_vectors.size() && k <= f.leaf_vectors.size() - offset,
                      "a leaf vector lies outside the forest");
      add(t, f.leaf_vectors.data() + offset);
    });
    return;
  }
  std::size_t t0 = tree_lo;
  std::size_t t1 = tree_hi;
  // The narrowing assumes each iteration's trees are grouped by output, num_parallel_tree trees
  // each; e.g. num_parallel_tree = 2, lo = 1, hi = 3 keeps trees tree_lo + 2 to tree_lo + 5.
  if (hi - lo != k) {
    t0 = tree_lo + num_parallel_tree * lo;
    t1 = tree_lo + num_parallel_tree * hi;
  }
  VELMARIND_CHECK(t0 <= t1 && t1 <= trees_.size(), "assertion failed: trees.end <= self.trees.len()");
  auto add = [&](std::size_t t, float value) {
    const std::size_t c = output_of_tree(t);
    VELMARIND_CHECK(c >= lo && c - lo < out.size(), "a tree feeds an output outside the window");
    const float contribution = weight(t) * value;
    out[c - lo] = out[c - lo] + contribution;
  };
  bool linear_leaves = false;
  // A single tree with linear leaves sends the whole range through predict_dense.
  for (std::size_t t = t0; t < t1; ++t) linear_leaves = linear_leaves || trees_[t].linear.has_value();
  if (linear_leaves || !forest) {
    for (std::size_t t = t0; t < t1; ++t) add(t, trees_[t].predict_dense(row));
    return;
  }
  const tree::CompactForest& f = *forest;
  walk::row_trees(f, row, t0, t1, [&](std::size_t t, std::uint32_t p) { add(t, f.leaf_value(p)); });
}

std::size_t BoostedModel::row_class(std::span<const float> row, std::size_t start, std::size_t end) const {
  // The window size keeps this stack buffer fixed for any output count; e.g. 130 outputs run as
  // [0,64), [64,128), [128,130).
  std::array<float, CLASS_WINDOW> buffer;
  std::size_t best = 0;
  float best_value = 0.0f;
  for (std::size_t lo = 0; lo < n_outputs; lo += CLASS_WINDOW) {
    const std::size_t hi = std::min(lo + CLASS_WINDOW, n_outputs);
    const std::span<float> window(buffer.data(), hi - lo);
    margin_row(row, start, end, lo, hi, window);
    for (std::size_t j = 0; j < window.size(); ++j) {
      // Output 0 always seeds the best, and only a strictly larger margin replaces it, so ties
      // keep the lowest index. With no outputs the result is 0.
      if (lo + j == 0 || window[j] > best_value) {
        best = lo + j;
        best_value = window[j];
      }
    }
  }
  return best;
}

}  // namespace velmarind::model

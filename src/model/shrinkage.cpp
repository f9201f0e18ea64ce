// Model shrinkage: the record's rules, the per-tree weights and intercepts
// it derives, the prefix of a shrunk model, and the margins that replay the
// record iteration by iteration. A rescaled margin is the f32 nearest to
// (margin widened to f64) x factor; a factor of exactly 1.0 leaves it alone.
#include <bit>
#include <cmath>
#include <new>
#include <string>

#include "error/error.h"
#include "model/boosted_model.h"
#include "model/row_block.h"
#include "parallel/thread_pool.h"

namespace velmarind::model {

namespace {

// Rows from which the linear-leaf path goes parallel, and rows per task.
constexpr std::size_t LINEAR_LEAF_PARALLEL = 1024;
// Only the per-row tree-walk path of shrink_and_add uses these two constants; the compact-forest
// paths ignore them.
constexpr std::size_t ROWS_PER_TASK = 256;

// Multiplies in f64 and rounds once to f32, so 3.0f with factor 0.5 gives exactly 1.5f. A factor
// of 1.0, which validate requires for the first iteration, skips the pass entirely.
void rescale(std::span<float> values, double factor) {
  if (factor == 1.0) return;
  for (float& v : values) v = static_cast<float>(static_cast<double>(v) * factor);
}

}  // namespace

// Requires exactly one factor per iteration, each finite in (0, 1] with the first equal to 1, and
// one finite intercept per output. An empty factor list passes only when iterations is 0.
void Shrinkage::validate(std::size_t iterations, std::size_t n_outputs) const {
  if (factors.size() != iterations) {
    throw model_format("the shrinkage record holds " + std::to_string(factors.size()) + " coefficients for " +
                       std::to_string(iterations) + " iterations");
  }
  bool ok = factors.empty() || factors[0] == 1.0;
  for (double c : factors) ok = ok && std::isfinite(c) && c > 0.0 && c <= 1.0;
  if (!ok) throw model_format("shrinkage coefficients must be in (0, 1], the first one 1");
  bool intercepts_ok = base_score.size() == n_outputs;
  for (float v : base_score) intercepts_ok = intercepts_ok && std::isfinite(v);
  if (!intercepts_ok) {
    throw model_format("the shrinkage record must hold one finite intercept per output (" +
                       std::to_string(n_outputs) + " outputs, got " + debug_list(base_score) + ")");
  }
}

// Walks iterations from last to first, so every tree of iteration i gets the product of
// factors[i+1..iterations) and the last iteration weighs 1. After the loop, p holds the product of
// all used factors, which scales the intercepts. Example: factors {1, 0.5, 0.5} with one tree per
// iteration gives weights {0.25, 0.5, 1} and intercepts x 0.25.
ShrinkScaling Shrinkage::scaling(std::size_t iterations, std::size_t per_iteration) const {
  VELMARIND_CHECK(per_iteration > 0, "a shrunk model has at least one tree per iteration");
  VELMARIND_CHECK(iterations <= factors.size(), "a shrunk iteration has no coefficient");
  std::size_t n = 0;
  // The checked multiply guards the size of the weights vector; an overflow is reported as an
  // allocation failure.
  if (__builtin_mul_overflow(iterations, per_iteration, &n)) throw std::bad_array_new_length();
  ShrinkScaling out;
  out.weights.resize(n);
  double p = 1.0;
  for (std::size_t i = iterations; i-- > 0;) {
    const float w = static_cast<float>(p);
    for (std::size_t t = i * per_iteration; t < (i + 1) * per_iteration; ++t) out.weights[t] = w;
    p *= factors[i];
  }
  out.intercepts.reserve(base_score.size());
  for (float b : base_score) out.intercepts.push_back(static_cast<float>(static_cast<double>(b) * p));
  return out;
}

// Compares bit for bit against the scaling of the whole record, so 0.0 and -0.0 differ. A model
// without per-tree weights must match a derived weight of exactly 1.0f for every tree. Per-tree
// weights beyond the record's trees are not compared.
bool Shrinkage::matches(std::size_t per_iteration, const TreeWeights& weights,
                        std::span<const float> model_base_score) const {
  const ShrinkScaling s = scaling(factors.size(), per_iteration);
  auto same = [](float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); };
  if (weights.per_tree) {
    VELMARIND_CHECK(weights.per_tree->size() >= s.weights.size(), "a model holds fewer weights than trees");
    for (std::size_t t = 0; t < s.weights.size(); ++t) {
      if (!same((*weights.per_tree)[t], s.weights[t])) return false;
    }
  } else {
    for (float w : s.weights) {
      if (!same(w, 1.0f)) return false;
    }
  }
  if (model_base_score.size() != s.intercepts.size()) return false;
  for (std::size_t k = 0; k < s.intercepts.size(); ++k) {
    if (!same(model_base_score[k], s.intercepts[k])) return false;
  }
  return true;
}

// validate runs first, so a record with the wrong number of factors or intercepts is reported as
// such rather than as a weight mismatch. best_iteration, when present, must name the last round.
void BoostedModel::validate_shrinkage() const {
  if (!shrinkage) return;
  if (linear) throw model_format("gblinear models cannot carry a shrinkage record");
  const std::size_t rounds = num_boost_rounds();
  shrinkage->validate(rounds, n_outputs);
  if (best_iteration && *best_iteration + 1 != rounds) {
    throw model_format("a shrunk model's best_iteration must be its last iteration");
  }
  if (!shrinkage->matches(trees_per_iteration(), tree_weights, base_score)) {
    throw model_format("the tree weights and intercepts do not match the shrinkage record");
  }
}

// Keeps the trees of the first k iterations and reweights them as if iteration k-1 were the last.
// With factors {1, 0.5, 0.5} and k = 2, the trees get {0.5, 1} and the intercepts become
// record.base_score x 0.5. The new record keeps the first k factors and the unscaled intercepts.
BoostedModel BoostedModel::shrunk_prefix(const Shrinkage& record, std::size_t k) const {
  const std::size_t per = trees_per_iteration();
  ShrinkScaling s = record.scaling(k, per);
  VELMARIND_CHECK(s.weights.size() <= trees_.size(), "a prefix holds more trees than the model");
  BoostedModel m = with_trees(std::vector<tree::RegTree>(trees_.begin(), trees_.begin() + s.weights.size()));
  // An empty prefix (k = 0) gets unit weights instead of an empty per-tree list.
  m.tree_weights = s.weights.empty() ? TreeWeights::unit() : TreeWeights::of(std::move(s.weights));
  m.base_score = std::move(s.intercepts);
  m.shrinkage =
      Shrinkage{std::vector<double>(record.factors.begin(), record.factors.begin() + k), record.base_score};
  return m;
}

// Gathers the weights of iterations start, start+step, and so on, count of them, with
// per_iteration weights each. For example, start 1, count 2, step 2 and per_iteration 3 copy
// entries [3, 6) and [9, 12). Unit weights stay unit.
TreeWeights TreeWeights::select(std::size_t start, std::size_t count, std::size_t step,
                                std::size_t per_iteration) const {
  if (is_unit() || count == 0 || per_iteration == 0) return unit();
  std::vector<float> kept;
  kept.reserve(count * per_iteration);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t first = (start + k * step) * per_iteration;
    // Written as a subtraction so that first + per_iteration cannot overflow while being checked.
    VELMARIND_CHECK(first <= per_tree->size() && per_iteration <= per_tree->size() - first,
                    "a selected iteration lies beyond the weights");
    kept.insert(kept.end(), per_tree->begin() + first, per_tree->begin() + first + per_iteration);
  }
  return of(std::move(kept));
}

// Replays iterations [start, end) onto margins that already hold the earlier ones. Before an
// iteration's trees are added, each margin is multiplied by factors[it], so earlier contributions
// end up scaled by the product of the later factors, as in scaling. Three paths keep this
// rescale-then-add order per row: a per-row tree walk when a replayed tree has linear leaves or no
// compact forest fits, blocked traversal above DIRECT_ROWS rows, and a direct walk otherwise.
void BoostedModel::shrink_and_add(std::span<const double> factors, const Rows& rows, std::span<float> margins,
                                  std::size_t start, std::size_t end) const {
  const std::size_t per = trees_per_iteration();
  const std::size_t k = n_outputs;
  VELMARIND_CHECK(k > 0 && per > 0, "a model has at least one output and one tree per output");
  VELMARIND_CHECK(start <= end && end <= factors.size(), "a shrunk iteration has no coefficient");
  VELMARIND_CHECK(end <= trees_.size() / per, "assertion failed: trees.end <= self.trees.len()");
  const std::size_t n = rows.n_rows();
  VELMARIND_CHECK(margins.size() == n * k, "the margin buffer holds one row of outputs per row");
  // An empty range also skips every rescale, so the margins stay untouched.
  if (start == end) return;
  const std::size_t t0 = start * per;
  const std::size_t t1 = end * per;
  const bool vector_leaves = has_vector_leaves();
  bool linear_leaves = false;
  // Linear leaves are looked for only among the replayed trees and only when leaves are scalar;
  // any one forces the walked path.
  if (!vector_leaves) {
    for (std::size_t t = t0; t < t1; ++t) linear_leaves = linear_leaves || trees_[t].linear.has_value();
  }
  const tree::CompactForest* forest = linear_leaves ? nullptr : compact_forest_if_fits();
  if (!forest) {
    for (std::size_t it = start; it < end; ++it) {
      rescale(margins, factors[it]);
      auto add_row = [&](std::size_t r) {
        const std::span<float> out = margins.subspan(r * k, k);
        for (std::size_t t = it * per; t < (it + 1) * per; ++t) add_walked_tree(rows, r, t, 1.0f, out);
      };
      // Each task writes only the k outputs of its own rows, so rows can be split across threads.
      if (n < LINEAR_LEAF_PARALLEL || parallel::num_threads() < 2) {
        for (std::size_t r = 0; r < n; ++r) add_row(r);
      } else {
        parallel::for_each_index(n, add_row, ROWS_PER_TASK);
      }
    }
    return;
  }
  if (n == 0) return;
  const tree::CompactForest& f = *forest;
  if (n > DIRECT_ROWS) {
    traverse_blocks(
        margins, k,
        [&] {
          RowBlock block(rows);
          block.prepare_for(f);
          return block;
        },
        [&](RowBlock& block, std::span<float> chunk, std::size_t block_rows) {
          for (std::size_t t = t0; t < t1; ++t) {
            // The chunk is rescaled at the first tree of each iteration. Rows are scaled
            // independently, so doing this chunk by chunk gives the same result as rescaling all
            // margins up front.
            if (t % per == 0) rescale(chunk, factors[t / per]);
            if (vector_leaves) {
              block.accumulate_vector(f, t, block_rows, chunk, k, 1.0f);
            } else {
              block.accumulate(f, t, block_rows, chunk.subspan(output_of_tree(t)), k, 1.0f);
            }
          }
        });
    return;
  }
  RowBlock block(rows);
  // The row count is at most DIRECT_ROWS here, so every row is loaded in one block.
  block.load(0, n);
  const float* vectors = f.leaf_vectors.data();
  for (std::size_t r = 0; r < n; ++r) {
    const std::span<float> out = margins.subspan(r * k, k);
    for (std::size_t it = start; it < end; ++it) {
      // Row-major order here: each row is rescaled and walked one iteration at a time, which
      // agrees with the other paths because rows never interact.
      rescale(out, factors[it]);
      block.walk_row(f, r, it * per, (it + 1) * per, [&](std::size_t t, std::uint32_t p) {
        if (vector_leaves) {
          const std::size_t offset = f.nodes[p].aux;
          VELMARIND_CHECK(offset <= f.leaf_vectors.size() && k <= f.leaf_vectors.size() - offset,
                          "a leaf vector lies outside the forest");
          for (std::size_t c = 0; c < k; ++c) out[c] = vectors[offset + c] + out[c];
        } else {
          const std::size_t c = output_of_tree(t);
          out[c] = f.leaf_value(p) + out[c];
        }
      });
    }
  }
}

}  // namespace velmarind::model

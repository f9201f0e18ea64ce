/*
 * Adds stochastic gradient Langevin boosting. sglb_settings turns the parameters into an optional
 * noise model and an optional model-shrink schedule. structure_gradients adds Gaussian noise to
 * gradients before splits are chosen, and renew_leaves recomputes a grown tree's leaves from the
 * gradients in `data` plus fresh noise. Each normal is read by index from a counter stream seeded
 * from the seed, a salt, the round and, for leaves, the tree's position, so threads do not change
 * the results.
 */
#include "training/sglb.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "error/error.h"
#include "parallel/parallel.h"
#include "rng/rng.h"
#include "text/number.h"
#include "training/api.h"

namespace velmarind::training {

namespace {

// "SGLB_str" and "SGLB_lef" read as big-endian u64.
constexpr std::uint64_t SALT_STRUCTURE = 0x53474c425f737472ULL;
constexpr std::uint64_t SALT_LEAVES = 0x53474c425f6c6566ULL;
constexpr double DEFAULT_TEMPERATURE = 10000.0;
constexpr std::size_t STRUCTURE_CHUNK = 8192;
constexpr std::size_t ROUTE_TASK_ROWS = 1024;

// One SplitMix64 step from state x.
constexpr std::uint64_t step(std::uint64_t x) noexcept { return rng::mix64(x + rng::GOLDEN); }

// The uniform in (0, 1] of a draw.
double uniform(std::uint64_t z) noexcept { return static_cast<double>((z >> 11) + 1) * 0x1.0p-53; }

// Normal j of a stream: draws 2j + 1 and 2j + 2, the cosine branch.
double normal(const rng::Counter& stream, std::uint64_t j) noexcept {
  // Draws are offset by one and uniform never returns 0, so the log stays finite; normal j always
  // reads draws 2j + 1 and 2j + 2.
  const double u1 = uniform(stream.draw(2 * j + 1));
  const double u2 = uniform(stream.draw(2 * j + 2));
  return std::cos(rng::TWO_PI * u2) * std::sqrt(-2.0 * std::log(u1));
}

double at_f32(double x) { return static_cast<double>(static_cast<float>(x)); }

}  // namespace

void sglb_settings(const config::TrainingParams& params, std::size_t n_rows, std::optional<Langevin>& langevin,
                   std::optional<ShrinkSchedule>& shrink) {
  // Both outputs are reset first. With neither option set, no noise model is made, while a
  // configured model_shrink schedule still is.
  langevin.reset();
  shrink = ShrinkSchedule::from_params(params);
  double temperature = DEFAULT_TEMPERATURE;
  if (params.posterior_sampling) {
    if (n_rows == 0) {
      throw invalid_parameter("posterior_sampling",
                              "needs training rows to derive its temperature and shrink rate from");
    }
    // Posterior sampling sets rate 1 / (2n) and temperature n, replacing any model_shrink. For
    // example, 500 rows give rate 0.001, and with eta 0.1 a constant coefficient of 0.9999.
    const double rate = 1.0 / (2.0 * static_cast<double>(n_rows));
    if (params.eta * rate >= 1.0) {
      throw invalid_parameter("posterior_sampling",
                              "the shrink coefficient 1 - eta / (2 * rows) must stay positive, got eta " +
                                  text::format_f64(params.eta) + " for " + std::to_string(n_rows) + " rows");
    }
    temperature = static_cast<double>(n_rows);
    shrink = ShrinkSchedule{rate, params.eta, config::ModelShrinkMode::Constant};
  } else if (params.langevin) {
    temperature = params.langevin->diffusion_temperature.value_or(DEFAULT_TEMPERATURE);
  } else {
    return;
  }
  Langevin l;
  l.lambda = at_f32(params.lambda);
  l.alpha = at_f32(params.alpha);
  l.max_delta_step = at_f32(effective_max_delta_step(params));
  l.min_child_weight = at_f32(params.min_child_weight);
  // The default temperature 10000 with eta 0.5 gives sqrt(2 / 5000) = 0.02.
  l.noise_scale = std::sqrt(2.0 / (temperature * params.eta));
  l.seed = params.seed;
  langevin = l;
}

void Langevin::structure_gradients(std::span<const data::GradPair> pairs, std::size_t t,
                                   std::vector<data::GradPair>& out) const {
  // Noise for element i depends only on the seed, round t and i, so chunking across threads does
  // not change it; Hessians are left as they are.
  const rng::Counter stream(step(step(step(seed) ^ SALT_STRUCTURE) ^ static_cast<std::uint64_t>(t)));
  out.assign(pairs.begin(), pairs.end());
  const std::size_t chunks = out.size() / STRUCTURE_CHUNK + (out.size() % STRUCTURE_CHUNK != 0);
  parallel::for_each_index(chunks, [&](std::size_t c) {
    const std::size_t hi = std::min(out.size(), (c + 1) * STRUCTURE_CHUNK);
    for (std::size_t i = c * STRUCTURE_CHUNK; i < hi; ++i) {
      out[i].grad = static_cast<float>(static_cast<double>(out[i].grad) + noise_scale * normal(stream, i));
    }
  });
}

void Langevin::renew_leaves(tree::RegTree& tree, bool vector_leaves, std::size_t output, const TreeData& data,
                            std::size_t t, std::size_t position) const {
  // A vector-leaf tree covers all outputs; a scalar tree covers only column `output`.
  const std::size_t e = vector_leaves ? data.n_outputs : 1;
  const std::size_t first = vector_leaves ? 0 : output;
  VELMARIND_CHECK(first + e <= data.n_outputs, "a tree's outputs lie inside the gradients");
  const std::size_t nodes = tree.nodes.size();
  std::vector<double> g(nodes * e, 0.0), h(nodes * e, 0.0);
  auto add = [&](std::size_t node, std::size_t row) {
    VELMARIND_CHECK(node < nodes && (row + 1) * data.n_outputs <= data.gradients.size(),
                    "a leaf row lies inside the tree and the gradients");
    for (std::size_t i = 0; i < e; ++i) {
      const data::GradPair& p = data.gradients[row * data.n_outputs + first + i];
      g[node * e + i] += static_cast<double>(p.grad);
      h[node * e + i] += static_cast<double>(p.hess);
    }
  };
  // Leaf rows from the builder are used directly. Otherwise each row is routed down the tree, in
  // parallel only from 2048 rows with at least two threads, then added serially in row order so
  // the double sums do not depend on threads.
  if (data.leaves && !data.leaves->empty()) {
    for (const tree::builder::LeafRows& leaf : *data.leaves) {
      for (std::uint32_t row : leaf.rows) add(leaf.node_id, row);
    }
  } else {
    std::vector<std::size_t> leaf_of(data.rows.size());
    const auto route = [&](std::size_t i) { leaf_of[i] = tree.leaf_of_row(data.matrix, data.rows[i]); };
    if (data.rows.size() >= 2 * ROUTE_TASK_ROWS && parallel::num_threads() >= 2) {
      parallel::for_each_index(data.rows.size(), route, ROUTE_TASK_ROWS);
    } else {
      for (std::size_t i = 0; i < data.rows.size(); ++i) route(i);
    }
    for (std::size_t i = 0; i < data.rows.size(); ++i) add(leaf_of[i], data.rows[i]);
  }
  // The tree's position enters the seed chain, so parallel trees of one round draw different leaf
  // noise.
  const rng::Counter stream(step(step(step(step(seed) ^ SALT_LEAVES) ^ static_cast<std::uint64_t>(t)) ^
                                 static_cast<std::uint64_t>(position)));
  if (vector_leaves) {
    VELMARIND_CHECK(tree.size_leaf_vector == e && tree.leaf_vectors.size() == nodes * e,
                    "a vector-leaf tree holds one leaf vector per node");
  }
  for (std::size_t d = 0; d < nodes; ++d) {
    const bool leaf = tree.nodes[d].left == -1;
    for (std::size_t i = 0; i < e; ++i) {
      const std::size_t j = d * e + i;
      if (!leaf) continue;  // split nodes consume their draws by index alone
      const double hs = h[j];
      double value = 0.0;
      // A leaf with no positive Hessian sum, or one below min_child_weight, gets 0 and reads no
      // draw.
      if (hs > 0.0 && hs >= min_child_weight) {
        // The noisy gradient sum is soft-thresholded by alpha, then divided by lambda plus the
        // Hessian sum. For example, g 3 without noise, alpha 1, lambda 1 and h 3 give l 2 and
        // value -0.5, which is clipped to max_delta_step when that is nonzero.
        double l = g[j] + noise_scale * std::sqrt(lambda + std::fabs(hs)) * normal(stream, j);
        if (l > alpha) {
          l -= alpha;
        } else if (l < -alpha) {
          l += alpha;
        } else {
          l = 0.0;
        }
        value = -l / (lambda + hs);
        if (max_delta_step != 0.0 && std::fabs(value) > max_delta_step) {
          value = std::copysign(max_delta_step, value);
        }
      }
      const float v = static_cast<float>(value);
      if (vector_leaves) {
        tree.leaf_vectors[j] = v;
      } else {
        tree.nodes[d].leaf_value = v;
      }
    }
  }
}

std::optional<ShrinkSchedule> ShrinkSchedule::from_params(const config::TrainingParams& params) {
  if (!params.model_shrink) return std::nullopt;
  return ShrinkSchedule{params.model_shrink->model_shrink_rate, params.eta, params.model_shrink->model_shrink_mode};
}

double ShrinkSchedule::coefficient(std::size_t t) const noexcept {
  // Round 0 is never shrunk. Decreasing gives 1 - rate / t (rate 0.5: 0.5 at round 1, 0.75 at
  // round 2); the other mode gives 1 - rate * eta.
  if (t == 0) return 1.0;
  if (mode == config::ModelShrinkMode::Decreasing) return 1.0 - rate / static_cast<double>(t);
  return 1.0 - rate * eta;
}

void finish_shrinkage(model::BoostedModel& model, std::vector<double> factors, std::vector<float> base_scores) {
  // The raw factors are kept on the model and turned into per-tree weights over trees().size() /
  // trees_per_iteration() rounds. An empty weight list means unit weights, and the scaled
  // intercepts replace base_score.
  model.shrinkage = model::Shrinkage{std::move(factors), std::move(base_scores)};
  const std::size_t per = model.trees_per_iteration();
  model::ShrinkScaling s = model.shrinkage->scaling(model.trees().size() / per, per);
  model.tree_weights =
      s.weights.empty() ? model::TreeWeights::unit() : model::TreeWeights::of(std::move(s.weights));
  model.base_score = std::move(s.intercepts);
}

}  // namespace velmarind::training

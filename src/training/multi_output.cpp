/*
 * Grows the vector-leaf trees of one boosting round, and refuses reduced split gradients in every
 * other tree loop. grow_round asks the loss for reduced split gradients, checks their shape, and
 * decides which gradients choose splits and which set leaves. Optional Langevin noise is applied
 * once per round, and gradient-based sampling is drawn for each slot, before the multi-output
 * builder grows that slot's tree. With Langevin on, each grown tree has its leaves renewed. Every
 * tree is then scaled by eta over num_parallel_tree.
 */
#include "training/multi_output.h"

#include <algorithm>
#include <limits>

#include "error/error.h"
#include "error/invariant.h"
#include "training/api.h"
#include "training/sampling.h"
#include "tree/builder/multi/builder.h"

namespace velmarind::training::multi_output {

// Any value the loss returns for these pairs is a refusal, whatever its width or length.
void reject_split_gradient(const objective::Loss& loss, std::size_t iteration,
                           std::span<const data::GradPair> pairs) {
  if (loss.split_gradient(iteration, pairs)) {
    throw invalid_parameter("objective",
                            "reduced split gradients require `multi_strategy=multi_output_tree` with more than one "
                            "output");
  }
}

// All three must hold: the vector-leaf strategy, at least two outputs, and a booster other than
// gblinear. With one output, ordinary trees are grown even under multi_output_tree.
bool grows_vector_leaves(const config::TrainingParams& params, std::size_t n_outputs) noexcept {
  return params.multi_strategy == config::MultiStrategy::MultiOutputTree && n_outputs > 1 &&
         params.booster.type() != config::BoosterType::Gblinear;
}

namespace {

// A loss's reduced split gradients hold n_rows rows of at least one pair,
// and no monotone constraint may apply to them; the length is checked
// first.
void check_split_gradient(const objective::SplitGradient& reduced, std::size_t n_rows,
                          const config::TrainingParams& p) {
  // For 100 rows of width 3 the expected length is 300. A width of 0 is multiplied as 1 so the
  // product stays defined, and the next test refuses it anyway.
  std::size_t expected = 0;
  // A count beyond size_t matches no vector; the message saturates it.
  if (__builtin_mul_overflow(n_rows, std::max<std::size_t>(reduced.width, 1), &expected)) {
    expected = std::numeric_limits<std::size_t>::max();
  }
  // Width 0 is refused even when the lengths agree, for example with zero rows and zero pairs.
  if (reduced.width == 0 || reduced.pairs.size() != expected) {
    throw VelmarindError::dimension_mismatch("split gradient length (n_rows * split n_targets)", expected,
                                             reduced.pairs.size());
  }
  // Only a constraint with a nonzero direction refuses, so a list of unconstrained entries passes.
  const bool monotone = std::any_of(p.monotone_constraints.begin(), p.monotone_constraints.end(),
                                    [](config::Monotone m) { return config::direction(m) != 0; });
  if (monotone) {
    throw invalid_parameter("monotone_constraints",
                            "monotone constraints are not supported with reduced split gradients");
  }
}

// The round's gradients for every output with the rows the sample dropped
// zero and a kept row's pairs divided by its probability when it is
// below 1.
std::vector<data::GradPair> sampled_leaf_gradients(std::span<const data::GradPair> round, std::size_t n_outputs,
                                                   const GradientSample& sample) {
  // Every pair starts out value-initialised, so a row the sample dropped keeps zero gradient and
  // hessian and adds nothing to the leaf sums.
  std::vector<data::GradPair> out(round.size());
  for (std::size_t i = 0; i < sample.rows.size(); ++i) {
    const std::size_t r = sample.rows[i];
    const float p = sample.probs[i];
    const float inv = 1.0f / p;
    // Row r owns the n_outputs consecutive pairs starting at r * n_outputs. With 3 outputs, row 2
    // covers indices 6, 7 and 8.
    for (std::size_t k = r * n_outputs; k < (r + 1) * n_outputs; ++k) {
      // A row kept with probability 0.25 has both gradient and hessian multiplied by 4. A row kept
      // with probability 1 is copied unchanged.
      out[k] = p < 1.0f ? data::GradPair{round[k].grad * inv, round[k].hess * inv} : round[k];
    }
  }
  return out;
}

}  // namespace

std::vector<tree::builder::GrownTree> grow_round(const RoundContext& ctx, const std::vector<TreeSlot>& slots,
                                                 std::size_t iteration, rng::Rng& rng) {
  const config::TrainingParams& p = ctx.run.params;
  const Prepared::Hist* hist = ctx.prepared.hist();
  VELMARIND_CHECK(hist != nullptr, "vector-leaf trees grow on the binned training matrix");
  // The loss sees the full per-output gradients of the round, and a returned value means it offers
  // a narrower gradient for choosing splits.
  const std::optional<objective::SplitGradient> reduced = ctx.run.loss->split_gradient(iteration, ctx.structure);
  if (reduced) check_split_gradient(*reduced, ctx.run.dtrain.n_rows(), p);
  tree::builder::multi::TreeGradients gradients;
  gradients.leaf_width = ctx.n_outputs;
  // With reduced gradients, splits use the narrow pairs and leaves the full per-output pairs.
  // Otherwise the full pairs choose splits and leaf is left unset.
  if (reduced) {
    gradients.split = reduced->pairs;
    gradients.split_width = reduced->width;
    gradients.leaf = ctx.structure;
  } else {
    gradients.split = ctx.structure;
    gradients.split_width = ctx.n_outputs;
  }
  // SGLB splits on a noisy copy of the split gradients and renews every
  // leaf vector from the round's noise-free gradients.
  std::vector<data::GradPair> noisy;
  if (ctx.run.langevin) {
    // noisy holds the perturbed copy that gradients.split points into, so it must outlive every
    // build below.
    ctx.run.langevin->structure_gradients(gradients.split, iteration, noisy);
    gradients.split = noisy;
  }
  const tree::builder::BuilderConfig config = tree::builder::BuilderConfig::from_params(p);
  // For eta 0.3 and two parallel trees, each tree's leaves are scaled by 0.15.
  const float rate = static_cast<float>(p.eta) / static_cast<float>(p.num_parallel_tree);
  std::vector<tree::builder::GrownTree> out;
  out.reserve(slots.size());
  // Gradient-based sampling only applies with subsample below 1. Otherwise each slot keeps its own
  // rows.
  const bool sampling = p.sampling_method == config::SamplingMethod::GradientBased && p.subsample < 1.0;
  for (const TreeSlot& slot : slots) {
    // Each slot starts from the round's gradients, so one slot's sample never carries into the
    // next.
    tree::builder::multi::TreeGradients tree_gradients = gradients;
    std::span<const std::uint32_t> rows = slot.rows;
    std::optional<GradientSample> sample;
    std::vector<data::GradPair> leaf;
    // A fresh sample for each slot is drawn from the split gradients, noisy ones included, and it
    // consumes the shared rng, so slot order changes the draws.
    if (sampling) sample = gradient_based_sample(gradients.split, gradients.split_width, rng, p.subsample);
    if (sample) {
      rows = sample->rows;
      tree_gradients.split = sample->grads;
      // Leaves come from the noise-free full gradients of the sampled rows, even when splits use
      // reduced gradients.
      leaf = sampled_leaf_gradients(ctx.structure, ctx.n_outputs, *sample);
      tree_gradients.leaf = std::span<const data::GradPair>(leaf);
    }
    // The column sampler is seeded from the rng after the row sample is drawn, so each tree gets
    // its own column draws.
    tree::ColumnSampler sampler(ctx.run.dtrain.n_cols(), ctx.feature_weights, rng.next_u64(), p.colsample_bytree,
                                p.colsample_bylevel, p.colsample_bynode);
    tree::builder::GrownTree grown =
        tree::builder::MultiTreeBuilder::build(config, hist->index, tree_gradients, rows, sampler);
    if (ctx.run.langevin) {
      const Langevin::TreeData data{ctx.run.dtrain, ctx.gradients, rows, &grown.leaves, ctx.n_outputs};
      // Renewal uses the rows this tree was grown on and the round's gradients, and it runs before
      // the learning-rate scaling below.
      ctx.run.langevin->renew_leaves(grown.tree, true, 0, data, iteration, 0);
    }
    grown.tree.scale_leaves(rate);
    out.push_back(std::move(grown));
  }
  return out;
}

}  // namespace velmarind::training::multi_output

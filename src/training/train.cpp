/*
 * Runs one training request. `run_request` validates the request, derives the Langevin and
 * shrinkage settings, and builds either a copy of the continued model or a fresh one. It then
 * hands off to the linear, Boulevard or EBM trainer, or to `train_trees`. `train_trees` runs
 * rounds at absolute iteration numbers that continue from the trees already in the model. Each
 * round scales the margin caches by the shrink coefficient, computes gradients, grows the round's
 * trees (optionally on noisy gradients), adds them to the caches and reports. `refresh_trees`
 * takes the `process_type=update` path instead. `Trainer::train` builds the loss, runs all of this
 * inside a thread pool and checks the finished model's structure.
 */
#include "training/train.h"

#include <new>
#include <numeric>
#include <optional>
#include <string>

#include "error/error.h"
#include "error/invariant.h"
#include "model/objective.h"
#include "objective/build.h"
#include "parallel/thread_pool.h"
#include "training/boulevard.h"
#include "training/continuation.h"
#include "training/dart.h"
#include "training/ebm/ebm.h"
#include "training/finite.h"
#include "training/gblinear.h"
#include "training/margins.h"
#include "training/multi_output.h"
#include "training/prepare.h"
#include "training/refresh.h"
#include "training/round.h"
#include "training/round_start.h"
#include "training/sampling.h"
#include "training/row_sampling.h"
#include "training/sglb.h"
#include "training/validate.h"
#include "tree/reuse.h"

namespace velmarind::training {

namespace {

using config::BoosterType;

// Counts only labels exactly equal to 1.0f; for example {0, 1, 1, 0} gives 2. Balanced bagging's
// validation rejects any label other than 0 or 1.
std::size_t count_positives(std::span<const float> labels) {
  std::size_t n = 0;
  for (float y : labels) n += y == 1.0f ? 1 : 0;
  return n;
}

// The continued model as this run extends it.
model::BoostedModel continued_model(const model::BoostedModel& init, const config::TrainingParams& params,
                                    const objective::Loss& loss, const data::MetaInfo& info) {
  model::BoostedModel m = init;
  // Drops the previous run's best iteration so it cannot stand once new rounds are added.
  m.best_iteration.reset();
  m.set_objective(model::ModelObjective::trained_with(params.objective), effective_max_delta_step(params));
  m.num_parallel_tree = static_cast<std::size_t>(params.num_parallel_tree);
  // Gives every inherited tree an explicit weight, so later weighted pushes line up with the
  // trees.
  m.tree_weights.materialize(m.trees().size());
  // The intercepts are recomputed only when `base_score` is configured; otherwise the continued
  // model keeps its own.
  if (params.base_score) m.base_score = initial_intercepts(params, loss, info, loss.n_outputs());
  return m;
}

// A continued `approx` run with a constant hessian and gradient-based
// sampling bins the training matrix once, before its first round, from a
// sample of the gradients at the continued model's margins (output 0's
// column), drawn as the first round of a fresh run would draw it.
void seed_sampled_approx_cache(const Run& run, const Prepared& prepared, std::span<const float> margins,
                               std::vector<data::GradPair>& gradients, std::vector<data::GradPair>& scratch) {
  const config::TrainingParams& p = run.params;
  const Prepared::Approx* a = prepared.approx();
  // Returns unless all four conditions hold. The `!(subsample < 1.0)` form also returns when
  // `subsample` is NaN.
  if (!a || !a->const_hess || p.sampling_method != config::SamplingMethod::GradientBased || !(p.subsample < 1.0)) {
    return;
  }
  run.loss->gradient_info(margins, run.info, gradients);
  const std::span<const data::GradPair> column = gather_output(gradients, run.loss->n_outputs(), 0, scratch);
  rng::Rng rng(round_seed(p, 0));
  const std::optional<GradientSample> sample = gradient_based_sample(column, 1, rng, p.subsample);
  // When no sample is drawn, the cache is binned from the whole output-0 column.
  prepared.fill_approx_cache(p, run.dtrain, sample ? std::span<const data::GradPair>(sample->grads) : column);
}

}  // namespace

TrainResult run_request(Trainer&& request, std::shared_ptr<const objective::Loss> loss) {
  const config::TrainingParams& params = *request.params_;
  const data::DMatrix& dtrain = *request.dtrain_;
  // Validation comes before any setting is derived or any model is copied, so a bad request does
  // no work.
  validate::validate_request(RequestView{params, dtrain, request.evals_, request.early_stopping_rounds_}, *loss);
  std::optional<Langevin> langevin;
  std::optional<ShrinkSchedule> shrink;
  sglb_settings(params, dtrain.n_rows(), langevin, shrink);
  const data::MetaInfo info = dtrain.info();
  const std::size_t n_outputs = loss->n_outputs();
  model::BoostedModel model;
  if (request.init_model_) {
    // The continued model is checked against the parameters, loss and data before it is copied and
    // re-targeted.
    continuation::check_continuation(*request.init_model_, params, *loss, dtrain, request.num_boost_round_);
    model = continued_model(*request.init_model_, params, *loss, info);
  } else {
    if (params.process_type) {
      // `process_type=update` without an initial model has nothing to refresh, so the request is
      // rejected.
      throw invalid_parameter("process_type", "`update` refreshes an existing model; use Trainer::init_model");
    }
    std::vector<float> intercepts = initial_intercepts(params, *loss, info, n_outputs);
    model = new_model(params, *loss, dtrain.n_targets(), dtrain.n_cols(), std::move(intercepts));
  }
  if (params.booster.type() == BoosterType::Gblinear) {
    const gblinear::LinearRequest linear{
        params, dtrain, info, *loss, request.evals_, request.early_stopping_rounds_, request.num_boost_round_};
    // The linear booster returns before `Run` is built, so it receives neither the Langevin nor
    // the shrinkage settings.
    return gblinear::train_gblinear(linear, std::move(model), RoundReporter(std::move(request.on_round_)));
  }
  std::span<const float> labels;
  if (const auto& l = dtrain.labels()) labels = *l;
  // Positives are counted only for balanced bagging; otherwise the count stays 0.
  const std::size_t n_positive = params.balanced_bagging ? count_positives(labels) : 0;
  const data::GroupInfo* groups = dtrain.groups() ? &*dtrain.groups() : nullptr;
  Run run{params,
          dtrain,
          info,
          std::move(loss),
          labels,
          n_positive,
          groups,
          request.evals_,
          request.early_stopping_rounds_,
          std::move(request.custom_metric_),
          request.num_boost_round_,
          shrink,
          langevin};
  RoundReporter reporter(std::move(request.on_round_));
  if (params.booster.type() == BoosterType::Boulevard) {
    return train_boulevard(std::move(run), std::move(model), std::move(reporter));
  }
  if (params.booster.type() == BoosterType::Ebm) {
    TrainResult result = ebm::train_ebm(std::move(run), std::move(model), std::move(reporter));
    result.model.set_objective(model::ModelObjective::trained_with(params.objective),
                               effective_max_delta_step(params));
    // The EBM trainer's model gets its objective and one weight per tree set here, after training,
    // as the continued path does.
    result.model.tree_weights.materialize(result.model.trees().size());
    return result;
  }
  return train_trees(std::move(run), std::move(model), std::move(reporter));
}

TrainResult Trainer::train() && {
  std::shared_ptr<const objective::Loss> loss = objective::training_loss(*params_, dtrain_->n_targets());
  // The request is moved into `run_request` inside the pool. `loss` is captured by reference and
  // copied into the call's parameter.
  TrainResult result = with_thread_pool(params_->nthread, [&] { return run_request(std::move(*this), loss); });
  // This runs after the pool returns. A structural failure comes back as a model-format error.
  validate::validate_trained_model(result.model);
  return result;
}

namespace {

// `process_type=update`: the continued model's trees are taken out and put
// back refreshed, round by round, each from the gradients at the margins of
// the trees refreshed before it; rounds count from 0.
TrainResult refresh_trees(Run run, model::BoostedModel model, RoundReporter reporter) {
  const config::TrainingParams& p = run.params;
  const data::DMatrix& dtrain = run.dtrain;
  const std::size_t n_rows = dtrain.n_rows();
  const std::size_t n_outputs = run.loss->n_outputs();
  data::check_indexable_rows(n_rows);
  // The old trees are moved out and the model is emptied with unit weights. The caches made next
  // then start from the model with no trees at all.
  std::vector<tree::RegTree> old = std::move(model.trees_mut());
  model.trees_mut().clear();
  model.tree_weights = model::TreeWeights::unit();
  MarginCaches caches = MarginCaches::make(model, dtrain, run.evals);
  EvalPlan plan = eval::eval_plan(run);
  std::size_t per_round = 0;
  // An overflowing tree count per round is reported as a failed allocation rather than wrapping.
  if (__builtin_mul_overflow(n_outputs, static_cast<std::size_t>(p.num_parallel_tree), &per_round)) {
    throw std::bad_array_new_length();
  }
  VELMARIND_CHECK(per_round > 0, "a round refreshes at least one tree");
  reporter.watch(std::move(plan), run.early_stopping_rounds, 0);
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_rows, n_outputs, &cells)) throw std::bad_array_new_length();
  std::vector<data::GradPair> gradients(cells);
  std::vector<data::GradPair> scratch;
  // The base scores are saved before any round scales the margins, as the shrinkage record
  // requires.
  const std::vector<float> initial_base_score = model.base_score;
  std::vector<double> shrink_factors;
  const refresh::RefreshRule rule = refresh::RefreshRule::from_params(p, effective_max_delta_step(p));
  for (std::size_t r = 0; r < run.num_boost_round; ++r) {
    if (run.shrink) {
      // Rounds count from 0 here, so round 0 has coefficient 1. With decreasing mode and rate 0.5,
      // round 2 gives 1 - 0.5/2 = 0.75. Scaling comes before the gradients so they see the shrunk
      // margins.
      const double factor = run.shrink->coefficient(r);
      caches.scale(factor);
      shrink_factors.push_back(factor);
    }
    // Gradients are computed once per round, so every tree refreshed in a round uses the same
    // gradients. Tree updates reach the gradients only from the next round on.
    run.loss->gradient_info_at(caches.train_margins, run.info, gradients, r);
    multi_output::reject_split_gradient(*run.loss, r, gradients);
    for (std::size_t k = 0; k < per_round; ++k) {
      // Trees of one output are contiguous. With 3 outputs and `num_parallel_tree` 2, k = 0..1
      // belong to output 0, 2..3 to output 1 and 4..5 to output 2.
      const std::size_t output = k / static_cast<std::size_t>(p.num_parallel_tree);
      const std::span<const data::GradPair> column = gather_output(gradients, n_outputs, output, scratch);
      // For example, 6 trees per round, r = 2 and k = 3 give old tree 15. Asking for more rounds
      // than the old model holds fails the check below.
      const std::size_t index = r * per_round + k;
      VELMARIND_CHECK(index < old.size(), "the continued model holds every refreshed tree");
      tree::RegTree tree = std::move(old[index]);
      refresh::apply_stats(tree, refresh::node_stats_batched(tree, dtrain, column, n_rows), rule);
      check_finite_tree(tree, index);
      // The refreshed tree goes into the caches at once, so evaluation and the next round's
      // gradients include it.
      caches.add_tree(tree, TreeTarget::of_output(output), nullptr);
      check_finite_margins(caches, TreeTarget::of_output(output), index);
      model.push_tree_weighted(std::move(tree), 1.0f);
    }
    // A true result from `finish_round` means early stopping fired, and the remaining rounds are
    // skipped.
    if (reporter.finish_round(r, caches.eval_margins)) break;
  }
  if (run.shrink) finish_shrinkage(model, std::move(shrink_factors), initial_base_score);
  return std::move(reporter).into_result(std::move(model));
}

}  // namespace

TrainResult train_trees(Run run, model::BoostedModel model, RoundReporter reporter) {
  const config::TrainingParams& p = run.params;
  // `process_type=update` refreshes the continued trees and grows no new ones.
  if (p.process_type) return refresh_trees(std::move(run), std::move(model), std::move(reporter));
  const data::DMatrix& dtrain = run.dtrain;
  const std::size_t n_rows = dtrain.n_rows();
  const std::size_t n_outputs = run.loss->n_outputs();
  data::check_indexable_rows(n_rows);
  const Prepared prepared = prepare(run);
  std::optional<tree::ReuseSet> reuse =
      tree::ReuseSet::from_params(dtrain.n_cols(), model.trees(), p.toad_penalty_feature, p.toad_penalty_threshold);
  MarginCaches caches = MarginCaches::make(model, dtrain, run.evals);
  EvalPlan plan = eval::eval_plan(run);
  const std::size_t per_output = static_cast<std::size_t>(p.num_parallel_tree);
  const bool vector_leaves = multi_output::grows_vector_leaves(p, n_outputs);
  // A vector-leaf tree serves every output, so a round has `num_parallel_tree` trees. Otherwise it
  // has one tree per output per parallel tree; for example, 3 outputs and 2 parallel trees give 6.
  std::size_t per_round = per_output;
  if (!vector_leaves && __builtin_mul_overflow(n_outputs, per_output, &per_round)) {
    throw std::bad_array_new_length();
  }
  VELMARIND_CHECK(per_round > 0, "a round grows at least one tree");
  // Integer division: for example, 30 existing trees at 3 per round give start 10. Round numbers,
  // seeds and shrink coefficients then continue from there.
  const std::size_t start = model.trees().size() / per_round;
  reporter.watch(std::move(plan), run.early_stopping_rounds, start);

  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_rows, n_outputs, &cells)) throw std::bad_array_new_length();
  std::vector<data::GradPair> gradients(cells);
  std::vector<data::GradPair> scratch;
  // Only a continued run seeds the approx cache from its existing margins; a fresh run bins it
  // during its first round.
  if (start > 0) seed_sampled_approx_cache(run, prepared, caches.train_margins, gradients, scratch);
  std::vector<std::uint32_t> all_rows(n_rows);
  std::iota(all_rows.begin(), all_rows.end(), std::uint32_t{0});
  std::shared_ptr<const std::vector<float>> feature_weights;
  // The feature weights are copied once into shared storage that every round's context points to.
  if (const auto& fw = dtrain.feature_weights()) feature_weights = std::make_shared<const std::vector<float>>(*fw);
  const LabelsView labels{run.labels, run.n_positive, run.groups};
  const bool one_subset = prepared.approx() != nullptr;
  std::vector<data::GradPair> structure;
  const std::vector<float> initial_base_score = model.base_score;
  std::vector<double> shrink_factors;

  for (std::size_t i = 0; i < run.num_boost_round; ++i) {
    const std::size_t r = start + i;
    if (run.shrink) {
      const double factor = run.shrink->coefficient(r);
      caches.scale(factor);
      shrink_factors.push_back(factor);
    }
    RoundStart round = round_gradients(run, model, r, caches.train_margins, gradients);
    rng::Rng& rng = round.rng;
    const bool dropped = round.drops.has_value();
    // The split-gradient check applies only to scalar trees; vector leaves take all outputs
    // together.
    if (!vector_leaves) multi_output::reject_split_gradient(*run.loss, r, gradients);
    // A DART round with drops gives its new trees a weight derived from `eta` and the dropped
    // trees; otherwise the weight is 1.
    const float weight = dropped ? dart::new_tree_weight(p.eta, round.drops->dropped) : 1.0f;
    const RowSubsets subsets = iteration_row_subsets(p, one_subset, labels, n_rows, rng);
    const std::vector<TreeSlot> slots =
        round_slots(run, prepared, subsets, all_rows, vector_leaves ? 1 : n_outputs, dropped);
    std::span<const data::GradPair> split_on = gradients;
    // Langevin noise is used only for scalar trees. Splits are found on the noisy copy, while the
    // noise-free `gradients` stay in the context as its last field.
    if (run.langevin && !vector_leaves) {
      run.langevin->structure_gradients(gradients, r, structure);
      split_on = structure;
    }
    const RoundContext ctx{
        run, prepared, split_on, n_outputs, feature_weights, &scratch, r, reuse ? &*reuse : nullptr, gradients};
    std::vector<tree::builder::GrownTree> grown =
        vector_leaves ? multi_output::grow_round(ctx, slots, r, rng) : grow_round(ctx, slots, rng);
    for (std::size_t k = 0; k < slots.size(); ++k) {
      const TreeSlot& slot = slots[k];
      const TreeTarget target = vector_leaves ? TreeTarget::all_outputs() : TreeTarget::of_output(slot.output);
      // The index is the tree's position before the push, and it is used to name the tree in
      // finiteness errors.
      const std::size_t index = model.trees().size();
      check_finite_tree(grown[k].tree, index);
      // In a dropped round the new trees are left out of the caches here; `finish_dart` updates
      // the margins after all trees are pushed.
      if (!dropped) {
        // Slots flagged `margins_from_rows` update the training margins from the grown leaves' row
        // lists instead of evaluating the tree.
        caches.add_tree(grown[k].tree, target, slot.margins_from_rows ? &grown[k].leaves : nullptr);
        check_finite_margins(caches, target, index);
      }
      model.push_tree_weighted(std::move(grown[k].tree), weight);
    }
    if (dropped) {
      // `finish_dart` adjusts the weights and margins of the dropped trees and the new ones
      // together. The check after it covers every output, naming the last tree.
      dart::finish_dart(model, *round.drops, caches, p.eta);
      check_finite_margins(caches, TreeTarget::all_outputs(), model.trees().size() - 1);
    }
    if (reporter.finish_round(r, caches.eval_margins)) break;
  }
  // The shrinkage record holds one factor per round actually run, so an early stop gives a shorter
  // list.
  if (run.shrink) finish_shrinkage(model, std::move(shrink_factors), initial_base_score);
  return std::move(reporter).into_result(std::move(model));
}

}  // namespace velmarind::training

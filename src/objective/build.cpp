/*
 * Builds the loss for a configured objective. `record_of` maps each built-in objective kind to its
 * loss class, taking parameters from the objective's settings and from a `LossContext`.
 * `build_loss` returns a custom objective's own loss, returns single-target losses as built, and
 * wraps the kinds that support it in a `MultiTarget` for several targets, rejecting the others.
 * `loss_context` derives the seeds, target count and max delta step from the training parameters,
 * and `training_loss` chains the two.
 */
#include "objective/build.h"

#include <algorithm>
#include <string>

#include "config/objective_params.h"
#include "error/error.h"
#include "error/invariant.h"
#include "objective/classification.h"
#include "objective/distributional.h"
#include "objective/location.h"
#include "objective/log_link.h"
#include "objective/multi_target.h"
#include "objective/multiclass.h"
#include "objective/ranking.h"
#include "objective/regression.h"
#include "objective/xendcg.h"
#include "objective/survival.h"

namespace velmarind::objective {

namespace {

using K = ObjectiveKind;

// The objectives that run over several targets inside a `MultiTarget`.
bool wraps_targets(ObjectiveKind kind) noexcept {
  // Exactly four kinds. `AbsoluteError` handles several targets itself and is not among them.
  return kind == K::SquaredError || kind == K::PseudoHuberError || kind == K::RegLogistic ||
         kind == K::BinaryLogistic;
}

// The logistic kinds share one class and differ only by `kind`; scale_pos_weight is narrowed to
// f32.
std::unique_ptr<const Loss> logistic(const Objective& objective, LogisticKind kind) {
  return std::make_unique<LogisticLoss>(narrow_f32(objective.reg_loss().scale_pos_weight), kind);
}

std::unique_ptr<const Loss> lambdamart(const Objective& objective, LambdaMartKind kind) {
  return std::make_unique<LambdaMart>(objective.lambda_rank().lambdarank_num_pair_per_sample, kind);
}

// One output per tree has no split direction; multi-output growth takes the
// configured one (random when unset) with the run's seed.
std::unique_ptr<const Loss> dist_loss(const DistSettings& dist, const LossContext& context) {
  // Without a split seed (one output per tree), the loss gets no direction and seed 0.
  std::uint8_t direction = NO_SPLIT_DIRECTION;
  std::uint64_t seed = 0;
  if (context.split_seed) {
    direction = static_cast<std::uint8_t>(dist.split_direction.value_or(DistSplitDirection::Random));
    seed = *context.split_seed;
  }
  return std::make_unique<DistLoss>(direction, seed, dist.family, dist.gradient);
}

// The loss record of a built-in objective.
std::unique_ptr<const Loss> record_of(const Objective& objective, const LossContext& context) {
  switch (objective.kind()) {
    case K::SquaredError: return std::make_unique<SquaredError>(narrow_f32(objective.reg_loss().scale_pos_weight));
    case K::SquaredLogError: return std::make_unique<SquaredLogError>();
    case K::PseudoHuberError: return std::make_unique<PseudoHuberLoss>(objective.pseudo_huber().huber_slope);
    case K::RegLogistic: return logistic(objective, LogisticKind::RegLogistic);
    case K::BinaryLogistic: return logistic(objective, LogisticKind::BinaryLogistic);
    case K::BinaryLogitraw: return logistic(objective, LogisticKind::BinaryLogitraw);
    case K::BinaryHinge: return std::make_unique<Hinge>();
    case K::MultiSoftmax:
    case K::MultiSoftprob:
      return std::make_unique<Softmax>(objective.multiclass().num_class, objective.kind() == K::MultiSoftprob);
    case K::RankPairwise: return lambdamart(objective, LambdaMartKind::Pairwise);
    case K::RankNdcg: return lambdamart(objective, LambdaMartKind::Ndcg);
    case K::RankMap: return lambdamart(objective, LambdaMartKind::Map);
    case K::RankXendcg: return std::make_unique<Xendcg>(context.seed);
    // Takes the target count itself, at least 1, which is why `build_loss` never wraps it.
    case K::AbsoluteError: return std::make_unique<AbsoluteError>(std::max<std::size_t>(context.n_targets, 1));
    case K::QuantileError: return std::make_unique<Quantile>(objective.quantiles().quantile_alpha);
    case K::ExpectileError: return std::make_unique<Expectile>(objective.expectiles().expectile_alpha);
    // Poisson is the only loss here that reads the context's max delta step.
    case K::CountPoisson: return std::make_unique<Poisson>(narrow_f32(context.max_delta_step));
    case K::RegGamma: return std::make_unique<Gamma>(narrow_f32(objective.reg_loss().scale_pos_weight));
    case K::RegTweedie: return std::make_unique<TweedieLoss>(objective.tweedie().tweedie_variance_power);
    case K::SurvivalCox: return std::make_unique<Cox>();
    case K::SurvivalAft:
      return std::make_unique<AftLoss>(narrow_f32(objective.aft().aft_loss_distribution_scale),
                                       objective.aft().aft_loss_distribution);
    case K::Dist: return dist_loss(objective.dist(), context);
    case K::Custom: break;  // holds its loss: `build_loss` returns it
  }
  // Reached only for `Custom`, which `build_loss` returns before calling this.
  invariant_failed(__FILE__, __LINE__, "no loss record for objective `" + objective.name() + "`");
}

}  // namespace

std::shared_ptr<const Loss> build_loss(const Objective& objective, const LossContext& context) {
  if (objective.is_custom()) return objective.custom_loss();
  std::unique_ptr<const Loss> loss = record_of(objective, context);
  // A single target, or `AbsoluteError` with any count, needs no wrapper.
  if (context.n_targets < 2 || objective.kind() == K::AbsoluteError) return loss;
  // E.g. a ranking objective with 3 targets throws "objective `…` supports one target per row, got
  // 3".
  if (!wraps_targets(objective.kind())) {
    throw invalid_data("labels", "objective `" + objective.name() + "` supports one target per row, got " +
                                     std::to_string(context.n_targets));
  }
  // The wrapper takes ownership of the per-target loss.
  return std::make_shared<MultiTarget>(std::move(loss), context.n_targets);
}

LossContext loss_context(const config::TrainingParams& params, std::size_t n_targets) {
  LossContext context;
  // Only multi-output tree growth sets the split seed, which later selects the distributional
  // split direction.
  if (params.multi_strategy == config::MultiStrategy::MultiOutputTree) {
    context.split_seed = params.seed;
  }
  context.n_targets = n_targets;
  // Unset gives 0.7 for `CountPoisson` and 0 otherwise; unbounded gives 0; a bound gives its
  // value.
  switch (params.max_delta_step.state()) {
    case config::MaxDeltaStep::State::Unset:
      context.max_delta_step = params.objective.kind() == K::CountPoisson ? 0.7 : 0.0;
      break;
    case config::MaxDeltaStep::State::Unbounded: context.max_delta_step = 0.0; break;
    case config::MaxDeltaStep::State::Bound: context.max_delta_step = params.max_delta_step.value(); break;
  }
  context.seed = params.seed;
  return context;
}

std::shared_ptr<const Loss> training_loss(const config::TrainingParams& params, std::size_t n_targets) {
  return build_loss(params.objective, loss_context(params, n_targets));
}

}  // namespace velmarind::objective

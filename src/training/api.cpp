/*
 * Implements the chainable Trainer setters, the one-call api::train wrapper, and the helpers that
 * set up a run's start: the max_delta_step in effect, the per-output intercepts, and the empty
 * model those intercepts seed. The setters only record borrowed pointers or moved-in values; the
 * work happens in a later train call.
 */
#include "training/api.h"

#include <cmath>
#include <string>

#include "error/error.h"
#include "model/objective.h"
#include "objective/build.h"

namespace velmarind::training {

Trainer::Trainer(const config::TrainingParams& params, const data::DMatrix& dtrain, std::size_t num_boost_round)
    : params_(&params), dtrain_(&dtrain), num_boost_round_(num_boost_round) {}

Trainer& Trainer::eval(const data::DMatrix& matrix, std::string name) & {
  evals_.push_back(EvalSet{&matrix, std::move(name)});
  return *this;
}

Trainer& Trainer::on_round(RoundCallback callback) & {
  on_round_ = nullptr;
  on_round_ = std::move(callback);
  return *this;
}

Trainer& Trainer::early_stopping_rounds(std::size_t rounds) & {
  early_stopping_rounds_ = rounds;
  return *this;
}

Trainer& Trainer::custom_metric(std::unique_ptr<metric::Metric> metric) & {
  custom_metric_ = std::move(metric);
  return *this;
}

Trainer& Trainer::init_model(const model::BoostedModel& model) & {
  init_model_ = &model;
  return *this;
}

namespace api {

model::BoostedModel train(const config::TrainingParams& params, const data::DMatrix& dtrain,
                          std::size_t num_boost_round) {
  // The request is a temporary, so the rvalue-qualified train can consume it. Only the model of
  // the result is returned; the history and best score are dropped.
  return Trainer(params, dtrain, num_boost_round).train().model;
}

}  // namespace api

double effective_max_delta_step(const config::TrainingParams& params) {
  // The bound comes from the loss context built for one output; it is not recomputed here.
  return objective::loss_context(params, 1).max_delta_step;
}

std::vector<float> initial_intercepts(const config::TrainingParams& params, const objective::Loss& loss,
                                      const data::MetaInfo& info, std::size_t n_outputs) {
  std::vector<float> scores;
  if (params.base_score) {
    loss.validate_base_score(*params.base_score);
    // A configured base score is one value copied to every output and then turned into margins in
    // place. For example, 0.5 with 3 outputs gives three entries of 0.5 before the conversion.
    scores.assign(n_outputs, static_cast<float>(*params.base_score));
    loss.probs_to_margins(scores);
  } else {
    scores = loss.base_margins_info(info);
    // The data estimate must already have one entry per output. A different count is a dimension
    // error; the estimate is never padded or cut.
    if (scores.size() != n_outputs) {
      throw VelmarindError::dimension_mismatch("objective base_margins length", n_outputs, scores.size());
    }
  }
  // Both sources are checked, and the message lists every intercept, not only the bad one.
  for (float v : scores) {
    if (!std::isfinite(v)) {
      throw invalid_data("labels",
                         "estimated intercept is not finite (" + model::debug_list(scores) + "); check the labels");
    }
  }
  return scores;
}

model::BoostedModel new_model(const config::TrainingParams& params, const objective::Loss& loss,
                              std::size_t n_targets, std::size_t n_features, std::vector<float> base_scores) {
  model::BoostedModel m;
  m.set_objective(model::ModelObjective::trained_with(params.objective), effective_max_delta_step(params));
  m.base_score = std::move(base_scores);
  const objective::ObjectiveKind kind = params.objective.kind();
  const bool multiclass =
      kind == objective::ObjectiveKind::MultiSoftmax || kind == objective::ObjectiveKind::MultiSoftprob;
  // Only the two multiclass softmax kinds carry a class count; every other objective stores 0.
  m.num_class = multiclass ? static_cast<std::size_t>(params.objective.parts().num_class) : 0;
  m.n_outputs = loss.n_outputs();
  m.n_targets = n_targets;
  m.n_features = n_features;
  m.num_parallel_tree = static_cast<std::size_t>(params.num_parallel_tree);
  return m;
}

}  // namespace velmarind::training

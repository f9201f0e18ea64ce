// The training entry: one request (`Trainer`) turned into a trained model
// with its evaluation history (`TrainResult`). Every training of the
// library goes through `Trainer::train`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/meta.h"
#include "metric/metric.h"
#include "model/boosted_model.h"
#include "objective/loss.h"
#include "parallel/thread_pool.h"
#include "training/eval.h"
#include "training/sglb.h"

namespace velmarind::training {

// Runs `job` inside a new pool of `nthread` threads when set (a pool that
// cannot be built is an invalid-parameter error on "nthread"), else on the
// calling thread, inside whatever pool it belongs to. The pool is released
// when the job ends.
template <class F>
auto with_thread_pool(std::optional<std::uint64_t> nthread, F&& job) -> std::invoke_result_t<F&> {
  if (!nthread) return job();
  const std::unique_ptr<parallel::ThreadPool> pool =
      parallel::ThreadPool::with_threads(static_cast<std::size_t>(*nthread));
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    pool->install(job);
  } else {
    return pool->install(job);
  }
}

struct TrainResult {
  // `best_iteration` is set when early stopping recorded a best round.
  model::BoostedModel model;
  std::optional<double> best_score;
  EvalHistory history;
};

// One training request. The parameters, the matrices and the model to
// continue are borrowed and must outlive `train`.
class Trainer {
 public:
  // `num_boost_round` new rounds on `dtrain` with `params` (a custom
  // objective travels in the parameters as the custom objective kind).
  Trainer(const config::TrainingParams& params, const data::DMatrix& dtrain, std::size_t num_boost_round);
  // The request only borrows: temporaries would dangle.
  Trainer(config::TrainingParams&&, const data::DMatrix&, std::size_t) = delete;
  Trainer(const config::TrainingParams&, data::DMatrix&&, std::size_t) = delete;

  // The setters return the request, as an rvalue when called on one, so
  // that a request can be written as one expression ending in `train()`.
  //
  // Appends an evaluation set; sets keep the order they were added in.
  Trainer& eval(const data::DMatrix& matrix, std::string name) &;
  Trainer&& eval(const data::DMatrix& matrix, std::string name) && {
    return std::move(eval(matrix, std::move(name)));
  }
  Trainer& eval(data::DMatrix&&, std::string) = delete;
  // Stores the per-round callback, releasing an earlier one.
  Trainer& on_round(RoundCallback callback) &;
  Trainer&& on_round(RoundCallback callback) && { return std::move(on_round(std::move(callback))); }
  // Stops after `rounds` rounds without improvement of the last metric on
  // the last evaluation set (0: never).
  Trainer& early_stopping_rounds(std::size_t rounds) &;
  Trainer&& early_stopping_rounds(std::size_t rounds) && { return std::move(early_stopping_rounds(rounds)); }
  // A metric of the caller's, evaluated after the configured ones.
  Trainer& custom_metric(std::unique_ptr<metric::Metric> metric) &;
  Trainer&& custom_metric(std::unique_ptr<metric::Metric> metric) && {
    return std::move(custom_metric(std::move(metric)));
  }
  // Continues `model`: its iterations are kept and up to
  // `num_boost_round` are added.
  Trainer& init_model(const model::BoostedModel& model) &;
  Trainer&& init_model(const model::BoostedModel& model) && { return std::move(init_model(model)); }
  Trainer& init_model(model::BoostedModel&&) = delete;

  // Runs the request; it is consumed. Throws the first `VelmarindError`.
  TrainResult train() &&;

 private:
  friend TrainResult run_request(Trainer&& request, std::shared_ptr<const objective::Loss> loss);

  std::vector<EvalSet> evals_;
  const config::TrainingParams* params_;
  const data::DMatrix* dtrain_;
  std::size_t num_boost_round_;
  std::size_t early_stopping_rounds_ = 0;
  std::unique_ptr<metric::Metric> custom_metric_;
  const model::BoostedModel* init_model_ = nullptr;
  RoundCallback on_round_;
};

// The per-run view handed to the booster loops.
struct Run {
  const config::TrainingParams& params;
  const data::DMatrix& dtrain;
  data::MetaInfo info;
  std::shared_ptr<const objective::Loss> loss;
  // The training labels (empty when the matrix has none).
  std::span<const float> labels;
  // Labels exactly 1.0; counted only under class-balanced bagging.
  std::size_t n_positive = 0;
  const data::GroupInfo* groups = nullptr;
  std::span<const EvalSet> evals;
  std::size_t early_stopping_rounds = 0;
  // Taken out by `eval::eval_plan`.
  std::unique_ptr<metric::Metric> custom_metric;
  std::size_t num_boost_round = 0;
  // The configured (or derived) model shrinkage.
  std::optional<ShrinkSchedule> shrink;
  // The SGLB settings, when on.
  std::optional<Langevin> langevin;
};

namespace api {

// Trains `num_boost_round` rounds with no evaluation sets, no early
// stopping and no callback; returns the model alone.
model::BoostedModel train(const config::TrainingParams& params, const data::DMatrix& dtrain,
                          std::size_t num_boost_round);

}  // namespace api

// The intercept of every output: the configured `base_score` (checked by
// the loss, turned into margins), else the loss's estimate from the data.
std::vector<float> initial_intercepts(const config::TrainingParams& params, const objective::Loss& loss,
                                      const data::MetaInfo& info, std::size_t n_outputs);

// The empty model of a run over `n_features` columns and `n_targets` label
// columns with the given intercepts.
model::BoostedModel new_model(const config::TrainingParams& params, const objective::Loss& loss,
                              std::size_t n_targets, std::size_t n_features, std::vector<float> base_scores);

// The `max_delta_step` a run applies: 0.7 for "count:poisson" when unset,
// else the bound, 0 meaning none.
double effective_max_delta_step(const config::TrainingParams& params);

}  // namespace velmarind::training

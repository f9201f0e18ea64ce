/*
 * Implements the Python train entry. It converts a single request object, builds the shared run
 * control and the set of Python callables, and, when an objective callable is given, swaps a
 * custom loss into a copy of the params. It then runs a Trainer through interruptible. Job
 * collects pointers into the request and into the optional custom params, both on train_function's
 * stack until interruptible returns. The lambdas handed to the library capture RunControl and
 * Callables by shared_ptr. A Release guard clears the failure slot and the callables on the
 * calling thread however the call ends.
 */
#include "train.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "booster.h"
#include "convert.h"
#include "error/error.h"
#include "metric/metric.h"
#include "module_entries.h"
#include "objective/custom.h"
#include "run_control.h"
#include "train_bridges.h"
#include "train_request.h"
#include "training/api.h"
#include "training_thread.h"

namespace velmarind::bindings::train {

namespace {

// Everything the training job reads; lives on the calling thread's stack
// for the whole run.
struct Job {
  const config::TrainingParams* params;
  const data::DMatrix* dtrain;
  std::size_t num_boost_round;
  const std::vector<EvalSet>* evals;
  // Empty means no early stopping; a zero value has already been refused in train_function.
  std::optional<std::size_t> early_stopping_rounds;
  const model::BoostedModel* init_model;
  // Null when the request asked for no custom metric.
  const MetricRequest* custom_metric;
  std::shared_ptr<RunControl> run;
  std::shared_ptr<const Callables> callables;
};

// Configures the Trainer: round hook, evaluation sets in request order, early stopping, initial
// model, then custom metric. It then consumes the trainer with train. Each library callback copies
// the shared_ptrs, so run control and callables outlive the borrowed Job.
training::TrainResult run_hooked(const Job& job) {
  training::Trainer trainer(*job.params, *job.dtrain, job.num_boost_round);
  {
    auto run = job.run;
    auto callables = job.callables;
    // The bridge answers true to stop, which maps to Stop. on_round may be null, which round_hook
    // treats as having no Python callback.
    trainer.on_round([run, callables](const training::RoundEval& eval) {
      return round_hook(*run, callables->on_round.get(), eval) ? training::RoundControl::Stop
                                                               : training::RoundControl::Continue;
    });
  }
  for (const EvalSet& set : *job.evals) trainer.eval(*set.matrix, set.name);
  if (job.early_stopping_rounds) trainer.early_stopping_rounds(*job.early_stopping_rounds);
  if (job.init_model) trainer.init_model(*job.init_model);
  if (job.custom_metric) {
    auto run = job.run;
    auto callables = job.callables;
    // Read once from dtrain and captured by value, so the metric bridge can shape the labels array
    // the same way on every call.
    const std::size_t label_columns = job.dtrain->n_targets();
    const MetricRequest& request = *job.custom_metric;
    trainer.custom_metric(std::make_unique<metric::CustomMetric>(
        request.name,
        [run, callables, label_columns](std::span<const float> preds, std::span<const float> labels,
                                        metric::Weights weights) {
          return custom_metric(*run, *callables, label_columns, preds, labels, weights);
        },
        request.maximize));
  }
  // train is called on an rvalue, so the trainer is moved from and not used again.
  return std::move(trainer).train();
}

// A float (the value) or None (no value).
PyObject* new_float_or_none(std::optional<double> value) {
  if (!value) Py_RETURN_NONE;
  return PyFloat_FromDouble(*value);
}

PyObject* train_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("train", args, kwargs, {"request"}, 1);
    TrainRequest request = convert_argument("request", [&] { return to_request(a[0]); });
    // Zero patience is refused before anything is set up; an absent value just means no early
    // stopping.
    if (request.early_stopping_rounds && *request.early_stopping_rounds == 0) {
      throw invalid_parameter("early_stopping_rounds", "must be greater than zero");
    }

    auto run = std::make_shared<RunControl>();
    // The metric function joins the other callables, so every Python object the bridges call sits
    // in one shared Callables. The request's own Refs are then cleared.
    if (request.custom_metric) request.callables.metric = std::move(request.custom_metric->function);
    auto callables = std::make_shared<Callables>(request.callables);
    request.callables.clear();

    // Python objects leave with the calling thread, attached, whatever
    // happens below.
    struct Release {
      RunControl& run;
      Callables& callables;
      ~Release() {
        Ref dropped = run.failure.take();
        callables.clear();
      }
    } release{*run, *callables};

    std::optional<config::TrainingParams> custom_params;
    if (callables->obj) {
      // Outputs default to dtrain's target count. A request without outputs on a three-target
      // matrix gives a three-output loss and three-column predictions in the bridge.
      const std::size_t outputs = request.outputs ? saturating_size(*request.outputs) : request.dtrain->n_targets();
      objective::CustomLoss::Parts parts;
      parts.name = "custom";
      parts.default_metric = metric::EvalMetric::plain(metric::MetricKind::Rmse);
      parts.n_outputs = outputs;
      // base_score, when set, becomes the loss's base value; otherwise the base value is 0.
      parts.base_value = request.params->base_score ? static_cast<float>(*request.params->base_score) : 0.0f;
      parts.gradient = [run, callables, outputs](std::span<const float> predictions, std::span<const float>,
                                                 objective::Weights, std::span<data::GradPair> out) {
        custom_objective(*run, *callables, outputs, predictions, out);
      };
      // The custom objective goes on a copy of the params, so the caller's Params object keeps its
      // own objective.
      custom_params.emplace(*request.params);
      custom_params->objective =
          objective::Objective::custom(std::make_shared<const objective::CustomLoss>(std::move(parts)));
    }

    // Every pointer in Job refers to request or custom_params, both on this frame, which outlives
    // the interruptible call.
    Job job{custom_params ? &*custom_params : request.params,
            request.dtrain,
            saturating_size(request.num_boost_round),
            &request.evals,
            request.early_stopping_rounds
                ? std::optional<std::size_t>(saturating_size(*request.early_stopping_rounds))
                : std::nullopt,
            request.init_model.get(),
            request.custom_metric ? &*request.custom_metric : nullptr,
            run,
            callables};

    // raise_failures inspects the failure slot and the report before outcome.value is dereferenced
    // below.
    auto outcome = interruptible<training::TrainResult>(run, [&](const Commit&) { return run_hooked(job); });
    raise_failures(*run, outcome.report);

    training::TrainResult& result = *outcome.value;
    // best_score is copied out before result.model is moved into the booster.
    const std::optional<double> best_score = result.best_score;
    Ref model = booster::wrap(std::move(result.model));
    Ref score = Ref::steal(new_float_or_none(best_score));
    return PyTuple_Pack(2, model.get(), score.get());
  });
}

// The cast through void(*)() lets the three-argument function sit in the PyCFunction slot.
// METH_KEYWORDS makes Python pass kwargs as the third argument.
PyMethodDef train_def = {
    "train", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(train_function)),
    METH_VARARGS | METH_KEYWORDS,
    "train(request)\n--\n\nTrains a model; returns it with the best score (with early stopping).\n"
    "The evaluation history reaches Python through `on_round`."};

}  // namespace

Ref make_function(PyObject* module) { return module_function(&train_def, module); }

}  // namespace velmarind::bindings::train

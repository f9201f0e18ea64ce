#include "train.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "booster.h"
#include "convert.h"
#include "dmatrix.h"
#include "error/error.h"
#include "error/invariant.h"
#include "errors.h"
#include "metric/metric.h"
#include "module_entries.h"
#include "numpy.h"
#include "objective/custom.h"
#include "params.h"
#include "parallel/generations.h"
#include "pool.h"
#include "training/api.h"

namespace velmarind::bindings::train {

// ---------------------------------------------------------------------------
// Failure slot, parker, commit

void Failure::record(Ref exception) {
  if (!exception) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!exception_) exception_ = std::move(exception);
  // A later failure is released by the caller's reference, after the lock.
}

void Failure::record_current() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal_or_null(type), v = Ref::steal_or_null(value), b = Ref::steal_or_null(tb);
  if (v && b) PyException_SetTraceback(v.get(), b.get());
  record(std::move(v));
}

bool Failure::failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<bool>(exception_);
}

Ref Failure::take() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(exception_, Ref());
}

void Parker::park_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return token_; });
  token_ = false;
}

void Parker::unpark() {
  std::lock_guard<std::mutex> lock(mu_);
  token_ = true;
  cv_.notify_all();
}

bool Commit::abandon() const {
  if (!gated_) return run_->must_stop();
  GateState& gate = run_->gate;
  std::unique_lock<std::mutex> lock(gate.mu);
  if (gate.state == GateState::kIdle) {
    gate.state = GateState::kWanted;
    run_->caller.unpark();
  }
  gate.cv.wait(lock, [&] { return gate.state == GateState::kCommit || gate.state == GateState::kAbort; });
  return gate.state == GateState::kAbort;
}

// ---------------------------------------------------------------------------
// The interruptible run

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

// Runs pending signal handlers and answers a wanted verdict. Returns whether
// a verdict has been answered (after which the gate is no longer looked at).
bool poll_caller(RunControl& run) {
  if (PyErr_CheckSignals() < 0) {
    run.cancelled.store(true, std::memory_order_release);
    run.failure.record_current();
  }
  GateState& gate = run.gate;
  std::lock_guard<std::mutex> lock(gate.mu);
  switch (gate.state) {
    case GateState::kIdle: return false;
    case GateState::kWanted: {
      const bool abort = run.cancelled.load(std::memory_order_acquire) || run.failure.failed();
      gate.state = abort ? GateState::kAbort : GateState::kCommit;
      gate.cv.notify_all();
      return true;
    }
    default: return true;
  }
}

}  // namespace

RunReport run_interruptible(const std::shared_ptr<RunControl>& run,
                            const std::function<void(const Commit&)>& job) {
  RunReport report;
  if (pool::calling_thread_is_worker()) {
    // A training started from inside a callback: run here, on this worker.
    ReleaseGil released;
    try {
      job(Commit::inline_check(run));
    } catch (...) {
      report.error = std::current_exception();
    }
    return report;
  }

  std::atomic<bool> done{false};
  std::thread trainer([&] {
    parallel::ThreadPool* pool = nullptr;
    try {
      pool = &pool::current();
    } catch (...) {
      report.started = false;
      report.error = std::current_exception();
    }
    if (pool) {
      const Commit commit = Commit::gate(run);
      auto task = [&] { job(commit); };
      try {
        pool->install(task);
      } catch (...) {
        report.error = std::current_exception();
      }
    }
    done.store(true, std::memory_order_release);
    run->caller.unpark();
  });

  bool answered = false;
  while (!done.load(std::memory_order_acquire)) {
    {
      ReleaseGil released;
      run->caller.park_for(kPollInterval);
    }
    if (done.load(std::memory_order_acquire)) break;
    if (!answered) answered = poll_caller(*run);
  }
  {
    ReleaseGil released;
    trainer.join();
  }
  return report;
}

namespace {

// Whether a failure of the training side is an internal one (anything but
// a library error, an allocation failure or the pool table running out).
bool is_panic(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const VelmarindError&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const parallel::ForkLimitError&) {
    return false;
  } catch (...) {
    return true;
  }
}

[[noreturn]] void raise_exception(const Ref& exception) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception.get()));
  Py_INCREF(type);
  PyErr_Restore(type, Ref(exception).release(), PyException_GetTraceback(exception.get()));
  throw PythonError{};
}

}  // namespace

void raise_failures(RunControl& run, const RunReport& report) {
  Ref recorded = run.failure.take();
  if (report.error && report.started && is_panic(report.error)) {
    errors::set_panic("the training thread panicked");
    throw PythonError{};
  }
  if (!report.started) std::rethrow_exception(report.error);
  if (recorded) raise_exception(recorded);
  if (report.error) std::rethrow_exception(report.error);
}

Ref rows_array(std::span<const float> values, std::size_t columns) {
  if (columns <= 1) return numpy::to_numpy(std::vector<float>(values.begin(), values.end()), {values.size()});
  const std::size_t rows = values.size() / columns;
  std::vector<float> copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rows * columns));
  return numpy::to_numpy(std::move(copy), {rows, columns});
}

// ---------------------------------------------------------------------------
// Bridges

namespace {

// The Python callables of one run, borrowed by the bridges while attached
// to the interpreter and released by the calling thread after the run.
struct Callables {
  Ref on_round;
  Ref obj;
  Ref metric;

  void clear() noexcept {
    on_round = Ref();
    obj = Ref();
    metric = Ref();
  }
};

// Records what a bridge's Python work threw: the Python exception set, or a
// C++ failure translated into one. Interpreter attached.
void record_caught(RunControl& run) noexcept {
  translate_current_exception();
  try {
    run.failure.record_current();
  } catch (...) {
    PyErr_Clear();
  }
}

// A float (the value) or None (no value).
PyObject* new_float_or_none(std::optional<double> value) {
  if (!value) Py_RETURN_NONE;
  return PyFloat_FromDouble(*value);
}

// The round's scores as (evaluation set, metric, value) tuples.
Ref scores_list(const training::RoundEval& eval) {
  Ref list = Ref::steal(PyList_New(0));
  if (!eval.history) return list;
  const training::EvalHistory& history = *eval.history;
  std::size_t i = 0;
  for (const std::string& set : history.eval_names) {
    for (const std::string& metric : history.metric_names) {
      if (i >= eval.scores.size()) return list;
      Ref set_name = from_utf8(set);
      Ref metric_name = from_utf8(metric);
      Ref item = Ref::steal(Py_BuildValue("(OOd)", set_name.get(), metric_name.get(), eval.scores[i]));
      if (PyList_Append(list.get(), item.get()) < 0) throw PythonError{};
      ++i;
    }
  }
  return list;
}

}  // namespace

bool round_hook(RunControl& run, PyObject* on_round, const training::RoundEval& eval) noexcept {
  if (run.cancelled.load(std::memory_order_acquire)) return true;
  if (run.failure.failed()) return true;
  if (!on_round) return false;
  {
    AcquireGil attached;
    try {
      Ref iteration = Ref::steal(PyLong_FromSize_t(static_cast<std::size_t>(eval.iteration)));
      Ref scores = scores_list(eval);
      Ref result = Ref::steal(
          PyObject_CallFunctionObjArgs(on_round, iteration.get(), scores.get(), nullptr));
      const int truth = PyObject_IsTrue(result.get());
      if (truth < 0) throw PythonError{};
      if (truth) return true;
    } catch (...) {
      record_caught(run);
      return true;
    }
  }
  return run.must_stop();
}

namespace {

void fill_zero(std::span<objective::GradPair> out) noexcept {
  std::fill(out.begin(), out.end(), objective::GradPair{});
}

void custom_objective(RunControl& run, const Callables& py, std::size_t outputs,
                      std::span<const float> predictions, std::span<objective::GradPair> out) noexcept {
  fill_zero(out);
  if (run.failure.failed() || !py.obj) return;
  AcquireGil attached;
  try {
    Ref array = rows_array(predictions, outputs);
    Ref result = Ref::steal(PyObject_CallFunctionObjArgs(py.obj.get(), array.get(), nullptr));
    expect_tuple(result.get(), 2);
    auto grad_view = numpy::extract<float, 1>(PyTuple_GetItem(result.get(), 0));
    auto hess_view = numpy::extract<float, 1>(PyTuple_GetItem(result.get(), 1));
    const std::span<const float> grad = numpy::row_major(grad_view, "grad");
    const std::span<const float> hess = numpy::row_major(hess_view, "hess");
    if (grad.size() != out.size() || hess.size() != out.size()) {
      errors::refuse("the custom objective returned " + std::to_string(grad.size()) + " gradients and " +
                     std::to_string(hess.size()) + " hessians for " + std::to_string(out.size()) +
                     " predictions");
    }
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = objective::GradPair{grad[i], hess[i]};
  } catch (...) {
    fill_zero(out);
    record_caught(run);
  }
}

double custom_metric(RunControl& run, const Callables& py, std::size_t label_columns,
                     std::span<const float> predictions, std::span<const float> labels,
                     metric::Weights weights) noexcept {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (run.failure.failed() || !py.metric) return kNaN;
  AcquireGil attached;
  try {
    const std::size_t c = std::max<std::size_t>(label_columns, 1);
    const std::size_t rows = labels.size() / c;
    const std::size_t prediction_columns = predictions.size() / (rows == 0 ? 1 : rows);
    Ref preds = rows_array(predictions, prediction_columns);
    Ref labs = rows_array(labels, c);
    Ref w = weights ? rows_array(*weights, 1) : Ref::borrow(Py_None);
    Ref result =
        Ref::steal(PyObject_CallFunctionObjArgs(py.metric.get(), preds.get(), labs.get(), w.get(), nullptr));
    const double value = PyFloat_AsDouble(result.get());
    if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
    return value;
  } catch (...) {
    record_caught(run);
    return kNaN;
  }
}

// ---------------------------------------------------------------------------
// The request mapping

bool to_bool(PyObject* obj) {
  if (!PyBool_Check(obj)) raise_cannot_convert(obj, "PyBool");
  return obj == Py_True;
}

struct EvalSet {
  Ref object;  // keeps the matrix alive
  const data::DMatrix* matrix;
  std::string name;
};

std::vector<EvalSet> to_evals(PyObject* obj) {
  if (PyUnicode_Check(obj)) raise_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) raise_cannot_convert(obj, "Sequence");
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) throw PythonError{};
  std::vector<EvalSet> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(obj, i));
    expect_tuple(item.get(), 2);
    PyObject* matrix = PyTuple_GetItem(item.get(), 0);
    const data::DMatrix& m = dmatrix::from_argument(matrix);
    std::string name = to_utf8(PyTuple_GetItem(item.get(), 1));
    out.push_back(EvalSet{Ref::borrow(matrix), &m, std::move(name)});
  }
  return out;
}

struct MetricRequest {
  Ref function;
  std::string name;
  bool maximize = false;
};

MetricRequest to_metric_request(PyObject* obj) {
  MetricRequest r;
  r.function = required_item(obj, "function");
  Ref name = required_item(obj, "name");
  r.name = convert_field("MetricRequest", "name", [&] { return to_utf8(name.get()); });
  Ref maximize = required_item(obj, "maximize");
  r.maximize = convert_field("MetricRequest", "maximize", [&] { return to_bool(maximize.get()); });
  return r;
}

struct TrainRequest {
  Ref params_object;
  const config::TrainingParams* params = nullptr;
  Ref dtrain_object;
  const data::DMatrix* dtrain = nullptr;
  std::uint64_t num_boost_round = 0;
  std::vector<EvalSet> evals;
  std::optional<std::uint64_t> early_stopping_rounds;
  Ref init_model_object;
  booster::ModelHandle init_model;
  std::optional<std::uint64_t> outputs;
  std::optional<MetricRequest> custom_metric;
  Callables callables;
};

TrainRequest to_request(PyObject* obj) {
  constexpr const char* kType = "TrainRequest";
  TrainRequest r;
  {
    Ref value = required_item(obj, "params");
    r.params = convert_field(kType, "params", [&] {
      const config::TrainingParams* p = params::from_object(value.get());
      if (!p) raise_cannot_convert(value.get(), "Params");
      return p;
    });
    r.params_object = std::move(value);
  }
  {
    Ref value = required_item(obj, "dtrain");
    r.dtrain = convert_field(kType, "dtrain", [&] { return &dmatrix::from_argument(value.get()); });
    r.dtrain_object = std::move(value);
  }
  {
    Ref value = required_item(obj, "num_boost_round");
    r.num_boost_round = convert_field(kType, "num_boost_round", [&] { return to_u64(value.get()); });
  }
  if (Ref value = optional_item(obj, "evals", false)) {
    r.evals = convert_field(kType, "evals", [&] { return to_evals(value.get()); });
  }
  if (Ref value = optional_item(obj, "early_stopping_rounds")) {
    r.early_stopping_rounds = convert_field(kType, "early_stopping_rounds", [&] { return to_u64(value.get()); });
  }
  if (Ref value = optional_item(obj, "init_model")) {
    r.init_model = convert_field(kType, "init_model", [&] {
      const booster::ModelHandle* m = booster::from_object(value.get());
      if (!m) raise_cannot_convert(value.get(), "Booster");
      return *m;
    });
    r.init_model_object = std::move(value);
  }
  r.callables.obj = optional_item(obj, "obj");
  if (Ref value = optional_item(obj, "outputs")) {
    r.outputs = convert_field(kType, "outputs", [&] { return to_u64(value.get()); });
  }
  if (Ref value = optional_item(obj, "custom_metric")) {
    r.custom_metric = convert_field(kType, "custom_metric", [&] { return to_metric_request(value.get()); });
  }
  r.callables.on_round = optional_item(obj, "on_round");
  return r;
}

// ---------------------------------------------------------------------------
// `train`

// Everything the training job reads; lives on the calling thread's stack
// for the whole run.
struct Job {
  const config::TrainingParams* params;
  const data::DMatrix* dtrain;
  std::size_t num_boost_round;
  const std::vector<EvalSet>* evals;
  std::optional<std::size_t> early_stopping_rounds;
  const model::BoostedModel* init_model;
  const MetricRequest* custom_metric;
  std::shared_ptr<RunControl> run;
  std::shared_ptr<const Callables> callables;
};

training::TrainResult run_hooked(const Job& job) {
  training::Trainer trainer(*job.params, *job.dtrain, job.num_boost_round);
  {
    auto run = job.run;
    auto callables = job.callables;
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
  return std::move(trainer).train();
}

PyObject* train_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("train", args, kwargs, {"request"}, 1);
    TrainRequest request = convert_argument("request", [&] { return to_request(a[0]); });
    if (request.early_stopping_rounds && *request.early_stopping_rounds == 0) {
      throw invalid_parameter("early_stopping_rounds", "must be greater than zero");
    }

    auto run = std::make_shared<RunControl>();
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
      const std::size_t outputs =
          request.outputs ? saturating_size(*request.outputs) : request.dtrain->n_targets();
      objective::CustomLoss::Parts parts;
      parts.name = "custom";
      parts.default_metric = metric::EvalMetric::plain(metric::MetricKind::Rmse);
      parts.n_outputs = outputs;
      parts.base_value =
          request.params->base_score ? static_cast<float>(*request.params->base_score) : 0.0f;
      parts.gradient = [run, callables, outputs](std::span<const float> predictions, std::span<const float>,
                                                 objective::Weights, std::span<objective::GradPair> out) {
        custom_objective(*run, *callables, outputs, predictions, out);
      };
      custom_params.emplace(*request.params);
      custom_params->objective =
          objective::Objective::custom(std::make_shared<const objective::CustomLoss>(std::move(parts)));
    }

    Job job{custom_params ? &*custom_params : request.params,
            request.dtrain,
            saturating_size(request.num_boost_round),
            &request.evals,
            request.early_stopping_rounds ? std::optional<std::size_t>(saturating_size(*request.early_stopping_rounds))
                                          : std::nullopt,
            request.init_model.get(),
            request.custom_metric ? &*request.custom_metric : nullptr,
            run,
            callables};

    auto outcome =
        interruptible<training::TrainResult>(run, [&](const Commit&) { return run_hooked(job); });
    raise_failures(*run, outcome.report);

    training::TrainResult& result = *outcome.value;
    const std::optional<double> best_score = result.best_score;
    Ref model = booster::wrap(std::move(result.model));
    Ref score = Ref::steal(new_float_or_none(best_score));
    return PyTuple_Pack(2, model.get(), score.get());
  });
}

PyMethodDef train_def = {
    "train", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(train_function)),
    METH_VARARGS | METH_KEYWORDS,
    "train(request)\n--\n\nTrains a model; returns it with the best score (with early stopping).\n"
    "The evaluation history reaches Python through `on_round`."};

}  // namespace

Ref make_function(PyObject* module) { return module_function(&train_def, module); }

}  // namespace velmarind::bindings::train

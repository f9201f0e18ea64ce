/*
 * Implements the three bridges the library calls during a training run, plus rows_array, which
 * copies flat float spans into NumPy arrays for them. Each bridge first checks the run's failure
 * slot, then takes an interpreter_exit::Attachment; if it cannot attach, the run is cancelled and
 * Python is not called. The Python work sits in a try: ForcedUnwind is rethrown untouched, and
 * anything else goes to record_caught, which stores it in run.failure. Once a failure is recorded,
 * later calls return early: round_hook stops, the objective leaves zeros and the metric gives NaN.
 */
#include "train_bridges.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "errors.h"
#include "interpreter_exit.h"
#include "numpy.h"

namespace velmarind::bindings::train {

namespace {

// Records what a bridge's Python work threw: the Python exception set, or a
// C++ failure translated into one. Interpreter attached.
void record_caught(RunControl& run) noexcept {
  // Turns a pending C++ exception into a set Python error. If storing it in the slot throws, the
  // error is cleared so none stays set on this thread.
  translate_current_exception();
  try {
    run.failure.record_current();
  } catch (...) {
    PyErr_Clear();
  }
}

// The round's scores as (evaluation set, metric, value) tuples.
Ref scores_list(const training::RoundEval& eval) {
  Ref list = Ref::steal(PyList_New(0));
  // No history gives an empty list. Otherwise scores are laid out set-major: with sets [train,
  // valid] and metrics [rmse, mae], index 2 is (valid, rmse).
  if (!eval.history) return list;
  const training::EvalHistory& history = *eval.history;
  std::size_t i = 0;
  for (const std::string& set : history.eval_names) {
    for (const std::string& metric : history.metric_names) {
      // Returns what it has built when there are fewer scores than set and metric pairs, so a
      // short scores vector is never read out of range.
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

// The interpreter is exiting and no longer takes calls: the run stops
// (its caller is a daemon thread that finalisation is about to end).
bool stop_for_exit(RunControl& run) noexcept {
  // Cancelling makes round_hook and later bridge calls return early. It always returns true, so
  // round_hook can return its result directly.
  run.cancel.cancel();
  return true;
}

}  // namespace

bool round_hook(RunControl& run, PyObject* on_round, const training::RoundEval& eval) {
  // Cancellation and a recorded failure stop the run without attaching, so a failed run makes no
  // more Python calls.
  if (run.cancelled()) return true;
  if (run.failure.failed()) return true;
  if (!on_round) return false;
  {
    interpreter_exit::Attachment attached;
    if (!attached) return stop_for_exit(run);
    try {
      Ref iteration = Ref::steal(PyLong_FromSize_t(static_cast<std::size_t>(eval.iteration)));
      Ref scores = scores_list(eval);
      Ref result = Ref::steal(PyObject_CallFunctionObjArgs(on_round, iteration.get(), scores.get(), nullptr));
      const int truth = PyObject_IsTrue(result.get());
      if (truth < 0) throw PythonError{};
      if (truth) return true;
    } catch (const ForcedUnwind&) {
      throw;
    } catch (...) {
      record_caught(run);
      return true;
    }
  }
  // After a falsy answer and outside the attached block, must_stop gives the final answer.
  return run.must_stop();
}

namespace {

void fill_zero(std::span<data::GradPair> out) noexcept { std::fill(out.begin(), out.end(), data::GradPair{}); }

}  // namespace

void custom_objective(RunControl& run, const Callables& py, std::size_t outputs, std::span<const float> predictions,
                      std::span<data::GradPair> out) {
  // Zeroing first means each early return hands the trainer all-zero gradient pairs.
  fill_zero(out);
  if (run.failure.failed() || !py.obj) return;
  interpreter_exit::Attachment attached;
  if (!attached) {
    stop_for_exit(run);
    return;
  }
  try {
    // Predictions go to Python as (rows, outputs), or as a flat array when there is one output.
    Ref array = rows_array(predictions, outputs);
    Ref result = Ref::steal(PyObject_CallFunctionObjArgs(py.obj.get(), array.get(), nullptr));
    expect_tuple(result.get(), 2);
    // Any shape: the values are read in C order and counted, so the
    // (rows, outputs) shape of the predictions comes back as it is.
    auto returned = [&](Py_ssize_t i, const char* name) {
      return convert_argument(
          name, [&] { return numpy::extract<float, numpy::ANY_DIMS>(PyTuple_GetItem(result.get(), i)); });
    };
    const auto grad_view = returned(0, "grad");
    const auto hess_view = returned(1, "hess");
    const std::span<const float> grad = numpy::row_major(grad_view, "grad");
    const std::span<const float> hess = numpy::row_major(hess_view, "hess");
    // The counts must match exactly. With 100 rows and 3 outputs, grad and hess need 300 values
    // each, in shape (100, 3) or (300,) alike.
    if (grad.size() != out.size() || hess.size() != out.size()) {
      errors::refuse("the custom objective returned " + std::to_string(grad.size()) + " gradients and " +
                     std::to_string(hess.size()) + " hessians for " + std::to_string(out.size()) + " predictions");
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      // One non-finite value would turn every split gain into NaN: the
      // trees would stay single leaves and the training would "succeed".
      if (!std::isfinite(grad[i]) || !std::isfinite(hess[i])) {
        throw invalid_data(
            "gradients",
            "the custom objective returned a non-finite gradient or hessian for prediction " + std::to_string(i));
      }
      out[i] = data::GradPair{grad[i], hess[i]};
    }
  } catch (const ForcedUnwind&) {
    throw;
  } catch (...) {
    // A failure partway through the copy would leave some pairs written; zeroing again restores
    // the all-zero output.
    fill_zero(out);
    record_caught(run);
  }
}

double custom_metric(RunControl& run, const Callables& py, std::size_t label_columns,
                     std::span<const float> predictions, std::span<const float> labels, metric::Weights weights) {
  constexpr double QNAN = std::numeric_limits<double>::quiet_NaN();
  if (run.failure.failed() || !py.metric) return QNAN;
  interpreter_exit::Attachment attached;
  if (!attached) {
    stop_for_exit(run);
    return QNAN;
  }
  try {
    // A label_columns of 0 counts as 1. With 300 labels over 3 columns there are 100 rows, and 200
    // predictions then give 2 prediction columns. Zero rows divide by 1 instead.
    const std::size_t c = std::max<std::size_t>(label_columns, 1);
    const std::size_t rows = labels.size() / c;
    const std::size_t prediction_columns = predictions.size() / (rows == 0 ? 1 : rows);
    Ref preds = rows_array(predictions, prediction_columns);
    Ref labs = rows_array(labels, c);
    // Weights become a flat array, or None when the metric call has no weights.
    Ref w = weights ? rows_array(*weights, 1) : Ref::borrow(Py_None);
    Ref result =
        Ref::steal(PyObject_CallFunctionObjArgs(py.metric.get(), preds.get(), labs.get(), w.get(), nullptr));
    const double value = PyFloat_AsDouble(result.get());
    // -1.0 is both a valid score and PyFloat_AsDouble's error value, so PyErr_Occurred tells them
    // apart. A non-numeric result raises here and is recorded.
    if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
    return value;
  } catch (const ForcedUnwind&) {
    throw;
  } catch (...) {
    record_caught(run);
    return QNAN;
  }
}

// With 0 or 1 columns every value goes into a flat array. Otherwise a partial last row is dropped:
// 7 values with 3 columns give a (2, 3) array of the first 6.
Ref rows_array(std::span<const float> values, std::size_t columns) {
  if (columns <= 1) return numpy::to_numpy(std::vector<float>(values.begin(), values.end()), {values.size()});
  const std::size_t rows = values.size() / columns;
  std::vector<float> copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rows * columns));
  return numpy::to_numpy(std::move(copy), {rows, columns});
}

}  // namespace velmarind::bindings::train

/*
 * Implements the module functions for budget training, cross-validation and fold generation. Each
 * function parses its arguments and converts them one at a time, so the first bad argument is the
 * one reported. It runs the library call, via `on_pool` where cv.h says so, and only then builds
 * Python results: histories as lists of (name, means, stds) tuples, and folds as (train, test)
 * pairs of int64 arrays. Every entry is wrapped in `boundary` and exposed through a `PyMethodDef`
 * whose docstring starts with the `name(args)\n--\n\n` form that CPython reads as the text
 * signature.
 */
#include "cv.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "booster.h"
#include "convert.h"
#include "cv_request.h"
#include "dmatrix.h"
#include "module_entries.h"
#include "numpy.h"
#include "released.h"
#include "params.h"
#include "target_stats.h"
#include "training/budget/budget.h"
#include "training/cv/cv.h"
#include "training/cv/fold.h"

namespace velmarind::bindings::cv {

namespace {

using training::cv::CvResult;
using training::cv::Fold;

// The history: one (name, [means], [standard deviations]) per metric.
Ref history(const std::vector<CvResult>& results) {
  // `PyList_SetItem` steals each new float and tuple, so they need no Ref. If a later allocation
  // throws, the list's Ref drops it with its unfilled slots.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
  for (std::size_t m = 0; m < results.size(); ++m) {
    const CvResult& r = results[m];
    const auto n = static_cast<Py_ssize_t>(r.rounds.size());
    Ref means = Ref::steal(PyList_New(n));
    Ref stds = Ref::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Each round contributes one (mean, std) pair, which is split into the two parallel lists.
      const auto& [mean, std] = r.rounds[static_cast<std::size_t>(i)];
      PyObject* a = PyFloat_FromDouble(mean);
      if (!a) throw PythonError{};
      PyList_SetItem(means.get(), i, a);
      PyObject* b = PyFloat_FromDouble(std);
      if (!b) throw PythonError{};
      PyList_SetItem(stds.get(), i, b);
    }
    Ref name = from_utf8(r.name);
    // `PyTuple_Pack` takes its own references, so the three Refs still release theirs at the end
    // of the iteration.
    PyObject* item = PyTuple_Pack(3, name.get(), means.get(), stds.get());
    if (!item) throw PythonError{};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(m), item);
  }
  return list;
}

// The folds as (train, test) pairs of int64 arrays that take over the
// lists' buffers.
Ref fold_arrays(std::vector<Fold>&& folds) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(folds.size())));
  for (std::size_t i = 0; i < folds.size(); ++i) {
    // Sizes are taken before the moves. The shape spans point at these locals, so they must
    // outlive the conversion calls.
    const std::size_t n_train = folds[i].train.size(), n_test = folds[i].test.size();
    Ref train = numpy::to_numpy_int64(std::move(folds[i].train), std::span<const std::size_t>(&n_train, 1));
    Ref test = numpy::to_numpy_int64(std::move(folds[i].test), std::span<const std::size_t>(&n_test, 1));
    PyObject* pair = PyTuple_Pack(2, train.get(), test.get());
    if (!pair) throw PythonError{};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

// None or an omitted argument: absent.
std::optional<std::uint64_t> optional_u64(const char* name, PyObject* obj) {
  if (!obj || obj == Py_None) return std::nullopt;
  return convert_argument(name, [&] { return to_u64(obj); });
}

CvRequest request_argument(PyObject* args, PyObject* kwargs, const char* function) {
  // The trailing count is how many leading names are required; later slots can be null, as
  // `optional_u64` and `sample` check.
  auto a = parse_arguments(function, args, kwargs, {"request"}, 1);
  return convert_argument("request", [&] { return to_request(a[0]); });
}

PyObject* cv_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    CvRequest request = request_argument(args, kwargs, "cv");
    // `configured` moves the folds out of the request. The request stays in scope until the run
    // returns, and its Refs keep the Python objects behind the run's pointers alive.
    training::cv::CrossValidation cv = request.configured();
    // The history is built only after the pool call returns, because Python objects are not
    // created during the run.
    std::vector<CvResult> results = on_pool([&] { return std::move(cv).run(); });
    return history(results).release();
  });
}

PyObject* cv_refit_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    CvRequest request = request_argument(args, kwargs, "cv_refit");
    training::cv::CrossValidation cv = request.configured();
    // A refit returns the per-metric history, the retrained model, the chosen round count and,
    // when target statistics were requested, the encoder fitted on every row.
    training::cv::CvRefit result = on_pool([&] { return std::move(cv).refit(); });
    Ref curves = history(result.results);
    Ref model = booster::wrap(std::move(result.model));
    Ref rounds = Ref::steal(PyLong_FromSize_t(result.rounds));
    // When no encoder was fitted, the fourth element is None.
    Ref encoder = result.encoder ? target_stats::wrap(std::move(*result.encoder)) : Ref::borrow(Py_None);
    return PyTuple_Pack(4, curves.get(), model.get(), rounds.get(), encoder.get());
  });
}

PyObject* k_fold_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("k_fold", args, kwargs, {"n_rows", "nfold", "seed"}, 3);
    // Arguments convert in this order, so with two bad values the error names `n_rows` before
    // `nfold`.
    const std::uint64_t n_rows = convert_argument("n_rows", [&] { return to_u64(a[0]); });
    const std::uint64_t nfold = convert_argument("nfold", [&] { return to_u64(a[1]); });
    const std::uint64_t seed = convert_argument("seed", [&] { return to_u64(a[2]); });
    // The split runs on the calling thread, and `fold_arrays` moves each row list into its array.
    return fold_arrays(Fold::k_fold(n_rows, nfold, seed)).release();
  });
}

PyObject* forward_chaining_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("forward_chaining", args, kwargs, {"n_rows", "n_splits", "gap"}, 3);
    const std::uint64_t n_rows = convert_argument("n_rows", [&] { return to_u64(a[0]); });
    const std::uint64_t n_splits = convert_argument("n_splits", [&] { return to_u64(a[1]); });
    const std::uint64_t gap = convert_argument("gap", [&] { return to_u64(a[2]); });
    return fold_arrays(Fold::forward_chaining(n_rows, n_splits, gap)).release();
  });
}

PyObject* purged_forward_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("purged_forward", args, kwargs,
                             {"decision_at", "label_end", "validation_fraction", "blocks", "min_train"}, 5);
    auto decision_at = convert_argument("decision_at", [&] { return numpy::extract<std::int64_t, 1>(a[0]); });
    auto label_end = convert_argument("label_end", [&] { return numpy::extract<std::int64_t, 1>(a[1]); });
    const double fraction = convert_argument("validation_fraction", [&] { return to_f64(a[2]); });
    const std::uint64_t blocks = convert_argument("blocks", [&] { return to_u64(a[3]); });
    const std::uint64_t min_train = convert_argument("min_train", [&] { return to_u64(a[4]); });
    // The spans borrow the views' buffers and are valid only while `decision_at` and `label_end`
    // stay in scope, which covers the pool call below.
    std::span<const std::int64_t> decisions = numpy::row_major(decision_at, "decision_at");
    std::span<const std::int64_t> ends = numpy::row_major(label_end, "label_end");
    std::vector<Fold> folds =
        on_pool([&] { return Fold::purged_forward(decisions, ends, fraction, blocks, min_train); });
    return fold_arrays(std::move(folds)).release();
  });
}

PyObject* train_with_budget_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("train_with_budget", args, kwargs,
                             {"params", "dtrain", "budget", "iteration_limit", "stopping_rounds"}, 3);
    // Strong references keep both objects alive while the lock is released.
    const Ref params_object = Ref::borrow(a[0]);
    // `from_object` gives null for anything that is not a Params object; raising inside
    // `convert_argument` makes the error name the `params` argument.
    const config::TrainingParams* params = convert_argument("params", [&] {
      const config::TrainingParams* p = params::from_object(params_object.get());
      if (!p) raise_cannot_convert(params_object.get(), "Params");
      return p;
    });
    const Ref dtrain_object = Ref::borrow(a[1]);
    // `dmatrix::argument` takes the argument name and does its own naming of conversion errors.
    const data::DMatrix* dtrain = &dmatrix::argument("dtrain", dtrain_object.get());
    training::budget::BudgetConfig config;
    // `budget` is required, while omitted or None limits stay empty optionals.
    config.budget = convert_argument("budget", [&] { return to_f64(a[2]); });
    config.iteration_limit = optional_u64("iteration_limit", a[3]);
    config.stopping_rounds = optional_u64("stopping_rounds", a[4]);
    training::budget::BudgetResult result =
        on_pool([&] { return training::budget::train_with_budget(*params, *dtrain, config); });
    return booster::wrap(std::move(result.model)).release();
  });
}

PyMethodDef cv_def = {"cv", as_function(cv_function), METH_VARARGS | METH_KEYWORDS,
                      "cv(request)\n--\n\nCross-validates as `request` describes; returns the history."};

PyMethodDef train_with_budget_def = {
    "train_with_budget", as_function(train_with_budget_function), METH_VARARGS | METH_KEYWORDS,
    "train_with_budget(params, dtrain, budget, iteration_limit=None, stopping_rounds=None)\n--\n\n"
    "Trains in budget mode (`velmarind::training::budget`). There is no\nround hook; Ctrl-C stops it like any long "
    "call."};

PyMethodDef cv_refit_def = {
    "cv_refit", as_function(cv_refit_function), METH_VARARGS | METH_KEYWORDS,
    "cv_refit(request)\n--\n\nCross-validates as `request` describes, then retrains on every row for\n"
    "the chosen round count: `(history, booster, rounds, the encoder fitted\non every row with target_stats)`."};

PyMethodDef k_fold_def = {"k_fold", as_function(k_fold_function), METH_VARARGS | METH_KEYWORDS,
                          "k_fold(n_rows, nfold, seed)\n--\n\nShuffled k-fold splits of `n_rows` rows."};

PyMethodDef forward_chaining_def = {"forward_chaining", as_function(forward_chaining_function),
                                    METH_VARARGS | METH_KEYWORDS,
                                    "forward_chaining(n_rows, n_splits, gap)\n--\n\n"
                                    "Forward-chaining (expanding-window) splits of `n_rows` time-ordered rows,\n"
                                    "purging `gap` rows before each test block."};

PyMethodDef purged_forward_def = {
    "purged_forward", as_function(purged_forward_function), METH_VARARGS | METH_KEYWORDS,
    "purged_forward(decision_at, label_end, validation_fraction, blocks, min_train)\n--\n\n"
    "Forward folds over timestamped rows, purging every training row whose\n"
    "label window reaches into its fold's test block."};

}  // namespace

// Each factory binds its static method definition to `module`.
Ref make_train_with_budget(PyObject* module) { return module_function(&train_with_budget_def, module); }
Ref make_cv(PyObject* module) { return module_function(&cv_def, module); }
Ref make_cv_refit(PyObject* module) { return module_function(&cv_refit_def, module); }
Ref make_k_fold(PyObject* module) { return module_function(&k_fold_def, module); }
Ref make_forward_chaining(PyObject* module) { return module_function(&forward_chaining_def, module); }
Ref make_purged_forward(PyObject* module) { return module_function(&purged_forward_def, module); }

}  // namespace velmarind::bindings::cv

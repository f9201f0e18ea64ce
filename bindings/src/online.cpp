/*
 * Exposes the library's online model to Python as two classes. `OnlineParams` objects carry an
 * update mode and a tolerance; they are made only through the static `exact()` and `approximate()`
 * and are read back by `mode_argument`. Each `OnlineModel` object owns a heap `State` holding the
 * library model behind a mutex, a poisoned flag, an atomic row count and an atomic admission flag.
 * `train` builds the model through `train::interruptible` and `from_model` builds it through
 * `on_pool`. `update` claims the admission flag on the caller's thread, then runs `update_steps`
 * under the mutex and clears the flag when its frame ends. The `model` and `data` getters copy
 * under a try-lock and refuse instead of waiting.
 */
#include "online.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "booster.h"
#include "convert.h"
#include "dmatrix.h"
#include "errors.h"
#include "numpy.h"
#include "params.h"
#include "released.h"
#include "run_control.h"
#include "train_bridges.h"
#include "training/api.h"
#include "training/online/online.h"
#include "training_thread.h"

namespace velmarind::bindings::online {

namespace {

using training::online::OnlineModel;
using training::online::OnlineParams;
using training::online::UpdateReport;

// Raised when a second update finds the admission flag already set, and when a read finds that
// flag set or cannot take the mutex at once.
constexpr const char* BEING_UPDATED =
    "the online model is being updated (from another thread or this update's callback); its model, data and "
    "updates are available once the update returns";
// Raised by later updates and reads once a panic inside `update_steps` has set `State::poisoned`;
// nothing clears that flag.
constexpr const char* POISONED = "an earlier update of this online model panicked; its state is unknown";

// ---------------------------------------------------------------------------
// OnlineParams

struct ParamsObject {
  // `mode` holds the library enum cast to an integer, and `mode_argument` casts it back unchecked;
  // only `wrap_params` ever fills these fields.
  PyObject_HEAD std::uint64_t mode;
  double tolerance;
};

// Declared ahead of its definition because `wrap_params` and `mode_argument` need the type before
// `params_cell` exists.
PyObject* params_type();

// A value in plain decimal notation with the fewest digits that read back
// as the same f64 ("NaN", "inf", "-inf"; zero as 0).
std::string plain_decimal(double v) {
  // The non-finite spellings match those used in the parameter messages. Because -0.0 == 0.0,
  // negative zero is also shown as "0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0.0) return "0";
  // With no precision given, `to_chars` writes the shortest fixed-notation text that round-trips,
  // e.g. 1e-5 as "0.00001". The longest cases (about 309 integer digits, or a subnormal's roughly
  // 325 fractional digits) fit in 400 bytes.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Ref wrap_params(OnlineParams mode) {
  auto* type = reinterpret_cast<PyTypeObject*>(params_type());
  // A null result means Python has already set an error, which `PythonError` carries out through
  // `boundary`.
  Ref obj = Ref::steal(PyType_GenericAlloc(type, 0));
  if (!obj) throw PythonError{};
  auto* p = reinterpret_cast<ParamsObject*>(obj.get());
  p->mode = static_cast<std::uint64_t>(mode.mode);
  p->tolerance = mode.tolerance;
  return obj;
}

PyObject* exact(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    // No names and zero required arguments, so any argument passed to `exact()` is rejected here.
    parse_arguments("exact", args, kwargs, {}, 0);
    return wrap_params(OnlineParams::exact()).release();
  });
}

PyObject* approximate(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("approximate", args, kwargs, {"tolerance"}, 1);
    const double tolerance = convert_argument("tolerance", [&] { return to_f64(a[0]); });
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. For
    // example, 0.0 and NaN are refused, while 1.0 is accepted.
    if (!(tolerance > 0.0 && tolerance <= 1.0)) {
      errors::refuse("invalid parameter `tolerance`: must be in (0, 1], got " + plain_decimal(tolerance));
    }
    return wrap_params(OnlineParams{OnlineParams::Mode::Approximate, tolerance}).release();
  });
}

OnlineParams mode_argument(PyObject* obj) {
  // The exact type is compared, and a null argument is treated like any other wrong object.
  if (!obj || Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(params_type()))
    raise_cannot_convert(obj, "OnlineParams");
  const auto* p = reinterpret_cast<const ParamsObject*>(obj);
  return OnlineParams{static_cast<OnlineParams::Mode>(p->mode), p->tolerance};
}

PyMethodDef params_methods[] = {
    {"exact", as_function(exact), METH_VARARGS | METH_KEYWORDS | METH_STATIC, "exact()\n--\n\n"},
    {"approximate", as_function(approximate), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "approximate(tolerance)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot params_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("An update mode (`online::OnlineParams`): `exact()` or `approximate(tolerance)`.")},
    {Py_tp_methods, params_methods},
    {0, nullptr},
};

// `DISALLOW_INSTANTIATION` stops Python from calling `OnlineParams()`, so every instance goes
// through `wrap_params`.
PyType_Spec params_type_def = {
    "velmarind._velmarind.OnlineParams",
    sizeof(ParamsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    params_slots,
};

TypeCell params_cell(&params_type_def);

PyObject* params_type() { return params_cell.get(); }

// ---------------------------------------------------------------------------
// OnlineModel

// The library online model and what guards it. `poisoned` and `model` are
// read and written only under `mu`; `num_row` is written under `mu` and
// read by anyone; `updating` admits one update at a time.
struct State {
  std::mutex mu;
  bool poisoned = false;
  std::optional<OnlineModel> model;
  std::atomic<std::uint64_t> num_row{0};
  // Set by the compare-exchange in `update` and cleared by `Admission`; reads check it before
  // trying the mutex.
  std::atomic<bool> updating{false};
};

struct ModelObject {
  // Owned pointer, handed over by `wrap_owning` and freed through `dealloc_owning` in
  // `model_dealloc`.
  PyObject_HEAD State* state;
};

PyObject* model_type();

State& state_of(PyObject* self) { return *reinterpret_cast<ModelObject*>(self)->state; }

Ref wrap_model(OnlineModel model) {
  auto state = std::make_unique<State>();
  // The row count is read before `model` is moved into the optional, while it still holds the
  // data.
  state->num_row.store(model.data().n_rows(), std::memory_order_relaxed);
  state->model.emplace(std::move(model));
  return wrap_owning<ModelObject, &ModelObject::state>(model_type(), std::move(state));
}

const config::TrainingParams& params_argument(PyObject* obj) {
  // The returned reference points into the `Params` object's heap configuration, which the
  // argument tuple keeps alive for the call.
  const config::TrainingParams* p = params::from_object(obj);
  if (!p) raise_cannot_convert(obj, "Params");
  return *p;
}

PyObject* train_model(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("train", args, kwargs, {"params", "dtrain", "num_boost_round", "mode"}, 4);
    const config::TrainingParams& params =
        convert_argument("params", [&] { return std::cref(params_argument(a[0])); });
    const data::DMatrix& dtrain = dmatrix::argument("dtrain", a[1]);
    const std::uint64_t rounds = convert_argument("num_boost_round", [&] { return to_u64(a[2]); });
    const OnlineParams mode = convert_argument("mode", [&] { return mode_argument(a[3]); });

    // The run is shared because the round hook below captures a copy of the pointer. `Release`
    // then takes any failure still stored in it and drops that reference when this frame ends, on
    // the calling thread, instead of wherever the last copy of the run goes away.
    auto run = std::make_shared<train::RunControl>();
    struct Release {
      train::RunControl& run;
      ~Release() { Ref dropped = run.failure.take(); }
    } release{*run};
    auto outcome = train::interruptible<OnlineModel>(run, [&](const train::Commit&) {
      // Unsupported combinations of params, data and mode are refused before any training work.
      training::online::check_supported(params, dtrain, mode.is_approximate());
      training::Trainer trainer(params, dtrain, saturating_size(rounds));
      // A null callback is passed, so only `round_hook`'s own checks can turn a round into a stop.
      trainer.on_round([run](const training::RoundEval& eval) {
        return train::round_hook(*run, nullptr, eval) ? training::RoundControl::Stop
                                                      : training::RoundControl::Continue;
      });
      model::BoostedModel trained = std::move(trainer).train().model;
      return OnlineModel::from_model(std::move(trained), params, dtrain, mode);
    });
    // Recorded failures are raised before `outcome.value` is dereferenced.
    train::raise_failures(*run, outcome.report);
    return wrap_model(std::move(*outcome.value)).release();
  });
}

PyObject* from_model(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("from_model", args, kwargs, {"booster", "params", "dtrain", "mode"}, 4);
    const booster::ModelHandle& handle =
        convert_argument("booster", [&] { return std::cref(booster::from_argument(a[0])); });
    const config::TrainingParams& params =
        convert_argument("params", [&] { return std::cref(params_argument(a[1])); });
    const data::DMatrix& dtrain = dmatrix::argument("dtrain", a[2]);
    const OnlineParams mode = convert_argument("mode", [&] { return mode_argument(a[3]); });
    // The booster's model is copied inside the pool task and the copy is consumed, so the Python
    // booster's own model is left untouched.
    OnlineModel made = on_pool([&] {
      model::BoostedModel copy = *handle;
      return OnlineModel::from_model(std::move(copy), params, dtrain, mode);
    });
    return wrap_model(std::move(made)).release();
  });
}

// What the worker steps of an update hand back.
struct UpdateOutcome {
  // Empty when the state was poisoned or the callback's stop turned an error into `stopped`.
  std::optional<UpdateReport> report;
  bool stopped = false;   // `on_round` asked to stop; errors are dropped
  bool poisoned = false;  // the state was poisoned before this update
};

// The worker steps, holding the state mutex throughout.
UpdateOutcome update_steps(State& state, train::RunControl& run, PyObject* on_round, const train::Commit& commit,
                           const data::DMatrix* additions, std::span<const std::uint64_t> deletions) {
  UpdateOutcome out;
  // The mutex is held for the whole update, which is why a concurrent read's try-lock fails
  // instead of seeing a half-updated model.
  std::unique_lock<std::mutex> lock(state.mu);
  if (state.poisoned) {
    out.poisoned = true;
    return out;
  }
  // Sticks at true once any round asks to stop, even if a later round does not.
  bool stop_mark = false;
  const training::RoundCallback hook = [&](const training::RoundEval& eval) {
    const bool stop = train::round_hook(run, on_round, eval);
    stop_mark = stop_mark || stop;
    return stop ? training::RoundControl::Stop : training::RoundControl::Continue;
  };
  try {
    out.report =
        state.model->update_with_commit(additions, deletions, hook, [&commit] { return commit.abandon(); });
    // The row count is refreshed only after a successful update; any exception leaves the previous
    // count.
    state.num_row.store(state.model->data().n_rows(), std::memory_order_relaxed);
  } catch (const ForcedUnwind&) {
    throw;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (train::is_panic(error)) {
      // A panic leaves the model's state unknown, so the whole object is marked unusable before
      // the panic propagates.
      state.poisoned = true;
      throw;
    }
    // Other errors propagate unless the callback had asked to stop. In that case the error is
    // dropped, and `update` returns None, e.g. after a stop at iteration 3 followed by an
    // exception from the library.
    if (!stop_mark) throw;
    out.stopped = true;
  }
  return out;
}

// Clears the admission flag when the update's frame ends, whatever happens.
struct Admission {
  State& state;
  // Sequentially consistent, matching the compare-exchange that set the flag.
  ~Admission() { state.updating.store(false, std::memory_order_seq_cst); }
};

PyObject* update(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    // `on_round` is optional, so `a[2]` may be null as well as None.
    auto a = parse_arguments("update", args, kwargs, {"additions", "deletions", "on_round"}, 2);
    const data::DMatrix* additions = nullptr;
    // None means no rows are added; the DMatrix reference stays valid while the argument tuple
    // holds it.
    if (a[0] != Py_None) additions = &dmatrix::argument("additions", a[0]);
    const auto view = convert_argument("deletions", [&] { return numpy::extract<std::int64_t, 1>(a[1]); });
    const std::span<const std::int64_t> raw = numpy::row_major(view, "deletions");
    std::vector<std::uint64_t> deletions;
    deletions.reserve(raw.size());
    for (std::int64_t v : raw) {
      // Checked before the unsigned cast; for example, -1 is refused as "deletions: negative row
      // index -1" rather than wrapping to 2^64-1.
      if (v < 0) errors::refuse("deletions: negative row index " + std::to_string(v));
      deletions.push_back(static_cast<std::uint64_t>(v));
    }
    Ref callback;
    // A reference is held so that the callback outlives the call that runs it.
    if (a[2] && a[2] != Py_None) callback = Ref::borrow(a[2]);

    auto run = std::make_shared<train::RunControl>();
    struct Release {
      train::RunControl& run;
      ~Release() { Ref dropped = run.failure.take(); }
    } release{*run};

    State& state = state_of(self);
    bool idle = false;
    // The flag is claimed on the caller's thread before any work is scheduled. A second update, or
    // one started from this update's own callback, therefore fails at once instead of waiting on
    // the mutex. `idle` receives the current value on failure and is not read afterwards.
    if (!state.updating.compare_exchange_strong(idle, true, std::memory_order_seq_cst))
      errors::refuse(BEING_UPDATED);
    train::Outcome<UpdateOutcome> outcome;
    {
      // Scoped so that the flag clears before failures are raised, including when `interruptible`
      // throws.
      const Admission admitted{state};
      outcome = train::interruptible<UpdateOutcome>(run, [&](const train::Commit& commit) {
        return update_steps(state, *run, callback.get(), commit, additions, deletions);
      });
    }
    train::raise_failures(*run, outcome.report);
    const UpdateOutcome& done = *outcome.value;
    if (done.poisoned) errors::refuse(POISONED);
    if (done.stopped) Py_RETURN_NONE;
    const UpdateReport& r = *done.report;
    // Three unsigned long long values ("K") as a tuple: kept nodes, regrown count and rederived
    // rows.
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>(r.kept_nodes),
                         static_cast<unsigned long long>(r.regrown),
                         static_cast<unsigned long long>(r.rederived_rows));
  });
}

// Copies a part of the state without waiting: fails fast while an update
// is admitted or another read holds the mutex.
template <class Copy>
auto read_state(PyObject* self, Copy&& copy) {
  State& state = state_of(self);
  enum class Refusal { None, Busy, Poisoned } refusal = Refusal::None;
  // Filled only when `refusal` stays None, so the final dereference is reached only with a value.
  std::optional<std::invoke_result_t<Copy&, const OnlineModel&>> value;
  // Refusals are only recorded inside the callback; they are raised after `without_lock` returns.
  without_lock([&] {
    // Checked first so that a read never competes with an admitted update for the mutex.
    if (state.updating.load(std::memory_order_acquire)) {
      refusal = Refusal::Busy;
      return;
    }
    // `try_to_lock` never blocks: another read, or an update, that holds the mutex makes this read
    // fail fast.
    std::unique_lock<std::mutex> lock(state.mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      refusal = Refusal::Busy;
      return;
    }
    if (state.poisoned) {
      refusal = Refusal::Poisoned;
      return;
    }
    // The copy is made while the mutex is held, so it reflects a whole update, never part of one.
    value.emplace(copy(*state.model));
  });
  if (refusal == Refusal::Busy) errors::refuse(BEING_UPDATED);
  if (refusal == Refusal::Poisoned) errors::refuse(POISONED);
  return std::move(*value);
}

PyObject* get_model(PyObject* self, void*) {
  return boundary([&]() -> PyObject* {
    model::BoostedModel copy = read_state(self, [](const OnlineModel& m) { return m.model(); });
    return booster::wrap(std::move(copy)).release();
  });
}

PyObject* get_data(PyObject* self, void*) {
  return boundary([&]() -> PyObject* {
    data::DMatrix copy = read_state(self, [](const OnlineModel& m) { return m.data(); });
    return dmatrix::wrap(std::move(copy)).release();
  });
}

PyObject* get_num_row(PyObject* self, void*) {
  // Reads only the atomic, without `boundary` or the mutex, so it works during an update and shows
  // the count from the last completed one.
  return PyLong_FromUnsignedLongLong(state_of(self).num_row.load(std::memory_order_relaxed));
}

void model_dealloc(PyObject* self) { dealloc_owning<ModelObject, &ModelObject::state>(self); }

PyMethodDef model_methods[] = {
    {"train", as_function(train_model), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "train(params, dtrain, num_boost_round, mode)\n--\n\n"
     "Trains `num_boost_round` iterations on `dtrain`, keeping what updates\nneed."},
    {"from_model", as_function(from_model), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_model(booster, params, dtrain, mode)\n--\n\nResumes from `booster`, trained with `params` on `dtrain`."},
    {"update", as_function(update), METH_VARARGS | METH_KEYWORDS,
     "update($self, additions, deletions, on_round=None)\n--\n\n"
     "Adds `additions`' rows and deletes the rows `deletions`, calling\n"
     "`on_round(iteration, scores) -> stop` after every updated iteration.\n"
     "Returns `None` when `on_round` stopped the update, which then changed\n"
     "nothing, as does an exception or `KeyboardInterrupt` (re-raised): the\n"
     "update is applied only once the caller has checked for signals after\n"
     "the last iteration."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef model_properties[] = {
    {"model", get_model, nullptr, "The current model (a copy).", nullptr},
    {"data", get_data, nullptr, "The current training data (a copy).", nullptr},
    {"num_row", get_num_row, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot model_slots[] = {
    {Py_tp_doc, const_cast<char*>("A model with its training data and update state.\n\n"
                                  "The one class with mutable state: it changes in place under a mutex,\n"
                                  "because copying the per-node histograms would cost more than the\n"
                                  "update. An update is admitted on its caller's thread before any of\n"
                                  "its work is scheduled (`updating`). While one is admitted, reading the\n"
                                  "model or data and starting another update fail fast, from any thread\n"
                                  "or from the update's own callback, instead of waiting behind it; the\n"
                                  "admitted update waits only for a read in progress, which holds the\n"
                                  "mutex briefly. The row count is readable throughout.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
    {Py_tp_methods, model_methods},
    {Py_tp_getset, model_properties},
    {0, nullptr},
};

PyType_Spec model_type_def = {
    "velmarind._velmarind.OnlineModel",
    sizeof(ModelObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    model_slots,
};

TypeCell model_cell(&model_type_def);

PyObject* model_type() { return model_cell.get(); }

}  // namespace

// The module argument is unused; the cached type is returned with a new reference.
Ref make_model_class(PyObject*) { return Ref::borrow(model_type()); }
Ref make_params_class(PyObject*) { return Ref::borrow(params_type()); }

}  // namespace velmarind::bindings::online

/*
 * Converts the Python request object into a TrainRequest field by field, and convert_field reports
 * each failure with the type name and field name. The readers for params, dtrain, num_boost_round
 * and init_model are exported and take the type name as a parameter. read_training_head and
 * read_init_model fill the shared head fields. Optional fields are read only when present, and the
 * callables are kept as Refs for train_function to move into its shared Callables.
 */
#include "train_request.h"

#include <string>

#include "convert.h"
#include "dmatrix.h"
#include "error/allocation.h"
#include "params.h"

namespace velmarind::bindings::train {

namespace {

std::vector<EvalSet> to_evals(PyObject* obj) {
  // A str is a sequence, so it is refused up front; otherwise "abc" would be read as three
  // evaluation sets.
  if (PyUnicode_Check(obj)) raise_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) raise_cannot_convert(obj, "Sequence");
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) throw PythonError{};
  std::vector<EvalSet> out;
  // Reserves n slots up front. The lambda builds the message used if that allocation fails.
  reserve_named(out, static_cast<std::size_t>(n),
                [&] { return "cannot allocate a list of " + std::to_string(n) + " evaluation sets"; });
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(obj, i));
    expect_tuple(item.get(), 2);
    PyObject* matrix = PyTuple_GetItem(item.get(), 0);
    const data::DMatrix& m = dmatrix::from_argument(matrix);
    std::string name = to_utf8(PyTuple_GetItem(item.get(), 1));
    // Each EvalSet keeps a Ref to the Python matrix beside the raw pointer into it, with the name
    // from the tuple's second item.
    out.push_back(EvalSet{Ref::borrow(matrix), &m, std::move(name)});
  }
  return out;
}

// All three items are required. name and maximize are converted, while function is kept as the
// Python object.
MetricRequest to_metric_request(PyObject* obj) {
  MetricRequest r;
  r.function = required_item(obj, "function");
  Ref name = required_item(obj, "name");
  r.name = convert_field("MetricRequest", "name", [&] { return to_utf8(name.get()); });
  Ref maximize = required_item(obj, "maximize");
  r.maximize = convert_field("MetricRequest", "maximize", [&] { return to_bool(maximize.get()); });
  return r;
}

}  // namespace

const config::TrainingParams* params_field(const char* type, PyObject* value) {
  return convert_field(type, "params", [&] {
    const config::TrainingParams* p = params::from_object(value);
    // params::from_object gives null for anything but a Params object, which becomes a conversion
    // error under params.
    if (!p) raise_cannot_convert(value, "Params");
    return p;
  });
}

const data::DMatrix* dtrain_field(const char* type, PyObject* value) {
  return convert_field(type, "dtrain", [&] { return &dmatrix::from_argument(value); });
}

std::uint64_t num_boost_round_field(const char* type, PyObject* value) {
  return convert_field(type, "num_boost_round", [&] { return to_u64(value); });
}

booster::ModelHandle init_model_field(const char* type, PyObject* value) {
  return convert_field(type, "init_model", [&] {
    const booster::ModelHandle* m = booster::from_object(value);
    if (!m) raise_cannot_convert(value, "Booster");
    // Returns the handle by value rather than a pointer into the Booster object.
    return *m;
  });
}

TrainRequest to_request(PyObject* obj) {
  constexpr const char* TYPE = "TrainRequest";
  TrainRequest r;
  read_training_head(obj, TYPE, r);
  if (Ref value = optional_item(obj, "evals", false)) {
    r.evals = convert_field(TYPE, "evals", [&] { return to_evals(value.get()); });
  }
  if (Ref value = optional_item(obj, "early_stopping_rounds")) {
    // Zero passes here; train_function refuses it.
    r.early_stopping_rounds = convert_field(TYPE, "early_stopping_rounds", [&] { return to_u64(value.get()); });
  }
  read_init_model(obj, TYPE, r);
  // obj and on_round are kept as Python objects, null when the request leaves them out.
  r.callables.obj = optional_item(obj, "obj");
  if (Ref value = optional_item(obj, "outputs")) {
    r.outputs = convert_field(TYPE, "outputs", [&] { return to_u64(value.get()); });
  }
  if (Ref value = optional_item(obj, "custom_metric")) {
    r.custom_metric = convert_field(TYPE, "custom_metric", [&] { return to_metric_request(value.get()); });
  }
  r.callables.on_round = optional_item(obj, "on_round");
  return r;
}

}  // namespace velmarind::bindings::train

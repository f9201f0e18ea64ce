// Reading the request mapping of `train` into C++ values. Required keys
// propagate the mapping's own lookup error; optional keys that are absent,
// fail to look up or hold None are left out ("evals" keeps None, which then
// fails to convert). A value that fails to convert raises TypeError "failed
// to extract field {type}.{key}" with the conversion's error as its cause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "booster.h"
#include "convert.h"
#include "config/params.h"
#include "data/dmatrix.h"
#include "py.h"
#include "train_bridges.h"

namespace velmarind::bindings::train {

// An evaluation set: a matrix and the name its scores carry.
struct EvalSet {
  Ref object;  // keeps the matrix alive
  const data::DMatrix* matrix;
  std::string name;
};

// The "custom_metric" mapping.
struct MetricRequest {
  Ref function;
  std::string name;
  bool maximize = false;
};

// The converted values of the keys every training request starts with.
const config::TrainingParams* params_field(const char* type, PyObject* value);
const data::DMatrix* dtrain_field(const char* type, PyObject* value);
std::uint64_t num_boost_round_field(const char* type, PyObject* value);
booster::ModelHandle init_model_field(const char* type, PyObject* value);

// Reads "params", "dtrain" and "num_boost_round", in that order, into the
// fields of those names of a request `r` of type `type`; `r` keeps the
// Params and DMatrix objects alive.
template <class Request>
void read_training_head(PyObject* obj, const char* type, Request& r) {
  r.params_object = required_item(obj, "params");
  r.params = params_field(type, r.params_object.get());
  r.dtrain_object = required_item(obj, "dtrain");
  r.dtrain = dtrain_field(type, r.dtrain_object.get());
  Ref rounds = required_item(obj, "num_boost_round");
  r.num_boost_round = num_boost_round_field(type, rounds.get());
}

// Reads the optional "init_model" of a request `r` of type `type`, which
// then keeps the Booster alive.
template <class Request>
void read_init_model(PyObject* obj, const char* type, Request& r) {
  if (Ref value = optional_item(obj, "init_model")) {
    r.init_model = init_model_field(type, value.get());
    r.init_model_object = std::move(value);
  }
}

// The request; the Python objects it holds keep every borrowed pointer
// valid.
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

// Reads the keys in a fixed order: params, dtrain, num_boost_round, evals,
// early_stopping_rounds, init_model, obj, outputs, custom_metric, on_round.
TrainRequest to_request(PyObject* obj);

}  // namespace velmarind::bindings::train

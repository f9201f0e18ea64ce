// The Python class `Params`: one validated training configuration, built
// from a flat mapping of XGBoost-style names and immutable afterwards; and
// the conversions between Python objects and JSON values that every
// configuration-like argument uses.
#pragma once

#include <string_view>

#include "config/params.h"
#include "json/value.h"
#include "py.h"

namespace velmarind::bindings::params {

// The class object (process-wide, created on first use; borrowed).
PyObject* type_object();

// The module entry: the class for the module to add.
Ref make_class(PyObject* module);

// The configuration of a `Params` instance; nullptr for any other object.
const config::TrainingParams* from_object(PyObject* obj);

// A copy of a `Params` instance's configuration, or the one `Params(obj)`
// builds from a mapping (a flat dict such as `Params.to_dict` gives), with
// its errors; TypeError "'{type}' object cannot be converted to 'Params'"
// for anything else.
config::TrainingParams from_object_or_mapping(PyObject* obj);

// A Python value as a JSON value; `key` names the parameter in messages.
// Lists and tuples become arrays (nesting at most 128 levels), objects with
// a `tolist` method are converted through it. Raises TypeError for an
// unsupported type, the package's VelmarindError for an integer beyond 64
// bits or a non-finite float, RecursionError for nesting that is too deep.
json::Value to_value(std::string_view key, PyObject* obj);

// A JSON value as a new Python object: objects become dicts in key order.
Ref to_python(const json::Value& value);

}  // namespace velmarind::bindings::params

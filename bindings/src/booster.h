// The Python class `Booster`: one shared handle to an immutable trained
// model. Made by training, loading and slicing (never by calling the
// class); its heavy methods convert their arguments, release the
// interpreter lock and run one library operation on the worker pool.
#pragma once

#include <memory>

#include "model/boosted_model.h"
#include "py.h"

namespace velmarind::bindings::booster {

// The shared, immutable model every holder reads.
using ModelHandle = std::shared_ptr<const model::BoostedModel>;

// The class object (process-wide, created on first use; borrowed).
PyObject* type_object();

// The module entry: the class for the module to add.
Ref make_class(PyObject* module);

// The model handle of a `Booster` instance; nullptr for any other object.
const ModelHandle* from_object(PyObject* obj);
// The model handle of a `Booster` argument; TypeError "'{type}' object
// cannot be converted to 'Booster'" for any other object.
const ModelHandle& from_argument(PyObject* obj);

// A new `Booster` holding `model` (moved into a new shared handle), or
// sharing `handle`.
Ref wrap(model::BoostedModel model);
Ref wrap(ModelHandle handle);

// The `iteration_range` argument: absent or None gives the model's default
// range; a tuple (begin, end) of non-negative integers the half-open range
// begin..end, an end of 0 standing for every boosted round of `model`.
model::Iterations iteration_range(PyObject* arg, const model::BoostedModel& model);

}  // namespace velmarind::bindings::booster

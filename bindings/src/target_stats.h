// The Python classes `OrderedTargetEncoder` (an unfitted encoder's
// settings; Python subclasses allowed) and `FittedTargetEncoder` (fitted
// statistics: transform, single lookups, JSON bytes). Fitting and transform
// run on the worker pool with the interpreter lock released.
#pragma once

#include "data/target_stats/encoder.h"
#include "data/target_stats/fitted.h"
#include "py.h"

namespace velmarind::bindings::target_stats {

// The module entries: the classes for the module to add.
Ref make_ordered_class(PyObject* module);
Ref make_fitted_class(PyObject* module);

// The settings of an `OrderedTargetEncoder` instance (or of a subclass);
// nullptr for any other object.
const data::target_stats::OrderedTargetEncoder* from_object(PyObject* obj);

// A new `FittedTargetEncoder` holding `encoder`.
Ref wrap(data::target_stats::FittedTargetEncoder encoder);

}  // namespace velmarind::bindings::target_stats

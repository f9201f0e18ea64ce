// The Python classes `SplitConformal` and `ConformalizedQuantile`: intervals
// calibrated on labelled rows around trained boosters. Made only by their
// static factories; each object keeps its models alive, not the boosters.
#pragma once

#include "py.h"

namespace velmarind::bindings::conformal {

// The module entries: the classes for the module to add.
Ref make_split_class(PyObject* module);
Ref make_quantile_class(PyObject* module);

}  // namespace velmarind::bindings::conformal

// The Python class `CompactModel`: one library compact model, immutable,
// made by `CompactModel.load` and `Booster.to_compact` (never by calling the
// class).
#pragma once

#include "model/compact/compact.h"
#include "py.h"

namespace velmarind::bindings::compact {

// The class object (process-wide, created on first use; borrowed).
PyObject* type_object();

// The module entry: the class for the module to add.
Ref make_class(PyObject* module);

// A new `CompactModel` holding `model`.
Ref wrap(model::compact::CompactModel model);

}  // namespace velmarind::bindings::compact

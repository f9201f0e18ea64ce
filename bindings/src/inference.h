// The Python class `BoulevardInference`: the leaf-kernel variance machinery
// of one Boulevard model. An instance owns the library object, which holds
// the model and the holdout rows by shared handles, so it keeps working
// after the `Booster` and the matrices it was fitted from are gone.
#pragma once

#include "py.h"

namespace velmarind::bindings::inference {

// The module entry: the class for the module to add.
Ref make_boulevard_class(PyObject* module);

}  // namespace velmarind::bindings::inference

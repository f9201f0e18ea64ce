// The Python class `EbmInference`: the term-kernel variance machinery of a
// Boulevard EBM, with standard errors, intervals and bands on its shape
// functions. An instance owns the library object, which holds the model by
// a shared handle, so it keeps working after the `Booster` and the matrices
// it was fitted from are gone.
#pragma once

#include "py.h"

namespace velmarind::bindings::ebm_inference {

// The module entry: the class for the module to add.
Ref make_class(PyObject* module);

}  // namespace velmarind::bindings::ebm_inference

// The forest generator's classes `ForestParams` and `ForestModel`.
#pragma once

#include "py.h"

namespace velmarind::bindings::forest {

Ref make_params_class(PyObject* module);
Ref make_model_class(PyObject* module);

}  // namespace velmarind::bindings::forest

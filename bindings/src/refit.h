// The module function `honest_refit`: a new Booster whose Boulevard model
// (or Boulevard EBM) keeps every tree structure and has its leaves refitted
// on new labelled rows.
#pragma once

#include "py.h"

namespace velmarind::bindings::refit {

// The module entry: the function for the module to add.
Ref make_function(PyObject* module);

}  // namespace velmarind::bindings::refit

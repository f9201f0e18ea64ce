// The Python classes `OnlineParams` (an update mode) and `OnlineModel` (a
// model kept with its training rows and updated in place). The online
// model is the one Python object whose state changes: its library state
// sits behind a mutex, an update is admitted by an atomic flag on the
// caller's thread before any work is scheduled, and reads fail fast
// instead of waiting behind an update.
#pragma once

#include "py.h"

namespace velmarind::bindings::online {

// The module entries: the classes for the module to add.
Ref make_model_class(PyObject* module);
Ref make_params_class(PyObject* module);

}  // namespace velmarind::bindings::online

// The Python function `train`: reads the request, wires the custom
// objective, the custom metric and the per-round hook to their bridges, runs
// the training interruptibly and returns the model with its best score.
// The run's pieces live beside it: run_control.h (failure slot, cancel
// flag, commit handshake), training_thread.h (the training thread and the
// outcome), train_bridges.h (calls into Python) and train_request.h (the
// request mapping).
#pragma once

#include "py.h"

namespace velmarind::bindings::train {

// The module entry for `train`.
Ref make_function(PyObject* module);

}  // namespace velmarind::bindings::train

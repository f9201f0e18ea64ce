// The Python functions of budget training, cross-validation and fold
// generation: `train_with_budget`, `cv` and `cv_refit` (their request
// mapping read in cv_request.h) run on the worker pool with the interpreter
// lock released; `k_fold` and `forward_chaining` run on the calling thread,
// `purged_forward` on the pool. None of them polls for signals.
#pragma once

#include "py.h"

namespace velmarind::bindings::cv {

// The module entries.
Ref make_train_with_budget(PyObject* module);
Ref make_cv(PyObject* module);
Ref make_cv_refit(PyObject* module);
Ref make_k_fold(PyObject* module);
Ref make_forward_chaining(PyObject* module);
Ref make_purged_forward(PyObject* module);

}  // namespace velmarind::bindings::cv

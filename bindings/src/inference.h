// The Python class `BoulevardInference`: the leaf-kernel variance machinery
// of one Boulevard model. An instance owns the library object, which holds
// the model and the holdout rows by shared handles, so it keeps working
// after the `Booster` and the matrices it was fitted from are gone.
#pragma once

#include "booster.h"
#include "data/dmatrix.h"
#include "inference/noise.h"
#include "inference/solver.h"
#include "py.h"

namespace velmarind::bindings::inference {

// The six arguments of an inference `fit` (booster, train, holdout,
// noise_variance, landmarks, seed), converted and checked in order as
// `BoulevardInference.fit` and `EbmInference.fit` share them: the model as a
// new shared handle, the noise source (a buffer-sharing copy of the holdout
// rows, a known value, or the training residuals) and the solver. The
// `train` matrix stays owned by its Python object, which `keep_train` holds.
struct FitRequest {
  booster::ModelHandle model;
  const data::DMatrix* train = nullptr;
  velmarind::inference::NoiseVariance noise;
  velmarind::inference::KernelSolver solver;
  Ref keep_train;
};
FitRequest fit_request(PyObject* args, PyObject* kwargs);

// The module entry: the class for the module to add.
Ref make_boulevard_class(PyObject* module);

}  // namespace velmarind::bindings::inference

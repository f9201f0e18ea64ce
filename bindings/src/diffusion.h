// The generative-model classes `DiffusionParams` and `DiffusionModel`, the
// sample statistics `samples_crps`, `samples_mean` and `samples_quantiles`,
// and the small routines other wrappers share: `positive` (request counts
// of at least 1) and `training_dict` (a configuration as XGBoost's dict).
#pragma once

#include <cstdint>

#include "config/params.h"
#include "diffusion/method.h"
#include "py.h"

namespace velmarind::bindings::diffusion {

// The module entries.
Ref make_params_class(PyObject* module);
Ref make_model_class(PyObject* module);
Ref make_samples_mean(PyObject* module);
Ref make_samples_quantiles(PyObject* module);
Ref make_samples_crps(PyObject* module);

// `value` when at least 1; VelmarindError "{name} must be at least 1, got 0".
std::uint64_t positive(const char* name, std::uint64_t value);

// The configuration in XGBoost's flat form as a new dict.
Ref training_dict(const config::TrainingParams& params);

// The library configuration of a `DiffusionParams` instance (or subclass);
// nullptr for any other object.
const velmarind::diffusion::DiffusionParams* params_from_object(PyObject* obj);

}  // namespace velmarind::bindings::diffusion

// The Python class `GpuModel`: a trained model resident on a GPU for batch
// prediction, made by `Booster.to_gpu`; and the device queries
// `GpuModel.available` and `GpuModel.device_name`.
#pragma once

#include "booster.h"
#include "py.h"

namespace velmarind::bindings::gpu {

// The module entry: the class for the module to add.
Ref make_class(PyObject* module);

// `Booster.to_gpu(device)`: the model made resident on the parsed device.
Ref to_gpu(const booster::ModelHandle& model, PyObject* device);

}  // namespace velmarind::bindings::gpu

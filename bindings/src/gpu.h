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

// Points the WebGPU backend at the copy of wgpu-native that the installed
// `wgpu` package ships (its `resources` directory), found without importing
// the package. Without the package, or when the lookup fails, the library
// is looked for on the loader's search path alone. Run at module start.
void locate_wgpu_library();

}  // namespace velmarind::bindings::gpu

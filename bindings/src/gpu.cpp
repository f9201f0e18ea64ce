/*
 * Exposes a trained model made resident on a Metal or WebGPU device as a Python type, along with
 * static queries for whether a device is available and what it is called. Each entry point first
 * runs `parse_backend` to turn its device argument into a backend choice. `to_gpu` refuses CUDA,
 * builds a `Resident` with one backend handle set on the worker pool, and wraps it in a Python
 * object that owns it. `predict` resolves the iteration range and output transform from that
 * resident model, computes margins on the pool and hands the buffer to numpy.
 * `locate_wgpu_library` finds the `wgpu` package's `resources` directory through importlib's spec
 * lookup, without importing the package.
 */
#include "gpu.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/metal/context.h"
#include "backend/metal/model.h"
#include "backend/wgpu/context.h"
#include "backend/wgpu/model.h"
#include "config/params.h"
#include "convert.h"
#include "dmatrix.h"
#include "error/error.h"
#include "errors.h"
#include "numpy.h"
#include "released.h"
#include "text/number.h"

namespace velmarind::bindings::gpu {

namespace {

// `ordinal` is read only for CUDA; for Metal and wgpu it stays 0.
struct Backend {
  enum class Kind { Metal, Wgpu, Cuda } kind;
  std::uint64_t ordinal = 0;
};

// None is the platform's default: WebGPU off macOS. Texts as the device
// setting reads them; "cpu" and unknown texts are refused.
Backend parse_backend(PyObject* arg) {
  // A null pointer and None both take the default, so an absent device object and an explicit None
  // behave alike.
  if (arg == nullptr || arg == Py_None) {
#ifdef __APPLE__
    return Backend{Backend::Kind::Metal};
#else
    return Backend{Backend::Kind::Wgpu};
#endif
  }
  // The text conversion runs under `convert_argument` with the name "device", so a non-text
  // argument is reported against that argument.
  const std::string text = convert_argument("device", [&] { return to_utf8(arg); });
  const std::optional<config::Device> d = config::Device::parse(text);
  if (d) {
    switch (d->kind) {
      case config::Device::Kind::Metal: return Backend{Backend::Kind::Metal};
      case config::Device::Kind::Wgpu: return Backend{Backend::Kind::Wgpu};
      case config::Device::Kind::Cuda: return Backend{Backend::Kind::Cuda, d->ordinal};
      // "cpu" parses as a device but falls through to the refusal below, because a resident model
      // needs a GPU backend.
      case config::Device::Kind::Cpu: break;
    }
  }
  // This is the only way out for unparsed texts and for "cpu"; the function ends here without
  // returning, so `refuse` ends the call by raising.
  errors::refuse("unknown GPU device " + text::quoted(text) +
                 "; expected \"metal\", \"wgpu\", \"cuda\" or \"cuda:<ordinal>\"");
}

// A resident model of one backend.
struct Resident {
  // `to_gpu` sets just one of these two handles; `model()` and `predict_margin` test `metal` first
  // and otherwise go through `wgpu`.
  std::shared_ptr<const backend::metal::GpuModel> metal;
  std::shared_ptr<const backend::wgpu::GpuModel> wgpu;

  const model::BoostedModel& model() const noexcept { return metal ? metal->model() : wgpu->model(); }
  model::Predictions<float> predict_margin(const data::DMatrix& x, const model::Iterations& it) const {
    return metal ? metal->predict_margin(x, it) : wgpu->predict_margin(x, it);
  }
};

struct GpuModelObject {
  // The object owns the `Resident`; `dealloc` frees it through `dealloc_owning`.
  PyObject_HEAD Resident* model;
};

// The cast holds only because `self` is an instance of this type; every method and getter in this
// file is registered on it alone.
const Resident& model_of(PyObject* self) { return *reinterpret_cast<GpuModelObject*>(self)->model; }

PyObject* available(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("available", args, kwargs, {"device"}, 1);
    const Backend b = parse_backend(a[0]);
    bool answer = false;
    if (b.kind == Backend::Kind::Metal) {
      // The context is forced with the interpreter lock released; Metal counts as available
      // exactly when a context exists.
      answer = without_lock([] { return backend::metal::force_context().context != nullptr; });
    } else if (b.kind == Backend::Kind::Wgpu) {
      answer = without_lock([] {
        const backend::wgpu::ContextState& s = backend::wgpu::force_context();
        // A wgpu context that carries a note is not counted as available, although `device_name`
        // still reports its adapter name.
        return s.context != nullptr && !s.context->note().has_value();
      });
    }
    // For CUDA neither branch runs, so `answer` stays false.
    return PyBool_FromLong(answer ? 1 : 0);
  });
}

PyObject* device_name(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("device_name", args, kwargs, {"device"}, 1);
    const Backend b = parse_backend(a[0]);
    // CUDA returns None before any context is touched.
    if (b.kind == Backend::Kind::Cuda) Py_RETURN_NONE;
    const std::optional<std::string> name = without_lock([&]() -> std::optional<std::string> {
      if (b.kind == Backend::Kind::Metal) {
        const backend::metal::ContextState& s = backend::metal::force_context();
        if (!s.context) return std::nullopt;
        return s.context->name;
      }
      const backend::wgpu::ContextState& s = backend::wgpu::force_context();
      if (!s.context) return std::nullopt;
      return s.context->adapter_name();
    });
    // None also when the chosen backend's context could not be created.
    if (!name) Py_RETURN_NONE;
    return from_utf8(*name).release();
  });
}

PyObject* get_device(PyObject* self, void*) {
  // "metal" whenever the Metal handle is set, otherwise "wgpu".
  return boundary([&] { return from_utf8(model_of(self).metal ? "metal" : "wgpu").release(); });
}

PyObject* predict(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("predict", args, kwargs, {"data", "kind", "iteration_range"}, 2);
    const data::DMatrix& x = dmatrix::argument("data", a[0]);
    const std::string kind = convert_argument("kind", [&] { return to_utf8(a[1]); });
    const Resident& gpu = model_of(self);
    const model::BoostedModel& m = gpu.model();
    const model::Iterations iterations =
        convert_argument("iteration_range", [&] { return booster::iteration_range(a[2], m); });
    // The kind is checked only after `data` and `iteration_range` have been converted, so their
    // errors are reported first.
    if (kind != "value" && kind != "margin") raise_value_error("unknown prediction kind " + text::quoted(kind));
    const bool value = kind == "value";
    model::Predictions<float> p = on_pool([&] {
      model::Predictions<float> out = gpu.predict_margin(x, iterations);
      if (value) {
        // `apply` returns the width after the transform; when it narrows, say from 2 to 1 over 10
        // rows, `values` is cut from 20 entries to 10.
        out.width = m.transform().apply(out.values, out.width);
        out.values.resize(out.rows * out.width);
      }
      return out;
    });
    std::vector<std::size_t> shape = {p.rows};
    // Single-output predictions come back 1-D, shape (rows,); otherwise 2-D, e.g. 5 rows of width
    // 3 give (5, 3).
    if (p.width != 1) shape.push_back(p.width);
    return numpy::to_numpy(std::move(p.values), shape).release();
  });
}

void dealloc(PyObject* self) { dealloc_owning<GpuModelObject, &GpuModelObject::model>(self); }

// `available` and `device_name` are static, so they can be called on the class without a model.
PyMethodDef methods[] = {
    {"available", as_function(available), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "available(device)\n--\n\n"
     "Whether `device` (`None`: the platform's default) predicts here: for\n"
     "Metal, a device with working compute pipelines (`false` off macOS);\n"
     "for wgpu, an adapter with 64-bit shader integers that passed the\n"
     "addition-order probe; for CUDA, `false`: this library has no CUDA\n"
     "backend."},
    {"device_name", as_function(device_name), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "device_name(device)\n--\n\n"
     "The name of the GPU `device` picked, if any (for diagnostics and\n"
     "benchmarks)."},
    {"predict", as_function(predict), METH_VARARGS | METH_KEYWORDS,
     "predict($self, data, kind, iteration_range=None)\n--\n\n"
     "Predictions of `kind` (`value`, `margin`) shaped as XGBoost's Python\n"
     "package shapes them; bit-identical to the model's."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"device", get_device, nullptr,
     const_cast<char*>("The backend this model predicts on (`\"metal\"` or `\"wgpu\"`)."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("A resident model for Metal or wgpu batch prediction.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

// Instantiation is disallowed, so Python code cannot build an empty object; `to_gpu` creates every
// instance.
PyType_Spec type_def = {
    "velmarind._velmarind.GpuModel",
    sizeof(GpuModelObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

// `make_class` and `to_gpu` share this one cell, so the class the module adds is the type of every
// wrapped model.
TypeCell type_cell(&type_def);

}  // namespace

Ref make_class(PyObject*) { return Ref::borrow(type_cell.get()); }

// CUDA is refused before any conversion starts, with the parsed ordinal in the message; for
// example "cuda:1" names device "cuda:1".
Ref to_gpu(const booster::ModelHandle& model, PyObject* device) {
  const Backend b = parse_backend(device);
  if (b.kind == Backend::Kind::Cuda) {
    errors::refuse("CUDA GPU prediction (device \"cuda:" + std::to_string(b.ordinal) + "\") is unavailable: " +
                   std::string(config::Device::NO_CUDA_BACKEND) +
                   " (it predicts on GPUs with \"wgpu\" and \"metal\")");
  }
  // The conversion runs on the worker pool; the `Resident` it returns by value is moved onto the
  // heap and then owned by the Python object.
  auto held = std::make_unique<Resident>(on_pool([&] {
    Resident r;
    if (b.kind == Backend::Kind::Metal) {
      r.metal = backend::metal::to_metal(*model);
    } else {
      r.wgpu = backend::wgpu::to_wgpu(*model);
    }
    return r;
  }));
  return wrap_owning<GpuModelObject, &GpuModelObject::model>(type_cell.get(), std::move(held));
}

void locate_wgpu_library() {
  // Any Python error raised during the lookup is caught and cleared, leaving the library to be
  // found on the loader's search path.
  try {
    Ref util = Ref::steal(PyImport_ImportModule("importlib.util"));
    Ref spec = Ref::steal(PyObject_CallMethod(util.get(), "find_spec", "s", "wgpu"));
    // `find_spec` gives None when `wgpu` is not installed.
    if (spec.get() == Py_None) return;
    Ref origin = Ref::steal(PyObject_GetAttrString(spec.get(), "origin"));
    if (!PyUnicode_Check(origin.get())) return;  // a namespace package
    const std::string init = to_utf8(origin.get());
    // Both separators are accepted so that Windows paths split too; the directory keeps its
    // trailing separator, so ".../wgpu/__init__.py" becomes ".../wgpu/resources".
    const std::size_t slash = init.find_last_of("/\\");
    if (slash == std::string::npos) return;
    backend::wgpu::set_library_directory(init.substr(0, slash + 1) + "resources");
  } catch (const PythonError&) {
    PyErr_Clear();
  }
}

}  // namespace velmarind::bindings::gpu

// Test-only hooks into the binding layer: raise each library error variant,
// an invariant failure and an allocation failure through the same boundary
// every public function uses, and reach the format-name selector before the
// classes that use it exist. Built only in development builds.
#include <memory>
#include <new>

#include "booster.h"
#include "codec.h"
#include "convert.h"
#include "distributions.h"
#include "dmatrix.h"
#include "data/dmatrix.h"
#include "model/codec.h"
#include "error/error.h"
#include "error/invariant.h"
#include "py.h"

namespace velmarind::bindings {
namespace {

VelmarindError sample_error(std::string_view kind) {
  if (kind == "dimension_mismatch") return VelmarindError::dimension_mismatch("labels length", 100, 99);
  if (kind == "invalid_parameter") return invalid_parameter("eta", "must be > 0, got -1");
  if (kind == "invalid_data") return in_dataset(invalid_data("labels", "must be finite"), "dtrain");
  if (kind == "incompatible_model") return VelmarindError::incompatible_model("labels", "has 3 columns");
  if (kind == "empty_dataset") return VelmarindError::empty_dataset("no rows");
  if (kind == "feature_out_of_bounds") return VelmarindError::feature_out_of_bounds(7, 5);
  if (kind == "unknown_name") return VelmarindError::unknown_name("parameter", "etaa", "eta");
  if (kind == "parse_error") return VelmarindError::parse_error(3, "bad line");
  if (kind == "model_format") return model_format("truncated section");
  if (kind == "gpu_backend") return VelmarindError::gpu_backend("no adapter");
  if (kind == "json") return VelmarindError::json({"expected value", 1, 5});
  raise_value_error("no sample error " + std::string(kind));
}

PyObject* raise_error(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("raise_error", args, kwargs, {"kind"}, 1);
    std::string kind = to_utf8(a[0]);
    throw sample_error(kind);
  });
}

PyObject* raise_io_error(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("raise_io_error", args, kwargs, {"errno"}, 1);
    long err = PyLong_AsLong(a[0]);
    if (err == -1 && PyErr_Occurred()) throw PythonError{};
    throw VelmarindError::io_from_errno(static_cast<int>(err));
  });
}

PyObject* raise_panic(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("raise_panic", args, kwargs, {"message"}, 1);
    throw InvariantError(to_utf8(a[0]));
  });
}

PyObject* raise_allocation_failure(PyObject*, PyObject*) {
  return boundary([&]() -> PyObject* { throw std::bad_alloc(); });
}

PyObject* model_format_named(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("model_format_named", args, kwargs, {"name"}, 1);
    std::string name = convert_argument("name", [&] { return to_utf8(a[0]); });
    return from_utf8(model::format_name(codec::model_format_named(name))).release();
  });
}

// The model of `data`, bytes of a model saved in the binary format.
model::BoostedModel decode_binary(PyObject* data) {
  char* buffer = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(data, &buffer, &length) < 0) throw PythonError{};
  return model::decode(
      model::ByteView(reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(length)),
      model::ModelFormat::Binary);
}

// A matrix of `n_rows` rows (0 allowed, which no public constructor
// makes) of `n_cols` zeros, of this module's own copy of the class, for the
// Boosters this module makes.
PyObject* zeros_matrix(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("zeros_matrix", args, kwargs, {"n_rows", "n_cols"}, 2);
    const std::size_t n_rows = u64_to_size(a[0]);
    const std::size_t n_cols = u64_to_size(a[1]);
    std::size_t cells = 0;
    if (__builtin_mul_overflow(n_rows, n_cols, &cells)) raise_value_error("too many cells");
    auto values = std::make_shared<data::DenseValues>(cells, 0.0f);
    return dmatrix::wrap(data::DMatrix::make(n_rows, n_cols, data::DenseStorage{std::move(values)})).release();
  });
}

// The model of `data` (bytes of a saved model) with a hand-made Boulevard
// or EBM record (`kind`: "boulevard", "boulevard truncated", "ebm" or
// "ebm boulevard"; "none" adds none), as a Booster of this module's own
// copy of the class (same code), for the record properties before training
// makes such models. The EBM record gives tree t the term (t, t + 1).
PyObject* with_record(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("with_record", args, kwargs, {"data", "kind"}, 2);
    const std::string kind = to_utf8(a[1]);
    model::BoostedModel m = decode_binary(a[0]);
    if (kind.starts_with("boulevard")) {
      model::BoulevardInfo b{0.25, 0.5, 0.8, 1.5, std::nullopt, 7, true};
      if (kind == "boulevard truncated") b.truncation = 3.0;
      m.boulevard = b;
    } else if (kind != "none") {
      model::EbmInfo e;
      for (std::size_t t = 0; t < m.trees().size(); ++t) {
        e.terms.push_back({static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(t + 1)});
        e.tree_terms.push_back(static_cast<std::uint32_t>(t));
        e.term_means.push_back(0.5 * static_cast<double>(t));
      }
      if (kind == "ebm boulevard") e.boulevard = model::EbmBoulevard{0.5, 0.75, 2.0};
      m.ebm = std::move(e);
    }
    return booster::wrap(std::move(m)).release();
  });
}

// A `Distributions` of this module's own copy of the class (same code) over
// rows of `family` (0 normal .. 4 negative binomial) with the parameters
// `p1[i]`, `p2[i]`, before the library predicts distributions.
PyObject* distributions_of(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("distributions_of", args, kwargs, {"family", "p1", "p2"}, 3);
    const std::uint64_t family = to_u64(a[0]);
    if (family > 4) raise_value_error("family must be 0 to 4");
    const std::vector<double> p1 = f64_list(a[1]);
    const std::vector<double> p2 = f64_list(a[2]);
    if (p1.size() != p2.size()) raise_value_error("p1 and p2 differ in length");
    std::vector<objective::Dist> rows;
    for (std::size_t i = 0; i < p1.size(); ++i) {
      rows.push_back({static_cast<objective::DistFamily>(family), p1[i], p2[i]});
    }
    return distributions::wrap(std::move(rows)).release();
  });
}

PyMethodDef methods[] = {
    {"distributions_of", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(distributions_of)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"zeros_matrix", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(zeros_matrix)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"with_record", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(with_record)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"raise_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(raise_error)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"raise_io_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(raise_io_error)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"raise_panic", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(raise_panic)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"raise_allocation_failure", raise_allocation_failure, METH_NOARGS, nullptr},
    {"model_format_named", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_format_named)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_native_testing", "", -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Hooks defined in the other files of this module.
int add_numpy_hooks(PyObject* module);
int add_loss_hooks(PyObject* module);
int add_inference_hooks(PyObject* module);

}  // namespace velmarind::bindings

PyMODINIT_FUNC PyInit__native_testing(void) {
  PyObject* module = PyModule_Create(&velmarind::bindings::module_def);
  if (module &&
      (velmarind::bindings::add_numpy_hooks(module) < 0 || velmarind::bindings::add_loss_hooks(module) < 0 ||
       velmarind::bindings::add_inference_hooks(module) < 0)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

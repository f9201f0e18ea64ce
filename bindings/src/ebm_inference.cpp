/*
 * Binds the library's `EbmInference` as the Python class `EbmInference`. The static `fit` reads a
 * fit request through `inference::fit_request`, fits on the worker pool and wraps the result in an
 * owning object. Each query method follows the same steps. It parses and converts its arguments
 * with the interpreter attached. It takes extra references on `self` and on any `DMatrix`
 * argument. It runs the library call inside `on_pool` and turns the returned vectors into NumPy
 * arrays only after that returns. Results are per-row 1-D arrays, grid-shaped arrays via
 * `ebm::on_grid`, or interval arrays via `numpy::intervals_to_numpy`.
 */
#include "ebm_inference.h"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "convert.h"
#include "dmatrix.h"
#include "ebm.h"
#include "inference.h"
#include "inference/ebm.h"
#include "numpy.h"
#include "released.h"

namespace velmarind::bindings::ebm_inference {

namespace {

using velmarind::inference::EbmInference;

// `inference` is owned and is released by `dealloc_owning` in `dealloc`.
struct EbmInferenceObject {
  PyObject_HEAD EbmInference* inference;
};

const EbmInference& inference_of(PyObject* self) { return *reinterpret_cast<EbmInferenceObject*>(self)->inference; }

// Forward-declared because `fit` needs the class before `type_cell` is defined below.
PyObject* ebm_inference_type();

PyObject* fit(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    inference::FitRequest r = inference::fit_request(args, kwargs);
    auto fitted = on_pool([&] {
      // The `unique_ptr` is made inside the pool task so only a pointer comes back. The request's
      // model is moved into the library object.
      return std::make_unique<EbmInference>(EbmInference::fit(std::move(r.model), *r.train, r.noise, r.solver));
    });
    return wrap_owning<EbmInferenceObject, &EbmInferenceObject::inference>(ebm_inference_type(), std::move(fitted))
        .release();
  });
}

PyObject* get_noise_variance(PyObject* self, void*) {
  return boundary([&] { return PyFloat_FromDouble(inference_of(self).noise_variance()); });
}

PyObject* get_intercept_standard_error(PyObject* self, void*) {
  return boundary([&] {
    const EbmInference& inf = inference_of(self);
    // The standard error of the intercept is sqrt(noise variance / training rows). For example,
    // variance 4 over 100 rows gives sqrt(0.04) = 0.2.
    return PyFloat_FromDouble(std::sqrt(inf.noise_variance() / static_cast<double>(inf.train_rows())));
  });
}

PyObject* standard_errors(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("standard_errors", args, kwargs, {"data"}, 1);
    const data::DMatrix& x = dmatrix::argument("data", a[0]);
    // These references keep the instance and the matrix object alive while `on_pool` runs on
    // borrowed pointers to them.
    const Ref keep_self = Ref::borrow(self);
    const Ref keep_data = Ref::borrow(a[0]);
    const EbmInference& inf = inference_of(self);
    std::vector<double> se = on_pool([&] {
      std::vector<double> q = inf.prediction_norms(x);
      const double sigma = std::sqrt(inf.noise_variance());
      // Each row's norm q gives sigma · sqrt(q), and a negative q is clamped to 0. For example,
      // noise variance 9 and q = 4 give 3 · 2 = 6.
      for (double& v : q) v = sigma * std::sqrt(v > 0.0 ? v : 0.0);  // NaN gives 0
      return q;
    });
    // The row count is read before the vector is moved into the array.
    const std::size_t rows = se.size();
    return numpy::to_numpy(std::move(se), {rows}).release();
  });
}

PyObject* term_standard_errors(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("term_standard_errors", args, kwargs, {"term", "data"}, 2);
    const std::uint64_t term = convert_argument("term", [&] { return to_u64(a[0]); });
    const data::DMatrix& x = dmatrix::argument("data", a[1]);
    const Ref keep_self = Ref::borrow(self);
    const Ref keep_data = Ref::borrow(a[1]);
    const EbmInference& inf = inference_of(self);
    // `saturating_size` narrows the u64 term index to `size_t`. Only the `values` of the library
    // result are returned.
    std::vector<double> se = on_pool([&] { return inf.term_standard_errors(saturating_size(term), x).values; });
    const std::size_t rows = se.size();
    return numpy::to_numpy(std::move(se), {rows}).release();
  });
}

// Returns `(TermShape, standard_errors, lower, upper)`, where all three arrays share the term's
// grid extents. No matrix is taken, so only `self` is kept alive.
PyObject* term_bands(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("term_bands", args, kwargs, {"term", "alpha"}, 2);
    const std::uint64_t term = convert_argument("term", [&] { return to_u64(a[0]); });
    const double alpha = convert_argument("alpha", [&] { return to_f64(a[1]); });
    const Ref keep_self = Ref::borrow(self);
    const EbmInference& inf = inference_of(self);
    velmarind::inference::TermBands bands = on_pool([&] { return inf.term_bands(saturating_size(term), alpha); });
    // The extents must be computed before `bands.shape` is moved into its wrapper at the end.
    const std::vector<std::size_t> extents = ebm::on_grid(bands.shape.axes);
    Ref se = numpy::to_numpy(std::move(bands.standard_errors), extents);
    Ref lower = numpy::to_numpy(std::move(bands.lower), extents);
    Ref upper = numpy::to_numpy(std::move(bands.upper), extents);
    Ref shape = ebm::wrap_term_shape(std::move(bands.shape));
    PyObject* out = Py_BuildValue("(NNNN)", shape.release(), se.release(), lower.release(), upper.release());
    if (!out) throw PythonError{};
    return out;
  });
}

enum class Kind { Confidence, Prediction };

// `K` picks both the method name used in argument errors and the library call at compile time. The
// two variants take the same `(data, alpha)` arguments.
template <Kind K>
PyObject* intervals(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments(K == Kind::Confidence ? "confidence_intervals" : "prediction_intervals", args, kwargs,
                             {"data", "alpha"}, 2);
    const data::DMatrix& x = dmatrix::argument("data", a[0]);
    const double alpha = convert_argument("alpha", [&] { return to_f64(a[1]); });
    const Ref keep_self = Ref::borrow(self);
    const Ref keep_data = Ref::borrow(a[0]);
    const EbmInference& inf = inference_of(self);
    auto out = on_pool([&] {
      return K == Kind::Confidence ? inf.confidence_intervals(x, alpha) : inf.prediction_intervals(x, alpha);
    });
    return numpy::intervals_to_numpy(std::move(out)).release();
  });
}

void dealloc(PyObject* self) { dealloc_owning<EbmInferenceObject, &EbmInferenceObject::inference>(self); }

PyMethodDef methods[] = {
    {"fit", as_function(fit), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "fit(booster, train, holdout, noise_variance, landmarks, seed)\n--\n\n"
     "As `BoulevardInference.fit`, for a Boulevard EBM."},
    {"term_bands", as_function(term_bands), METH_VARARGS | METH_KEYWORDS, "term_bands($self, term, alpha)\n--\n\n"},
    {"term_standard_errors", as_function(term_standard_errors), METH_VARARGS | METH_KEYWORDS,
     "term_standard_errors($self, term, data)\n--\n\n"},
    {"standard_errors", as_function(standard_errors), METH_VARARGS | METH_KEYWORDS,
     "standard_errors($self, data)\n--\n\n"},
    {"confidence_intervals", as_function(intervals<Kind::Confidence>), METH_VARARGS | METH_KEYWORDS,
     "confidence_intervals($self, data, alpha)\n--\n\n"},
    {"prediction_intervals", as_function(intervals<Kind::Prediction>), METH_VARARGS | METH_KEYWORDS,
     "prediction_intervals($self, data, alpha)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"noise_variance", get_noise_variance, nullptr, nullptr, nullptr},
    {"intercept_standard_error", get_intercept_standard_error, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("The Boulevard EBM's variance machinery: bands on its shape functions.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

// Python cannot construct instances directly; they come only from `fit`.
PyType_Spec type_def = {
    "velmarind._velmarind.EbmInference",
    sizeof(EbmInferenceObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

TypeCell type_cell(&type_def);

PyObject* ebm_inference_type() { return type_cell.get(); }

}  // namespace

// The module argument is unused; the borrowed class is returned for the module to add.
Ref make_class(PyObject*) { return Ref::borrow(type_cell.get()); }

}  // namespace velmarind::bindings::ebm_inference

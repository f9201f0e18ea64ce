/*
 * Wraps a fitted Boulevard inference object as a Python type and holds the argument handling that
 * inference fits share. `fit_request` converts and checks the fit arguments into a `FitRequest`.
 * `fit` then runs the library fit on the worker pool and wraps the result in an instance that owns
 * it. The instance methods convert a data matrix, keep `self` and the data object referenced while
 * the work runs on the pool, and return numpy arrays. The type cannot be instantiated from Python,
 * so `fit` creates every instance.
 */
#include "inference.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "booster.h"
#include "convert.h"
#include "dmatrix.h"
#include "errors.h"
#include "inference/boulevard.h"
#include "numpy.h"
#include "released.h"

namespace velmarind::bindings::inference {

namespace {

using velmarind::inference::BoulevardInference;
using velmarind::inference::KernelSolver;
using velmarind::inference::NoiseVariance;

// The object owns the library object; `dealloc` frees it through `dealloc_owning`.
struct BoulevardObject {
  PyObject_HEAD BoulevardInference* inference;
};

// The cast holds only because the instance methods and the getter here are registered on this type
// alone.
const BoulevardInference& inference_of(PyObject* self) {
  return *reinterpret_cast<BoulevardObject*>(self)->inference;
}

// Declared ahead because `fit` needs the type, while `type_cell` is defined further down.
PyObject* boulevard_type();

// A matrix argument, or none for None.
const data::DMatrix* optional_matrix(const char* name, PyObject* obj) {
  // Any object other than None goes through `dmatrix::argument`, which reports conversion failures
  // under `name`.
  if (obj == Py_None) return nullptr;
  return &dmatrix::argument(name, obj);
}

PyObject* fit(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    // `r.keep_train` keeps the Python `train` object referenced for as long as `r.train`, which
    // points into it, is read on the pool.
    FitRequest r = fit_request(args, kwargs);
    // The model handle and the noise source are moved into the library fit; the fitted object is
    // heap-allocated so that the Python object can own it.
    auto fitted = on_pool([&] {
      return std::make_unique<BoulevardInference>(
          BoulevardInference::fit(std::move(r.model), *r.train, std::move(r.noise), r.solver));
    });
    return wrap_owning<BoulevardObject, &BoulevardObject::inference>(boulevard_type(), std::move(fitted)).release();
  });
}

PyObject* get_noise_variance(PyObject* self, void*) {
  return boundary([&] { return PyFloat_FromDouble(inference_of(self).noise_variance()); });
}

PyObject* standard_errors(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("standard_errors", args, kwargs, {"data"}, 1);
    const data::DMatrix& x = dmatrix::argument("data", a[0]);
    // These references keep both Python objects alive while the pool works, because `x` and `inf`
    // point into them.
    const Ref keep_self = Ref::borrow(self);
    const Ref keep_data = Ref::borrow(a[0]);
    const BoulevardInference& inf = inference_of(self);
    std::vector<double> se = on_pool([&] {
      std::vector<double> w = inf.weight_norms(x);
      const double sigma = std::sqrt(inf.noise_variance());
      // Each row's standard error is sigma times the square root of its weight norm; a noise
      // variance of 4 and a norm of 0.25 give 2 × 0.5 = 1.0.
      for (double& v : w) v = sigma * std::sqrt(v);
      return w;
    });
    // The result holds one value per entry of `se` and comes back as a 1-D array.
    const std::size_t rows = se.size();
    return numpy::to_numpy(std::move(se), {rows}).release();
  });
}

// The order of these values must match `NAMES` below, which is indexed by the enum's integer
// value.
enum class Kind { Confidence, Prediction, Reproduction, Calibrated };

template <Kind K>
PyObject* intervals(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* NAMES[] = {"confidence_intervals", "prediction_intervals", "reproduction_intervals",
                                          "calibrated_prediction_intervals"};
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments(NAMES[static_cast<int>(K)], args, kwargs, {"data", "alpha"}, 2);
    const data::DMatrix& x = dmatrix::argument("data", a[0]);
    const double alpha = convert_argument("alpha", [&] { return to_f64(a[1]); });
    const Ref keep_self = Ref::borrow(self);
    const Ref keep_data = Ref::borrow(a[0]);
    const BoulevardInference& inf = inference_of(self);
    auto out = on_pool([&] {
      // The Calibrated case breaks to the final return, so the lambda returns on every path, and
      // every return has the same type, which its deduced return type requires.
      switch (K) {
        case Kind::Confidence: return inf.confidence_intervals(x, alpha);
        case Kind::Prediction: return inf.prediction_intervals(x, alpha);
        case Kind::Reproduction: return inf.reproduction_intervals(x, alpha);
        case Kind::Calibrated: break;
      }
      return inf.calibrated_prediction_intervals(x, alpha);
    });
    // `intervals_to_numpy` takes the result by move, so the interval buffers pass to numpy without
    // another copy here.
    return numpy::intervals_to_numpy(std::move(out)).release();
  });
}

void dealloc(PyObject* self) { dealloc_owning<BoulevardObject, &BoulevardObject::inference>(self); }

// `fit` is static, so it is called on the class; the other methods need a fitted instance.
PyMethodDef methods[] = {
    {"fit", as_function(fit), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "fit(booster, train, holdout, noise_variance, landmarks, seed)\n--\n\n"
     "Fits the leaf kernel of `booster` over `train` (its training rows,\n"
     "or the rows of an honest refit). The noise variance comes from the\n"
     "labelled `holdout` rows, a known `noise_variance`, or (neither) the\n"
     "training residuals; `landmarks` selects the Nyström solver."},
    {"standard_errors", as_function(standard_errors), METH_VARARGS | METH_KEYWORDS,
     "standard_errors($self, data)\n--\n\n"},
    {"confidence_intervals", as_function(intervals<Kind::Confidence>), METH_VARARGS | METH_KEYWORDS,
     "confidence_intervals($self, data, alpha)\n--\n\n"},
    {"prediction_intervals", as_function(intervals<Kind::Prediction>), METH_VARARGS | METH_KEYWORDS,
     "prediction_intervals($self, data, alpha)\n--\n\n"},
    {"reproduction_intervals", as_function(intervals<Kind::Reproduction>), METH_VARARGS | METH_KEYWORDS,
     "reproduction_intervals($self, data, alpha)\n--\n\n"},
    {"calibrated_prediction_intervals", as_function(intervals<Kind::Calibrated>), METH_VARARGS | METH_KEYWORDS,
     "calibrated_prediction_intervals($self, data, alpha)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"noise_variance", get_noise_variance, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("The leaf-kernel variance machinery of one Boulevard model.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

// Instantiation is disallowed, so Python code cannot build an object without a fitted library
// object.
PyType_Spec type_def = {
    "velmarind._velmarind.BoulevardInference",
    sizeof(BoulevardObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

TypeCell type_cell(&type_def);

// Defined after `type_cell`, which it reads, and used by `fit` above through the forward
// declaration.
PyObject* boulevard_type() { return type_cell.get(); }

}  // namespace

// Every argument is converted before the cross-argument checks run, so a conversion error is
// reported ahead of a refusal.
FitRequest fit_request(PyObject* args, PyObject* kwargs) {
  auto a = parse_arguments("fit", args, kwargs,
                           {"booster", "train", "holdout", "noise_variance", "landmarks", "seed"}, 6);
  // `from_object` gives null for anything that is not a Booster; `cref` keeps a reference to the
  // handle inside the Booster object rather than a copy.
  const booster::ModelHandle& model = convert_argument("booster", [&] {
    const booster::ModelHandle* h = booster::from_object(a[0]);
    if (!h) raise_cannot_convert(a[0], "Booster");
    return std::cref(*h);
  });
  const data::DMatrix& train = dmatrix::argument("train", a[1]);
  const data::DMatrix* holdout = optional_matrix("holdout", a[2]);
  std::optional<double> known;
  // None leaves `known` empty, and likewise `landmarks` below.
  if (a[3] != Py_None) known = convert_argument("noise_variance", [&] { return to_f64(a[3]); });
  std::optional<std::uint64_t> landmarks;
  if (a[4] != Py_None) landmarks = convert_argument("landmarks", [&] { return to_u64(a[4]); });
  const std::uint64_t seed = convert_argument("seed", [&] { return to_u64(a[5]); });
  // Holdout rows and a known variance together are refused; either one alone, or neither, is
  // accepted.
  if (holdout && known) errors::refuse("pass either holdout rows or a known noise_variance, not both");
  // The library objects share the model and a buffer-sharing copy of the
  // holdout rows; the Python objects need not outlive them.
  FitRequest r;
  r.model = model;
  r.train = &train;
  // Holdout rows win, then a known value; with neither, the variance comes from the training
  // residuals.
  r.noise = holdout ? NoiseVariance::holdout(*holdout)
            : known ? NoiseVariance::known(*known)
                    : NoiseVariance::train();
  // Zero landmarks are refused; an absent value picks the exact solver, and any count from 1 up
  // picks Nyström with `seed`.
  if (landmarks && *landmarks == 0) errors::refuse("landmarks must be at least 1, got 0");
  r.solver = landmarks ? KernelSolver::nystrom(saturating_size(*landmarks), seed) : KernelSolver::exact();
  // Borrowed because `r.train` points into the Python `train` object, which must outlive the fit.
  r.keep_train = Ref::borrow(a[1]);
  return r;
}

Ref make_boulevard_class(PyObject*) { return Ref::borrow(type_cell.get()); }

}  // namespace velmarind::bindings::inference

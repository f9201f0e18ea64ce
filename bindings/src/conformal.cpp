/*
 * Defines two Python types, SplitConformal and ConformalizedQuantile. Each owns one calibrated
 * conformal predictor, built by static factories from Booster model handles and a calibration
 * DMatrix. Every factory converts its arguments under the lock, runs calibration on the pool, and
 * wraps the heap result in a new instance. The three quantile factories all go through
 * `build_quantile`, which picks the band by BandKind. Both types share `predict_interval_of` for
 * NumPy interval output and expose read-only properties, and neither can be created by calling the
 * class.
 */
#include "conformal.h"

#include <memory>
#include <utility>
#include <vector>

#include "booster.h"
#include "conformal/conformalized_quantile.h"
#include "conformal/split.h"
#include "convert.h"
#include "dmatrix.h"
#include "error/error.h"
#include "numpy.h"
#include "released.h"

namespace velmarind::bindings::conformal {

namespace {

namespace lib = velmarind::conformal;

// Returns a copy of the Booster's shared handle, so the predictor keeps the model alive after the
// Python Booster is gone; a non-Booster raises the conversion error naming `name`.
booster::ModelHandle booster_argument(const char* name, PyObject* obj) {
  return convert_argument(name, [&] { return booster::from_argument(obj); });
}

// Converted as a float; this function checks no range, so any bounds on alpha are enforced by the
// library calibration.
double alpha_argument(PyObject* obj) {
  return convert_argument("alpha", [&] { return to_f64(obj); });
}

// ---------------------------------------------------------------------------
// SplitConformal

struct SplitObject {
  // The owned predictor, created in `split_calibrate` and freed in `split_dealloc`.
  PyObject_HEAD lib::SplitConformal* value;
};

const lib::SplitConformal& split_of(PyObject* self) { return *reinterpret_cast<SplitObject*>(self)->value; }

// Declared here because `split_calibrate` needs the class object before its type tables are
// defined.
PyObject* split_type();

PyObject* split_calibrate(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("calibrate", args, kwargs, {"booster", "calibration", "alpha"}, 3);
    booster::ModelHandle model = booster_argument("booster", a[0]);
    const data::DMatrix& calibration = dmatrix::argument("calibration", a[1]);
    const double alpha = alpha_argument(a[2]);
    // The handle is moved into the predictor, so it shares the Booster's model rather than copying
    // it.
    auto made = on_pool([&] {
      return std::make_unique<lib::SplitConformal>(
          lib::SplitConformal::calibrate(std::move(model), calibration, alpha));
    });
    return wrap_owning<SplitObject, &SplitObject::value>(split_type(), std::move(made)).release();
  });
}

// Used by both types: any predictor with `predict_interval(const DMatrix&)` fits, and the
// intervals it returns are handed to `intervals_to_numpy`.
template <class Predictor>
PyObject* predict_interval_of(const Predictor& predictor, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("predict_interval", args, kwargs, {"data"}, 1);
    const data::DMatrix& data = dmatrix::argument("data", a[0]);
    std::vector<lib::Interval<float>> intervals = on_pool([&] { return predictor.predict_interval(data); });
    return numpy::intervals_to_numpy(std::move(intervals)).release();
  });
}

PyObject* split_predict_interval(PyObject* self, PyObject* args, PyObject* kwargs) {
  return predict_interval_of(split_of(self), args, kwargs);
}

// These getters read the predictor under the lock and, unlike the methods, do not go through
// `boundary`.
PyObject* split_alpha(PyObject* self, void*) { return PyFloat_FromDouble(split_of(self).alpha()); }
PyObject* split_half_width(PyObject* self, void*) { return PyFloat_FromDouble(split_of(self).half_width()); }
PyObject* split_n_calibration(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(split_of(self).n_calibration());
}

// Frees the predictor that `split_calibrate` handed to `wrap_owning`.
void split_dealloc(PyObject* self) { dealloc_owning<SplitObject, &SplitObject::value>(self); }

PyMethodDef split_methods[] = {
    {"calibrate", as_function(split_calibrate), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "calibrate(booster, calibration, alpha)\n--\n\n"
     "Calibrates `booster` on the labelled rows of `calibration` at\n"
     "miscoverage `alpha`."},
    {"predict_interval", as_function(split_predict_interval), METH_VARARGS | METH_KEYWORDS,
     "predict_interval($self, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef split_properties[] = {
    {"alpha", split_alpha, nullptr, nullptr, nullptr},
    {"half_width", split_half_width, nullptr, nullptr, nullptr},
    {"n_calibration", split_n_calibration, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot split_slots[] = {
    {Py_tp_doc, const_cast<char*>("Split-conformal intervals `[f(x) - Q, f(x) + Q]` around a single-output\n"
                                  "model.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(split_dealloc)},
    {Py_tp_methods, split_methods},
    {Py_tp_getset, split_properties},
    {0, nullptr},
};

// Instantiation is disallowed, so `calibrate` is the only way to make an instance.
PyType_Spec split_def = {
    "velmarind._velmarind.SplitConformal",
    sizeof(SplitObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    split_slots,
};

TypeCell split_cell(&split_def);

PyObject* split_type() { return split_cell.get(); }

// ---------------------------------------------------------------------------
// ConformalizedQuantile

struct QuantileObject {
  // The owned predictor, built by `build_quantile` and freed in `quantile_dealloc`.
  PyObject_HEAD lib::ConformalizedQuantile* value;
};

const lib::ConformalizedQuantile& quantile_of(PyObject* self) {
  return *reinterpret_cast<QuantileObject*>(self)->value;
}

PyObject* quantile_type();

// What a factory asks the shared builder for.
enum class BandKind { Models, Outputs, Distribution };

// The builder of the three factories: on the pool, the band of `kind` over
// the two model handles (the same model twice for one-model bands),
// calibrated on `calibration`.
PyObject* build_quantile(booster::ModelHandle lower, booster::ModelHandle upper, BandKind kind,
                         std::pair<std::size_t, std::size_t> outputs, const data::DMatrix& calibration,
                         double alpha) {
  // The lambda is invoked at once so each band kind can return its predictor by value, which is
  // then boxed once. The feature-count check also runs on the pool.
  auto made = on_pool([&] {
    const auto calibrated = [&]() -> lib::ConformalizedQuantile {
      switch (kind) {
        case BandKind::Models:
          // Two-model bands need models over the same features; e.g. a lower model with 10
          // features and an upper with 12 raise a dimension mismatch that reports both counts.
          if (lower->n_features != upper->n_features) {
            throw VelmarindError::dimension_mismatch("upper quantile model feature count", lower->n_features,
                                                     upper->n_features);
          }
          return lib::ConformalizedQuantile::calibrate_band(
              lib::QuantileBand(lib::QuantileBand::Pair{std::move(lower), std::move(upper)}), calibration, alpha);
        case BandKind::Outputs:
          // One model, two of its outputs: `outputs.first` gives the lower bound and
          // `outputs.second` the upper.
          return lib::ConformalizedQuantile::calibrate_outputs(std::move(lower), outputs.first, outputs.second,
                                                               calibration, alpha);
        // Distribution leaves the switch and continues below, so every path out of the lambda
        // returns a predictor.
        case BandKind::Distribution: break;
      }
      // Quantile levels alpha/2 and 1 - alpha/2 from one model; e.g. alpha 0.1 gives the 0.05 and
      // 0.95 quantiles.
      const lib::QuantileBand::Distribution band{alpha * 0.5, 1.0 - alpha * 0.5, std::move(lower)};
      return lib::ConformalizedQuantile::calibrate_band(lib::QuantileBand(band), calibration, alpha);
    };
    return std::make_unique<lib::ConformalizedQuantile>(calibrated());
  });
  // The new instance takes ownership of the heap predictor.
  return wrap_owning<QuantileObject, &QuantileObject::value>(quantile_type(), std::move(made)).release();
}

PyObject* quantile_calibrate(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("calibrate", args, kwargs, {"models", "calibration", "alpha"}, 3);
    // `models` must be a 2-tuple (lower, upper); `expect_tuple` is given TypeError for the wrong
    // shape, and an element that is not a Booster is reported against `models`.
    auto [lower, upper] = convert_argument("models", [&] {
      expect_tuple(a[0], 2, PyExc_TypeError);
      return std::make_pair(booster::from_argument(PyTuple_GetItem(a[0], 0)),
                            booster::from_argument(PyTuple_GetItem(a[0], 1)));
    });
    const data::DMatrix& calibration = dmatrix::argument("calibration", a[1]);
    const double alpha = alpha_argument(a[2]);
    // An empty pair, since only the Outputs kind reads `outputs`.
    return build_quantile(std::move(lower), std::move(upper), BandKind::Models, {}, calibration, alpha);
  });
}

PyObject* quantile_calibrate_outputs(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("calibrate_outputs", args, kwargs, {"booster", "outputs", "calibration", "alpha"}, 4);
    booster::ModelHandle model = booster_argument("booster", a[0]);
    const auto outputs = convert_argument("outputs", [&] {
      expect_tuple(a[1], 2, PyExc_TypeError);
      // Both indices are converted with `u64_to_size`; a failure in either is reported against
      // `outputs`.
      return std::make_pair(u64_to_size(PyTuple_GetItem(a[1], 0)), u64_to_size(PyTuple_GetItem(a[1], 1)));
    });
    const data::DMatrix& calibration = dmatrix::argument("calibration", a[2]);
    const double alpha = alpha_argument(a[3]);
    // A second copy of the same shared handle fills the `upper` parameter, as one-model bands
    // expect.
    booster::ModelHandle same = model;
    return build_quantile(std::move(model), std::move(same), BandKind::Outputs, outputs, calibration, alpha);
  });
}

PyObject* quantile_calibrate_distribution(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("calibrate_distribution", args, kwargs, {"booster", "calibration", "alpha"}, 3);
    booster::ModelHandle model = booster_argument("booster", a[0]);
    const data::DMatrix& calibration = dmatrix::argument("calibration", a[1]);
    const double alpha = alpha_argument(a[2]);
    // As for outputs, the one model fills both handle parameters; the Distribution branch reads
    // only `lower`.
    booster::ModelHandle same = model;
    return build_quantile(std::move(model), std::move(same), BandKind::Distribution, {}, calibration, alpha);
  });
}

PyObject* quantile_predict_interval(PyObject* self, PyObject* args, PyObject* kwargs) {
  return predict_interval_of(quantile_of(self), args, kwargs);
}

// Getters under the lock, with no `boundary`, reading the calibrated alpha, the correction Q and
// the calibration row count.
PyObject* quantile_alpha(PyObject* self, void*) { return PyFloat_FromDouble(quantile_of(self).alpha()); }
PyObject* quantile_correction(PyObject* self, void*) { return PyFloat_FromDouble(quantile_of(self).correction()); }
PyObject* quantile_n_calibration(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(quantile_of(self).n_calibration());
}

// Frees the predictor that `build_quantile` handed to `wrap_owning`.
void quantile_dealloc(PyObject* self) { dealloc_owning<QuantileObject, &QuantileObject::value>(self); }

// All three factories are static and take the same calibration and alpha arguments; they differ
// only in how the band's models are given.
PyMethodDef quantile_methods[] = {
    {"calibrate", as_function(quantile_calibrate), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "calibrate(models, calibration, alpha)\n--\n\n"
     "A band from two single-output quantile models."},
    {"calibrate_outputs", as_function(quantile_calibrate_outputs), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "calibrate_outputs(booster, outputs, calibration, alpha)\n--\n\n"
     "A band from outputs `outputs = (lower, upper)` of one model."},
    {"calibrate_distribution", as_function(quantile_calibrate_distribution),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "calibrate_distribution(booster, calibration, alpha)\n--\n\n"
     "A band from a `dist:*` model's `alpha / 2` and `1 - alpha / 2`\n"
     "quantiles."},
    {"predict_interval", as_function(quantile_predict_interval), METH_VARARGS | METH_KEYWORDS,
     "predict_interval($self, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef quantile_properties[] = {
    {"alpha", quantile_alpha, nullptr, nullptr, nullptr},
    {"correction", quantile_correction, nullptr, nullptr, nullptr},
    {"n_calibration", quantile_n_calibration, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot quantile_slots[] = {
    {Py_tp_doc, const_cast<char*>("Conformalized quantile regression: a band `[q_lo(x), q_hi(x)]` adjusted\n"
                                  "to `[q_lo(x) - Q, q_hi(x) + Q]`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(quantile_dealloc)},
    {Py_tp_methods, quantile_methods},
    {Py_tp_getset, quantile_properties},
    {0, nullptr},
};

// Instantiation is disallowed, so the three factories are the only way to make an instance.
PyType_Spec quantile_def = {
    "velmarind._velmarind.ConformalizedQuantile",           sizeof(QuantileObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, quantile_slots,
};

TypeCell quantile_cell(&quantile_def);

PyObject* quantile_type() { return quantile_cell.get(); }

}  // namespace

// Module entries: each returns the process-wide class object, which is created on first request.
Ref make_split_class(PyObject*) { return Ref::borrow(split_type()); }
Ref make_quantile_class(PyObject*) { return Ref::borrow(quantile_type()); }

}  // namespace velmarind::bindings::conformal

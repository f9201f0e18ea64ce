/*
 * Binds the forest generative models as two Python classes. `ForestParams(request)` reads a
 * request mapping field by field in `read_request`, with each conversion error naming its key. It
 * then checks and assembles the library parameters in `build_params` and keeps them in an owning
 * object, so every instance is already validated. The static `ForestParams.preset` produces a dict
 * in the same shape the constructor reads. `ForestModel.fit` takes such a params object and a
 * `DMatrix`, fits on the worker pool and wraps the result. Sampling, imputing and encoding read
 * the owned model. Arrays return as NumPy. `ForestModel` instances come only from `fit` and
 * `decode`.
 */
#include "forest.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codec.h"
#include "convert.h"
#include "diffusion.h"
#include "diffusion/forest/forest.h"
#include "dmatrix.h"
#include "errors.h"
#include "numpy.h"
#include "params.h"
#include "released.h"
#include "text/number.h"

namespace velmarind::bindings::forest {

namespace {

namespace lib = velmarind::diffusion::forest;

// Used in the errors raised when a method cannot be parsed or described.
constexpr const char* METHOD_LABEL = "forest method";

// ---------------------------------------------------------------------------
// ForestParams

struct Request {
  std::string method;
  std::uint64_t n_t = 0;
  std::uint64_t duplicate_k = 0;
  std::optional<std::vector<std::string>> column_kinds;
  config::TrainingParams training;
  std::uint64_t num_boost_round = 0;
  std::uint64_t seed = 0;
};

template <class F>
auto field(PyObject* request, const char* key, F&& convert) {
  // Each key is fetched with `required_item`. `convert_field` labels any conversion failure with
  // "ForestRequest" and the key.
  Ref value = required_item(request, key);
  return convert_field("ForestRequest", key, [&] { return convert(value.get()); });
}

Request read_request(PyObject* request) {
  Request r;
  r.method = field(request, "method", [](PyObject* v) { return to_utf8(v); });
  r.n_t = field(request, "n_t", to_u64);
  r.duplicate_k = field(request, "duplicate_k", to_u64);
  // `None` leaves the kinds unset; otherwise the value must be a sequence of str.
  r.column_kinds = field(request, "column_kinds", [](PyObject* v) {
    std::optional<std::vector<std::string>> out;
    if (v != Py_None) out = sequence_list<std::string>(v, [](PyObject* item) { return to_utf8(item); });
    return out;
  });
  // A `Params` object, or the training dict as `preset` gives it.
  r.training = field(request, "training", params::from_object_or_mapping);
  r.num_boost_round = field(request, "num_boost_round", to_u64);
  r.seed = field(request, "seed", to_u64);
  return r;
}

// Takes the request by value so the training configuration can be moved rather than copied.
lib::ForestParams build_params(Request r) {
  std::optional<lib::ForestMethod> method;
  try {
    method = lib::parse_method(r.method);
  } catch (const VelmarindError& e) {
    // A parse failure is re-raised as `VelmarindError` naming the method text. Because `refuse`
    // does not return, `method` is engaged afterwards.
    errors::refuse(std::string("invalid ") + METHOD_LABEL + " " + r.method + ": " + e.display());
  }
  // These are positional start values. `duplicate_k`, `column_kinds`, `num_boost_round` and `seed`
  // are assigned by name below, and `n_t` enters only through `lib::noise_levels`.
  lib::ForestParams p{*method, std::move(r.training), std::nullopt, 0, 0, lib::noise_levels(r.n_t), 0};
  p.duplicate_k = diffusion::positive("duplicate_k", r.duplicate_k);
  if (r.column_kinds) {
    std::vector<lib::ColumnKind> kinds;
    // Each name is found by linear search, and its index is cast to `ColumnKind`, so
    // `COLUMN_KIND_NAMES` must list the kinds in enum order. A name not among the three leaves `k`
    // at 3 and is refused.
    for (const std::string& name : *r.column_kinds) {
      std::size_t k = 0;
      while (k < 3 && lib::COLUMN_KIND_NAMES[k] != name) ++k;
      if (k == 3) {
        errors::refuse("invalid column kind " + text::quoted(name) +
                       "; expected \"continuous\", \"integer\" or \"categorical\"");
      }
      kinds.push_back(static_cast<lib::ColumnKind>(k));
    }
    p.column_kinds = std::move(kinds);
  }
  p.num_boost_round = diffusion::positive("num_boost_round", r.num_boost_round);
  p.seed = r.seed;
  // The library's own check runs last, once every field is set.
  p.validate();
  return p;
}

struct ParamsObject {
  PyObject_HEAD lib::ForestParams* params;
};

// This is `tp_new`, so all validation happens at construction. The object is allocated with the
// passed `type`, so subclasses get instances of their own class.
PyObject* params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("ForestParams", args, kwargs, {"request"}, 1);
    Request request = convert_argument("request", [&] { return read_request(a[0]); });
    auto held = std::make_unique<lib::ForestParams>(build_params(std::move(request)));
    return wrap_owning<ParamsObject, &ParamsObject::params>(reinterpret_cast<PyObject*>(type), std::move(held))
        .release();
  });
}

// `PyDict_SetItemString` adds its own reference, and `value` drops the local one on return.
void set_item(PyObject* dict, const char* key, Ref value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw PythonError{};
}

// Gives the method's JSON text, which is used both by `preset` and by the model's `method`
// property. A failure to describe it is re-raised as `VelmarindError`.
Ref method_text(const lib::ForestMethod& method) {
  std::string text;
  try {
    text = lib::method_to_json(method);
  } catch (const VelmarindError& e) {
    errors::refuse(std::string("cannot describe the ") + METHOD_LABEL + ": " + e.display());
  }
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Only the two named presets are accepted. The dict carries every key `read_request` requires,
// with `column_kinds` as `None` and the training configuration as the dict from
// `diffusion::training_dict`, so it can be passed back to the constructor.
PyObject* preset(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("preset", args, kwargs, {"name"}, 1);
    const std::string name = convert_argument("name", [&] { return to_utf8(a[0]); });
    if (name != "forest_flow" && name != "forest_diffusion") {
      raise_value_error("unknown forest preset " + text::quoted(name) +
                        "; expected \"forest_flow\" or \"forest_diffusion\"");
    }
    const lib::ForestParams p = lib::ForestParams::preset(name);
    Ref dict = Ref::steal(PyDict_New());
    set_item(dict.get(), "method", method_text(p.method));
    set_item(dict.get(), "n_t", Ref::steal(PyLong_FromSize_t(p.n_t)));
    set_item(dict.get(), "duplicate_k", Ref::steal(PyLong_FromUnsignedLongLong(p.duplicate_k)));
    set_item(dict.get(), "column_kinds", Ref::borrow(Py_None));
    set_item(dict.get(), "training", diffusion::training_dict(p.training));
    set_item(dict.get(), "num_boost_round", Ref::steal(PyLong_FromUnsignedLongLong(p.num_boost_round)));
    set_item(dict.get(), "seed", Ref::steal(PyLong_FromUnsignedLongLong(p.seed)));
    return dict.release();
  });
}

void params_dealloc(PyObject* self) { dealloc_owning<ParamsObject, &ParamsObject::params>(self); }

PyMethodDef params_methods[] = {
    {"preset", as_function(preset), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "preset(name)\n--\n\nThe preset `name` (`\"forest_flow\"`, `\"forest_diffusion\"`) as the `dict` "
     "the\nconstructor "
     "takes, with the training configuration as its XGBoost\n`dict` instead of `Params`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot params_slots[] = {
    {Py_tp_doc, const_cast<char*>("ForestParams(request)\n--\n\nA validated fit configuration.")},
    {Py_tp_new, reinterpret_cast<void*>(params_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(params_dealloc)},
    {Py_tp_methods, params_methods},
    {0, nullptr},
};

// `BASETYPE` allows Python subclasses, and `fit` accepts them through `PyObject_TypeCheck`.
PyType_Spec params_type_def = {
    "velmarind._velmarind.ForestParams",      sizeof(ParamsObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, params_slots,
};

TypeCell params_type(&params_type_def);

// ---------------------------------------------------------------------------
// ForestModel

struct ModelObject {
  PyObject_HEAD lib::ForestModel* model;
};

// Forward-declared because `wrap` needs the model class before its spec is defined below.
TypeCell& model_type();

const lib::ForestModel& model_of(PyObject* self) { return *reinterpret_cast<ModelObject*>(self)->model; }

Ref wrap(lib::ForestModel model) {
  auto held = std::make_unique<lib::ForestModel>(std::move(model));
  return wrap_owning<ModelObject, &ModelObject::model>(model_type().get(), std::move(held));
}

// Static; the params object and the matrix are borrowed from the call's arguments, which live
// until the call returns.
PyObject* fit(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("fit", args, kwargs, {"params", "data"}, 2);
    const lib::ForestParams& params = convert_argument("params", [&]() -> const lib::ForestParams& {
      // Any object that is neither a `ForestParams` nor a subclass instance is refused with the
      // usual cannot-convert error.
      if (!PyObject_TypeCheck(a[0], reinterpret_cast<PyTypeObject*>(params_type.get()))) {
        raise_cannot_convert(a[0], "ForestParams");
      }
      return *reinterpret_cast<ParamsObject*>(a[0])->params;
    });
    const data::DMatrix& matrix = convert_argument("data", [&] { return std::cref(dmatrix::from_argument(a[1])); });
    return wrap(on_pool([&] { return lib::ForestModel::fit(params, matrix); })).release();
  });
}

// Returns `(values, labels)`, where `values` has the shape (rows, n_cols). For example, 12 values
// over 3 columns give a 4 by 3 array. With zero columns the row count is 0 instead of a division
// by zero. `labels` is a 1-D array of `rows` entries, or `None`. `PyTuple_Pack` takes its own
// references.
PyObject* synthetic_result(lib::Synthetic s) {
  const std::size_t rows = s.n_cols == 0 ? 0 : s.values.size() / s.n_cols;
  Ref values = numpy::to_numpy(std::move(s.values), {rows, s.n_cols});
  Ref labels = Ref::borrow(Py_None);
  if (s.labels) labels = numpy::to_numpy(std::move(*s.labels), {rows});
  return PyTuple_Pack(2, values.get(), labels.get());
}

PyObject* sample(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("sample", args, kwargs, {"n_rows", "seed"}, 2);
    const std::size_t n_rows = convert_argument("n_rows", [&] { return saturating_size(to_u64(a[0])); });
    const std::uint64_t seed = convert_argument("seed", [&] { return to_u64(a[1]); });
    const lib::ForestModel& model = model_of(self);
    return synthetic_result(on_pool([&] { return model.sample(n_rows, seed); }));
  });
}

PyObject* sample_for_labels(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("sample_for_labels", args, kwargs, {"labels", "seed"}, 2);
    // `array` holds the extracted 1-D float array, so the `labels` span taken from it stays valid
    // while the pool runs. "labels" names the argument in layout errors.
    const auto array = convert_argument("labels", [&] { return numpy::extract<float, 1>(a[0]); });
    const std::uint64_t seed = convert_argument("seed", [&] { return to_u64(a[1]); });
    const std::span<const float> labels = numpy::row_major(array, "labels");
    const lib::ForestModel& model = model_of(self);
    return synthetic_result(on_pool([&] { return model.sample_for_labels(labels, seed); }));
  });
}

PyObject* impute(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("impute", args, kwargs, {"data", "n_imputations", "repaint", "seed"}, 4);
    const data::DMatrix& matrix = convert_argument("data", [&] { return std::cref(dmatrix::from_argument(a[0])); });
    const std::size_t n = convert_argument("n_imputations", [&] { return saturating_size(to_u64(a[1])); });
    // `None` means no repainting; otherwise the value must be a 2-tuple of `(resample, jump)`,
    // read as u64 and f64.
    const std::optional<lib::Repaint> repaint = convert_argument("repaint", [&] {
      std::optional<lib::Repaint> out;
      if (a[2] == Py_None) return out;
      expect_tuple(a[2], 2);
      out = lib::Repaint{to_u64(PyTuple_GetItem(a[2], 0)), to_f64(PyTuple_GetItem(a[2], 1))};
      return out;
    });
    const std::uint64_t seed = convert_argument("seed", [&] { return to_u64(a[3]); });
    // `resample` is checked only after every argument has converted and before any work starts.
    if (repaint) diffusion::positive("repaint.resample", repaint->resample);
    const lib::ForestModel& model = model_of(self);
    lib::Imputations result = on_pool([&] { return model.impute(matrix, n, repaint, seed); });
    // The flat values are viewed as an array of shape (n_imputations, rows, columns).
    const std::size_t shape[] = {result.n_imputations, result.n_rows, result.n_cols};
    return numpy::to_numpy(std::move(result.values), shape).release();
  });
}

PyObject* decode(PyObject*, PyObject* args, PyObject* kwargs) {
  // `codec::decode_generative` parses the `(data, format)` arguments and builds the library model,
  // which `wrap` then takes over.
  return boundary([&] { return wrap(codec::decode_generative<lib::ForestModel>(args, kwargs)).release(); });
}

PyObject* encode(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] { return codec::encode_generative(model_of(self), args, kwargs).release(); });
}

PyObject* get_method(PyObject* self, void*) {
  return boundary([&] { return method_text(model_of(self).method).release(); });
}
PyObject* get_n_t(PyObject* self, void*) {
  return boundary([&] { return PyLong_FromSize_t(model_of(self).n_t); });
}
PyObject* get_n_columns(PyObject* self, void*) {
  return boundary([&] { return PyLong_FromSize_t(model_of(self).columns.size()); });
}
PyObject* get_classes(PyObject* self, void*) {
  return boundary([&] {
    // The classes are copied because `to_numpy` consumes its vector and the model must keep its
    // own.
    std::vector<double> classes = model_of(self).classes;
    const std::size_t n = classes.size();
    return numpy::to_numpy(std::move(classes), {n}).release();
  });
}

void model_dealloc(PyObject* self) { dealloc_owning<ModelObject, &ModelObject::model>(self); }

PyMethodDef model_methods[] = {
    {"fit", as_function(fit), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "fit(params, data)\n--\n\nFits a model of the rows of `data`, per class of its labels if any."},
    {"sample", as_function(sample), METH_VARARGS | METH_KEYWORDS,
     "sample($self, n_rows, seed)\n--\n\n`n_rows` synthetic rows, with labels drawn from the training\nproportions "
     "for "
     "a class-conditional model."},
    {"sample_for_labels", as_function(sample_for_labels), METH_VARARGS | METH_KEYWORDS,
     "sample_for_labels($self, labels, seed)\n--\n\nOne synthetic row per label, from that class's model."},
    {"impute", as_function(impute), METH_VARARGS | METH_KEYWORDS,
     "impute($self, data, n_imputations, repaint, seed)\n--\n\nThe missing entries of `data` imputed "
     "`n_imputations` "
     "times,\n`(n_imputations, rows, columns)`; `repaint` is `(resample, jump)`."},
    {"decode", as_function(decode), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "decode(data, format)\n--\n\nDecodes a model in `format` (`\"auto\"` detects it from the bytes)."},
    {"encode", as_function(encode), METH_VARARGS | METH_KEYWORDS,
     "encode($self, format)\n--\n\nThe model encoded in `format`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef model_properties[] = {
    {"method", get_method, nullptr, const_cast<char*>("The JSON of the model's [`ForestMethod`]."), nullptr},
    {"n_t", get_n_t, nullptr, nullptr, nullptr},
    {"n_columns", get_n_columns, nullptr, nullptr, nullptr},
    {"classes", get_classes, nullptr,
     const_cast<char*>("The sorted class labels (empty for an unconditional model)."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot model_slots[] = {
    {Py_tp_doc, const_cast<char*>("A fitted ForestFlow / ForestDiffusion model.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
    {Py_tp_methods, model_methods},
    {Py_tp_getset, model_properties},
    {0, nullptr},
};

PyType_Spec model_type_def = {
    "velmarind._velmarind.ForestModel",
    sizeof(ModelObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    model_slots,
};

// A function-local static, built on its first call; `wrap` and `make_model_class` reach the class
// only through here.
TypeCell& model_type() {
  static TypeCell cell(&model_type_def);
  return cell;
}

}  // namespace

Ref make_params_class(PyObject*) { return Ref::borrow(params_type.get()); }
// The module argument is unused; each function returns a borrowed class for the module to add.
Ref make_model_class(PyObject*) { return Ref::borrow(model_type().get()); }

}  // namespace velmarind::bindings::forest

/*
 * Exposes diffusion fitting and sampling as three Python pieces. `DiffusionParams` reads its
 * request mapping into a `Request`, checks the counts and the method, and owns the validated
 * configuration on the heap. Its static `preset` returns a named configuration as a dict with the
 * keys and layout the constructor reads. `DiffusionModel` cannot be instantiated from Python;
 * `fit` and `decode` create it, and it owns its model. `sample` returns a (rows, samples, outputs)
 * float array. The `samples_*` functions read such an array in place, check that it is 3-D and
 * C-contiguous, and compute their statistic on the pool.
 */
#include "diffusion.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codec.h"
#include "convert.h"
#include "diffusion/method_json.h"
#include "diffusion/model.h"
#include "diffusion/sample.h"
#include "dmatrix.h"
#include "errors.h"
#include "module_entries.h"
#include "numpy.h"
#include "params.h"
#include "released.h"
#include "text/number.h"

namespace velmarind::bindings::diffusion {

namespace {

namespace lib = velmarind::diffusion;

// It labels the method both in refusal messages and in the JSON codec.
constexpr const char* METHOD_LABEL = "diffusion method";

// ---------------------------------------------------------------------------
// DiffusionParams

// The request keys as converted, before the counts are checked.
struct Request {
  // Counts are kept as raw u64 so that `build_params` can refuse zeros with messages that name
  // them.
  std::string method;
  std::uint64_t n_repeats = 0;
  std::uint64_t n_steps = 0;
  config::TrainingParams training;
  std::uint64_t num_boost_round = 0;
  std::optional<std::pair<std::uint64_t, double>> early_stopping;
  std::optional<lib::ResidualizerConfig> residualizer;
  std::uint64_t seed = 0;
};

// The value under `key`, converted by `convert`; the lookup's own failure
// propagates, a conversion failure becomes the field error.
template <class F>
auto field(PyObject* request, const char* key, F&& convert) {
  // A missing key propagates the mapping's own error, while a bad value becomes "failed to extract
  // field ParamsRequest.{key}".
  Ref value = required_item(request, key);
  return convert_field("ParamsRequest", key, [&] { return convert(value.get()); });
}

Request read_request(PyObject* request) {
  Request r;
  // Keys are read in this order, so the first bad key is the one reported.
  r.method = field(request, "method", [](PyObject* v) { return to_utf8(v); });
  r.n_repeats = field(request, "n_repeats", to_u64);
  r.n_steps = field(request, "n_steps", to_u64);
  // A `Params` object, or the training dict as `preset` gives it.
  r.training = field(request, "training", params::from_object_or_mapping);
  r.num_boost_round = field(request, "num_boost_round", to_u64);
  // None means no early stopping; otherwise the value is a (rounds, fraction) pair, e.g. (20,
  // 0.1).
  r.early_stopping = field(request, "early_stopping", [](PyObject* v) {
    std::optional<std::pair<std::uint64_t, double>> out;
    if (v == Py_None) return out;
    expect_tuple(v, 2);
    out.emplace(to_u64(PyTuple_GetItem(v, 0)), to_f64(PyTuple_GetItem(v, 1)));
    return out;
  });
  // The tuple is (folds, training, rounds), while `ResidualizerConfig` is built as (training,
  // rounds, folds) below.
  r.residualizer = field(request, "residualizer", [](PyObject* v) {
    std::optional<lib::ResidualizerConfig> out;
    if (v == Py_None) return out;
    expect_tuple(v, 3);
    const std::uint64_t folds = to_u64(PyTuple_GetItem(v, 0));
    config::TrainingParams training = params::from_object_or_mapping(PyTuple_GetItem(v, 1));
    const std::uint64_t rounds = to_u64(PyTuple_GetItem(v, 2));
    out = lib::ResidualizerConfig{std::move(training), rounds, folds};
    return out;
  });
  r.seed = field(request, "seed", to_u64);
  return r;
}

lib::DiffusionParams build_params(Request r) {
  std::optional<lib::Method> method;
  // A parse failure becomes a refusal that quotes the method string and the parser's message.
  try {
    method = lib::parse_method(r.method);
  } catch (const VelmarindError& e) {
    errors::refuse(std::string("invalid ") + METHOD_LABEL + " " + r.method + ": " + e.display());
  }
  // Designated initializers must name the fields in declaration order. The counts start at 0 and
  // are filled in only after their checks.
  lib::DiffusionParams p{.training = std::move(r.training),
                         .method = std::move(*method),
                         .residualizer = std::nullopt,
                         .n_repeats = 0,
                         .n_steps = 0,
                         .num_boost_round = 0,
                         .early_stopping = std::nullopt,
                         .seed = 0};
  // Each zero count is refused under its own name in this order; e.g. n_repeats=0 gives "n_repeats
  // must be at least 1, got 0" before `n_steps` is examined.
  p.n_repeats = positive("n_repeats", r.n_repeats);
  p.n_steps = positive("n_steps", r.n_steps);
  p.num_boost_round = positive("num_boost_round", r.num_boost_round);
  if (r.early_stopping) {
    p.early_stopping = lib::EarlyStoppingConfig{positive("early_stopping.rounds", r.early_stopping->first),
                                                r.early_stopping->second};
  }
  if (r.residualizer) {
    // The residualizer's round count is only checked; the config then moves in unchanged.
    positive("residualizer.num_boost_round", r.residualizer->num_boost_round);
    p.residualizer = std::move(r.residualizer);
  }
  p.seed = r.seed;
  // The whole configuration is validated after the per-field checks, so those refusals come first.
  p.validate();
  return p;
}

struct ParamsObject {
  // This points to a heap configuration owned by the object and freed by `dealloc_owning`.
  PyObject_HEAD lib::DiffusionParams* params;
};

PyObject* params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("DiffusionParams", args, kwargs, {"request"}, 1);
    // Read errors are reported against the `request` argument; `build_params` refusals come
    // afterwards, from fully converted values.
    Request request = convert_argument("request", [&] { return read_request(a[0]); });
    auto held = std::make_unique<lib::DiffusionParams>(build_params(std::move(request)));
    // `type` comes from `tp_new`, so a Python subclass gets an instance of itself.
    return wrap_owning<ParamsObject, &ParamsObject::params>(reinterpret_cast<PyObject*>(type), std::move(held))
        .release();
  });
}

void set_item(PyObject* dict, const char* key, Ref value) {
  // `PyDict_SetItemString` adds its own reference; `value` drops its copy on return.
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw PythonError{};
}

Ref int_of(std::uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }

PyObject* preset(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("preset", args, kwargs, {"name"}, 1);
    const std::string name = convert_argument("name", [&] { return to_utf8(a[0]); });
    // An unknown name gives an empty optional.
    const std::optional<lib::DiffusionParams> p = lib::preset(name);
    if (!p) {
      raise_value_error("unknown diffusion preset " + text::quoted(name) +
                        "; expected \"default\", \"treeffuser\" or \"flow_matching\"");
    }
    Ref dict = Ref::steal(PyDict_New());
    set_item(dict.get(), "method", codec::to_json(p->method, METHOD_LABEL));
    set_item(dict.get(), "n_repeats", int_of(p->n_repeats));
    set_item(dict.get(), "n_steps", int_of(p->n_steps));
    // Training settings appear as the XGBoost dict, which `params::from_object_or_mapping` accepts
    // back in the constructor.
    set_item(dict.get(), "training", training_dict(p->training));
    set_item(dict.get(), "num_boost_round", int_of(p->num_boost_round));
    if (p->early_stopping) {
      Ref rounds = int_of(p->early_stopping->rounds);
      Ref fraction = Ref::steal(PyFloat_FromDouble(p->early_stopping->eval_fraction));
      // The (rounds, fraction) order is the one `read_request` unpacks.
      set_item(dict.get(), "early_stopping", Ref::steal(PyTuple_Pack(2, rounds.get(), fraction.get())));
    } else {
      set_item(dict.get(), "early_stopping", Ref::borrow(Py_None));
    }
    if (p->residualizer) {
      Ref folds = int_of(p->residualizer->folds);
      Ref training = training_dict(p->residualizer->training);
      Ref rounds = int_of(p->residualizer->num_boost_round);
      // The (folds, training, rounds) order is the one `read_request` unpacks.
      set_item(dict.get(), "residualizer", Ref::steal(PyTuple_Pack(3, folds.get(), training.get(), rounds.get())));
    } else {
      set_item(dict.get(), "residualizer", Ref::borrow(Py_None));
    }
    set_item(dict.get(), "seed", int_of(p->seed));
    return dict.release();
  });
}

void params_dealloc(PyObject* self) { dealloc_owning<ParamsObject, &ParamsObject::params>(self); }

// `METH_STATIC` lets `preset` be called on the class without an instance.
PyMethodDef params_methods[] = {
    {"preset", as_function(preset), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "preset(name)\n--\n\nThe preset `name` (`\"default\"`, `\"treeffuser\"`, `\"flow_matching\"`) as\n"
     "the `dict` the constructor takes, with every training configuration\nas its XGBoost `dict` instead of "
     "`Params`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot params_slots[] = {
    {Py_tp_doc, const_cast<char*>("DiffusionParams(request)\n--\n\nA validated fit configuration.")},
    {Py_tp_new, reinterpret_cast<void*>(params_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(params_dealloc)},
    {Py_tp_methods, params_methods},
    {0, nullptr},
};

PyType_Spec params_type_def = {
    "velmarind._velmarind.DiffusionParams",   sizeof(ParamsObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, params_slots,
};

// A file-scope cell, unlike `model_type`, which is created on first call, and declared ahead
// because `wrap` uses it before its definition.
TypeCell params_type(&params_type_def);

// ---------------------------------------------------------------------------
// DiffusionModel

struct ModelObject {
  PyObject_HEAD lib::DiffusionModel* model;
};

TypeCell& model_type();

// It assumes that `self` is a DiffusionModel instance, as it is in this type's methods and
// getters.
const lib::DiffusionModel& model_of(PyObject* self) { return *reinterpret_cast<ModelObject*>(self)->model; }

// The model moves to the heap and the new Python object takes ownership of it.
Ref wrap(lib::DiffusionModel model) {
  auto held = std::make_unique<lib::DiffusionModel>(std::move(model));
  return wrap_owning<ModelObject, &ModelObject::model>(model_type().get(), std::move(held));
}

PyObject* fit(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("fit", args, kwargs, {"params", "data"}, 2);
    // The reference points into the Params object, which the call's arguments keep alive through
    // the pool run.
    const lib::DiffusionParams& params = convert_argument("params", [&]() -> const lib::DiffusionParams& {
      const lib::DiffusionParams* p = params_from_object(a[0]);
      if (!p) raise_cannot_convert(a[0], "DiffusionParams");
      return *p;
    });
    // `std::cref` makes `convert_argument` return a reference, not a DMatrix copy.
    const data::DMatrix& matrix = convert_argument("data", [&] { return std::cref(dmatrix::from_argument(a[1])); });
    return wrap(on_pool([&] { return lib::DiffusionModel::fit(params, matrix); })).release();
  });
}

PyObject* sample(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("sample", args, kwargs, {"data", "n_samples", "seed", "n_steps"}, 3);
    const data::DMatrix& matrix = convert_argument("data", [&] { return std::cref(dmatrix::from_argument(a[0])); });
    // It raises OverflowError when the count does not fit a size.
    const std::size_t n_samples = convert_argument("n_samples", [&] { return u64_to_size(a[1]); });
    lib::SampleOptions options;
    options.seed = convert_argument("seed", [&] { return to_u64(a[2]); });
    // An omitted or None `n_steps` keeps the option's default; an explicit 0 is refused.
    if (a[3] && a[3] != Py_None) {
      options.n_steps = positive("n_steps", convert_argument("n_steps", [&] { return to_u64(a[3]); }));
    }
    const lib::DiffusionModel& model = model_of(self);
    lib::Samples draws = on_pool([&] { return model.sample(matrix, n_samples, options); });
    // The flat values are reshaped as (rows, samples, outputs).
    const std::size_t shape[] = {draws.rows, draws.samples, draws.outputs};
    return numpy::to_numpy(std::move(draws.values), shape).release();
  });
}

PyObject* decode(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&] { return wrap(codec::decode_generative<lib::DiffusionModel>(args, kwargs)).release(); });
}

PyObject* encode(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] { return codec::encode_generative(model_of(self), args, kwargs).release(); });
}

PyObject* get_method(PyObject* self, void*) {
  return boundary([&] { return codec::to_json(model_of(self).method, METHOD_LABEL).release(); });
}
PyObject* get_n_steps(PyObject* self, void*) {
  // Each getter reads one field of the owned model through `boundary`; the property table gives
  // none of them a setter, so all are read-only.
  return boundary([&] { return PyLong_FromSize_t(model_of(self).n_steps); });
}
PyObject* get_n_features(PyObject* self, void*) {
  return boundary([&] { return PyLong_FromSize_t(model_of(self).n_features); });
}
PyObject* get_n_outputs(PyObject* self, void*) {
  return boundary([&] { return PyLong_FromSize_t(model_of(self).n_outputs); });
}
PyObject* get_is_residualized(PyObject* self, void*) {
  // True exactly when the model holds a residualizer.
  return boundary([&] { return PyBool_FromLong(model_of(self).residualizer.has_value() ? 1 : 0); });
}

void model_dealloc(PyObject* self) { dealloc_owning<ModelObject, &ModelObject::model>(self); }

PyMethodDef model_methods[] = {
    {"fit", as_function(fit), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "fit(params, data)\n--\n\nFits a model of `p(y | x)` to the features and labels of `data`."},
    {"sample", as_function(sample), METH_VARARGS | METH_KEYWORDS,
     "sample($self, data, n_samples, seed, n_steps=None)\n--\n\n`n_samples` draws for every row of `data`, "
     "`(rows, n_samples,\noutputs)`."},
    {"decode", as_function(decode), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "decode(data, format)\n--\n\nDecodes a model in `format` (`\"auto\"` detects it from the bytes)."},
    {"encode", as_function(encode), METH_VARARGS | METH_KEYWORDS,
     "encode($self, format)\n--\n\nThe model encoded in `format`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef model_properties[] = {
    {"method", get_method, nullptr, const_cast<char*>("The JSON of the model's [`Method`]."), nullptr},
    {"n_steps", get_n_steps, nullptr, nullptr, nullptr},
    {"n_features", get_n_features, nullptr, nullptr, nullptr},
    {"n_outputs", get_n_outputs, nullptr, nullptr, nullptr},
    {"is_residualized", get_is_residualized, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot model_slots[] = {
    {Py_tp_doc, const_cast<char*>("A fitted conditional diffusion or flow-matching model.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
    {Py_tp_methods, model_methods},
    {Py_tp_getset, model_properties},
    {0, nullptr},
};

// With instantiation disallowed, only `fit` and `decode` produce models.
PyType_Spec model_type_def = {
    "velmarind._velmarind.DiffusionModel",
    sizeof(ModelObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    model_slots,
};

TypeCell& model_type() {
  // The function-local static is created on first call.
  static TypeCell cell(&model_type_def);
  return cell;
}

// ---------------------------------------------------------------------------
// Sample statistics

// The draws of a (rows, samples, outputs) float32 array, read in place.
struct Draws {
  // The view keeps the buffer alive; `values` stays empty until `check_draws_shape` fills it.
  numpy::ArrayView<float, numpy::ANY_DIMS> array;
  std::span<const float> values;
};

Draws borrow_draws(PyObject* obj) {
  Draws d{convert_argument("samples", [&] { return numpy::extract<float, numpy::ANY_DIMS>(obj); }), {}};
  return d;
}

void check_draws_shape(Draws& d) {
  // Only 3-D arrays pass; e.g. shape (4, 100) is refused with its shape in the message.
  if (d.array.ndim != 3) {
    errors::refuse("samples must be a (rows, samples, outputs) array, got shape " +
                   numpy::shape_text(d.array.shape));
  }
  d.values = numpy::row_major(d.array, "samples");
}

// Runs the layout check and `estimate` on the pool; the result has shape
// (rows, [middle,] outputs).
template <class F>
PyObject* summarize(const Draws& d, std::optional<std::size_t> middle, F&& estimate) {
  // These shape reads are valid only after `check_draws_shape`, which each caller runs first.
  const std::size_t samples = d.array.shape[1];
  const std::size_t outputs = d.array.shape[2];
  std::vector<double> result =
      on_pool([&] { return estimate(lib::sample::check_layout(d.values, samples, outputs)); });
  // `middle` is the number of quantile levels, giving (rows, levels, outputs).
  if (middle) {
    const std::size_t shape[] = {d.array.shape[0], *middle, outputs};
    return numpy::to_numpy(std::move(result), shape).release();
  }
  const std::size_t shape[] = {d.array.shape[0], outputs};
  return numpy::to_numpy(std::move(result), shape).release();
}

PyObject* samples_crps(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("samples_crps", args, kwargs, {"samples", "labels"}, 2);
    Draws d = borrow_draws(a[0]);
    const auto labels_array =
        convert_argument("labels", [&] { return numpy::extract<float, numpy::ANY_DIMS>(a[1]); });
    // Labels of any rank are read as one C-contiguous flat span.
    const std::span<const float> labels = numpy::row_major(labels_array, "labels");
    // Both arguments convert before the shape check, so conversion errors are reported first.
    check_draws_shape(d);
    return summarize(d, std::nullopt, [&](const lib::sample::SamplesView& v) { return v.crps(labels); });
  });
}

PyObject* samples_mean(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("samples_mean", args, kwargs, {"samples"}, 1);
    Draws d = borrow_draws(a[0]);
    check_draws_shape(d);
    return summarize(d, std::nullopt, [](const lib::sample::SamplesView& v) { return v.mean(); });
  });
}

PyObject* samples_quantiles(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("samples_quantiles", args, kwargs, {"samples", "levels"}, 2);
    Draws d = borrow_draws(a[0]);
    // The levels are read before the shape check and give the middle dimension of the result.
    const std::vector<double> levels = convert_argument("levels", [&] { return f64_list(a[1]); });
    check_draws_shape(d);
    return summarize(d, levels.size(), [&](const lib::sample::SamplesView& v) { return v.quantiles(levels); });
  });
}

PyMethodDef mean_def = {
    "samples_mean", as_function(samples_mean), METH_VARARGS | METH_KEYWORDS,
    "samples_mean(samples)\n--\n\nThe Monte Carlo mean of each row's draws, `(rows, outputs)`."};
PyMethodDef quantiles_def = {"samples_quantiles", as_function(samples_quantiles), METH_VARARGS | METH_KEYWORDS,
                             "samples_quantiles(samples, levels)\n--\n\nEmpirical quantiles of each row's draws, "
                             "`(rows, levels, outputs)`."};
PyMethodDef crps_def = {"samples_crps", as_function(samples_crps), METH_VARARGS | METH_KEYWORDS,
                        "samples_crps(samples, labels)\n--\n\nThe ensemble CRPS of each label under its row's "
                        "draws, `(rows, outputs)`."};

}  // namespace

// It refuses 0 with the field's name and otherwise returns the value unchanged.
std::uint64_t positive(const char* name, std::uint64_t value) {
  if (value == 0) errors::refuse(std::string(name) + " must be at least 1, got 0");
  return value;
}

// The configuration is converted to its XGBoost form, then to a Python dict.
Ref training_dict(const config::TrainingParams& params) { return params::to_python(params.to_xgboost()); }

const lib::DiffusionParams* params_from_object(PyObject* obj) {
  // Null and objects of other types give nullptr; `PyObject_TypeCheck` also accepts subclasses.
  if (!obj || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(params_type.get()))) return nullptr;
  return reinterpret_cast<ParamsObject*>(obj)->params;
}

// The class factories hand back the type objects themselves and ignore the module.
Ref make_params_class(PyObject*) { return Ref::borrow(params_type.get()); }
Ref make_model_class(PyObject*) { return Ref::borrow(model_type().get()); }
Ref make_samples_mean(PyObject* module) { return module_function(&mean_def, module); }
Ref make_samples_quantiles(PyObject* module) { return module_function(&quantiles_def, module); }
Ref make_samples_crps(PyObject* module) { return module_function(&crps_def, module); }

}  // namespace velmarind::bindings::diffusion

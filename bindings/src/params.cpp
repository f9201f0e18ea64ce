/*
 * Builds the Python `Params` class, whose objects each own a validated `config::TrainingParams` on
 * the heap, and converts between Python values and JSON values. `from_mapping` checks that the
 * argument is a mapping. `read_items` then turns each str key and its value into JSON through
 * `convert`. `refuse_cuda` rejects CUDA devices, and `build` resolves aliases, checks the
 * tolerated keys, gathers one flat object and validates it. `to_python` walks JSON values back
 * into Python objects for `to_dict`. `from_object` and `from_object_or_mapping` let other bindings
 * accept either a `Params` or a plain mapping.
 */
#include "params.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/check.h"
#include "config/xgboost/parse.h"
#include "config/xgboost/schema.h"
#include "errors.h"
#include "json/reader.h"
#include "json/writer.h"

namespace velmarind::bindings::params {
namespace {

struct ParamsObject {
  // Owned: set in `params_new` only after the configuration has been fully built, and deleted in
  // `params_dealloc`.
  PyObject_HEAD config::TrainingParams* params;
};

// XGBoost keys accepted at their one supported value (as JSON text); they
// set nothing.
struct Tolerated {
  std::string_view key;
  std::string_view accepted;
};
// Each accepted value is JSON text that is parsed and compared with the converted Python value, so
// "\"cyclic\"" matches the Python string 'cyclic'.
constexpr Tolerated TOLERATED[] = {
    {"updater", "\"coord_descent\""}, {"feature_selector", "\"cyclic\""}, {"lambdarank_pair_method", "\"topk\""},
    {"max_cat_to_onehot", "4"},       {"max_cat_threshold", "64"},
};

// Calls nest at most as deep as the documents the JSON reader accepts.
constexpr int MAX_NESTING = static_cast<int>(json::MAX_DEPTH);

std::string key_text(std::string_view key) { return std::string(key); }

std::string str_of(PyObject* obj) {
  Ref text = Ref::steal(PyObject_Str(obj));
  return std::string(utf8_view(text.get()));
}

// Guards the C stack against deep Python-level recursion.
class RecursionGuard {
 public:
  RecursionGuard() {
    // This counts against Python's recursion limit; a nonzero result means RecursionError is
    // already set, so it is only rethrown.
    if (Py_EnterRecursiveCall(" while converting a parameter value") != 0) throw PythonError{};
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

json::Value convert(std::string_view key, PyObject* obj, int depth);

json::Value convert_sequence(std::string_view key, PyObject* obj, int depth, bool is_list) {
  // Checked before any element is read. `to_value` starts at depth 0, and each nested list or
  // tuple adds one.
  if (depth >= MAX_NESTING) {
    raise(PyExc_RecursionError, "parameter `" + key_text(key) + "` nests lists more than " +
                                    std::to_string(MAX_NESTING) + " levels deep");
  }
  const Py_ssize_t initial = is_list ? PyList_Size(obj) : PyTuple_Size(obj);
  if (initial < 0) throw PythonError{};
  json::Array out;
  for (Py_ssize_t i = 0;; ++i) {
    // Lists are re-measured on every pass because converting an item can run Python code
    // (`tolist`) that changes the list. Stopping at the smaller size means a list of 5 that
    // shrinks to 3 ends at index 3, and items added past the first size are ignored. Tuples cannot
    // change size.
    const Py_ssize_t now = is_list ? PyList_Size(obj) : initial;
    if (now < 0) throw PythonError{};
    if (i >= std::min(initial, now)) break;
    // `PyList_GetItem` returns a borrowed reference; taking ownership keeps the item alive if the
    // list drops it during conversion.
    Ref item = Ref::borrow(is_list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i));
    if (!item) throw PythonError{};
    out.push_back(convert(key, item.get(), depth + 1));
  }
  return json::Value::from_array(std::move(out));
}

json::Value convert(std::string_view key, PyObject* obj, int depth) {
  RecursionGuard guard;
  if (obj == Py_None) return json::Value();
  // Tested before the integer case because Python's bool is a subclass of int.
  if (PyBool_Check(obj)) return json::Value(obj == Py_True);
  if (PyLong_Check(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (v == -1 && PyErr_Occurred()) throw PythonError{};
    // A value that fits in a signed 64-bit integer is stored as i64.
    if (overflow == 0) return json::Value::from_i64(v);
    // Positive overflow gets a second try as unsigned, so 2**63 becomes a u64. Negative overflow,
    // e.g. -2**63-1, goes straight to the refusal.
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        return json::Value::from_u64(u);
      }
      // The pending OverflowError is cleared so that only the refusal below is reported.
      PyErr_Clear();
    }
    errors::refuse("parameter `" + key_text(key) + "`: " + str_of(obj) + " does not fit in 64 bits");
  }
  if (PyFloat_Check(obj)) {
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) throw PythonError{};
    // JSON cannot hold non-finite numbers, so NaN and infinities are refused by name.
    if (!std::isfinite(v)) {
      const char* shown = std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
      errors::refuse("parameter `" + key_text(key) + "` must be finite, got " + shown);
    }
    return json::Value::from_f64(v);
  }
  if (PyUnicode_Check(obj)) return json::Value::from_string(std::string(utf8_view(obj)));
  if (PyList_Check(obj)) return convert_sequence(key, obj, depth, true);
  if (PyTuple_Check(obj)) return convert_sequence(key, obj, depth, false);
  // Any other object may provide `tolist`, whose result is converted in its place. Only a missing
  // attribute is ignored; any other error from the lookup propagates.
  Ref tolist = Ref::steal_or_null(PyObject_GetAttrString(obj, "tolist"));
  if (!tolist) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
  } else {
    Ref result = Ref::steal(PyObject_CallNoArgs(tolist.get()));
    // A `tolist` that returns the object itself would recurse forever, so it falls through to the
    // type error. The depth is not raised here; `RecursionGuard` bounds the chain.
    if (result.get() != obj) return convert(key, result.get(), depth);
  }
  raise_type_error("parameter `" + key_text(key) + "` has unsupported type " + type_name(obj));
}

// collections.abc.Mapping, imported on first use and kept for the process.
PyObject* mapping_abc() {
  static PyObject* cached = nullptr;
  if (cached) return cached;
  Ref module = Ref::steal(PyImport_ImportModule("collections.abc"));
  Ref mapping = Ref::steal(PyObject_GetAttrString(module.get(), "Mapping"));
  // The import may have let another thread fill the cell meanwhile.
  if (!cached) cached = mapping.release();
  return cached;
}

bool is_mapping(PyObject* obj) {
  // Dicts skip the abstract-class check.
  if (PyDict_Check(obj)) return true;
  const int result = PyObject_IsInstance(obj, mapping_abc());
  // A failing isinstance check is reported as unraisable and treated as "not a mapping", so the
  // caller raises its own TypeError instead.
  if (result < 0) {
    PyErr_WriteUnraisable(obj);
    return false;
  }
  return result == 1;
}

// The mapping's items as (key, JSON value) pairs, in the order `items`
// gives them.
std::vector<std::pair<std::string, json::Value>> read_items(PyObject* mapping) {
  Ref items = Ref::steal(PyMapping_Items(mapping));
  const Py_ssize_t n = PyList_Size(items.get());
  if (n < 0) throw PythonError{};
  std::vector<std::pair<std::string, json::Value>> pairs;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::borrow(PyList_GetItem(items.get(), i));
    if (!item) throw PythonError{};
    // Every item must be a (key, value) pair.
    expect_tuple(item.get(), 2);
    PyObject* key = PyTuple_GetItem(item.get(), 0);
    PyObject* value = PyTuple_GetItem(item.get(), 1);
    if (!key || !value) throw PythonError{};
    if (!PyUnicode_Check(key)) {
      Ref repr = Ref::steal(PyObject_Repr(key));
      raise_type_error("parameter names must be str, got " + std::string(utf8_view(repr.get())));
    }
    std::string name(utf8_view(key));
    // Refused by name with a pointer to where `missing` belongs, rather than being passed on to
    // `build`.
    if (name == "missing") {
      errors::refuse("`missing` is not a training parameter: pass it to DMatrix(data, missing=...)");
    }
    json::Value converted = to_value(name, value);
    pairs.emplace_back(std::move(name), std::move(converted));
  }
  return pairs;
}

void refuse_cuda(const std::vector<std::pair<std::string, json::Value>>& pairs) {
  for (const auto& [key, value] : pairs) {
    // Only string `device` values are looked at, and one that does not parse is left for `build`.
    // This check runs before `build`, so a CUDA device gets the message from `cuda_unavailable`.
    if (key != "device" || !value.is_string()) continue;
    const std::optional<config::Device> device = config::Device::parse(value.as_string());
    if (device && device->is_cuda()) errors::refuse(config::check::cuda_unavailable(*device).display());
  }
}

// Reads, builds and validates the configuration from the converted pairs.
config::TrainingParams build(const std::vector<std::pair<std::string, json::Value>>& pairs) {
  using config::xgboost::canonical_key;
  using config::xgboost::flat_from;
  using config::xgboost::normalize;

  std::vector<std::string_view> tolerated_given;
  std::map<std::string_view, json::Value> flat;
  for (const auto& [key, value] : pairs) {
    const Tolerated* tolerated = nullptr;
    // Scans all five entries.
    for (const Tolerated& t : TOLERATED) {
      if (t.key == key) tolerated = &t;
    }
    if (tolerated) {
      if (!(json::parse(tolerated->accepted) == value)) {
        throw invalid_parameter(tolerated->key, "is only implemented as " + std::string(tolerated->accepted) +
                                                    ", got " + json::write(value));
      }
      // Remembered so that the cross-checks below can run once the booster type and objective are
      // known.
      tolerated_given.push_back(tolerated->key);
      continue;
    }
    // Aliases map to one canonical key, so two given keys that share a canonical name collide at
    // the `flat.emplace` below.
    const std::string_view canonical = canonical_key(key);
    json::Value normalized = normalize(canonical, value);
    json::Object single;
    single.emplace_back(std::string(canonical), normalized);
    // Run on this key alone; its result is discarded, so only an exception from it has any effect.
    flat_from(canonical, json::Value::from_object(std::move(single)));
    if (!flat.emplace(canonical, std::move(normalized)).second) {
      throw invalid_parameter(canonical, "is set twice (through an alias)");
    }
  }
  json::Object gathered;
  // `std::map` iterates in key order, so the gathered object is sorted by canonical key, whatever
  // order the mapping gave.
  for (auto& [key, value] : flat) gathered.emplace_back(std::string(key), std::move(value));
  config::TrainingParams p = flat_from("params", json::Value::from_object(std::move(gathered))).into_params();

  for (std::string_view key : tolerated_given) {
    const bool gblinear = p.booster.type() == config::BoosterType::Gblinear;
    if (key == "lambdarank_pair_method" && !p.objective.is_lambdarank()) {
      throw invalid_parameter(key, "applies only to the LambdaMART `rank:*` objectives");
    }
    if (key == "feature_selector" && !gblinear) {
      throw invalid_parameter(key, "is gblinear's coordinate selection; tree boosters take no `feature_selector`");
    }
    if (key == "updater" && !gblinear) {
      throw invalid_parameter(key,
                              "`coord_descent` is gblinear's updater; tree boosters take no "
                              "`updater`");
    }
  }
  p.validate();
  return p;
}

// The configuration `Params(mapping)` builds, with its errors.
config::TrainingParams from_mapping(PyObject* mapping) {
  if (!is_mapping(mapping)) raise_type_error("params must be a mapping, got " + type_name(mapping));
  const auto pairs = read_items(mapping);
  refuse_cuda(pairs);
  return build(pairs);
}

PyObject* params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("Params", args, kwargs, {"params"}, 1);
    // Built before the object is allocated, so a bad mapping never leaves a half-made `Params`. If
    // allocation fails, the unique pointer deletes the configuration.
    auto params = std::make_unique<config::TrainingParams>(from_mapping(a[0]));
    // The type's own `tp_alloc` slot is used, which also covers Python subclasses (the type has
    // `BASETYPE`).
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) throw PythonError{};
    reinterpret_cast<ParamsObject*>(self)->params = params.release();
    return self;
  });
}

void params_dealloc(PyObject* self) {
  // The type is read before the memory is freed, and its reference is dropped last, as instances
  // of heap types hold one.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ParamsObject*>(self)->params;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* params_to_dict(PyObject* self, PyObject*) {
  return boundary([&]() -> PyObject* {
    const config::TrainingParams* p = reinterpret_cast<ParamsObject*>(self)->params;
    return to_python(p->to_xgboost()).release();
  });
}

PyMethodDef params_methods[] = {
    {"to_dict", params_to_dict, METH_NOARGS,
     "to_dict($self)\n--\n\nEvery setting under its canonical XGBoost name, as\n"
     "`TrainingParams::to_xgboost` gives it."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot params_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(params_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(params_dealloc)},
    {Py_tp_methods, params_methods},
    {Py_tp_doc, const_cast<char*>("Params(params)\n--\n\nValidated training parameters.")},
    {0, nullptr},
};

PyType_Spec params_type_def = {
    "velmarind._velmarind.Params",
    static_cast<int>(sizeof(ParamsObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    params_slots,
};

TypeCell params_type(&params_type_def);

}  // namespace

PyObject* type_object() { return params_type.get(); }

Ref make_class(PyObject*) { return Ref::borrow(type_object()); }

config::TrainingParams from_object_or_mapping(PyObject* obj) {
  // An existing `Params` is copied; any other object must be a mapping and is built from scratch.
  if (const config::TrainingParams* p = from_object(obj)) return *p;
  if (!is_mapping(obj)) raise_cannot_convert(obj, "Params");
  return from_mapping(obj);
}

const config::TrainingParams* from_object(PyObject* obj) {
  // `PyObject_TypeCheck` also accepts subclasses; any other object gives null instead of raising.
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type_object()))) return nullptr;
  return reinterpret_cast<ParamsObject*>(obj)->params;
}

json::Value to_value(std::string_view key, PyObject* obj) { return convert(key, obj, 0); }

Ref to_python(const json::Value& value) {
  switch (value.kind()) {
    // None and the booleans are singletons, so they are borrowed rather than created.
    case json::Kind::Null: return Ref::borrow(Py_None);
    case json::Kind::Bool: return Ref::borrow(value.as_bool() ? Py_True : Py_False);
    case json::Kind::U64: return Ref::steal(PyLong_FromUnsignedLongLong(value.as_u64()));
    case json::Kind::I64: return Ref::steal(PyLong_FromLongLong(value.as_i64()));
    case json::Kind::F64: return Ref::steal(PyFloat_FromDouble(value.as_f64()));
    case json::Kind::String:
      return Ref::steal(PyUnicode_DecodeUTF8(value.as_string().data(),
                                             static_cast<Py_ssize_t>(value.as_string().size()), "strict"));
    case json::Kind::Array: {
      Ref list = Ref::steal(PyList_New(0));
      for (const json::Value& element : value.as_array()) {
        Ref item = to_python(element);
        if (PyList_Append(list.get(), item.get()) < 0) throw PythonError{};
      }
      return list;
    }
    case json::Kind::Object: {
      Ref dict = Ref::steal(PyDict_New());
      // Dict keys are inserted in the order `sorted_members` gives.
      for (const json::Member* member : value.sorted_members()) {
        Ref item = to_python(member->second);
        Ref key = Ref::steal(
            PyUnicode_DecodeUTF8(member->first.data(), static_cast<Py_ssize_t>(member->first.size()), "strict"));
        if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) throw PythonError{};
      }
      return dict;
    }
  }
  // Reached only for a kind outside the cases above; it gives None.
  return Ref::borrow(Py_None);
}

}  // namespace velmarind::bindings::params

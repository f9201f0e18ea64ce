/*
 * Defines the Python `CompactModel` type from a type spec. Each instance owns one heap
 * CompactModel through a pointer that `wrap` sets and `dealloc` frees. Calling the class is
 * disallowed, so instances come from `load` or other callers of `wrap`. Decoding, copying the
 * serialized bytes and predicting run with the interpreter lock released, while the small
 * read-only properties run under it. Every entry point wraps its body in `boundary`, and failed C
 * API calls inside are reported by throwing PythonError.
 */
#include "compact.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "dmatrix.h"
#include "numpy.h"
#include "released.h"

namespace velmarind::bindings::compact {

namespace {

using model::compact::CompactModel;

// Instance layout: the Python object header, then the owned model pointer that `wrap_owning` fills
// and `dealloc_owning` releases.
struct CompactObject {
  PyObject_HEAD CompactModel* model;
};

// No null check: this relies on every live instance having been created by `wrap`.
const CompactModel& model_of(PyObject* self) { return *reinterpret_cast<CompactObject*>(self)->model; }

PyObject* load(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("load", args, kwargs, {"data"}, 1);
    // Only a `bytes` object or a subclass passes PyBytes_Check; anything else raises the
    // conversion error naming `data`.
    PyObject* data = convert_argument("data", [&] {
      if (!PyBytes_Check(a[0])) raise_cannot_convert(a[0], "PyBytes");
      return a[0];
    });
    char* buffer = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(data, &buffer, &length) < 0) throw PythonError{};
    // The view aliases the bytes object's own buffer, so nothing is copied before decoding.
    const model::ByteView bytes(reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(length));
    // The argument tuple keeps `data` alive while the lock is released.
    CompactModel decoded = on_pool([&] { return CompactModel::decode(bytes); });
    return wrap(std::move(decoded)).release();
  });
}

PyObject* save(PyObject* self, PyObject*) {
  return boundary([&]() -> PyObject* {
    const CompactModel& m = model_of(self);
    // The copy is made without the lock into an owned buffer; the Python bytes object is then
    // built under the lock, which its creation needs.
    model::Bytes copy = without_lock([&] { return model::Bytes(m.bytes().begin(), m.bytes().end()); });
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(copy.data()),
                                     static_cast<Py_ssize_t>(copy.size()));
  });
}

PyObject* predict(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("predict", args, kwargs, {"data", "margin"}, 2);
    const data::DMatrix& x = dmatrix::argument("data", a[0]);
    const bool margin = convert_argument("margin", [&] { return to_bool(a[1]); });
    const CompactModel& m = model_of(self);
    // `margin` selects raw margins instead of transformed predictions; both give `rows` times
    // `width` floats.
    model::Predictions<float> p = on_pool([&] { return margin ? m.predict_margin(x) : m.predict(x); });
    // A single-output model gives a 1-D array of length `rows`; otherwise the array is 2-D, e.g.
    // 100 rows with 3 outputs give shape (100, 3).
    if (p.width == 1) return numpy::to_numpy(std::move(p.values), {p.rows}).release();
    return numpy::to_numpy(std::move(p.values), {p.rows, p.width}).release();
  });
}

PyObject* get_objective(PyObject* self, void*) {
  return boundary([&] { return from_utf8(model_of(self).meta().objective.name()).release(); });
}

PyObject* get_num_trees(PyObject* self, void*) {
  return boundary([&] { return PyLong_FromSize_t(model_of(self).trees().size()); });
}

PyObject* get_num_features(PyObject* self, void*) {
  return boundary([&] { return PyLong_FromSize_t(model_of(self).num_features()); });
}

PyObject* get_num_outputs(PyObject* self, void*) {
  return boundary([&] { return PyLong_FromSize_t(model_of(self).num_outputs()); });
}

PyObject* get_size_bytes(PyObject* self, void*) {
  return boundary([&] { return PyLong_FromSize_t(model_of(self).bytes().size()); });
}

PyObject* get_used_features(PyObject* self, void*) {
  return boundary([&]() -> PyObject* {
    const auto features = model_of(self).features();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(features.size())));
    for (std::size_t i = 0; i < features.size(); ++i) {
      // Each entry is the `feature` index of one record, in the order `features()` returns them.
      PyObject* item = PyLong_FromUnsignedLong(features[i].feature);
      // Throwing here leaves the partly filled list owned by `list`, which releases it.
      if (!item) throw PythonError{};
      // PyList_SetItem steals the reference to `item`, so no decref follows.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

PyObject* get_num_thresholds(PyObject* self, void*) {
  return boundary([&] { return PyLong_FromUnsignedLongLong(model_of(self).num_thresholds()); });
}

PyObject* get_num_leaf_values(PyObject* self, void*) {
  return boundary([&] { return PyLong_FromSize_t(model_of(self).leaf_values().size()); });
}

// Frees the model through the same member pointer that `wrap` filled with `wrap_owning`.
void dealloc(PyObject* self) { dealloc_owning<CompactObject, &CompactObject::model>(self); }

// In each docstring, the part before "--" is the signature that introspection shows (`$self` marks
// the bound instance); the text after it is the doc.
PyMethodDef methods[] = {
    {"load", as_function(load), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "load(data)\n--\n\nDecodes a compact model's bytes."},
    {"save", as_function(save), METH_NOARGS,
     "save($self)\n--\n\nThe serialized model, copied out without the GIL."},
    {"predict", as_function(predict), METH_VARARGS | METH_KEYWORDS,
     "predict($self, data, margin)\n--\n\nPredictions (`margin`: raw margins), `(rows,)` or `(rows, width)`."},
    {nullptr, nullptr, 0, nullptr},
};

// No setters: every property is read-only and is computed from the model on each access.
PyGetSetDef properties[] = {
    {"objective", get_objective, nullptr, nullptr, nullptr},
    {"num_trees", get_num_trees, nullptr, nullptr, nullptr},
    {"num_features", get_num_features, nullptr, nullptr, nullptr},
    {"num_outputs", get_num_outputs, nullptr, nullptr, nullptr},
    {"size_bytes", get_size_bytes, nullptr, nullptr, nullptr},
    {"used_features", get_used_features, nullptr, nullptr, nullptr},
    {"num_thresholds", get_num_thresholds, nullptr, nullptr, nullptr},
    {"num_leaf_values", get_num_leaf_values, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("A tree ensemble in the bit-packed compact layout.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

// Py_TPFLAGS_DISALLOW_INSTANTIATION makes calling the class raise TypeError.
PyType_Spec type_def = {
    "velmarind._velmarind.CompactModel",
    sizeof(CompactObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

// Holds the class object, which is created from `type_def` on first use.
TypeCell type_cell(&type_def);

}  // namespace

PyObject* type_object() { return type_cell.get(); }

Ref make_class(PyObject*) { return Ref::borrow(type_object()); }

// Moves the model onto the heap; the new instance owns that allocation until `dealloc`.
Ref wrap(model::compact::CompactModel model) {
  auto held = std::make_unique<CompactModel>(std::move(model));
  return wrap_owning<CompactObject, &CompactObject::model>(type_object(), std::move(held));
}

}  // namespace velmarind::bindings::compact

/*
 * Exposes two Python types over the target-statistics library. OrderedTargetEncoder is built from
 * five required keyword-only settings and fitted by fit_transform. FittedTargetEncoder holds
 * fitted statistics for transform, single lookups and JSON bytes. Each Python object is a header
 * plus a heap pointer to the library object it owns: wrap_owning stores the pointer and the
 * matching dealloc_owning frees it. fit_transform hands the second half of its result to wrap, and
 * decode also goes through wrap, so fitted instances come only from these paths. The heavy work
 * runs through on_pool or without_lock, after the Python arguments have been read and checked
 * while the lock is held.
 */
#include "target_stats.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert.h"
#include "dmatrix.h"
#include "errors.h"
#include "numpy.h"
#include "released.h"
#include "text/number.h"

namespace velmarind::bindings::target_stats {

namespace {

using data::target_stats::FittedTargetEncoder;
using data::target_stats::OrderedTargetEncoder;
using data::target_stats::OrderedTargetEncoderBuilder;
using data::target_stats::TargetKind;

// Layout of an OrderedTargetEncoder instance: the standard object header, then an owning pointer
// to the unfitted encoder. from_object reads this pointer back, and ordered_dealloc frees it.
struct OrderedObject {
  PyObject_HEAD OrderedTargetEncoder* encoder;
};

// Layout of a FittedTargetEncoder instance: the object header and an owning pointer to the fitted
// statistics, freed by fitted_dealloc.
struct FittedObject {
  PyObject_HEAD FittedTargetEncoder* encoder;
};

// Casts without a type check. It is called only from the fitted type's own methods and getters,
// whose self is that type; the type allows no Python subclasses.
const FittedTargetEncoder& fitted_of(PyObject* self) { return *reinterpret_cast<FittedObject*>(self)->encoder; }

// Narrows after the 64-bit conversion: 4294967295 is kept, while 4294967296 passes to_u64 but
// raises OverflowError here.
std::uint32_t to_u32(PyObject* obj) {
  const std::uint64_t v = to_u64(obj);
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<std::uint32_t>(v);
}

// ---------------------------------------------------------------------------
// OrderedTargetEncoder

// Keyword-only arguments, every one required.
std::vector<PyObject*> keyword_arguments(const char* function, PyObject* args, PyObject* kwargs,
                                         std::initializer_list<const char*> names) {
  // args may be null when there is no positional tuple. Any positional argument is refused in
  // Python's own wording, e.g. "f() takes 0 positional arguments but 2 were given".
  const Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  if (npos > 0) {
    raise_type_error(std::string(function) + "() takes 0 positional arguments but " + std::to_string(npos) +
                     (npos == 1 ? " was" : " were") + " given");
  }
  // Absent names come back as null slots, in the order of names, and the loop below collects them.
  std::vector<PyObject*> values = parse_arguments(function, nullptr, kwargs, names, 0);
  std::vector<const char*> missing;
  std::size_t i = 0;
  for (const char* name : names) {
    if (!values[i++]) missing.push_back(name);
  }
  if (!missing.empty()) {
    std::string list;
    for (std::size_t m = 0; m < missing.size(); ++m) {
      // Joins the names the way Python does. Two names give 'a' and 'b'; three or more get a
      // serial comma: 'a', 'b', and 'c'.
      if (m > 0) list += (m + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      list += std::string("'") + missing[m] + "'";
    }
    // Reports every missing name at once, e.g. "missing 2 required keyword-only arguments: 'seed'
    // and 'target'".
    raise_type_error(std::string(function) + "() missing " + std::to_string(missing.size()) +
                     " required keyword-only " + (missing.size() == 1 ? "argument" : "arguments") + ": " + list);
  }
  return values;
}

// Accepts exactly these two spellings. Any other string, including another letter case, goes to
// errors::refuse with the received name quoted.
TargetKind to_target(PyObject* obj) {
  const std::string name = to_utf8(obj);
  if (name == "regression") return TargetKind::Regression;
  if (name == "binary") return TargetKind::Binary;
  errors::refuse("target must be \"regression\" or \"binary\", got " + text::quoted(name));
}

// Each setting is converted inside convert_argument, so a failure names its argument. Only prior
// may be None, and then b.prior is left unset. The encoder is built before the Python object
// exists, so a failing build leaves nothing to free.
PyObject* ordered_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = keyword_arguments("OrderedTargetEncoder", args, kwargs,
                               {"prior_weight", "prior", "permutations", "seed", "target"});
    OrderedTargetEncoderBuilder b;
    b.prior_weight = convert_argument("prior_weight", [&] { return to_f64(a[0]); });
    if (a[1] != Py_None) b.prior = convert_argument("prior", [&] { return to_f64(a[1]); });
    b.permutations = convert_argument("permutations", [&] { return to_u64(a[2]); });
    b.seed = convert_argument("seed", [&] { return to_u64(a[3]); });
    b.target = convert_argument("target", [&] { return to_target(a[4]); });
    auto encoder = std::make_unique<OrderedTargetEncoder>(b.build());
    // wrap_owning moves the unique_ptr into the new object's encoder field. release then hands the
    // new reference to Python.
    return wrap_owning<OrderedObject, &OrderedObject::encoder>(reinterpret_cast<PyObject*>(type),
                                                               std::move(encoder))
        .release();
  });
}

// Fits with the encoder this instance holds and returns (encoded matrix, FittedTargetEncoder).
// Without label, the matrix's own labels feed encoder->fit_transform. With label, fit_labels is
// used instead, after the count and finiteness checks below. The label view is flattened to a
// row-major span while the lock is still held.
PyObject* fit_transform(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("fit_transform", args, kwargs, {"data", "columns", "label"}, 2);
    // from_object also accepts subclasses. Null here means self is not an OrderedTargetEncoder at
    // all.
    const OrderedTargetEncoder* encoder = from_object(self);
    if (!encoder) raise_cannot_convert(self, "OrderedTargetEncoder");
    const data::DMatrix& matrix = dmatrix::argument("data", a[0]);
    const std::vector<std::size_t> columns = convert_argument("columns", [&] { return size_list(a[1]); });
    std::optional<numpy::ArrayView<float, 1>> label;
    // An absent label and an explicit None both select the matrix's own labels.
    if (a[2] && a[2] != Py_None) label = convert_argument("label", [&] { return numpy::extract<float, 1>(a[2]); });
    std::optional<std::span<const float>> labels;
    if (label) labels = numpy::row_major(*label, "label");
    auto fitted = on_pool([&] {
      if (!labels) return encoder->fit_transform(matrix, columns);
      // The check runs inside the pool job. A 100-row matrix given 99 labels raises a dimension
      // mismatch carrying both counts.
      if (labels->size() != matrix.n_rows()) {
        throw VelmarindError::dimension_mismatch("target statistics labels", matrix.n_rows(), labels->size());
      }
      // A NaN or an infinity in any label is refused before fitting starts.
      for (float y : *labels) {
        if (!std::isfinite(y)) throw invalid_data("labels", "ordered target statistics need finite labels");
      }
      return encoder->fit_labels(matrix, columns, *labels);
    });
    // fitted.first is the encoded matrix and fitted.second holds the statistics. Both are wrapped
    // in Refs before packing, so each drops its own reference once PyTuple_Pack has taken the
    // tuple's.
    Ref encoded = dmatrix::wrap(std::move(fitted.first));
    Ref stats = wrap(std::move(fitted.second));
    return PyTuple_Pack(2, encoded.get(), stats.get());
  });
}

void ordered_dealloc(PyObject* self) { dealloc_owning<OrderedObject, &OrderedObject::encoder>(self); }

PyMethodDef ordered_methods[] = {
    {"fit_transform", as_function(fit_transform), METH_VARARGS | METH_KEYWORDS,
     "fit_transform($self, data, columns, label=None)\n--\n\n"
     "Fits on `data`'s labels (or `label`, one per row) and encodes\n"
     "`columns`; returns the encoded matrix and the fitted statistics."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ordered_slots[] = {
    {Py_tp_doc, const_cast<char*>("OrderedTargetEncoder(*, prior_weight, prior, permutations, seed, target)\n--\n\n"
                                  "An unfitted ordered target-statistics encoder.")},
    {Py_tp_new, reinterpret_cast<void*>(ordered_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ordered_dealloc)},
    {Py_tp_methods, ordered_methods},
    {0, nullptr},
};

// BASETYPE lets Python subclass the encoder. tp_new is ordered_new, so subclasses get the same
// keyword-only constructor.
PyType_Spec ordered_type_def = {
    "velmarind._velmarind.OrderedTargetEncoder", sizeof(OrderedObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,    ordered_slots,
};

// Holds the type created from ordered_type_def; make_ordered_class and from_object both read it.
TypeCell ordered_type(&ordered_type_def);

// ---------------------------------------------------------------------------
// FittedTargetEncoder

PyObject* transform(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Encodes another matrix with the fitted statistics. The work runs through on_pool, and the
  // result becomes a new matrix object.
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("transform", args, kwargs, {"data"}, 1);
    const data::DMatrix& matrix = dmatrix::argument("data", a[0]);
    const FittedTargetEncoder& encoder = fitted_of(self);
    return dmatrix::wrap(on_pool([&] { return encoder.transform(matrix); })).release();
  });
}

// Looks up the statistic of one category. column goes through to_u64 and code through to_u32, so a
// code at or above 2^32 raises OverflowError before any lookup.
PyObject* encoding(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("encoding", args, kwargs, {"column", "code"}, 2);
    const std::uint64_t column = convert_argument("column", [&] { return to_u64(a[0]); });
    const std::uint32_t code = convert_argument("code", [&] { return to_u32(a[1]); });
    // A column beyond size_t's range cannot be an encoded column, so it gets the same None as an
    // unencoded one instead of an error.
    if (column > std::numeric_limits<std::size_t>::max()) Py_RETURN_NONE;
    const float* value = fitted_of(self).encoding(static_cast<std::size_t>(column), code);
    // A null pointer from the library is reported as None.
    if (!value) Py_RETURN_NONE;
    return PyFloat_FromDouble(static_cast<double>(*value));
  });
}

PyObject* encode(PyObject* self, PyObject*) {
  return boundary([&]() -> PyObject* {
    const FittedTargetEncoder& encoder = fitted_of(self);
    // Serialises without the interpreter lock, then copies the text into a new bytes object.
    const std::string text = without_lock([&] { return encoder.encode(); });
    return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// Registered as a static method, so the first parameter is unused. PyBytes_Check admits bytes and
// its subclasses; bytearray or str is refused under the data argument.
PyObject* decode(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("decode", args, kwargs, {"data"}, 1);
    PyObject* bytes = a[0];
    convert_argument("data", [&] {
      if (!PyBytes_Check(bytes)) raise_cannot_convert(bytes, "PyBytes");
    });
    char* data = nullptr;
    Py_ssize_t size = 0;
    // The buffer belongs to the bytes object, which the call's arguments keep alive, so the
    // string_view stays valid while decoding runs without the lock.
    if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) throw PythonError{};
    const std::string_view text(data, static_cast<std::size_t>(size));
    return wrap(without_lock([&] { return FittedTargetEncoder::decode(text); })).release();
  });
}

PyObject* get_prior(PyObject* self, void*) {
  return boundary([&] { return PyFloat_FromDouble(static_cast<double>(fitted_of(self).prior())); });
}

// Lists only the column index of each encoded column, in the order the library keeps them.
PyObject* get_columns(PyObject* self, void*) {
  return boundary([&]() -> PyObject* {
    const auto& columns = fitted_of(self).columns();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(columns.size())));
    for (std::size_t i = 0; i < columns.size(); ++i) {
      PyObject* item = PyLong_FromSize_t(columns[i].column);
      if (!item) throw PythonError{};
      // PyList_SetItem steals item, so no Ref wraps it. Filling every slot before release means
      // Python never sees a null entry.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

void fitted_dealloc(PyObject* self) { dealloc_owning<FittedObject, &FittedObject::encoder>(self); }

PyMethodDef fitted_methods[] = {
    {"transform", as_function(transform), METH_VARARGS | METH_KEYWORDS,
     "transform($self, data)\n--\n\n`data` with the encoded columns replaced by their statistics."},
    {"encoding", as_function(encoding), METH_VARARGS | METH_KEYWORDS,
     "encoding($self, column, code)\n--\n\nThe encoding of category `code` in `column`, or `None` when `column`\n"
     "is not encoded."},
    {"encode", as_function(encode), METH_NOARGS,
     "encode($self)\n--\n\nThe statistics as JSON text in UTF-8, serialised with the interpreter\nlock released."},
    {"decode", as_function(decode), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "decode(data)\n--\n\nReads statistics from `encode`'s JSON with the interpreter lock\n"
     "released; invalid JSON or a table the library refuses raises\n`ModelFormatError`."},
    {nullptr, nullptr, 0, nullptr},
};

// Both properties are read-only, since neither has a setter.
PyGetSetDef fitted_properties[] = {
    {"prior", get_prior, nullptr, nullptr, nullptr},
    {"columns", get_columns, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot fitted_slots[] = {
    {Py_tp_doc, const_cast<char*>("Fitted ordered target statistics over a whole training matrix.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(fitted_dealloc)},
    {Py_tp_methods, fitted_methods},
    {Py_tp_getset, fitted_properties},
    {0, nullptr},
};

// With no BASETYPE and with DISALLOW_INSTANTIATION, Python can neither subclass nor construct this
// type; instances come only from wrap.
PyType_Spec fitted_type_def = {
    "velmarind._velmarind.FittedTargetEncoder",
    sizeof(FittedObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    fitted_slots,
};

TypeCell fitted_type(&fitted_type_def);

}  // namespace

// Each returns a new reference to the shared type object; the module argument is unused.
Ref make_ordered_class(PyObject*) { return Ref::borrow(ordered_type.get()); }
Ref make_fitted_class(PyObject*) { return Ref::borrow(fitted_type.get()); }

// PyObject_TypeCheck accepts subclasses, in line with the ordered type's BASETYPE flag. The
// returned pointer stays owned by obj.
const OrderedTargetEncoder* from_object(PyObject* obj) {
  if (!obj || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(ordered_type.get()))) return nullptr;
  return reinterpret_cast<OrderedObject*>(obj)->encoder;
}

// Moves the encoder to the heap and gives ownership to the new object; fitted_dealloc frees it.
Ref wrap(FittedTargetEncoder encoder) {
  auto held = std::make_unique<FittedTargetEncoder>(std::move(encoder));
  return wrap_owning<FittedObject, &FittedObject::encoder>(fitted_type.get(), std::move(held));
}

}  // namespace velmarind::bindings::target_stats

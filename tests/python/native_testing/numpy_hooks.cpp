// Test-only hooks for the NumPy result helpers: arrays made from a vector
// 0, 1, ..., n - 1 of a chosen element type and shape, and interval arrays.
#include <cstdint>
#include <vector>

#include "numpy.h"
#include "py.h"

namespace velmarind::bindings {
namespace {

// Turns any Python sequence into a shape, one size_t per item; a negative or non-integer item
// leaves a Python error set and throws PythonError.
std::vector<std::size_t> to_shape(PyObject* obj) {
  Ref seq = Ref::steal(PySequence_Tuple(obj));
  std::vector<std::size_t> shape;
  for (Py_ssize_t i = 0; i < PyTuple_Size(seq.get()); ++i) {
    const std::size_t v = PyLong_AsSize_t(PyTuple_GetItem(seq.get(), i));
    // PyLong_AsSize_t returns (size_t)-1 both on error and for the largest size, so PyErr_Occurred
    // tells the two apart.
    if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw PythonError{};
    shape.push_back(v);
  }
  return shape;
}

// The values 0, 1, ..., n - 1 cast to T; for example, n = 4 gives 0, 1, 2, 3.
template <class T>
std::vector<T> counting(std::size_t n) {
  std::vector<T> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<T>(i);
  return v;
}

// Builds n counting values of the element type named by kind and hands them to numpy::to_numpy
// with the given shape.
PyObject* to_numpy(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("to_numpy", args, kwargs, {"kind", "n", "shape"}, 3);
    const std::string kind = to_utf8(a[0]);
    const std::size_t n = PyLong_AsSize_t(a[1]);
    if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw PythonError{};
    const std::vector<std::size_t> shape = to_shape(a[2]);
    if (kind == "float32") return numpy::to_numpy(counting<float>(n), shape).release();
    if (kind == "float64") return numpy::to_numpy(counting<double>(n), shape).release();
    if (kind == "int32") return numpy::to_numpy(counting<std::int32_t>(n), shape).release();
    if (kind == "int64") return numpy::to_numpy(counting<std::int64_t>(n), shape).release();
    if (kind == "bool") {
      std::vector<std::uint8_t> flags(n);
      // Alternating flags 0, 1, 0, 1, ... (n = 5 gives 0, 1, 0, 1, 0).
      for (std::size_t i = 0; i < n; ++i) flags[i] = i % 2;
      return numpy::to_numpy_bool(std::move(flags), shape).release();
    }
    // Any other kind raises ValueError naming it.
    raise_value_error("no kind " + kind);
  });
}

template <class T>
struct Interval {
  T lower;
  T upper;
};

// Reads the first two items of each pair as doubles and narrows them to T.
template <class T>
PyObject* intervals_of(PyObject* pairs) {
  std::vector<Interval<T>> out;
  Ref seq = Ref::steal(PySequence_Tuple(pairs));
  for (Py_ssize_t i = 0; i < PyTuple_Size(seq.get()); ++i) {
    PyObject* pair = PyTuple_GetItem(seq.get(), i);
    const double lo = PyFloat_AsDouble(PyTuple_GetItem(pair, 0));
    const double hi = PyFloat_AsDouble(PyTuple_GetItem(pair, 1));
    // PyFloat_AsDouble returns -1.0 on failure, so one check after both reads catches an error
    // from either.
    if (PyErr_Occurred()) throw PythonError{};
    out.push_back({static_cast<T>(lo), static_cast<T>(hi)});
  }
  return numpy::intervals_to_numpy(std::move(out)).release();
}

PyObject* intervals(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    auto a = parse_arguments("intervals", args, kwargs, {"kind", "pairs"}, 2);
    const std::string kind = to_utf8(a[0]);
    // Only "float32" selects float; every other kind, unknown names included, falls back to
    // double.
    if (kind == "float32") return intervals_of<float>(a[1]);
    return intervals_of<double>(a[1]);
  });
}

PyMethodDef numpy_methods[] = {
    {"to_numpy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(to_numpy)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"intervals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(intervals)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// A negative result means registration failed, and the module init drops the module.
int add_numpy_hooks(PyObject* module) { return PyModule_AddFunctions(module, numpy_methods); }

}  // namespace velmarind::bindings

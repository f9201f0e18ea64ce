/*
 * Converts Python values into the sizes, floats and mapping fields the bindings use, and reports
 * each failure as a set Python exception followed by a thrown PythonError. `field_failed` wraps
 * whatever a field conversion raised into a TypeError that carries the original as its cause. The
 * numeric readers check `PyErr_Occurred`, because the C API signals failure with an in-band -1.
 */
#include "convert.h"

#include <cmath>
#include <limits>
#include <string>

namespace velmarind::bindings {

void field_failed(const char* type, const char* key) {
  PyObject *t, *value, *tb;
  PyErr_Fetch(&t, &value, &tb);
  PyErr_NormalizeException(&t, &value, &tb);
  // Attaching the traceback keeps the original failure's frames visible when the cause is printed.
  if (value && tb) PyException_SetTraceback(value, tb);
  Ref tr = Ref::steal_or_null(t), cause = Ref::steal_or_null(value), b = Ref::steal_or_null(tb);
  const std::string message = std::string("failed to extract field ") + type + "." + key;
  // An exception instance is built first so that its cause can be set before it is raised; the
  // explicit length passes the message without relying on a terminator.
  Ref exc = Ref::steal(
      PyObject_CallFunction(PyExc_TypeError, "s#", message.data(), static_cast<Py_ssize_t>(message.size())));
  // `PyException_SetCause` steals its argument, so the Ref gives up its reference instead of
  // dropping it.
  if (cause) PyException_SetCause(exc.get(), cause.release());
  PyErr_SetObject(PyExc_TypeError, exc.get());
  throw PythonError{};
}

Ref required_item(PyObject* mapping, const char* key) {
  Ref name = Ref::steal(PyUnicode_FromString(key));
  return Ref::steal(PyObject_GetItem(mapping, name.get()));
}

Ref optional_item(PyObject* mapping, const char* key, bool none_is_absent) {
  Ref name = Ref::steal(PyUnicode_FromString(key));
  // Any lookup error counts as absence, not only KeyError, and is cleared so that no exception
  // stays set.
  Ref value = Ref::steal_or_null(PyObject_GetItem(mapping, name.get()));
  if (!value) {
    PyErr_Clear();
    return {};
  }
  if (none_is_absent && value.get() == Py_None) return {};
  return value;
}

std::size_t index_to_size(PyObject* obj) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  const std::size_t v = PyLong_AsSize_t(index.get());
  // `(size_t)-1` is also the largest valid size, so it is an error only when an exception is set.
  if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw PythonError{};
  return v;
}

std::vector<std::size_t> size_list(PyObject* obj) { return sequence_list<std::size_t>(obj, index_to_size); }

double to_f64(PyObject* obj) {
  const double v = PyFloat_AsDouble(obj);
  // -1.0 is a valid float, so it counts as a failure only when an exception is set.
  if (v == -1.0 && PyErr_Occurred()) throw PythonError{};
  return v;
}

float nearest_f32(double v) noexcept {
  constexpr double HALFWAY_ABOVE_MAX = 0x1.ffffffp127;  // FLT_MAX + half an ulp
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  // A double exactly halfway ties to even, and FLT_MAX's significand is odd, so the tie goes to
  // infinity; hence `>=`. Anything below this converts in range.
  if (v >= HALFWAY_ABOVE_MAX) return std::numeric_limits<float>::infinity();
  if (v <= -HALFWAY_ABOVE_MAX) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

float to_f32(PyObject* obj) { return nearest_f32(to_f64(obj)); }

std::vector<double> f64_list(PyObject* obj) { return sequence_list<double>(obj, to_f64); }

std::size_t u64_to_size(PyObject* obj) {
  const std::uint64_t v = to_u64(obj);
  // This matters only where size_t is narrower than 64 bits; with a 64-bit size_t no u64 exceeds
  // it.
  if (v > std::numeric_limits<std::size_t>::max()) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<std::size_t>(v);
}

std::size_t saturating_size(std::uint64_t value) noexcept {
  if (value > std::numeric_limits<std::size_t>::max()) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(value);
}

}  // namespace velmarind::bindings

// Conversions that several classes and functions share: fields of the
// mappings Python passes in (`info`, the training request) and integers
// read as sizes, each way with its own errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "error/allocation.h"
#include "py.h"

namespace velmarind::bindings {

// Raises TypeError "failed to extract field {type}.{key}" with the
// exception that is set as its cause.
[[noreturn]] void field_failed(const char* type, const char* key);

// Runs the conversion of field `key` of a `type` mapping; a Python
// exception it raises becomes the cause of the field error above.
template <class F>
decltype(auto) convert_field(const char* type, const char* key, F&& convert) {
  try {
    return convert();
  } catch (PythonError&) {
    field_failed(type, key);
  }
}

// The value under a required key: the mapping's own lookup failure
// propagates.
Ref required_item(PyObject* mapping, const char* key);

// The value under an optional key, empty when the lookup raises (the error
// is cleared) or, unless `none_is_absent` is false, gives None.
Ref optional_item(PyObject* mapping, const char* key, bool none_is_absent = true);

// An integer (anything with __index__) as a size, with the interpreter's
// own errors: OverflowError "can't convert negative int to unsigned" or
// "Python int too large to convert to C size_t", TypeError for a non-integer.
std::size_t index_to_size(PyObject* obj);

// Any sequence except a str, each item read by `item`; TypeError "Can't
// extract `str` to `Vec`" for a str. A length beyond memory is refused
// before any item is read: MemoryError "cannot allocate a list of {n}
// items".
template <class T, class F>
std::vector<T> sequence_list(PyObject* obj, F&& item) {
  if (PyUnicode_Check(obj)) raise_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) raise_cannot_convert(obj, "Sequence");
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) throw PythonError{};
  std::vector<T> out;
  reserve_named(out, static_cast<std::size_t>(n),
                [&] { return "cannot allocate a list of " + std::to_string(n) + " items"; });
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref element = Ref::steal(PySequence_GetItem(obj, i));
    out.push_back(item(element.get()));
  }
  return out;
}

// Any sequence of non-negative integers except a str, each read as by
// `index_to_size`.
std::vector<std::size_t> size_list(PyObject* obj);

// A number as f64: anything the interpreter converts to a float.
double to_f64(PyObject* obj);

// f64 to the nearest f32, overflowing to an infinity exactly where IEEE
// round-to-nearest does, without an out-of-range conversion.
float nearest_f32(double v) noexcept;

// A number as the nearest f32: `to_f64`, then `nearest_f32`.
float to_f32(PyObject* obj);

// Any sequence of numbers except a str, each read as by `to_f64`.
std::vector<double> f64_list(PyObject* obj);

// An integer read as u64 (`to_u64`'s errors), then OverflowError "out of
// range integral type conversion attempted" when it does not fit a size.
std::size_t u64_to_size(PyObject* obj);

// A count read as u64, the largest size when it does not fit one.
std::size_t saturating_size(std::uint64_t value) noexcept;

}  // namespace velmarind::bindings

/*
 * Implements the binding layer's exception boundary and argument helpers. Failures unwind as C++
 * exceptions, with a Python exception already set for PythonError, until `boundary` calls
 * translate_current_exception, which sets the matching Python exception. parse_arguments and the
 * to_* conversions report errors through raise and raise_type_error, so every error they find ends
 * the call the same way. TypeCell and add_to_module build classes and publish them on the module.
 */
#include "py.h"

#include "error/allocation.h"
#include "error/error.h"
#include "error/invariant.h"
#include "errors.h"
#include "parallel/cancel.h"
#include "parallel/generations.h"

namespace velmarind::bindings {

void raise(PyObject* type, const std::string& message) {
  // When the message string cannot be created, the error from that creation stays set instead, and
  // the call still unwinds as PythonError.
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  throw PythonError{};
}

void add_note_to_current(const std::string& note) {
  PyObject *type, *value, *tb;
  // Fetching clears the error indicator so add_note can be called; normalising turns a lazily set
  // exception into an instance that has add_note.
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    PyObject* result =
        PyObject_CallMethod(value, "add_note", "s#", note.data(), static_cast<Py_ssize_t>(note.size()));
    if (result) {
      Py_DECREF(result);
    } else {
      PyErr_Clear();  // the original exception matters more than its note
    }
    if (tb) PyException_SetTraceback(value, tb);
  }
  PyErr_Restore(type, value, tb);
}

void translate_current_exception() noexcept {
  try {
    // Rethrows the exception being handled so each catch below picks its kind; this only works
    // when called from inside a catch block, as boundary does.
    throw;
  } catch (PythonError&) {
    // A PythonError with nothing set would return NULL without an exception, so a SystemError is
    // set in its place.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const VelmarindError& e) {
    try {
      // A PythonError from the mapping means it has set the Python exception, so it is swallowed;
      // any other failure while mapping becomes the panic exception.
      errors::map_err(e);
    } catch (PythonError&) {
    } catch (const std::exception& inner) {
      errors::set_panic(inner.what());
    }
  } catch (const parallel::ForkLimitError& e) {
    try {
      errors::refuse(e.what());
    } catch (PythonError&) {
    } catch (const std::exception& inner) {
      errors::set_panic(inner.what());
    }
  } catch (const AllocationFailure& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const parallel::Cancelled&) {
    // Work shared with an interrupted call (a call from a callback of a
    // training that a signal stopped).
    PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const std::exception& e) {
    errors::set_panic(e.what());
  } catch (...) {
    errors::set_panic("unknown internal failure");
  }
}

namespace {
// plural(1, "argument") gives "1 argument" and plural(3, "argument") gives "3 arguments".
std::string plural(std::size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }
}  // namespace

std::vector<PyObject*> parse_arguments(std::string_view function, PyObject* args, PyObject* kwargs,
                                       std::initializer_list<const char*> names, std::size_t required) {
  const std::size_t total = names.size();
  std::vector<PyObject*> out(total, nullptr);
  const std::string fn(function);
  Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  // A negative size means `args` is not a tuple and an error is already set.
  if (npos < 0) throw PythonError{};
  // For names {"a","b","c"} with 1 required and 4 given, the message reads "f() takes from 1 to 3
  // positional arguments but 4 were given".
  if (static_cast<std::size_t>(npos) > total) {
    raise_type_error(fn + "() takes " + (required == total ? "" : "from " + std::to_string(required) + " to ") +
                     plural(total, "positional argument") + " but " + std::to_string(npos) +
                     (npos == 1 ? " was" : " were") + " given");
  }
  // Positional arguments fill the first slots in order; the references are borrowed from the
  // tuple.
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // A non-string key raises TypeError through to_utf8; names are matched by linear search, and
      // idx equal to the count means no name matched.
      std::string k = to_utf8(key);
      std::size_t idx = 0;
      for (const char* name : names) {
        if (k == name) break;
        ++idx;
      }
      if (idx == total) raise_type_error(fn + "() got an unexpected keyword argument '" + k + "'");
      // A dict holds each key once, so a second value can only come from a positional argument
      // already in this slot.
      if (out[idx]) raise_type_error(fn + "() got multiple values for argument '" + k + "'");
      out[idx] = value;
    }
  }
  std::vector<const char*> missing;
  std::size_t i = 0;
  for (const char* name : names) {
    // Only the first `required` names are checked; later ones may stay NULL.
    if (i < required && !out[i]) missing.push_back(name);
    ++i;
  }
  if (!missing.empty()) {
    std::string list;
    for (std::size_t m = 0; m < missing.size(); ++m) {
      // Two missing names read "'a' and 'b'"; three read "'a', 'b', and 'c'", with a comma before
      // the last item only from three on.
      if (m > 0) list += (m + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      list += std::string("'") + missing[m] + "'";
    }
    raise_type_error(fn + "() missing " + plural(missing.size(), "required positional argument") + ": " + list);
  }
  return out;
}

std::string_view utf8_view(PyObject* str) {
  Py_ssize_t size = 0;
  // The buffer belongs to the string object, which is why the view is valid only while `str`
  // lives.
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) throw PythonError{};
  return {data, static_cast<std::size_t>(size)};
}

bool to_bool(PyObject* obj) {
  if (!PyBool_Check(obj)) raise_cannot_convert(obj, "PyBool");
  return obj == Py_True;
}

std::string to_utf8(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    raise_type_error("'" + type_name(obj) + "' object cannot be converted to 'PyString'");
  }
  return std::string(utf8_view(obj));
}

Ref from_utf8(std::string_view text) {
  // Invalid UTF-8 is decoded with replacement characters instead of raising.
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

void raise_cannot_convert(PyObject* obj, const char* target) {
  raise_type_error("'" + type_name(obj) + "' object cannot be converted to '" + target + "'");
}

PyObject* expect_tuple(PyObject* obj, Py_ssize_t length, PyObject* length_error) {
  if (!PyTuple_Check(obj)) raise_cannot_convert(obj, "PyTuple");
  const Py_ssize_t n = PyTuple_Size(obj);
  if (n != length) {
    raise(length_error,
          "expected tuple of length " + std::to_string(length) + ", but got tuple of length " + std::to_string(n));
  }
  return obj;
}

std::uint64_t to_u64(PyObject* obj) {
  // PyNumber_Index accepts anything with __index__ and raises TypeError otherwise; steal turns its
  // NULL into PythonError.
  Ref index = Ref::steal(PyNumber_Index(obj));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // -1 converted to unsigned is 2^64-1, a valid result, so only a set error marks failure;
  // negatives and values beyond 64 bits raise OverflowError here.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
  return static_cast<std::uint64_t>(v);
}

std::string type_name(PyObject* obj) {
  Ref name = Ref::steal_or_null(PyType_GetName(Py_TYPE(obj)));
  // On failure the error is cleared and "object" returned, so building a message never replaces
  // the error being raised.
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (!data) {
    PyErr_Clear();
    return "object";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

PyObject* TypeCell::get() {
  // Only touched with the interpreter lock held, and PyType_FromSpec does
  // not release it, so no other thread can interleave here.
  if (!type_) type_ = Ref::steal(PyType_FromSpec(spec_)).release();
  // The cell keeps the reference that release() handed over and never drops it, so every later
  // call returns the same borrowed type object.
  return type_;
}

void add_to_module(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal_or_null(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute leads to a new empty list; any other lookup error propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PythonError{};
  }
  if (!PyList_Check(all.get())) raise_type_error("`__all__` must be a list");
  Ref text = Ref::steal(PyUnicode_FromString(name));
  // PyList_Append takes its own reference to the name, and `text` releases the new one on return,
  // so the caller's objects are never stolen.
  if (PyList_Append(all.get(), text.get()) < 0) throw PythonError{};
  if (PyObject_SetAttrString(module, name, value) < 0) throw PythonError{};
}

}  // namespace velmarind::bindings

// A thin layer over the CPython limited API (stable ABI 3.11): owned
// references, the exception boundary, interpreter-lock guards, argument
// extraction and classes made from type definitions. This directory is the only
// code that includes Python.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmarind::bindings {

// Thrown when a Python exception is already set and the call must unwind to
// the boundary, which then returns NULL to the interpreter.
struct PythonError {};

// A finalising interpreter ends every other thread that takes its lock
// back with pthread_exit, a forced unwind (`abi::__forced_unwind`). Such an
// unwind must reach the top of the thread: a `catch (...)` that does not
// rethrow it, or a noexcept frame on its way, aborts the process. So every
// catch-all here lets it pass first, and nothing that takes the lock back
// is noexcept.
using ForcedUnwind = abi::__forced_unwind;

namespace detail {
// Set on a thread that the finalising interpreter is ending: the references
// it still holds are no longer its to release (it does not hold the lock
// and never will again), so they are left alone.
inline thread_local bool left_interpreter = false;
}  // namespace detail

// An owned (strong) reference.
class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (!detail::left_interpreter) Py_XDECREF(p_);
  }

  // Takes over a new reference; NULL means a Python error is set.
  static Ref steal(PyObject* p) {
    if (!p) throw PythonError{};
    return Ref(p);
  }
  // Takes over a new reference that may legitimately be NULL.
  static Ref steal_or_null(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Raises `type` with `message` and unwinds to the boundary.
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] inline void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }
[[noreturn]] inline void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }

// Adds `note` to the exception currently set (BaseException.add_note).
void add_note_to_current(const std::string& note);

// Runs `body` and translates every C++ failure into a Python exception:
// library errors by their variant, allocation failure as MemoryError, a
// cancellation as KeyboardInterrupt, invariant failures as the panic
// exception. Returns NULL after a failure.
// A forced unwind passes on.
void translate_current_exception() noexcept;

template <class F>
PyObject* boundary(F&& body) {
  try {
    return body();
  } catch (const ForcedUnwind&) {
    throw;
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

template <class F>
int boundary_int(F&& body) {
  try {
    return body();
  } catch (const ForcedUnwind&) {
    throw;
  } catch (...) {
    translate_current_exception();
    return -1;
  }
}

// Takes the interpreter lock back after PyEval_SaveThread. A finalising
// interpreter ends the thread here instead (a forced unwind).
inline void take_lock_back(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (const ForcedUnwind&) {
    detail::left_interpreter = true;
    throw;
  }
}

// Runs `body` with the interpreter lock released (the thread must hold it)
// and takes the lock back, also when `body` throws; its exception is
// rethrown after that. The lock is not taken back in a destructor, where a
// forced unwind of a finalising interpreter could not pass.
template <class F>
auto without_lock(F&& body) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<Result>, "the body returns a value");
  PyThreadState* state = PyEval_SaveThread();
  std::exception_ptr error;
  if constexpr (std::is_void_v<Result>) {
    try {
      body();
    } catch (const ForcedUnwind&) {
      throw;
    } catch (...) {
      error = std::current_exception();
    }
    take_lock_back(state);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(body());
    } catch (const ForcedUnwind&) {
      throw;
    } catch (...) {
      error = std::current_exception();
    }
    take_lock_back(state);
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

// Attaches any thread to the interpreter for the scope. A finalising
// interpreter ends the thread in the constructor instead.
class AcquireGil {
 public:
  AcquireGil() : state_(ensure()) {}
  ~AcquireGil() { PyGILState_Release(state_); }
  AcquireGil(const AcquireGil&) = delete;
  AcquireGil& operator=(const AcquireGil&) = delete;

 private:
  static PyGILState_STATE ensure() {
    try {
      return PyGILState_Ensure();
    } catch (const ForcedUnwind&) {
      detail::left_interpreter = true;
      throw;
    }
  }
  PyGILState_STATE state_;
};

// Positional-or-keyword arguments of a function or method, by name. Returns
// borrowed references, NULL for an optional argument that was not given.
// Errors follow the interpreter's own wording ("f() missing 1 required
// positional argument: 'x'", ...).
std::vector<PyObject*> parse_arguments(std::string_view function, PyObject* args, PyObject* kwargs,
                                       std::initializer_list<const char*> names, std::size_t required);

// Runs a conversion of argument `name`; a Python exception raised by it gets
// the note "while processing '{name}'".
template <class F>
decltype(auto) convert_argument(const char* name, F&& conversion) {
  try {
    return conversion();
  } catch (PythonError&) {
    add_note_to_current(std::string("while processing '") + name + "'");
    throw;
  }
}

// A method table entry from a function of any of the calling conventions.
template <class F>
PyCFunction as_function(F* f) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The deallocator of a class whose instances own one heap object through
// the pointer member `Member`.
template <class Instance, auto Member>
void dealloc_owning(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete (reinterpret_cast<Instance*>(self)->*Member);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// A new instance of `type` owning `value` through the pointer member
// `Member` (freed by `dealloc_owning`); raises when the allocation fails.
template <class Instance, auto Member, class T>
Ref wrap_owning(PyObject* type, std::unique_ptr<T> value) {
  Ref obj = Ref::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0));
  if (!obj) throw PythonError{};
  reinterpret_cast<Instance*>(obj.get())->*Member = value.release();
  return obj;
}

// TypeError "'{type}' object cannot be converted to '{target}'".
[[noreturn]] void raise_cannot_convert(PyObject* obj, const char* target);

// `obj` itself when it is a tuple of `length` items; TypeError for another
// type, `length_error` (ValueError unless given) "expected tuple of length {},
// but got tuple of length {}".
PyObject* expect_tuple(PyObject* obj, Py_ssize_t length, PyObject* length_error = PyExc_ValueError);

// An integer (anything with __index__) as u64; OverflowError or TypeError
// otherwise.
std::uint64_t to_u64(PyObject* obj);

// Basic conversions; each raises TypeError for a wrong type.
bool to_bool(PyObject* obj);  // a Python bool only
std::string to_utf8(PyObject* obj);
std::string_view utf8_view(PyObject* str);  // valid while `str` lives
Ref from_utf8(std::string_view text);
std::string type_name(PyObject* obj);  // the `__name__` of the object's type, or "object"

// A class made from its type definition once per process: the first call creates the
// type object, later calls return it (borrowed). Interpreter lock held.
class TypeCell {
 public:
  explicit TypeCell(PyType_Spec* spec) noexcept : spec_(spec) {}
  PyObject* get();

 private:
  PyType_Spec* spec_;
  PyObject* type_ = nullptr;
};

// Appends `name` to the module's __all__ (made on first use) and sets it as
// an attribute; steals nothing.
void add_to_module(PyObject* module, const char* name, PyObject* value);

}  // namespace velmarind::bindings

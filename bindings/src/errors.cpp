/*
 * Maps library errors onto Python exceptions. The four package classes are imported from
 * `velmarind._exceptions` on first use, and the panic class is created once with
 * `PyErr_NewExceptionWithDoc`. Each class is cached in an atomic cell. The cells use a load
 * followed by a compare-exchange, so threads that race converge on one stored object and the
 * losing copy is dropped. `exception_class` picks a class by error kind, and for I/O errors by I/O
 * kind, for `map_err`. `refuse` raises a plain `VelmarindError`, and `set_panic` raises the
 * `BaseException` subclass.
 */
#include "errors.h"

#include <atomic>

#include "error/invariant.h"

namespace velmarind::bindings::errors {
namespace {

constexpr const char* EXCEPTIONS_MODULE = "velmarind._exceptions";

// Once-only cells filled while attached to the interpreter. No lock of our
// own guards them: the import can release the interpreter lock, and a lock
// held across it would deadlock against a thread waiting for the
// interpreter. The cell is checked, the import runs unlocked, the result is
// stored if the cell is still empty and a duplicate is dropped.
struct ClassCell {
  // Must equal the attribute name in the exceptions module.
  const char* name;
  std::atomic<PyObject*> object{nullptr};
};

// Must follow the order of `PackageClass`, since `package_class` indexes this array by the enum
// value.
ClassCell cells[] = {
    {"VelmarindError", {}},
    {"ModelFormatError", {}},
    {"InvalidDataError", {}},
    {"IncompatibleModelError", {}},
};

std::atomic<PyObject*> panic_cell{nullptr};

// Returns a new reference. An import failure, a missing attribute or a non-type attribute becomes
// an `InvariantError` carrying the Python error text, or "not a type" when no error was pending.
// Any pending Python error is cleared first.
PyObject* import_class(const char* name) {
  Ref module = Ref::steal_or_null(PyImport_ImportModule(EXCEPTIONS_MODULE));
  Ref cls;
  if (module) cls = Ref::steal_or_null(PyObject_GetAttrString(module.get(), name));
  if (!cls || !PyType_Check(cls.get())) {
    std::string reason = "not a type";
    if (PyErr_Occurred()) {
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      Ref t = Ref::steal_or_null(type), v = Ref::steal_or_null(value), b = Ref::steal_or_null(tb);
      Ref text = Ref::steal_or_null(v ? PyObject_Str(v.get()) : nullptr);
      reason = text ? to_utf8(text.get()) : "unknown error";
      PyErr_Clear();
    }
    throw InvariantError(std::string("failed to import exception ") + EXCEPTIONS_MODULE + "." + name + ": " +
                         reason);
  }
  return cls.release();
}

}  // namespace

PyObject* package_class(PackageClass which) {
  ClassCell& cell = cells[static_cast<int>(which)];
  // The acquire load pairs with the acq_rel exchange, so a cached pointer is seen only after it
  // was fully stored.
  if (PyObject* cached = cell.object.load(std::memory_order_acquire)) return cached;
  PyObject* fresh = import_class(cell.name);
  PyObject* expected = nullptr;
  // On a lost race `expected` holds the winner's class, and the duplicate reference is dropped.
  // The stored reference is never released, which keeps the class alive for the process.
  if (!cell.object.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    Py_DECREF(fresh);
    return expected;
  }
  return fresh;
}

PyObject* exception_class(const VelmarindError& error) {
  switch (error.kind()) {
    case ErrorKind::InvalidData: return package_class(PackageClass::InvalidDataError);
    case ErrorKind::IncompatibleModel: return package_class(PackageClass::IncompatibleModelError);
    case ErrorKind::ModelFormat:
    // JSON errors share `ModelFormatError` with format errors.
    case ErrorKind::Json: return package_class(PackageClass::ModelFormatError);
    case ErrorKind::Io:
      switch (error.io_kind()) {
        case IoKind::NotFound: return PyExc_FileNotFoundError;
        case IoKind::PermissionDenied: return PyExc_PermissionError;
        case IoKind::ConnectionRefused: return PyExc_ConnectionRefusedError;
        case IoKind::ConnectionReset: return PyExc_ConnectionResetError;
        case IoKind::ConnectionAborted: return PyExc_ConnectionAbortedError;
        case IoKind::BrokenPipe: return PyExc_BrokenPipeError;
        case IoKind::AlreadyExists: return PyExc_FileExistsError;
        case IoKind::WouldBlock: return PyExc_BlockingIOError;
        case IoKind::NotADirectory: return PyExc_NotADirectoryError;
        case IoKind::IsADirectory: return PyExc_IsADirectoryError;
        case IoKind::TimedOut: return PyExc_TimeoutError;
        case IoKind::Interrupted: return PyExc_InterruptedError;
        case IoKind::OutOfMemory: return PyExc_MemoryError;
        case IoKind::Other: return PyExc_OSError;
      }
      // Reached only for an I/O kind outside the cases listed.
      return PyExc_OSError;
    // Any other error kind falls back to the base package class.
    default: return package_class(PackageClass::VelmarindError);
  }
}

void map_err(const VelmarindError& error) {
  PyObject* cls = exception_class(error);
  Ref text = from_utf8(error.display());
  PyErr_SetObject(cls, text.get());
}

void refuse(const std::string& message) { raise(package_class(PackageClass::VelmarindError), message); }

PyObject* panic_exception() {
  if (PyObject* cached = panic_cell.load(std::memory_order_acquire)) return cached;
  PyObject* fresh = PyErr_NewExceptionWithDoc("velmarind._native.PanicException",
                                              "An internal invariant of the library failed; please report it.",
                                              PyExc_BaseException, nullptr);
  if (!fresh) throw PythonError{};
  PyObject* expected = nullptr;
  if (!panic_cell.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    Py_DECREF(fresh);
    return expected;
  }
  return fresh;
}

void set_panic(const std::string& message) {
  // The try covers both creating the class and converting the message.
  try {
    PyObject* cls = panic_exception();
    Ref text = from_utf8(message);
    PyErr_SetObject(cls, text.get());
  } catch (PythonError&) {
    // The exception of the failed creation stays set.
  }
}

}  // namespace velmarind::bindings::errors

// Library errors as Python exceptions. The four package classes are imported
// from velmarind._exceptions on first use and cached for the process.
#pragma once

#include "py.h"

#include <string>

#include "error/error.h"

namespace velmarind::bindings::errors {

enum class PackageClass { VelmarindError, ModelFormatError, InvalidDataError, IncompatibleModelError };

// The class object (borrowed, cached for the life of the process). Must be
// called with the interpreter lock held.
PyObject* package_class(PackageClass which);

// The Python exception class for a library error, by its variant.
PyObject* exception_class(const VelmarindError& error);

// Sets the Python exception for a library error: its class chosen by
// variant and the display text as its single argument.
void map_err(const VelmarindError& error);

// Raises `message` as the package's VelmarindError.
[[noreturn]] void refuse(const std::string& message);

// The binding's exception for internal invariant failures (a BaseException,
// so that a blanket `except Exception` does not hide a broken invariant).
PyObject* panic_exception();
void set_panic(const std::string& message);

}  // namespace velmarind::bindings::errors

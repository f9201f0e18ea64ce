// The Python class `DMatrix`: one immutable library matrix with its meta
// information, built from NumPy arrays by `dense` and `csr`, derived by
// `with_info` and `select_rows`, read back through properties. Every build
// runs on the worker pool with the interpreter lock released.
#pragma once

#include "data/dmatrix.h"
#include "py.h"

namespace velmarind::bindings::dmatrix {

// The class object (process-wide, created on first use; borrowed).
PyObject* type_object();

// The module entry: the class for the module to add.
Ref make_class(PyObject* module);

// The library matrix of a `DMatrix` instance; nullptr for any other object.
const data::DMatrix* from_object(PyObject* obj);

// The library matrix of a `DMatrix` argument; TypeError "'{type}' object
// cannot be converted to 'DMatrix'" for any other object.
const data::DMatrix& from_argument(PyObject* obj);

// `from_argument` run by `convert_argument` for the argument `name`.
const data::DMatrix& argument(const char* name, PyObject* obj);

// A new `DMatrix` instance holding `matrix`.
Ref wrap(data::DMatrix matrix);

}  // namespace velmarind::bindings::dmatrix

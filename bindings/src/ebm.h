// The Python face of EBM shape functions: the class `TermShape` (one
// term's centred contribution on its grid of cells, held by value) and the
// module function `shape_functions`.
#pragma once

#include <cstddef>
#include <vector>

#include "ebm/shape.h"
#include "py.h"

namespace velmarind::bindings::ebm {

// The module entries.
Ref make_term_shape_class(PyObject* module);
Ref make_shape_functions(PyObject* module);

// A new `TermShape` taking over `shape`.
Ref wrap_term_shape(velmarind::ebm::TermShape shape);

// The array shape of per-cell values over `axes`: one extent (edge or code
// count + 2) per axis.
std::vector<std::size_t> on_grid(const std::vector<velmarind::ebm::TermAxis>& axes);

}  // namespace velmarind::bindings::ebm

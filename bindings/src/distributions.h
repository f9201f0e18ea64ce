// The Python class `Distributions` (type module "velmarind"): the
// predictive distributions of a `dist:*` model, one per row, all of one
// family, with vectorised summaries as float64 arrays. Immutable; made by
// the library side only (never by calling the class).
#pragma once

#include <vector>

#include "objective/dist.h"
#include "py.h"

namespace velmarind::bindings::distributions {

// The class object (process-wide, created on first use; borrowed).
PyObject* type_object();

// The module entry: the class for the module to add.
Ref make_class(PyObject* module);

// A new `Distributions` taking over `rows` (never empty), named after the
// first row's family.
Ref wrap(std::vector<objective::Dist> rows);

}  // namespace velmarind::bindings::distributions

// The classes and functions of the module, in the order start-up adds them.
#pragma once

#include <vector>

#include "py.h"

namespace velmarind::bindings {

struct ModuleEntry {
  const char* name;
  // Returns the class (its process-wide type object) or a new function
  // object for the module.
  Ref (*make)(PyObject* module);
};

const std::vector<ModuleEntry>& module_entries();

// A module function from a static method definition.
Ref module_function(PyMethodDef* def, PyObject* module);

}  // namespace velmarind::bindings

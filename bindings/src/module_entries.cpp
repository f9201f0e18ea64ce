#include "module_entries.h"

#include "dmatrix.h"
#include "params.h"

namespace velmarind::bindings {

Ref module_function(PyMethodDef* def, PyObject* module) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  return Ref::steal(PyCFunction_NewEx(def, nullptr, name.get()));
}

const std::vector<ModuleEntry>& module_entries() {
  // Classes and functions join this list, in their fixed place, as they
  // are built.
  static const std::vector<ModuleEntry> entries = {
      {"DMatrix", &dmatrix::make_class},
      {"Params", &params::make_class},
  };
  return entries;
}

}  // namespace velmarind::bindings

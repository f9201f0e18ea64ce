#include "module_entries.h"

#include "booster.h"
#include "dmatrix.h"
#include "params.h"
#include "train.h"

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
      {"Booster", &booster::make_class},
      {"train", &train::make_function},
  };
  return entries;
}

}  // namespace velmarind::bindings

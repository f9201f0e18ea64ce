// The extension's start-up: a multi-phase module whose one execution step
// registers the fork and exit hooks and then adds every class and function in a fixed
// order. Nothing heavy happens here: no pool, no NumPy, no exception class.
#include <atomic>
#include <cstdint>

#include "gpu.h"
#include "interpreter_exit.h"
#include "module_entries.h"
#include "pool.h"
#include "py.h"

namespace velmarind::bindings {
namespace {

PyObject* after_fork(PyObject*, PyObject*) {
  pool::GENERATION.fetch_add(1, std::memory_order_seq_cst);
  interpreter_exit::after_fork();
  Py_RETURN_NONE;
}

PyMethodDef after_fork_def = {
    "after_fork", after_fork, METH_NOARGS,
    "after_fork()\n--\n\n`os.register_at_fork`'s `after_in_child` hook: a forked child moves to\n"
    "a slot of its own."};

void register_fork_hook(PyObject* module) {
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  Ref probe = Ref::steal_or_null(PyObject_GetAttrString(os.get(), "register_at_fork"));
  if (!probe) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();  // no fork hooks on this platform
      return;
    }
    throw PythonError{};
  }
  probe = Ref();
  Ref kwargs = Ref::steal(PyDict_New());
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  Ref hook = Ref::steal(PyCFunction_NewEx(&after_fork_def, module, name.get()));
  if (PyDict_SetItemString(kwargs.get(), "after_in_child", hook.get()) < 0) throw PythonError{};
  Ref register_at_fork = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
  Ref args = Ref::steal(PyTuple_New(0));
  Ref result = Ref::steal(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()));
}

int module_exec(PyObject* module) {
  return boundary_int([&] {
    register_fork_hook(module);
    interpreter_exit::register_hook();
    pool::install_default_provider();
    gpu::locate_wgpu_library();
    for (const ModuleEntry& entry : module_entries()) {
      Ref value = entry.make(module);
      add_to_module(module, entry.name, value.get());
    }
    return 0;
  });
}

// The multiple-interpreters slot exists from 3.12 on; an older interpreter
// refuses unknown slot ids, so the slot is filled in at init time.
constexpr int SLOT_MULTIPLE_INTERPRETERS = 2;

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace velmarind::bindings

PyMODINIT_FUNC PyInit__native(void) {
  using namespace velmarind::bindings;
  if (Py_Version >= 0x030C0000) {
    module_slots[1] = {SLOT_MULTIPLE_INTERPRETERS, nullptr};  // not supported
  }
  return PyModuleDef_Init(&module_def);
}

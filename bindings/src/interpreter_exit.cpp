#include "interpreter_exit.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace velmarind::bindings::interpreter_exit {

namespace {

// A bridge counts itself in and then looks at EXITING; the hook sets
// EXITING and then waits for the count. Sequentially consistent, so either
// the bridge sees EXITING and backs out, or the hook sees the bridge.
std::atomic<bool> EXITING{false};
std::atomic<std::int64_t> ATTACHED{0};

bool enter() noexcept {
  ATTACHED.fetch_add(1, std::memory_order_seq_cst);
  if (!EXITING.load(std::memory_order_seq_cst)) return true;
  ATTACHED.fetch_sub(1, std::memory_order_seq_cst);
  return false;
}

void leave() noexcept { ATTACHED.fetch_sub(1, std::memory_order_seq_cst); }

PyObject* before_exit(PyObject*, PyObject*) {
  return boundary([&]() -> PyObject* {
    EXITING.store(true, std::memory_order_seq_cst);
    without_lock([] {
      while (ATTACHED.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    Py_RETURN_NONE;
  });
}

PyMethodDef before_exit_def = {
    "before_exit", before_exit, METH_NOARGS,
    "before_exit()\n--\n\n`atexit` hook: Python callbacks of running trainings are no longer\n"
    "called, and those in progress are waited for."};

}  // namespace

void register_hook() {
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref hook = Ref::steal(PyCFunction_NewEx(&before_exit_def, nullptr, nullptr));
  Ref result = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
}

void after_fork() noexcept { ATTACHED.store(0, std::memory_order_seq_cst); }

Attachment::Attachment() : entered_(enter()) {
  if (!entered_) return;
  try {
    gil_.emplace();
  } catch (...) {
    leave();
    throw;
  }
}

Attachment::~Attachment() {
  gil_.reset();
  if (entered_) leave();
}

}  // namespace velmarind::bindings::interpreter_exit

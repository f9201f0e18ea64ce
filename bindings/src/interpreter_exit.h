// Keeps the interpreter from finalising while a bridge of ours is attached
// to it. A finalising interpreter ends every thread that takes its lock
// back; for a pool worker inside a Python callback that would unwind the
// library's frames and the pool's, which do not let a forced unwind pass.
// So an `atexit` hook, which runs before finalisation starts, closes the
// interpreter to bridges and waits, with the lock released, until none is
// attached. From then on bridges do not call Python.
//
// Only atomics: a forked child must not find a lock held by a thread that
// stayed behind.
#pragma once

#include <optional>

#include "py.h"

namespace velmarind::bindings::interpreter_exit {

// Registers the hook with `atexit` (module start-up; interpreter lock held).
void register_hook();

// In a forked child: the attached threads of the parent stayed behind.
void after_fork() noexcept;

// A bridge's attachment to the interpreter for its scope, unless the
// interpreter is exiting (then false, and the bridge must not call Python).
class Attachment {
 public:
  Attachment();
  ~Attachment();
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

  explicit operator bool() const noexcept { return entered_; }

 private:
  bool entered_;
  std::optional<AcquireGil> gil_;
};

}  // namespace velmarind::bindings::interpreter_exit

// Running library work with the interpreter lock released: on the current
// process generation's pool, or on the calling thread for work too small to
// gain from handing it over. Both look the pool up first, so a process that
// cannot start one refuses the same way whichever path a call takes.
#pragma once

#include "pool.h"
#include "py.h"

namespace velmarind::bindings {

// Runs `job` on the current pool and returns its result or rethrows its
// exception.
template <class F>
auto on_pool(F&& job) {
  return without_lock([&] { return pool::run(job); });
}

// Runs `job` on the calling thread.
template <class F>
auto on_this_thread(F&& job) {
  (void)pool::current();
  return without_lock([&] { return job(); });
}

}  // namespace velmarind::bindings

// Running library work with the interpreter lock released: on the current
// process generation's pool, or on the calling thread for work too small to
// gain from handing it over. Both look the pool up first, so a process that
// cannot start one refuses the same way whichever path a call takes.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "pool.h"
#include "py.h"

namespace velmarind::bindings {

// Runs `job` on the current pool and returns its result or rethrows its
// exception.
template <class F>
auto on_pool(F&& job) {
  std::optional<parallel::TaskResult<F&>> result;
  {
    ReleaseGil released;
    result.emplace(pool::run(job));
  }
  return std::move(*result);
}

// Runs `job` on the calling thread.
template <class F>
auto on_this_thread(F&& job) {
  (void)pool::current();
  std::optional<std::invoke_result_t<F&>> result;
  {
    ReleaseGil released;
    result.emplace(job());
  }
  return std::move(*result);
}

}  // namespace velmarind::bindings

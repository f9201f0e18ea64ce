// Running library work with the interpreter lock released: on the current
// process generation's pool, or on the calling thread for work too small to
// gain from handing it over. Both look the pool up first, so a process that
// cannot start one refuses the same way whichever path a call takes.
#pragma once

#include <optional>
#include <type_traits>

#include "parallel/cancel.h"
#include "pool.h"
#include "py.h"
#include "training_thread.h"

namespace velmarind::bindings {

// Runs `job` on the current pool and returns its result or rethrows its
// exception. A calling thread outside every pool waits for it in slices of
// 50 ms, running signal handlers between them: when one raises, the job is
// cancelled (its loops stop at their next poll), its outcome dropped and
// the handler's exception raised. A pool worker (a call from a callback)
// runs or hands over the job without polling; the job then shares the
// worker's cancel token.
template <class F>
parallel::TaskResult<F&> on_pool(F&& job) {
  if (parallel::current_worker_pool() != nullptr) return without_lock([&] { return pool::run(job); });
  std::optional<parallel::TaskResult<F&>> value;
  train::run_pooled([&] {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      job();
      value.emplace();
    } else {
      value.emplace(job());
    }
  });
  return std::move(*value);
}

// Runs `job` on the current pool to its end: for work that writes into
// memory the caller holds, which a cancellation would leave half-written.
// Signal handlers run only after it has returned.
template <class F>
parallel::TaskResult<F&> on_pool_to_end(F&& job) {
  return without_lock([&] {
    const parallel::CancelScope uncancellable(nullptr);
    return pool::run(job);
  });
}

// Runs `job` on the calling thread.
template <class F>
auto on_this_thread(F&& job) {
  (void)pool::current();
  return without_lock([&] { return job(); });
}

}  // namespace velmarind::bindings

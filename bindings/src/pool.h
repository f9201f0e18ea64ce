// The extension's worker pools: one work-stealing pool per process
// generation. `after_fork` (module start-up) advances GENERATION in a forked
// child, so the child's first lookup claims a fresh slot and builds a fresh
// pool; a slot found claimed by another process id advances it too.
//
// This header does not need the interpreter: every function may be called
// with the interpreter lock released, from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "parallel/generations.h"
#include "parallel/thread_pool.h"

namespace velmarind::bindings::pool {

// Index of the current process generation in POOL_SLOTS; 0 at load.
extern std::atomic<std::uint64_t> GENERATION;
// One slot per generation: the claiming process id and its pool.
extern parallel::PoolSlots POOL_SLOTS;

// The pool of the current generation, built on first use. Throws
// parallel::ForkLimitError ("cannot start a thread pool after 64 nested
// forks", raised in Python as VelmarindError) or VelmarindError::io
// ("cannot start a thread pool: {}", raised as OSError).
parallel::ThreadPool& current();

// Whether the calling thread is a worker of the current generation's pool;
// claims no slot and builds no pool.
bool calling_thread_is_worker() noexcept;

// Runs `job` on the current pool (in place on one of its workers; handed
// over while a worker of another pool keeps running that pool's work;
// otherwise blocking) and returns its result or rethrows its exception.
template <class F>
parallel::TaskResult<F&> run(F&& job) {
  return current().install(job);
}

// Makes the pool table the library's default pool for threads outside
// every pool (module start-up calls it; calling it again is harmless).
void install_default_provider() noexcept;

}  // namespace velmarind::bindings::pool

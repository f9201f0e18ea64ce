// Per-process pool tables: one pool per process generation.
//
// A table has 64 slots indexed by a generation counter. A slot records the
// process id that claimed it and, once built, that process's pool; a slot is
// never emptied or reused. A forked child advances the generation (its fork
// hook does, or its first lookup does when it finds the slot claimed by
// another process id), so a child never uses its parent's threads. Past 64
// generations no pool can be started.
//
// The lookups take no lock and may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "parallel/thread_pool.h"

namespace velmarind::parallel {

inline constexpr std::uint64_t POOL_GENERATIONS = 64;

struct PoolSlot {
  // The process id that claimed the slot; 0 while unclaimed.
  std::atomic<std::int32_t> owner{0};
  // The slot's pool, installed once; never destroyed.
  std::atomic<ThreadPool*> pool{nullptr};
};

using PoolSlots = std::array<PoolSlot, POOL_GENERATIONS>;

// No pool can be started: the table's generations are used up. what() is
// "cannot start a thread pool after 64 nested forks".
class ForkLimitError : public std::runtime_error {
 public:
  ForkLimitError();
};

// Builds the pool of a newly claimed slot; throws PoolBuildError.
using PoolBuilder = std::unique_ptr<ThreadPool> (*)();

// The pool of the current generation of this process, claiming its slot
// and building its pool (with `build`, by default ThreadPool::build_default)
// on first use. Throws ForkLimitError past the last generation, and
// VelmarindError::io "cannot start a thread pool: {}" with the pool's error
// text when the pool cannot be built (the slot then stays claimed and
// empty, and the next call tries again).
ThreadPool& claim_generation_pool(std::atomic<std::uint64_t>& generation, PoolSlots& slots,
                                  PoolBuilder build = nullptr);

// The current generation's pool if this process has claimed and built it,
// else null. Neither claims a slot nor builds a pool.
ThreadPool* built_generation_pool(const std::atomic<std::uint64_t>& generation, const PoolSlots& slots) noexcept;

// Whether the calling thread is a worker of the current generation's pool
// (false when that pool is not built or belongs to another process).
bool is_generation_pool_worker(const std::atomic<std::uint64_t>& generation, const PoolSlots& slots) noexcept;

}  // namespace velmarind::parallel

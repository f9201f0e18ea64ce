/*
 * Hands out one thread pool per process generation from a fixed table of slots.
 * claim_generation_pool walks from the current generation to the first slot that is unclaimed or
 * already owned by this process id, claiming it by compare-and-swap. It then builds and installs
 * that slot's pool once. built_generation_pool and is_generation_pool_worker only read the table
 * and never claim or build.
 */
#include "parallel/generations.h"

#include <unistd.h>

#include <string>

#include "error/error.h"

namespace velmarind::parallel {

ForkLimitError::ForkLimitError()
    : std::runtime_error("cannot start a thread pool after " + std::to_string(POOL_GENERATIONS) + " nested forks") {
}

ThreadPool& claim_generation_pool(std::atomic<std::uint64_t>& generation, PoolSlots& slots, PoolBuilder build) {
  const std::int32_t pid = static_cast<std::int32_t>(getpid());
  std::uint64_t g = generation.load(std::memory_order_acquire);
  for (;;) {
    if (g >= POOL_GENERATIONS) throw ForkLimitError();
    std::int32_t owner = 0;
    // A failed exchange loads the current owner into owner, so a slot this process already holds
    // also ends the search. For example, a child with pid 200 that meets slot 0 owned by 100 moves
    // on to slot 1.
    if (slots[g].owner.compare_exchange_strong(owner, pid, std::memory_order_seq_cst) || owner == pid) {
      break;
    }
    // Claimed by another process: a child forked without the hook. Move on
    // (another thread may have moved the generation already).
    std::uint64_t expected = g;
    // Only a thread still seeing g can advance it, so racing callers move the generation by one
    // per foreign slot, and the reload picks up the result.
    generation.compare_exchange_strong(expected, g + 1, std::memory_order_seq_cst);
    g = generation.load(std::memory_order_acquire);
  }
  PoolSlot& slot = slots[g];
  if (ThreadPool* pool = slot.pool.load(std::memory_order_acquire)) return *pool;

  std::unique_ptr<ThreadPool> fresh;
  try {
    fresh = build ? build() : ThreadPool::build_default();
  } catch (const PoolBuildError& e) {
    throw VelmarindError::io(IoKind::Other, std::string("cannot start a thread pool: ") + e.what());
  }
  ThreadPool* installed = nullptr;
  // Several threads may build a pool at once. The exchange installs exactly one, and the winner
  // releases ownership so that pool is never destroyed.
  if (slot.pool.compare_exchange_strong(installed, fresh.get(), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
    return *fresh.release();  // lives until the process ends
  }
  return *installed;  // another thread won; `fresh` is shut down here
}

ThreadPool* built_generation_pool(const std::atomic<std::uint64_t>& generation, const PoolSlots& slots) noexcept {
  const std::uint64_t g = generation.load(std::memory_order_acquire);
  if (g >= POOL_GENERATIONS) return nullptr;
  const PoolSlot& slot = slots[g];
  // A slot owned by another process id belongs to a parent process, so its pool is not reported
  // here.
  if (slot.owner.load(std::memory_order_seq_cst) != static_cast<std::int32_t>(getpid())) {
    return nullptr;
  }
  return slot.pool.load(std::memory_order_acquire);
}

bool is_generation_pool_worker(const std::atomic<std::uint64_t>& generation, const PoolSlots& slots) noexcept {
  const ThreadPool* pool = built_generation_pool(generation, slots);
  return pool && pool->is_worker();
}

}  // namespace velmarind::parallel

/*
 * Defines the generation counter and slot table that pool.h declares, and passes both to the
 * parallel library's generation-pool helpers for each operation.
 */
#include "pool.h"

namespace velmarind::bindings::pool {

std::atomic<std::uint64_t> GENERATION{0};
parallel::PoolSlots POOL_SLOTS;

parallel::ThreadPool& current() { return parallel::claim_generation_pool(GENERATION, POOL_SLOTS); }

bool calling_thread_is_worker() noexcept { return parallel::is_generation_pool_worker(GENERATION, POOL_SLOTS); }

void install_default_provider() noexcept { parallel::set_default_pool_provider(&current); }

}  // namespace velmarind::bindings::pool

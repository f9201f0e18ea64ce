/*
 * Runs the Metal kernels of velmarind.metal as plain C++ on the host CPU. The shader source is
 * compiled inside namespace velmarind_msl, its address-space macros are undefined afterwards, and
 * each kernel gets an adapter that walks the launch grid group by group. Threads within a group
 * run in an order shuffled from the launch seed; kernels that use threadgroup_barrier run each
 * thread as a ucontext fiber, and the barrier swaps back to a scheduler so every thread reaches a
 * barrier before any continues. find_kernel maps a kernel name to its adapter.
 */
#include <metal_stdlib>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#pragma GCC diagnostic ignored "-Wunknown-pragmas"
#pragma GCC diagnostic ignored "-Wunused-function"
#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wunknown-attributes"
#endif
namespace velmarind_msl {
#include "velmarind.metal"
}  // namespace velmarind_msl
#pragma GCC diagnostic pop

#undef kernel
#undef device
#undef constant
#undef threadgroup

#include <ucontext.h>

#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "metal_standin/kernels.h"

namespace velmarind::backend::metal::standin {

namespace {

namespace msl = ::velmarind_msl;
using ::metal::uint;
using ::metal::uint2;

// What a kernel body needs to know about the thread it runs as.
struct Position {
  uint2 group;
  uint t;         // index in the threadgroup
  uint global_x;  // thread position in the grid (x)
};

// Argument `i` of the launch as a typed buffer pointer; the type must match what the launch placed
// there.
template <class T>
T* buf(const Dispatch& d, int i) {
  return static_cast<T*>(d.args[i]);
}
// Argument `i` read as a by-value record of the kernel's arguments.
template <class T>
const T& rec(const Dispatch& d, int i) {
  return *static_cast<const T*>(d.args[i]);
}

// Fibers of the threadgroup being run on this host thread.
struct Fibers {
  // Context a fiber swaps back to at a barrier and, through uc_link, when its body returns.
  ucontext_t scheduler;
  std::vector<ucontext_t> contexts;
  std::vector<std::unique_ptr<char[]>> stacks;
  std::vector<char> done;
  std::size_t current = 0;
  const std::function<void(uint)>* body = nullptr;
};
// fiber_main and threadgroup_barrier take no arguments, so they find the running group through
// this pointer.
thread_local Fibers* FIBERS = nullptr;
constexpr std::size_t STACK_BYTES = 64 * 1024;

void fiber_main() {
  Fibers& f = *FIBERS;
  // The scheduler sets `current` before each swap, so this is the fiber's thread index.
  const std::size_t t = f.current;
  (*f.body)(static_cast<uint>(t));
  f.done[t] = 1;  // uc_link returns to the scheduler
}

// Runs one threadgroup of `n` threads as fibers, phase by phase, each phase
// in a shuffled order; every thread must reach the same barriers.
void run_fibers(std::size_t n, const std::function<void(uint)>& body, std::mt19937_64& rng) {
  // Per host thread and reused across groups; stacks only grow, one per thread index ever needed.
  thread_local Fibers fibers;
  Fibers& f = fibers;
  f.contexts.resize(n);
  while (f.stacks.size() < n) f.stacks.push_back(std::make_unique<char[]>(STACK_BYTES));
  f.done.assign(n, 0);
  f.body = &body;
  // The previous pointer is restored at the end.
  Fibers* previous = FIBERS;
  FIBERS = &f;
  // Contexts are rebuilt for each group so every fiber starts fresh at fiber_main.
  for (std::size_t t = 0; t < n; ++t) {
    getcontext(&f.contexts[t]);
    f.contexts[t].uc_stack.ss_sp = f.stacks[t].get();
    f.contexts[t].uc_stack.ss_size = STACK_BYTES;
    f.contexts[t].uc_link = &f.scheduler;
    makecontext(&f.contexts[t], fiber_main, 0);
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Each pass runs every fiber up to its next barrier or its end: one phase.
  for (;;) {
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t t : order) {
      f.current = t;
      swapcontext(&f.scheduler, &f.contexts[t]);
    }
    // A pass must end with all fibers finished or none; a mix means some thread skipped a barrier
    // the others waited at.
    const std::size_t finished = static_cast<std::size_t>(std::count(f.done.begin(), f.done.end(), 1));
    if (finished == n) break;
    if (finished != 0) std::abort();  // threads of one group reached different barriers
  }
  FIBERS = previous;
}

// Runs every thread of a launch: threadgroups in order, the threads of a
// group shuffled (as fibers when the kernel has barriers).
void run(const Dispatch& d, std::uint64_t seed, bool barriers, void (*k)(const Dispatch&, const Position&)) {
  std::mt19937_64 rng(seed);
  const std::uint64_t per_group = d.threads.x;
  // With whole_groups the grid counts groups in x and y; otherwise grid.x counts threads, rounded
  // up: 100 threads in groups of 32 give 4 groups, and threads 100..127 of the last return at
  // once.
  const std::uint64_t groups_x = d.whole_groups ? d.grid.x : (d.grid.x + per_group - 1) / per_group;
  const std::uint64_t groups_y = d.whole_groups ? d.grid.y : 1;
  std::vector<uint> order(per_group);
  for (std::uint64_t gy = 0; gy < groups_y; ++gy) {
    for (std::uint64_t gx = 0; gx < groups_x; ++gx) {
      const uint2 group(static_cast<uint>(gx), static_cast<uint>(gy));
      auto thread = [&](uint t) {
        const std::uint64_t global = gx * per_group + t;
        if (!d.whole_groups && global >= d.grid.x) return;  // threads past the grid are not launched
        k(d, Position{group, t, static_cast<uint>(global)});
      };
      if (barriers) {
        // Copied into a std::function because run_fibers keeps a pointer to it while the fibers
        // run.
        const std::function<void(uint)> body = thread;
        run_fibers(per_group, body, rng);
      } else {
        // A new order per group, drawn from the same seeded generator.
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), rng);
        for (uint t : order) thread(t);
      }
    }
  }
}

using ::metal::long2;
using ::metal::uint4;
using ::metal::ushort;

struct Entry {
  std::string_view name;
  Adapter adapter;
};

// Binds the barrier flag and the kernel into a plain function of the Adapter shape.
template <bool BARRIERS, void (*K)(const Dispatch&, const Position&)>
void adapter(const Dispatch& d, std::uint64_t seed) {
  run(d, seed, BARRIERS, K);
}

// Argument indices follow the kernel's parameter order.
void gather(const Dispatch& d, const Position& p) {
  msl::hist_gather(buf<const uint>(d, 0), buf<const long2>(d, 1), buf<long2>(d, 2), rec<msl::GatherArgs>(d, 3),
                   p.global_x);
}
template <bool WIDE>
void scan(const Dispatch& d, const Position& p) {
  (WIDE ? msl::hist_scan_u32 : msl::hist_scan_u16)(
      buf<const uint>(d, 0), buf<const uint>(d, 1), buf<const long2>(d, 2), buf<const msl::BlockInfo>(d, 3),
      buf<const msl::ScanGroup>(d, 4), buf<long2>(d, 5), rec<msl::ChunkArgs>(d, 6), rec<msl::HistRun>(d, 7),
      p.group, p.t);
}
void merge(const Dispatch& d, const Position& p) {
  msl::hist_merge(buf<const long2>(d, 0), buf<long2>(d, 1), rec<msl::MergeArgs>(d, 2), rec<msl::HistRun>(d, 3),
                  p.global_x);
}
void scatter(const Dispatch& d, const Position& p) {
  msl::hist_scatter_u16(buf<const ushort>(d, 0), buf<const uint>(d, 1), buf<const long2>(d, 2),
                        buf<const msl::BlockInfo>(d, 3), buf<const msl::ScanGroup>(d, 4), buf<uint4>(d, 5),
                        rec<msl::ScatterArgs>(d, 6), p.group, p.t);
}
void merge_pieces(const Dispatch& d, const Position& p) {
  msl::hist_merge_pieces(buf<const uint4>(d, 0), buf<long2>(d, 1), rec<msl::PiecesArgs>(d, 2), p.global_x);
}
void predict(const Dispatch& d, const Position& p) {
  msl::forest_predict(buf<const msl::PNode>(d, 0), buf<const uint>(d, 1), buf<const float>(d, 2),
                      buf<const msl::PTree>(d, 3), buf<const float>(d, 4), buf<float>(d, 5),
                      rec<msl::PredictArgs>(d, 6), p.global_x);
}
void predict8(const Dispatch& d, const Position& p) {
  msl::forest_predict8(buf<const uint2>(d, 0), buf<const msl::PTree8>(d, 1), buf<const float>(d, 2),
                       buf<float>(d, 3), rec<msl::PredictArgs8>(d, 4), p.global_x);
}

// Only hist_scatter_u16 is marked as using barriers; a kernel that calls threadgroup_barrier must
// be marked true, since the barrier reads the fibers pointer that only run_fibers sets.
constexpr Entry KERNELS[] = {
    {"hist_gather", adapter<false, gather>},
    {"hist_scatter_u16", adapter<true, scatter>},
    {"hist_merge_pieces", adapter<false, merge_pieces>},
    {"hist_scan_u16", adapter<false, scan<false>>},
    {"hist_scan_u32", adapter<false, scan<true>>},
    {"hist_merge", adapter<false, merge>},
    {"forest_predict", adapter<false, predict>},
    {"forest_predict8", adapter<false, predict8>},
};

}  // namespace

// Linear search by exact name; an unknown name gives nullptr.
Adapter find_kernel(std::string_view name) {
  for (const Entry& e : KERNELS) {
    if (e.name == name) return e.adapter;
  }
  return nullptr;
}

}  // namespace velmarind::backend::metal::standin

// Suspends the calling fiber and resumes the scheduler, which continues it in the next pass; the
// memory flags are ignored because the fibers run one at a time.
void metal::threadgroup_barrier(mem_flags) {
  using namespace velmarind::backend::metal::standin;
  Fibers& f = *FIBERS;
  swapcontext(&f.contexts[f.current], &f.scheduler);
}

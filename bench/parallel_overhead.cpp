// Overhead of the thread pool against plain serial loops:
//   - a parallel loop over 10^6 items in 8192-item chunks (light work per
//     item, so the figure is dominated by the pool's own cost);
//   - 10^5 nested joins (a balanced binary tree of join calls with 10^5
//     leaves doing almost nothing).
// Prints the best of several runs for each, and the ratios.
//
// Usage: parallel_overhead [threads]   (default: the default pool size)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "parallel/parallel.h"
#include "parallel/thread_pool.h"

namespace {

using velmarind::parallel::ThreadPool;
using Clock = std::chrono::steady_clock;

// 1,000,000 = 122 * 8192 + 576.
constexpr std::size_t ITEMS = 1000000;
constexpr std::size_t CHUNK = 8192;
// A balanced tree over LEAVES leaves has LEAVES - 1 internal nodes, so 99,999 joins.
constexpr std::uint64_t LEAVES = 100000;
constexpr int RUNS = 15;

// Because sink is volatile, each store of a result must happen, so the timed work cannot be
// optimized away.
volatile std::uint64_t sink;

// Returns the shortest of RUNS timings of f, in seconds.
template <class F>
double best_seconds(F&& f) {
  double best = 1e30;
  for (int r = 0; r < RUNS; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// One multiply and one shift per item, so pool and join costs dominate the parallel figures.
inline std::uint64_t item_work(std::uint64_t x) { return (x * 0x9E3779B97F4A7C15ull) >> 7; }

std::uint64_t serial_loop(std::vector<std::uint64_t>& out) {
  // This is the serial baseline. Returning the middle element gives the loop a used result.
  for (std::size_t i = 0; i < ITEMS; ++i) out[i] = item_work(i);
  return out[ITEMS / 2];
}

std::uint64_t parallel_loop(std::vector<std::uint64_t>& out) {
  // The chunk index is ignored. Each call writes only out[b, e).
  velmarind::parallel::for_chunks(ITEMS, CHUNK, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out[i] = item_work(i);
  });
  return out[ITEMS / 2];
}

// Requires hi > lo; with hi == lo, mid equals lo and the recursion never ends. It has the same
// splits as join_tree without the join.
std::uint64_t serial_tree(std::uint64_t lo, std::uint64_t hi) {
  if (hi - lo == 1) return item_work(lo);
  const std::uint64_t mid = lo + (hi - lo) / 2;
  return serial_tree(lo, mid) + serial_tree(mid, hi);
}

std::uint64_t join_tree(std::uint64_t lo, std::uint64_t hi) {
  if (hi - lo == 1) return item_work(lo);
  const std::uint64_t mid = lo + (hi - lo) / 2;
  // join hands back both results as a pair once both halves have run, so capturing lo, mid and hi
  // by reference holds.
  auto [a, b] = velmarind::parallel::join([&] { return join_tree(lo, mid); }, [&] { return join_tree(mid, hi); });
  return a + b;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t threads =
      argc > 1 ? std::strtoul(argv[1], nullptr, 10) : velmarind::parallel::default_num_threads();
  ThreadPool pool(std::max<std::size_t>(threads, 1));
  std::vector<std::uint64_t> out(ITEMS);

  const double loop_serial = best_seconds([&] { sink = serial_loop(out); });
  // install runs the lambda inside the pool, so for_chunks and join use it. It passes back the
  // lambda's value for sink.
  const double loop_parallel = best_seconds([&] { sink = pool.install([&] { return parallel_loop(out); }); });
  const double tree_serial = best_seconds([&] { sink = serial_tree(0, LEAVES); });
  const double tree_join = best_seconds([&] { sink = pool.install([&] { return join_tree(0, LEAVES); }); });
  std::printf("pool threads: %zu (best of %d runs)\n", pool.num_threads(), RUNS);
  std::printf("loop over %zu items in %zu-item chunks:\n", ITEMS, CHUNK);
  std::printf("  serial    %9.3f ms\n", loop_serial * 1e3);
  std::printf("  parallel  %9.3f ms   serial/parallel = %.2f\n", loop_parallel * 1e3, loop_serial / loop_parallel);
  std::printf("%llu nested joins (binary tree, %llu leaves):\n", static_cast<unsigned long long>(LEAVES - 1),
              static_cast<unsigned long long>(LEAVES));
  std::printf("  serial recursion     %9.3f ms\n", tree_serial * 1e3);
  std::printf("  joins, %2zu threads  %9.3f ms   serial/joins = %.2f\n", pool.num_threads(), tree_join * 1e3,
              tree_serial / tree_join);
  // Wall time per join is the total over LEAVES - 1 joins, and thread time multiplies that by the
  // pool size. For example, 10 ms at 8 threads gives about 100 ns and 800 ns.
  std::printf("  per join: %.1f ns of wall time, %.1f ns of thread time\n", tree_join * 1e9 / (LEAVES - 1),
              tree_join * 1e9 * pool.num_threads() / (LEAVES - 1));
  return 0;
}

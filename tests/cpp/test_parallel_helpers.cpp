// The data-parallel helpers: chunk boundaries, results independent of the
// pool size, failure ordering, nesting and the sorts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "parallel/cancel.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "test_parallel_support.h"

namespace velmarind::parallel {
namespace {

using testing::within_deadline;

// Includes a one-thread pool, where every task runs on the same worker, alongside several
// multi-thread pools.
const std::size_t POOL_SIZES[] = {1, 2, 3, 8};

// Runs `fn` inside a pool of every tested size and returns the results.
template <class F>
auto in_every_pool(F fn) {
  // One result per entry of POOL_SIZES in the same order, so seen[k] belongs to POOL_SIZES[k].
  std::vector<decltype(fn())> out;
  for (std::size_t threads : POOL_SIZES) {
    ThreadPool pool(threads);
    // Each pool is destroyed at the end of its iteration, before the next size is built.
    out.push_back(within_deadline([&] { return pool.install(fn); }));
  }
  return out;
}

std::uint64_t bits(double v) {
  std::uint64_t b;
  // Doubles are compared by their bit patterns, so results must match exactly rather than compare
  // equal as doubles (as -0.0 and 0.0 do).
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Values whose sum depends on the order of additions.
std::vector<double> awkward_values(std::size_t n) {
  std::vector<double> v(n);
  std::uint64_t s = 0x1234567;
  for (std::size_t i = 0; i < n; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The top 53 bits scaled by 2^-53 give a value in [0, 1).
    const double mag = static_cast<double>(s >> 11) * 0x1p-53;
    // Every third value is scaled by 1e12, so large and small terms mix and rounding depends on
    // the order of additions.
    v[i] = (i % 3 == 0 ? 1e12 : 1.0) * (mag - 0.5);
  }
  return v;
}

// Chunk i covers [i*chunk, min((i+1)*chunk, n)) whatever the pool size. For example, 5 items in
// chunks of 4 give [0,4) and [4,5), and 0 items give no calls.
TEST(ParallelHelpers, ChunkBoundariesComeFromTheSizeOnly) {
  using Chunk = std::tuple<std::size_t, std::size_t, std::size_t>;
  const struct {
    std::size_t n, chunk;
    std::vector<Chunk> expected;
  } cases[] = {
      {0, 4, {}},
      {1, 4, {{0, 0, 1}}},
      {4, 4, {{0, 0, 4}}},
      {5, 4, {{0, 0, 4}, {1, 4, 5}}},
      {9, 3, {{0, 0, 3}, {1, 3, 6}, {2, 6, 9}}},
      {7, 1, {{0, 0, 1}, {1, 1, 2}, {2, 2, 3}, {3, 3, 4}, {4, 4, 5}, {5, 5, 6}, {6, 6, 7}}},
  };
  for (const auto& c : cases) {
    const auto seen = in_every_pool([&] {
      // Prefilled with 99s so that a chunk never visited stays visible. The index guard keeps
      // extra calls from writing out of range, and those calls still show up in the call count.
      std::vector<Chunk> got(c.expected.size(), Chunk{99, 99, 99});
      std::atomic<std::size_t> calls{0};
      for_chunks(c.n, c.chunk, [&](std::size_t i, std::size_t b, std::size_t e) {
        calls.fetch_add(1);
        if (i < got.size()) got[i] = Chunk{i, b, e};
      });
      return std::make_pair(calls.load(), got);
    });
    for (const auto& [calls, got] : seen) {
      EXPECT_EQ(calls, c.expected.size()) << c.n << "/" << c.chunk;
      EXPECT_EQ(got, c.expected) << c.n << "/" << c.chunk;
    }
  }
}

TEST(ParallelHelpers, ForEachChunkWritesEveryElementOnce) {
  const auto seen = in_every_pool([] {
    // 100003 items in chunks of 1000 give 101 chunks, the last holding 3 items. Element i gets
    // i/1000 + 1 only if it is visited exactly once; a second visit would double the value.
    std::vector<std::uint32_t> data(100003, 0);
    for_each_chunk(std::span<std::uint32_t>(data), 1000, [](std::size_t c, std::span<std::uint32_t> part) {
      for (auto& x : part) x += static_cast<std::uint32_t>(c) + 1;
    });
    return data;
  });
  for (const auto& data : seen) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      ASSERT_EQ(data[i], i / 1000 + 1) << i;
    }
  }
}

TEST(ParallelHelpers, ResultsHaveIdenticalBitsForEveryPoolSize) {
  const std::vector<double> values = awkward_values(250007);
  // The in-order computation: chunk sums combined left to right.
  double expected_sum = 0.5;
  for (std::size_t b = 0; b < values.size(); b += 4096) {
    double s = 0;
    for (std::size_t i = b; i < std::min(b + 4096, values.size()); ++i) s += values[i];
    expected_sum += s;
  }
  const auto seen = in_every_pool([&] {
    const double sum = map_reduce_chunks(
        values.size(), 4096, 0.5,
        [&](std::size_t, std::size_t b, std::size_t e) {
          double s = 0;
          for (std::size_t i = b; i < e; ++i) s += values[i];
          return s;
        },
        [](double acc, double x) { return acc + x; });
    // 25000 groups of 10. The scratch vector is reused per worker and overwritten before each use,
    // so each result depends only on i.
    const std::vector<double> mapped = map_index(
        values.size() / 10, [] { return std::vector<double>(); },
        [&](std::size_t i, std::vector<double>& scratch) {
          scratch.assign(values.begin() + 10 * i, values.begin() + 10 * i + 10);
          double s = 0;
          for (double x : scratch) s = s * 0.5 + x;
          return s;
        });
    std::vector<std::uint64_t> mapped_bits;
    for (double x : mapped) mapped_bits.push_back(bits(x));
    return std::make_pair(bits(sum), mapped_bits);
  });
  // Only the first pool size is compared with the sequential sum; the others must then match it
  // bit for bit.
  EXPECT_EQ(seen[0].first, bits(expected_sum));
  for (std::size_t k = 1; k < seen.size(); ++k) {
    EXPECT_EQ(seen[k], seen[0]) << POOL_SIZES[k] << " threads";
  }
}

// Items 3, 7 and 200 fail. Each helper must report piece 3, the lowest failing index, even when a
// later failure happens first on another thread. Twenty rounds per pool size vary the scheduling.
TEST(ParallelHelpers, LowestFailingChunkWinsAndThePoolStaysUsable) {
  for (std::size_t threads : POOL_SIZES) {
    ThreadPool pool(threads);
    for (int round = 0; round < 20; ++round) {
      const auto messages = within_deadline([&] {
        return pool.install([] {
          std::vector<std::string> got;
          auto failing = [](std::size_t i) {
            if (i == 3 || i == 7 || i == 200) throw std::runtime_error("piece " + std::to_string(i));
          };
          try {
            for_chunks(256, 1, [&](std::size_t c, std::size_t, std::size_t) { failing(c); });
          } catch (const std::runtime_error& e) {
            got.push_back(e.what());
          }
          try {
            map_index(
                256, [] { return 0; },
                [&](std::size_t i, int&) {
                  failing(i);
                  return 1;
                });
          } catch (const std::runtime_error& e) {
            got.push_back(e.what());
          }
          try {
            for_each_index(256, failing);
          } catch (const std::runtime_error& e) {
            got.push_back(e.what());
          }
          return got;
        });
      });
      EXPECT_EQ(messages, std::vector<std::string>(3, "piece 3")) << threads << " threads";
    }
    // After all those failures, the same pool must still run every index of a new job.
    const std::size_t count = within_deadline([&] {
      return pool.install([] {
        std::atomic<std::size_t> n{0};
        for_each_index(1000, [&](std::size_t) { n.fetch_add(1); });
        return n.load();
      });
    });
    EXPECT_EQ(count, 1000u);
  }
}

TEST(ParallelHelpers, NestedLoopsFromInsideTasks) {
  const auto seen = in_every_pool([] {
    std::vector<std::uint64_t> per_chunk(16);
    // 16 chunks of 1000. Each item fills v with (b+i)*7 + k for k in 0..299 and sorts it
    // descending, so front minus back is 299. Each chunk then sums to 1000 * 299.
    for_chunks(16 * 1000, 1000, [&](std::size_t c, std::size_t b, std::size_t e) {
      const auto inner = map_index(
          e - b, [] { return 0; },
          [&](std::size_t i, int&) {
            std::vector<std::uint64_t> v(300);
            for_each_index(v.size(), [&](std::size_t k) { v[k] = (b + i) * 7 + k; });
            parallel_sort(std::span<std::uint64_t>(v), std::greater<>());
            auto [x, y] = join([&] { return v.front(); }, [&] { return v.back(); });
            return x - y;
          });
      std::uint64_t s = 0;
      for (auto x : inner) s += x;
      per_chunk[c] = s;
    });
    return per_chunk;
  });
  for (const auto& per_chunk : seen) {
    EXPECT_EQ(per_chunk, std::vector<std::uint64_t>(16, 1000 * 299));
  }
}

// The scratch factory may run at most once per thread of the pool and at least once, while every
// result still lands at its own index.
TEST(ParallelHelpers, MapIndexKeepsOneScratchPerWorker) {
  for (std::size_t threads : POOL_SIZES) {
    ThreadPool pool(threads);
    std::atomic<std::size_t> made{0};
    const auto out = within_deadline([&] {
      return pool.install([&] {
        return map_index(
            20000,
            [&] {
              made.fetch_add(1);
              return std::make_unique<int>(0);
            },
            [](std::size_t i, std::unique_ptr<int>& s) {
              // The scratch is passed by reference and may be changed by the task.
              ++*s;
              return i % 2 == 0;
            });
      });
    });
    ASSERT_EQ(out.size(), 20000u);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i % 2 == 0) << i;
    EXPECT_GE(made.load(), 1u);
    EXPECT_LE(made.load(), threads);
  }
}

// Equality compares both fields, so comparing with std::stable_sort's output also checks the order
// of equal keys.
struct Item {
  std::uint32_t key = 0;
  std::uint32_t id = 0;
  bool operator==(const Item&) const = default;
};

std::vector<Item> items_with_ties(std::size_t n) {
  std::vector<Item> v(n);
  std::uint64_t s = 99;
  for (std::size_t i = 0; i < n; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The top 6 bits give only 64 distinct keys, so large inputs contain many ties. The id records
    // the original position.
    v[i] = {static_cast<std::uint32_t>(s >> 58), static_cast<std::uint32_t>(i)};  // 64 keys
  }
  return v;
}

TEST(ParallelHelpers, SortsAreDeterministicAndStableSortMatchesTheStandardOne) {
  auto by_key = [](const Item& a, const Item& b) { return a.key < b.key; };
  // Sizes around multiples of SORT_PIECE_LEN cover the empty input, one item, exactly one piece,
  // one more than a piece, and uneven tails.
  const std::size_t P = SORT_PIECE_LEN;
  for (std::size_t n :
       {std::size_t{0}, std::size_t{1}, P, P + 1, 2 * P, 2 * P + 1, 3 * P + 5, std::size_t{100000}}) {
    const std::vector<Item> input = items_with_ties(n);
    std::vector<Item> expected = input;
    std::stable_sort(expected.begin(), expected.end(), by_key);
    const auto seen = in_every_pool([&] {
      std::vector<Item> stable = input;
      parallel_stable_sort(std::span<Item>(stable), by_key);
      std::vector<Item> unstable = input;
      parallel_sort(std::span<Item>(unstable), by_key);
      return std::make_pair(stable, unstable);
    });
    for (std::size_t k = 0; k < seen.size(); ++k) {
      // The stable sort must equal std::stable_sort. The unstable sort must give the same order
      // for every pool size, be sorted, and be a permutation of the input, which the sorted ids
      // equal to 0..n-1 confirm.
      EXPECT_EQ(seen[k].first, expected) << n << " items, " << POOL_SIZES[k] << " threads";
      EXPECT_EQ(seen[k].second, seen[0].second) << n << " items, " << POOL_SIZES[k] << " threads";
      EXPECT_TRUE(std::is_sorted(seen[k].second.begin(), seen[k].second.end(), by_key));
      std::vector<std::uint32_t> ids;
      for (const Item& it : seen[k].second) ids.push_back(it.id);
      std::sort(ids.begin(), ids.end());
      for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i);
    }
  }
}

TEST(ParallelHelpers, FailingComparatorReachesTheCaller) {
  ThreadPool pool(4);
  std::vector<int> v(5 * SORT_PIECE_LEN);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>((i * 7919) % 1000);
  // Throws whenever either side is 999; the exception must come out of install for both sorts.
  auto cmp = [](int a, int b) {
    if (a == 999 || b == 999) throw std::runtime_error("cannot compare");
    return a < b;
  };
  within_deadline([&] {
    EXPECT_THROW(pool.install([&] { parallel_stable_sort(std::span<int>(v), cmp); }), std::runtime_error);
    EXPECT_THROW(pool.install([&] { parallel_sort(std::span<int>(v), cmp); }), std::runtime_error);
  });
}

TEST(ParallelHelpers, ThreadOutsideEveryPoolUsesTheDefaultPool) {
  // Small work runs in place; larger work goes to the default pool.
  std::atomic<int> on_worker{0};
  // A single index from a thread outside every pool runs in place, not on a worker.
  for_each_index(1, [&](std::size_t) { on_worker.fetch_add(current_worker_pool() ? 1 : 0); });
  EXPECT_EQ(on_worker.load(), 0);
  const auto sizes = within_deadline([] {
    return map_index(
        64, [] { return 0; },
        [](std::size_t, int&) { return current_worker_pool() ? current_worker_pool()->num_threads() : 0; });
  });
  // Larger work reports the default pool's size when that pool has at least two threads. Otherwise
  // it is expected to run in place, where every item reports 0.
  const std::size_t expected = default_pool().num_threads() >= 2 ? default_pool().num_threads() : 0;
  for (std::size_t s : sizes) EXPECT_EQ(s, expected);
}

// Tasks started ahead of need: each runs once, on a worker that took it or
// in place at take(), whichever comes first; results and exceptions reach
// take() in every pool size, and tasks never taken are cancelled or waited
// for when they go.
TEST(ParallelAheadTask, RunsEachTaskOnceAndHandsOverItsResult) {
  const auto results = in_every_pool([] {
    // 64 tasks are started; the top half are taken in reverse order, and the rest are destroyed
    // untaken.
    constexpr std::size_t N = 64;
    std::vector<std::atomic<int>> runs(N);
    std::vector<std::unique_ptr<AheadTask<std::size_t>>> tasks;
    for (std::size_t i = 0; i < N; ++i) {
      tasks.push_back(std::make_unique<AheadTask<std::size_t>>());
      tasks.back()->start([i, &runs] {
        runs[i].fetch_add(1);
        // Work long enough that some tasks are taken by other workers.
        std::uint64_t h = i;
        for (int k = 0; k < 20000; ++k) h = h * 6364136223846793005ull + 1;
        return i * 10 + (h == 0 ? 1 : 0);
      });
    }
    std::vector<std::size_t> got;
    // Half taken in reverse order; the others dropped untaken.
    for (std::size_t i = N; i-- > N / 2;) got.push_back(tasks[i]->take());
    // Destroys every task, including the 32 never taken, before run counts are checked.
    tasks.clear();
    // No task may run twice, whether taken, dropped, or run both by a worker and at take().
    for (std::size_t i = 0; i < N; ++i) EXPECT_LE(runs[i].load(), 1) << i;
    for (std::size_t i = N / 2; i < N; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    return got;
  });
  for (const auto& got : results) {
    ASSERT_EQ(got.size(), 32u);
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], (63 - k) * 10);
  }
}

TEST(ParallelAheadTask, TakeWaitsForAWorkerThatRunsIt) {
  for (std::size_t threads : {2, 3, 8}) {
    ThreadPool pool(threads);
    const int got = within_deadline([&] {
      return pool.install([] {
        std::atomic<bool> started{false};
        std::atomic<bool> release{false};
        AheadTask<int> task;
        task.start([&] {
          started.store(true);
          while (!release.load()) std::this_thread::yield();
          return 7;
        });
        // Another worker steals it; this one only looks.
        while (!started.load()) std::this_thread::yield();
        // While the stealing worker is still spinning, the task must not report ready.
        EXPECT_FALSE(task.ready());
        release.store(true);
        return task.take();
      });
    });
    EXPECT_EQ(got, 7) << threads;
  }
}

// A task taken by another worker runs under the cancel token of the thread
// that started it, as every job does, so a cancelled operation's expansions
// ahead of need stop too.
TEST(ParallelAheadTask, RunsUnderTheCancelTokenOfItsStarter) {
  for (std::size_t threads : {2, 3, 8}) {
    ThreadPool pool(threads);
    CancelToken token;
    const bool seen = within_deadline([&] {
      return pool.install([&] {
        // Sets the token for this thread for the duration of the job; the stolen task must see the
        // same token.
        const CancelScope scope(&token);
        std::atomic<bool> started{false};
        std::atomic<bool> release{false};
        AheadTask<bool> task;
        task.start([&] {
          started.store(true);
          while (!release.load()) std::this_thread::yield();
          return current_cancel_token() == &token;
        });
        // Another worker steals it; this one only looks.
        while (!started.load()) std::this_thread::yield();
        release.store(true);
        return task.take();
      });
    });
    EXPECT_TRUE(seen) << threads;
  }
}

TEST(ParallelAheadTask, ExceptionsReachTakeAndTasksRunOutsideAPool) {
  for (const auto& errors : in_every_pool([] {
         AheadTask<int> failing;
         failing.start([]() -> int { throw std::runtime_error("task failed"); });
         std::string what;
         try {
           // The task's exception is rethrown from take() in every pool size.
           failing.take();
         } catch (const std::runtime_error& e) {
           what = e.what();
         }
         return what;
       })) {
    EXPECT_EQ(errors, "task failed");
  }
  // Not on a worker: nothing is offered, take() runs it here.
  AheadTask<int> here;
  int runs = 0;
  here.start([&] { return ++runs; });
  // Outside a pool, start() does not run the task, and take() runs it in place.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(here.take(), 1);
  // Started and dropped without take(), to check that destruction alone is handled.
  AheadTask<int> never;
  never.start([&] { return ++runs; });
}

}  // namespace
}  // namespace velmarind::parallel

// The thread pool itself: sizes, the three ways of handing it a job, the
// worker check, exceptions, nesting and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <tuple>
#include <vector>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "error/error.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "test_parallel_support.h"

namespace velmarind::parallel {
namespace {

using testing::within_deadline;

TEST(ParallelPool, ThreadCountOverrideParsing) {
  struct Case {
    const char* text;
    // Only plain positive decimal digits are accepted, and leading zeros are allowed ("017" gives
    // 17). Null, empty, zero, signs, surrounding spaces, trailing text and values too large to fit
    // all give no override.
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"4", 4},
      {"1", 1},
      {"017", 17},
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-2", std::nullopt},
      {"+3", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"4x", std::nullopt},
      {"abc", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_thread_count_override(c.text), c.expected) << (c.text ? c.text : "(null)");
  }
}

TEST(ParallelPool, DefaultSizeFollowsEnvironment) {
  const char* old = std::getenv("VELMARIND_NUM_THREADS");
  // Copied because the pointer from getenv may be overwritten by the setenv calls below.
  const std::string saved = old ? old : "";
  setenv("VELMARIND_NUM_THREADS", "3", 1);
  EXPECT_EQ(default_num_threads(), 3u);
  EXPECT_EQ(ThreadPool::build_default()->num_threads(), 3u);
  setenv("VELMARIND_NUM_THREADS", "zero", 1);
  // An unparsable value falls back to the CPU count from the affinity mask.
  EXPECT_EQ(default_num_threads(), affinity_cpu_count());
  if (old) {
    setenv("VELMARIND_NUM_THREADS", saved.c_str(), 1);
  } else {
    unsetenv("VELMARIND_NUM_THREADS");
  }
  EXPECT_GE(affinity_cpu_count(), 1u);
}

TEST(ParallelPool, DedicatedPoolThatCannotBeBuiltIsReportedAgainstNthread) {
  const struct {
    std::size_t n;
    const char* message;
  } cases[] = {
      {0,
       "invalid parameter `nthread`: cannot build a thread pool of 0 threads: a pool needs at "
       "least one thread"},
      {MAX_POOL_THREADS + 1,
       "invalid parameter `nthread`: cannot build a thread pool of 65537 threads: at most 65536 "
       "threads are supported"},
  };
  for (const auto& c : cases) {
    try {
      // with_threads reports a bad size as InvalidParameter against `nthread`, wrapping the build
      // message. Zero and one more than MAX_POOL_THREADS are both rejected.
      ThreadPool::with_threads(c.n);
      ADD_FAILURE() << "built a pool of " << c.n;
    } catch (const VelmarindError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidParameter);
      EXPECT_EQ(e.display(), c.message);
    }
  }
  auto pool = ThreadPool::with_threads(3);
  EXPECT_EQ(pool->num_threads(), 3u);
}

TEST(ParallelPool, InstallFromOutsideRunsOnAWorker) {
  ThreadPool pool(3);
  const auto caller = std::this_thread::get_id();
  EXPECT_FALSE(pool.is_worker());
  EXPECT_EQ(current_worker_pool(), nullptr);
  auto seen = within_deadline([&] {
    return pool.install([&] {
      // From outside, the job runs on a different thread that is a worker of this pool, and
      // num_threads() there reports the pool's size.
      return std::make_tuple(std::this_thread::get_id() != caller, pool.is_worker(), current_worker_pool() == &pool,
                             num_threads());
    });
  });
  EXPECT_EQ(seen, std::make_tuple(true, true, true, std::size_t{3}));
}

TEST(ParallelPool, InstallFromOwnWorkerRunsInPlace) {
  ThreadPool pool(2);
  const bool same_thread = within_deadline([&] {
    return pool.install([&] {
      const auto outer = std::this_thread::get_id();
      // The nested install on the same pool runs on the same thread instead of being queued.
      return pool.install([&] { return std::this_thread::get_id() == outer; });
    });
  });
  EXPECT_TRUE(same_thread);
}

TEST(ParallelPool, InstallFromAnotherPoolRunsThere) {
  ThreadPool a(2);
  ThreadPool b(3);
  auto seen = within_deadline([&] {
    return a.install([&] {
      return b.install([&] {
        // Inside b's job only b counts: the thread is b's worker, not a's, and num_threads()
        // reports b's 3.
        return std::make_tuple(b.is_worker(), a.is_worker(), current_worker_pool() == &b, num_threads());
      });
    });
  });
  EXPECT_EQ(seen, std::make_tuple(true, false, true, std::size_t{3}));
}

// A worker that hands a job to another pool keeps running its own pool's
// work: the job handed to `other` waits for a flag that only a job queued
// on `single` (whose one worker is the waiting one) can set.
TEST(ParallelPool, WorkerWaitingOnAnotherPoolRunsItsOwnPoolsJobs) {
  // `single` has one worker, which blocks inside other.install. The setter's job queued on
  // `single` can therefore only run if that blocked worker runs its own pool's jobs while waiting.
  ThreadPool single(1);
  ThreadPool other(2);
  std::atomic<bool> handed_over{false};
  std::atomic<bool> flag{false};
  const bool flag_seen = within_deadline([&] {
    std::thread setter([&] {
      while (!handed_over.load()) std::this_thread::yield();
      single.install([&] { flag.store(true); });
    });
    const bool seen = single.install([&] {
      return other.install([&] {
        handed_over.store(true);
        // The 20-second limit turns a failure into a false result instead of a hang.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!flag.load() && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::yield();
        }
        return flag.load();
      });
    });
    setter.join();
    return seen;
  });
  EXPECT_TRUE(flag_seen);
}

TEST(ParallelPool, ExceptionsReachTheCallerInEveryMode) {
  ThreadPool a(2);
  ThreadPool b(2);
  auto fail = [] { throw std::runtime_error("job failed"); };
  const struct {
    const char* mode;
    std::function<void()> call;
  } modes[] = {
      {"outside", [&] { a.install(fail); }},
      {"in place", [&] { a.install([&] { a.install(fail); }); }},
      {"other pool", [&] { a.install([&] { b.install(fail); }); }},
  };
  for (const auto& m : modes) {
    within_deadline([&] {
      try {
        m.call();
        ADD_FAILURE() << m.mode << ": no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "job failed") << m.mode;
      }
    });
    // After each failure pool `a` must still run an ordinary job.
    EXPECT_EQ(within_deadline([&] { return a.install([] { return 7; }); }), 7) << m.mode;
  }
}

std::uint64_t tree_sum(std::uint64_t lo, std::uint64_t hi) {
  // Ranges of at most 4 are summed directly; larger ones are halved and the halves joined, so
  // 65536 items give about 14 levels of nested joins.
  if (hi - lo <= 4) {
    std::uint64_t s = 0;
    for (std::uint64_t i = lo; i < hi; ++i) s += i;
    return s;
  }
  const std::uint64_t mid = lo + (hi - lo) / 2;
  auto [l, r] = join([&] { return tree_sum(lo, mid); }, [&] { return tree_sum(mid, hi); });
  return l + r;
}

TEST(ParallelPool, NestedJoinsFromInsideTasks) {
  // The one-thread pool checks that nested joins complete when the only worker is the one waiting.
  for (std::size_t threads : {1, 2, 3, 8}) {
    ThreadPool pool(threads);
    const std::uint64_t n = 1 << 16;
    const std::uint64_t got = within_deadline([&] { return pool.install([&] { return tree_sum(0, n); }); });
    EXPECT_EQ(got, n * (n - 1) / 2) << threads << " threads";
  }
}

TEST(ParallelPool, JoinReturnsBothResultsAndCarriesExceptions) {
  ThreadPool pool(4);
  auto both = within_deadline(
      [&] { return pool.install([] { return join([] { return 1; }, [] { return std::string("b"); }); }); });
  EXPECT_EQ(both.first, 1);
  EXPECT_EQ(both.second, "b");

  auto ok = [] { return 0; };
  auto fail_a = []() -> int { throw std::runtime_error("a"); };
  auto fail_b = []() -> int { throw std::runtime_error("b"); };
  const struct {
    std::function<int()> a, b;
    const char* expected;
  } cases[] = {{fail_a, ok, "a"}, {ok, fail_b, "b"}, {fail_a, fail_b, "a"}};
  for (const auto& c : cases) {
    for (int outside = 0; outside < 2; ++outside) {
      std::string message = within_deadline([&] {
        try {
          if (outside) {
            join(c.a, c.b);  // from a thread outside every pool
          } else {
            pool.install([&] { join(c.a, c.b); });
          }
        } catch (const std::runtime_error& e) {
          return std::string(e.what());
        }
        return std::string("none");
      });
      EXPECT_EQ(message, c.expected);
    }
  }
}

TEST(ParallelPool, AllocationFailureInATaskReachesTheCaller) {
  ThreadPool pool(3);
  within_deadline([&] {
    EXPECT_THROW(pool.install([] {
      for_chunks(64, 1, [](std::size_t c, std::size_t, std::size_t) {
        // std::bad_alloc must arrive as itself, not wrapped, and the pool must keep all 3 threads
        // usable.
        if (c == 5) throw std::bad_alloc();
      });
    }),
                 std::bad_alloc);
  });
  EXPECT_EQ(within_deadline([&] { return pool.install([] { return num_threads(); }); }), 3u);
}

TEST(ParallelPool, PoolsShutDownWhenDestroyed) {
  // A shutdown that hangs would exceed the deadline, both for pools that ran work and for pools
  // never used.
  within_deadline([] {
    for (int round = 0; round < 20; ++round) {
      auto pool = ThreadPool::with_threads(4);
      std::atomic<int> ran{0};
      pool->install([&] { for_each_index(100, [&](std::size_t) { ran.fetch_add(1); }); });
      EXPECT_EQ(ran.load(), 100);
    }
    // Idle pools, never used, shut down too.
    for (int round = 0; round < 20; ++round) ThreadPool idle(3);
  });
}

TEST(ParallelPool, ManyExternalThreadsShareOnePool) {
  ThreadPool pool(3);
  within_deadline([&] {
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&, t] {
        for (int round = 0; round < 50; ++round) {
          // Each caller thread uses a different n, so a result delivered to the wrong caller would
          // give the wrong sum.
          const std::uint64_t n = 1000 + t;
          if (pool.install([&] { return tree_sum(0, n); }) != n * (n - 1) / 2) wrong.fetch_add(1);
        }
      });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
  });
}

// The idle count of a pool: every worker once it has nothing to do; all but
// the one running a job while that job runs; and the counters of work done.
TEST(ParallelPool, IdleWorkersAndCounters) {
  ThreadPool pool(3);
  // Polls every millisecond for up to 20 seconds, since idle counts change only as workers go to
  // sleep.
  auto eventually = [](auto holds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!holds()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  EXPECT_TRUE(eventually([&] { return pool.idle_workers() == 3; }));
  const PoolCounters before = pool_counters();
  testing::within_deadline([&] {
    pool.install([&] {
      // While this job runs, the worker running it is not idle, leaving 2 of 3.
      EXPECT_TRUE(eventually([&] { return pool.idle_workers() == 2; }));
      // Jobs that other workers take: the caller's first index waits until
      // another thread has run one, which it can only have stolen.
      const std::thread::id caller = std::this_thread::get_id();
      std::atomic<bool> others_ran{false};
      for_each_index(64, [&](std::size_t i) {
        if (std::this_thread::get_id() != caller) others_ran.store(true);
        // Index 0 cannot finish until another thread has run an index. This forces at least one
        // steal whenever the caller runs index 0 itself.
        if (i == 0) {
          EXPECT_TRUE(eventually([&] { return others_ran.load(); }));
        }
        // Slows each index so that other workers have time to take work.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      });
    });
    return 0;
  });
  EXPECT_TRUE(eventually([&] { return pool.idle_workers() == 3; }));
  const PoolCounters after = pool_counters();
  // pool_counters() takes no pool, so the counters cover work beyond this pool and are only
  // checked for growth.
  EXPECT_GT(after.jobs, before.jobs);
  EXPECT_GT(after.steals, before.steals);
  EXPECT_GT(after.idle_seconds, before.idle_seconds);
}

}  // namespace
}  // namespace velmarind::parallel

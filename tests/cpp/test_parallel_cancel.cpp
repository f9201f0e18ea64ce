// Cancelling pooled work: the token travels with every job to every pool,
// the helpers stop at their next index once it is set, and a thread outside
// every pool waits for a handed-over job in slices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "parallel/cancel.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "test_parallel_support.h"

namespace velmarind::parallel {
namespace {

using testing::within_deadline;

constexpr std::size_t POOL_SIZES[] = {1, 2, 5};

TEST(ParallelCancel, CheckThrowsOnlyUnderASetToken) {
  EXPECT_EQ(current_cancel_token(), nullptr);
  EXPECT_NO_THROW(check_cancel());
  CancelToken token;
  {
    const CancelScope scope(&token);
    EXPECT_EQ(current_cancel_token(), &token);
    EXPECT_NO_THROW(check_cancel());
    token.cancel();
    EXPECT_THROW(check_cancel(), Cancelled);
    {
      const CancelScope none(nullptr);
      EXPECT_NO_THROW(check_cancel());
    }
    EXPECT_THROW(check_cancel(), Cancelled);
  }
  EXPECT_EQ(current_cancel_token(), nullptr);
  EXPECT_NO_THROW(check_cancel());
}

// The token current where a job is made is current wherever the job runs:
// an install from outside, a join's stolen half, a job handed to another
// pool and the pieces of a parallel loop; workers forget it afterwards.
TEST(ParallelCancel, TheTokenTravelsWithEveryJob) {
  ThreadPool a(3);
  ThreadPool b(2);
  CancelToken token;
  const auto seen = within_deadline([&] {
    const CancelScope scope(&token);
    return a.install([&] {
      std::atomic<std::size_t> wrong{0};
      auto expect_token = [&] {
        if (current_cancel_token() != &token) wrong.fetch_add(1);
      };
      for (int round = 0; round < 50; ++round) {
        join(expect_token, [&] {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          expect_token();
        });
      }
      b.install([&] {
        expect_token();
        for_each_index(64, [&](std::size_t) { expect_token(); });
      });
      for_each_index(256, [&](std::size_t) { expect_token(); });
      return wrong.load();
    });
  });
  EXPECT_EQ(seen, 0u);
  // Later jobs made without a token run without one on the same workers.
  const std::size_t leftovers = within_deadline([&] {
    std::atomic<std::size_t> with_token{0};
    a.install([&] {
      for_each_index(256, [&](std::size_t) {
        if (current_cancel_token() != nullptr) with_token.fetch_add(1);
      });
    });
    b.install([&] {
      if (current_cancel_token() != nullptr) with_token.fetch_add(1);
    });
    return with_token.load();
  });
  EXPECT_EQ(leftovers, 0u);
}

// Once the token is set, every helper fails with Cancelled at its next
// index: only the indices already running finish, on any pool size, and
// the pool serves the next loop in full.
TEST(ParallelCancel, HelpersStopAtTheNextIndex) {
  constexpr std::size_t N = 4000;
  constexpr std::size_t CANCEL_AT = 100;
  for (std::size_t threads : POOL_SIZES) {
    ThreadPool pool(threads);
    for (int helper = 0; helper < 4; ++helper) {
      CancelToken token;
      const auto [cancelled, started, late] = within_deadline([&] {
        const CancelScope scope(&token);
        return pool.install([&] {
          std::atomic<std::size_t> started{0};
          std::atomic<std::size_t> late{0};
          auto body = [&](std::size_t i) {
            started.fetch_add(1);
            if (token.cancelled()) late.fetch_add(1);
            if (i == CANCEL_AT) token.cancel();
            std::this_thread::sleep_for(std::chrono::microseconds(20));
          };
          bool cancelled = false;
          try {
            switch (helper) {
              case 0: for_each_index(N, body); break;
              case 1: for_chunks(N, 1, [&](std::size_t c, std::size_t, std::size_t) { body(c); }); break;
              case 2:
                map_index(
                    N, [] { return 0; },
                    [&](std::size_t i, int&) {
                      body(i);
                      return 1;
                    });
                break;
              default:
                (void)map_reduce_chunks(
                    N, 1, std::size_t{0},
                    [&](std::size_t c, std::size_t, std::size_t) {
                      body(c);
                      return c;
                    },
                    [](std::size_t x, std::size_t y) { return x + y; });
            }
          } catch (const Cancelled&) {
            cancelled = true;
          }
          return std::make_tuple(cancelled, started.load(), late.load());
        });
      });
      EXPECT_TRUE(cancelled) << threads << " threads, helper " << helper;
      EXPECT_LT(started, N) << threads << " threads, helper " << helper;
      // An index starts after the cancel only when its worker polled just
      // before it: at most one per worker.
      EXPECT_LE(late, threads) << threads << " threads, helper " << helper;
    }
    const std::size_t count = within_deadline([&] {
      return pool.install([] {
        std::atomic<std::size_t> n{0};
        for_each_index(N, [&](std::size_t) { n.fetch_add(1); });
        return n.load();
      });
    });
    EXPECT_EQ(count, N);
  }
}

TEST(ParallelCancel, AFailureBeforeTheCancelStillWins) {
  ThreadPool pool(2);
  CancelToken token;
  const bool runtime_error = within_deadline([&] {
    const CancelScope scope(&token);
    return pool.install([&] {
      try {
        for_chunks(64, 1, [&](std::size_t c, std::size_t, std::size_t) {
          if (c == 0) {
            token.cancel();
            throw std::runtime_error("chunk 0");
          }
        });
      } catch (const std::runtime_error&) {
        return true;
      } catch (const Cancelled&) {
      }
      return false;
    });
  });
  EXPECT_TRUE(runtime_error);
}

// A thread outside every pool hands a job over and waits in slices: a
// slice ends at its length, at a wake-up or at the job's end, and the job
// runs with the token that was current when it was handed over.
TEST(ParallelCancel, PendingJobsAreWaitedForInSlices) {
  ThreadPool pool(2);
  CancelToken token;
  std::atomic<bool> release{false};
  auto job = [&] {
    while (!release.load()) std::this_thread::yield();
    check_cancel();
    return current_cancel_token() == &token ? 7 : -1;
  };
  const auto outcome = within_deadline([&] {
    SliceWaiter waiter;
    std::optional<Pending<decltype(job)>> pending;
    {
      const CancelScope scope(&token);
      pending.emplace(pool, job, waiter);
    }
    const bool ended_early = waiter.wait_for(std::chrono::milliseconds(20));
    std::thread waker([&] { waiter.wake(); });
    const auto start = std::chrono::steady_clock::now();
    const bool ended_at_wake = waiter.wait_for(std::chrono::seconds(30));
    const bool woken_early = std::chrono::steady_clock::now() - start < std::chrono::seconds(20);
    waker.join();
    release.store(true);
    while (!waiter.wait_for(std::chrono::seconds(30))) {
    }
    return std::make_tuple(ended_early, ended_at_wake, woken_early, pending->take());
  });
  EXPECT_EQ(outcome, std::make_tuple(false, false, true, 7));
}

TEST(ParallelCancel, APendingJobsFailureReachesTake) {
  ThreadPool pool(2);
  CancelToken token;
  auto job = [&] {
    for_each_index(1000, [&](std::size_t i) {
      if (i == 10) token.cancel();
    });
  };
  const bool cancelled = within_deadline([&] {
    SliceWaiter waiter;
    const CancelScope scope(&token);
    Pending<decltype(job)> pending(pool, job, waiter);
    try {
      pending.take();
    } catch (const Cancelled&) {
      return true;
    }
    return false;
  });
  EXPECT_TRUE(cancelled);
}

// A pending job that is left without being taken is still waited for:
// the job lives in the frame that goes.
TEST(ParallelCancel, APendingJobIsWaitedForBeforeItGoes) {
  ThreadPool pool(2);
  std::atomic<bool> finished{false};
  auto job = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished.store(true);
  };
  const bool finished_first = within_deadline([&] {
    try {
      SliceWaiter waiter;
      Pending<decltype(job)> pending(pool, job, waiter);
      throw std::runtime_error("the caller leaves");
    } catch (const std::runtime_error&) {
    }
    return finished.load();
  });
  EXPECT_TRUE(finished_first);
}

}  // namespace
}  // namespace velmarind::parallel

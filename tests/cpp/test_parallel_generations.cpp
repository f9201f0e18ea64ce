// Per-process pool tables and forked children.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "error/error.h"
#include "parallel/generations.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "test_parallel_support.h"

namespace velmarind::parallel {
namespace {

using testing::within_deadline;

// Counts every call of two_threads across all tests in this file, so a test reads it before and
// after and compares the difference rather than the absolute value.
std::atomic<int> builds{0};

std::unique_ptr<ThreadPool> two_threads() {
  builds.fetch_add(1);
  // Each call builds a new two-thread pool, so two claims that return the same address prove the
  // builder ran only once for that slot.
  return std::make_unique<ThreadPool>(2);
}

std::unique_ptr<ThreadPool> unbuildable() {
  // Always throws, so the test below can see how a failed build is wrapped and what state it
  // leaves in the slot.
  throw PoolBuildError("cannot build a thread pool of 2 threads: no threads today");
}

// A table of its own for each test.
struct Table {
  // Each Table has its own generation and slots, starting at generation 0 with every slot unowned
  // (owner 0) and no pool. Tests therefore start from a known state.
  std::atomic<std::uint64_t> generation{0};
  PoolSlots slots;
  // Claims through this table with the counting builder, so tests can check which slot was used
  // and how many pools were built.
  ThreadPool& claim() { return claim_generation_pool(generation, slots, &two_threads); }
};

// Cast to the int32 type that the slots' owner field is compared against in these tests.
std::int32_t own_pid() { return static_cast<std::int32_t>(getpid()); }
// A process id that is not this process's.
std::int32_t other_pid() { return own_pid() == 1 ? 2 : 1; }

// Checks that a second claim in the same process and generation reuses the slot's pool without
// building again. Slot 0 records this process as owner, and slot 1 is left untouched.
TEST(ParallelGenerations, AGenerationBuildsItsPoolOnce) {
  Table t;
  const int before = builds.load();
  ThreadPool& first = t.claim();
  ThreadPool& again = t.claim();
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(builds.load() - before, 1);
  EXPECT_EQ(t.generation.load(), 0u);
  EXPECT_EQ(t.slots[0].owner.load(), own_pid());
  EXPECT_EQ(t.slots[0].pool.load(), &first);
  EXPECT_EQ(t.slots[1].owner.load(), 0);
}

// Each case presets the generation and marks some slots as owned by another process, as if
// inherited from a parent. Claiming skips those slots and uses the next free one: start 0 with
// slots 0, 1 and 2 foreign ends at 3. Foreign slots below the start do not matter ({2, {0,1}}
// stays at 2). A start of 63 with slot 63 foreign, or any start of 64 or more, has no slot left
// and fails.
TEST(ParallelGenerations, SlotsOfOtherProcessesAreSkipped) {
  const struct {
    std::uint64_t start;
    std::vector<std::uint64_t> foreign;
    std::int64_t expected;  // the generation used, or -1 for the fork limit
  } cases[] = {
      {0, {0}, 1},    {0, {0, 1, 2}, 3}, {5, {5}, 6},  {2, {0, 1}, 2},
      {62, {62}, 63}, {63, {63}, -1},    {64, {}, -1}, {1000, {}, -1},
  };
  for (const auto& c : cases) {
    Table t;
    t.generation.store(c.start);
    // Only the owner is set, leaving the pool null, so a claim that wrongly reused the slot would
    // return a null pool.
    for (auto g : c.foreign) t.slots[g].owner.store(other_pid());
    // At the limit, claim must throw ForkLimitError and must not take over any foreign slot.
    if (c.expected < 0) {
      try {
        t.claim();
        ADD_FAILURE() << "claimed a slot from generation " << c.start;
      } catch (const ForkLimitError& e) {
        EXPECT_STREQ(e.what(), "cannot start a thread pool after 64 nested forks");
      }
      for (auto g : c.foreign) EXPECT_EQ(t.slots[g].owner.load(), other_pid());
      continue;
    }
    // On success the generation moves to the slot actually used, and that slot holds the returned
    // pool under this process id.
    ThreadPool& pool = t.claim();
    EXPECT_EQ(t.generation.load(), static_cast<std::uint64_t>(c.expected)) << c.start;
    EXPECT_EQ(t.slots[c.expected].pool.load(), &pool);
    EXPECT_EQ(t.slots[c.expected].owner.load(), own_pid());
    // Skipped slots stay without a pool; the claim never builds into a slot another process owns.
    for (auto g : c.foreign) EXPECT_EQ(t.slots[g].pool.load(), nullptr);
  }
}

// A build failure is reported as an Io/Other error whose message adds a prefix to the builder's
// text. The slot stays claimed by this process but keeps a null pool, and the generation does not
// move, so a later claim builds into the same slot 0.
TEST(ParallelGenerations, APoolThatCannotBeBuiltLeavesTheSlotClaimedAndEmpty) {
  Table t;
  try {
    claim_generation_pool(t.generation, t.slots, &unbuildable);
    ADD_FAILURE() << "no error";
  } catch (const VelmarindError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.io_kind(), IoKind::Other);
    EXPECT_EQ(e.display(), "cannot start a thread pool: cannot build a thread pool of 2 threads: no threads today");
  }
  EXPECT_EQ(t.slots[0].owner.load(), own_pid());
  EXPECT_EQ(t.slots[0].pool.load(), nullptr);
  EXPECT_EQ(t.generation.load(), 0u);
  ThreadPool& pool = t.claim();  // the next call tries again
  EXPECT_EQ(t.slots[0].pool.load(), &pool);
}

// Twelve threads spin on `go` until all of them exist, then race on the first claim of an empty
// table; exactly one pool may result.
TEST(ParallelGenerations, ConcurrentFirstCallersGetOnePool) {
  Table t;
  std::atomic<bool> go{false};
  std::vector<ThreadPool*> got(12, nullptr);
  within_deadline([&] {
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < got.size(); ++i) {
      callers.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        got[i] = &t.claim();
      });
    }
    // Set only after every caller thread is created, so the claims overlap as much as possible.
    go.store(true);
    for (auto& c : callers) c.join();
  });
  // A set of size 1 means all twelve callers received the same pool address.
  EXPECT_EQ(std::set<ThreadPool*>(got.begin(), got.end()).size(), 1u);
  EXPECT_EQ(t.slots[0].pool.load(), got[0]);
}

// The two queries only read the table. Before any claim, the worker check is false and the built
// pool is null, and slot 0 stays unowned and empty.
TEST(ParallelGenerations, WorkerCheckNeitherClaimsNorBuilds) {
  Table t;
  EXPECT_FALSE(is_generation_pool_worker(t.generation, t.slots));
  EXPECT_EQ(built_generation_pool(t.generation, t.slots), nullptr);
  EXPECT_EQ(t.slots[0].owner.load(), 0);
  EXPECT_EQ(t.slots[0].pool.load(), nullptr);

  ThreadPool& pool = t.claim();
  // Same size as the table's pool but not in the table, showing that the check compares pool
  // identity rather than asking whether the thread is a worker of any pool.
  ThreadPool elsewhere(2);
  EXPECT_EQ(built_generation_pool(t.generation, t.slots), &pool);
  const struct {
    const char* where;
    std::function<bool()> check;
    bool expected;
  } cases[] = {
      {"outside every pool", [&] { return is_generation_pool_worker(t.generation, t.slots); }, false},
      {"on a worker of the pool",
       [&] { return pool.install([&] { return is_generation_pool_worker(t.generation, t.slots); }); }, true},
      {"on a worker of another pool",
       [&] { return elsewhere.install([&] { return is_generation_pool_worker(t.generation, t.slots); }); }, false},
  };
  for (const auto& c : cases) EXPECT_EQ(within_deadline(c.check), c.expected) << c.where;

  // A later generation whose slot is not built yet, or past the table.
  for (std::uint64_t g : {std::uint64_t{1}, std::uint64_t{64}}) {
    // With the generation at 1, the current slot is unbuilt; at 64 it is past the table. Either
    // way a worker of slot 0's pool does not count, and no error is raised.
    t.generation.store(g);
    EXPECT_FALSE(within_deadline(
        [&] { return pool.install([&] { return is_generation_pool_worker(t.generation, t.slots); }); }));
  }
  // Checking at generation 1 did not claim slot 1.
  EXPECT_EQ(t.slots[1].owner.load(), 0);
  // A slot claimed by another process.
  t.generation.store(0);
  // The pool in slot 0 still matches, but its owner is no longer this process, so the check must
  // fail.
  t.slots[0].owner.store(other_pid());
  EXPECT_FALSE(within_deadline(
      [&] { return pool.install([&] { return is_generation_pool_worker(t.generation, t.slots); }); }));
}

// --- Forked children -------------------------------------------------------

// Runs `child` in a forked child process and returns its exit status; a
// child still running after `seconds` is killed and counts as hung (-1).
int in_forked_child(const std::function<int()>& child, int seconds = 60) {
  // The child is a copy of only the calling thread. The lambda's captured references point into
  // the child's own copy of memory, so changes made there never reach the parent.
  const pid_t pid = fork();
  // fork failure is reported as -2, distinct from exit codes and the -1 used for a hang.
  if (pid < 0) return -2;
  if (pid == 0) {
    int code = 10;
    try {
      // Any exception from the child body becomes exit code 11.
      code = child();
    } catch (...) {
      code = 11;
    }
    // _Exit ends the child without running atexit handlers or static destructors. The child
    // therefore does not run the test framework's shutdown or tear down objects copied from the
    // parent.
    std::_Exit(code);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int status = 0;
    // WNOHANG polls without blocking, so the loop can enforce the deadline.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // A normal exit returns its status. A death by signal returns 100 plus the signal number, so
    // SIGKILL (9) gives 109.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) {
      // The hung child is killed and then reaped, so no zombie process is left behind.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Parallel work that must run on workers of `pool` and give the right sum.
bool runs_on(ThreadPool& pool) {
  // Sums 0..99999 in 100 chunks of 1000. Any chunk that finds itself outside `pool` is counted, so
  // a correct sum computed partly elsewhere still fails.
  return pool.install([&] {
    std::atomic<int> elsewhere{0};
    const std::uint64_t sum = map_reduce_chunks(
        100000, 1000, std::uint64_t{0},
        [&](std::size_t, std::size_t b, std::size_t e) {
          if (current_worker_pool() != &pool) elsewhere.fetch_add(1);
          std::uint64_t s = 0;
          for (std::size_t i = b; i < e; ++i) s += i;
          return s;
        },
        [](std::uint64_t a, std::uint64_t x) { return a + x; });
    // 100000 * 99999 / 2 = 4999950000, the sum of 0 through 99999.
    return sum == 100000ull * 99999 / 2 && elsewhere.load() == 0;
  });
}

TEST(ParallelGenerationsFork, ChildAdvancedByTheHookBuildsAFreshPool) {
  Table t;
  // The parent's pool is built and used before forking, so the child inherits a slot 0 that the
  // parent owns and holds a pool.
  ThreadPool& parent_pool = t.claim();
  ASSERT_TRUE(runs_on(parent_pool));
  const std::int32_t parent = own_pid();
  const int status = in_forked_child([&] {
    // Mirrors the fork hook by moving the child's own copy of the generation to 1 before claiming.
    t.generation.fetch_add(1);  // what the fork hook does
    ThreadPool& mine = t.claim();
    if (&mine == &parent_pool || t.generation.load() != 1) return 1;
    // Slot 1 must now belong to the child while slot 0 still names the parent, whose id the child
    // saw in its copy of the table.
    if (t.slots[1].owner.load() != own_pid() || t.slots[0].owner.load() != parent) return 2;
    if (!runs_on(mine)) return 3;
    // A grandchild moves on once more.
    const int grandchild = in_forked_child([&] {
      // The grandchild repeats the step from generation 1 to 2 and must get a pool distinct from
      // its parent's.
      t.generation.fetch_add(1);
      ThreadPool& its = t.claim();
      if (&its == &mine || t.generation.load() != 2 || !runs_on(its)) return 4;
      return 0;
    });
    return grandchild;
  });
  EXPECT_EQ(status, 0);
  // The increments happened in the children's copies, so the parent's table still reads generation
  // 0.
  EXPECT_EQ(t.generation.load(), 0u);
  // The parent's pool keeps working after its children forked and exited.
  EXPECT_TRUE(runs_on(parent_pool));
}

TEST(ParallelGenerationsFork, ChildWithoutTheHookMovesOnByItself) {
  Table t;
  ThreadPool& parent_pool = t.claim();
  ASSERT_TRUE(runs_on(parent_pool));
  const int status = in_forked_child([&] {
    // Without the increment, the claim sees slot 0 owned by the parent's id and moves to
    // generation 1 by itself, as in the skipped-slots cases.
    ThreadPool& mine = t.claim();
    if (&mine == &parent_pool || t.generation.load() != 1) return 1;
    return runs_on(mine) ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

TEST(ParallelGenerationsFork, DefaultPoolOfAChildIsItsOwn) {
  ThreadPool& parent_default = default_pool();
  std::vector<int> v(50000, 1);
  // Large enough to run on the parent's default pool, which is therefore built before the fork.
  for_each_index(v.size(), [&](std::size_t i) { v[i] = 2; });
  const int status = in_forked_child([&] {
    ThreadPool& mine = default_pool();
    // The child must get its own default pool rather than the object copied from the parent.
    if (&mine == &parent_default) return 1;
    std::atomic<int> on_parent{0};
    for_each_index(v.size(), [&](std::size_t i) {
      // No index may run on the copied parent pool.
      if (current_worker_pool() == &parent_default) on_parent.fetch_add(1);
      v[i] = 3;
    });
    // Every element must have been written in the child.
    for (int x : v) {
      if (x != 3) return 2;
    }
    return on_parent.load() == 0 && runs_on(mine) ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

TEST(ParallelGenerationsFork, ChildForkedOnAWorkerIsNoLongerAWorker) {
  // Three threads are used, so the installed job runs on a worker of `pool` and the fork happens
  // from that worker.
  ThreadPool pool(3);
  const int status = within_deadline([&] {
    return pool.install([&] {
      return in_forked_child([&] {
        // The child's only thread was a worker in the parent, but in the child it must not count
        // as one for `pool` or for any other pool.
        if (pool.is_worker() || current_worker_pool() != nullptr) return 1;
        // Parallel work goes to the child's own default pool.
        return runs_on(current_pool()) && &current_pool() != &pool ? 0 : 2;
      });
    });
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velmarind::parallel

// The library's work-stealing thread pool.
//
// A pool owns its worker threads. Every worker has its own deque of jobs: it
// pushes and pops at the back, idle workers steal from the front of the
// others; jobs from threads outside the pool arrive through a shared
// injection queue. A thread that waits for a job (a join, a parallel loop, a
// job handed to another pool) keeps running other pending jobs of its own
// pool meanwhile, so nested parallel calls never deadlock; jobs offered
// ahead of need go to a queue of their own, which only workers with nothing
// else to do take from. Idle workers spin
// (about 0.2 ms), then yield a few times, and then sleep until new work or
// the job they wait for arrives.
//
// Every exception thrown by a job is caught on the worker and carried to the
// thread that waits for the job; nothing ever escapes a worker. Every job
// also carries the cancel token current where it was made and runs under it
// (`parallel/cancel.h`), so an operation's token reaches all its work.
//
// Process-wide pools are never destroyed (their threads are left running at
// exit, and a forked child never touches its parent's threads). A pool built
// for one operation (`ThreadPool::with_threads`) is shut down when its owner
// destroys it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "parallel/cancel.h"

namespace velmarind::parallel {

class ThreadPool;
class SliceWaiter;

// A pool that could not be built; what() is the pool's own error text,
// "cannot build a thread pool of {n} threads: {reason}".
class PoolBuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The most threads one pool may have.
inline constexpr std::size_t MAX_POOL_THREADS = 65536;

// The thread count that VELMARIND_NUM_THREADS asks for: a positive decimal
// integer (digits only); anything else, or no value, asks for nothing.
std::optional<std::size_t> parse_thread_count_override(const char* text) noexcept;

// Number of CPUs in this process's affinity mask (at least 1).
std::size_t affinity_cpu_count() noexcept;

// Size of a process-wide pool: VELMARIND_NUM_THREADS when it holds a valid
// count, else the affinity CPU count.
std::size_t default_num_threads() noexcept;

// `void` results of pool jobs are returned as std::monostate.
template <class F, class... Args>
using TaskResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F, Args...>>, std::monostate,
                                      std::invoke_result_t<F, Args...>>;

namespace detail {

class Registry;
struct WorkerThread;

// A job handed to a pool: a function pointer over the job itself, so that
// jobs live on the stack of the thread that waits for them.
struct Job {
  void (*execute)(Job*) noexcept;
};

// A reference-counted handle of a registry. A registry is released only
// when the last handle goes; its threads hold handles of their own.
class RegistryRef {
 public:
  RegistryRef() noexcept = default;
  explicit RegistryRef(Registry* r) noexcept;  // takes a new reference
  RegistryRef(const RegistryRef& o) noexcept;
  RegistryRef(RegistryRef&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  RegistryRef& operator=(RegistryRef o) noexcept {
    std::swap(r_, o.r_);
    return *this;
  }
  ~RegistryRef();
  Registry* get() const noexcept { return r_; }
  Registry* operator->() const noexcept { return r_; }
  // Gives up the reference without releasing it (the registry is leaked).
  void forget() noexcept { r_ = nullptr; }

 private:
  Registry* r_ = nullptr;
};

// The calling thread's worker record when it is a worker of a pool of this
// process (never one of a parent process's pools after a fork), else null.
WorkerThread* current_worker() noexcept;

Registry* registry_of(const WorkerThread& w) noexcept;
std::size_t worker_index(const WorkerThread& w) noexcept;
std::size_t registry_size(const Registry& r) noexcept;
ThreadPool& pool_of(const Registry& r) noexcept;

// Pushes `job` on the worker's own deque and wakes a sleeping worker.
// Returns false (nothing pushed) when memory for the deque runs out.
bool push_local(WorkerThread& w, Job* job) noexcept;
// Pops the newest job of the worker's own deque, or null.
Job* pop_local(WorkerThread& w) noexcept;
// Hands `job` to the pool through its injection queue (may throw
// std::bad_alloc; then nothing was queued).
void inject(Registry& r, Job* job);

// Latch completion: true once set.
class WorkerLatch;
// Runs other jobs of `w`'s pool until `latch` is set (no job offered ahead
// of need: it could hold the waiter far longer than what it waits for).
void wait_until(WorkerThread& w, const WorkerLatch& latch) noexcept;
// The same, taking jobs offered ahead of need too.
void wait_until_free(WorkerThread& w, const WorkerLatch& latch) noexcept;
// Offers `job` to the workers of `w`'s pool that have nothing else to do,
// oldest first. Returns false (nothing queued) when memory runs out.
bool offer_ahead(WorkerThread& w, Job* job) noexcept;

// A latch waited on by a worker, which keeps working meanwhile. Setting it
// wakes that worker if it sleeps. When the setter belongs to another pool,
// the latch holds a reference of the waiter's registry so that the wake-up
// never touches a released pool.
class WorkerLatch {
 public:
  explicit WorkerLatch(WorkerThread* waiter, bool keep_registry = false) noexcept;
  bool probe() const noexcept { return set_.load(std::memory_order_acquire); }
  void set() noexcept;

 private:
  std::atomic<bool> set_{false};
  WorkerThread* waiter_;
  RegistryRef keep_;
};

// A latch waited on by a thread outside the pool, which blocks.
class LockLatch {
 public:
  void wait() noexcept {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }
  void set() noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The latch of a job that a thread outside every pool waits for in slices.
class SliceLatch {
 public:
  explicit SliceLatch(SliceWaiter& waiter) noexcept : waiter_(&waiter) {}
  void set() noexcept;

 private:
  SliceWaiter* waiter_;
};

// A job that runs `F` once and keeps its result or exception. It runs with
// the cancel token that was current where it was made.
template <class F, class Latch>
class StackJob : public Job {
 public:
  using Result = TaskResult<F&>;

  template <class... LatchArgs>
  explicit StackJob(F& f, LatchArgs&&... latch_args) noexcept
      : Job{&StackJob::run},
        f_(f),
        cancel_(current_cancel_token()),
        latch_(std::forward<LatchArgs>(latch_args)...) {}

  // Runs the function on the current thread without signalling the latch
  // (the owner took its own job back).
  void run_inline() noexcept { call(); }

  Latch& latch() noexcept { return latch_; }

  // The result, or the exception the function threw.
  Result take() {
    if (error_) std::rethrow_exception(error_);
    return std::move(*result_);
  }
  const std::exception_ptr& error() const noexcept { return error_; }

 private:
  static void run(Job* job) noexcept {
    auto* self = static_cast<StackJob*>(job);
    self->call();
    self->latch_.set();  // the job may be gone once this returns
  }

  void call() noexcept {
    const CancelScope scope(cancel_);
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        f_();
        result_.emplace();
      } else {
        result_.emplace(f_());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  F& f_;
  const CancelToken* cancel_;
  Latch latch_;
  std::optional<Result> result_;
  std::exception_ptr error_;
};

// join() on a worker of a pool with at least two threads: `a` runs here,
// `b` is pushed on this worker's deque where another worker may steal it.
// When `a` throws, its exception wins and `b` is dropped if nobody took it
// yet (or awaited if somebody did).
template <class A, class B>
std::pair<TaskResult<A&>, TaskResult<B&>> join_on_worker(WorkerThread& w, A& a, B& b) {
  StackJob<B, WorkerLatch> job_b(b, &w);
  if (!push_local(w, &job_b)) {
    // No memory to queue `b`: run both here, in order.
    if constexpr (std::is_void_v<std::invoke_result_t<A&>>) {
      a();
      job_b.run_inline();
      return {std::monostate{}, job_b.take()};
    } else {
      auto ra = a();
      job_b.run_inline();
      return {std::move(ra), job_b.take()};
    }
  }
  std::optional<TaskResult<A&>> ra;
  std::exception_ptr error_a;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<A&>>) {
      a();
      ra.emplace();
    } else {
      ra.emplace(a());
    }
  } catch (...) {
    error_a = std::current_exception();
  }
  // Every job that `a` pushed has been taken back by now, so the newest job
  // of this deque is `b` unless another thread (or a wait of ours) took it.
  if (!job_b.latch().probe()) {
    Job* top = pop_local(w);
    if (top == &job_b) {
      if (error_a) std::rethrow_exception(error_a);
      job_b.run_inline();
      return {std::move(*ra), job_b.take()};
    }
    if (top) top->execute(top);
    wait_until(w, job_b.latch());
  }
  if (error_a) std::rethrow_exception(error_a);
  return {std::move(*ra), job_b.take()};
}

}  // namespace detail

class ThreadPool {
 public:
  // A pool of `n` threads (1 <= n <= MAX_POOL_THREADS); throws
  // PoolBuildError when it cannot be built.
  explicit ThreadPool(std::size_t n);
  // A pool of default_num_threads() threads; throws PoolBuildError.
  static std::unique_ptr<ThreadPool> build_default();
  // The dedicated pool of a training with `nthread` threads: a pool that
  // cannot be built is an invalid-parameter error on "nthread" carrying the
  // pool's error text.
  static std::unique_ptr<ThreadPool> with_threads(std::size_t nthread);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Tells the workers to stop and waits for them (from one of its own
  // workers, or in a forked child, it does not wait). The pool must have no
  // work left.
  ~ThreadPool();

  std::size_t num_threads() const noexcept { return size_; }

  // Workers looking for work right now (spinning, asleep, or waiting for a
  // job while free to run others): a hint for how finely to cut work whose
  // result does not depend on it.
  std::size_t idle_workers() const noexcept;

  // Whether the calling thread is one of this pool's workers.
  bool is_worker() const noexcept;

  // Runs `f` inside this pool and returns its result (its exception is
  // rethrown here): in place when the caller is a worker of this pool; when
  // it is a worker of another pool, the job is handed over and the caller
  // keeps running its own pool's jobs until it is done; otherwise the caller
  // blocks until a worker has run it.
  template <class F>
  TaskResult<F&> install(F&& f) {
    detail::WorkerThread* me = detail::current_worker();
    if (me && detail::registry_of(*me) == registry_.get()) {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        f();
        return std::monostate{};
      } else {
        return f();
      }
    }
    if (me) {
      detail::StackJob<std::remove_reference_t<F>, detail::WorkerLatch> job(f, me, true);
      detail::inject(*registry_.get(), &job);
      detail::wait_until(*me, job.latch());
      return job.take();
    }
    detail::StackJob<std::remove_reference_t<F>, detail::LockLatch> job(f);
    detail::inject(*registry_.get(), &job);
    job.latch().wait();
    return job.take();
  }

 private:
  template <class F>
  friend class Pending;

  detail::RegistryRef registry_;
  std::size_t size_;
};

// How a thread outside every pool waits for a job it handed to a pool
// (`Pending`) without blocking for the whole job: in slices, between which
// it can do other things (poll for signals, answer questions of the job).
// Anyone may end the current slice early with `wake`.
class SliceWaiter {
 public:
  // Waits until the job has ended, `wake` was called or `slice` has passed,
  // and consumes a wake-up; returns whether the job has ended.
  bool wait_for(std::chrono::milliseconds slice) noexcept;
  // Waits until the job has ended.
  void wait() noexcept;
  void wake() noexcept;

 private:
  friend class detail::SliceLatch;
  void end() noexcept;

  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool woken_ = false;
};

// A job handed to a pool by a thread outside every pool, which waits for it
// with `waiter` (one job per waiter). The job lives here, so this object
// waits for the job's end before it goes, whatever else happens.
template <class F>
class Pending {
 public:
  // Hands `f` to `pool`; may throw std::bad_alloc (nothing was handed over).
  Pending(ThreadPool& pool, F& f, SliceWaiter& waiter) : waiter_(waiter), job_(f, waiter) {
    detail::inject(*pool.registry_.get(), &job_);
  }
  ~Pending() { waiter_.wait(); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // The job's result, or its exception rethrown; waits for its end first.
  TaskResult<F&> take() {
    waiter_.wait();
    return job_.take();
  }

 private:
  SliceWaiter& waiter_;
  detail::StackJob<F, detail::SliceLatch> job_;
};

// What the workers of every pool of this process did since it started: jobs
// run, jobs stolen from another worker's queue, sleeps, and the seconds
// spent idle (looking for work, spinning, yielding or asleep; a thread
// waiting for a job counts while it looks for other work) and asleep. A
// worker adds its jobs and steals as it goes idle and its idle time as it
// wakes, so a worker still busy lacks its jobs and one still idle its
// current idle time. For benchmarks and profiling.
struct PoolCounters {
  std::uint64_t jobs = 0;
  std::uint64_t steals = 0;
  std::uint64_t sleeps = 0;
  double idle_seconds = 0.0;
  double sleep_seconds = 0.0;
};
PoolCounters pool_counters() noexcept;

// The pool whose worker the calling thread is, or null.
ThreadPool* current_worker_pool() noexcept;

// The process's default pool, for threads outside every pool. The Python
// extension installs its per-generation pool table as the provider; without
// one, the library keeps a per-process pool of its own (a forked child gets
// a fresh one). The provider may throw (no pool can be started).
using DefaultPoolProvider = ThreadPool& (*)();
void set_default_pool_provider(DefaultPoolProvider provider) noexcept;
ThreadPool& default_pool();

// The pool the calling thread's parallel work runs on: the pool it is a
// worker of, else the default pool.
ThreadPool& current_pool();

}  // namespace velmarind::parallel

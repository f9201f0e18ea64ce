#include "parallel/thread_pool.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "error/error.h"
#include "error/invariant.h"
#include "parallel/generations.h"

namespace velmarind::parallel {
namespace detail {
namespace {

// Bumped in the child of every fork: pools made before it belong to the
// parent, whose threads the child does not have.
std::atomic<std::uint64_t> fork_epoch{0};

void on_fork_child() noexcept { fork_epoch.fetch_add(1, std::memory_order_relaxed); }

void watch_forks() noexcept {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, &on_fork_child);
    return true;
  }();
  (void)registered;
}

// An idle worker first looks for work with a short pause between looks
// for about SPIN_NS, then yields its CPU between looks for YIELD_ROUNDS
// more rounds, then sleeps. Tree growth hands work to the pool every few
// tens of microseconds; a worker asleep by then costs a wake-up through
// the kernel (a few microseconds, more on a busy machine) on every hand-
// over, and a yield gives the CPU to any other process that wants it.
constexpr std::int64_t SPIN_NS = 200'000;
constexpr unsigned YIELD_ROUNDS = 16;
// Looks between two reads of the clock while spinning.
constexpr unsigned LOOKS_PER_CLOCK = 32;

// One short wait of a spinning thread (the CPU's spin-wait hint).
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A growable ring of job pointers; the owner works at the back, thieves
// take from the front. Guarded by the worker's deque mutex.
class JobRing {
 public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  void push_back(Job* job) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)] = job;
    ++size_;
  }
  Job* pop_back() noexcept {
    if (size_ == 0) return nullptr;
    --size_;
    return slots_[(head_ + size_) & (slots_.size() - 1)];
  }
  Job* pop_front() noexcept {
    if (size_ == 0) return nullptr;
    Job* job = slots_[head_];
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    return job;
  }

 private:
  void grow() {
    std::vector<Job*> bigger(slots_.empty() ? 64 : slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = slots_[(head_ + i) & (slots_.size() - 1)];
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<Job*> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

thread_local WorkerThread* tls_worker = nullptr;

// The counters of every pool of the process.
struct Totals {
  std::atomic<std::uint64_t> jobs{0};
  std::atomic<std::uint64_t> steals{0};
  std::atomic<std::uint64_t> sleeps{0};
  std::atomic<std::uint64_t> idle_ns{0};
  std::atomic<std::uint64_t> sleep_ns{0};
};
Totals totals;

// A lock for the job queues, held only for a few instructions: cheaper
// than a mutex when uncontended; a thread that finds it held spins
// briefly, then yields until it is free.
class QueueLock {
 public:
  void lock() noexcept {
    while (held_.exchange(true, std::memory_order_acquire)) {
      for (unsigned k = 0; held_.load(std::memory_order_relaxed); ++k) {
        if (k < 64) {
          cpu_relax();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace

struct WorkerThread {
  Registry* registry = nullptr;
  std::size_t index = 0;

  QueueLock deque_mu;
  JobRing deque;
  std::atomic<std::size_t> deque_size{0};  // mirrors deque.size() for a lock-free peek

  // Sleeping: set under sleep_mu; `woken` is the wake-up signal.
  std::mutex sleep_mu;
  std::condition_variable sleep_cv;
  bool sleeping = false;
  bool woken = false;
  bool sleeps_free = false;  // asleep in its main loop: may take jobs offered ahead

  std::uint64_t victim_seed = 0;

  // Counted by the worker itself and added to the process totals as it
  // goes idle (so the totals lag only behind a busy stretch still running).
  std::uint64_t jobs = 0;
  std::uint64_t steals = 0;
};

class Registry {
 public:
  explicit Registry(std::size_t n) : epoch_(fork_epoch.load(std::memory_order_relaxed)) {
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto w = std::make_unique<WorkerThread>();
      w->registry = this;
      w->index = i;
      w->victim_seed = 0x9E3779B97F4A7C15ull * (i + 1);
      workers_.push_back(std::move(w));
    }
  }

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  std::size_t size() const noexcept { return workers_.size(); }
  bool belongs_to_this_process() const noexcept { return epoch_ == fork_epoch.load(std::memory_order_relaxed); }
  ThreadPool& pool() const noexcept { return *pool_; }
  void set_pool(ThreadPool* pool) noexcept { pool_ = pool; }

  // Starts every worker thread; on failure stops those already started and
  // throws std::system_error.
  void start() {
    threads_ = std::make_unique<std::vector<std::thread>>();
    threads_->reserve(workers_.size());
    try {
      for (auto& w : workers_) {
        WorkerThread* wp = w.get();
        RegistryRef self(this);
        threads_->emplace_back([self = std::move(self), wp]() mutable {
          self->main_loop(*wp);
          self = RegistryRef();
        });
      }
    } catch (...) {
      stop_and_join();
      throw;
    }
  }

  void stop_and_join() noexcept {
    terminate_.store(true, std::memory_order_seq_cst);
    for (auto& w : workers_) wake(*w);
    for (std::thread& t : *threads_) {
      if (t.joinable()) t.join();
    }
  }

  void stop_and_detach() noexcept {
    terminate_.store(true, std::memory_order_seq_cst);
    for (auto& w : workers_) wake(*w);
    for (std::thread& t : *threads_) {
      if (t.joinable()) t.detach();
    }
  }

  // In a forked child the threads do not exist: the thread objects are
  // given up without a join or detach.
  void abandon_threads() noexcept { (void)threads_.release(); }

  bool is_own_worker(const WorkerThread* w) const noexcept { return w && w->registry == this; }

  bool push_local(WorkerThread& w, Job* job) noexcept {
    {
      std::lock_guard<QueueLock> lock(w.deque_mu);
      try {
        w.deque.push_back(job);
      } catch (...) {
        return false;
      }
      w.deque_size.store(w.deque.size(), std::memory_order_seq_cst);
    }
    new_work();
    return true;
  }

  Job* pop_local(WorkerThread& w) noexcept {
    if (w.deque_size.load(std::memory_order_relaxed) == 0) {
      // Thieves only ever shrink the deque, so an empty peek is exact for
      // the owner.
      return nullptr;
    }
    std::lock_guard<QueueLock> lock(w.deque_mu);
    Job* job = w.deque.pop_back();
    w.deque_size.store(w.deque.size(), std::memory_order_relaxed);
    return job;
  }

  void inject(Job* job) {
    {
      std::lock_guard<QueueLock> lock(inject_mu_);
      injected_.push_back(job);
      injected_size_.store(injected_.size(), std::memory_order_seq_cst);
    }
    new_work();
  }

  // Offers a job ahead of need: only workers with nothing else to do (not
  // while they wait for a job) take it, oldest first.
  void offer_ahead(Job* job) {
    {
      std::lock_guard<QueueLock> lock(ahead_mu_);
      ahead_.push_back(job);
      ahead_size_.store(ahead_.size(), std::memory_order_seq_cst);
    }
    new_work(true);
  }

  // Looks for a job: the worker's own newest, then the oldest of another
  // worker, then the injection queue, then (for a worker free to take one)
  // the oldest job offered ahead of need.
  Job* find_work(WorkerThread& w, bool free) noexcept {
    if (Job* job = pop_local(w)) return job;
    const std::size_t n = workers_.size();
    if (n > 1) {
      std::uint64_t& s = w.victim_seed;
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      const std::size_t start = static_cast<std::size_t>(s % n);
      for (std::size_t k = 0; k < n; ++k) {
        WorkerThread& victim = *workers_[(start + k) % n];
        if (&victim == &w || victim.deque_size.load(std::memory_order_relaxed) == 0) continue;
        std::lock_guard<QueueLock> lock(victim.deque_mu);
        if (Job* job = victim.deque.pop_front()) {
          victim.deque_size.store(victim.deque.size(), std::memory_order_relaxed);
          ++w.steals;
          return job;
        }
      }
    }
    if (injected_size_.load(std::memory_order_relaxed) != 0) {
      std::lock_guard<QueueLock> lock(inject_mu_);
      if (Job* job = injected_.pop_front()) {
        injected_size_.store(injected_.size(), std::memory_order_relaxed);
        return job;
      }
    }
    if (free && ahead_size_.load(std::memory_order_relaxed) != 0) {
      std::lock_guard<QueueLock> lock(ahead_mu_);
      if (Job* job = ahead_.pop_front()) {
        ahead_size_.store(ahead_.size(), std::memory_order_relaxed);
        return job;
      }
    }
    return nullptr;
  }

  // Runs jobs until `done()`; idles (spinning, then yielding, then
  // sleeping) when there is nothing to run.
  //
  // A thread waiting for a job (not `free`) takes no job offered ahead of
  // need: such a job may run far longer than the one it waits for, which
  // would wait for it in turn.
  template <class Done>
  void work_until(WorkerThread& w, Done done, bool free) noexcept {
    while (!done()) {
      if (Job* job = find_work(w, free)) {
        ++w.jobs;
        job->execute(job);
        continue;
      }
      idle(w, done, free);
    }
  }

  // One idle stretch: returns when `done()` holds or work may be there.
  template <class Done>
  void idle(WorkerThread& w, Done& done, bool free) noexcept {
    // The busy stretch's counts go in before the worker shows as idle (and
    // maybe sleeps for long): whoever sees it idle sees its jobs counted.
    totals.jobs.fetch_add(std::exchange(w.jobs, 0), std::memory_order_relaxed);
    totals.steals.fetch_add(std::exchange(w.steals, 0), std::memory_order_relaxed);
    idle_.fetch_add(1, std::memory_order_release);
    const std::int64_t start = now_ns();
    std::int64_t slept = 0;
    bool found = false;
    std::int64_t now = start;
    while (!found && now - start < SPIN_NS) {
      for (unsigned k = 0; k < LOOKS_PER_CLOCK; ++k) {
        if (done() || work_visible(free)) {
          found = true;
          break;
        }
        cpu_relax();
      }
      now = now_ns();
    }
    for (unsigned k = 0; !found && k < YIELD_ROUNDS; ++k) {
      std::this_thread::yield();
      found = done() || work_visible(free);
    }
    if (!found) {
      const std::int64_t before = now_ns();
      sleep(w, done, free);
      slept = now_ns() - before;
      totals.sleeps.fetch_add(1, std::memory_order_relaxed);
    }
    totals.idle_ns.fetch_add(static_cast<std::uint64_t>(now_ns() - start), std::memory_order_relaxed);
    totals.sleep_ns.fetch_add(static_cast<std::uint64_t>(slept), std::memory_order_relaxed);
    idle_.fetch_sub(1, std::memory_order_relaxed);
  }

  std::size_t idle_workers() const noexcept { return idle_.load(std::memory_order_acquire); }

  // Wakes `w` if it sleeps.
  static void wake(WorkerThread& w) noexcept {
    std::lock_guard<std::mutex> lock(w.sleep_mu);
    if (w.sleeping && !w.woken) {
      w.woken = true;
      w.sleep_cv.notify_one();
    }
  }

 private:
  ~Registry() = default;

  void main_loop(WorkerThread& w) noexcept {
    tls_worker = &w;
    work_until(
        w, [&] { return terminate_.load(std::memory_order_seq_cst); }, true);
    tls_worker = nullptr;
  }

  // New work was queued (its queue's size stored with seq_cst ordering):
  // wake one sleeping worker, if any. A worker that is about to sleep
  // counts itself among the sleepers before it looks at the queue sizes a
  // last time, so either it sees the new work or it is counted here.
  // A job offered ahead of need wakes only a worker that may take it.
  void new_work(bool ahead = false) noexcept {
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    const std::size_t n = workers_.size();
    const std::size_t start = wake_cursor_.fetch_add(1, std::memory_order_relaxed) % n;
    for (std::size_t k = 0; k < n; ++k) {
      WorkerThread& w = *workers_[(start + k) % n];
      std::lock_guard<std::mutex> lock(w.sleep_mu);
      if (w.sleeping && !w.woken && (!ahead || w.sleeps_free)) {
        w.woken = true;
        w.sleep_cv.notify_one();
        return;
      }
    }
  }

  // Whether any queue of the pool holds a job.
  bool work_visible(bool free) const noexcept {
    for (const auto& w : workers_) {
      if (w->deque_size.load(std::memory_order_seq_cst) != 0) return true;
    }
    return injected_size_.load(std::memory_order_seq_cst) != 0 ||
           (free && ahead_size_.load(std::memory_order_seq_cst) != 0);
  }

  // Sleeps until woken, unless `done()` holds or there is work to take.
  template <class Done>
  void sleep(WorkerThread& w, Done& done, bool free) noexcept {
    std::unique_lock<std::mutex> lock(w.sleep_mu);
    w.sleeping = true;
    w.sleeps_free = free;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (!done() && !work_visible(free)) {
      w.sleep_cv.wait(lock, [&] { return w.woken; });
    }
    w.woken = false;
    w.sleeping = false;
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }

  std::atomic<std::size_t> refs_{1};
  const std::uint64_t epoch_;
  ThreadPool* pool_ = nullptr;
  std::vector<std::unique_ptr<WorkerThread>> workers_;
  std::unique_ptr<std::vector<std::thread>> threads_;

  QueueLock inject_mu_;
  JobRing injected_;
  std::atomic<std::size_t> injected_size_{0};

  QueueLock ahead_mu_;
  JobRing ahead_;
  std::atomic<std::size_t> ahead_size_{0};

  std::atomic<std::size_t> sleepers_{0};
  std::atomic<std::size_t> idle_{0};  // workers looking for work, spinning or asleep
  std::atomic<std::size_t> wake_cursor_{0};
  std::atomic<bool> terminate_{false};
};

RegistryRef::RegistryRef(Registry* r) noexcept : r_(r) {
  if (r_) r_->retain();
}
RegistryRef::RegistryRef(const RegistryRef& o) noexcept : r_(o.r_) {
  if (r_) r_->retain();
}
RegistryRef::~RegistryRef() {
  if (r_) r_->release();
}

WorkerThread* current_worker() noexcept {
  WorkerThread* w = tls_worker;
  if (w && !w->registry->belongs_to_this_process()) return nullptr;
  return w;
}

Registry* registry_of(const WorkerThread& w) noexcept { return w.registry; }
std::size_t worker_index(const WorkerThread& w) noexcept { return w.index; }
std::size_t registry_size(const Registry& r) noexcept { return r.size(); }
ThreadPool& pool_of(const Registry& r) noexcept { return r.pool(); }

bool push_local(WorkerThread& w, Job* job) noexcept { return w.registry->push_local(w, job); }
Job* pop_local(WorkerThread& w) noexcept { return w.registry->pop_local(w); }
void inject(Registry& r, Job* job) {
  VELMARIND_CHECK(r.belongs_to_this_process(),
                  "a thread pool of the parent process cannot run work in a forked child");
  r.inject(job);
}

void wait_until(WorkerThread& w, const WorkerLatch& latch) noexcept {
  w.registry->work_until(
      w, [&] { return latch.probe(); }, false);
}

void wait_until_free(WorkerThread& w, const WorkerLatch& latch) noexcept {
  w.registry->work_until(
      w, [&] { return latch.probe(); }, true);
}

bool offer_ahead(WorkerThread& w, Job* job) noexcept {
  try {
    w.registry->offer_ahead(job);
  } catch (...) {
    return false;
  }
  return true;
}

WorkerLatch::WorkerLatch(WorkerThread* waiter, bool keep_registry) noexcept : waiter_(waiter) {
  if (keep_registry) keep_ = RegistryRef(waiter->registry);
}

void WorkerLatch::set() noexcept {
  // The waiter may return (and this latch go away) as soon as the flag is
  // set: take what the wake-up needs first.
  WorkerThread* waiter = waiter_;
  RegistryRef keep = std::move(keep_);
  set_.store(true, std::memory_order_seq_cst);
  Registry::wake(*waiter);
}

void SliceLatch::set() noexcept { waiter_->end(); }

}  // namespace detail

bool SliceWaiter::wait_for(std::chrono::milliseconds slice) noexcept {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, slice, [&] { return ended_ || woken_; });
  woken_ = false;
  return ended_;
}

void SliceWaiter::wait() noexcept {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return ended_; });
}

void SliceWaiter::wake() noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  woken_ = true;
  cv_.notify_all();
}

void SliceWaiter::end() noexcept {
  // The waiter may go as soon as it sees the end, which it reads under the
  // mutex: nothing of it is touched after the unlock.
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

PoolCounters pool_counters() noexcept {
  const detail::Totals& t = detail::totals;
  PoolCounters c;
  c.jobs = t.jobs.load(std::memory_order_relaxed);
  c.steals = t.steals.load(std::memory_order_relaxed);
  c.sleeps = t.sleeps.load(std::memory_order_relaxed);
  c.idle_seconds = static_cast<double>(t.idle_ns.load(std::memory_order_relaxed)) * 1e-9;
  c.sleep_seconds = static_cast<double>(t.sleep_ns.load(std::memory_order_relaxed)) * 1e-9;
  return c;
}

std::optional<std::size_t> parse_thread_count_override(const char* text) noexcept {
  if (!text || !*text) return std::nullopt;
  const char* end = text + std::strlen(text);
  for (const char* p = text; p != end; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
  }
  std::size_t value = 0;
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || value == 0) return std::nullopt;
  return value;
}

std::size_t affinity_cpu_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? hc : 1;
}

std::size_t default_num_threads() noexcept {
  if (auto n = parse_thread_count_override(std::getenv("VELMARIND_NUM_THREADS"))) return *n;
  return affinity_cpu_count();
}

namespace {
std::string build_error_text(std::size_t n, const std::string& reason) {
  return "cannot build a thread pool of " + std::to_string(n) + " threads: " + reason;
}
}  // namespace

ThreadPool::ThreadPool(std::size_t n) : size_(n) {
  if (n == 0) throw PoolBuildError(build_error_text(n, "a pool needs at least one thread"));
  if (n > MAX_POOL_THREADS) {
    throw PoolBuildError(
        build_error_text(n, "at most " + std::to_string(MAX_POOL_THREADS) + " threads are supported"));
  }
  detail::watch_forks();
  detail::Registry* r = nullptr;
  try {
    r = new detail::Registry(n);
  } catch (const std::bad_alloc&) {
    throw PoolBuildError(build_error_text(n, "out of memory"));
  }
  registry_ = detail::RegistryRef(r);
  r->release();  // registry_ holds the one reference
  r->set_pool(this);
  try {
    r->start();
  } catch (const std::system_error& e) {
    throw PoolBuildError(build_error_text(n, e.code().message()));
  } catch (const std::bad_alloc&) {
    throw PoolBuildError(build_error_text(n, "out of memory"));
  }
}

std::unique_ptr<ThreadPool> ThreadPool::build_default() {
  return std::make_unique<ThreadPool>(default_num_threads());
}

std::unique_ptr<ThreadPool> ThreadPool::with_threads(std::size_t nthread) {
  try {
    return std::make_unique<ThreadPool>(nthread);
  } catch (const PoolBuildError& e) {
    throw VelmarindError::invalid_parameter("nthread", e.what());
  }
}

ThreadPool::~ThreadPool() {
  detail::Registry* r = registry_.get();
  if (!r->belongs_to_this_process()) {
    // A pool of the parent process: its threads are not ours, and its
    // locks may have been held by them at the fork. Leak it untouched.
    r->abandon_threads();
    registry_.forget();
    return;
  }
  if (r->is_own_worker(detail::current_worker())) {
    r->stop_and_detach();
  } else {
    r->stop_and_join();
  }
}

std::size_t ThreadPool::idle_workers() const noexcept { return registry_->idle_workers(); }

bool ThreadPool::is_worker() const noexcept {
  const detail::WorkerThread* w = detail::current_worker();
  return w && detail::registry_of(*w) == registry_.get();
}

ThreadPool* current_worker_pool() noexcept {
  const detail::WorkerThread* w = detail::current_worker();
  return w ? &detail::pool_of(*detail::registry_of(*w)) : nullptr;
}

namespace {
std::atomic<DefaultPoolProvider> default_provider{nullptr};

// The library's own per-process pool table, used when no provider is set.
std::atomic<std::uint64_t> fallback_generation{0};
PoolSlots fallback_slots;
}  // namespace

void set_default_pool_provider(DefaultPoolProvider provider) noexcept {
  default_provider.store(provider, std::memory_order_release);
}

ThreadPool& default_pool() {
  if (DefaultPoolProvider provider = default_provider.load(std::memory_order_acquire)) {
    return provider();
  }
  return claim_generation_pool(fallback_generation, fallback_slots);
}

ThreadPool& current_pool() {
  if (ThreadPool* pool = current_worker_pool()) return *pool;
  return default_pool();
}

}  // namespace velmarind::parallel

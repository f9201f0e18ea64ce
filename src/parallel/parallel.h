// Data-parallel helpers over the calling thread's pool (the pool it is a
// worker of, else the process's default pool).
//
// Results never depend on the pool size: inputs are cut into chunks whose
// boundaries come from the data size alone, results are assembled in chunk
// (or index) order, and reductions combine per-chunk results in chunk
// order. A helper goes parallel only when there are at least two pieces of
// work and the pool has at least two threads; otherwise it runs the same
// steps in order on the calling thread, with identical results.
//
// An exception thrown by a chunk (or index) reaches the caller of the
// helper once every started piece has finished. When several pieces fail,
// the exception of the lowest chunk index wins, so errors are
// reproducible; pieces after a known failure may be skipped.
//
// Before every index or chunk the helpers poll the calling thread's cancel
// token (`parallel/cancel.h`): once it is set, the next piece fails with
// `Cancelled` and the helper unwinds as for any other failure.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/invariant.h"
#include "parallel/cancel.h"
#include "parallel/thread_pool.h"

namespace velmarind::parallel {

// Piece length of the parallel sorts: inputs up to this length are sorted
// in one piece on the calling thread.
inline constexpr std::size_t SORT_PIECE_LEN = 4096;

// Number of threads of the calling thread's pool (builds the default pool
// for a thread outside every pool; may throw as default_pool() does).
inline std::size_t num_threads() { return current_pool().num_threads(); }

namespace detail {

// The failure of the lowest index seen so far.
class FirstFailure {
 public:
  // Whether index `i` may be skipped: a lower index already failed.
  bool skip(std::size_t i) const noexcept { return i > lowest_.load(std::memory_order_relaxed); }
  void record(std::size_t i, std::exception_ptr error) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    if (i < lowest_.load(std::memory_order_relaxed)) {
      error_ = std::move(error);
      lowest_.store(i, std::memory_order_relaxed);
    }
  }
  void rethrow() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mu_;
  std::atomic<std::size_t> lowest_{std::numeric_limits<std::size_t>::max()};
  std::exception_ptr error_;
};

// How far a range may still be split: about two pieces per thread, more
// where work was stolen (the thieves are idle and want more).
struct Splitter {
  std::size_t splits;
  std::size_t threads;
  std::size_t min_len;

  bool try_split(std::size_t len, bool migrated) noexcept {
    if (len < 2 * min_len) return false;
    if (migrated) {
      splits = std::max(threads, splits / 2);
      return true;
    }
    if (splits == 0) return false;
    splits /= 2;
    return true;
  }
};

template <class Leaf>
void split_range(std::size_t lo, std::size_t hi, Splitter splitter, bool migrated, FirstFailure& failure,
                 Leaf& leaf) {
  if (failure.skip(lo)) return;
  WorkerThread* here = current_worker();
  if (splitter.try_split(hi - lo, migrated)) {
    const std::size_t mid = lo + (hi - lo) / 2;
    auto left = [&] { split_range(lo, mid, splitter, false, failure, leaf); };
    auto right = [&] { split_range(mid, hi, splitter, current_worker() != here, failure, leaf); };
    join_on_worker(*here, left, right);
  } else {
    leaf(lo, hi, worker_index(*here), failure);
  }
}

// Runs `leaf(lo, hi, slot, failure)` over pieces covering [0, count) in
// order within each piece: on the calling thread as one piece (slot 0) when
// the work cannot be split or the pool has one thread, else in parallel on
// the pool with slot = the worker's index. `prepare(slots)` is called once
// first with the number of slots. The leaf runs the indices of its piece in
// order, skips those after a recorded failure and records its own.
template <class Prepare, class Leaf>
void run_indexed(std::size_t count, std::size_t min_len, Prepare&& prepare, Leaf&& leaf) {
  if (count == 0) return;
  if (min_len == 0) min_len = 1;
  ThreadPool* pool = nullptr;
  if (count >= 2 * min_len) {
    pool = &current_pool();
    if (pool->num_threads() < 2) pool = nullptr;
  }
  if (!pool) {
    prepare(std::size_t{1});
    FirstFailure failure;
    leaf(std::size_t{0}, count, std::size_t{0}, failure);
    failure.rethrow();
    return;
  }
  const std::size_t threads = pool->num_threads();
  prepare(threads);
  pool->install([&] {
    FirstFailure failure;
    split_range(0, count, Splitter{threads, threads, min_len}, false, failure, leaf);
    failure.rethrow();
  });
}

inline void no_prepare(std::size_t) noexcept {}

// Runs `body(i)` for i in [lo, hi) in order, recording the first failure;
// an index met after the current cancel token was set fails with `Cancelled`.
template <class Body>
void run_indices(std::size_t lo, std::size_t hi, FirstFailure& failure, Body& body) {
  const CancelToken* cancel = current_cancel_token();
  for (std::size_t i = lo; i < hi; ++i) {
    if (failure.skip(i)) return;
    try {
      if (cancel && cancel->cancelled()) throw Cancelled{};
      body(i);
    } catch (...) {
      failure.record(i, std::current_exception());
      return;
    }
  }
}

// Result storage written concurrently by index: a plain vector when
// elements are independent objects, else a vector of optionals.
template <class R>
inline constexpr bool PLAIN_RESULT_STORAGE = std::is_default_constructible_v<R> && !std::is_same_v<R, bool>;

}  // namespace detail

// Fork-join: runs `a` on the calling thread while `b` may run on another
// worker of the pool; returns both results (void as std::monostate). An
// exception of `a` wins over one of `b`; `b` may be skipped when `a` threw.
template <class A, class B>
std::pair<TaskResult<A&>, TaskResult<B&>> join(A&& a, B&& b) {
  auto sequential = [&]() -> std::pair<TaskResult<A&>, TaskResult<B&>> {
    auto run = [](auto& f) -> TaskResult<decltype(f)> {
      if constexpr (std::is_void_v<std::invoke_result_t<decltype(f)>>) {
        f();
        return std::monostate{};
      } else {
        return f();
      }
    };
    auto ra = run(a);
    return {std::move(ra), run(b)};
  };
  if (detail::WorkerThread* w = detail::current_worker()) {
    if (detail::registry_size(*detail::registry_of(*w)) < 2) return sequential();
    return detail::join_on_worker(*w, a, b);
  }
  ThreadPool& pool = default_pool();
  if (pool.num_threads() < 2) return sequential();
  return pool.install([&] { return detail::join_on_worker(*detail::current_worker(), a, b); });
}

// Work started ahead of need. `start(f)` (`assign(f)`, then `offer()`)
// offers `f` to the workers of the calling thread's pool that have nothing
// else to do (when the caller is a worker of a pool of two or more threads;
// otherwise nothing runs yet); `take()` returns its result,
// running `f` in place when no worker has taken it yet, or waiting for it
// (running other jobs of the pool meanwhile) when one has. `f` runs at most
// once; its exception reaches `take()`. The task must not move once
// started; it waits, when destroyed, until no worker can still touch it (a
// task never taken is cancelled unless a worker already runs it), so what
// `f` reads must outlive it.
template <class R>
class AheadTask {
 public:
  AheadTask() = default;
  AheadTask(const AheadTask&) = delete;
  AheadTask& operator=(const AheadTask&) = delete;
  ~AheadTask() {
    cancel();
    wait_retired();
  }

  // Sets the function, not yet offered to the pool.
  template <class F>
  void assign(F&& f) {
    VELMARIND_CHECK(!fn_ && owner_ == nullptr, "a task is assigned once");
    fn_ = std::forward<F>(f);
    cancel_token_ = current_cancel_token();
  }

  // Offers the assigned function to the pool's workers.
  void offer() {
    VELMARIND_CHECK(fn_ != nullptr && owner_ == nullptr, "a task is offered once, after it is assigned");
    detail::WorkerThread* w = detail::current_worker();
    if (w == nullptr || detail::registry_size(*detail::registry_of(*w)) < 2) return;
    done_.emplace(w);
    retired_.emplace(w);
    if (detail::offer_ahead(*w, &job_)) owner_ = w;  // else no memory to queue it: it runs at take()
  }

  template <class F>
  void start(F&& f) {
    assign(std::forward<F>(f));
    offer();
  }

  // Whether the result is there (take() will not wait or run it).
  bool ready() const noexcept { return finished_inline_ || (done_ && done_->probe()); }

  R take() {
    VELMARIND_CHECK(fn_ != nullptr, "a task is started before it is taken");
    if (claim()) {
      run();
      finished_inline_ = true;
    } else if (!finished_inline_) {
      detail::wait_until(*owner_, *done_);
    }
    VELMARIND_CHECK(!taken_, "a task's result is taken once");
    taken_ = true;
    if (error_) std::rethrow_exception(error_);
    return std::move(*result_);
  }

 private:
  struct QueuedJob : detail::Job {
    AheadTask* task;
  };

  // Whether the caller may run the function (nobody else has).
  bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }

 public:
  // Makes sure the function never starts unless it already has (its queue
  // entry stays until some worker takes it, then does nothing), so that
  // waiting for one task never runs another that is no longer wanted.
  void cancel() noexcept { (void)claim(); }

 private:
  // Runs under the cancel token current where the task was assigned, like
  // any other job, whichever worker takes it.
  void run() noexcept {
    const CancelScope scope(cancel_token_);
    try {
      result_.emplace(fn_());
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  // Waits until the queued job has been taken by some worker (after which
  // nothing touches this task).
  void wait_retired() noexcept {
    if (owner_ != nullptr) detail::wait_until_free(*owner_, *retired_);
  }

  static void execute(detail::Job* job) noexcept {
    AheadTask* self = static_cast<QueuedJob*>(job)->task;
    if (self->claim()) {
      self->run();
      self->done_->set();
    }
    self->retired_->set();  // the task may be gone once this returns
  }

  std::function<R()> fn_;
  const CancelToken* cancel_token_ = nullptr;
  QueuedJob job_{{&AheadTask::execute}, this};
  detail::WorkerThread* owner_ = nullptr;
  std::atomic<bool> claimed_{false};
  bool finished_inline_ = false;
  bool taken_ = false;
  std::optional<detail::WorkerLatch> done_;
  std::optional<detail::WorkerLatch> retired_;
  std::optional<R> result_;
  std::exception_ptr error_;
};

// Calls `fn(chunk_index, begin, end)` for the chunks [c*chunk_size,
// min((c+1)*chunk_size, n)) of [0, n).
template <class F>
void for_chunks(std::size_t n, std::size_t chunk_size, F&& fn) {
  VELMARIND_CHECK(chunk_size > 0, "chunk size must be positive");
  const std::size_t chunks = n / chunk_size + (n % chunk_size != 0);
  auto body = [&](std::size_t c) {
    const std::size_t begin = c * chunk_size;
    fn(c, begin, std::min(begin + chunk_size, n));
  };
  detail::run_indexed(chunks, 1, detail::no_prepare,
                      [&](std::size_t lo, std::size_t hi, std::size_t, detail::FirstFailure& f) {
                        detail::run_indices(lo, hi, f, body);
                      });
}

// Calls `fn(chunk_index, chunk)` for the consecutive chunks of
// `chunk_size` elements of `data` (the last one may be shorter).
template <class T, class F>
void for_each_chunk(std::span<T> data, std::size_t chunk_size, F&& fn) {
  for_chunks(data.size(), chunk_size,
             [&](std::size_t c, std::size_t begin, std::size_t end) { fn(c, data.subspan(begin, end - begin)); });
}

// Calls `fn(i)` for every i in [0, n); pieces handed to one thread hold at
// least `min_len` indices.
template <class F>
void for_each_index(std::size_t n, F&& fn, std::size_t min_len = 1) {
  detail::run_indexed(n, min_len, detail::no_prepare,
                      [&](std::size_t lo, std::size_t hi, std::size_t, detail::FirstFailure& f) {
                        detail::run_indices(lo, hi, f, fn);
                      });
}

// Returns [fn(0, s), fn(1, s), ..., fn(n-1, s)] in index order, where `s`
// is a scratch value made by `make_scratch()` and reused by the indices
// that one worker runs (a worker that runs indices of this call nested
// within each other gets one scratch per level). The results must not
// depend on what an earlier index left in the scratch. Pieces handed to one
// thread hold at least `min_len` indices. A failure of `make_scratch` is
// reported as a failure of the first index that needed the scratch.
template <class MakeScratch, class F>
auto map_index(std::size_t n, MakeScratch&& make_scratch, F&& fn, std::size_t min_len = 1)
    -> std::vector<std::invoke_result_t<F&, std::size_t, std::invoke_result_t<MakeScratch&>&>> {
  using Scratch = std::invoke_result_t<MakeScratch&>;
  using R = std::invoke_result_t<F&, std::size_t, Scratch&>;
  static_assert(!std::is_void_v<R>, "map_index needs a result; use for_each_index");
  using Cell = std::conditional_t<detail::PLAIN_RESULT_STORAGE<R>, R, std::optional<R>>;
  std::vector<Cell> cells(n);
  std::vector<std::vector<std::unique_ptr<Scratch>>> spare;  // per slot, touched by its thread only
  detail::run_indexed(
      n, min_len, [&](std::size_t slots) { spare.resize(slots); },
      [&](std::size_t lo, std::size_t hi, std::size_t slot, detail::FirstFailure& f) {
        if (f.skip(lo)) return;
        std::unique_ptr<Scratch> scratch;
        try {
          if (spare[slot].empty()) {
            scratch = std::make_unique<Scratch>(make_scratch());
          } else {
            scratch = std::move(spare[slot].back());
            spare[slot].pop_back();
          }
        } catch (...) {
          f.record(lo, std::current_exception());
          return;
        }
        auto body = [&](std::size_t i) { cells[i] = fn(i, *scratch); };
        detail::run_indices(lo, hi, f, body);
        try {
          spare[slot].push_back(std::move(scratch));
        } catch (...) {
          // No room to keep it: the next piece makes a new one.
        }
      });
  if constexpr (detail::PLAIN_RESULT_STORAGE<R>) {
    return cells;
  } else {
    std::vector<R> out;
    out.reserve(n);
    for (auto& cell : cells) out.push_back(std::move(*cell));
    return out;
  }
}

// combine(...combine(combine(init, m_0), m_1)..., m_{k-1}) where m_c =
// map(c, begin, end) over the chunks of [0, n) as in for_chunks: the
// per-chunk results are combined on the calling thread in chunk order, so
// the result is the same for every pool size.
template <class T, class Map, class Combine>
T map_reduce_chunks(std::size_t n, std::size_t chunk_size, T init, Map&& map, Combine&& combine) {
  VELMARIND_CHECK(chunk_size > 0, "chunk size must be positive");
  const std::size_t chunks = n / chunk_size + (n % chunk_size != 0);
  std::vector<std::optional<T>> partial(chunks);
  for_chunks(n, chunk_size,
             [&](std::size_t c, std::size_t begin, std::size_t end) { partial[c].emplace(map(c, begin, end)); });
  T acc = std::move(init);
  for (auto& p : partial) acc = combine(std::move(acc), std::move(*p));
  return acc;
}

namespace detail {

// The number of elements of `left` among the first `k` elements of the
// stable merge of `left` and `right` (elements of `left` first among
// equals).
template <class T, class Cmp>
std::size_t merge_split(const T* left, std::size_t nl, const T* right, std::size_t nr, std::size_t k, Cmp& comp) {
  std::size_t lo = k > nr ? k - nr : 0;
  std::size_t hi = std::min(k, nl);
  while (lo < hi) {
    const std::size_t i = lo + (hi - lo) / 2;
    const std::size_t j = k - i;  // j >= 1 and i < nl here
    if (!comp(right[j - 1], left[i])) {
      lo = i + 1;  // left[i] comes before right[j - 1]: take more of left
    } else {
      hi = i;
    }
  }
  return lo;
}

// Sorts fixed pieces of SORT_PIECE_LEN elements with `sort_piece`, then
// merges neighbouring runs stably, doubling the run length each round.
// Every merge round is cut into output blocks of SORT_PIECE_LEN elements
// whose split points are found first, so blocks merge independently.
template <class T, class Cmp, class SortPiece>
void piece_merge_sort(std::span<T> data, Cmp& comp, SortPiece sort_piece) {
  static_assert(std::is_default_constructible_v<T>, "sorted elements must be default-constructible");
  const std::size_t n = data.size();
  const std::size_t piece = SORT_PIECE_LEN;
  for_each_chunk(data, piece, [&](std::size_t, std::span<T> part) { sort_piece(part, comp); });

  std::vector<T> buffer(n);
  T* src = data.data();
  T* dst = buffer.data();
  const std::size_t blocks = n / piece + (n % piece != 0);
  std::vector<std::size_t> block_start(blocks);  // elements of the left run before each block
  for (std::size_t run = piece; run < n; run *= 2) {
    const std::size_t pair = 2 * run;  // a multiple of `piece`: no block spans two pairs
    auto geometry = [&](std::size_t b, std::size_t& s, std::size_t& nl, std::size_t& nr) {
      s = b * piece / pair * pair;
      nl = std::min(run, n - s);
      nr = std::min(pair, n - s) - nl;
    };
    for_each_index(blocks, [&](std::size_t b) {
      std::size_t s, nl, nr;
      geometry(b, s, nl, nr);
      block_start[b] = merge_split(src + s, nl, src + s + nl, nr, b * piece - s, comp);
    });
    for_each_index(blocks, [&](std::size_t b) {
      std::size_t s, nl, nr;
      geometry(b, s, nl, nr);
      const std::size_t k0 = b * piece - s;
      const std::size_t k1 = std::min((b + 1) * piece, n) - s;
      const std::size_t i0 = block_start[b];
      const std::size_t i1 = (k1 == nl + nr) ? nl : block_start[b + 1];
      T* l = src + s;
      T* r = src + s + nl;
      std::merge(std::make_move_iterator(l + i0), std::make_move_iterator(l + i1),
                 std::make_move_iterator(r + (k0 - i0)), std::make_move_iterator(r + (k1 - i1)), dst + s + k0,
                 comp);
    });
    std::swap(src, dst);
  }
  if (src != data.data()) {
    for_chunks(n, piece, [&](std::size_t, std::size_t begin, std::size_t end) {
      std::move(src + begin, src + end, data.data() + begin);
    });
  }
}

}  // namespace detail

// Sorts `data` stably by `comp`: the result equals std::stable_sort's. If
// `comp` throws, the exception reaches the caller and `data` holds valid
// but unspecified values.
template <class T, class Cmp>
void parallel_stable_sort(std::span<T> data, Cmp comp) {
  if (data.size() <= SORT_PIECE_LEN) {
    std::stable_sort(data.begin(), data.end(), comp);
    return;
  }
  detail::piece_merge_sort(data, comp,
                           [](std::span<T> part, Cmp& c) { std::stable_sort(part.begin(), part.end(), c); });
}

// Sorts `data` by `comp`; equal elements end in an order that depends only
// on the input (never on the pool size).
template <class T, class Cmp>
void parallel_sort(std::span<T> data, Cmp comp) {
  if (data.size() <= SORT_PIECE_LEN) {
    std::sort(data.begin(), data.end(), comp);
    return;
  }
  detail::piece_merge_sort(data, comp, [](std::span<T> part, Cmp& c) { std::sort(part.begin(), part.end(), c); });
}

}  // namespace velmarind::parallel

// The Python function `train` and the machinery every interruptible run
// shares: the run's first-failure slot, its cancel flag and its commit
// handshake, the training thread that lets the calling thread poll for
// signals every 50 ms, and the bridges through which the library calls
// Python (the per-round hook, the custom objective, the custom metric).
//
// Lock and interpreter rules of a run:
// - No lock of ours is ever held while attaching to the interpreter.
// - Whenever both are held, the gate mutex is taken before the failure
//   mutex.
// - Python objects of a run are released by the calling thread, attached
//   to the interpreter, once the training side has finished; the training
//   side only ever borrows them while it is attached for a call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "py.h"
#include "training/eval.h"

namespace velmarind::bindings::train {

// The first failure of a run: a Python exception, kept until the calling
// thread raises it. Every operation except `failed` needs the interpreter.
class Failure {
 public:
  // Stores `exception` (a normalised exception instance) unless a failure
  // is stored already; a later one is dropped.
  void record(Ref exception);
  // Records the exception currently set, clearing it.
  void record_current();
  bool failed() const;
  // Takes the stored exception out (empty when none).
  Ref take();

 private:
  mutable std::mutex mu_;
  Ref exception_;
};

// Wakes the calling thread early from its 50 ms wait.
class Parker {
 public:
  // Waits until unparked or `timeout` has passed; consumes the wake-up.
  void park_for(std::chrono::milliseconds timeout);
  void unpark();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool token_ = false;
};

// The commit handshake between the training side and the calling thread.
struct GateState {
  static constexpr std::uint8_t kAbort = 0;
  static constexpr std::uint8_t kCommit = 1;
  static constexpr std::uint8_t kIdle = 2;
  static constexpr std::uint8_t kWanted = 3;

  std::mutex mu;
  std::condition_variable cv;
  std::uint8_t state = kIdle;
};

// Everything one run shares between the calling thread, the training
// thread and the bridges.
struct RunControl {
  Failure failure;
  std::atomic<bool> cancelled{false};
  GateState gate;
  Parker caller;

  // A signal was taken or a failure recorded: the training must stop.
  bool must_stop() const { return cancelled.load(std::memory_order_acquire) || failure.failed(); }
};

// The training side's way of asking whether an update may be committed.
class Commit {
 public:
  // Checked in place: commit unless cancelled or failed.
  static Commit inline_check(std::shared_ptr<RunControl> run) { return Commit(false, std::move(run)); }
  // Asked of the polling calling thread through the gate.
  static Commit gate(std::shared_ptr<RunControl> run) { return Commit(true, std::move(run)); }

  // Whether the update must be abandoned. Never attaches to the
  // interpreter.
  bool abandon() const;

 private:
  Commit(bool gated, std::shared_ptr<RunControl> run) : gated_(gated), run_(std::move(run)) {}
  bool gated_;
  std::shared_ptr<RunControl> run_;
};

// How the training side ended.
struct RunReport {
  // False when the pool could not be obtained; `error` is then its failure.
  bool started = true;
  // The exception the job threw (or the pool lookup's).
  std::exception_ptr error;
};

// Runs `job` off the calling thread, which must be attached to the
// interpreter: in place with the interpreter released when the caller is a
// worker of the current pool (no signal checks), else on the current pool
// through a training thread while the caller polls for signals every 50 ms.
// A signal handler that raises sets the cancel flag and records its
// exception. Returns after the job has finished.
RunReport run_interruptible(const std::shared_ptr<RunControl>& run,
                            const std::function<void(const Commit&)>& job);

// The job's value or failure.
template <class R>
struct Outcome {
  RunReport report;
  std::optional<R> value;
};

template <class R, class Job>
Outcome<R> interruptible(const std::shared_ptr<RunControl>& run, Job&& job) {
  Outcome<R> out;
  out.report = run_interruptible(run, [&](const Commit& commit) { out.value.emplace(job(commit)); });
  return out;
}

// Raises the outcome of a finished run, first match wins: a panic of the
// training side ("the training thread panicked"), the pool's failure, the
// recorded failure, then the job's own error (library errors mapped).
// Returns normally only when the job succeeded and nothing was recorded.
void raise_failures(RunControl& run, const RunReport& report);

// The per-round hook of a run; true means stop after this round. Stops at
// once when the run is cancelled or has failed; else calls `on_round`
// (borrowed, kept alive by the calling thread; null: no Python callback)
// with the round's iteration and its (evaluation set, metric, value)
// tuples, attached to the interpreter. A truthy answer stops; an exception
// is recorded and stops. Never throws.
bool round_hook(RunControl& run, PyObject* on_round, const training::RoundEval& eval) noexcept;

// Values as a new float32 array: one-dimensional for 0 or 1 columns, else
// (values / columns, columns) with a trailing partial row left out.
Ref rows_array(std::span<const float> values, std::size_t columns);

// The module entry for `train`.
Ref make_function(PyObject* module);

}  // namespace velmarind::bindings::train

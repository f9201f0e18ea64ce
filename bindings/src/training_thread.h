// How a run leaves the calling thread. The library's work goes to a pool
// worker while the calling thread, with the interpreter lock released,
// waits for it in slices of 50 ms; between them it takes the lock back to
// run signal handlers (one that raises cancels the work) and to answer the
// commit handshake. Afterwards the run's outcome is raised in a fixed
// order. `train` and the online model's training and updates run this way,
// and so does every other call that hands work to the pool (`on_pool`).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "py.h"
#include "run_control.h"

namespace velmarind::bindings::train {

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
// with the run's cancel token current while the caller polls for signals
// every 50 ms. A signal handler that raises cancels the token and records
// its exception. Returns after the job has finished.
RunReport run_interruptible(const std::shared_ptr<RunControl>& run, const std::function<void(const Commit&)>& job);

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

// Whether a failure of the training side is an internal one (anything but
// a library error, an allocation failure, a cancellation or the pool table
// running out).
bool is_panic(const std::exception_ptr& error);

// Raises the outcome of a finished run, first match wins: a panic of the
// training side ("the training thread panicked"), the pool's failure, the
// recorded failure, then the job's own error (library errors mapped).
// Returns normally only when the job succeeded and nothing was recorded.
void raise_failures(RunControl& run, const RunReport& report);

// Runs `job` as `run_interruptible` does for a calling thread outside every
// pool, then raises: the pool's failure, the exception of a signal handler
// (the job's result or failure is then dropped), or the job's own failure
// as it is (the boundary maps it).
void run_pooled(const std::function<void()>& job);

}  // namespace velmarind::bindings::train

// The training thread: how a run leaves the calling thread. The library's
// work goes to a pool worker, submitted by a dedicated thread that waits
// for it, while the calling thread wakes every 50 ms with the interpreter
// lock to run signal handlers and answer the commit handshake. Afterwards
// the run's outcome is raised in a fixed order.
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
// through a training thread while the caller polls for signals every 50 ms.
// A signal handler that raises sets the cancel flag and records its
// exception. Returns after the job has finished.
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
// a library error, an allocation failure or the pool table running out).
bool is_panic(const std::exception_ptr& error);

// Raises the outcome of a finished run, first match wins: a panic of the
// training side ("the training thread panicked"), the pool's failure, the
// recorded failure, then the job's own error (library errors mapped).
// Returns normally only when the job succeeded and nothing was recorded.
void raise_failures(RunControl& run, const RunReport& report);

}  // namespace velmarind::bindings::train

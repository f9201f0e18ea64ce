// What one interruptible run shares between the calling thread, the pool
// worker that runs its job and the bridges into Python: the first-failure
// slot, the cancel token, the commit handshake and the calling thread's
// wait.
//
// Lock and interpreter rules of a run:
// - No lock of ours is ever held while attaching to the interpreter.
// - Whenever both are held, the gate mutex is taken before the failure
//   mutex.
// - Python objects of a run are released by the calling thread, attached
//   to the interpreter, once the training side has finished; the training
//   side only ever borrows them while it is attached for a call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "parallel/cancel.h"
#include "parallel/thread_pool.h"
#include "py.h"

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

// The commit handshake between the training side and the calling thread.
struct GateState {
  static constexpr std::uint8_t ABORT = 0;
  static constexpr std::uint8_t COMMIT = 1;
  static constexpr std::uint8_t IDLE = 2;
  static constexpr std::uint8_t WANTED = 3;

  std::mutex mu;
  std::condition_variable cv;
  std::uint8_t state = IDLE;
};

// Everything one run shares between the calling thread, the job's worker
// and the bridges.
struct RunControl {
  Failure failure;
  // Set when a signal was taken; the job's loops poll it (the job runs
  // with it as its current cancel token).
  parallel::CancelToken cancel;
  GateState gate;
  // The calling thread's wait for the job, which the job's end or a
  // verdict request cuts short.
  parallel::SliceWaiter caller;

  bool cancelled() const { return cancel.cancelled(); }
  // A signal was taken or a failure recorded: the training must stop.
  bool must_stop() const { return cancelled() || failure.failed(); }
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

}  // namespace velmarind::bindings::train

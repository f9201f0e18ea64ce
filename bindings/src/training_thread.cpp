#include "training_thread.h"

#include <chrono>
#include <mutex>
#include <new>
#include <optional>

#include "error/error.h"
#include "errors.h"
#include "parallel/generations.h"
#include "pool.h"

namespace velmarind::bindings::train {

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(50);

// Runs pending signal handlers and answers a wanted verdict. Returns whether
// a verdict has been answered (after which the gate is no longer looked at).
bool poll_caller(RunControl& run) {
  if (PyErr_CheckSignals() < 0) {
    run.cancel.cancel();
    run.failure.record_current();
  }
  GateState& gate = run.gate;
  std::lock_guard<std::mutex> lock(gate.mu);
  switch (gate.state) {
    case GateState::IDLE: return false;
    case GateState::WANTED: {
      const bool abort = run.cancelled() || run.failure.failed();
      gate.state = abort ? GateState::ABORT : GateState::COMMIT;
      gate.cv.notify_all();
      return true;
    }
    default: return true;
  }
}

// Ends a run whose calling thread is leaving before the job has finished:
// cancels the job, answers a commit that is waiting (or will wait) with
// abort, and waits for the job, which lives in the caller's frames. Needs
// no interpreter lock.
void abandon_run(RunControl& run) {
  run.cancel.cancel();
  {
    std::lock_guard<std::mutex> lock(run.gate.mu);
    run.gate.state = GateState::ABORT;
    run.gate.cv.notify_all();
  }
  run.caller.wait();
}

}  // namespace

RunReport run_interruptible(const std::shared_ptr<RunControl>& run, const std::function<void(const Commit&)>& job) {
  RunReport report;
  if (pool::calling_thread_is_worker()) {
    // Started from inside a callback: run here, on this worker.
    without_lock([&] {
      try {
        job(Commit::inline_check(run));
      } catch (const ForcedUnwind&) {
        throw;
      } catch (...) {
        report.error = std::current_exception();
      }
    });
    return report;
  }

  parallel::ThreadPool* pool = nullptr;
  try {
    pool = without_lock([] { return &pool::current(); });
  } catch (const ForcedUnwind&) {
    throw;
  } catch (...) {
    report.started = false;
    report.error = std::current_exception();
    return report;
  }
  const Commit commit = Commit::gate(run);
  auto task = [&] { job(commit); };
  std::optional<parallel::Pending<decltype(task)>> pending;
  try {
    // The job takes the run's token as its current cancel token.
    const parallel::CancelScope scope(&run->cancel);
    pending.emplace(*pool, task, run->caller);
  } catch (...) {
    report.error = std::current_exception();
    return report;
  }

  try {
    bool answered = false;
    while (!without_lock([&] { return run->caller.wait_for(POLL_INTERVAL); })) {
      if (!answered) answered = poll_caller(*run);
    }
  } catch (const ForcedUnwind&) {
    // The interpreter is finalising and ends this thread as it takes the
    // lock back; the job must be done before this frame goes.
    abandon_run(*run);
    throw;
  } catch (...) {
    without_lock([&] { abandon_run(*run); });
    throw;
  }
  try {
    pending->take();
  } catch (...) {
    report.error = std::current_exception();
  }
  return report;
}

namespace {

[[noreturn]] void raise_exception(const Ref& exception) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception.get()));
  Py_INCREF(type);
  PyErr_Restore(type, Ref(exception).release(), PyException_GetTraceback(exception.get()));
  throw PythonError{};
}

}  // namespace

bool is_panic(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const VelmarindError&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const parallel::ForkLimitError&) {
    return false;
  } catch (const parallel::Cancelled&) {
    return false;
  } catch (...) {
    return true;
  }
}

void raise_failures(RunControl& run, const RunReport& report) {
  Ref recorded = run.failure.take();
  if (report.error && report.started && is_panic(report.error)) {
    errors::set_panic("the training thread panicked");
    throw PythonError{};
  }
  if (!report.started) std::rethrow_exception(report.error);
  if (recorded) raise_exception(recorded);
  if (report.error) std::rethrow_exception(report.error);
}

void run_pooled(const std::function<void()>& job) {
  auto run = std::make_shared<RunControl>();
  struct Release {
    RunControl& run;
    ~Release() { Ref dropped = run.failure.take(); }
  } release{*run};
  const RunReport report = run_interruptible(run, [&](const Commit&) { job(); });
  if (!report.started) std::rethrow_exception(report.error);
  if (Ref recorded = run->failure.take()) raise_exception(recorded);
  if (report.error) std::rethrow_exception(report.error);
}

}  // namespace velmarind::bindings::train

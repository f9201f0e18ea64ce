/*
 * Implements a run's first-failure slot and the commit check the training side makes before an
 * update.
 */
#include "run_control.h"

namespace velmarind::bindings::train {

void Failure::record(Ref exception) {
  if (!exception) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!exception_) exception_ = std::move(exception);
  // A later failure is released by the caller's reference, after the lock.
}

void Failure::record_current() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal_or_null(type), v = Ref::steal_or_null(value), b = Ref::steal_or_null(tb);
  // Only the instance is stored, so the traceback is attached to it here; the type and traceback
  // references are dropped on return.
  if (v && b) PyException_SetTraceback(v.get(), b.get());
  record(std::move(v));
}

bool Failure::failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<bool>(exception_);
}

Ref Failure::take() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(exception_, Ref());
}

bool Commit::abandon() const {
  // Ungated, the worker decides alone from the cancel token and the failure slot.
  if (!gated_) return run_->must_stop();
  GateState& gate = run_->gate;
  std::unique_lock<std::mutex> lock(gate.mu);
  // Only the first asker flips IDLE to WANTED and wakes the caller; the caller's COMMIT or ABORT
  // verdict ends the wait.
  if (gate.state == GateState::IDLE) {
    gate.state = GateState::WANTED;
    run_->caller.wake();
  }
  gate.cv.wait(lock, [&] { return gate.state == GateState::COMMIT || gate.state == GateState::ABORT; });
  return gate.state == GateState::ABORT;
}
}  // namespace velmarind::bindings::train

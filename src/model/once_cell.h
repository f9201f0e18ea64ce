// A value built once on first use and then shared read-only.
//
// Concurrent first callers of `get_or_init` wait until one of them has
// built the value; afterwards reads take no lock. A builder that throws
// leaves the cell empty, and the next caller tries again. `reset` and
// assignment need exclusive access to the cell.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmarind::model {

template <class T>
class OnceCell {
 public:
  OnceCell() : state_(std::make_unique<State>()) {}

  // A copy holds a copy of the built value, or nothing.
  OnceCell(const OnceCell& other) : state_(std::make_unique<State>()) {
    if (const T* v = other.get()) fill(*v);
  }
  OnceCell(OnceCell&& other) : state_(std::exchange(other.state_, std::make_unique<State>())) {}
  OnceCell& operator=(const OnceCell& other) {
    if (this != &other) {
      auto fresh = std::make_unique<State>();
      std::swap(state_, fresh);
      if (const T* v = other.get()) fill(*v);
    }
    return *this;
  }
  OnceCell& operator=(OnceCell&& other) {
    if (this != &other) state_ = std::exchange(other.state_, std::make_unique<State>());
    return *this;
  }

  // The built value, or null.
  const T* get() const noexcept {
    return state_->ready.load(std::memory_order_acquire) ? &*state_->value : nullptr;
  }

  template <class Build>
  const T& get_or_init(Build&& build) const {
    if (const T* v = get()) return *v;
    State& s = *state_;
    std::call_once(s.flag, [&] {
      s.value.emplace(build());
      s.ready.store(true, std::memory_order_release);
    });
    return *s.value;
  }

  // Stores `value` when the cell is empty (exclusive access).
  void fill(T value) {
    if (get()) return;
    State& s = *state_;
    std::call_once(s.flag, [&] {
      s.value.emplace(std::move(value));
      s.ready.store(true, std::memory_order_release);
    });
  }

  // Empties the cell (exclusive access).
  void reset() { state_ = std::make_unique<State>(); }

 private:
  struct State {
    std::once_flag flag;
    std::atomic<bool> ready{false};
    std::optional<T> value;
  };
  std::unique_ptr<State> state_;
};

}  // namespace velmarind::model

// Cancelling pooled work from outside: a token that the owner of an
// operation sets, and that the operation's loops poll between pieces of work.
//
// A token is made current for a thread by a `CancelScope`. Every job handed
// to a pool (a join, a parallel loop, an install) carries the token current
// on the thread that made it and makes it current while it runs, so all the
// work an operation spreads over the pools sees its token. The data-parallel
// helpers poll it before every index or chunk; long sequential loops call
// `check_cancel` once per step. A poll that finds the token set throws
// `Cancelled`, which unwinds the operation like any other failure: nothing
// it was building is kept, and results are never changed by the polls.
#pragma once

#include <atomic>

namespace velmarind::parallel {

// Set once by the owner of an operation; read by any thread.
class CancelToken {
 public:
  void cancel() noexcept { set_.store(true, std::memory_order_release); }
  bool cancelled() const noexcept { return set_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> set_{false};
};

// What a poll throws once its token is set. Deliberately not a
// std::exception: code that turns library failures into fallbacks or texts
// (`catch (const std::exception&)`) lets it pass.
struct Cancelled {};

namespace detail {
inline constinit thread_local const CancelToken* tls_cancel = nullptr;
}  // namespace detail

// The token current on the calling thread, or null.
inline const CancelToken* current_cancel_token() noexcept { return detail::tls_cancel; }

// Makes `token` (may be null: nothing cancels) current for the scope.
class CancelScope {
 public:
  explicit CancelScope(const CancelToken* token) noexcept : previous_(detail::tls_cancel) {
    detail::tls_cancel = token;
  }
  ~CancelScope() { detail::tls_cancel = previous_; }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const CancelToken* previous_;
};

// Throws `Cancelled` when the current token is set.
inline void check_cancel() {
  const CancelToken* token = detail::tls_cancel;
  if (token && token->cancelled()) throw Cancelled{};
}

}  // namespace velmarind::parallel

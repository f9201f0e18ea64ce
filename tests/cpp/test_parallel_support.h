// Helpers shared by the thread-pool tests.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

namespace velmarind::parallel::testing {

// Runs `fn` and returns its result; a run that has not finished after
// `seconds` (a deadlock) ends the test binary with a message instead of
// hanging it.
template <class F>
auto within_deadline(F&& fn, int seconds = 60) {
  auto task = std::async(std::launch::async, std::forward<F>(fn));
  if (task.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    std::fprintf(stderr, "deadline of %d s passed: the pool is stuck\n", seconds);
    std::_Exit(3);
  }
  return task.get();
}

}  // namespace velmarind::parallel::testing

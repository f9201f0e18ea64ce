// How the data area uses the worker pool: the thread count of the pool the
// caller runs in, and independent tasks over an index range whose results
// the caller assembles in index order. A failure inside a task is caught
// there and the failure of the lowest task index is rethrown on the caller.
#pragma once

#include <cstddef>
#include <exception>
#include <vector>

namespace velmarind::data::par {

// Threads of the pool running the caller (1 outside any pool build).
std::size_t threads();

// Runs task(i) for i in [0, n).
template <class F>
void run(std::size_t n, F&& task) {
  for (std::size_t i = 0; i < n; ++i) task(i);
}

// Runs task(scratch, i) for i in [0, n), each worker with its own scratch
// value made by make().
template <class Make, class F>
void run_with_scratch(std::size_t n, Make&& make, F&& task) {
  auto scratch = make();
  for (std::size_t i = 0; i < n; ++i) task(scratch, i);
}

}  // namespace velmarind::data::par

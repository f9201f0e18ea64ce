// What the calling thread allocates between `start` and `stop`: the largest
// single request to operator new and the peak of the bytes it holds, so
// that tests can bound what a reader allocates from sizes stated in its
// input. Not measured under AddressSanitizer, whose own operators check the
// pairing of every allocation in the binary; there both stay 0.
#pragma once

#include <cstddef>

namespace velmarind::testing::allocations {

struct Watched {
  std::size_t largest = 0;  // the largest single request
  std::size_t peak = 0;     // the most bytes held at once, beyond what was held at `start`
};

// Whether this build measures anything, and whether it measures the peak
// (with glibc only).
bool measured() noexcept;
bool peak_measured() noexcept;
void start() noexcept;
Watched stop() noexcept;

}  // namespace velmarind::testing::allocations

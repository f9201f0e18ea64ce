/*
 * Returns whether count times size bytes neither overflow nor fail a non-throwing allocation,
 * freeing the probe immediately.
 */
#include "error/allocation.h"

namespace velmarind {

bool allocatable(std::size_t count, std::size_t size) noexcept {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) return false;
  void* probe = ::operator new(bytes, std::nothrow);
  if (!probe) return false;
  ::operator delete(probe);
  return true;
}

}  // namespace velmarind

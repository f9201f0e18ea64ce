#include "test_allocation_watch.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

// g++ says it builds with AddressSanitizer through __SANITIZE_ADDRESS__,
// clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VELMARIND_WATCH_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMARIND_WATCH_ALLOCATIONS 0
#else
#define VELMARIND_WATCH_ALLOCATIONS 1
#endif
#else
#define VELMARIND_WATCH_ALLOCATIONS 1
#endif

namespace {
thread_local bool g_watch = false;
thread_local std::size_t g_largest = 0;
thread_local std::int64_t g_held = 0;
thread_local std::int64_t g_peak = 0;
}  // namespace

#if VELMARIND_WATCH_ALLOCATIONS
namespace {
// Called through pointers, so that the compiler does not pair them up with
// the operators below.
void* (*volatile g_acquire)(std::size_t) = std::malloc;
void (*volatile g_release)(void*) = std::free;

void released(void* p) noexcept {
  // Blocks freed while watching count against what is held, even when they
  // were made before (the peak is relative to `start`).
  if (g_watch && p) g_held -= static_cast<std::int64_t>(malloc_usable_size(p));
  g_release(p);
}
}  // namespace

// The library's other forms (nothrow, arrays, sized delete) call these.
void* operator new(std::size_t n) {
  if (void* p = g_acquire(n == 0 ? 1 : n)) {
    if (g_watch) {
      if (n > g_largest) g_largest = n;
      g_held += static_cast<std::int64_t>(malloc_usable_size(p));
      if (g_held > g_peak) g_peak = g_held;
    }
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { released(p); }
void operator delete(void* p, std::size_t) noexcept { released(p); }
#endif

namespace velmarind::testing::allocations {

bool measured() noexcept { return VELMARIND_WATCH_ALLOCATIONS != 0; }

void start() noexcept {
  g_largest = 0;
  g_held = 0;
  g_peak = 0;
  g_watch = true;
}

Watched stop() noexcept {
  g_watch = false;
  return {g_largest, static_cast<std::size_t>(g_peak)};
}

}  // namespace velmarind::testing::allocations

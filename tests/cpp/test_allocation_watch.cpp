#include "test_allocation_watch.h"

#include <cstdint>
#include <cstdlib>
#include <new>

// (<cstdlib> has told whether this is glibc.)
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "test_sanitizers.h"

// AddressSanitizer's own operators check the pairing of every allocation.
#if VELMARIND_TEST_SANITIZED
#define VELMARIND_WATCH_ALLOCATIONS 0
#else
#define VELMARIND_WATCH_ALLOCATIONS 1
#endif

// The bytes a block holds, for the peak: glibc tells; elsewhere the peak is
// not measured.
#if defined(__GLIBC__)
#define VELMARIND_WATCH_PEAK VELMARIND_WATCH_ALLOCATIONS
#else
#define VELMARIND_WATCH_PEAK 0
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

std::int64_t block_size(void* p) noexcept {
#if VELMARIND_WATCH_PEAK
  return static_cast<std::int64_t>(malloc_usable_size(p));
#else
  (void)p;
  return 0;
#endif
}

void released(void* p) noexcept {
  // Blocks freed while watching count against what is held, even when they
  // were made before (the peak is relative to `start`).
  if (g_watch && p) g_held -= block_size(p);
  g_release(p);
}
}  // namespace

// The library's other forms (nothrow, arrays, sized delete) call these.
void* operator new(std::size_t n) {
  if (void* p = g_acquire(n == 0 ? 1 : n)) {
    if (g_watch) {
      if (n > g_largest) g_largest = n;
      g_held += block_size(p);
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
bool peak_measured() noexcept { return VELMARIND_WATCH_PEAK != 0; }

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

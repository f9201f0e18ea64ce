/*
 * Asks the Linux kernel, through madvise, to back the 2 MiB-aligned interior of a large buffer
 * with huge pages; on other platforms it does nothing.
 */
#include "data/huge_pages.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velmarind::data {

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t HUGE_PAGE_BYTES = std::uintptr_t{2} << 20;
  if (p == nullptr || bytes < HUGE_PAGE_MIN_BYTES) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  // Start rounds up and end rounds down to 2 MiB: begin 0x1F0000 with 0x2100000 bytes gives
  // 0x200000..0x2200000.
  const std::uintptr_t first = (begin + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
  const std::uintptr_t last = (begin + bytes) & ~(HUGE_PAGE_BYTES - 1);
  if (first >= last) return;
  static_cast<void>(madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
#else
  static_cast<void>(p);
  static_cast<void>(bytes);
#endif
}

}  // namespace velmarind::data

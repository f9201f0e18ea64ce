// Large random-access buffers backed by transparent huge pages.
//
// The binned index of a million-row matrix spans tens of megabytes and the
// histogram walks read it row by row in node order: with 4 KiB pages
// nearly every row is a TLB miss. Asking for huge pages before the buffer
// is first written removes most of them. The advice only concerns the
// memory's placement, never its contents.
#pragma once

#include <cstddef>
#include <vector>

namespace velmarind::data {

// Buffers from this size are advised. By default glibc serves every
// allocation of at least its largest mmap threshold (32 MiB on 64-bit
// targets) with a mapping of its own, so the advice ends with the buffer.
inline constexpr std::size_t HUGE_PAGE_MIN_BYTES = std::size_t{32} << 20;

// Advises the whole 2 MiB-aligned pages of [p, p + bytes) for huge pages
// when `bytes` reaches HUGE_PAGE_MIN_BYTES (Linux only; a refusal is
// ignored, the memory stays usable as it is).
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// `v.reserve(n)`; when `v` held no buffer yet, the new one is advised
// before any element is written.
template <class T>
void reserve_huge(std::vector<T>& v, std::size_t n) {
  const bool fresh = v.capacity() == 0;
  v.reserve(n);
  if (fresh) advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace velmarind::data

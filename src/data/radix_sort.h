// A stable LSD radix sort of items by a 32-bit key, in three passes of
// 11-bit digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "error/invariant.h"

namespace velmarind::data {

inline constexpr std::size_t RADIX_DIGITS = 2048;                // 11-bit digits
inline constexpr std::uint64_t RADIX_MAX_ITEMS = 0xFFFFFFFFull;  // the counters are 32-bit

// Sorts `items` stably by key_of(item) (a std::uint32_t); `twin` and
// `counts` are scratch buffers, resized here, that carry nothing between
// calls. The counters of all passes are counted in one sweep, and a pass
// whose digit is the same for every item is skipped. At most
// RADIX_MAX_ITEMS items.
template <class T, class KeyOf>
void radix_sort(std::vector<T>& items, std::vector<T>& twin, std::vector<std::uint32_t>& counts, KeyOf key_of) {
  const std::size_t n = items.size();
  if (n < 2) return;
  VELMARIND_CHECK(n <= RADIX_MAX_ITEMS, "a radix sort counts at most 2^32 - 1 items");
  counts.assign(3 * RADIX_DIGITS, 0);
  std::uint32_t* c0 = counts.data();
  std::uint32_t* c1 = c0 + RADIX_DIGITS;
  std::uint32_t* c2 = c1 + RADIX_DIGITS;
  for (const T& x : items) {
    const std::uint32_t k = key_of(x);
    ++c0[k & 0x7FF];
    ++c1[(k >> 11) & 0x7FF];
    ++c2[k >> 22];
  }
  twin.resize(n);
  T* src = items.data();
  T* dst = twin.data();
  bool in_twin = false;
  for (int pass = 0; pass < 3; ++pass) {
    std::uint32_t* c = c0 + pass * RADIX_DIGITS;
    const int shift = 11 * pass;
    if (c[(key_of(src[0]) >> shift) & 0x7FF] == n) continue;
    std::uint32_t sum = 0;
    for (std::size_t d = 0; d < RADIX_DIGITS; ++d) {
      const std::uint32_t t = c[d];
      c[d] = sum;
      sum += t;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t d = (key_of(src[i]) >> shift) & 0x7FF;
      dst[c[d]++] = src[i];
    }
    std::swap(src, dst);
    in_twin = !in_twin;
  }
  if (in_twin) items.swap(twin);
}

}  // namespace velmarind::data

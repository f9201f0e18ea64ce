// Float-to-integer conversions of feature and category values. A plain
// cast of NaN or of a value outside the target range is undefined; these
// saturate instead: NaN and values at or below 0 give 0, values at or
// above the largest integer give that integer, others truncate toward 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace velmarind::data {

inline std::uint32_t saturating_u32(float v) noexcept {
  if (!(v > 0.0f)) return 0;  // NaN, -0, negatives
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

inline std::uint64_t saturating_u64(float v) noexcept {
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace velmarind::data

// The IEEE-754 total order of floats as integer keys:
//   -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN,
// with subnormals in their place among the numbers and NaNs ordered by
// their payload. Two encodings of the one order:
// - unsigned keys, whose digits radix sorts take;
// - signed keys (the float's bits with the magnitude bits of a negative
//   value flipped), for signed comparisons and maxima; on baseline x86
//   only signed 32-bit lanes compare in one vector instruction.
// The signed key is the unsigned key with its top bit flipped.
#pragma once

#include <bit>
#include <cstdint>

namespace velmarind::data {

constexpr std::uint32_t total_order_key(float v) noexcept {
  const auto b = std::bit_cast<std::uint32_t>(v);
  const std::uint32_t sign = (b & 0x80000000u) != 0 ? 0xFFFFFFFFu : 0u;
  return b ^ (sign | 0x80000000u);
}

constexpr float from_total_order_key(std::uint32_t k) noexcept {
  return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k);
}

constexpr bool total_less(float a, float b) noexcept { return total_order_key(a) < total_order_key(b); }

constexpr std::int32_t signed_total_order_key(float v) noexcept {
  const auto b = std::bit_cast<std::int32_t>(v);
  return b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1);
}

constexpr float from_signed_total_order_key(std::int32_t k) noexcept {
  return std::bit_cast<float>(k ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(k >> 31) >> 1));
}

constexpr std::int64_t signed_total_order_key(double v) noexcept {
  const auto b = std::bit_cast<std::int64_t>(v);
  return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}

}  // namespace velmarind::data

// The total-order keys of floats: both encodings order every class of
// value alike, invert exactly, and agree with `<` wherever `<` orders.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "data/float_order.h"

namespace velmarind::data {
namespace {

// Ascending in the total order, one or two values of every class.
const std::vector<std::uint32_t> ASCENDING_F32 = {
    0xFFFFFFFFu,  // -NaN, largest payload
    0xFFC00000u,  // -NaN, quiet
    0xFF800001u,  // -NaN, smallest payload
    0xFF800000u,  // -inf
    0xFF7FFFFFu,  // -max
    0xBF800000u,  // -1
    0x80800000u,  // -smallest normal
    0x807FFFFFu,  // -largest subnormal
    0x80000001u,  // -smallest subnormal
    0x80000000u,  // -0
    0x00000000u,  // +0
    0x00000001u,  // +smallest subnormal
    0x007FFFFFu,  // +largest subnormal
    0x00800000u,  // +smallest normal
    0x3F800000u,  // 1
    0x7F7FFFFFu,  // +max
    0x7F800000u,  // +inf
    0x7F800001u,  // +NaN, smallest payload
    0x7FC00000u,  // +NaN, quiet
    0x7FFFFFFFu,  // +NaN, largest payload
};

const std::vector<std::uint64_t> ASCENDING_F64 = {
    0xFFF8000000000000u,  // -NaN
    0xFFF0000000000000u,  // -inf
    0xC000000000000000u,  // -2
    0x8000000000000001u,  // -smallest subnormal
    0x8000000000000000u,  // -0
    0x0000000000000000u,  // +0
    0x0000000000000001u,  // +smallest subnormal
    0x000FFFFFFFFFFFFFu,  // +largest subnormal
    0x3FF0000000000000u,  // 1
    0x7FF0000000000000u,  // +inf
    0x7FF0000000000001u,  // +NaN, smallest payload
    0x7FF8000000000000u,  // +NaN, quiet
};

TEST(DataFloatOrder, KeysAscendAcrossEveryClass) {
  for (std::size_t i = 1; i < ASCENDING_F32.size(); ++i) {
    const float lo = std::bit_cast<float>(ASCENDING_F32[i - 1]);
    const float hi = std::bit_cast<float>(ASCENDING_F32[i]);
    SCOPED_TRACE(::testing::Message() << std::hex << ASCENDING_F32[i - 1] << " < " << ASCENDING_F32[i]);
    EXPECT_LT(total_order_key(lo), total_order_key(hi));
    EXPECT_LT(signed_total_order_key(lo), signed_total_order_key(hi));
    EXPECT_TRUE(total_less(lo, hi));
    EXPECT_FALSE(total_less(hi, lo));
  }
  for (std::size_t i = 1; i < ASCENDING_F64.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << std::hex << ASCENDING_F64[i - 1] << " < " << ASCENDING_F64[i]);
    EXPECT_LT(signed_total_order_key(std::bit_cast<double>(ASCENDING_F64[i - 1])),
              signed_total_order_key(std::bit_cast<double>(ASCENDING_F64[i])));
  }
  // The ends of the unsigned range and the zeros' place in the signed one.
  EXPECT_EQ(total_order_key(std::bit_cast<float>(0xFFFFFFFFu)), 0u);
  EXPECT_EQ(total_order_key(std::bit_cast<float>(0x7FFFFFFFu)), 0xFFFFFFFFu);
  EXPECT_EQ(signed_total_order_key(0.0f), 0);
  EXPECT_EQ(signed_total_order_key(-0.0f), -1);
  EXPECT_EQ(signed_total_order_key(0.0), 0);
  EXPECT_EQ(signed_total_order_key(-0.0), -1);
}

TEST(DataFloatOrder, KeysInvertAndEncodingsAgree) {
  // Every listed value and a spread of bit patterns (NaNs included): each
  // key gives back the same bits, and the signed key is the unsigned key
  // with its top bit flipped.
  std::vector<std::uint32_t> bits = ASCENDING_F32;
  std::mt19937 gen(7);
  for (int i = 0; i < 200'000; ++i) bits.push_back(static_cast<std::uint32_t>(gen()));
  for (std::uint32_t b : bits) {
    const float v = std::bit_cast<float>(b);
    const std::uint32_t u = total_order_key(v);
    const std::int32_t s = signed_total_order_key(v);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(from_total_order_key(u)), b) << std::hex << b;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(from_signed_total_order_key(s)), b) << std::hex << b;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(s), u ^ 0x80000000u) << std::hex << b;
  }
}

TEST(DataFloatOrder, KeysOrderLikeLessOnNumbers) {
  // On non-NaN pairs the keys order as `<`, but for -0 below +0.
  std::mt19937 gen(11);
  std::vector<float> f32;
  std::vector<double> f64;
  for (std::uint32_t b : ASCENDING_F32) f32.push_back(std::bit_cast<float>(b));
  for (std::uint64_t b : ASCENDING_F64) f64.push_back(std::bit_cast<double>(b));
  for (int i = 0; i < 2'000; ++i) {
    f32.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(gen())));
    f64.push_back(std::bit_cast<double>((static_cast<std::uint64_t>(gen()) << 32) | gen()));
  }
  auto check = [](const auto& values) {
    for (auto a : values) {
      for (auto b : values) {
        if (std::isnan(a) || std::isnan(b) || (a == 0 && b == 0)) continue;
        ASSERT_EQ(signed_total_order_key(a) < signed_total_order_key(b), a < b) << a << " " << b;
        if constexpr (std::is_same_v<decltype(a), float>) {
          ASSERT_EQ(total_order_key(a) < total_order_key(b), a < b) << a << " " << b;
        }
      }
    }
  };
  check(f32);
  check(f64);
}

}  // namespace
}  // namespace velmarind::data

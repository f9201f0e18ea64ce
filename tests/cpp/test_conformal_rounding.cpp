// Directed rounding of conformal scores and bounds: scores never fall
// below the exact difference, and bounds narrowed to f32 never move inward,
// stepping only when the f64 value lies strictly beyond the nearest f32.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "conformal/rounding.h"

namespace velmarind::conformal {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr float F_INF = std::numeric_limits<float>::infinity();
constexpr float F_MAX = std::numeric_limits<float>::max();
const double QNAN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

TEST(SubRoundUp, NeverBelowTheExactDifference) {
  const double big = 1e30f;  // an f32 label widened
  const double tiny = std::ldexp(1.0, -60);
  struct Case {
    double a, b, expected;
  };
  const Case cases[] = {
      {3.0, 1.0, 2.0},  // exact
      {0.0, 0.0, 0.0},
      // big + 1 rounds down to big: the score steps to the next f64.
      {big, -1.0, std::nextafter(big, INF)},
      // big - 1 rounds up to big: kept.
      {big, 1.0, big},
      {1.0, -tiny, std::nextafter(1.0, INF)},
      // -1 - tiny rounds up to -1; tiny - 1 rounds down to -1 and steps
      // toward zero.
      {-1.0, tiny, -1.0},
      {tiny, 1.0, std::nextafter(-1.0, INF)},
      {INF, 1.0, INF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(sub_round_up(c.a, c.b)), bits(c.expected)) << c.a << " - " << c.b;
  }
  EXPECT_TRUE(std::isnan(sub_round_up(QNAN, 1.0)));
  EXPECT_TRUE(std::isnan(sub_round_up(INF, INF)));
}

TEST(SubRoundUp, ScoresIgnoreANanOperand) {
  EXPECT_EQ(max_score(QNAN, 2.0), 2.0);
  EXPECT_EQ(max_score(2.0, QNAN), 2.0);
  EXPECT_EQ(max_score(-1.0, -3.0), -1.0);
  // |y - f| whichever side y lies on.
  EXPECT_EQ(absolute_residual(1.0f, 4.0f), 3.0);
  EXPECT_EQ(absolute_residual(4.0f, 1.0f), 3.0);
  EXPECT_EQ(bits(absolute_residual(1e30f, -1.0f)), bits(std::nextafter(static_cast<double>(1e30f), INF)));
  // Inside the band the excess is negative: the distance to the nearer
  // bound.
  EXPECT_EQ(band_excess(0.0f, 10.0f, 3.0f), -3.0);
  EXPECT_EQ(band_excess(0.0f, 10.0f, 12.0f), 2.0);
  EXPECT_EQ(band_excess(0.0f, 10.0f, -1.0f), 1.0);
  // A band whose bounds are swapped still gives its excess as written.
  EXPECT_EQ(band_excess(10.0f, 0.0f, 5.0f), 5.0);
}

TEST(F32Narrowing, BoundsMoveOnlyOutward) {
  const double off_grid = 1.0 + std::ldexp(1.0, -30);
  const double below_zero = -std::ldexp(1.0, -200);
  const double above_max = static_cast<double>(F_MAX) + std::ldexp(1.0, 90);  // rounds to F_MAX
  const float smallest = std::numeric_limits<float>::denorm_min();
  struct Case {
    double x;
    float down, up;
  };
  const Case cases[] = {
      {1.5, 1.5f, 1.5f},  // exactly representable: no step
      {0.0, 0.0f, 0.0f},  // no subnormal step at an exact zero
      {-0.0, -0.0f, -0.0f},
      {off_grid, 1.0f, std::nextafter(1.0f, F_INF)},
      {-off_grid, -std::nextafter(1.0f, F_INF), -1.0f},
      // Rounds to -0: the lower bound steps past zero to -2^-149.
      {below_zero, -smallest, -0.0f},
      {-below_zero, 0.0f, smallest},
      {above_max, F_MAX, F_INF},
      {-above_max, -F_INF, -F_MAX},
      {1e300, F_MAX, F_INF},
      {-1e300, -F_INF, -F_MAX},
      {INF, F_INF, F_INF},
      {-INF, -F_INF, -F_INF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(f32_round_down(c.x)), bits(c.down)) << c.x;
    EXPECT_EQ(bits(f32_round_up(c.x)), bits(c.up)) << c.x;
  }
  EXPECT_TRUE(std::isnan(f32_round_down(QNAN)));
  EXPECT_TRUE(std::isnan(f32_round_up(QNAN)));
}

TEST(F32Narrowing, TightAndOutwardOnManyValues) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double x = std::ldexp(static_cast<double>(static_cast<std::int64_t>(state)) / 9.2e18,
                                static_cast<int>(state % 200) - 100);
    const float lo = f32_round_down(x);
    const float hi = f32_round_up(x);
    ASSERT_LE(static_cast<double>(lo), x);
    ASSERT_GE(static_cast<double>(hi), x);
    // No f32 lies strictly between the bound and x.
    ASSERT_GT(static_cast<double>(std::nextafter(lo, F_INF)), x);
    ASSERT_LT(static_cast<double>(std::nextafter(hi, -F_INF)), x);
  }
}

}  // namespace
}  // namespace velmarind::conformal

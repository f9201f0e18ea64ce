/*
 * Checks the ordering helpers. argsort_desc and argsort_desc_by return indices by descending
 * score, and equal scores keep their input order. argsort_desc gives the same indices on thread
 * pools of one and four threads. group_ranges turns optional group boundaries into [begin, end)
 * row ranges.
 */
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <vector>

#include "data/order.h"
#include "parallel/thread_pool.h"

namespace velmarind::data {
namespace {

using V = std::vector<std::size_t>;
constexpr float INF = std::numeric_limits<float>::infinity();
const float QNAN = std::bit_cast<float>(0x7FC00000u);
const float NEG_NAN = std::bit_cast<float>(0xFFC00000u);

// The expected orders treat +0 and -0 as equal. They put QNAN ahead of +INF and NEG_NAN behind
// -INF, and keep equal scores, the two QNANs included, in input order.
TEST(OrderTest, ArgsortDescending) {
  struct Case {
    std::vector<float> scores;
    V order;
  };
  const Case cases[] = {
      {{1, 3, 3, 2}, {1, 2, 3, 0}},
      {{0.0f, -0.0f}, {0, 1}},
      {{-0.0f, 0.0f}, {0, 1}},
      {{}, {}},
      {{5, QNAN, -INF}, {1, 0, 2}},
      {{NEG_NAN, -INF, 5}, {2, 1, 0}},
      {{QNAN, INF, QNAN, NEG_NAN, -INF}, {0, 2, 1, 4, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(argsort_desc(c.scores), c.order);
}

TEST(OrderTest, LongListsAreTheSameOnAnyPool) {
  // 40000 equal scores keep their positions, sequentially or in parallel;
  // a list with ties and NaNs sorts the same on pools of 1 and 4 threads.
  std::vector<float> equal(40'000, 1.5f);
  std::vector<float> mixed(50'000);
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    // Values lie in -48..48, so the list has many ties; e.g. i = 1 gives 7919 % 97 = 62, hence 14.
    // A later assignment below overrides an earlier one for the same i.
    mixed[i] = static_cast<float>((i * 7919) % 97) - 48.0f;
    if (i % 1000 == 3) mixed[i] = QNAN;
    if (i % 1000 == 5) mixed[i] = NEG_NAN;
    if (i % 777 == 0) mixed[i] = -0.0f;
  }
  parallel::ThreadPool one(1), four(4);
  V eq1 = one.install([&] { return argsort_desc(equal); });
  V eq4 = four.install([&] { return argsort_desc(equal); });
  V expected(equal.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
  EXPECT_EQ(eq1, expected);
  EXPECT_EQ(eq4, expected);
  V m1 = one.install([&] { return argsort_desc(mixed); });
  V m4 = four.install([&] { return argsort_desc(mixed); });
  EXPECT_EQ(m1, m4);
  // The first and last positions both hold NaNs, since one NaN kind sorts ahead of every number
  // and the other behind.
  EXPECT_TRUE(std::isnan(mixed[m1.front()]));
  EXPECT_TRUE(std::isnan(mixed[m1.back()]));
}

TEST(OrderTest, ArgsortByAccessor) {
  const float s[] = {2, 9, 4};
  EXPECT_EQ(argsort_desc_by(3, [&](std::size_t i) { return s[i]; }), (V{1, 2, 0}));
}

TEST(OrderTest, GroupRanges) {
  using R = std::vector<std::pair<std::size_t, std::size_t>>;
  // Boundaries that repeat a value give an empty group, which is dropped. Boundaries that stop
  // short of the row count, are empty or decrease make group_ranges fall back to one range over
  // all rows.
  const data::GroupInfo skips{{0, 2, 2, 5}}, short_of_rows{{0, 2, 4}}, empty{{}}, backwards{{0, 3, 2, 5}};
  EXPECT_EQ(group_ranges(5, nullptr), (R{{0, 5}}));
  EXPECT_EQ(group_ranges(0, nullptr), R{});
  EXPECT_EQ(group_ranges(5, &skips), (R{{0, 2}, {2, 5}}));
  EXPECT_EQ(group_ranges(5, &short_of_rows), (R{{0, 5}}));
  EXPECT_EQ(group_ranges(5, &empty), (R{{0, 5}}));
  EXPECT_EQ(group_ranges(5, &backwards), (R{{0, 5}}));
}

}  // namespace
}  // namespace velmarind::data

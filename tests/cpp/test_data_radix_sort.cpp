// The radix sort: stable, and equal to std::stable_sort by the same key for
// every size and key spread, with scratch buffers reused between calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "data/radix_sort.h"

namespace velmarind::data {
namespace {

struct Item {
  std::uint32_t key;
  std::uint32_t position;  // before the sort, to see stability
  friend bool operator==(const Item&, const Item&) = default;
};

TEST(DataRadixSort, EqualsStableSort) {
  struct Case {
    const char* what;
    std::size_t n;
    std::uint32_t mask;  // the random bits a key keeps
    std::uint32_t few;   // nonzero: keys drawn from this many values
  };
  const Case cases[] = {
      {"empty", 0, 0xFFFFFFFFu, 0},
      {"one", 1, 0xFFFFFFFFu, 0},
      {"two equal", 2, 0, 0},
      {"full keys", 50'000, 0xFFFFFFFFu, 0},
      {"many ties", 50'000, 0xFFFFFFFFu, 37},
      {"all equal", 5'000, 0, 0},
      {"low digit only (one pass: the result comes back from the twin)", 20'000, 0x7FFu, 0},
      {"top digit only", 20'000, 0xFFC00000u, 0},
      {"middle digit only", 20'000, 0x003FF800u, 0},
      {"low and top digits (two passes, the middle one skipped)", 20'000, 0xFFC007FFu, 0},
  };
  std::mt19937 gen(3);
  std::vector<Item> twin(7, Item{1, 2});  // left over from an earlier call
  std::vector<std::uint32_t> counts(5, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint32_t> spread;
    for (std::uint32_t i = 0; i < c.few; ++i) spread.push_back(static_cast<std::uint32_t>(gen()));
    std::vector<Item> items(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      const auto r = static_cast<std::uint32_t>(gen());
      items[i] = {c.few != 0 ? spread[r % c.few] : (r & c.mask), static_cast<std::uint32_t>(i)};
    }
    std::vector<Item> expected = items;
    std::stable_sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
    radix_sort(items, twin, counts, [](const Item& x) { return x.key; });
    EXPECT_EQ(items, expected);
  }
}

}  // namespace
}  // namespace velmarind::data

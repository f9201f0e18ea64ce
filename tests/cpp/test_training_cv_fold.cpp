// Fold generators: the fold shapes of each generator, their refusals, and
// the guard against fold lists beyond memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <limits>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "error/error.h"
#include "rng/rng.h"
#include "training/cv/fold.h"
#include "test_training_support.h"

namespace velmarind::training::cv {
namespace {

using Rows = std::vector<std::uint64_t>;

// Returns the message of a VelmarindError, or an empty string if nothing is thrown. Other
// exceptions, such as std::bad_alloc, pass through.
template <class F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const VelmarindError& e) {
    return e.what();
  }
  return "";
}

// Gives begin, begin+1, ..., end-1, and needs begin <= end.
Rows range(std::uint64_t begin, std::uint64_t end) {
  Rows r(end - begin);
  std::iota(r.begin(), r.end(), begin);
  return r;
}

// Ten shuffled positions dealt over 3 folds give positions 0, 3, 6, 9 to fold 0 (4 rows), 1, 4, 7
// to fold 1, and 2, 5, 8 to fold 2.
TEST(KFold, DealsTheShuffledRowsRoundRobin) {
  const std::vector<Fold> folds = Fold::k_fold(10, 3, 7);
  ASSERT_EQ(folds.size(), 3u);
  EXPECT_EQ(folds[0].test.size(), 4u);
  EXPECT_EQ(folds[1].test.size(), 3u);
  EXPECT_EQ(folds[2].test.size(), 3u);
  // The deal of Rng(7)'s shuffle, test lists unsorted.
  Rows order = range(0, 10);
  rng::Rng r(7);
  r.shuffle(std::span<std::uint64_t>(order));
  for (std::size_t j = 0; j < 3; ++j) {
    Rows dealt;
    for (std::size_t p = j; p < 10; p += 3) dealt.push_back(order[p]);
    EXPECT_EQ(folds[j].test, dealt) << "fold " << j;
  }
  // Training lists: the other folds' test lists in fold order.
  Rows train1 = folds[0].test;
  train1.insert(train1.end(), folds[2].test.begin(), folds[2].test.end());
  EXPECT_EQ(folds[1].train, train1);
  // Together, the test lists cover every row exactly once.
  Rows all;
  for (const Fold& f : folds) all.insert(all.end(), f.test.begin(), f.test.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, range(0, 10));
  // The same seed reproduces the folds, and seed 8 changes them.
  EXPECT_EQ(Fold::k_fold(10, 3, 7)[0].test, folds[0].test);
  EXPECT_NE(Fold::k_fold(10, 3, 8)[0].test, folds[0].test);
}

// Five rows in five folds: each fold tests one row and trains on the other four.
TEST(KFold, OneRowPerFoldWhenRowsEqualFolds) {
  for (const Fold& f : Fold::k_fold(5, 5, 1)) {
    EXPECT_EQ(f.test.size(), 1u);
    EXPECT_EQ(f.train.size(), 4u);
  }
}

// Here each test block has 2 rows and the first training window takes the other 4: rows 0..3, then
// 0..5 and 0..7. A gap of 3 drops the last 3 rows before each test block, leaving {0} for fold 0
// and 0..4 for fold 2.
TEST(ForwardChaining, ExpandingWindowsWithAGap) {
  const std::vector<Fold> folds = Fold::forward_chaining(10, 3, 0);
  ASSERT_EQ(folds.size(), 3u);
  EXPECT_EQ(folds[0].test, (Rows{4, 5}));
  EXPECT_EQ(folds[0].train, range(0, 4));
  EXPECT_EQ(folds[1].test, (Rows{6, 7}));
  EXPECT_EQ(folds[1].train, range(0, 6));
  EXPECT_EQ(folds[2].test, (Rows{8, 9}));
  const std::vector<Fold> gapped = Fold::forward_chaining(10, 3, 3);
  EXPECT_EQ(gapped[0].train, (Rows{0}));
  EXPECT_EQ(gapped[2].train, range(0, 5));
}

TEST(PurgedForward, BlocksOverTheLatestDecisionTimes) {
  std::vector<std::int64_t> decision(10), end(10);
  std::iota(decision.begin(), decision.end(), 0);
  for (std::size_t i = 0; i < 10; ++i) end[i] = decision[i] + 1;
  // Ten distinct times and fraction 0.5 put the first start at index 5. The tail of 5 times splits
  // at 5 + 5*1/2 = 7, so block 0 tests 5 and 6. Training keeps rows decided before the start whose
  // labels end by it: 0..4, then 0..6.
  const std::vector<Fold> folds = Fold::purged_forward(decision, end, 0.5, 2, 0);
  ASSERT_EQ(folds.size(), 2u);
  EXPECT_EQ(folds[0].train, range(0, 5));
  EXPECT_EQ(folds[0].test, (Rows{5, 6}));
  EXPECT_EQ(folds[1].train, range(0, 7));
  EXPECT_EQ(folds[1].test, (Rows{7, 8, 9}));
}

TEST(PurgedForward, LabelWindowsAndSharedTimes) {
  // Rows 0-3 decided at 0..3; row 1's label ends exactly at the first
  // block start (4) and trains there; row 2's ends at 6, inside block 0,
  // so it trains for block 1 only (start 6); rows 4 and 5 share time 4.
  const std::vector<std::int64_t> decision = {0, 1, 2, 3, 4, 4, 5, 6, 7};
  const std::vector<std::int64_t> end = {1, 4, 6, 9, 4, 5, 5, 6, 7};
  // The eight distinct times 0..7 put the start at t[4] = 4, and the tail of 4 splits at t[6] = 6.
  // Rows 2 and 3 end at 6 and 9, after start 4. Row 3 also ends after 6, so it never trains.
  const std::vector<Fold> folds = Fold::purged_forward(decision, end, 0.5, 2, 0);
  ASSERT_EQ(folds.size(), 2u);
  EXPECT_EQ(folds[0].test, (Rows{4, 5, 6}));
  EXPECT_EQ(folds[0].train, (Rows{0, 1}));
  EXPECT_EQ(folds[1].test, (Rows{7, 8}));
  // Row 7 is decided and ends at the start 6: a test row, never training.
  EXPECT_EQ(folds[1].train, (Rows{0, 1, 2, 4, 5, 6}));
}

TEST(PurgedForward, MinTrainMovesTheFirstStartLater) {
  std::vector<std::int64_t> decision(10), end(10);
  std::iota(decision.begin(), decision.end(), 0);
  for (std::size_t i = 0; i < 10; ++i) end[i] = decision[i] + 2;
  // At start 5 only rows 0-3 are usable; 5 rows need start 7.
  const std::vector<Fold> folds = Fold::purged_forward(decision, end, 0.5, 1, 5);
  ASSERT_EQ(folds.size(), 1u);
  EXPECT_EQ(folds[0].test, (Rows{6, 7, 8, 9}));
  EXPECT_EQ(folds[0].train, range(0, 5));
}

// The folds by the definition, recounting the usable rows for every
// candidate start.
std::vector<Fold> purged_by_definition(const std::vector<std::int64_t>& decision,
                                       const std::vector<std::int64_t>& end, double fraction, std::size_t blocks,
                                       std::size_t min_train) {
  // This reference works on the sorted distinct times. It starts at index floor((1 - fraction) *
  // count), clamped to the last time. It moves later while fewer than min_train rows are decided
  // before the start with labels ended by it, and gives up once fewer than blocks times remain.
  // The tail is split at tail*k/blocks, and every block purges its training rows against its own
  // start, recounting all rows each time.
  std::vector<std::int64_t> t(decision);
  std::sort(t.begin(), t.end());
  t.erase(std::unique(t.begin(), t.end()), t.end());
  std::size_t j =
      std::min(static_cast<std::size_t>((1.0 - fraction) * static_cast<double>(t.size())), t.size() - 1);
  auto usable = [&](std::int64_t s) {
    std::size_t n = 0;
    for (std::size_t r = 0; r < decision.size(); ++r) n += decision[r] < s && end[r] <= s ? 1 : 0;
    return n;
  };
  while (usable(t[j]) < min_train) {
    ++j;
    if (j + blocks > t.size()) return {};
  }
  const std::size_t tail = t.size() - j;
  if (tail < blocks) return {};
  std::vector<Fold> folds(blocks);
  for (std::size_t k = 0; k < blocks; ++k) {
    const std::int64_t start = t[j + tail * k / blocks];
    const bool last = k + 1 == blocks;
    // The last block is open-ended, so its next value is never read.
    const std::int64_t next = last ? 0 : t[j + tail * (k + 1) / blocks];
    for (std::size_t r = 0; r < decision.size(); ++r) {
      if (decision[r] >= start && (last || decision[r] < next)) folds[k].test.push_back(r);
      if (decision[r] < start && end[r] <= start) folds[k].train.push_back(r);
    }
  }
  return folds;
}

TEST(PurgedForward, SweepGivesTheFoldsOfTheDefinition) {
  rng::Rng r(3);
  for (std::size_t trial = 0; trial < 40; ++trial) {
    const std::size_t n = 50 + r.below(300);
    std::vector<std::int64_t> decision(n), end(n);
    const std::uint64_t span = 5 + r.below(80);
    for (std::size_t i = 0; i < n; ++i) {
      decision[i] = static_cast<std::int64_t>(r.below(span));
      end[i] = decision[i] + static_cast<std::int64_t>(r.below(4));
    }
    const double fraction = 0.1 + 0.8 * r.next_f64();
    const std::size_t blocks = 1 + r.below(3);
    const std::size_t min_train = r.below(n / 2);
    const std::vector<Fold> expected = purged_by_definition(decision, end, fraction, blocks, min_train);
    // Only trials where the definition yields folds with no empty list are compared against the
    // generator.
    if (expected.empty()) continue;
    bool any_empty = false;
    for (const Fold& f : expected) any_empty = any_empty || f.train.empty() || f.test.empty();
    if (any_empty) continue;
    const std::vector<Fold> folds = Fold::purged_forward(decision, end, fraction, blocks, min_train);
    ASSERT_EQ(folds.size(), expected.size()) << "trial " << trial;
    for (std::size_t k = 0; k < folds.size(); ++k) {
      EXPECT_EQ(folds[k].train, expected[k].train) << "trial " << trial << " block " << k;
      EXPECT_EQ(folds[k].test, expected[k].test) << "trial " << trial << " block " << k;
    }
  }
}

// At start s, exactly s - 999 rows have labels ended, so 998,000 usable rows first occur at
// 998,999. That is about 499,000 candidates past the middle, and recounting all rows for each, as
// the reference does, would take on the order of 5e11 steps.
TEST(PurgedForward, ManyDistinctTimesFinish) {
  const std::size_t n = 1'000'000;
  std::vector<std::int64_t> decision(n), end(n);
  for (std::size_t i = 0; i < n; ++i) {
    decision[i] = static_cast<std::int64_t>(i);
    end[i] = static_cast<std::int64_t>(i) + 1000;
  }
  // Each candidate start from the middle on adds one usable row, until
  // 998,000 rows are usable at 998,999.
  const std::vector<Fold> folds = Fold::purged_forward(decision, end, 0.5, 2, 998'000);
  ASSERT_EQ(folds.size(), 2u);
  EXPECT_EQ(folds[0].train.size(), 998'000u);
  EXPECT_EQ(folds[0].test.front(), 998'999u);
}

// forward_chaining(10, 10) needs 11 blocks of at least one row each. When rows 3 and 5 are both
// invalid, only row 3 is named. Fraction 0.001 starts at index min(9, 9) = 9, leaving one time for
// two blocks. min_train 9 is first met at start 9, which leaves one time. Labels ending at 100
// leave no row ended by any start.
TEST(Folds, EveryRefusal) {
  const std::vector<std::int64_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<std::int64_t> ten_end = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    std::string expected;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"invalid parameter `nfold`: must be >= 2", [] { Fold::k_fold(10, 1, 0); }},
      {"invalid parameter `nfold`: more folds than rows", [] { Fold::k_fold(3, 4, 0); }},
      {"invalid parameter `n_splits`: must be >= 1", [] { Fold::forward_chaining(10, 0, 0); }},
      {"invalid parameter `n_splits`: 10 rows do not fill 10 + 1 blocks",
       [] { Fold::forward_chaining(10, 10, 0); }},
      {"invalid parameter `gap`: a gap of 4 rows leaves the first fold no training rows",
       [] { Fold::forward_chaining(10, 3, 4); }},
      {"invalid parameter `purged folds`: need one decision time and one label end per row, got 0 and 0",
       [] { Fold::purged_forward({}, {}, 0.5, 1, 0); }},
      {"invalid parameter `purged folds`: need one decision time and one label end per row, got 10 and 9",
       [&] { Fold::purged_forward(ten, std::span(ten_end).first(9), 0.5, 1, 0); }},
      {"invalid parameter `purged folds`: need a validation fraction in (0, 1) and at least one block, got NaN and "
       "1",
       [&] { Fold::purged_forward(ten, ten_end, std::nan(""), 1, 0); }},
      {"invalid parameter `purged folds`: need a validation fraction in (0, 1) and at least one block, got 0.5 and "
       "0",
       [&] { Fold::purged_forward(ten, ten_end, 0.5, 0, 0); }},
      {"invalid parameter `purged folds`: need a validation fraction in (0, 1) and at least one block, got 1 and 2",
       [&] { Fold::purged_forward(ten, ten_end, 1.0, 2, 0); }},
      {"invalid parameter `purged folds`: row 3's label ends before its decision",
       [&] {
         std::vector<std::int64_t> end = ten_end;
         end[3] = 2;
         end[5] = 0;
         Fold::purged_forward(ten, end, 0.5, 1, 0);
       }},
      {"invalid parameter `purged folds`: no test start leaves 9 purged training rows and 2 test decision times",
       [&] { Fold::purged_forward(ten, ten_end, 0.5, 2, 9); }},
      {"invalid parameter `purged folds`: 2 test blocks need 2 distinct decision times; the tail has 1",
       [&] { Fold::purged_forward(ten, ten_end, 0.001, 2, 0); }},
      {"invalid parameter `purged folds`: test block 0 leaves no training or test rows",
       [&] {
         std::vector<std::int64_t> late(10, 100);
         Fold::purged_forward(ten, late, 0.5, 1, 0);
       }},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.call), c.expected);
}

TEST(Folds, ListsBeyondMemoryFailAsAllocationFailures) {
  // Each fold lists every row across its train and test lists, so 10^6 folds over 10^6 rows need
  // about 10^12 indices.
  EXPECT_THROW(Fold::k_fold(1'000'000, 1'000'000, 0), std::bad_alloc);
  EXPECT_THROW(Fold::k_fold(std::uint64_t{1} << 62, 4, 0), std::bad_alloc);
  EXPECT_THROW(Fold::forward_chaining(std::uint64_t{1} << 40, (std::uint64_t{1} << 40) - 1, 0), std::bad_alloc);
  EXPECT_THROW(Fold::forward_chaining(std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1, 0), std::bad_alloc);
  // Each names the lists: their fold and row counts, the largest ones
  // included, whose index count does not fit 64 bits.
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  // MAX folds times MAX rows overflows 64 bits, yet the message still gives both counts.
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::int64_t> times = [] {
    std::vector<std::int64_t> t(1'000'000);
    std::iota(t.begin(), t.end(), std::int64_t{0});
    return t;
  }();
  const std::vector<Case> cases = {
      {[] { Fold::k_fold(1'000'000, 1'000'000, 0); },
       "cannot allocate the row lists of 1000000 folds over 1000000 rows"},
      {[] { Fold::k_fold(MAX, MAX, 0); },
       "cannot allocate the row lists of 18446744073709551615 folds over 18446744073709551615 rows"},
      {[] { Fold::forward_chaining(MAX, MAX - 1, 0); },
       "cannot allocate the row lists of 18446744073709551614 folds over 18446744073709551615 rows"},
      {[&] { Fold::purged_forward(times, times, 0.5, 500'000, 0); },
       "cannot allocate the row lists of 500000 folds over 1000000 rows"},
  };
  for (const Case& c : cases) EXPECT_EQ(testing::allocation_failure_of(c.call), c.text);
}

}  // namespace
}  // namespace velmarind::training::cv

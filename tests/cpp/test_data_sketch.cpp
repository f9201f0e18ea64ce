#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "data/float_order.h"
#include "data/sketch.h"

namespace velmarind::data {
namespace {

std::vector<float> cuts_of(WQSketch& s) {
  std::vector<float> out;
  s.cut_values(out);
  return out;
}

std::vector<float> push_all(const std::vector<float>& values, std::size_t max_bin, bool unit = true) {
  WQSketch s(values.size(), max_bin, unit);
  for (float v : values) s.push(v, 1.0f);
  return cuts_of(s);
}

TEST(DataSketchTest, LevelCapacity) {
  struct Case {
    std::uint64_t n;
    std::size_t max_bin, limit;
  };
  const Case cases[] = {
      {0, 256, 1},
      {1, 256, 1},
      {256, 256, 256},
      {1'000, 256, 513},
      {10'000, 256, 1'537},
      {1'000'000, 256, 4'097},
      {10'000'000, 256, 5'633},
      {105, 4, 25},
      {~std::uint64_t{0}, 256, 25'601},
  };
  for (const auto& c : cases) EXPECT_EQ(sketch_limit(c.n, c.max_bin), c.limit) << c.n;
}

TEST(DataSketchTest, SmallColumns) {
  struct Case {
    std::vector<float> values;
    std::size_t max_bin;
    std::vector<float> cuts;
  };
  const Case cases[] = {
      // Every distinct value but the smallest, then the final cut.
      {{1, 2, 3}, 256, {2, 3, 3.0f + (3.0f + 1e-5f)}},
      {{3, 1, 2, 1, 3}, 256, {2, 3, 3.0f + (3.0f + 1e-5f)}},
      // Nothing pushed; one distinct value.
      {{}, 256, {1e-5f}},
      {{0, 0, 0}, 256, {1e-5f}},
      {{7}, 256, {7.0f + (7.0f + 1e-5f)}},
      {{-2, -2}, 256, {-2.0f + (2.0f + 1e-5f)}},
  };
  for (const auto& c : cases) EXPECT_EQ(push_all(c.values, c.max_bin), c.cuts);

  // Heavy ties: the rank queries that land on the tied value take the next
  // larger value instead, so the cuts stay strictly increasing.
  std::vector<float> ties(100, 0.0f);
  for (float v : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}) ties.push_back(v);
  EXPECT_EQ(push_all(ties, 4), (std::vector<float>{1, 2, 3, 5.0f + (5.0f + 1e-5f)}));
}

TEST(DataSketchTest, NegativeZeroJoinsPositiveZero) {
  // -0 and +0 form one run whose value is the first of the run in total
  // order (-0); the run is a cut, so its sign bit shows.
  std::vector<float> cuts = push_all({-1.0f, -0.0f, 5.0f, 0.0f}, 256);
  ASSERT_EQ(cuts.size(), 3u);
  EXPECT_EQ(cuts[0], 0.0f);
  EXPECT_TRUE(std::signbit(cuts[0]));
  EXPECT_EQ(cuts[1], 5.0f);
  EXPECT_EQ(cuts[2], 5.0f + (5.0f + 1e-5f));
}

TEST(DataSketchTest, ZeroWeights) {
  // push ignores zero weights and does not count them.
  WQSketch s(4, 256, false);
  s.push(1, 0.0f);
  s.push(2, 1.0f);
  s.push(3, -0.0f);
  EXPECT_EQ(s.n_items(), 1u);
  EXPECT_EQ(cuts_of(s), (std::vector<float>{2.0f + (2.0f + 1e-5f)}));

  // A sorted run keeps zero-weight values, but the final prune, sized from
  // the two weighted cells, keeps only the first and last entries.
  std::vector<WeightedValue> run;
  for (float v : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}) {
    const float w = (v == 2.0f || v == 4.0f) ? 1.0f : 0.0f;
    run.push_back({v, w});
    run.push_back({v, 0.0f});
  }
  WQSketch t(run.size(), 256, false);
  t.push_sorted(run);
  EXPECT_EQ(t.n_items(), 2u);
  ASSERT_EQ(t.levels().size(), 1u);
  EXPECT_EQ(t.levels()[0].size(), 5u);
  EXPECT_EQ(cuts_of(t), (std::vector<float>{5, 5.0f + (5.0f + 1e-5f)}));
}

TEST(DataSketchTest, SortedRunSummaries) {
  // Few distinct values: one entry each, ranks summed in f64.
  WQSketch a(4, 256, false);
  const std::vector<WeightedValue> few{{1, 0.5f}, {1, 0.25f}, {2, 2}, {3, 1}};
  a.push_sorted(few);
  EXPECT_EQ(a.levels()[0], (Summary{{0, 0.75f, 0.75f, 1}, {0.75f, 2.75f, 2, 2}, {2.75f, 3.75f, 1, 3}}));

  // One pair.
  WQSketch b(1, 256, false);
  const std::vector<WeightedValue> one{{4, 3}};
  b.push_sorted(one);
  EXPECT_EQ(b.levels()[0], (Summary{{0, 3, 3, 4}}));

  // More distinct values than max_bin: the goal-driven pass. With max_bin
  // 2 and weights 1: the first value opens the summary, the next goal is
  // T * 1 / 2 = 2.5, then the goal passes 2T.
  WQSketch c(5, 2, false);
  const std::vector<WeightedValue> five{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}};
  c.push_sorted(five);
  EXPECT_EQ(c.levels()[0], (Summary{{0, 1, 1, 1}, {2, 3, 1, 3}, {4, 5, 1, 5}}));

  // An empty run leaves the sketch empty.
  WQSketch d(0, 256, false);
  d.push_sorted({});
  EXPECT_TRUE(d.levels().empty());
}

TEST(DataSketchTest, PruneAndCombine) {
  Summary s{{0, 1, 1, 1}, {1, 2, 1, 2}, {2, 3, 1, 3}, {3, 4, 1, 4}, {4, 5, 1, 5}};
  Summary p = s;
  set_prune(p, 0);
  EXPECT_TRUE(p.empty());
  p = s;
  set_prune(p, 1);
  EXPECT_EQ(p, Summary{s[0]});
  p = s;
  set_prune(p, 5);
  EXPECT_EQ(p, s);
  p = s;
  set_prune(p, 2);
  EXPECT_EQ(p, (Summary{s[0], s[4]}));
  p = s;
  set_prune(p, 3);
  EXPECT_EQ(p, (Summary{s[0], s[2], s[4]}));

  Summary scratch;
  Summary a;
  set_combine(a, s, scratch);
  EXPECT_EQ(a, s);
  set_combine(a, {}, scratch);
  EXPECT_EQ(a, s);

  // Equal values merge into one entry with summed bounds; the others take
  // the other side's bounds around them.
  Summary x{{0, 1, 1, 1}, {1, 3, 2, 3}};
  const Summary y{{0, 2, 2, 2}, {2, 3, 1, 3}};
  set_combine(x, y, scratch);
  EXPECT_EQ(x, (Summary{{0, 1, 1, 1}, {1, 3, 2, 2}, {3, 6, 3, 3}}));
}

TEST(DataSketchTest, SortValues) {
  // Every size class sorts into the IEEE total order.
  for (std::size_t n : {0u, 1u, 2u, 20u, 21u, 2047u, 2048u, 5000u}) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t bits = static_cast<std::uint32_t>(i * 2654435761u);
      v[i] = (i % 5 == 0) ? -0.0f : std::bit_cast<float>(bits);
    }
    std::vector<float> expected = v;
    std::stable_sort(expected.begin(), expected.end(), total_less);
    SortBuffers scratch;
    sort_values(v, scratch);
    ASSERT_EQ(v.size(), expected.size());
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(v[i]), std::bit_cast<std::uint32_t>(expected[i])) << n << " " << i;
    }
  }
}

TEST(DataSketchTest, LongColumnCutsAreQuantiles) {
  // 200000 unit-weight values (each of 50000 values four times, shuffled):
  // the counted radix path and the comparison-sort path agree bit for bit,
  // and every cut lies within the sketch's rank error of its quantile.
  const std::size_t n = 200'000, max_bin = 256;
  std::vector<float> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>((i * 7919) % 50'000) * 0.5f - 3000.0f;
  const std::vector<float> unit = push_all(values, max_bin, true);
  const std::vector<float> compared = push_all(values, max_bin, false);
  EXPECT_EQ(unit, compared);
  ASSERT_EQ(unit.size(), max_bin);
  EXPECT_TRUE(std::is_sorted(unit.begin(), unit.end()));
  EXPECT_TRUE(std::adjacent_find(unit.begin(), unit.end()) == unit.end());
  std::vector<float> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_GT(unit.back(), sorted.back());
  for (std::size_t i = 0; i + 1 < unit.size(); ++i) {
    const auto rank = static_cast<double>(std::lower_bound(sorted.begin(), sorted.end(), unit[i]) - sorted.begin());
    const double target = static_cast<double>(n) * static_cast<double>(i + 1) / static_cast<double>(max_bin);
    EXPECT_NEAR(rank, target, static_cast<double>(n) / static_cast<double>(max_bin)) << i;
  }
}

}  // namespace
}  // namespace velmarind::data

// FAST pair detection: hand-computed gains (XOR, zero hessians, single-bin
// features, rows missing a feature), the order of equal gains, categories
// ordered by gradient ratio, their grouping above max_bin against a naive
// scorer of the grouped table, numeric axes grouped above 1024 bins (group
// boundaries, bounded tables), the index paths, and pool-size independence.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "data/ghist.h"
#include "data/quantile.h"
#include "rng/rng.h"
#include "test_allocation_watch.h"
#include "test_model_support.h"
#include "training/ebm/fast.h"

namespace velmarind::training::fast {
namespace {

using data::GradPair;
using model::testing::QNAN;
using Pairs = std::vector<std::vector<std::uint32_t>>;

data::GHistIndex index_of(const std::vector<float>& values, std::size_t rows, std::size_t cols,
                          std::vector<std::uint8_t> types = {}, std::size_t max_bin = 256) {
  data::DMatrix m = data::DMatrix::from_dense_vec(values, rows, cols);
  if (!types.empty()) m = std::move(m).with_feature_types(types);
  return data::GHistIndex::from_dmatrix(m, data::HistCuts::from_dmatrix(m, max_bin));
}

std::vector<GradPair> pairs_of(const std::vector<float>& g, const std::vector<float>& h) {
  std::vector<GradPair> out;
  for (std::size_t i = 0; i < g.size(); ++i) out.push_back({g[i], h[i]});
  return out;
}

// XOR on two binary features, and the same rows with copies of them.
const std::vector<float> XOR_G{1, -1, -1, 1};

TEST(FastPairs, HandComputedGains) {
  const struct {
    const char* name;
    std::vector<float> values;  // rows x 2
    std::vector<float> g, h;
    double lambda;
    double gain;
  } cases[] = {
      // Four single-row quadrants of 1/(1 + 1) each; the parent sum is 0.
      {"xor", {0, 0, 0, 1, 1, 0, 1, 1}, XOR_G, {1, 1, 1, 1}, 1.0, 2.0},
      // A quadrant whose hessian is 0 with lambda 0 adds nothing.
      {"zero hessian quadrant", {0, 0, 0, 1, 1, 0, 1, 1}, XOR_G, {0, 1, 1, 1}, 0.0, 3.0},
      {"all hessians zero", {0, 0, 0, 1, 1, 0, 1, 1}, XOR_G, {0, 0, 0, 0}, 0.0, 0.0},
      // Rows missing either feature take no part, however large.
      {"missing rows",
       {0, 0, 0, 1, 1, 0, 1, 1, QNAN, 0, 1, QNAN},
       {1, -1, -1, 1, 1e6f, -1e6f},
       {1, 1, 1, 1, 1, 1},
       1.0,
       2.0},
      // A constant feature has one bin: no cut.
      {"single bin", {0, 5, 0, 5, 1, 5, 1, 5}, XOR_G, {1, 1, 1, 1}, 1.0, 0.0},
      // Parent 1^2 / (4 + 1); cut quadrants 1/2, 0, 0 (g = 0), 0.
      {"parent", {0, 0, 0, 1, 1, 0, 1, 1}, {1, 0, 0, 0}, {1, 1, 1, 1}, 1.0, 0.5 - 0.2},
  };
  for (const auto& c : cases) {
    const std::size_t rows = c.values.size() / 2;
    const data::GHistIndex ix = index_of(c.values, rows, 2);
    const std::vector<double> gains = pair_gains(ix, pairs_of(c.g, c.h), c.lambda, 256);
    ASSERT_EQ(gains.size(), 1u) << c.name;
    EXPECT_EQ(gains[0], c.gain) << c.name;
  }
}

TEST(FastPairs, OrderOfPairs) {
  // Columns: xor-a, constant, xor-b, constant, copy of xor-a.
  const std::vector<float> rows{0, 7, 0, 7, 0,  //
                                0, 7, 1, 7, 0,  //
                                1, 7, 0, 7, 1,  //
                                1, 7, 1, 7, 1};
  data::DMatrix m = data::DMatrix::from_dense_vec(rows, 4, 5);
  config::TrainingParams params;
  Prepared approx{Prepared::Approx{}};
  const auto grads = pairs_of(XOR_G, {1, 1, 1, 1});
  // (0, 2) and (2, 4) score 2; every other pair 0, in pair order.
  const Pairs all{{0, 2}, {2, 4}, {0, 1}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 3}, {3, 4}};
  EXPECT_EQ(fast_pairs(params, m, approx, grads, 10), all);
  EXPECT_EQ(fast_pairs(params, m, approx, grads, 3), (Pairs{{0, 2}, {2, 4}, {0, 1}}));
  EXPECT_EQ(fast_pairs(params, m, approx, grads, 0), Pairs{});
  const data::DMatrix one = data::DMatrix::from_dense_vec({0, 1, 0, 1}, 4, 1);
  EXPECT_EQ(fast_pairs(params, one, approx, grads, 3), Pairs{});

  // The run's binned index gives the same pairs, also when its feature
  // columns are derived from the row-major ids.
  Prepared::Hist hist;
  hist.index = data::GHistIndex::from_dmatrix(m, data::HistCuts::from_dmatrix(m, 256));
  Prepared prepared{std::move(hist)};
  EXPECT_EQ(fast_pairs(params, m, prepared, grads, 10), all);
  data::GHistIndex rowwise = prepared.hist()->index;
  rowwise.columns = data::ColumnStore{};
  EXPECT_EQ(pair_gains(rowwise, grads, 1.0, 256), pair_gains(prepared.hist()->index, grads, 1.0, 256));
}

TEST(FastPairs, OrderCategories) {
  const std::uint32_t M = MISSING_BIN;
  const struct {
    const char* name;
    std::vector<std::uint32_t> column;
    std::vector<float> g, h;
    double c;
    std::vector<std::uint32_t> ranks;
  } cases[] = {
      // Ratios 2/3, -4/3, 0: bin 1 first, then 2, then 0.
      {"by ratio", {0, 1, 2, 0, 1, 2}, {1, -2, 0, 1, -2, 0}, {1, 1, 1, 1, 1, 1}, 1.0, {2, 0, 1, 2, 0, 1}},
      {"ties by bin", {2, 0, 1, M}, {1, 1, 1, 9}, {1, 1, 1, 1}, 1.0, {2, 0, 1, M}},
      // No positive denominator: key 0, between the negative and the
      // positive ratio.
      {"zero denominator", {0, 1, 2}, {5, 1, -1}, {0, 1, 1}, 0.0, {1, 2, 0}},
      // Rows past the gradients are renumbered but not summed.
      {"short gradients", {1, 0, 0}, {-1, 1}, {1, 1}, 1.0, {0, 2, 2}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> col = c.column;
    order_categories(col, 3, pairs_of(c.g, c.h), c.c);
    EXPECT_EQ(col, c.ranks) << c.name;
  }
}

TEST(FastPairs, AxisLimits) {
  const struct {
    bool categorical;
    std::size_t max_bin;
    std::size_t limit;
  } cases[] = {
      {false, 256, 1024}, {false, 8000, 1024}, {false, 0, 1024},
      {true, 256, 256},   {true, 8000, 1024},  {true, 0, 1024},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(axis_limit(c.categorical, c.max_bin), c.limit) << c.categorical << " " << c.max_bin;
  }
}

TEST(FastPairs, GroupBoundaries) {
  const std::uint32_t M = MISSING_BIN;
  const struct {
    std::size_t n, limit;
    std::vector<std::uint32_t> bins, groups;
    std::size_t count;
  } cases[] = {
      {10, 4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, M}, {0, 0, 0, 1, 1, 2, 2, 2, 3, 3, M}, 4},
      {3, 3, {0, 1, 2, M}, {0, 1, 2, M}, 3},
      // At the limit nothing moves; one bin above it, only the first group
      // holds two bins.
      {1024, 1024, {0, 1, 2, 1022, 1023, M}, {0, 1, 2, 1022, 1023, M}, 1024},
      {1025, 1024, {0, 1, 2, 3, 1023, 1024, M}, {0, 0, 1, 2, 1022, 1023, M}, 1024},
      {2048, 1024, {0, 1, 2, 3, 2046, 2047}, {0, 0, 1, 1, 1023, 1023}, 1024},
      {8000, 1024, {0, 7, 8, 3999, 4000, 7992, 7999}, {0, 0, 1, 511, 512, 1022, 1023}, 1024},
      // A limit of 0 groups nothing.
      {10, 0, {0, 9, M}, {0, 9, M}, 10},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> col = c.bins;
    EXPECT_EQ(group_bins(col, c.n, c.limit), c.count) << c.n << " bins, limit " << c.limit;
    EXPECT_EQ(col, c.groups) << c.n << " bins, limit " << c.limit;
  }
  // Groups are contiguous runs of bins, none empty.
  for (std::size_t n : {1025, 1500, 4097, 8000, 32768}) {
    std::vector<std::uint32_t> col(n);
    for (std::size_t x = 0; x < n; ++x) col[x] = static_cast<std::uint32_t>(x);
    ASSERT_EQ(group_bins(col, n, PAIR_AXIS_BINS), PAIR_AXIS_BINS);
    EXPECT_EQ(col.front(), 0u);
    EXPECT_EQ(col.back(), PAIR_AXIS_BINS - 1) << n;
    for (std::size_t x = 1; x < n; ++x) ASSERT_LE(col[x] - col[x - 1], 1u) << n << " bins, bin " << x;
  }
}

// A numeric feature, a categorical one of `categories` codes and a second
// categorical one of 5 codes, with missing cells.
struct Fixture {
  std::vector<float> values;
  std::vector<GradPair> grads;
  std::size_t rows;
};

Fixture categorical_fixture(std::uint64_t seed, std::size_t rows, std::uint32_t categories) {
  rng::Rng r(seed);
  Fixture f{{}, {}, rows};
  for (std::size_t i = 0; i < rows; ++i) {
    const float a = static_cast<float>(r.below(16));
    const float b = static_cast<float>(r.below(categories));
    const float c = static_cast<float>(r.below(5));
    f.values.push_back(r.below(10) == 0 ? QNAN : a);
    f.values.push_back(r.below(10) == 0 ? QNAN : b);
    f.values.push_back(c);
    const float signal = std::sin(b * 0.7f) * (a < 8.0f ? 1.0f : -1.0f) + (c == 2.0f ? 0.5f : 0.0f);
    f.grads.push_back({signal + r.next_f32() - 0.5f, 0.25f + r.next_f32()});
  }
  return f;
}

// The gain of the best 2 x 2 partition of the pair's scoring table, summed
// quadrant by quadrant from the rows.
double naive_gain(const std::vector<std::uint32_t>& a, std::size_t na, const std::vector<std::uint32_t>& b,
                  std::size_t nb, const std::vector<GradPair>& grads, double c) {
  const auto q = [c](double g, double h) { return c + h > 0.0 ? g * g / (c + h) : 0.0; };
  double G = 0.0, H = 0.0;
  for (std::size_t r = 0; r < grads.size(); ++r) {
    if (a[r] >= na || b[r] >= nb) continue;
    G += grads[r].grad;
    H += grads[r].hess;
  }
  const double parent = q(G, H);
  double best = parent;
  for (std::size_t x = 1; x < na; ++x) {
    for (std::size_t y = 1; y < nb; ++y) {
      double g[4] = {0, 0, 0, 0}, h[4] = {0, 0, 0, 0};
      for (std::size_t r = 0; r < grads.size(); ++r) {
        if (a[r] >= na || b[r] >= nb) continue;
        const int k = (a[r] >= x ? 2 : 0) + (b[r] >= y ? 1 : 0);
        g[k] += grads[r].grad;
        h[k] += grads[r].hess;
      }
      best = std::max(best, q(g[0], h[0]) + q(g[1], h[1]) + q(g[2], h[2]) + q(g[3], h[3]));
    }
  }
  return best - parent;
}

TEST(FastPairs, GroupingAboveMaxBinMatchesNaiveScorer) {
  const std::vector<std::uint8_t> types{0, 1, 1};
  for (std::uint32_t categories : {12u, 40u}) {
    const Fixture f = categorical_fixture(categories, 400, categories);
    const data::GHistIndex ix = index_of(f.values, f.rows, 3, types, 8);
    for (std::size_t max_bin : {std::size_t{8}, std::size_t{64}}) {
      std::vector<std::vector<std::uint32_t>> cols = *ix.feature_columns();
      std::vector<std::size_t> bins(3);
      for (std::size_t k = 0; k < 3; ++k) {
        bins[k] = ix.cuts.cut_ptrs[k + 1] - ix.cuts.cut_ptrs[k];
        if (types[k] == 1) {
          order_categories(cols[k], bins[k], f.grads, 1.0);
          bins[k] = group_bins(cols[k], bins[k], axis_limit(true, max_bin));
          EXPECT_LE(bins[k], std::max<std::size_t>(max_bin, 5));
        }
      }
      const std::vector<double> gains = pair_gains(ix, f.grads, 1.0, max_bin);
      const std::size_t pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
      for (std::size_t p = 0; p < 3; ++p) {
        const std::size_t a = pairs[p][0], b = pairs[p][1];
        const double want = naive_gain(cols[a], bins[a], cols[b], bins[b], f.grads, 1.0);
        EXPECT_NEAR(gains[p], want, 1e-9 * std::max(1.0, std::abs(want)))
            << categories << " categories, max_bin " << max_bin << ", pair " << p;
      }
    }
  }
}

TEST(FastPairs, GroupingKeepsGainsAtOrBelowMaxBin) {
  // Every feature has at most max_bin bins: grouping changes no bit.
  const std::vector<std::uint8_t> types{0, 1, 1};
  const Fixture f = categorical_fixture(3, 500, 12);
  const data::GHistIndex ix = index_of(f.values, f.rows, 3, types, 16);
  const std::vector<double> at_limit = pair_gains(ix, f.grads, 1.0, 16);
  const std::vector<double> unlimited = pair_gains(ix, f.grads, 1.0, std::numeric_limits<std::uint32_t>::max());
  ASSERT_EQ(at_limit.size(), unlimited.size());
  for (std::size_t p = 0; p < at_limit.size(); ++p) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(at_limit[p]), std::bit_cast<std::uint64_t>(unlimited[p])) << p;
  }
  // Grouping below the category count changes the pairs with feature 1.
  const std::vector<double> grouped = pair_gains(ix, f.grads, 1.0, 4);
  EXPECT_NE(grouped[0], at_limit[0]);
  EXPECT_EQ(grouped[1], at_limit[1]);
}

TEST(FastPairs, PairTablesOfManyCategoriesStayWithinMaxBin) {
  // Two features of 100,000 categories: ungrouped, one pair table would
  // hold 100,001^2 cells (160 GB); grouped into 256 bins, 257^2.
  const std::size_t rows = 100000;
  std::vector<float> values(rows * 2);
  std::vector<GradPair> grads(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    values[r * 2] = static_cast<float>(r);
    values[r * 2 + 1] = static_cast<float>((r * 7919) % rows);
    grads[r] = {static_cast<float>(r % 13) - 6.0f, 1.0f};
  }
  const data::GHistIndex ix = index_of(values, rows, 2, {1, 1}, 256);
  ASSERT_EQ(ix.cuts.cut_ptrs[1], rows);
  const auto [gains, watched] = model::testing::in_pool(1, [&] {
    velmarind::testing::allocations::start();
    std::vector<double> g = pair_gains(ix, grads, 1.0, 256);
    return std::pair(g, velmarind::testing::allocations::stop());
  });
  ASSERT_EQ(gains.size(), 1u);
  EXPECT_TRUE(std::isfinite(gains[0]));
  EXPECT_GT(gains[0], 0.0);
  if (velmarind::testing::allocations::measured()) {
    EXPECT_LT(watched.largest, std::size_t{4} << 20);
  }
}

// Two numeric features of `distinct` integer values each (every value
// present in the first `distinct` rows), passed through `map`, and a third
// of 16, with missing cells.
template <class Map>
Fixture numeric_fixture(std::size_t rows, std::uint32_t distinct, Map map) {
  rng::Rng r(11);
  Fixture f{{}, {}, rows};
  for (std::size_t i = 0; i < rows; ++i) {
    const auto a = static_cast<std::uint32_t>((i * 7919) % distinct);
    const auto b = static_cast<std::uint32_t>((i * 104729) % distinct);
    const float c = static_cast<float>(r.below(16));
    f.values.push_back(i >= distinct && r.below(20) == 0 ? QNAN : static_cast<float>(map(a)));
    f.values.push_back(static_cast<float>(map(b)));
    f.values.push_back(r.below(20) == 0 ? QNAN : c);
    const float signal = (a < distinct / 3 ? 1.0f : -1.0f) * (b % 2 == 0 ? 1.0f : -0.5f) + 0.1f * c;
    f.grads.push_back({signal + r.next_f32() - 0.5f, 0.25f + r.next_f32()});
  }
  return f;
}

TEST(FastPairs, NumericGroupingEqualsBinningTheGroupedValues) {
  // Above 1024 bins a numeric axis scores as if its values had been binned
  // into the groups: same cells, same sums, same bits.
  const std::size_t rows = 4000;
  const std::uint32_t distinct = 1500;
  const Fixture raw = numeric_fixture(rows, distinct, [](std::uint32_t a) { return a; });
  const Fixture grouped = numeric_fixture(
      rows, distinct, [&](std::uint32_t a) { return static_cast<std::uint64_t>(a) * PAIR_AXIS_BINS / distinct; });
  const data::GHistIndex ix = index_of(raw.values, rows, 3, {}, 2048);
  const data::GHistIndex gx = index_of(grouped.values, rows, 3, {}, 2048);
  ASSERT_EQ(ix.cuts.cut_ptrs[1], distinct);
  ASSERT_EQ(gx.cuts.cut_ptrs[1], PAIR_AXIS_BINS);
  ASSERT_EQ(gx.cuts.cut_ptrs[2], 2 * PAIR_AXIS_BINS);
  const PairAxes axes = pair_axes(ix, raw.grads, 1.0, 2048);
  EXPECT_EQ(axes.bins, (std::vector<std::size_t>{PAIR_AXIS_BINS, PAIR_AXIS_BINS, 16}));
  const std::vector<double> want = pair_gains(gx, grouped.grads, 1.0, 2048);
  const std::vector<double> got = pair_gains(ix, raw.grads, 1.0, 2048);
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t p = 0; p < got.size(); ++p) {
    EXPECT_GT(got[p], 0.0) << p;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[p]), std::bit_cast<std::uint64_t>(want[p])) << p;
  }
  // At 1024 bins or fewer an axis is not grouped.
  const PairAxes small = pair_axes(gx, grouped.grads, 1.0, 2048);
  EXPECT_EQ(small.columns, *gx.feature_columns());
}

TEST(FastPairs, PairTablesAtLargeMaxBinStayBounded) {
  // Two numeric features of 8,000 distinct values at max_bin 8000: one
  // pair table of their bins would hold 8,001^2 cells (1 GB); grouped,
  // 1,025^2.
  const std::size_t rows = 16000;
  const Fixture f = numeric_fixture(rows, 8000, [](std::uint32_t a) { return a; });
  const data::GHistIndex ix = index_of(f.values, rows, 3, {}, 8000);
  ASSERT_EQ(ix.cuts.cut_ptrs[1], 8000u);
  ASSERT_EQ(ix.cuts.cut_ptrs[2] - ix.cuts.cut_ptrs[1], 8000u);
  const PairAxes axes = pair_axes(ix, f.grads, 1.0, 8000);
  std::size_t largest = 0;
  for (std::size_t a = 0; a < axes.bins.size(); ++a) {
    EXPECT_LE(axes.bins[a], PAIR_AXIS_BINS) << a;
    for (std::size_t b = a + 1; b < axes.bins.size(); ++b) {
      largest = std::max(largest, table_cells(axes.bins[a], axes.bins[b]));
    }
  }
  EXPECT_EQ(largest, std::size_t{1025} * 1025);
  const auto [gains, watched] = model::testing::in_pool(1, [&] {
    testing::allocations::start();
    std::vector<double> g = pair_gains(ix, f.grads, 1.0, 8000);
    return std::pair(g, testing::allocations::stop());
  });
  ASSERT_EQ(gains.size(), 3u);
  for (double g : gains) EXPECT_TRUE(std::isfinite(g));
  if (testing::allocations::measured()) {
    EXPECT_LT(watched.largest, std::size_t{16} << 20);
  }
}

TEST(FastPairs, GainsDoNotDependOnThePool) {
  rng::Rng r(5);
  const std::size_t rows = 3000, cols = 9;
  std::vector<float> values = model::testing::random_values(17, rows, cols, 0.1);
  std::vector<GradPair> grads(rows);
  for (GradPair& g : grads) g = {r.next_f32() * 2.0f - 1.0f, 0.5f + r.next_f32()};
  std::vector<std::uint8_t> types(cols, 0);
  types[3] = types[7] = 1;
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t k : {3, 7}) {
      float& v = values[i * cols + k];
      if (!std::isnan(v)) v = std::abs(std::trunc(v));
    }
  }
  const data::GHistIndex ix = index_of(values, rows, cols, types, 32);
  const auto one = model::testing::in_pool(1, [&] { return pair_gains(ix, grads, 1.0, 4); });
  ASSERT_EQ(one.size(), cols * (cols - 1) / 2);
  for (std::size_t threads : {2, 4}) {
    const auto many = model::testing::in_pool(threads, [&] { return pair_gains(ix, grads, 1.0, 4); });
    ASSERT_EQ(many.size(), one.size());
    for (std::size_t p = 0; p < one.size(); ++p) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(many[p]), std::bit_cast<std::uint64_t>(one[p])) << threads;
    }
  }
}

}  // namespace
}  // namespace velmarind::training::fast

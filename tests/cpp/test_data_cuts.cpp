/*
 * Checks how HistCuts::from_dmatrix and from_dmatrix_hessians turn each DMatrix column into cuts,
 * and how bin_of maps a value back to a bin. Feature f owns cut_values[cut_ptrs[f] ..
 * cut_ptrs[f+1]), and bin_of returns a global bin index counted from that offset. Numeric columns
 * get rising bounds that end one top cut above the maximum; categorical columns keep every
 * distinct category. The tests also cover row weights, hessian weights in both modes, CSR against
 * dense input, and whether the thread pool changes the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "data/quantile.h"
#include "parallel/thread_pool.h"

namespace velmarind::data {
namespace {

constexpr float QNAN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();
// The top cut these tests expect for a numeric column whose largest value is 3, built the way the
// expectations below are written.
const float TOP3 = 3.0f + (3.0f + 1e-5f);

// NaN marks a missing cell, so each QNAN in a test's values is left out of the sketch.
DMatrix dense(std::vector<float> v, std::size_t rows, std::size_t cols) {
  return DMatrix::from_dense_with_missing(v, rows, cols, QNAN);
}

TEST(DataCutsTest, SmallColumns) {
  // Columns: numeric 1, 2, 3; all missing (numeric); categories 3, 1, 3, 7
  // plus a missing cell; all missing (categorical).
  const std::vector<float> values{
      1, QNAN, 3,    QNAN,  //
      2, QNAN, 1,    QNAN,  //
      3, QNAN, 3,    QNAN,  //
      1, QNAN, 7,    QNAN,  //
      2, QNAN, QNAN, QNAN,
  };
  const std::vector<std::uint8_t> types{0, 0, 1, 1};
  DMatrix m = dense(values, 5, 4).with_feature_types(types);
  HistCuts cuts = HistCuts::from_dmatrix(m, 256);
  // Column 0 gets 3 cuts, the all-missing numeric column gets 1 cut (1e-5), categories 1, 3 and 7
  // get 3 cuts, and the all-missing categorical column gets 1 cut (0).
  EXPECT_EQ(cuts.cut_ptrs, (std::vector<std::uint32_t>{0, 3, 4, 7, 8}));
  EXPECT_EQ(cuts.cut_values, (std::vector<float>{2, 3, TOP3, 1e-5f, 1, 3, 7, 0}));
  EXPECT_EQ(cuts.feature_types, types);

  struct Bin {
    std::size_t feature;
    float value;
    std::uint32_t bin;
  };
  // A numeric value lands in the first cut strictly above it, so 2 lands on cut 3 and gives bin 1.
  // Values past the top cut clamp to the last bin, and NaN or -inf land in bin 0. A category with
  // no cut, such as 5 or 8, falls to its feature's first bin.
  const Bin bins[] = {
      {0, 1, 0}, {0, 2, 1}, {0, 3, 2}, {0, 100, 2}, {0, -100, 0}, {0, QNAN, 0}, {0, -INF, 0}, {0, INF, 2},
      {1, 5, 3}, {2, 1, 4}, {2, 3, 5}, {2, 7, 6},   {2, 5, 4},    {2, 8, 4},    {3, 0, 7},    {3, 9, 7},
  };
  for (const auto& b : bins) EXPECT_EQ(cuts.bin_of(b.feature, b.value), b.bin) << b.feature << " " << b.value;
}

TEST(DataCutsTest, BinsAtAndAroundEachCut) {
  std::vector<float> values;
  // Ten distinct values from -1 to 1.25, each repeated four times, give nine cuts above the
  // minimum plus the top cut.
  for (int i = 0; i < 40; ++i) values.push_back(static_cast<float>(i % 10) * 0.25f - 1.0f);
  HistCuts cuts = HistCuts::from_dmatrix(dense(values, 40, 1), 256);
  const std::size_t n = cuts.cut_values.size();
  ASSERT_EQ(n, 10u);
  for (std::size_t k = 0; k < n; ++k) {
    const float c = cuts.cut_values[k];
    EXPECT_EQ(cuts.bin_of(0, std::nextafter(c, -INF)), k) << k;
    // A value equal to a cut already belongs to the next bin, because cuts are exclusive upper
    // bounds. The last bin absorbs everything above.
    EXPECT_EQ(cuts.bin_of(0, c), std::min(k + 1, n - 1)) << k;
    EXPECT_EQ(cuts.bin_of(0, std::nextafter(c, INF)), std::min(k + 1, n - 1)) << k;
  }
}

TEST(DataCutsTest, CategoriesAreNeverCappedByMaxBin) {
  std::vector<float> values;
  for (int i = 0; i < 12; ++i) values.push_back(static_cast<float>(11 - i));
  const std::vector<std::uint8_t> types{1};
  // max_bin is 4, but all 12 categories are kept.
  HistCuts cuts = HistCuts::from_dmatrix(dense(values, 12, 1).with_feature_types(types), 4);
  EXPECT_EQ(cuts.cut_values, (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(DataCutsTest, ZeroRowWeights) {
  // A row of weight 0 leaves the numeric sketch but keeps its category.
  const std::vector<float> values{1, 5, 2, 6, 3, 9};
  const std::vector<float> weights{1, 1, 0};
  const std::vector<std::uint8_t> types{0, 1};
  DMatrix m = dense(values, 3, 2).with_feature_types(types).with_weights(weights);
  HistCuts cuts = HistCuts::from_dmatrix(m, 256);
  // Row 3 has weight 0, so the numeric sketch sees only 1 and 2 and gives cuts {2, top above 2}.
  // Category 9 still appears.
  EXPECT_EQ(cuts.cut_values, (std::vector<float>{2, 2.0f + (2.0f + 1e-5f), 5, 6, 9}));
}

TEST(DataCutsTest, CsrMatchesDense) {
  // The same cells as CSR (missing cells left out) and as dense rows give
  // the same cuts.
  std::vector<float> values;
  std::vector<std::size_t> ptr{0};
  std::vector<std::uint32_t> idx;
  std::vector<float> val;
  for (std::size_t r = 0; r < 3000; ++r) {
    for (std::uint32_t c = 0; c < 3; ++c) {
      // Every seventh cell is missing. It is NaN in the dense input and absent from the CSR
      // arrays.
      const bool missing = (r * 3 + c) % 7 == 0;
      const float v = static_cast<float>((r * (c + 3) * 2654435761u) % 1000) / 8.0f;
      values.push_back(missing ? QNAN : v);
      if (!missing) {
        idx.push_back(c);
        val.push_back(v);
      }
    }
    ptr.push_back(idx.size());
  }
  HistCuts a = HistCuts::from_dmatrix(dense(values, 3000, 3), 64);
  HistCuts b = HistCuts::from_dmatrix(DMatrix::from_csr(ptr, idx, val, 3), 64);
  EXPECT_EQ(a, b);
  // Each of the 3 numeric columns has enough distinct values to reach the 64-cut cap.
  EXPECT_EQ(a.cut_ptrs.back(), 3u * 64u);
}

TEST(DataCutsTest, HessianWeights) {
  // Sorted mode keeps a zero-hessian cell in the summary: the value 4
  // becomes a cut (the final prune to the two weighted cells drops 2);
  // streaming mode ignores it.
  const std::vector<float> values{1, 4, 2};
  // Each pair is {grad, hess}, and only the hessian weights the cells.
  const std::vector<data::GradPair> hess{{0, 1}, {0, 0}, {0, 1}};
  DMatrix m = dense(values, 3, 1);
  HistCuts sorted = HistCuts::from_dmatrix_hessians(m, 256, hess, false);
  HistCuts streamed = HistCuts::from_dmatrix_hessians(m, 256, hess, true);
  EXPECT_EQ(sorted.cut_values, (std::vector<float>{4, 4.0f + (4.0f + 1e-5f)}));
  EXPECT_EQ(streamed.cut_values, (std::vector<float>{2, 2.0f + (2.0f + 1e-5f)}));
  // Row weights multiply the hessians: a zero row weight removes the row.
  const std::vector<float> weights{1, 1, 0};
  const std::vector<data::GradPair> ones{{0, 1}, {0, 1}, {0, 1}};
  HistCuts weighted = HistCuts::from_dmatrix_hessians(DMatrix(m).with_weights(weights), 256, ones, true);
  EXPECT_EQ(weighted.cut_values, (std::vector<float>{4, 4.0f + (4.0f + 1e-5f)}));
}

TEST(DataCutsTest, SameCutsOnAnyPool) {
  // 40000 x 4 cells go parallel on a pool of 4 threads; the cuts equal the
  // serial ones, with and without row weights and for hessian weights.
  const std::size_t rows = 40'000, cols = 4;
  std::vector<float> values(rows * cols);
  std::vector<float> weights(rows);
  std::vector<data::GradPair> hess(rows);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint64_t h = (i + 1) * 0x9e3779b97f4a7c15ULL;
    values[i] = (h >> 61) == 0 ? QNAN : static_cast<float>(h >> 44) / 1024.0f;
  }
  for (std::size_t r = 0; r < rows; ++r) {
    weights[r] = static_cast<float>(r % 5) * 0.5f;
    hess[r].hess = static_cast<float>(r % 3) * 0.25f;
  }
  const std::vector<std::uint8_t> types{0, 0, 0, 1};
  // Column 3 is categorical, so its non-missing values are floored to integer categories.
  for (std::size_t i = 3; i < values.size(); i += cols) {
    if (!std::isnan(values[i])) values[i] = std::floor(values[i] / 64.0f);
  }
  DMatrix plain = dense(values, rows, cols).with_feature_types(types);
  DMatrix weighted = DMatrix(plain).with_weights(weights);
  parallel::ThreadPool one(1), four(4);
  auto all = [&] {
    return std::vector<HistCuts>{HistCuts::from_dmatrix(plain, 256), HistCuts::from_dmatrix(weighted, 256),
                                 HistCuts::from_dmatrix_hessians(weighted, 256, hess, false),
                                 HistCuts::from_dmatrix_hessians(plain, 256, hess, true)};
  };
  // The same four builds run on 1 thread and on 4 threads and must match exactly. The inputs
  // include zero row weights and zero hessians.
  const auto serial = one.install(all);
  const auto parallel = four.install(all);
  EXPECT_EQ(serial, parallel);
  EXPECT_EQ(serial[0].cut_ptrs[1], 256u);
}

}  // namespace
}  // namespace velmarind::data

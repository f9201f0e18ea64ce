/*
 * Tests that GHistIndex turns each stored cell of a DMatrix into a global bin id using HistCuts.
 * Per-row offsets go in row_ptr, ids are kept at 16 or 32 bits depending on the bin count, and a
 * column store is built as Dense, Sparse or None. feature_columns turns that store into
 * per-feature local bins, with all-ones for a missing cell. counting_cuts builds fixed cuts, so
 * the expected ids can be worked out by hand; other tests check the block search, CSR order,
 * unseen categories, equal results on 1 and 4 threads, and the 32-bit row limit.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "data/ghist.h"
#include "error/error.h"
#include "parallel/thread_pool.h"

namespace velmarind::data {
namespace {

constexpr float QNAN = std::numeric_limits<float>::quiet_NaN();
using U16 = std::vector<std::uint16_t>;
using U32 = std::vector<std::uint32_t>;

DMatrix dense(std::vector<float> v, std::size_t rows, std::size_t cols) {
  return DMatrix::from_dense_with_missing(v, rows, cols, QNAN);
}

// Numeric cuts 1, 2, ..., n per feature, without a sketch.
HistCuts counting_cuts(std::vector<std::uint32_t> bins_per_feature) {
  HistCuts c;
  c.n_features = bins_per_feature.size();
  c.feature_types.assign(c.n_features, 0);
  // cut_ptrs holds each feature's running end; for {3, 3} it is {0, 3, 6}, so feature 1 owns
  // global bins 3..5.
  c.cut_ptrs.push_back(0);
  for (std::uint32_t n : bins_per_feature) {
    for (std::uint32_t k = 1; k <= n; ++k) c.cut_values.push_back(static_cast<float>(k));
    c.cut_ptrs.push_back(static_cast<std::uint32_t>(c.cut_values.size()));
  }
  return c;
}

TEST(DataGhistTest, DenseMatrixWithoutMissingCells) {
  DMatrix m = dense({1, 10, 2, 20, 3, 30}, 3, 2);
  // Cuts are sketched from the matrix itself, with at most 256 bins per feature.
  GHistIndex index = GHistIndex::from_dmatrix(m, HistCuts::from_dmatrix(m, 256));
  EXPECT_TRUE(index.is_dense);
  // With no missing cells, each row holds exactly one id per feature.
  EXPECT_EQ(index.row_ptr, (std::vector<std::size_t>{0, 2, 4, 6}));
  ASSERT_TRUE(index.bins.is_16bit());
  // Feature 0 owns bins 0..2 (cuts 2, 3, 6.00001), feature 1 bins 3..5.
  EXPECT_EQ(std::get<U16>(index.bins.ids), (U16{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(index.columns.kind, ColumnKind::Dense);
  // The column store is feature-major: feature 0's rows first, then feature 1's.
  EXPECT_EQ(std::get<U16>(index.columns.ids.ids), (U16{0, 1, 2, 3, 4, 5}));
  auto cols = index.feature_columns();
  ASSERT_TRUE(cols);
  // Local bins are the global ids 3, 4 and 5 minus feature 1's first bin, 3.
  EXPECT_EQ((*cols)[1], (U32{0, 1, 2}));
}

TEST(DataGhistTest, BlockSearchMatchesBinOf) {
  // 37 cuts (not a multiple of 16): values below, at and between cuts.
  std::vector<float> values;
  for (int k = -1; k <= 40; ++k) {
    for (float d : {-0.5f, 0.0f, 0.25f}) values.push_back(static_cast<float>(k) + d);
  }
  values.push_back(std::numeric_limits<float>::max());
  values.push_back(std::numeric_limits<float>::lowest());
  HistCuts cuts = counting_cuts({37});
  // Each value is its own row of a one-column matrix, so bins.at(i) is row i's id.
  GHistIndex index = GHistIndex::from_dmatrix(dense(values, values.size(), 1), cuts);
  for (std::size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(index.bins.at(i), cuts.bin_of(0, values[i])) << values[i];
}

TEST(DataGhistTest, IdWidth) {
  struct Case {
    std::uint32_t bins;
    bool is16;
  };
  // 65,536 ids (0..65535) still fit in 16 bits; one more bin needs 32-bit ids.
  for (const Case c : {Case{65'536, true}, Case{65'537, false}}) {
    DMatrix m = dense({0.5f, 1e9f}, 2, 1);
    GHistIndex index = GHistIndex::from_dmatrix(m, counting_cuts({c.bins}));
    EXPECT_EQ(index.bins.is_16bit(), c.is16) << c.bins;
    // Below the first cut: the first bin; above the last: the last.
    EXPECT_EQ(index.bins.at(0), 0u);
    // 1e9 lies above the last cut, so it takes the final bin, c.bins - 1.
    EXPECT_EQ(index.bins.at(1), c.bins - 1);
  }
}

TEST(DataGhistTest, ColumnStoreChoice) {
  struct Case {
    std::vector<std::uint32_t> bins;
    std::vector<float> values;  // 2 x 2
    ColumnKind kind;
  };
  // The bin counts in each case total the two features; 65,532 + 2 = 65,534 still gets a sparse
  // 16-bit store, while 65,535 and 65,536 get none.
  const Case cases[] = {
      // 16-bit ids with missing cells: the all-ones marker allows at most
      // 65,534 bins.
      {{65'532, 2}, {1, 1, QNAN, 1}, ColumnKind::Sparse},
      {{65'533, 2}, {1, 1, QNAN, 1}, ColumnKind::None},
      {{65'534, 2}, {1, 1, QNAN, 1}, ColumnKind::None},
      // Exactly half of the cells stored still gets a sparse store.
      {{4, 4}, {1, QNAN, QNAN, 2}, ColumnKind::Sparse},
      {{4, 4}, {1, QNAN, QNAN, QNAN}, ColumnKind::None},
      {{70'000, 2}, {1, QNAN, QNAN, 2}, ColumnKind::Sparse},
  };
  for (const auto& c : cases) {
    GHistIndex index = GHistIndex::from_dmatrix(dense(c.values, 2, 2), counting_cuts(c.bins));
    // Each case has a missing cell, so none of the indexes is dense.
    EXPECT_FALSE(index.is_dense);
    EXPECT_EQ(index.columns.kind, c.kind) << c.bins[0];
  }
}

TEST(DataGhistTest, SparseStoreAndFeatureColumns) {
  // Rows: [1, missing, 3], [missing, 2, 2]; cuts 1..3 per feature.
  DMatrix m = dense({1, QNAN, 3, QNAN, 2, 2}, 2, 3);
  GHistIndex index = GHistIndex::from_dmatrix(m, counting_cuts({3, 3, 3}));
  EXPECT_EQ(index.row_ptr, (std::vector<std::size_t>{0, 2, 4}));
  // Feature f owns bins 3f..3f+2. Row 0: value 1 gives bin 1, and feature 2's value 3 gives 6 + 2
  // = 8. Row 1: feature 1's 2 gives 5, and feature 2's 2 gives 8.
  EXPECT_EQ(std::get<U16>(index.bins.ids), (U16{1, 8, 5, 8}));
  ASSERT_EQ(index.columns.kind, ColumnKind::Sparse);
  // Feature-major with two rows each, and 0xFFFF in place of a missing cell: feature 0 {1,
  // missing}, feature 1 {missing, 5}, feature 2 {8, 8}.
  EXPECT_EQ(std::get<U16>(index.columns.ids.ids), (U16{1, 0xFFFF, 0xFFFF, 5, 8, 8}));
  auto cols = index.feature_columns();
  ASSERT_TRUE(cols);
  // Local bins here use the 32-bit all-ones marker for missing cells: 5 - 3 = 2 and 8 - 6 = 2.
  EXPECT_EQ(*cols, (std::vector<U32>{{1, 0xFFFFFFFF}, {0xFFFFFFFF, 2}, {2, 2}}));
}

TEST(DataGhistTest, CsrRowsKeepTheirStoredOrder) {
  DMatrix m = DMatrix::from_csr({0, 2, 4}, {1, 0, 0, 1}, {2, 1, 3, 1}, 2);
  GHistIndex index = GHistIndex::from_dmatrix(m, counting_cuts({3, 3}));
  EXPECT_FALSE(index.is_dense);
  // Row 0 stores feature 1 (2, giving 5) before feature 0 (1, giving 1); row 1 stores feature 0
  // (3, giving 2) and feature 1 (1, giving 4).
  EXPECT_EQ(std::get<U16>(index.bins.ids), (U16{5, 1, 2, 4}));
  EXPECT_EQ(index.columns.kind, ColumnKind::Sparse);
  // The column store is grouped by feature, so feature 0's rows give 1, 2 and feature 1's rows
  // give 5, 4.
  EXPECT_EQ(std::get<U16>(index.columns.ids.ids), (U16{1, 2, 5, 4}));

  // Rows storing every feature in order make a dense index.
  DMatrix ordered = DMatrix::from_csr({0, 2, 4}, {0, 1, 0, 1}, {1, 2, 3, 1}, 2);
  GHistIndex dense_index = GHistIndex::from_dmatrix(ordered, counting_cuts({3, 3}));
  EXPECT_TRUE(dense_index.is_dense);
  EXPECT_EQ(dense_index.columns.kind, ColumnKind::Dense);
}

TEST(DataGhistTest, UnseenCategoryTakesTheFirstBin) {
  const std::vector<std::uint8_t> types{1};
  DMatrix train = dense({3, 1, 7}, 3, 1).with_feature_types(types);
  DMatrix fresh = dense({5, 7, 0}, 3, 1).with_feature_types(types);
  // The training categories are 1, 3 and 7, so 7 maps to bin 2; 5 and 0 were never seen and take
  // bin 0.
  GHistIndex index = GHistIndex::from_dmatrix(fresh, HistCuts::from_dmatrix(train, 256));
  EXPECT_EQ(std::get<U16>(index.bins.ids), (U16{0, 2, 0}));
}

TEST(DataGhistTest, SameIndexOnAnyPool) {
  // 30000 x 4 cells, about one in nine missing, one categorical column:
  // row chunks, the sparse transpose and the feature columns run in
  // parallel on 4 threads and give the serial result.
  const std::size_t rows = 30'000, cols = 4;
  std::vector<float> values(rows * cols);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A fixed multiplicative hash of the index picks the missing cells and values from 0..4999, so
    // every run builds the same data.
    const std::uint64_t h = (i + 7) * 0x9e3779b97f4a7c15ULL;
    values[i] = (h >> 60) == 3 ? QNAN : static_cast<float>((h >> 40) % 5000);
  }
  const std::vector<std::uint8_t> types{0, 0, 1, 0};
  DMatrix sparse = dense(values, rows, cols).with_feature_types(types);
  std::vector<float> full = values;
  // filled is the same data with the missing cells set to 1, so its index must come out dense.
  for (float& v : full) {
    if (std::isnan(v)) v = 1;
  }
  DMatrix filled = dense(full, rows, cols);
  parallel::ThreadPool one(1), four(4);
  auto build = [&] {
    GHistIndex a = GHistIndex::from_dmatrix(sparse, HistCuts::from_dmatrix(sparse, 256));
    GHistIndex b = GHistIndex::from_dmatrix(filled, HistCuts::from_dmatrix(filled, 256));
    auto columns = a.feature_columns();
    return std::make_tuple(std::move(a), std::move(b), std::move(columns));
  };
  const auto serial = one.install(build);
  const auto parallel = four.install(build);
  // The whole tuple, both indexes and the feature columns, must match between 1 and 4 threads.
  EXPECT_EQ(serial, parallel);
  EXPECT_EQ(std::get<0>(serial).columns.kind, ColumnKind::Sparse);
  EXPECT_TRUE(std::get<1>(serial).is_dense);
  // Every id lies in its feature's range.
  const GHistIndex& a = std::get<0>(serial);
  // bin_features maps each global bin id to its feature. Strictly rising owners in the first 100
  // rows mean each row lists its cells in feature order, at most one per feature.
  const auto owner = bin_features(a.cuts);
  for (std::size_t r = 0; r < 100; ++r) {
    for (std::size_t p = a.row_ptr[r]; p + 1 < a.row_ptr[r + 1]; ++p)
      EXPECT_LT(owner[a.bins.at(p)], owner[a.bins.at(p + 1)]);
  }
}

TEST(DataGhistTest, RowsBeyond32BitsAreRefused) {
  // The dense storage is an empty shared vector, so only the row count can trigger the refusal.
  DMatrix huge = DMatrix::make(std::size_t{1} << 32, 1, DenseStorage{std::make_shared<std::vector<float>>()});
  try {
    GHistIndex::from_dmatrix(huge, counting_cuts({2}));
    FAIL() << "no error";
  } catch (const VelmarindError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    EXPECT_EQ(e.display(), "invalid data: 4294967296 rows exceed the 4294967295 rows that training can index");
  }
}

}  // namespace
}  // namespace velmarind::data

/*
 * Tests that DMatrix builds from dense arrays (with a missing-value sentinel) and from CSR arrays,
 * and checks that each refusal has the expected kind and display text. It also covers the metadata
 * builders (weights, margins, groups, label bounds, labels, feature types and weights),
 * copy-on-write sharing of dense values, and conversion to column-major form. Row selection is
 * checked for values, metadata and whole query groups, and select_meta must match select_rows. The
 * MetaInfo layout checks, GroupInfo offsets and saturating float-to-integer conversions are tested
 * too. The error_of, dense and csr helpers let table-driven cases compare error text without try
 * blocks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "data/dmatrix.h"
#include "data/saturate.h"
#include "error/allocation.h"
#include "error/error.h"
#include "parallel/thread_pool.h"

namespace velmarind::data {
namespace {

// Missing sentinel by default, and a value refused wherever NaN is not the sentinel.
constexpr float QNAN = std::numeric_limits<float>::quiet_NaN();
// Refused as a feature value unless the sentinel is +inf; -INF is refused even then.
constexpr float INF = std::numeric_limits<float>::infinity();

// Runs `f` and returns the display text of the VelmarindError it throws.
std::string error_of(const std::function<void()>& f, ErrorKind* kind = nullptr) {
  // Returns "<no error>" when f returns normally, so a case that should be refused fails with a
  // readable mismatch. kind is written only when it is non-null and a VelmarindError is caught;
  // any other exception type propagates to the test.
  try {
    f();
  } catch (const VelmarindError& e) {
    if (kind) *kind = e.kind();
    return e.display();
  }
  return "<no error>";
}

// Defaults the sentinel to NaN, the rule shown in DenseMissingRule; v is passed on as an lvalue.
DMatrix dense(std::vector<float> v, std::size_t rows, std::size_t cols, float missing = QNAN) {
  return DMatrix::from_dense_with_missing(v, rows, cols, missing);
}

// Moves the three arrays into from_csr; n_rows comes from ptr, with one fewer row than offsets.
DMatrix csr(std::vector<std::size_t> ptr, std::vector<std::uint32_t> idx, std::vector<float> val,
            std::size_t cols) {
  return DMatrix::from_csr(std::move(ptr), std::move(idx), std::move(val), cols);
}

// Each case names the first check that fails, which also shows the order of the checks. For
// example, {1} with 1 x 0 reports an empty dataset, not a length mismatch.
TEST(DataDMatrixTest, DenseRefusals) {
  struct Case {
    std::vector<float> values;
    std::size_t rows, cols;
    float missing;
    ErrorKind kind;
    const char* text;
  };
  // 2^33 x 2^33 = 2^66 overflows a 64-bit size_t, so the overflow is reported before the
  // one-element length is compared.
  const std::size_t huge = std::size_t{1} << 33;
  // The last two cases show that only the sentinel itself is missing: NaN is refused under -999,
  // and -inf is refused under +inf.
  const Case cases[] = {
      {{}, 0, 3, QNAN, ErrorKind::EmptyDataset, "empty dataset: from_dense: zero rows or columns"},
      {{1}, 1, 0, QNAN, ErrorKind::EmptyDataset, "empty dataset: from_dense: zero rows or columns"},
      {{1}, huge, huge, QNAN, ErrorKind::InvalidData, "invalid data: n_rows * n_cols overflows usize"},
      {{1, 2, 3},
       2,
       2,
       QNAN,
       ErrorKind::DimensionMismatch,
       "dimension mismatch: dense data length (expected 4, got 3)"},
      {{1, INF}, 1, 2, QNAN, ErrorKind::InvalidData, "invalid data: non-missing feature values must be finite"},
      {{1, -INF}, 1, 2, QNAN, ErrorKind::InvalidData, "invalid data: non-missing feature values must be finite"},
      {{QNAN, 1}, 1, 2, -999.0f, ErrorKind::InvalidData, "invalid data: non-missing feature values must be finite"},
      {{-INF, 1}, 1, 2, INF, ErrorKind::InvalidData, "invalid data: non-missing feature values must be finite"},
  };
  for (const auto& c : cases) {
    // Starts from the zero-initialised value, so a case that throws nothing compares its kind
    // against ErrorKind{}.
    ErrorKind kind{};
    EXPECT_EQ(error_of([&] { dense(c.values, c.rows, c.cols, c.missing); }, &kind), c.text);
    EXPECT_EQ(kind, c.kind) << c.text;
  }
}

TEST(DataDMatrixTest, DenseMissingRule) {
  // NaN is missing under a NaN sentinel; +inf is missing under a +inf one.
  DMatrix a = dense({QNAN, 2}, 1, 2);
  // get yields an empty result for a missing cell rather than returning the sentinel.
  EXPECT_FALSE(a.get(0, 0));
  EXPECT_EQ(a.get(0, 1), 2.0f);
  DMatrix b = dense({INF, 2}, 1, 2, INF);
  EXPECT_FALSE(b.get(0, 0));
  DMatrix c = dense({-999, 0}, 1, 2, -999);
  EXPECT_FALSE(c.get(0, 0));
  EXPECT_EQ(c.get(0, 1), 0.0f);
  EXPECT_EQ(c.missing(), -999.0f);
  // Row 1 and column 2 are outside the 1 x 2 matrix; get yields empty instead of throwing.
  EXPECT_FALSE(c.get(1, 0));
  EXPECT_FALSE(c.get(0, 2));
  // A sentinel of 0 makes -0 missing too (IEEE equality).
  DMatrix z = dense({-0.0f, 1}, 1, 2, 0.0f);
  EXPECT_FALSE(z.get(0, 0));

  // A long input stops the scan at the chunk holding the refused value.
  std::vector<float> many(100'000, 1.0f);
  many[99'999] = INF;
  // rejects_dense_values is true when any value is non-finite and not missing under the given
  // sentinel; here the only bad value is the very last one.
  EXPECT_TRUE(rejects_dense_values(many, QNAN));
  many[99'999] = QNAN;
  EXPECT_FALSE(rejects_dense_values(many, QNAN));
  // Under the sentinel 5, the NaN at the end no longer counts as missing, so it is refused.
  EXPECT_TRUE(rejects_dense_values(many, 5.0f));
}

TEST(DataDMatrixTest, LargeDenseCopyScansEveryChunk) {
  // From 4,194,304 values the copy runs in parallel chunks that scan what
  // they copy: a refused value in any chunk (the last one here) refuses the
  // whole input, and a clean input is copied whole, on any pool size.
  constexpr std::size_t rows = 4'194'304 / 16 + 3, cols = 16;
  std::vector<float> v(rows * cols);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 1000) - 500.0f;
  // A missing cell in row 0, column 5. The equality check starts at index 6 because NaN never
  // compares equal.
  v[5] = QNAN;
  // The pool sizes 1, 2 and 3 split the same input into different chunk counts.
  for (std::size_t threads : {1, 2, 3}) {
    parallel::ThreadPool pool(threads);
    // install runs the construction on this pool, so its chunking follows the pool size.
    const DMatrix m = pool.install([&] { return DMatrix::from_dense_with_missing(v, rows, cols, QNAN); });
    ASSERT_EQ(m.dense_values().size(), v.size());
    EXPECT_TRUE(std::equal(v.begin() + 6, v.end(), m.dense_values().begin() + 6));
    EXPECT_FALSE(m.get(0, 5));
    std::vector<float> bad = v;
    // The refused value is the very last element, inside the partial final chunk.
    bad.back() = INF;
    const std::string refusal = pool.install([&]() -> std::string {
      try {
        (void)DMatrix::from_dense_with_missing(bad, rows, cols, QNAN);
      } catch (const VelmarindError& e) {
        return e.what();
      }
      return "";
    });
    // what() carries the same text that display() gives in the other tests.
    EXPECT_EQ(refusal, "invalid data: non-missing feature values must be finite") << threads;
  }
}

TEST(DataDMatrixTest, CsrRefusals) {
  struct Case {
    std::vector<std::size_t> ptr;
    std::vector<std::uint32_t> idx;
    std::vector<float> val;
    std::size_t cols;
    const char* text;
  };
  // Empty rows are allowed: in the last case rows 1 and 2 are empty, and row 4 is [2, 3, 2], so
  // its duplicate is reported with the row number 4. An offset of 3 over a 2-value array, and a
  // terminal offset of 1 with 2 values, fail different checks.
  const Case cases[] = {
      {{}, {}, {}, 3, "empty dataset: from_csr: empty indptr"},
      {{0}, {}, {}, 3, "empty dataset: from_csr: zero rows or columns"},
      {{0, 0}, {}, {}, 0, "empty dataset: from_csr: zero rows or columns"},
      {{0, 2}, {0, 1}, {1}, 3, "dimension mismatch: csr indices/values length (expected 2, got 1)"},
      {{1, 1}, {0}, {1}, 3, "invalid csr indptr: the first offset must be 0"},
      {{0, 2, 1}, {0, 1}, {1, 2}, 3, "invalid csr indptr: offsets must be monotonic and within the values array"},
      {{0, 3}, {0, 1}, {1, 2}, 3, "invalid csr indptr: offsets must be monotonic and within the values array"},
      {{0, 1}, {0, 1}, {1, 2}, 3, "dimension mismatch: csr indptr terminal (expected 2, got 1)"},
      // The largest index is reported, not the first one out of range.
      {{0, 1, 2}, {7, 9}, {1, 2}, 5, "feature index 9 out of bounds (num_features = 5)"},
      {{0, 1}, {0}, {QNAN}, 3, "invalid csr values: stored feature values must be finite"},
      {{0, 1}, {0}, {-INF}, 3, "invalid csr values: stored feature values must be finite"},
      {{0, 1, 1, 1, 2, 5}, {0, 1, 2, 3, 2}, {1, 1, 1, 1, 1}, 5, "invalid csr indices: duplicate column 2 in row 4"},
  };
  for (const auto& c : cases) {
    // The kind is not checked here; only the display text is compared.
    EXPECT_EQ(error_of([&] { csr(c.ptr, c.idx, c.val, c.cols); }), c.text);
  }
  // Repeats are found with a hash set when columns far outnumber cells.
  EXPECT_EQ(error_of([&] {
              // Row 1 holds column 4,000,000 twice among 3 cells of a 5,000,000-column matrix.
              csr({0, 1, 3}, {5, 4'000'000, 4'000'000}, {1, 2, 3}, 5'000'000);
            }),
            "invalid csr indices: duplicate column 4000000 in row 1");
}

// More columns than memory holds a byte for: the failure names the array.
TEST(DataDMatrixTest, CsrColumnsBeyondMemoryNameTheAllocation) {
  // 2^62 and SIZE_MAX columns exceed any byte array. The construction must throw
  // AllocationFailure, so a return from csr is reported as a failure.
  for (std::size_t cols : {std::size_t{1} << 62, std::numeric_limits<std::size_t>::max()}) {
    try {
      csr({0, 1}, {0}, {1.0f}, cols);
      ADD_FAILURE() << cols << " columns were allocated";
    } catch (const AllocationFailure& e) {
      EXPECT_EQ(std::string(e.what()), "cannot allocate the feature types of " + std::to_string(cols) + " columns");
    }
  }
}

TEST(DataDMatrixTest, CsrCells) {
  // Unsorted columns are fine; a stored 0 is present, an unstored cell is not.
  DMatrix m = csr({0, 2, 3}, {3, 1, 0}, {0.0f, 5.0f, 6.0f}, 4);
  // Three offsets give two rows.
  EXPECT_EQ(m.n_rows(), 2u);
  // A CSR matrix reports NaN as its sentinel, though unstored cells are what count as missing.
  EXPECT_TRUE(std::isnan(m.missing()));
  EXPECT_EQ(m.get(0, 3), 0.0f);
  EXPECT_EQ(m.get(0, 1), 5.0f);
  EXPECT_FALSE(m.get(0, 0));
  EXPECT_EQ(m.get(1, 0), 6.0f);
  // Row 2 is past the last row, so get yields empty.
  EXPECT_FALSE(m.get(2, 0));
}

TEST(DataDMatrixTest, ColumnMajorCopy) {
  // Rows [1, NaN] and [3, 4]: column 0 holds rows 0 and 1 (values 1, 3), and column 1 holds only
  // row 1 (4). The missing cell is dropped.
  CscMatrix d = dense({1, QNAN, 3, 4}, 2, 2).to_csc();
  EXPECT_EQ(d.col_offsets, (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_EQ(d.row_indices, (std::vector<std::uint32_t>{0, 1, 1}));
  EXPECT_EQ(d.values, (std::vector<float>{1, 3, 4}));

  // Row 0 stores column 2 = 7 and column 0 = 8, and row 1 stores column 2 = 9. Column 0 gets (row
  // 0, 8), column 1 is empty, and column 2 gets rows 0 and 1 in ascending order, whatever the CSR
  // storage order.
  CscMatrix s = csr({0, 2, 3}, {2, 0, 2}, {7, 8, 9}, 3).to_csc();
  EXPECT_EQ(s.col_offsets, (std::vector<std::size_t>{0, 1, 1, 3}));
  EXPECT_EQ(s.row_indices, (std::vector<std::uint32_t>{0, 0, 1}));
  EXPECT_EQ(s.values, (std::vector<float>{8, 7, 9}));

  // Row numbers are 32-bit in this form: a larger matrix is refused.
  auto big = DMatrix::make(std::size_t{1} << 32, 1, DenseStorage{std::make_shared<std::vector<float>>()});
  // The storage is an empty shared vector, so no 2^32-cell buffer exists; to_csc refuses on the
  // row count alone.
  EXPECT_EQ(error_of([&] { big.to_csc(); }),
            "invalid data: 4294967296 rows exceed the 4294967295 rows that training can index");
}

TEST(DataDMatrixTest, CopiesShareValuesUntilWritten) {
  DMatrix a = dense({1, 2, 3, 4}, 2, 2);
  // Copying a DMatrix shares the dense buffer, as the equal data pointers show.
  DMatrix b = a;
  EXPECT_EQ(a.dense_values().data(), b.dense_values().data());
  // dense_values_mut gives writable storage; while the buffer is shared, that storage is a
  // separate copy, so a stays unchanged.
  auto w = b.dense_values_mut();
  ASSERT_TRUE(w);
  EXPECT_NE(w->data(), a.dense_values().data());
  (*w)[0] = 10;
  EXPECT_EQ(a.get(0, 0), 1.0f);
  EXPECT_EQ(b.get(0, 0), 10.0f);
  // Sole owner: written in place.
  const float* before = b.dense_values().data();
  // b now owns its buffer alone, so asking again copies nothing.
  EXPECT_EQ(b.dense_values_mut()->data(), before);
  DMatrix c = csr({0, 1}, {0}, {1}, 1);
  // A CSR matrix has no dense values, so the result is empty.
  EXPECT_FALSE(c.dense_values_mut());
}

TEST(DataDMatrixTest, MetaBuilderRefusals) {
  // Each case builds a fresh 3 x 2 matrix, so a builder chain in one case cannot affect another.
  auto m = [] { return dense({1, 2, 3, 4, 5, 6}, 3, 2); };
  struct Case {
    std::function<void()> build;
    const char* text;
  };
  const std::vector<float> three{1, 1, 1};
  const Case cases[] = {
      {[&] {
         m().with_weights({{1, 1}});
       },
       "dimension mismatch: weights (expected 3, got 2)"},
      {[&] {
         // -1e-45f rounds to the negative smallest subnormal; even this tiny negative weight is
         // refused.
         m().with_weights({{1, -1e-45f, 1}});
       },
       "invalid weights: weights must be finite and non-negative"},
      {[&] {
         m().with_weights({{1, QNAN, 1}});
       },
       "invalid weights: weights must be finite and non-negative"},
      {[&] {
         // -0 passes the non-negative test but, being equal to 0, is not positive.
         m().with_weights({{0, -0.0f, 0}});
       },
       "invalid weights: at least one weight must be positive"},
      {[&] { m().with_base_margin({}); }, "invalid base_margin: length must be a non-zero multiple of n_rows"},
      {[&] {
         m().with_base_margin({{1, 2, 3, 4}});
       },
       "invalid base_margin: length must be a non-zero multiple of n_rows"},
      {[&] {
         m().with_base_margin({{1, INF, 3}});
       },
       "invalid base_margin: all margins must be finite"},
      {[&] { m().with_group_sizes({}); },
       "invalid group_sizes: groups must be non-empty and every group must contain a row"},
      {[&] {
         m().with_group_sizes({{3, 0}});
       },
       "invalid group_sizes: groups must be non-empty and every group must contain a row"},
      {[&] {
         // SIZE_MAX + 4 wraps, so the sum check reports the overflow before comparing against 3
         // rows.
         m().with_group_sizes({{~std::size_t{0}, 4}});
       },
       "invalid group_sizes: group-size sum overflows usize"},
      {[&] {
         m().with_group_sizes({{1, 1}});
       },
       "dimension mismatch: group sizes sum (expected 3, got 2)"},
      {[&] { m().with_group_weights({{1}}); }, "invalid group_weights: attach group sizes first"},
      {[&] {
         // Two groups need two weights, one per group and not one per row.
         m().with_group_sizes({{1, 2}}).with_group_weights(three);
       },
       "dimension mismatch: group_weights length (expected 2, got 3)"},
      {[&] {
         m().with_group_sizes({{1, 2}}).with_group_weights({{0, 0}});
       },
       "invalid group_weights: weights must be finite and non-negative with at least one positive value"},
      {[&] {
         m().with_group_sizes({{1, 2}}).with_group_weights({{-1, 2}});
       },
       "invalid group_weights: weights must be finite and non-negative with at least one positive value"},
      {[&] {
         m().with_label_bounds({{1, 2}}, three);
       },
       "dimension mismatch: label_lower_bound (expected 3, got 2)"},
      {[&] { m().with_label_bounds(three, {{1}}); }, "dimension mismatch: label_upper_bound (expected 3, got 1)"},
      {[&] {
         // Both bounds hold a NaN, and the lower bound is reported, so it is checked first.
         m().with_label_bounds({{1, QNAN, 1}}, {{QNAN, 1, 1}});
       },
       "invalid label_lower_bound: label bounds must not be NaN"},
      {[&] {
         m().with_label_bounds(three, {{QNAN, 1, 1}});
       },
       "invalid label_upper_bound: label bounds must not be NaN"},
      {[&] { m().with_label_matrix(three, 0); }, "invalid labels: n_targets must be at least 1"},
      {[&] { m().with_label_matrix(three, ~std::size_t{0}); },
       "invalid labels: n_rows * n_targets overflows usize"},
      {[&] { m().with_label_matrix(three, 2); }, "dimension mismatch: labels (expected 6, got 3)"},
      {[&] {
         // Labels are checked for finiteness; label bounds are only refused for NaN and may be
         // infinite.
         m().with_label_matrix({{1, INF, 1}}, 1);
       },
       "invalid labels: all labels must be finite"},
      {[&] { m().with_feature_types({{1}}); }, "dimension mismatch: feature_types length (expected 2, got 1)"},
      {[&] { m().with_feature_weights(three); }, "dimension mismatch: feature_weights (expected 2, got 3)"},
      {[&] {
         m().with_feature_weights({{1, -1}});
       },
       "invalid feature_weights: feature weights must be finite and non-negative"},
      {[&] {
         m().with_feature_weights({{0, 0}});
       },
       "invalid feature_weights: at least one feature weight must be positive"},
  };
  // Only the text is compared; the kinds of these refusals are not checked.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.build), c.text);
}

TEST(DataDMatrixTest, MetaBuilders) {
  DMatrix m = dense({1, 2, 3, 4, 5}, 5, 1);
  const std::vector<std::size_t> sizes{2, 3};
  const std::vector<float> group_weights{0.5f, 2.0f};
  // DMatrix(m) copies m, so m stays unchanged for the second chain. Group weights {0.5, 2} spread
  // over sizes {2, 3} become row weights {0.5, 0.5, 2, 2, 2}, and the offsets are the running sums
  // {0, 2, 5}.
  DMatrix g = DMatrix(m).with_group_sizes(sizes).with_group_weights(group_weights);
  EXPECT_EQ(*g.weights(), (std::vector<float>{0.5f, 0.5f, 2, 2, 2}));
  EXPECT_EQ(g.groups()->offsets, (std::vector<std::size_t>{0, 2, 5}));

  // -0 is a valid weight; bounds may be infinite and crossed; a base margin
  // may hold several values per row.
  const std::vector<float> w{-0.0f, 1, 1, 1, 1};
  // Row 0 has lower 5 above upper 1; crossed bounds are accepted.
  const std::vector<float> lo{5, -INF, 0, 0, 0}, hi{1, INF, 0, 0, 0};
  const std::vector<float> margin(10, 0.5f);
  DMatrix x = DMatrix(m).with_weights(w).with_label_bounds(lo, hi).with_base_margin(margin);
  EXPECT_EQ(x.weights()->size(), 5u);
  EXPECT_EQ(x.base_margin()->size(), 10u);
  // Ten margins for 5 rows is two per row, yet n_targets stays 1 because no labels are attached.
  EXPECT_EQ(x.n_targets(), 1u);
}

TEST(DataDMatrixTest, CategoricalValues) {
  // Columns: 0 holds 3, 0 and a missing cell; 1 holds 2.5; 2 holds -1.
  DMatrix m = dense({3, 2.5f, 1, 0, 1, -1, QNAN, 1, 1}, 3, 3);
  const std::vector<std::uint8_t> ok{1, 0, 0}, bad{1, 1, 1}, last{0, 0, 1};
  EXPECT_EQ(DMatrix(m).with_feature_types(ok).feature_types(), ok);
  // Columns 1 and 2 are both invalid, and the lowest feature index is reported.
  EXPECT_EQ(error_of([&] { DMatrix(m).with_feature_types(bad); }),
            "invalid categorical feature: feature 1 contains invalid category value 2.5");
  EXPECT_EQ(error_of([&] { DMatrix(m).with_feature_types(last); }),
            "invalid categorical feature: feature 2 contains invalid category value -1");
  // 4294967296 is 2^32; 4294967040 is the largest float below 2^32, so only column 0 is refused.
  DMatrix big = dense({4294967296.0f, 4294967040.0f}, 1, 2);
  const std::vector<std::uint8_t> both{1, 1}, second{0, 1};
  EXPECT_EQ(error_of([&] { DMatrix(big).with_feature_types(both); }),
            "invalid categorical feature: feature 0 contains invalid category value 4294967296");
  EXPECT_NO_THROW(DMatrix(big).with_feature_types(second));

  // CSR: the smallest column wins, then the earliest row.
  DMatrix s = csr({0, 2, 4}, {3, 2, 1, 2}, {0.5f, 7.5f, -2, 1.5f}, 4);
  const std::vector<std::uint8_t> all{1, 1, 1, 1}, two{0, 0, 1, 1};
  EXPECT_EQ(error_of([&] { DMatrix(s).with_feature_types(all); }),
            "invalid categorical feature: feature 1 contains invalid category value -2");
  EXPECT_EQ(error_of([&] { DMatrix(s).with_feature_types(two); }),
            "invalid categorical feature: feature 2 contains invalid category value 7.5");
}

TEST(DataDMatrixTest, SelectRowsKeepsGroupsWhole) {
  const std::vector<float> labels{0, 1, 2, 3, 4};
  const std::vector<std::size_t> sizes{2, 3};
  // Groups are rows 0..2 and 2..5.
  DMatrix m = dense({0, 1, 2, 3, 4}, 5, 1).with_label_matrix(labels, 1).with_group_sizes(sizes);

  const std::vector<std::size_t> swapped{2, 3, 4, 0, 1};
  // Whole groups in a new order are accepted; the sizes follow the new order.
  DMatrix s = m.select_rows(swapped);
  EXPECT_EQ(s.groups()->sizes(), (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(*s.labels(), (std::vector<float>{2, 3, 4, 0, 1}));
  const std::vector<std::size_t> twice{0, 1, 0, 1};
  // Selecting group 0 twice gives two groups of 2, so repeating a whole group is allowed.
  EXPECT_EQ(m.select_rows(twice).groups()->sizes(), (std::vector<std::size_t>{2, 2}));

  struct Case {
    std::vector<std::size_t> rows;
    const char* text;
  };
  const std::string tail =
      "), reorder it, or interleave it with other rows; select whole groups, each group's rows "
      "together and in row order";
  // The cases take one row of group 1 alone, reverse group 0, reorder group 1, and put group 1
  // between the rows of group 0.
  const Case cases[] = {
      {{0, 1, 2}, "rows 2..5"},
      {{1, 0}, "rows 0..2"},
      {{2, 4, 3}, "rows 2..5"},
      {{0, 2, 3, 4, 1}, "rows 0..2"},
  };
  for (const auto& c : cases) {
    // Index 5 is the first digit after "rows ": '2' means the range of group 1, anything else
    // group 0.
    const std::string group = c.text[5] == '2' ? "1" : "0";
    EXPECT_EQ(error_of([&] { m.select_rows(c.rows); }),
              "invalid parameter `rows`: rows split query group " + group + " (" + c.text + tail);
  }
  // The range check comes before the group check.
  const std::vector<std::size_t> out{0, 5};
  EXPECT_EQ(error_of([&] { m.select_rows(out); }),
            "invalid parameter `rows`: row index 5 is out of bounds for 5 rows");
}

TEST(DataDMatrixTest, SelectRowsValuesAndMeta) {
  // Dense with sentinel -1: the selected -1 cells become NaN, sentinel NaN.
  const std::vector<float> labels{10, 11, 20, 21, 30, 31};
  const std::vector<float> margin{1, 2, 3};
  const std::vector<float> fw{1, 2};
  const std::vector<std::uint8_t> types{0, 1};
  // Rows [-1, 1], [2, 0] and [3, 2] under sentinel -1, with two labels per row and one margin per
  // row.
  DMatrix m = dense({-1, 1, 2, 0, 3, 2}, 3, 2, -1.0f)
                  .with_label_matrix(labels, 2)
                  .with_base_margin(margin)
                  .with_feature_weights(fw)
                  .with_feature_types(types);
  const std::vector<std::size_t> rows{2, 0, 0};
  // The result rows are [3, 2], [NaN, 1], [NaN, 1]; index 2 of the dense values is row 1, column
  // 0.
  DMatrix s = m.select_rows(rows);
  EXPECT_TRUE(std::isnan(s.missing()));
  EXPECT_TRUE(std::isnan(s.dense_values()[2]));
  EXPECT_FALSE(s.get(1, 0));
  EXPECT_EQ(s.get(0, 0), 3.0f);
  // Labels move in pairs of n_targets per row, and margins move one per row.
  EXPECT_EQ(*s.labels(), (std::vector<float>{30, 31, 10, 11, 10, 11}));
  EXPECT_EQ(s.n_targets(), 2u);
  EXPECT_EQ(*s.base_margin(), (std::vector<float>{3, 1, 1}));
  // Per-feature metadata is kept unchanged; no groups were attached, so none appear.
  EXPECT_EQ(*s.feature_weights(), fw);
  EXPECT_EQ(s.feature_types(), types);
  EXPECT_FALSE(s.groups());

  // CSR keeps the stored order of each row.
  DMatrix c = csr({0, 2, 3}, {1, 0, 1}, {5, 6, 7}, 2);
  const std::vector<std::size_t> back{1, 0};
  DMatrix t = c.select_rows(back);
  EXPECT_EQ(std::vector<std::size_t>(t.csr_indptr().begin(), t.csr_indptr().end()),
            (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_EQ(std::vector<std::uint32_t>(t.csr_indices().begin(), t.csr_indices().end()),
            (std::vector<std::uint32_t>{1, 1, 0}));

  // An empty selection gives the same refusal text as building an empty matrix of that storage.
  EXPECT_EQ(error_of([&] { m.select_rows({}); }), "empty dataset: from_dense: zero rows or columns");
  EXPECT_EQ(error_of([&] { c.select_rows({}); }), "empty dataset: from_csr: zero rows or columns");
}

// The meta selection holds what `select_rows` would give a metric, without
// the feature values, and refuses what it refuses.
TEST(DataDMatrixTest, SelectMetaMatchesSelectRows) {
  const std::vector<float> labels{10, 11, 20, 21, 30, 31, 40, 41};
  const std::vector<float> weights{1, 2, 3, 4};
  const std::vector<float> lower{0, 1, 2, 3}, upper{5, 6, 7, 8};
  const std::vector<std::size_t> sizes{1, 3};
  const DMatrix full = dense({1, 2, 3, 4, 5, 6, 7, 8}, 4, 2)
                           .with_label_matrix(labels, 2)
                           .with_weights(weights)
                           .with_label_bounds(lower, upper);
  const DMatrix bare = dense({1, 2, 3, 4}, 4, 1);
  // The weights array serves as single-target labels here, and the groups are rows 0..1 and 1..4.
  const DMatrix grouped = dense({1, 2, 3, 4}, 4, 1).with_label_matrix(weights, 1).with_group_sizes(sizes);
  struct Case {
    const char* name;
    const DMatrix* m;
    std::vector<std::size_t> rows;
  };
  const Case cases[] = {
      {"every array", &full, {3, 1, 1}},
      {"no meta", &bare, {0, 2}},
      {"whole groups", &grouped, {1, 2, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DMatrix s = c.m->select_rows(c.rows);
    const MetaRows meta = c.m->select_meta(c.rows);
    // Both sides are compared through MetaInfo, field by field.
    const MetaInfo a = meta.info(), b = s.info();
    EXPECT_EQ(a.n_rows, b.n_rows);
    EXPECT_EQ(a.n_targets, b.n_targets);
    // Two optionals match when both are absent, or both are present with equal contents.
    auto same = [](const std::optional<std::span<const float>>& x, const std::optional<std::span<const float>>& y) {
      if (x.has_value() != y.has_value()) return false;
      return !x || std::vector<float>(x->begin(), x->end()) == std::vector<float>(y->begin(), y->end());
    };
    EXPECT_TRUE(same(a.labels, b.labels));
    EXPECT_TRUE(same(a.weights, b.weights));
    EXPECT_TRUE(same(a.label_lower_bound, b.label_lower_bound));
    EXPECT_TRUE(same(a.label_upper_bound, b.label_upper_bound));
    ASSERT_EQ(a.groups != nullptr, b.groups != nullptr);
    if (a.groups) {
      EXPECT_EQ(*a.groups, *b.groups);
    }
  }
  // Two targets per row: row 3 gives {40, 41} and row 1 gives {20, 21}.
  EXPECT_EQ(*full.select_meta(std::vector<std::size_t>{3, 1}).labels, (std::vector<float>{40, 41, 20, 21}));
  // {0, 4} names a row past the 4 rows, and {1, 2} takes only part of group 1. Both functions must
  // give the same text.
  for (const std::vector<std::size_t>& rows : {std::vector<std::size_t>{0, 4}, std::vector<std::size_t>{1, 2}}) {
    EXPECT_EQ(error_of([&] { grouped.select_meta(rows); }), error_of([&] { grouped.select_rows(rows); }));
    EXPECT_NE(error_of([&] { grouped.select_meta(rows); }), "");
  }
}

TEST(DataMetaTest, LayoutAndCellWeights) {
  std::vector<float> six(6, 1.0f), five(5, 1.0f), two{0.5f, 2.0f}, three(3, 1.0f);
  MetaInfo v;
  v.n_rows = 3;
  v.n_targets = 2;
  v.labels = std::span<const float>(six);
  // Labels must number n_rows x n_targets, here 3 x 2 = 6.
  EXPECT_NO_THROW(v.check_layout());
  v.labels = std::span<const float>(five);
  EXPECT_EQ(error_of([&] { v.check_layout(); }), "invalid labels: 5 labels for 3 rows of 2 targets");
  v.labels = std::span<const float>(six);
  v.weights = std::span<const float>(two);
  EXPECT_EQ(error_of([&] { v.check_layout(); }), "invalid weights: 2 weights for 3 rows");
  v.weights = std::span<const float>(three);
  v.label_lower_bound = std::span<const float>(two);
  v.label_upper_bound = std::span<const float>(three);
  // Weights are now 3, and the lower bound's 2 entries are reported while the upper bound has the
  // right length.
  EXPECT_EQ(error_of([&] { v.check_layout(); }), "invalid label_lower_bound: 2 label_lower_bound for 3 rows");
  // 2^63 targets x 4 rows overflows a 64-bit size_t, and check_layout reports the overflow instead
  // of a length mismatch.
  v.n_targets = std::size_t{1} << 63;
  v.n_rows = 4;
  EXPECT_EQ(error_of([&] { v.check_layout(); }),
            "invalid labels: 9223372036854775808 targets for 4 rows overflow usize");

  MetaInfo w;
  w.n_rows = 2;
  w.n_targets = 3;
  w.labels = std::span<const float>(six);
  // Without weights, there is nothing to expand.
  EXPECT_FALSE(w.cell_weights());
  w.weights = std::span<const float>(two);
  // Each row weight is repeated once per target: 2 rows x 3 targets gives six cell weights.
  EXPECT_EQ(*w.cell_weights(), (std::vector<float>{0.5f, 0.5f, 0.5f, 2, 2, 2}));
  w.labels.reset();
  // With weights but no labels, cell_weights refuses instead of returning a value.
  EXPECT_EQ(error_of([&] { w.cell_weights(); }), "invalid labels: 0 labels for 2 rows of 1 targets");
}

TEST(DataMetaTest, GroupOffsets) {
  const std::vector<std::size_t> sizes{2, 3}, none{}, big{~std::size_t{0}, 5};
  // Offsets are the running sums of the sizes, with a leading 0.
  EXPECT_EQ(GroupInfo::from_sizes(sizes).offsets, (std::vector<std::size_t>{0, 2, 5}));
  EXPECT_EQ(GroupInfo::from_sizes(none).offsets, (std::vector<std::size_t>{0}));
  // SIZE_MAX + 5 does not wrap: the offset stays at SIZE_MAX.
  EXPECT_EQ(GroupInfo::from_sizes(big).offsets, (std::vector<std::size_t>{0, ~std::size_t{0}, ~std::size_t{0}}));
  using R = std::vector<std::pair<std::size_t, std::size_t>>;
  const GroupInfo g{{0, 2, 5}};
  // Each range is [offsets[i], offsets[i+1]).
  EXPECT_EQ(g.iter_ranges(), (R{{0, 2}, {2, 5}}));
}

TEST(DataSaturateTest, FloatToInteger) {
  struct Case {
    float v;
    std::uint32_t u32;
    std::uint64_t u64;
  };
  // NaN and every negative value give 0, and fractions are truncated (2.9 gives 2). Values past
  // the type's maximum, including +inf, clamp to it; 2^32 fits in 64 bits but clamps for 32.
  const Case cases[] = {
      {QNAN, 0, 0},
      {-INF, 0, 0},
      {-1.5f, 0, 0},
      {-0.0f, 0, 0},
      {2.9f, 2, 2},
      {4294967040.0f, 4294967040u, 4294967040u},
      {4294967296.0f, 0xFFFFFFFFu, 4294967296u},
      {1e30f, 0xFFFFFFFFu, ~std::uint64_t{0}},
      {INF, 0xFFFFFFFFu, ~std::uint64_t{0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_u32(c.v), c.u32) << c.v;
    EXPECT_EQ(saturating_u64(c.v), c.u64) << c.v;
  }
}

}  // namespace
}  // namespace velmarind::data

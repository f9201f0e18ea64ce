// Ordered target statistics: the builder's checks, fitting by hand-checked
// numbers, the encoded matrix, transform, the JSON form and its refusals,
// and results independent of the pool size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "data/dmatrix.h"
#include "data/target_stats/encoder.h"
#include "data/target_stats/fitted.h"
#include "error/error.h"
#include "parallel/thread_pool.h"
#include "rng/rng.h"
#include "test_parallel_support.h"

namespace velmarind::data::target_stats {
namespace {

constexpr float QNAN = std::numeric_limits<float>::quiet_NaN();

// Runs fn and returns the message of the VelmarindError it throws, or an empty string when fn
// returns normally. A call that should fail but succeeds therefore shows up as a mismatch against
// "". Other exception types pass through.
template <class F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const VelmarindError& e) {
    return e.what();
  }
  return "";
}

// Arguments follow the builder's field order: prior (nullopt makes the prior the mean label),
// prior_weight, permutations, seed and target kind. build() runs the parameter checks tested
// below.
OrderedTargetEncoder encoder(std::optional<double> prior, double w, std::uint64_t permutations, std::uint64_t seed,
                             TargetKind target = TargetKind::Regression) {
  return OrderedTargetEncoderBuilder{prior, w, permutations, seed, target}.build();
}

// Six rows: column 0 categorical (codes 2, 2, 5, 2, 5, 7), column 1
// numeric, column 2 categorical with a missing value.
DMatrix small(float missing = QNAN) {
  const float m = missing;
  // Row-major 6 x 3: column 2 is missing in row 2 and column 1 in row 4. The labels 1, 0, 1, 1, 0,
  // 1 give a mean of 4/6.
  std::vector<float> v = {2, 0.5f, 1, 2, 1.5f, 1, 5, 2.5f, m, 2, 3.5f, 0, 5, m, 0, 7, 5.5f, 1};
  return DMatrix::from_dense_with_missing(v, 6, 3, missing)
      .with_label_matrix(std::vector<float>{1, 0, 1, 1, 0, 1}, 1)
      .with_feature_types(std::vector<std::uint8_t>{1, 0, 1});
}

// Several cases have more than one bad field, and the message names only the first failing check,
// in the order prior_weight, prior, permutations. For example, {1e39, 1.0, 0} reports the
// out-of-range prior, not the zero permutations.
TEST(TargetStatsBuilder, ChecksInOrder) {
  struct Case {
    OrderedTargetEncoderBuilder b;
    std::string expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {{std::nullopt, 0.0, 1, 0, TargetKind::Regression}, "invalid parameter `prior_weight`: must be > 0, got 0"},
      {{std::nullopt, -1.0, 1, 0, TargetKind::Regression}, "invalid parameter `prior_weight`: must be > 0, got -1"},
      {{std::nullopt, std::nan(""), 1, 0, TargetKind::Regression},
       "invalid parameter `prior_weight`: must be > 0, got NaN"},
      {{1e39, inf, 0, 0, TargetKind::Regression}, "invalid parameter `prior_weight`: must be > 0, got inf"},
      {{1e39, 1.0, 0, 0, TargetKind::Regression},
       "invalid parameter `prior`: must be finite and within the f32 range, got "
       "1000000000000000000000000000000000000000"},
      {{-inf, 1.0, 1, 0, TargetKind::Regression},
       "invalid parameter `prior`: must be finite and within the f32 range, got -inf"},
      {{0.5, 1.0, 0, 0, TargetKind::Regression}, "invalid parameter `permutations`: must be >= 1, got 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { c.b.build(); }), c.expected);
  // The limits themselves pass: the largest finite f32 as prior and the smallest subnormal double
  // as weight.
  EXPECT_NO_THROW((OrderedTargetEncoderBuilder{3.4028234663852886e38, 4.9e-324, 1, 0, TargetKind::Binary}.build()));
}

TEST(TargetStatsFit, OrderedAndFullDataStatisticsByHand) {
  const DMatrix m = small();
  const double prior = 0.5, w = 1.0;
  // fit_transform returns the encoded matrix together with the fitted encoder.
  auto [encoded, fitted] = encoder(prior, w, 1, 11).fit_transform(m, std::vector<std::size_t>{0});

  // Ordered: each row sees only the earlier rows of its category in the
  // shuffled order; the first row of a category gets exactly the prior.
  std::vector<std::size_t> perm(6);
  // The expected values assume that the single permutation is this shuffle of 0..5 by an Rng
  // seeded like the encoder, with 11.
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  rng::Rng rng(11);
  rng.shuffle(std::span<std::size_t>(perm));
  const std::vector<int> code = {2, 2, 5, 2, 5, 7};
  const std::vector<double> label = {1, 0, 1, 1, 0, 1};
  std::vector<float> expected(6);
  std::vector<bool> first_of_category(6, false);
  for (std::size_t i = 0; i < 6; ++i) {
    const std::size_t r = perm[i];
    double sum = 0, count = 0;
    for (std::size_t k = 0; k < i; ++k) {
      if (code[perm[k]] == code[r]) sum += label[perm[k]], count += 1;
    }
    first_of_category[r] = count == 0;
    // This equals (sum + prior * w) / (w + count). For example, a row of category 2 whose one
    // earlier row had label 1 gets 1/2 + 0.5 * 1/2 = 0.75.
    expected[r] = static_cast<float>(sum / (w + count) + prior * (w / (w + count)));
  }
  std::span<const float> v = encoded.dense_values();
  for (std::size_t r = 0; r < 6; ++r) {
    EXPECT_EQ(v[r * 3], expected[r]) << "row " << r;
    if (first_of_category[r]) {
      // With count 0 the formula reduces to prior * w / w, exactly 0.5.
      EXPECT_EQ(v[r * 3], 0.5f);
    }
    const float numeric = m.dense_values()[r * 3 + 1];  // unchanged
    // The numeric column passes through unchanged, and row 4's NaN stays NaN.
    EXPECT_TRUE(v[r * 3 + 1] == numeric || (std::isnan(numeric) && std::isnan(v[r * 3 + 1])));
  }
  // Encoded column 0 becomes numeric; column 2 was not listed and keeps its categorical type.
  EXPECT_EQ(encoded.feature_types(), (std::vector<std::uint8_t>{0, 0, 1}));
  EXPECT_TRUE(std::isnan(v[2 * 3 + 2]));

  // Full data: category 2 has labels 1, 0, 1; 5 has 1, 0; 7 has 1.
  ASSERT_EQ(fitted.columns().size(), 1u);
  EXPECT_EQ(fitted.columns()[0].categories, (std::vector<std::uint32_t>{2, 5, 7}));
  // Each value is (sum + prior * w) / (count + w): category 2 gives (2 + 0.5) / 4 = 0.625, 5 gives
  // 1.5 / 3 = 0.5, and 7 gives 1.5 / 2 = 0.75.
  EXPECT_EQ(fitted.columns()[0].values, (std::vector<float>{0.625f, 0.5f, 0.75f}));
  EXPECT_EQ(fitted.prior(), 0.5f);
  // n_cols counts every column of the input, not just the encoded one.
  EXPECT_EQ(fitted.n_cols(), 3u);
}

TEST(TargetStatsFit, MeanLabelPriorAndPermutationAverage) {
  const DMatrix m = small();
  auto [one, fitted] = encoder(std::nullopt, 2.0, 3, 5).fit_transform(m, std::vector<std::size_t>{2, 0});
  // With no prior given, the prior is the mean label, 4 of 6.
  EXPECT_EQ(fitted.prior(), static_cast<float>(4.0 / 6.0));
  // columns() keeps the order the caller listed, 2 then 0, not ascending order.
  EXPECT_EQ(fitted.columns()[0].column, 2u);
  EXPECT_EQ(fitted.columns()[1].column, 0u);
  // Category 7 of column 0 occurs once: the prior in every order.
  EXPECT_EQ(one.dense_values()[5 * 3], static_cast<float>(4.0 / 6.0));
  // The same encoder on the same data gives the same bits.
  auto [again, fitted_again] = encoder(std::nullopt, 2.0, 3, 5).fit_transform(m, std::vector<std::size_t>{2, 0});
  // These are the 18 cells of 6 x 3. NaN cells are matched with isnan, since NaN never equals
  // itself.
  for (std::size_t i = 0; i < 18; ++i) {
    const float a = one.dense_values()[i], b = again.dense_values()[i];
    EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b)));
  }
  EXPECT_EQ(fitted, fitted_again);
}

TEST(TargetStatsFit, SentinelValuesBecomeNaNEverywhere) {
  // -999 marks missing cells. The output reports NaN as its missing value and turns the sentinel
  // cells into NaN whether or not their column is encoded, in fit_transform and in transform
  // alike.
  const DMatrix m = small(-999.0f);
  auto [encoded, fitted] = encoder(0.0, 1.0, 1, 0).fit_transform(m, std::vector<std::size_t>{0});
  EXPECT_TRUE(std::isnan(encoded.missing()));
  EXPECT_TRUE(std::isnan(encoded.dense_values()[2 * 3 + 2]));  // column 2, not encoded
  EXPECT_TRUE(std::isnan(encoded.dense_values()[4 * 3 + 1]));  // numeric column 1
  const DMatrix other = fitted.transform(m);
  EXPECT_TRUE(std::isnan(other.missing()));
  EXPECT_TRUE(std::isnan(other.dense_values()[4 * 3 + 1]));
}

TEST(TargetStatsFit, CsrCellsAreEncodedWhereStored) {
  // Column 0 categorical; row 1 has no cell in it and stays without one.
  DMatrix m = DMatrix::from_csr({0, 2, 3, 5}, {0, 1, 1, 0, 1}, {4, 1.5f, 2.5f, 4, 3.5f}, 2)
                  .with_label_matrix(std::vector<float>{1, 5, 3}, 1)
                  .with_feature_types(std::vector<std::uint8_t>{1, 0});
  auto [encoded, fitted] = encoder(0.0, 1.0, 1, 3).fit_transform(m, std::vector<std::size_t>{0});
  // The sparsity pattern is unchanged: three rows give four indptr entries, and the numeric cells
  // at positions 1 and 2 keep their values.
  EXPECT_EQ(encoded.csr_indptr().size(), 4u);
  EXPECT_EQ(encoded.csr_values()[1], 1.5f);
  EXPECT_EQ(encoded.csr_values()[2], 2.5f);
  EXPECT_FALSE(encoded.get(1, 0).has_value());
  // Category 4 with labels 1 and 3: 4 / 3 over all rows.
  EXPECT_EQ(fitted.columns()[0].values, (std::vector<float>{static_cast<float>(4.0 / 3.0)}));
  const float first = encoded.csr_values()[0], second = encoded.csr_values()[3];
  // Rows 0 and 2 share category 4, and the shuffle is not reproduced here, so either row may come
  // first. The first gets the prior 0 and the second gets the first's label over 1 + 1. That gives
  // 0 and 1/2, or 3/2 and 0.
  EXPECT_TRUE((first == 0.0f && second == 0.5f) || (first == 1.5f && second == 0.0f)) << first << " " << second;
}

TEST(TargetStatsFit, Refusals) {
  const DMatrix m = small();
  // Only column 3 is categorical, and the label 2 is not 0/1, so a Binary encoder refuses these
  // labels while a Regression one accepts them.
  const DMatrix wide = DMatrix::from_dense_vec(std::vector<float>(12, 1.0f), 3, 4)
                           .with_label_matrix(std::vector<float>{2, 0, 1}, 1)
                           .with_feature_types(std::vector<std::uint8_t>{0, 0, 0, 1});
  const DMatrix unlabelled = DMatrix::from_dense_vec(std::vector<float>(4, 1.0f), 2, 2);
  const DMatrix two_targets =
      DMatrix::from_dense_vec(std::vector<float>(4, 1.0f), 2, 2).with_label_matrix(std::vector<float>(4, 0.0f), 2);
  const OrderedTargetEncoder plain = encoder(0.0, 1.0, 1, 0);
  const OrderedTargetEncoder binary = encoder(0.0, 1.0, 1, 0, TargetKind::Binary);
  using Cols = std::vector<std::size_t>;
  struct Case {
    std::function<void()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[&] { plain.fit_transform(unlabelled, Cols{0}); }, "invalid labels: ordered target statistics need labels"},
      {[&] { plain.fit_transform(two_targets, Cols{0}); },
       "invalid labels: ordered target statistics need exactly one label per row; pass the per-row target "
       "separately"},
      // The label check comes before the column checks.
      {[&] { binary.fit_transform(wide, Cols{}); },
       "invalid labels: TargetKind::Binary needs 0/1 labels (multiclass targets are not supported)"},
      {[&] {
         // fit_labels takes the labels as a separate vector, and the same 0/1 check rejects 0.5
         // there.
         binary.fit_labels(m, Cols{0}, std::vector<float>{0, 1, 0.5f, 1, 0, 1});
       },
       "invalid labels: TargetKind::Binary needs 0/1 labels (multiclass targets are not supported)"},
      {[&] { plain.fit_transform(wide, Cols{}); },
       "invalid parameter `columns`: name at least one categorical column to encode"},
      {[&] {
         // Every listed column is checked, so the out-of-range 9 is reported even though 3 is
         // valid.
         plain.fit_transform(wide, Cols{3, 9});
       },
       "feature index 9 out of bounds (num_features = 4)"},
      {[&] {
         plain.fit_transform(wide, Cols{3, 3});
       },
       "invalid parameter `columns`: column 3 is listed twice"},
      {[&] {
         // Column 1 is in range but typed numeric.
         plain.fit_transform(wide, Cols{3, 1});
       },
       "invalid parameter `columns`: column 1 is not categorical; mark it with with_feature_types"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.call), c.expected);
}

TEST(TargetStatsTransform, FullDataValuesAndPriorForUnseen) {
  const DMatrix m = small();
  // .second keeps only the fitted encoder from the pair.
  auto fitted = encoder(0.5, 1.0, 1, 11).fit_transform(m, std::vector<std::size_t>{0}).second;
  std::vector<float> v = {2, 0, 1, 9, 0, 1, 7, 0, QNAN};
  // Rows hold categories 2, 9 and 7 in column 0. The NaN sits in column 2, which was not encoded.
  const DMatrix other = DMatrix::from_dense_vec(v, 3, 3).with_feature_types(std::vector<std::uint8_t>{1, 0, 1});
  const DMatrix out = fitted.transform(other);
  EXPECT_EQ(out.dense_values()[0], 0.625f);  // full-data statistic, not an ordered one
  EXPECT_EQ(out.dense_values()[3], 0.5f);    // unseen category 9
  EXPECT_EQ(out.dense_values()[6], 0.75f);
  EXPECT_EQ(out.feature_types(), (std::vector<std::uint8_t>{0, 0, 1}));
  // encoding(column, category) points at the full-data value and falls back to the prior for an
  // unseen category. It is null for a column that was not encoded.
  EXPECT_EQ(*fitted.encoding(0, 5), 0.5f);
  EXPECT_EQ(*fitted.encoding(0, 1234), 0.5f);
  EXPECT_EQ(fitted.encoding(1, 5), nullptr);

  const DMatrix wider = DMatrix::from_dense_vec(std::vector<float>(4, 1.0f), 1, 4);
  // The input must have exactly the fitted n_cols columns.
  EXPECT_EQ(error_of([&] { fitted.transform(wider); }),
            "dimension mismatch: target encoder feature count (expected 3, got 4)");
  const DMatrix numeric = DMatrix::from_dense_vec(std::vector<float>(3, 1.0f), 1, 3);
  // The encoded column must still be marked categorical in the new input.
  EXPECT_EQ(error_of([&] { fitted.transform(numeric); }),
            "invalid parameter `columns`: column 0 is not categorical; mark it with with_feature_types");
}

TEST(TargetStatsJson, CompactKeysInOrderAndRoundTrip) {
  const DMatrix m = small();
  auto fitted = encoder(0.1, 1.0, 1, 11).fit_transform(m, std::vector<std::size_t>{2, 0}).second;
  const std::string text = fitted.encode();
  // Keys come out in the order n_cols, prior, columns, and the columns appear in the listed order.
  // With prior 0.1 and weight 1, category 5 of column 0 gives (1 + 0.1) / 3 = 0.36666667 and
  // category 2 gives (2 + 0.1) / 4 = 0.525.
  EXPECT_EQ(
      text,
      "{\"n_cols\":3,\"prior\":0.1,\"columns\":[{\"column\":2,\"categories\":[0,1],\"values\":[0.36666667,0.525]},"
      "{\"column\":0,\"categories\":[2,5,7],\"values\":[0.525,0.36666667,0.55]}]}");
  const FittedTargetEncoder back = FittedTargetEncoder::decode(text);
  EXPECT_EQ(back, fitted);
  // Encoding the decoded value reproduces the text exactly.
  EXPECT_EQ(back.encode(), text);
  // Keys in any order, unknown keys skipped, records as arrays.
  const FittedTargetEncoder loose = FittedTargetEncoder::decode(
      R"( {"columns": [[2, [0, 1], [0.36666667, 0.525]], {"values": [0.525, 0.36666667, 0.55], "x": [1],
           "categories": [2, 5, 7], "column": 0}], "extra": {"a": null}, "prior": 0.1, "n_cols": 3} )");
  EXPECT_EQ(loose, fitted);
}

TEST(TargetStatsJson, Refusals) {
  // Parse errors carry a line and column. Checks on the decoded content carry the model format
  // prefix instead: a finite prior, at least one column, distinct columns below n_cols, equal
  // lengths, strictly ascending categories and finite values.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"n_cols":2,"prior":1e39,"columns":[]})", "model format error: target encoder: prior must be finite"},
      {R"({"n_cols":2,"prior":0,"columns":[]})", "model format error: target encoder: no encoded columns"},
      {R"({"n_cols":2,"prior":0,"columns":[[2,[],[]]]})",
       "model format error: target encoder: encoded columns must be distinct and < n_cols"},
      {R"({"n_cols":2,"prior":0,"columns":[[1,[],[]],[1,[],[]]]})",
       "model format error: target encoder: encoded columns must be distinct and < n_cols"},
      {R"({"n_cols":2,"prior":0,"columns":[[1,[1],[]]]})",
       "model format error: target encoder: categories and values differ in length"},
      {R"({"n_cols":2,"prior":0,"columns":[[1,[1,1],[0,0]]]})",
       "model format error: target encoder: categories must be strictly ascending"},
      {R"({"n_cols":2,"prior":0,"columns":[[1,[1,2],[0,1e39]]]})",
       "model format error: target encoder: encoded values must be finite"},
      {R"({"n_cols":2,"prior":0,"prior":0,"columns":[]})", "duplicate field `prior` at line 1 column 31"},
      {R"({"n_cols":2,"columns":[]})", "missing field `prior` at line 1 column 25"},
      {R"({"n_cols":2,"prior":0,"columns":[]} x)", "trailing characters at line 1 column 37"},
      {R"([2, 0])", "invalid length 2, expected struct FittedRepr with 3 elements at line 1 column 6"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(error_of([&, &text = text] { FittedTargetEncoder::decode(text); }), expected) << text;
  }
  // 200 nested brackets go past the decoder's nesting limit; only the phrase is checked, not the
  // full message.
  std::string deep(200, '[');
  EXPECT_NE(error_of([&] { FittedTargetEncoder::decode(deep); }).find("recursion limit exceeded"),
            std::string::npos);
}

TEST(TargetStatsFit, SameResultsOnAnyPoolSize) {
  rng::Rng r(9);
  const std::size_t n = 20'000, cols = 6;
  std::vector<float> v(n * cols), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Every column is categorical, with codes drawn by r.below(c * 40 + 3), and the labels come
    // from next_f64.
    for (std::size_t c = 0; c < cols; ++c) v[i * cols + c] = static_cast<float>(r.below(c * 40 + 3));
    y[i] = static_cast<float>(r.next_f64());
  }
  const DMatrix m = DMatrix::from_dense_vec(v, n, cols)
                        .with_label_matrix(y, 1)
                        .with_feature_types(std::vector<std::uint8_t>(cols, 1));
  const OrderedTargetEncoder e = encoder(std::nullopt, 3.0, 4, 21);
  auto fit_in = [&](std::size_t threads) {
    parallel::ThreadPool pool(threads);
    return parallel::testing::within_deadline([&] {
      // fit_transform runs inside pool.install, and within_deadline wraps the whole run.
      return pool.install([&] { return e.fit_transform(m, std::vector<std::size_t>{5, 0, 2, 3}); });
    });
  };
  auto [a, fa] = fit_in(1);
  auto [b, fb] = fit_in(4);
  // Four permutations over four listed columns, given out of order, must give the same fitted
  // encoder and the same bits on one thread or four.
  EXPECT_EQ(fa, fb);
  ASSERT_EQ(a.dense_values().size(), b.dense_values().size());
  // memcmp compares bytes, so it also catches differences that == would hide, such as -0 against
  // +0.
  EXPECT_EQ(0,
            std::memcmp(a.dense_values().data(), b.dense_values().data(), a.dense_values().size() * sizeof(float)));
}

}  // namespace
}  // namespace velmarind::data::target_stats

// The forest generator: the column codec, the fit's classes and layout, the
// counter-based draws and the RePaint schedule, independence from the pool
// size and from the other rows, and the metadata refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "diffusion/forest/encoding.h"
#include "diffusion/forest/forest.h"
#include "diffusion/forest/sampler.h"
#include "model/native.h"
#include "test_training_support.h"

namespace velmarind::diffusion::forest {
namespace {

using training::testing::error_of;
using training::testing::in_pool;
using training::testing::same_bits;

constexpr float NAN32 = std::numeric_limits<float>::quiet_NaN();

// Starts from the flow-matching preset and cuts levels, duplication, rounds, depth and bins so
// fits stay fast; the method passed replaces the preset's.
ForestParams small(ForestMethod method, std::size_t n_t = 4) {
  ForestParams p = ForestParams::preset("forest_flow");
  p.method = method;
  p.n_t = n_t;
  p.duplicate_k = 3;
  p.num_boost_round = 3;
  p.training.max_depth = 3;
  p.training.max_bin = 16;
  return p;
}

// Columns a ~ N(0, 1), b = a + 0.1 e, and a category in {0, 1, 2}.
std::vector<float> table_values(std::size_t n, std::uint64_t seed) {
  // Three values per row, row-major.
  std::vector<float> v(n * 3);
  for (std::size_t r = 0; r < n; ++r) {
    // Draws are indexed by position, 2r and 2r + 1, so row r depends only on the seed and r, not
    // on how many rows are built.
    const double a = normal_draw(seed, 2 * r);
    v[r * 3] = static_cast<float>(a);
    v[r * 3 + 1] = static_cast<float>(a + 0.1 * normal_draw(seed, 2 * r + 1));
    // The category cycles 0, 1, 2, so the three are equally frequent when n is a multiple of 3.
    v[r * 3 + 2] = static_cast<float>(r % 3);
  }
  return v;
}

data::DMatrix table(std::size_t n, std::uint64_t seed = 5) {
  return data::DMatrix::from_dense_vec(table_values(n, seed), n, 3);
}

const std::vector<ColumnKind> KINDS = {ColumnKind::Continuous, ColumnKind::Continuous, ColumnKind::Categorical};

TEST(ForestEncoding, CategoriesEncodeAndDecode) {
  const std::vector<ColumnKind> kinds = {ColumnKind::Categorical};
  const std::vector<double> rows = {5, 1, 2, NAN, 2, 1};
  // Categories are the sorted distinct non-NaN values, {1, 2, 5}; the first, 1, is the baseline
  // and gets no slot, so three categories take two slots.
  const std::vector<Column> cols = encoding::describe_columns(kinds, rows);
  ASSERT_EQ(cols[0].categories, (std::vector<double>{1, 2, 5}));
  EXPECT_EQ(encoding::encoded_width(cols), 2u);
  struct Case {
    float value;
    double a, b;
  };
  // 1 encodes as all zeros, 2 and 5 each set their own slot, and an unseen 7 also gives all zeros;
  // encode_row returns the number of slots written.
  for (const Case& c : {Case{1, 0, 0}, Case{2, 1, 0}, Case{5, 0, 1}, Case{7, 0, 0}}) {
    std::vector<double> out(2);
    EXPECT_EQ(encoding::encode_row(cols, std::vector<float>{c.value}, out), 2u);
    EXPECT_EQ(out, (std::vector<double>{c.a, c.b})) << c.value;
  }
  std::vector<double> out(2);
  encoding::encode_row(cols, std::vector<float>{NAN32}, out);
  // A missing categorical cell makes every one of its slots NaN.
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
  // Decoding through unit scales: (0.4, 0.5) keeps the baseline, (0.7, 0.7)
  // takes the first maximum.
  ForestModel m;
  m.columns = cols;
  m.scales = {Scale{0.0, 2.0}, Scale{0.0, 2.0}};  // unscaled u = s + 1
  std::vector<float> decoded(2);
  // Two rows of two slots each: (-0.6, -0.5) and (-0.3, -0.3), which unscale to (0.4, 0.5) and
  // (0.7, 0.7).
  m.decode_rows(std::vector<double>{-0.6, -0.5, -0.3, -0.3}, decoded);
  EXPECT_EQ(decoded, (std::vector<float>{1, 2}));
  // Integers round half to even, then clamp to the observed range.
  m.columns = {Column{ColumnKind::Integer, 0, 3, {}}};
  m.scales = {Scale{0.0, 2.0}};
  std::vector<float> ints(3);
  // Unscaled by +1 the inputs are 2.5, 1.5 and 3.5; half to even gives 2, 2 and 4, and 4 is
  // clamped to the maximum 3.
  m.decode_rows(std::vector<double>{1.5, 0.5, 2.5}, ints);
  EXPECT_EQ(ints, (std::vector<float>{2, 2, 3}));
  m.columns[0].max = 10;
  m.decode_rows(std::vector<double>{1.5, 0.5, 2.5}, ints);
  // With the maximum raised to 10 the 4 survives the clamp.
  EXPECT_EQ(ints, (std::vector<float>{2, 2, 4}));
  // A constant slot gets range 1; a lone category takes no slot.
  const std::vector<Scale> scales = encoding::scales_of(std::vector<double>{3, 3, 3}, 1);
  // Scale holds the minimum and the range; all values equal 3, so the minimum is 3 and the range 0
  // is replaced by 1.
  EXPECT_EQ(scales[0], (Scale{3, 1}));
  // A categorical column with one category has only the baseline, so it takes zero slots.
  EXPECT_EQ(encoding::describe_columns(kinds, std::vector<double>{3, 3})[0].width(), 0u);
  EXPECT_EQ(error_of([&] {
              encoding::describe_columns(kinds, std::vector<double>{NAN, NAN});
            }),
            "invalid data: column 0 has no observed value");
}

TEST(ForestStreams, GoldenPriorAndLevels) {
  // A fixed value pins the counter-based normal draw and its stream keys bit for bit, so changing
  // either shows up here.
  EXPECT_EQ(normal_draw(stream_key(0, stream_key(0, TAG_PRIOR)), 0), 0.23007119812233034);
  // With two levels the first sits at time 0.001 and the last at 1.0.
  EXPECT_EQ(level_time(0, 2), 0.001);
  EXPECT_EQ(level_time(1, 2), 1.0);
  EXPECT_EQ(error_of([] { noise_levels(1); }), "invalid parameter `n_t`: needs at least 2 noise levels, got 1");
  EXPECT_EQ(error_of([] {
              validate_method(DiffusionMethod{1, 1});
            }),
            "invalid parameter `method`: the minimum (1) must be below the maximum (1)");
  EXPECT_EQ(error_of([] {
              validate_method(DiffusionMethod{0, 1});
            }),
            "invalid parameter `method`: must be > 0, got 0");
}

TEST(ForestFit, ClassesLayoutAndRefusals) {
  std::vector<float> v = {1, 2, 3, 4, 5, 6, 7, 8};
  const ForestParams p = small(FlowMethod{}, 2);
  // Four rows of two features with class labels 2, 0, 2, 1.
  const ForestModel labelled = ForestModel::fit(
      p, data::DMatrix::from_dense_vec(v, 4, 2).with_label_matrix(std::vector<float>{2, 0, 2, 1}, 1));
  EXPECT_EQ(labelled.classes, (std::vector<double>{0, 1, 2}));
  // Class probabilities are training frequencies in sorted class order: one 0, one 1, two 2s.
  EXPECT_EQ(labelled.class_probs, (std::vector<double>{0.25, 0.25, 0.5}));
  EXPECT_FALSE(labelled.per_output);
  // Without missing cells there is one model per class and level: 3 classes x 2 levels = 6.
  EXPECT_EQ(labelled.models.size(), 6u);
  // Both zeros are one class, also when sampling and imputing.
  std::vector<float> z = {1, 2, 3, 4, 5, 6};
  ForestParams d = small(DiffusionMethod{0.1, 8.0}, 2);
  const ForestModel zeros = ForestModel::fit(
      d, data::DMatrix::from_dense_vec(z, 3, 2).with_label_matrix(std::vector<float>{-0.0f, 0.0f, 1}, 1));
  EXPECT_EQ(zeros.classes, (std::vector<double>{0, 1}));
  // The merged class is stored as +0, not -0.
  EXPECT_FALSE(std::signbit(zeros.classes[0]));
  EXPECT_EQ(zeros.class_probs, (std::vector<double>{2.0 / 3.0, 1.0 / 3.0}));
  // Either zero is accepted when asking for samples of that class.
  EXPECT_EQ(error_of([&] { zeros.sample_for_labels(std::vector<float>{0.0f, -0.0f}, 1); }), "");
  EXPECT_EQ(error_of([&] { zeros.sample_for_labels(std::vector<float>{0.5f}, 1); }),
            "invalid labels: label 0.5 was not a training class");
  // One missing cell switches to one model per encoded slot.
  v[3] = NAN32;
  const ForestModel missing = ForestModel::fit(p, data::DMatrix::from_dense_vec(v, 4, 2));
  EXPECT_TRUE(missing.per_output);
  EXPECT_TRUE(missing.classes.empty());
  // Unlabelled, per slot: 2 levels x 2 encoded slots = 4 models.
  EXPECT_EQ(missing.models.size(), 4u);

  const std::vector<float> one(4, 1.0f);
  auto plain = [&] { return data::DMatrix::from_dense_vec(v, 4, 2); };
  struct Case {
    const char* what;
    data::DMatrix data;
    std::string error;
  };
  // Most cases set two unsupported fields, and the message names the one earlier in the order
  // weights, base margin, groups, label bounds, feature weights, which is the order of the checks.
  const std::vector<Case> cases = {
      {"weights", plain().with_weights(one).with_base_margin(one),
       "invalid weights: forest models do not support instance weights"},
      {"margins", plain().with_base_margin(one).with_label_bounds(one, one),
       "invalid base_margin: forest models do not support base margins"},
      {"groups", plain().with_group_sizes(std::vector<std::size_t>{4}).with_label_bounds(one, one),
       "invalid group_sizes: forest models do not support ranking groups"},
      {"bounds", plain().with_label_bounds(one, one).with_feature_weights(std::vector<float>{1, 1}),
       "invalid label_bounds: forest models do not support label bounds"},
      {"feature weights", plain().with_feature_weights(std::vector<float>{1, 1}),
       "invalid feature_weights: forest models do not support feature weights"},
      {"label matrix", plain().with_label_matrix(std::vector<float>(8, 1.0f), 2),
       "invalid labels: forest models do not support label matrices (labels are class labels)"},
      {"all missing", data::DMatrix::from_dense_vec(std::vector<float>(4, NAN32), 2, 2),
       "invalid data: every row is entirely missing"},
      {"class without a value",
       data::DMatrix::from_dense_vec(std::vector<float>{1, NAN32, 2, 3, 4, 5}, 3, 2)
           .with_label_matrix(std::vector<float>{0, 1, 1}, 1),
       "invalid data: class 0 has no observed value in encoded column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { ForestModel::fit(p, c.data); }), c.error) << c.what;
  ForestParams kinds = p;
  kinds.column_kinds = std::vector<ColumnKind>{ColumnKind::Categorical};
  // column_kinds must give one kind per feature column.
  EXPECT_EQ(error_of([&] { ForestModel::fit(kinds, plain()); }),
            "dimension mismatch: column_kinds (expected 2, got 1)");
  kinds.column_kinds = std::vector<ColumnKind>{ColumnKind::Categorical, ColumnKind::Categorical};
  // Each column holds one value, so both categorical columns take zero slots.
  EXPECT_EQ(error_of([&] {
              ForestModel::fit(kinds, data::DMatrix::from_dense_vec(std::vector<float>{1, 2, 1, 2}, 2, 2));
            }),
            "invalid data: every column is a single-category categorical: nothing to model");
}

TEST(ForestSampler, RepaintRunsEachBlockResampleTimes) {
  ForestParams p = small(DiffusionMethod{0.1, 8.0}, 50);
  p.column_kinds = KINDS;
  // 50 levels, so the reverse pass visits step indices 0 through 48.
  ForestModel m = ForestModel::fit(p, table(12));
  std::vector<std::size_t> steps;
  // on_step records the index of every step the sampler takes, repeats included.
  Sampler s(m, std::vector<std::size_t>(2, 0), 3);
  s.on_step([&](std::size_t i) { steps.push_back(i); });
  s.reverse_sde(std::get<DiffusionMethod>(m.method), nullptr, 3, 5);
  std::vector<std::size_t> expected;
  // Nine full blocks of 5 steps each run 3 times in a row; the 4 leftover steps 45 to 48 form a
  // partial block that runs once.
  for (std::size_t block = 0; block < 9; ++block) {
    for (int rep = 0; rep < 3; ++rep) {
      for (std::size_t k = 0; k < 5; ++k) expected.push_back(block * 5 + k);
    }
  }
  for (std::size_t k = 45; k < 49; ++k) expected.push_back(k);
  EXPECT_EQ(steps, expected);
  // jump 0.07 of 100 levels is 7.000000000000001, so blocks of 8.
  EXPECT_EQ(std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(0.07 * 100.0))), 8u);
  // (2, 1.0) never jumps: the same draws as without a schedule.
  const data::DMatrix half =
      data::DMatrix::from_dense_vec(std::vector<float>{0.5f, NAN32, 1, NAN32, NAN32, 2}, 2, 3);
  EXPECT_TRUE(same_bits(m.impute(half, 1, Repaint{2, 1.0}, 4).values, m.impute(half, 1, std::nullopt, 4).values));
  EXPECT_EQ(error_of([&] {
              m.impute(half, 1, Repaint{1, 0.0}, 4);
            }),
            "invalid parameter `repaint.jump`: must be in (0, 1], got 0");
  EXPECT_EQ(error_of([&] {
              m.impute(half, 1, Repaint{1, 1.5}, 4);
            }),
            "invalid parameter `repaint.jump`: must be in (0, 1], got 1.5");
  // Imputing zero copies is refused rather than returning an empty result.
  EXPECT_EQ(error_of([&] { m.impute(half, 0, std::nullopt, 4); }),
            "invalid parameter `n_imputations`: must be at least 1");
  EXPECT_EQ(error_of([&] {
              m.impute(data::DMatrix::from_dense_vec(std::vector<float>{1, 2}, 1, 2), 1, std::nullopt, 4);
            }),
            "dimension mismatch: imputation column count (expected 3, got 2)");
  // Imputation inputs must use categories seen in training.
  EXPECT_EQ(error_of([&] {
              m.impute(data::DMatrix::from_dense_vec(std::vector<float>{1, 2, 7}, 1, 3), 1, std::nullopt, 4);
            }),
            "invalid data: column 2 has category 7, unseen in training");
  // -0.0 is the category 0.
  EXPECT_EQ(error_of([&] {
              m.impute(data::DMatrix::from_dense_vec(std::vector<float>{1, 2, -0.0f}, 1, 3), 1, std::nullopt, 4);
            }),
            "");
}

// Model encodings, samples and imputations from one run, compared across pool sizes.
struct Results {
  std::vector<model::Bytes> encoded;
  std::vector<float> sampled;
  std::vector<float> imputed;
};

Results run(std::size_t threads) {
  // The fit, the sampling and the imputation all run inside the pool, so each of them sees the
  // thread count.
  return in_pool(threads, [] {
    ForestParams p = small(DiffusionMethod{0.1, 8.0}, 4);
    p.column_kinds = KINDS;
    data::DMatrix d = table(30);
    const ForestModel m = ForestModel::fit(p, d);
    Results r;
    // Encodings are compared byte for byte, one per fitted model.
    for (const model::BoostedModel& b : m.models) r.encoded.push_back(model::native::encode(b));
    r.sampled = m.sample(7, 11).values;
    std::vector<float> holes = {0.3f, NAN32, 1, NAN32, 0.2f, NAN32};
    r.imputed = m.impute(data::DMatrix::from_dense_vec(holes, 2, 3), 3, Repaint{2, 0.5}, 9).values;
    return r;
  });
}

TEST(ForestModelRuns, SameResultsForAnyPoolSize) {
  const Results one = run(1);
  const Results four = run(4);
  EXPECT_EQ(one.encoded, four.encoded);
  EXPECT_TRUE(same_bits(one.sampled, four.sampled));
  EXPECT_TRUE(same_bits(one.imputed, four.imputed));
}

TEST(ForestModelRuns, RowsAndImputationsDoNotDependOnTheirCompany) {
  ForestParams p = small(DiffusionMethod{0.1, 8.0}, 4);
  p.column_kinds = KINDS;
  const ForestModel m =
      ForestModel::fit(p, std::move(table(30)).with_label_matrix(std::vector<float>(30, 1.0f), 1));
  const Synthetic a = m.sample(9, 2);
  const Synthetic b = m.sample(4, 2);
  // The first 4 of 9 rows (12 values) match a 4-row run with the same second argument: each row's
  // draws depend on its index, not on the batch size.
  EXPECT_TRUE(same_bits(std::vector<float>(a.values.begin(), a.values.begin() + 12), b.values));
  EXPECT_TRUE(same_bits(std::vector<float>(a.labels->begin(), a.labels->begin() + 4), *b.labels));
  const data::DMatrix holes =
      data::DMatrix::from_dense_vec(std::vector<float>{0.3f, NAN32, 1, NAN32, NAN32, NAN32}, 2, 3)
          .with_label_matrix(std::vector<float>{1, 1}, 1);
  const Imputations five = m.impute(holes, 5, std::nullopt, 6);
  const Imputations three = m.impute(holes, 3, std::nullopt, 6);
  // 18 values are 3 imputations x 2 rows x 3 columns; matching the start of the 5-imputation run
  // shows the output is laid out imputation by imputation, each a full copy of the rows.
  EXPECT_TRUE(same_bits(std::vector<float>(five.values.begin(), five.values.begin() + 18), three.values));
  // The observed cells come back (up to scaling), categories exactly.
  EXPECT_EQ(three.values[2], 1.0f);
  EXPECT_NEAR(three.values[0], 0.3f, 1e-6);
  EXPECT_EQ(error_of([&] { m.sample(0, 1); }), "invalid parameter `n_rows`: must be at least 1");
  EXPECT_EQ(error_of([&] { m.sample_for_labels({}, 1); }), "invalid parameter `labels`: must be at least 1");
  // The model was fitted with labels, so imputation needs each row's class.
  EXPECT_EQ(error_of([&] { m.impute(table(2), 1, std::nullopt, 1); }),
            "invalid labels: a class-conditional model imputes rows of known class: attach labels");
  const ForestModel flow = ForestModel::fit(small(FlowMethod{}, 3), table(10));
  EXPECT_EQ(error_of([&] { flow.impute(table(2), 1, std::nullopt, 1); }),
            "incompatible model for `impute`: imputation needs ForestMethod::Diffusion (flow matching cannot "
            "condition on "
            "the observed entries)");
  EXPECT_EQ(error_of([&] { flow.sample_for_labels(std::vector<float>{1}, 1); }),
            "incompatible model for `labels`: the model was fitted without class labels");
  // An unlabelled model samples without labels.
  EXPECT_FALSE(flow.sample(3, 1).labels.has_value());
}

TEST(ForestModelRuns, EndToEndImputesAndSamplesTheTable) {
  // With 10 levels the last reverse step alone adds noise of sd 0.33 on the
  // [-1, 1] scale, which hides the relation; 30 levels resolve it.
  ForestParams p = small(DiffusionMethod{0.1, 8.0}, 30);
  p.column_kinds = KINDS;
  // More duplication and rounds than small() gives, so the learned relation is strong enough to
  // check.
  p.duplicate_k = 10;
  p.num_boost_round = 20;
  const std::vector<float> x = table_values(200, 21);
  const ForestModel m = ForestModel::fit(p, data::DMatrix::from_dense_vec(x, 200, 3));
  // b imputed from a.
  std::vector<float> holes;
  // Each row keeps a and the category and hides b, which depends on a.
  for (std::size_t r = 0; r < 60; ++r) holes.insert(holes.end(), {x[r * 3], NAN32, x[r * 3 + 2]});
  const Imputations imp = m.impute(data::DMatrix::from_dense_vec(holes, 60, 3), 1, std::nullopt, 3);
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (std::size_t r = 0; r < 60; ++r) {
    const double a = holes[r * 3], b = imp.values[r * 3 + 1];
    sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b;
  }
  // Population covariance, from the sums divided by 60.
  const double cov = sab / 60 - sa / 60 * sb / 60;
  // 3600 is 60 squared, turning the squared sums into squared means.
  const double corr = cov / std::sqrt((saa / 60 - sa * sa / 3600) * (sbb / 60 - sb * sb / 3600));
  // b is a plus 0.1 times standard normal noise, so a good fit gives a correlation near 1; the
  // bound leaves room for a small model.
  EXPECT_GT(corr, 0.7);
  const Synthetic s = m.sample(300, 8);
  double mean = 0;
  std::vector<double> freq(3, 0);
  for (std::size_t r = 0; r < 300; ++r) {
    mean += s.values[r * 3] / 300.0;
    // Categories decode to exactly 0, 1 or 2, so the value indexes freq directly.
    freq[static_cast<std::size_t>(s.values[r * 3 + 2])] += 1.0 / 300.0;
  }
  double data_mean = 0;
  for (std::size_t r = 0; r < 200; ++r) data_mean += x[r * 3] / 200.0;
  EXPECT_NEAR(mean, data_mean, 0.2);
  // Training categories are equally frequent, so each sampled frequency should be near a third.
  for (double f : freq) EXPECT_NEAR(f, 1.0 / 3.0, 0.1);
}

}  // namespace
}  // namespace velmarind::diffusion::forest

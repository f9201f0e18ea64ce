// Fitting a diffusion model: the refusals in order, target standardisation,
// the residualizer's folds and robust spread, the evaluation split, the
// record checks, and fits independent of the pool size.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "diffusion/fit.h"
#include "diffusion/model.h"
#include "diffusion/process.h"
#include "model/native.h"
#include "test_training_support.h"

namespace velmarind::diffusion {
namespace {

using training::testing::error_of;
using training::testing::in_pool;
using training::testing::same_bits;

// n rows, two features, outputs y0 = 1 + 2 x0 + noise and (when two
// outputs) y1 = x1 - x0 + noise.
data::DMatrix toy(std::size_t n, std::size_t n_outputs, std::uint64_t seed = 1) {
  // The generator is seeded, so the same n, n_outputs and seed always give the same matrix; the
  // thread-count test needs both fits to see identical data.
  rng::Rng r(seed);
  rng::NormalSpare spare;
  // Both buffers are row-major: row i of x is x[2i], x[2i + 1] and its labels start at y[i *
  // n_outputs].
  std::vector<float> x(n * 2), y(n * n_outputs);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = r.next_f64();
    const double b = r.next_f64();
    x[i * 2] = static_cast<float>(a);
    x[i * 2 + 1] = static_cast<float>(b);
    // The noise for y1 is drawn only when there are two outputs, so a one-output toy and a
    // two-output toy with the same seed share x only in the first row.
    y[i * n_outputs] = static_cast<float>(1.0 + 2.0 * a + 0.3 * r.normal(spare));
    if (n_outputs == 2) y[i * 2 + 1] = static_cast<float>(b - a + 0.2 * r.normal(spare));
  }
  // The labels go in as a matrix with n_outputs columns, which is how a fit learns the output
  // count.
  return data::DMatrix::from_dense_vec(x, n, 2).with_label_matrix(y, n_outputs);
}

// Shrinks the preset's rounds, repeats, steps and bins so each fit in these tests runs quickly;
// the values are not meant to give good models.
DiffusionParams small(DiffusionParams p) {
  p.num_boost_round = 8;
  p.n_repeats = 3;
  p.n_steps = 4;
  // Only presets that carry a residualizer get its rounds reduced; the plain preset has none.
  if (p.residualizer) p.residualizer->num_boost_round = 5;
  p.training.max_bin = 32;
  return p;
}

TEST(DiffusionFit, RefusesInOrder) {
  const DiffusionParams plain = small(DiffusionParams::treeffuser());
  const data::DMatrix d = toy(10, 1);
  const std::vector<float> ones(10, 1.0f);
  const std::vector<float> lower(10, 0.0f), upper(10, 1.0f);
  struct Case {
    const char* what;
    data::DMatrix data;
    std::string error;
  };
  // Each case breaks exactly one rule, so the message must name that field; even weights that are
  // all 1 are refused rather than ignored.
  const std::vector<Case> cases = {
      {"weights all 1", data::DMatrix(d).with_weights(ones),
       "invalid weights: diffusion models do not support instance weights"},
      {"base margins", data::DMatrix(d).with_base_margin(ones),
       "invalid base_margin: diffusion models do not support base margins"},
      {"groups", data::DMatrix(d).with_group_sizes(std::vector<std::size_t>{4, 6}),
       "invalid group_sizes: diffusion models do not support ranking groups"},
      {"label bounds", data::DMatrix(d).with_label_bounds(lower, upper),
       "invalid label_bounds: diffusion models do not support label bounds"},
      {"feature weights", data::DMatrix(d).with_feature_weights(std::vector<float>{1.0f, 2.0f}),
       "invalid feature_weights: diffusion models do not support feature weights"},
      {"no labels", data::DMatrix::from_dense_vec({1.0f, 2.0f}, 2, 1),
       "invalid labels: fitting a diffusion model needs labels"},
      {"one row", data::DMatrix::from_dense_vec({1.0f}, 1, 1).with_label_matrix(std::vector<float>{1.0f}, 1),
       "invalid data: fitting a diffusion model needs at least 2 rows"},
  };
  // error_of yields the thrown message, and the empty string when the call succeeds.
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { DiffusionModel::fit(plain, c.data); }), c.error) << c.what;

  // The configuration is validated before the matrix is looked at.
  DiffusionParams bad = plain;
  // The first field of the variance-exploding process is 0, which the parameter check refuses; the
  // data passed is the weighted matrix, yet the error is about `sde`, so parameters are checked
  // before the matrix.
  bad.method = ScoreConfig{VarianceExploding{0.0, 1.0}, NoiseTarget{}, false, UniformTime{}};
  EXPECT_EQ(error_of([&] { DiffusionModel::fit(bad, cases[0].data); }),
            "invalid parameter `sde`: must be > 0, got 0");

  // The default preset cross-fits a residualizer, which needs 80 rows; 79 is refused with advice
  // to drop the residualizer.
  DiffusionParams residualized = small(DiffusionParams::preset_default());
  EXPECT_EQ(error_of([&] { DiffusionModel::fit(residualized, toy(79, 1)); }),
            "invalid data: cross-fitted residualization needs at least 80 rows, got 79; set `residualizer` to "
            "`None`");
  DiffusionParams greedy = plain;
  // The second field is the eval fraction: 0.6 of 2 rows is 1.2, held out as 2, so the count
  // rounds up and nothing is left to train on.
  greedy.early_stopping = EarlyStoppingConfig{5, 0.6};
  EXPECT_EQ(error_of([&] { DiffusionModel::fit(greedy, toy(2, 1)); }),
            "invalid data: `early_stopping.eval_fraction` holds out 2 of 2 rows, leaving none to train on");
  greedy.early_stopping->eval_fraction = 0.1;
  // With 0.1 the same two rows fit, so at least one row stays for training.
  EXPECT_EQ(error_of([&] { DiffusionModel::fit(greedy, toy(2, 1)); }), "");
}

TEST(DiffusionFit, StandardisesTargets) {
  // A constant column gets scale 1 and mean its value.
  const std::vector<float> x = {0.0f, 1.0f, 2.0f, 3.0f};
  // Row-major two columns: column 0 is 5, 5, 5, 5 and column 1 is 1, 3, 5, 7.
  const std::vector<float> y = {5.0f, 1.0f, 5.0f, 3.0f, 5.0f, 5.0f, 5.0f, 7.0f};
  const data::DMatrix d = data::DMatrix::from_dense_vec(x, 4, 1).with_label_matrix(y, 2);
  DiffusionParams p = small(DiffusionParams::treeffuser());
  // Early stopping is removed so none of the four rows is held out.
  p.early_stopping.reset();
  const DiffusionModel m = DiffusionModel::fit(p, d);
  EXPECT_EQ(m.target_mean, (std::vector<double>{5.0, 4.0}));
  // Column 1 has mean 4 and squared deviations 9, 1, 1, 9, so the scale is sqrt(20 / 4) = sqrt(5):
  // the variance divides by n, not n - 1.
  EXPECT_EQ(m.target_scale, (std::vector<double>{1.0, std::sqrt(5.0)}));
  EXPECT_EQ(m.n_outputs, 2u);
  EXPECT_EQ(m.n_features, 1u);
  EXPECT_EQ(m.regressor.n_features, 4u);  // 2 noisy targets + 1 feature + time
  EXPECT_EQ(m.n_steps, 4u);
}

TEST(DiffusionFit, FoldSizesAndCounts) {
  // Sizes differ by at most one and the extra rows go to the first folds: 81 = 41 + 40 and 10 = 4
  // + 3 + 3.
  EXPECT_EQ(fit::fold_sizes(81, 2), (std::vector<std::size_t>{41, 40}));
  EXPECT_EQ(fit::fold_sizes(10, 3), (std::vector<std::size_t>{4, 3, 3}));
  struct Case {
    std::size_t n, folds, models;
  };
  // Asking for 10 folds over 80 and 200 rows yields only 2 and 5 fold models (40 rows each), while
  // 3 folds over 200 rows are kept as asked.
  for (const Case& c : {Case{80, 10, 2}, Case{200, 10, 5}, Case{200, 3, 3}}) {
    DiffusionParams p = small(DiffusionParams::preset_default());
    p.residualizer->folds = c.folds;
    const DiffusionModel m = DiffusionModel::fit(p, toy(c.n, 1));
    ASSERT_TRUE(m.residualizer);
    EXPECT_EQ(m.residualizer->models.size(), c.models) << c.n << " rows, " << c.folds << " folds";
  }
}

TEST(DiffusionFit, RobustScaleFallbacks) {
  // With five values, q(0.01) lies at position 0.01 x 4 = 0.04 of the sorted list, between -2 and
  // -1, giving -2 + 0.04 = -1.96 by linear interpolation.
  std::vector<double> spread = {-2.0, -1.0, 0.0, 1.0, 2.0};
  // Winsorised at q(0.01) = -1.96 and q(0.99) = 1.96.
  const std::vector<double> w = {-1.96, -1.0, 0.0, 1.0, 1.96};
  double squares = 0.0;
  for (double v : w) squares += v * v;
  // The expected spread is the root mean square of the winsorised values about their centre, which
  // is 0 here, divided by n.
  EXPECT_DOUBLE_EQ(fit::robust_scale(spread), std::sqrt(squares / 5.0));

  // A spread below 2^-52 falls back to 1.4826 x the median absolute
  // deviation when that is above 2^-52 ...
  std::vector<double> tiny = {3e-16, 0.0, 3e-16, 0.0};
  // The spread here is about 1.5e-16, below 2^-52 (about 2.22e-16); the median is 1.5e-16, every
  // absolute deviation is 1.5e-16, and 1.4826 times that is about 2.224e-16, just above the
  // threshold.
  EXPECT_EQ(fit::robust_scale(tiny), (3e-16 * 0.5) * 1.4826);
  // ... and to 1 otherwise: values constant but for outliers beyond the
  // 1% tails, and a constant column.
  std::vector<double> outliers(300, 3.0);
  outliers[0] = 50.0;
  outliers[1] = -50.0;
  // Both outliers sit outside the 1% tails of 300 values, so both quantiles are 3 and the
  // winsorised column is constant; the median absolute deviation is 0 as well, leaving the
  // fallback 1.
  EXPECT_EQ(fit::robust_scale(outliers), 1.0);
  std::vector<double> flat(100, 0.25);
  EXPECT_EQ(fit::robust_scale(flat), 1.0);
}

TEST(DiffusionFit, SameBitsWithOneAndFourThreads) {
  DiffusionParams p = small(DiffusionParams::preset_default());
  p.residualizer->folds = 2;
  const data::DMatrix d = toy(90, 2);
  // Each fit runs inside a pool of the given size, over the same params and data.
  auto fit_in = [&](std::size_t threads) { return in_pool(threads, [&] { return DiffusionModel::fit(p, d); }); };
  const DiffusionModel one = fit_in(1);
  const DiffusionModel four = fit_in(4);
  // Comparing the native encodings checks the regressors byte for byte, not just their
  // predictions.
  EXPECT_EQ(model::native::encode(one.regressor), model::native::encode(four.regressor));
  ASSERT_TRUE(one.residualizer && four.residualizer);
  for (std::size_t k = 0; k < one.residualizer->models.size(); ++k) {
    EXPECT_EQ(model::native::encode(one.residualizer->models[k]),
              model::native::encode(four.residualizer->models[k]));
  }
  // The residualizer's centres and scales must match exactly, not within a tolerance.
  EXPECT_EQ(one.residualizer->center, four.residualizer->center);
  EXPECT_EQ(one.residualizer->scale, four.residualizer->scale);
  // Early stopping recorded a best iteration on the held-out share.
  EXPECT_TRUE(one.regressor.best_iteration.has_value());
}

TEST(DiffusionModelRecord, ValidateMessages) {
  DiffusionParams p = small(DiffusionParams::preset_default());
  p.residualizer->folds = 2;
  // 80 rows is the smallest count the residualizer accepts, and 2 folds give two fold models, the
  // minimum validate allows.
  const DiffusionModel good = DiffusionModel::fit(p, toy(80, 1));
  EXPECT_EQ(error_of([&] { good.validate(); }), "");
  struct Case {
    const char* what;
    void (*change)(DiffusionModel&);
    std::string error;
  };
  const std::vector<Case> cases = {
      {"method",
       [](DiffusionModel& m) {
         // The second time-sampling field is 0, which fails as `time_sampling`, and validate
         // prefixes every message with "model format error".
         m.method = FlowMatchingConfig{LinearPath{}, LogNoiseNormal{0, 0}, OdeSolver::Euler};
       },
       "model format error: invalid parameter `time_sampling`: must be > 0, got 0"},
      {"no outputs", [](DiffusionModel& m) { m.n_outputs = 0; },
       "model format error: a diffusion model needs at least one feature and one output"},
      {"scale 0", [](DiffusionModel& m) { m.target_scale[0] = 0.0; },
       "model format error: the label standardization needs 1 finite means and positive scales"},
      {"scale -1", [](DiffusionModel& m) { m.target_scale[0] = -1.0; },
       "model format error: the label standardization needs 1 finite means and positive scales"},
      {"mean count", [](DiffusionModel& m) { m.target_mean.push_back(0.0); },
       "model format error: the label standardization needs 1 finite means and positive scales"},
      {"overflow", [](DiffusionModel& m) { m.n_features = std::numeric_limits<std::size_t>::max(); },
       "model format error: the feature count overflows usize"},
      {"regressor shape", [](DiffusionModel& m) { m.n_features = 3; },
       "model format error: the regressor must be a reg:squarederror model (scale_pos_weight 1) with 6 features "
       "and 1 outputs, got `reg:squarederror` with 5 and 1"},
      {"one fold model", [](DiffusionModel& m) { m.residualizer->models.pop_back(); },
       "model format error: the residualizer needs at least two fold models"},
      {"fold model shape", [](DiffusionModel& m) { m.residualizer->models[1] = m.regressor; },
       "model format error: the residualizer model must be a reg:squarederror model (scale_pos_weight 1) with 2 "
       "features and 1 outputs, got `reg:squarederror` with 5 and 1"},
      {"residual scale", [](DiffusionModel& m) { m.residualizer->scale[0] = std::nan(""); },
       "model format error: the residualizer needs 1 finite centers and positive scales"},
  };
  // Each case edits a fresh copy of the valid model, so only one thing is wrong at a time.
  for (const Case& c : cases) {
    DiffusionModel m = good;
    c.change(m);
    EXPECT_EQ(error_of([&] { m.validate(); }), c.error) << c.what;
  }
}

TEST(DiffusionDenseFeatures, MissingAndAbsentCellsAreNan) {
  // Row offsets {0, 1, 3} give row 0 one entry (column 1 = 4) and row 1 two (column 0 = 5, column
  // 2 = 6), over 3 columns.
  const data::DMatrix csr = data::DMatrix::from_csr({0, 1, 3}, {1, 0, 2}, {4.0f, 5.0f, 6.0f}, 3);
  // The result is row-major rows x columns, with cells absent from the sparse matrix stored as NaN
  // rather than 0.
  const std::vector<float> d = fit::dense_features(csr, "data");
  ASSERT_EQ(d.size(), 6u);
  EXPECT_TRUE(std::isnan(d[0]));
  EXPECT_EQ(d[1], 4.0f);
  EXPECT_TRUE(std::isnan(d[2]));
  EXPECT_EQ(d[3], 5.0f);
  EXPECT_TRUE(std::isnan(d[4]));
  EXPECT_EQ(d[5], 6.0f);
  const std::vector<float> values = {1.0f, -1.0f, 2.0f, 3.0f};
  // -1 is the missing-value sentinel, so that cell becomes NaN in the dense copy.
  const data::DMatrix sentinel = data::DMatrix::from_dense_with_missing(values, 2, 2, -1.0f);
  const std::vector<float> s = fit::dense_features(sentinel, "data");
  EXPECT_EQ(s[0], 1.0f);
  EXPECT_TRUE(std::isnan(s[1]));
  EXPECT_EQ(s[3], 3.0f);
}

}  // namespace
}  // namespace velmarind::diffusion

// The diffusion processes and the noisy training set: stream goldens, the
// time grid and its lookup, endpoint rows, the layout of the training set
// and the continuation of its random stream.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "diffusion/fit.h"
#include "diffusion/process.h"
#include "test_training_support.h"

namespace velmarind::diffusion {
namespace {

using training::testing::error_of;
// A float NaN, used as a missing feature value.
constexpr float FNAN = std::numeric_limits<float>::quiet_NaN();

// Pins the first normal draw of the seed-0 training-set stream, so any change to seeding, salting
// or the normal method shows up.
TEST(DiffusionStreams, FitStreamGolden) {
  rng::Rng r = process::fit_stream(0, process::SALT_TRAINING_SET);
  rng::NormalSpare spare;
  EXPECT_EQ(r.normal(spare), 0.5779789231001812);
  // The four-word rule: the state words are mix(m + kG), m = mix((seed ^ salt) + G).
  const std::uint64_t m = rng::mix64((7 ^ process::SALT_FOLDS) + rng::GOLDEN);
  // Seed 7 with the folds salt. Its four state words follow the rule above, with multipliers 1
  // through 4.
  const rng::Rng s = process::fit_stream(7, process::SALT_FOLDS);
  for (std::uint64_t k = 0; k < 4; ++k) EXPECT_EQ(s.state()[k], rng::mix64(m + (k + 1) * rng::GOLDEN));
}

// 1024 evenly spaced times from 1e-5 to 1. Each step is (1 - 1e-5) / 1023, and the values must be
// strictly increasing.
TEST(DiffusionTimeGrid, EndsAndSpacing) {
  const process::Table& grid = process::time_grid();
  EXPECT_EQ(grid[0], 1e-5);
  EXPECT_EQ(grid[1023], 1.0);
  EXPECT_EQ(grid[1], 1e-5 + 0.0009775073313782992);
  for (std::size_t k = 1; k < grid.size(); ++k) EXPECT_LT(grid[k - 1], grid[k]);
}

TEST(DiffusionInterpolate, SegmentOfTheKnotsBelow) {
  process::Table knots{};
  process::Table values{};
  for (std::size_t k = 0; k < knots.size(); ++k) {
    knots[k] = static_cast<double>(k);
    values[k] = static_cast<double>(k * k);  // curved, so a wrong segment shows
  }
  const double above = std::nextafter(1023.0, 2000.0);
  struct Case {
    const char* what;
    double x, expected;
  };
  const std::vector<Case> cases = {
      {"the first knot", 0.0, 0.0},
      {"a knot", 1.0, 1.0},
      {"inside segment 1..2, not extrapolated from 0..1", 1.5, 2.5},
      {"the upper end of segment 1..2", 2.0, 4.0},
      {"just above a knot", std::nextafter(2.0, 3.0), 4.0 + (std::nextafter(2.0, 3.0) - 2.0) * 5.0},
      {"below the table: the first segment extended", -1.0, -1.0},
      {"above the table: the last segment extended", above,
       1022.0 * 1022.0 + (above - 1022.0) * (1023.0 * 1023.0 - 1022.0 * 1022.0)},
  };
  for (const Case& c : cases) EXPECT_EQ(process::interpolate(knots, values, c.x), c.expected) << c.what;
  // NaN is below no knot: the first segment, which carries the NaN through.
  EXPECT_TRUE(std::isnan(process::interpolate(knots, values, std::numeric_limits<double>::quiet_NaN())));
  // A flat segment gives its upper knot's value.
  knots[1] = knots[0];
  // With knots 0 and 1 both at 0, x = 0 gives values[1] = 1, not values[0] = 0.
  EXPECT_EQ(process::interpolate(knots, values, knots[0]), values[1]);
}

// endpoint_rows takes 5% of f, rounds half to even and keeps at least 1. So 30 gives 1.5 → 2, 50
// gives 2.5 → 2, 70 gives 3.5 → 4, and 10 gives 0.5 → 0, which is raised to 1.
TEST(DiffusionEndpointRows, FivePercentHalfToEven) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{1, 1},  {9, 1},  {10, 1},
                                                                  {30, 2}, {50, 2}, {70, 4}};
  for (const auto& [f, rows] : cases) EXPECT_EQ(fit::endpoint_rows(f), rows) << f;
}

// try_filled returns a zero-filled vector. A request of 2^62 floats fails to allocate, and the
// refusal is phrased against `n_imputations`.
TEST(DiffusionTryFilled, MemoryMessage) {
  EXPECT_EQ(process::try_filled(3), std::vector<float>(3, 0.0f));
  const std::size_t huge = std::size_t{1} << 62;
  EXPECT_EQ(error_of([&] { process::try_filled(huge); }),
            "invalid parameter `n_imputations`: " + std::to_string(huge) + " values do not fit in memory");
}

// A source of three rows, two features (the second categorical in
// `types`) and two outputs.
struct Source {
  // Three rows of two features, stored row by row. The first feature of row 1 is missing.
  std::vector<float> features = {0.5f, 1.0f, FNAN, 2.0f, 1.5f, 3.0f};
  std::vector<double> targets = {0.1, -0.2, 1.0, 0.0, -1.0, 2.0};
  std::vector<std::uint8_t> types = {0, 1};
  // Wraps the arrays with 2 features and 2 outputs for the given method.
  fit::TrainingSource with(const Method& m) const { return {m, features, targets, types, 2, 2}; }
};

// Source rows {2, 0, 1} repeated twice give 6 rows, and row i comes from rows[i % 3]. Columns are
// the 2 noisy outputs, then the 2 features, then the time, plus a log noise scale when the
// noise-level feature is on. So the categorical flag moves to column 3.
TEST(DiffusionTrainingSet, LayoutPerMethod) {
  const Source src;
  const std::vector<std::size_t> rows = {2, 0, 1};
  struct Case {
    Method method;
    std::size_t time_columns;
  };
  const std::vector<Case> cases = {
      {ScoreConfig{VarianceExploding{0.01, 20.0}, NoiseTarget{}, false, UniformTime{}}, 1},
      {ScoreConfig{VarianceExploding{0.01, 20.0}, Edm{1.0}, true, LogNoiseNormal{-1.2, 1.2}}, 2},
      {FlowMatchingConfig{LinearPath{}, UniformTime{}, OdeSolver::Heun}, 1},
  };
  for (const Case& c : cases) {
    rng::Rng r = process::fit_stream(3, process::SALT_TRAINING_SET);
    rng::NormalSpare spare;
    const data::DMatrix m = fit::TrainingSet::build(src.with(c.method), rows, 2, r, spare);
    ASSERT_EQ(m.n_rows(), 6u);
    ASSERT_EQ(m.n_cols(), 4u + c.time_columns);
    EXPECT_EQ(m.n_targets(), 2u);
    std::vector<std::uint8_t> flags(4 + c.time_columns, 0);
    flags[3] = 1;
    EXPECT_EQ(m.feature_types(), flags);
    const std::span<const float> v = m.dense_values();
    for (std::size_t i = 0; i < 6; ++i) {
      const std::size_t r_src = rows[i % 3];
      const float* row = v.data() + i * m.n_cols();
      // Conditioning block copied (NaN stays missing), time inside (0, 1].
      if (std::isnan(src.features[r_src * 2])) {
        EXPECT_TRUE(std::isnan(row[2]));
      } else {
        EXPECT_EQ(row[2], src.features[r_src * 2]);
      }
      EXPECT_EQ(row[3], src.features[r_src * 2 + 1]);
      EXPECT_GT(row[4], 0.0f);
      EXPECT_LE(row[4], 1.0f);
      if (c.time_columns == 2) {
        // The extra column holds log of the noise scale at the row's time, within float tolerance.
        const double s = process::noise_scale(c.method, static_cast<double>(row[4]));
        EXPECT_NEAR(row[5], std::log(s), 1e-3);
      }
    }
  }
}

TEST(DiffusionTrainingSet, ScoreNoiseRowsFollowTheStream) {
  // One row, one output, uniform times, noise target: the time takes one
  // draw, the normal two (its sine partner waits in the spare), so a
  // second build's noise is the first build's spare.
  const Method m = ScoreConfig{VariancePreserving{0.1, 20.0}, NoiseTarget{}, false, UniformTime{}};
  const std::vector<float> features = {0.25f};
  const std::vector<double> targets = {0.75};
  const fit::TrainingSource source{m, features, targets, {}, 1, 1};
  const std::vector<std::size_t> rows = {0};

  rng::Rng r = process::fit_stream(11, process::SALT_TRAINING_SET);
  rng::NormalSpare spare;
  const data::DMatrix first = fit::TrainingSet::build(source, rows, 1, r, spare);
  const data::DMatrix second = fit::TrainingSet::build(source, rows, 1, r, spare);

  rng::Rng e = process::fit_stream(11, process::SALT_TRAINING_SET);
  // Maps a uniform draw in [0, 1) onto times in [1e-5, 1).
  const double t1 = e.next_f64() * 0.99999 + 1e-5;
  const double u1 = e.next_f64();
  const double u2 = e.next_f64();
  // Box–Muller on 1 - u1, so a zero draw never reaches log(0).
  const double radius = std::sqrt(std::log(1.0 - u1) * (-2.0));
  const double eps1 = std::cos(u2 * rng::TWO_PI) * radius;
  const double eps2 = std::sin(u2 * rng::TWO_PI) * radius;
  const double t2 = e.next_f64() * 0.99999 + 1e-5;
  // The first build uses the cosine normal. The second build takes the waiting sine partner, and
  // only its time consumes a fresh draw.
  for (const auto& [mat, t, eps] : {std::tuple{&first, t1, eps1}, std::tuple{&second, t2, eps2}}) {
    const process::SdeCoefficients c = process::sde_at(std::get<VariancePreserving>(m.score()->sde), t);
    const std::span<const float> v = mat->dense_values();
    EXPECT_EQ(v[1], 0.25f);
    EXPECT_EQ(v[2], static_cast<float>(t));
    // The noisy target is s × eps + a × y, and the noise target's label is -eps.
    EXPECT_EQ(v[0], static_cast<float>(c.s * eps + c.a * 0.75));
    EXPECT_EQ((*mat->labels())[0], static_cast<float>(-eps));
  }
}

// For EDM with sigma_data 0.5, v = s² + 0.25. The input is scaled by 1/sqrt(v), and the label is
// (y - x × 0.25 / v) / (s × 0.5 / sqrt(v)).
TEST(DiffusionTrainingSet, EdmAndFlowTargets) {
  const std::vector<float> features = {0.0f};
  const std::vector<double> targets = {1.5};
  const std::vector<std::size_t> rows = {0};
  {
    const Method m = ScoreConfig{VarianceExploding{0.01, 20.0}, Edm{0.5}, false, UniformTime{}};
    rng::Rng r = process::fit_stream(0, process::SALT_TRAINING_SET);
    rng::NormalSpare spare;
    const data::DMatrix d = fit::TrainingSet::build({m, features, targets, {}, 1, 1}, rows, 1, r, spare);
    rng::Rng e = process::fit_stream(0, process::SALT_TRAINING_SET);
    rng::NormalSpare es;
    const double t = e.next_f64() * 0.99999 + 1e-5;
    const double eps = e.normal(es);
    const process::SdeCoefficients c = process::sde_at(m.score()->sde, t);
    const double v = c.s * c.s + 0.25;
    const double x = c.s * eps + 1.5;
    EXPECT_EQ(d.dense_values()[0], static_cast<float>(x * (1.0 / std::sqrt(v))));
    EXPECT_EQ((*d.labels())[0], static_cast<float>((1.5 - x * (0.25 / v)) / (c.s * 0.5 / std::sqrt(v))));
  }
  {
    // Uniform flow matching over 50 training rows pins exactly 2 to t = 1.
    const Method m = FlowMatchingConfig{TrigonometricPath{}, UniformTime{}, OdeSolver::Euler};
    rng::Rng r = process::fit_stream(5, process::SALT_TRAINING_SET);
    rng::NormalSpare spare;
    // 50 repeats of one row, and endpoint_rows(50) is 2, so two rows sit at t = 1.
    const data::DMatrix d = fit::TrainingSet::build({m, features, targets, {}, 1, 1}, rows, 50, r, spare);
    std::size_t at_one = 0;
    for (std::size_t i = 0; i < 50; ++i) {
      // Each row has three columns: noisy target, feature and time.
      const float t = d.dense_values()[i * 3 + 2];
      at_one += t == 1.0f ? 1 : 0;
      if (t == 1.0f) {
        // Pure noise: the velocity is cos(pi/2) pi/2 eps - pi/2 y, about -pi/2 y.
        EXPECT_NEAR((*d.labels())[i], -process::HALF_PI * 1.5, 1e-5);
      }
    }
    EXPECT_EQ(at_one, 2u);
  }
}

TEST(DiffusionTrainingSet, FarLogNoiseDrawsClampToTheEnds) {
  const std::vector<float> features = {0.0f};
  const std::vector<double> targets = {0.0};
  const std::vector<std::size_t> rows = {0};
  // Log-noise draws far beyond the grid must clamp to its ends. A mean of -1e6 gives 1e-5, and 1e6
  // gives 1.
  for (const auto& [mean, t] : {std::pair{-1e6, 1e-5}, std::pair{1e6, 1.0}}) {
    const Method m = ScoreConfig{VarianceExploding{0.01, 20.0}, NoiseTarget{}, false, LogNoiseNormal{mean, 1.0}};
    rng::Rng r(1);
    rng::NormalSpare spare;
    const data::DMatrix d = fit::TrainingSet::build({m, features, targets, {}, 1, 1}, rows, 4, r, spare);
    // Column 2 of each three-column row is the time.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(d.dense_values()[i * 3 + 2], static_cast<float>(t));
  }
}

TEST(DiffusionTrainingSet, Refusals) {
  const Method m = ScoreConfig{VarianceExploding{0.01, 20.0}, NoiseTarget{}, false, UniformTime{}};
  const std::vector<float> features = {0.0f};
  const std::vector<double> targets = {0.0};
  const std::vector<std::size_t> rows = {0, 0};
  rng::Rng r(1);
  rng::NormalSpare spare;
  const fit::TrainingSource source{m, features, targets, {}, 1, 1};
  // 2^63 repeats of 2 rows exceed usize, so the size check refuses before any allocation is
  // attempted.
  EXPECT_EQ(error_of([&] { fit::TrainingSet::build(source, rows, std::size_t{1} << 63, r, spare); }),
            "invalid parameter `n_repeats`: the training set size overflows usize");
  // No rows: the matrix constructor refuses.
  EXPECT_NE(error_of([&] { fit::TrainingSet::build(source, rows, 0, r, spare); }), "");
}

}  // namespace
}  // namespace velmarind::diffusion

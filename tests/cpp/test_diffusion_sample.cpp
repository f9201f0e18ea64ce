// Sampling: the per-particle stream golden, the checks in order, draws
// independent of the chunk length, the pool size, n_samples and appended
// rows, the divergence refusal, and the sample statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "diffusion/model.h"
#include "diffusion/sample.h"
#include "test_training_support.h"

namespace velmarind::diffusion {
namespace {

using training::testing::error_of;
using training::testing::in_pool;
using training::testing::same_bits;

// Builds n rows of two features and two labels from one seeded stream, four draws per row in a
// fixed order, so equal seeds give equal matrices; with a the first feature, the first label is 1
// + 2a plus noise up to 0.3 and the second is a² plus noise up to 0.1.
data::DMatrix toy(std::size_t n, std::uint64_t seed = 1) {
  rng::Rng r(seed);
  std::vector<float> x(n * 2), y(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = r.next_f64();
    x[i * 2] = static_cast<float>(a);
    x[i * 2 + 1] = static_cast<float>(r.next_f64());
    y[i * 2] = static_cast<float>(1.0 + 2.0 * a + 0.3 * r.next_f64());
    y[i * 2 + 1] = static_cast<float>(a * a + 0.1 * r.next_f64());
  }
  return data::DMatrix::from_dense_vec(x, n, 2).with_label_matrix(y, 2);
}

// Copies the first rows × n_cols dense values and drops the labels; values are row-major, so a
// larger row count gives the same leading rows, which the appended-rows check relies on.
data::DMatrix features_only(const data::DMatrix& d, std::size_t rows) {
  std::vector<float> x(d.dense_values().begin(), d.dense_values().begin() + rows * d.n_cols());
  return data::DMatrix::from_dense_vec(x, rows, d.n_cols());
}

// Shrinks rounds, repeats and steps, and the residualizer's rounds and folds when the preset has
// one, so each fit on 90 toy rows stays small.
DiffusionModel fitted(DiffusionParams p) {
  p.num_boost_round = 6;
  p.n_repeats = 3;
  p.n_steps = 3;
  if (p.residualizer) {
    p.residualizer->num_boost_round = 4;
    p.residualizer->folds = 2;
  }
  return DiffusionModel::fit(p, toy(90));
}

// Pins to exact bits the first normal of row 0, sample 0 under seed 0; any change in how the base,
// the particle seed or the normal is derived breaks this.
TEST(DiffusionParticles, StreamGolden) {
  const std::uint64_t base = sample::sampling_base(0);
  EXPECT_EQ(sample::particle_normal(sample::particle_seed(base, 0, 0), 0), -0.29668017827619186);
}

// The wrong matrix has 3 features against the model's 2, yet with n_samples 0 the n_samples error
// wins, so the sample count is checked before the feature count.
TEST(DiffusionSample, ChecksInOrder) {
  const DiffusionModel m = fitted(DiffusionParams::treeffuser());
  const data::DMatrix wrong = data::DMatrix::from_dense_vec({1.0f, 2.0f, 3.0f}, 1, 3);
  EXPECT_EQ(error_of([&] { m.sample(wrong, 0, {}); }), "invalid parameter `n_samples`: must be at least 1");
  EXPECT_EQ(error_of([&] { m.sample(wrong, 2, {}); }),
            "dimension mismatch: sampling feature count (expected 2, got 3)");
  // This matrix has the right width, so only the base-margin check can refuse it.
  const data::DMatrix margins = features_only(toy(4), 2).with_base_margin(std::vector<float>{0.0f, 0.0f});
  EXPECT_EQ(error_of([&] { m.sample(margins, 2, {}); }),
            "invalid base_margin: diffusion models do not support base margins");
  // 2 rows × 2^63 samples × 2 outputs is 2^65, past the 64-bit size range, so the product itself
  // is refused.
  EXPECT_EQ(error_of([&] { m.sample(features_only(toy(4), 2), std::size_t{1} << 63, {}); }),
            "invalid parameter `n_samples`: rows × samples × outputs overflows usize");
}

TEST(DiffusionSample, DrawsDependOnlyOnSeedRowAndSample) {
  const data::DMatrix all = toy(12, 5);
  for (const DiffusionParams& p :
       {DiffusionParams::preset_default(), DiffusionParams::treeffuser(), DiffusionParams::flow_matching()}) {
    const DiffusionModel m = fitted(p);
    const data::DMatrix rows = features_only(all, 5);
    // Options are a seed and an optional step count; nullopt keeps the model's own steps, as the
    // explicit m.n_steps check below shows.
    const Samples base = m.sample(rows, 3, {42, std::nullopt});
    // Draws are laid out row, then sample, then output: value (r × samples + s) × outputs + o, 30
    // in all here.
    ASSERT_EQ(base.values.size(), 5u * 3u * 2u);
    EXPECT_EQ(base.rows, 5u);
    EXPECT_EQ(base.samples, 3u);
    EXPECT_EQ(base.outputs, 2u);
    for (float v : base.values) EXPECT_TRUE(std::isfinite(v));

    // A chunk of 7 particles and other pool sizes give the same bits.
    EXPECT_TRUE(same_bits(sample::run(m, rows, 3, {42, std::nullopt}, 7).values, base.values));
    EXPECT_TRUE(same_bits(in_pool(1, [&] { return m.sample(rows, 3, {42, std::nullopt}); }).values, base.values));
    EXPECT_TRUE(same_bits(in_pool(4, [&] { return m.sample(rows, 3, {42, std::nullopt}); }).values, base.values));

    // Sample s of row r is unchanged by more samples or appended rows.
    const Samples more = m.sample(features_only(all, 8), 5, {42, 0});
    for (std::size_t r = 0; r < 5; ++r) {
      for (std::size_t s = 0; s < 3; ++s) {
        for (std::size_t o = 0; o < 2; ++o) {
          EXPECT_EQ(more.values[(r * 5 + s) * 2 + o], base.values[(r * 3 + s) * 2 + o]);
        }
      }
    }
    // An explicit step count equal to the model's is the default.
    EXPECT_TRUE(same_bits(m.sample(rows, 3, {42, m.n_steps}).values, base.values));
    // A single step must change at least one bit, so the step option is not ignored.
    EXPECT_FALSE(same_bits(m.sample(rows, 3, {42, 1}).values, base.values));
    // Another seed changes the draws.
    const Samples other = m.sample(rows, 3, {43, std::nullopt});
    // Every element must differ, not only some, so each particle's stream depends on the seed.
    for (std::size_t i = 0; i < other.values.size(); ++i) EXPECT_NE(other.values[i], base.values[i]);
  }
}

// Two equal rows, one sample, two outputs: values 0 and 2 are output 0 of rows 0 and 1, which can
// differ only because each particle's seed includes its row index.
TEST(DiffusionSample, IdenticalRowsGetDifferentDraws) {
  const DiffusionModel m = fitted(DiffusionParams::treeffuser());
  const data::DMatrix twice = data::DMatrix::from_dense_vec({0.5f, 0.5f, 0.5f, 0.5f}, 2, 2);
  const Samples s = m.sample(twice, 1, {0, std::nullopt});
  EXPECT_NE(s.values[0], s.values[2]);
}

// A model whose regressor answers `value` everywhere.
DiffusionModel constant_model(Method method, float value, double target_scale) {
  // The regressor has no trees, so base_score alone sets its answer; with target mean 0 the output
  // map is the state times target_scale.
  DiffusionModel m{.regressor = {},
                   .method = std::move(method),
                   .target_mean = {0.0},
                   .target_scale = {target_scale},
                   .residualizer = std::nullopt,
                   .n_steps = 5,
                   .n_features = 1,
                   .n_outputs = 1};
  // The regressor's input width must equal the model's input count before validate runs.
  m.regressor.n_features = m.n_inputs();
  m.regressor.base_score = {value};
  m.validate();
  return m;
}

// One row with one feature at 0; diverged is the message both ways of leaving the finite range
// must give.
TEST(DiffusionSample, DivergenceIsRefused) {
  const data::DMatrix one = data::DMatrix::from_dense_vec({0.0f}, 1, 1);
  const std::string diverged =
      "invalid parameter `n_steps`: sampling diverged to non-finite values; use more steps";
  // A variance-exploding score answering 1e38 everywhere makes the sampled state itself leave the
  // float range.
  const DiffusionModel huge_score =
      constant_model(ScoreConfig{VarianceExploding{0.01, 20.0}, NoiseTarget{}, false, UniformTime{}}, 1e38f, 1.0);
  EXPECT_EQ(error_of([&] { huge_score.sample(one, 2, {}); }), diverged);
  // A state in range whose mapped output leaves the f32 range.
  const DiffusionModel wide =
      constant_model(FlowMatchingConfig{LinearPath{}, UniformTime{}, OdeSolver::Heun}, 1e30f, 1e10);
  EXPECT_EQ(error_of([&] { wide.sample(one, 2, {}); }), diverged);
  // Heun averages two answers per step: a constant velocity moves every
  // particle by the whole time span.
  const DiffusionModel steady =
      constant_model(FlowMatchingConfig{LinearPath{}, UniformTime{}, OdeSolver::Heun}, 2.0f, 1.0);
  const Samples s = steady.sample(one, 1, {9, std::nullopt});
  const double z = sample::particle_normal(sample::particle_seed(sample::sampling_base(9), 0, 0), 0);
  // Worked: five steps of 0.99999 / 5 each subtract 0.399996, 1.99998 in all, from the particle's
  // normal; the loop repeats the subtraction step by step so its rounding matches before the cast
  // to float.
  double x = z;
  for (int k = 0; k < 5; ++k) x = x - (0.99999 / 5.0) * 2.0;
  EXPECT_EQ(s.values[0], static_cast<float>(x));
}

TEST(DiffusionSample, HeunAsksAgainAtTheStepsEnd) {
  // A regressor that answers by the time column alone: 10 below t = 0.5,
  // 0 above.
  std::vector<float> x, y;
  // Forty rows with zeros in the first two columns and time i / 39 in the third, labelled 10
  // before 0.5 and 0 after.
  for (int i = 0; i < 40; ++i) {
    const float t = static_cast<float>(i) / 39.0f;
    x.insert(x.end(), {0.0f, 0.0f, t});
    y.push_back(t < 0.5f ? 10.0f : 0.0f);
  }
  const data::DMatrix times = data::DMatrix::from_dense_vec(x, 40, 3).with_label_matrix(y, 1);
  // Depth 1 gives one split on time; eta 1 and lambda 0 let the leaves take the label levels in a
  // single tree.
  const config::TrainingParams tp = training::testing::params_from(
      R"({"max_depth": 1, "eta": 1, "lambda": 0, "min_child_weight": 0, "base_score": 0})");
  // The constant model only supplies the shape; the trained regressor and one step replace its
  // parts, and validate runs again after the changes.
  DiffusionModel m = constant_model(FlowMatchingConfig{LinearPath{}, UniformTime{}, OdeSolver::Heun}, 0.0f, 1.0);
  m.regressor = training::api::train(tp, times, 1);
  m.n_steps = 1;
  m.validate();
  auto velocity = [&](float t) {
    const std::vector<float> row = {0.0f, 0.0f, t};
    return static_cast<double>(m.regressor.margins_of(model::Rows::dense(row, 3), {}).values[0]);
  };
  // One step runs from t = 1 to t = 1 − 0.99999; va is the answer at the start, vb at the end.
  const double va = velocity(1.0f);
  const double vb = velocity(static_cast<float>(1.0 - 0.99999));
  // If both ends gave the same answer, Heun and Euler would agree and the test could not tell them
  // apart.
  ASSERT_NE(va, vb);
  const data::DMatrix one = data::DMatrix::from_dense_vec({0.0f}, 1, 1);
  const double z = sample::particle_normal(sample::particle_seed(sample::sampling_base(3), 0, 0), 0);
  // The regressor ignores the state, so Heun's second call sees only the end time and the step is
  // z − 0.99999 × (va + vb) / 2; Euler uses the start answer va alone.
  EXPECT_EQ(m.sample(one, 1, {3, std::nullopt}).values[0], static_cast<float>(z - 0.99999 * ((va + vb) * 0.5)));
  m.method = FlowMatchingConfig{LinearPath{}, UniformTime{}, OdeSolver::Euler};
  EXPECT_EQ(m.sample(one, 1, {3, std::nullopt}).values[0], static_cast<float>(z - 0.99999 * va));
}

TEST(DiffusionSample, ResidualizedDrawsMapThroughTheFoldMean) {
  // Constant answer 0.5 and two Euler steps: the particle moves by 0.99999 × 0.5 in total before
  // mapping.
  DiffusionModel m = constant_model(FlowMatchingConfig{LinearPath{}, UniformTime{}, OdeSolver::Euler}, 0.5f, 3.0);
  m.target_mean = {10.0};
  model::BoostedModel fold;
  fold.base_score = {1.0f};
  // Three fold models answering 1, 2.5 and 1, with shift 0.25 and scale 2.0; the models are held
  // by value, so changing models[1] leaves the other two at 1.
  m.residualizer = FittedResidualizer{{fold, fold, fold}, {0.25}, {2.0}};
  m.residualizer->models[1].base_score = {2.5f};
  m.n_steps = 2;
  m.validate();
  const data::DMatrix one = data::DMatrix::from_dense_vec({0.0f}, 1, 1);
  const Samples s = m.sample(one, 2, {4, std::nullopt});
  // Worked map: fold mean 1.5, and a particle at u becomes (0.25 + 1.5 + 2u) × 3 + 10, so u = 0
  // would give 15.25.
  const double fold_mean = (1.0 + 2.5 + 1.0) / 3.0;
  for (std::uint64_t k = 0; k < 2; ++k) {
    // Row 0, sample k: the third seed argument indexes the sample.
    double u = sample::particle_normal(sample::particle_seed(sample::sampling_base(4), 0, k), 0);
    for (int step = 0; step < 2; ++step) u = u - (0.99999 / 2.0) * 0.5;
    EXPECT_EQ(s.values[k], static_cast<float>((0.25 + (fold_mean + u * 2.0)) * 3.0 + 10.0));
  }
}

// --- Statistics --------------------------------------------------------------

TEST(DiffusionStats, LayoutChecks) {
  // Seven ones; each case takes a prefix of len of them.
  const std::vector<float> seven(7, 1.0f);
  struct Case {
    std::size_t len, samples, outputs;
    std::string error;
  };
  // 7 is not a multiple of 2 × 2 = 4; 2^40 × 2^40 = 2^80 overflows; length 0 with 3 samples and 2
  // outputs is a valid layout of zero rows.
  const std::vector<Case> cases = {
      {7, 2, 2, "invalid samples: 7 draws are not whole rows of 2 samples × 2 outputs"},
      {4, 0, 2, "invalid samples: needs at least one sample and one output, got 0 and 2"},
      {4, 2, 0, "invalid samples: needs at least one sample and one output, got 2 and 0"},
      {0, std::size_t{1} << 40, std::size_t{1} << 40,
       "invalid samples: 1099511627776 samples × 1099511627776 outputs overflows usize"},
      {0, 3, 2, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { sample::check_layout(std::span(seven).first(c.len), c.samples, c.outputs); }),
              c.error);
  }
  // One row of 2 samples; the single infinity refuses the whole set.
  const std::vector<float> bad = {1.0f, std::numeric_limits<float>::infinity()};
  EXPECT_EQ(error_of([&] { sample::check_layout(bad, 2, 1); }), "invalid samples: all draws must be finite");
  // Zero rows give empty means and quantiles instead of an error.
  const sample::SamplesView empty = sample::check_layout({}, 3, 2);
  EXPECT_EQ(empty.rows, 0u);
  EXPECT_TRUE(empty.mean().empty());
  const std::vector<double> levels = {0.5};
  EXPECT_TRUE(empty.quantiles(levels).empty());
}

TEST(DiffusionStats, CrpsMeanQuantiles) {
  // Two draws 0 and 2 with label 1: A = 2, B = 4, CRPS = 2/2 - 4/8.
  const std::vector<float> pair = {0.0f, 2.0f};
  const sample::SamplesView p = sample::check_layout(pair, 2, 1);
  const std::vector<float> one = {1.0f};
  EXPECT_EQ(p.crps(one), std::vector<double>{0.5});
  // One draw: CRPS |x - y|, the mean and every quantile the draw.
  const std::vector<float> single = {3.0f};
  const sample::SamplesView s = sample::check_layout(single, 1, 1);
  const std::vector<float> label = {1.25f};
  EXPECT_EQ(s.crps(label), std::vector<double>{1.75});
  EXPECT_EQ(s.mean(), std::vector<double>{3.0});
  const std::vector<double> three = {0.0, 0.3, 1.0};
  EXPECT_EQ(s.quantiles(three), (std::vector<double>{3.0, 3.0, 3.0}));
  // Levels over draws 4, 2, 3, 1 (unsorted), for output 0 of two outputs.
  const std::vector<float> draws = {4.0f, 9.0f, 2.0f, 9.0f, 3.0f, 9.0f, 1.0f, 9.0f};
  const sample::SamplesView q = sample::check_layout(draws, 4, 2);
  const std::vector<double> levels = {0.0, 0.5, 1.0, 0.25};
  // Results are level-major with outputs inside: each level gives output 0, then output 1.
  EXPECT_EQ(q.quantiles(levels), (std::vector<double>{1.0, 9.0, 2.5, 9.0, 4.0, 9.0, 1.75, 9.0}));
  EXPECT_EQ(q.mean(), (std::vector<double>{2.5, 9.0}));
  EXPECT_TRUE(q.quantiles({}).empty());
  // The O(S log S) pair term equals the plain double sum, insertion sort
  // and general sort alike.
  for (std::size_t n : {5u, 20u, 21u, 64u}) {
    rng::Rng r(n);
    std::vector<float> x(n);
    for (float& v : x) v = static_cast<float>(r.next_f64() * 4.0 - 2.0);
    const float y = 0.3f;
    double a = 0.0, pairs = 0.0;
    for (float xi : x) {
      a += std::fabs(static_cast<double>(xi) - y);
      for (float xj : x) pairs += std::fabs(static_cast<double>(xi) - xj);
    }
    const double plain = a / n - pairs / (2.0 * n * n);
    const std::vector<float> labels = {y};
    EXPECT_NEAR(sample::check_layout(x, n, 1).crps(labels)[0], plain, 1e-12) << n;
  }
}

TEST(DiffusionStats, Refusals) {
  const std::vector<float> draws = {1.0f, 2.0f, 3.0f, 4.0f};
  // Two rows of two samples and one output, so crps wants exactly two labels.
  const sample::SamplesView v = sample::check_layout(draws, 2, 1);
  const std::vector<float> three = {1.0f, 2.0f, 3.0f};
  EXPECT_EQ(error_of([&] { v.crps(three); }), "dimension mismatch: crps labels (expected 2, got 3)");
  const std::vector<float> nan_label = {1.0f, std::nanf("")};
  EXPECT_EQ(error_of([&] { v.crps(nan_label); }), "invalid labels: all labels must be finite");
  // Each bad level follows a valid 0.5, so the message reports the offending value as printed, NaN
  // included; values just outside 0 and 1 get no tolerance.
  for (const auto& [level, shown] : {std::pair{1.0000001, "1.0000001"}, std::pair{-0.0000001, "-0.0000001"},
                                     std::pair{std::nan(""), "NaN"}, std::pair{1.5, "1.5"}}) {
    const std::vector<double> levels = {0.5, level};
    EXPECT_EQ(error_of([&] { v.quantiles(levels); }),
              std::string("invalid parameter `levels`: quantile levels must be in [0, 1], got ") + shown);
  }
}

}  // namespace
}  // namespace velmarind::diffusion

// Gradient-based sampling: probabilities and rescaled gradients on small
// blocks, the per-chunk generators against draws made here, the failure on
// non-finite gradients, the power-of-two rescaling of huge gradients, and
// training runs that do not depend on the pool size.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "test_training_support.h"
#include "training/round_start.h"
#include "training/sampling.h"

namespace velmarind::training {
namespace {

using data::GradPair;
using namespace testing;

const char* const NON_FINITE =
    "invalid parameter `sampling_method`: `gradient_based` sampling needs finite gradients and Hessians whose "
    "rescaled values stay finite in f32; the objective produced values that do not";

bool same_state(const rng::Rng& a, const rng::Rng& b) {
  for (int k = 0; k < 4; ++k) {
    if (a.state()[k] != b.state()[k]) return false;
  }
  return true;
}

TEST(GradientSampling, EqualScoresGiveEqualProbabilities) {
  const std::vector<GradPair> pairs(4, GradPair{1.0f, 0.0f});
  // Different seeds keep different rows; every kept row has p 0.5 and its
  // gradient doubled, every dropped row is zero.
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    rng::Rng g(seed);
    const std::optional<GradientSample> s = gradient_based_sample(pairs, 1, g, 0.5);
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->grads.size(), 4u);
    std::size_t at = 0;
    for (std::uint32_t r = 0; r < 4; ++r) {
      const bool kept = at < s->rows.size() && s->rows[at] == r;
      EXPECT_EQ(s->grads[r], kept ? (GradPair{2.0f, 0.0f}) : GradPair{}) << r;
      at += kept ? 1 : 0;
    }
    for (float p : s->probs) EXPECT_EQ(p, 0.5f);
    EXPECT_EQ(s->probs.size(), s->rows.size());
  }
}

TEST(GradientSampling, CountsAtTheEdges) {
  const std::vector<GradPair> pairs(10, GradPair{1.0f, 1.0f});
  // k >= n: no sampling, the generator does not move.
  rng::Rng g(5);
  EXPECT_FALSE(gradient_based_sample(pairs, 1, g, 0.99999999).has_value());
  EXPECT_TRUE(same_state(g, rng::Rng(5)));
  // k = 0: nothing kept, every pair zero, one output taken.
  const std::optional<GradientSample> none = gradient_based_sample(pairs, 1, g, 0.05);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->rows.empty() && none->probs.empty());
  EXPECT_EQ(none->grads, std::vector<GradPair>(10));
  rng::Rng ref(5);
  ref.next_u64();
  EXPECT_TRUE(same_state(g, ref));
  // A row with zero gradient and Hessian is never kept.
  std::vector<GradPair> zero_row(pairs);
  zero_row[3] = GradPair{};
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    rng::Rng h(seed);
    const std::optional<GradientSample> s = gradient_based_sample(zero_row, 1, h, 0.9);
    ASSERT_TRUE(s.has_value());
    for (std::uint32_t r : s->rows) EXPECT_NE(r, 3u);
  }
}

// Over several chunks, each row's keep test uses its chunk's generator,
// seeded from the one base output, one 24-bit uniform per row.
TEST(GradientSampling, ChunkGeneratorsDecideTheRows) {
  const std::size_t n = 3 * SAMPLE_CHUNK_ROWS + 100;
  const std::vector<GradPair> pairs(n, GradPair{0.5f, 2.0f});
  rng::Rng g(11);
  const std::optional<GradientSample> s = gradient_based_sample(pairs, 1, g, 0.3);
  ASSERT_TRUE(s.has_value());
  rng::Rng base_gen(11);
  const std::uint64_t base = base_gen.next_u64();
  const std::optional<SamplingStatistics> stats =
      sampling_statistics(pairs, 1, static_cast<float>(n * 3 / 10), 1.0f);
  ASSERT_TRUE(stats.has_value());
  std::vector<std::uint32_t> expected;
  for (std::size_t j = 0; j * SAMPLE_CHUNK_ROWS < n; ++j) {
    rng::Rng c(base ^ ((j + 1) * rng::GOLDEN));
    for (std::size_t r = j * SAMPLE_CHUNK_ROWS; r < std::min(n, (j + 1) * SAMPLE_CHUNK_ROWS); ++r) {
      const float p = stats->scores[r] / stats->threshold;
      if (rng::unit_f32(c.next_u64()) <= p) expected.push_back(static_cast<std::uint32_t>(r));
    }
  }
  EXPECT_EQ(s->rows, expected);
  EXPECT_NEAR(static_cast<double>(s->rows.size()) / static_cast<double>(n), 0.3, 0.02);
  // The same draw with one and with four threads.
  const std::vector<float> noisy = [&] {
    std::vector<float> v(n);
    rng::Rng r(3);
    for (float& x : v) x = static_cast<float>(r.next_f64() * 4.0 - 2.0);
    return v;
  }();
  std::vector<GradPair> varied(n);
  for (std::size_t i = 0; i < n; ++i) varied[i] = GradPair{noisy[i], std::fabs(noisy[(i * 7) % n])};
  auto draw = [&] {
    rng::Rng r(21);
    return *gradient_based_sample(varied, 1, r, 0.2);
  };
  const GradientSample one = in_pool(1, draw);
  const GradientSample four = in_pool(4, draw);
  EXPECT_EQ(one.rows, four.rows);
  EXPECT_EQ(one.grads, four.grads);
  EXPECT_EQ(one.probs, four.probs);
}

TEST(GradientSampling, ScoresSumEveryPairOfARow) {
  // Width 3: row 0 has three unit gradients, row 1 one; no Hessians.
  const std::vector<GradPair> pairs = {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {0, 0}, {0, 0}};
  const std::optional<SamplingStatistics> s = sampling_statistics(pairs, 3, 1.0f, 1.0f);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->scores, (std::vector<float>{std::sqrt(3.0f), 1.0f}));
  // One expected row: t solves min(1, sqrt(3) / t) + min(1, 1 / t) = 1.
  EXPECT_EQ(s->threshold, 1.0f + std::sqrt(3.0f));
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    rng::Rng g(seed);
    const std::optional<GradientSample> sample = gradient_based_sample(pairs, 3, g, 0.5);
    ASSERT_TRUE(sample.has_value());
    for (std::size_t i = 0; i < sample->rows.size(); ++i) {
      const std::uint32_t r = sample->rows[i];
      const float p = s->scores[r] / s->threshold;
      EXPECT_EQ(sample->probs[i], p);
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(sample->grads[r * 3 + k], (GradPair{pairs[r * 3 + k].grad * (1.0f / p), 0.0f}));
      }
    }
  }
}

TEST(GradientSampling, NonFiniteAndHugeGradients) {
  std::vector<GradPair> pairs(8, GradPair{1.0f, 1.0f});
  pairs[5].grad = std::numeric_limits<float>::quiet_NaN();
  rng::Rng g(1);
  EXPECT_EQ(error_of([&] { gradient_based_sample(pairs, 1, g, 0.5); }), NON_FINITE);
  // Squares of 1e20 overflow f32; the power-of-two rescaling still gives
  // the probabilities of the unscaled problem.
  std::vector<GradPair> huge(8), small(8);
  for (std::size_t i = 0; i < 8; ++i) {
    huge[i] = GradPair{1e20f * static_cast<float>(i + 1), 1e19f};
    small[i] = GradPair{static_cast<float>(i + 1), 0.1f};
  }
  rng::Rng a(4), b(4);
  const std::optional<GradientSample> h = gradient_based_sample(huge, 1, a, 0.5);
  const std::optional<GradientSample> s = gradient_based_sample(small, 1, b, 0.5);
  ASSERT_TRUE(h.has_value() && s.has_value());
  EXPECT_EQ(h->rows, s->rows);
  for (std::size_t i = 0; i < h->probs.size(); ++i) EXPECT_NEAR(h->probs[i], s->probs[i], 1e-5);
  // A kept row whose rescaled gradient leaves the f32 range fails.
  std::vector<GradPair> edge(64, GradPair{3e38f, 0.0f});
  rng::Rng e(4);
  EXPECT_EQ(error_of([&] { gradient_based_sample(edge, 1, e, 0.5); }), NON_FINITE);
}

TEST(GradientSampling, TrainingDoesNotDependOnThePoolSize) {
  const data::DMatrix multi = make_data(Task::Multiclass, 6000, 4, 9);
  const data::DMatrix reg = make_data(Task::Regression, 6000, 4, 10);
  struct Case {
    const data::DMatrix* train;
    const char* params;
  };
  const Case cases[] = {
      {&reg, R"({"sampling_method": "gradient_based", "subsample": 0.3})"},
      {&reg, R"({"sampling_method": "gradient_based", "subsample": 0.3, "tree_method": "approx",
                 "num_parallel_tree": 2})"},
      {&multi, R"({"sampling_method": "gradient_based", "subsample": 0.4, "objective": "multi:softprob",
                   "num_class": 3, "num_parallel_tree": 2})"},
      {&multi, R"({"sampling_method": "gradient_based", "subsample": 0.4, "objective": "multi:softprob",
                   "num_class": 3, "multi_strategy": "multi_output_tree"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const config::TrainingParams params = params_from(c.params);
    const model::BoostedModel one = in_pool(1, [&] { return api::train(params, *c.train, 3); });
    const model::BoostedModel four = in_pool(4, [&] { return api::train(params, *c.train, 3); });
    EXPECT_TRUE(same_model(one, four));
    // Sampling changes the trees.
    config::TrainingParams all = params;
    all.subsample = 1.0;
    EXPECT_FALSE(api::train(all, *c.train, 1).trees()[0] == one.trees()[0]);
  }
  // A continued approx run with a constant hessian bins its matrix from a
  // sample of the continued model's gradients, and trains.
  const config::TrainingParams approx =
      params_from(R"({"sampling_method": "gradient_based", "subsample": 0.5, "tree_method": "approx"})");
  const model::BoostedModel first = api::train(approx, reg, 2);
  Trainer more(approx, reg, 2);
  more.init_model(first);
  const model::BoostedModel continued = std::move(more).train().model;
  EXPECT_EQ(continued.trees().size(), 4u);
}

}  // namespace
}  // namespace velmarind::training

// The long sequential loops poll the current cancel token once per step:
// training rounds, budget rounds, diffusion and forest sampling steps and
// the sample statistics stop with parallel::Cancelled once it is set, and
// give the same results as ever while it is not. Pieces of work whose size
// a request or a model file sets poll within themselves: the fill of a
// leaf-index array and the SHAP walk of one deep tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "diffusion/forest/forest.h"
#include "diffusion/forest/sampler.h"
#include "diffusion/model.h"
#include "diffusion/sample.h"
#include "model/boosted_model.h"
#include "parallel/cancel.h"
#include "test_model_support.h"
#include "test_sanitizers.h"
#include "test_training_support.h"
#include "training/budget/budget.h"

namespace velmarind {
namespace {

using parallel::Cancelled;
using parallel::CancelScope;
using parallel::CancelToken;
using training::testing::in_pool;
using training::testing::make_data;
using training::testing::params_from;
using training::testing::same_bits;
using training::testing::Task;

// Runs `fn` under a token that is already set; whether it threw Cancelled.
template <class F>
bool cancelled_at_once(F&& fn) {
  CancelToken token;
  token.cancel();
  const CancelScope scope(&token);
  try {
    fn();
  } catch (const Cancelled&) {
    return true;
  }
  return false;
}

// A diffusion model without trees: its predictions are the base score, so
// sampling runs no parallel loop and only the step poll can stop it.
diffusion::DiffusionModel treeless_flow() {
  diffusion::DiffusionModel m{
      .regressor = {},
      .method = diffusion::FlowMatchingConfig{diffusion::LinearPath{}, diffusion::UniformTime{},
                                              diffusion::OdeSolver::Euler},
      .target_mean = {0.0},
      .target_scale = {1.0},
      .residualizer = std::nullopt,
      .n_steps = 1000,
      .n_features = 1,
      .n_outputs = 1};
  m.regressor.n_features = m.n_inputs();
  m.regressor.base_score = {0.5f};
  m.validate();
  return m;
}

TEST(CancelPolls, DiffusionSamplingStopsAtItsNextStep) {
  const diffusion::DiffusionModel m = treeless_flow();
  const data::DMatrix one = data::DMatrix::from_dense_vec({0.0f}, 1, 1);
  EXPECT_TRUE(cancelled_at_once([&] { m.sample(one, 2, {}); }));
  CancelToken unset;
  const diffusion::Samples plain = m.sample(one, 2, {3, std::nullopt});
  const CancelScope scope(&unset);
  EXPECT_TRUE(same_bits(m.sample(one, 2, {3, std::nullopt}).values, plain.values));
}

TEST(CancelPolls, ForestSamplingStopsAtItsNextStep) {
  diffusion::forest::ForestParams p = diffusion::forest::ForestParams::preset("forest_diffusion");
  p.n_t = 20;
  p.duplicate_k = 2;
  p.num_boost_round = 2;
  p.training.max_depth = 2;
  p.training.max_bin = 8;
  std::vector<float> values(40);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i * 7) % 11);
  const diffusion::forest::ForestModel m =
      diffusion::forest::ForestModel::fit(p, data::DMatrix::from_dense_vec(values, 20, 2));
  const auto& method = std::get<diffusion::forest::DiffusionMethod>(m.method);
  CancelToken token;
  const CancelScope scope(&token);
  diffusion::forest::Sampler s(m, std::vector<std::size_t>(3, 0), 1);
  std::vector<std::size_t> steps;
  s.on_step([&](std::size_t i) {
    steps.push_back(i);
    if (steps.size() == 4) token.cancel();
  });
  EXPECT_THROW(s.reverse_sde(method, nullptr, 1, p.n_t), Cancelled);
  EXPECT_EQ(steps.size(), 4u);
}

// The token is set by the round callback of round 3: round 4 never ends.
TEST(CancelPolls, TrainingStopsWithinTheNextRound) {
  const data::DMatrix d = make_data(Task::Regression, 200, 4, 1);
  const config::TrainingParams p = params_from(R"({"max_depth": 3})");
  for (std::size_t threads : {1, 3}) {
    std::size_t rounds = 0;
    const bool cancelled = in_pool(threads, [&] {
      CancelToken token;
      const CancelScope scope(&token);
      try {
        training::Trainer(p, d, 100)
            .on_round([&](const training::RoundEval&) {
              if (++rounds == 3) token.cancel();
              return training::RoundControl::Continue;
            })
            .train();
      } catch (const Cancelled&) {
        return true;
      }
      return false;
    });
    EXPECT_TRUE(cancelled) << threads << " threads";
    EXPECT_EQ(rounds, 3u) << threads << " threads";
  }
}

TEST(CancelPolls, BudgetTrainingStops) {
  const data::DMatrix d = make_data(Task::Regression, 200, 4, 2);
  const config::TrainingParams p = params_from("{}");
  EXPECT_TRUE(cancelled_at_once([&] { training::budget::train_with_budget(p, d, {{}, {}, 2.0}); }));
}

TEST(CancelPolls, SampleStatisticsStopAtTheNextRow) {
  std::vector<float> draws(4 * 30);
  for (std::size_t i = 0; i < draws.size(); ++i) draws[i] = static_cast<float>((i * 13) % 17);
  const diffusion::sample::SamplesView view{draws, 4, 30, 1};
  const std::vector<float> labels(4, 1.0f);
  const std::vector<double> levels{0.1, 0.5};
  EXPECT_TRUE(cancelled_at_once([&] { view.mean(); }));
  EXPECT_TRUE(cancelled_at_once([&] { view.crps(labels); }));
  EXPECT_TRUE(cancelled_at_once([&] { view.quantiles(levels); }));
}

using PollClock = std::chrono::steady_clock;

// The shortest of three runs of `fn`.
template <class F>
PollClock::duration fastest_of_three(F&& fn) {
  PollClock::duration best = PollClock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const PollClock::time_point start = PollClock::now();
    fn();
    best = std::min(best, PollClock::now() - start);
  }
  return best;
}

// 64 MiB of leaf ids (2^18 rows x 64 trees). A call whose token is already
// set must stop before it fills them: filling them on one thread takes as
// long as zeroing a fresh buffer of that size, which is what the call is
// timed against (its fastest run against the fastest zeroing, so a busy
// machine slows both). Not timed in the sanitizer build, whose checks cost
// time per element of even an untouched buffer.
TEST(CancelPolls, LeafIndicesStopBeforeFillingTheirArray) {
  constexpr std::size_t ROWS = std::size_t{1} << 18;
  constexpr std::size_t TREES = 64;
  model::BoostedModel m;
  m.n_features = 1;
  for (std::size_t t = 0; t < TREES; ++t) m.push_tree_weighted(tree::RegTree::with_root(0.5f, 1.0f), 1.0f);
  const data::DMatrix x = data::DMatrix::from_dense_vec(std::vector<float>(ROWS, 0.0f), ROWS, 1);
  volatile std::uint32_t sink = 0;
  const PollClock::duration zeroing = fastest_of_three([&] {
    std::vector<std::uint32_t> ids(ROWS * TREES);
    sink = ids[ROWS * TREES / 2];
  });
  const PollClock::duration cancelled =
      fastest_of_three([&] { EXPECT_TRUE(cancelled_at_once([&] { (void)m.predict_leaf(x); })); });
  if (!VELMARIND_TEST_SANITIZED) {
    EXPECT_LT(cancelled * 4, zeroing) << "cancelled in " << std::chrono::duration<double>(cancelled).count()
                                      << " s, zeroed in " << std::chrono::duration<double>(zeroing).count() << " s";
  }
}

// One row (one piece of work for the helpers) walks a chain tree of the
// given depth, long enough that the token, set 50 ms after the call
// started, is set during the walk; the call must stop within the walk. The
// interaction walk costs the square of the depth, the lane walk of
// contributions (8 rows) grows with it.
TEST(CancelPolls, ShapWalksStopInsideADeepTree) {
  struct Case {
    const char* name;
    std::size_t depth;
    std::size_t rows;
    std::function<void(const model::BoostedModel&, const data::DMatrix&)> call;
  };
  const Case cases[] = {
      {"interactions", 40'000, 1,
       [](const model::BoostedModel& m, const data::DMatrix& x) {
         (void)m.predict_interactions(x, model::Iterations::all());
       }},
      {"contributions", 150'000, 8,
       [](const model::BoostedModel& m, const data::DMatrix& x) {
         (void)m.predict_contribs(x, model::Iterations::all());
       }},
  };
  for (const Case& c : cases) {
    model::BoostedModel m;
    m.n_features = 2;
    m.push_tree_weighted(model::testing::chain_tree(c.depth, 2).tree, 1.0f);
    const data::DMatrix x = data::DMatrix::from_dense_vec(std::vector<float>(2 * c.rows, -1.0f), c.rows, 2);
    CancelToken token;
    PollClock::time_point set_at;
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      set_at = PollClock::now();
      token.cancel();
    });
    bool stopped = false;
    {
      const CancelScope scope(&token);
      try {
        c.call(m, x);
      } catch (const Cancelled&) {
        stopped = true;
      }
    }
    const PollClock::time_point answered = PollClock::now();
    setter.join();
    EXPECT_TRUE(stopped) << c.name << ": the walk ran to its end";
    if (stopped) {
      EXPECT_LT(answered - set_at, std::chrono::milliseconds(500)) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmarind

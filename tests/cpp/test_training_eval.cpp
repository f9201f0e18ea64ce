// Evaluation during training: the score history, what the callback sees,
// early stopping on the last metric of the last set (ties and NaN scores
// are no improvement), and the plan's checks of metrics against data.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "metric/metric.h"
#include "test_training_support.h"

namespace velmarind::training::testing {
namespace {

// A quiet NaN scripted as a metric score, to check that NaN rounds never count as an improvement.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// One early-stopping scenario: the scripted scores in round order, the patience, and the expected
// tree count, zero-based best iteration and best score.
struct StopCase {
  const char* name;
  std::vector<double> scores;
  bool maximize;
  std::size_t patience;
  std::size_t rounds_run;
  std::optional<std::size_t> best_iteration;
  double best_score;
};

TEST(TrainingEval, EarlyStoppingPicksTheFirstStrictBest) {
  const data::DMatrix train = make_data(Task::Regression, 200, 3, 1);
  // Trace of the first case (minimising, patience 3): round 1 sets the best at 0.4; the tie at
  // round 2 and rounds 3 and 4 make three rounds without a strict improvement, so 5 trees are kept
  // and 0.1 is never seen. In the NaN-first case with patience 1, round 0 already exhausts the
  // patience, so best_iteration is 0 and the best score is NaN.
  const StopCase cases[] = {
      {"a tie is no improvement", {0.5, 0.4, 0.4, 0.45, 0.41, 0.1}, false, 3, 5, 1, 0.4},
      {"maximising", {0.1, 0.3, 0.3, 0.2, 0.9}, true, 2, 4, 1, 0.3},
      {"NaN never improves", {NaN, 0.5, 0.6, 0.7, 0.1}, false, 2, 4, 1, 0.5},
      {"a NaN first round counts against patience", {NaN, 0.1}, false, 1, 1, 0, NaN},
      {"repeats of the best run out the patience", {0.9, 0.8, 0.7, 0.6}, false, 2, 6, 3, 0.6},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> iterations;
    const config::TrainingParams params = params_from("{}");
    // The 20-round budget is larger than every expected run length, so any stop in these cases
    // comes from the patience.
    Trainer t(params, train, 20);
    t.eval(train, "train").early_stopping_rounds(c.patience).custom_metric(scripted(c.scores, c.maximize));
    t.on_round([&](const RoundEval& e) {
      iterations.push_back(e.iteration);
      return RoundControl::Continue;
    });
    const TrainResult r = std::move(t).train();
    EXPECT_EQ(r.model.trees().size(), c.rounds_run);
    EXPECT_EQ(iterations.size(), c.rounds_run);  // the callback also runs in the stopping round
    EXPECT_EQ(r.model.best_iteration, c.best_iteration);
    ASSERT_TRUE(r.best_score.has_value());
    if (std::isnan(c.best_score)) {
      EXPECT_TRUE(std::isnan(*r.best_score));
    } else {
      EXPECT_EQ(*r.best_score, c.best_score);
    }
  }
}

// The deciding score is the last metric on the last set: the custom metric
// (after the configured ones) on the second set, which stalls while the
// first improves. Scores are recorded set-major, then metric.
TEST(TrainingEval, LastMetricOfLastSetDecides) {
  const data::DMatrix train = make_data(Task::Regression, 300, 3, 2);
  const data::DMatrix valid = make_data(Task::Regression, 100, 3, 3);
  // Calls alternate: first set, second set.
  const std::vector<double> scores = {0.9, 0.5, 0.8, 0.6, 0.7, 0.6, 0.6, 0.7, 0.5, 0.1};
  std::vector<std::vector<double>> seen;
  const config::TrainingParams params = params_from(R"({"eval_metric": ["rmse", "mae"]})");
  Trainer t(params, train, 10);
  t.eval(train, "train").eval(valid, "valid").early_stopping_rounds(2).custom_metric(scripted(scores));
  t.on_round([&](const RoundEval& e) {
    seen.emplace_back(e.scores.begin(), e.scores.end());
    EXPECT_EQ(e.history->rounds(), seen.size());
    return RoundControl::Continue;
  });
  const TrainResult r = std::move(t).train();
  EXPECT_EQ(r.history.metric_names, (std::vector<std::string>{"rmse", "mae", "scripted"}));
  ASSERT_EQ(r.model.trees().size(), 3u);
  EXPECT_EQ(r.model.best_iteration, 0u);
  EXPECT_EQ(r.best_score, 0.5);
  ASSERT_EQ(seen.size(), 3u);
  // Each round holds 2 sets × 3 metrics, so index 2 is the scripted score on `train` and index 5
  // is the scripted score on `valid`.
  for (std::size_t round = 0; round < 3; ++round) {
    ASSERT_EQ(seen[round].size(), 6u);
    EXPECT_EQ(seen[round][2], scores[2 * round]);
    EXPECT_EQ(seen[round][5], scores[2 * round + 1]);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(seen[round][i], r.history.scores[round * 6 + i]);
  }
}

// Without patience every round is recorded, nothing stops the run, and
// the result has no best score or best iteration.
TEST(TrainingEval, NoPatienceRecordsEveryRound) {
  const data::DMatrix train = make_data(Task::Regression, 200, 3, 4);
  const config::TrainingParams params = params_from("{}");
  Trainer t(params, train, 6);
  // The same matrix is registered twice under the same name, and the history keeps both entries.
  t.eval(train, "a").eval(train, "a").custom_metric(scripted({0.1, 0.2, 0.3}));
  const TrainResult r = std::move(t).train();
  EXPECT_EQ(r.model.trees().size(), 6u);
  EXPECT_EQ(r.history.eval_names, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(r.history.rounds(), 6u);
  EXPECT_FALSE(r.best_score.has_value());
  EXPECT_FALSE(r.model.best_iteration.has_value());
}

// A continued run reports absolute iterations and records its best one.
TEST(TrainingEval, ContinuedRunsCountFromTheModelsIterations) {
  const data::DMatrix train = make_data(Task::Regression, 200, 3, 5);
  const model::BoostedModel ten = api::train(params_from("{}"), train, 10);
  std::vector<std::size_t> iterations;
  const config::TrainingParams params = params_from("{}");
  Trainer t(params, train, 10);
  // With patience 1, 0.4 at absolute iteration 11 is the best, and 0.45 at iteration 12 stops the
  // run, so 10 + 3 = 13 trees remain.
  t.init_model(ten).eval(train, "train").early_stopping_rounds(1).custom_metric(scripted({0.5, 0.4, 0.45}));
  t.on_round([&](const RoundEval& e) {
    iterations.push_back(e.iteration);
    return RoundControl::Continue;
  });
  const TrainResult r = std::move(t).train();
  EXPECT_EQ(iterations, (std::vector<std::size_t>{10, 11, 12}));
  EXPECT_EQ(r.history.start, 10u);
  EXPECT_EQ(r.model.best_iteration, 11u);
  EXPECT_EQ(r.best_score, 0.4);
  EXPECT_EQ(r.model.trees().size(), 13u);
}

TEST(TrainingEval, PlanChecksMetricsAgainstTheData) {
  const data::DMatrix multi = make_data(Task::Multiclass, 60, 3, 6);
  // 60 rows with 3 features of 1.0; 120 labels at 2 per row make two targets.
  const data::DMatrix two_targets = data::DMatrix::from_dense_vec(std::vector<float>(180, 1.0f), 60, 3)
                                        .with_label_matrix(std::vector<float>(120, 0.5f), 2);
  struct Case {
    const char* params;
    const data::DMatrix* train;
    bool with_eval;
    std::string expected;
  };
  // Case 1 is rejected with no eval set attached. Case 2 rejects a one-prediction metric on the
  // 3-output model only when an eval set is present, and the same parameters without an eval set
  // train without error.
  const Case cases[] = {
      {R"({"eval_metric": ["rmse", "mlogloss"]})", &two_targets, false,
       "invalid parameter `eval_metric`: metric `mlogloss` does not support multi-target labels"},
      {R"({"objective": "multi:softprob", "num_class": 3, "eval_metric": "logloss"})", &multi, true,
       "invalid parameter `eval_metric`: metric `logloss` reads 1 prediction(s) per row of dataset `valid`, but "
       "the "
       "model has 3 outputs"},
      {R"({"objective": "multi:softprob", "num_class": 3, "eval_metric": "logloss"})", &multi, false, ""},
  };
  for (const Case& c : cases) {
    const config::TrainingParams params = params_from(c.params);
    Trainer t(params, *c.train, 1);
    if (c.with_eval) t.eval(*c.train, "valid");
    // `error_of` yields the empty string when training does not throw, so an empty expected value
    // means the plan accepts the metrics.
    EXPECT_EQ(error_of([&] { std::move(t).train(); }), c.expected) << c.params;
  }
}

}  // namespace
}  // namespace velmarind::training::testing

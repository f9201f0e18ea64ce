// Training with model shrinkage: the recorded coefficients, the weights
// and intercepts stored after the loop, the cut at the best iteration, and
// independence from the pool size.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "metric/metric.h"
#include "config/objective.h"
#include "test_training_support.h"
#include "training/sglb.h"

namespace velmarind::training {
namespace {

using namespace testing;

std::unique_ptr<metric::Metric> scripted(std::vector<double> scores) {
  auto calls = std::make_shared<std::size_t>(0);
  return std::make_unique<metric::CustomMetric>(
      "scripted",
      [scores = std::move(scores), calls](std::span<const float>, std::span<const float>, metric::Weights) {
        const std::size_t i = std::min((*calls)++, scores.size() - 1);
        return scores[i];
      },
      false);
}

TEST(TrainingShrinkage, RecordsTheScheduleAndPredictsWhatItTrained) {
  const data::DMatrix train = make_data(Task::Regression, 400, 4, 1);
  struct Case {
    const char* params;
    std::vector<double> factors;
  };
  const Case cases[] = {
      {R"({"model_shrink_rate": 0.5, "eta": 0.3})", {1, 0.85, 0.85, 0.85, 0.85}},
      {R"({"model_shrink_rate": 0.5, "model_shrink_mode": "decreasing"})", {1, 0.5, 0.75, 1 - 0.5 / 3, 0.875}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const config::TrainingParams params = params_from(c.params);
    const model::BoostedModel m = api::train(params, train, 5);
    ASSERT_TRUE(m.shrinkage.has_value());
    EXPECT_EQ(m.shrinkage->factors, c.factors);
    EXPECT_EQ(error_of([&] { m.validate_structure(); }), "");
    // Evaluated on the training rows in every round, the last score is the
    // loss of the stored model's predictions.
    std::vector<double> seen;
    Trainer t(params, train, 5);
    t.eval(train, "train").on_round([&](const RoundEval& e) {
      seen.push_back(e.scores[0]);
      return RoundControl::Continue;
    });
    const TrainResult r = std::move(t).train();
    const std::vector<float> p = predict(r.model, train);
    const auto& y = *train.labels();
    double sum = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) sum += (static_cast<double>(p[i]) - y[i]) * (p[i] - y[i]);
    EXPECT_NEAR(seen.back(), std::sqrt(sum / static_cast<double>(p.size())), 1e-6);
  }
}

TEST(TrainingShrinkage, NoRoundsKeepAnEmptyRecord) {
  const data::DMatrix train = make_data(Task::Regression, 50, 3, 2);
  const model::BoostedModel m = api::train(params_from(R"({"model_shrink_rate": 0.1})"), train, 0);
  ASSERT_TRUE(m.shrinkage.has_value());
  EXPECT_TRUE(m.shrinkage->factors.empty());
  EXPECT_TRUE(m.trees().empty());
  EXPECT_TRUE(same_bits(m.base_score, m.shrinkage->base_score));
}

TEST(TrainingShrinkage, EarlyStoppingCutsToTheBestIteration) {
  const data::DMatrix train = make_data(Task::Regression, 300, 3, 3);
  const config::TrainingParams params = params_from(R"({"model_shrink_rate": 0.5})");
  const model::BoostedModel full = api::train(params, train, 7);
  Trainer t(params, train, 20);
  t.eval(train, "train").early_stopping_rounds(2).custom_metric(scripted({5, 4, 3, 2, 1, 2, 3, 4}));
  const TrainResult r = std::move(t).train();
  EXPECT_EQ(r.model.num_boost_rounds(), 5u);
  EXPECT_EQ(r.model.best_iteration, 4u);
  model::BoostedModel expected = full.shrunk_prefix(*full.shrinkage, 5);
  expected.best_iteration = 4;
  EXPECT_TRUE(same_model(r.model, expected));
  EXPECT_EQ(r.model.shrinkage, expected.shrinkage);
  EXPECT_EQ(error_of([&] { r.model.validate_structure(); }), "");
}

TEST(TrainingShrinkage, ModelsDoNotDependOnThePoolSize) {
  const data::DMatrix train = make_data(Task::Multiclass, 5000, 4, 4);
  const config::TrainingParams params =
      params_from(R"({"objective": "multi:softprob", "num_class": 3, "model_shrink_rate": 0.2, "subsample": 0.8})");
  const model::BoostedModel one = in_pool(1, [&] { return api::train(params, train, 4); });
  const model::BoostedModel eight = in_pool(8, [&] { return api::train(params, train, 4); });
  EXPECT_TRUE(same_model(one, eight));
  EXPECT_EQ(one.shrinkage, eight.shrinkage);
}

// The weights after the loop follow the finished model's layout: ten
// vector-leaf trees of three outputs are ten iterations of one tree.
TEST(TrainingShrinkage, FinishingFollowsTheModelsOwnLayout) {
  model::BoostedModel m;
  m.n_outputs = 3;
  m.num_class = 3;
  m.n_targets = 1;
  objective::ObjectiveParts parts;
  parts.num_class = 3;
  m.set_objective(model::ModelObjective::built_in(*objective::Objective::from_parts("multi:softprob", parts)), 0.0);
  m.base_score = {0.5f, 0.25f, -1.0f};
  for (int t = 0; t < 10; ++t) m.push_tree_weighted(tree::RegTree::with_root(0.0f, 1.0f, 3), 1.0f);
  const std::vector<double> factors{1, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9};
  finish_shrinkage(m, factors, {0.5f, 0.25f, -1.0f});
  const model::ShrinkScaling s = model::Shrinkage{factors, {0.5f, 0.25f, -1.0f}}.scaling(10, 1);
  EXPECT_EQ(*m.tree_weights.per_tree, s.weights);
  EXPECT_TRUE(same_bits(m.base_score, s.intercepts));
  EXPECT_EQ(error_of([&] { m.validate_structure(); }), "");
}

}  // namespace
}  // namespace velmarind::training

// Training with linear leaves (`linear_tree`): which trees get linear
// leaves, margins taken from leaf rows against walked ones, pool-size
// independence and round trips through the model forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/reader.h"
#include "model/native.h"
#include "model/native_json.h"
#include "test_training_support.h"

namespace velmarind::training::testing {
namespace {

TrainResult train_in(std::size_t threads, const config::TrainingParams& p, const data::DMatrix& d,
                     std::size_t rounds, const model::BoostedModel* init = nullptr) {
  return in_pool(threads, [&] {
    Trainer t(p, d, rounds);
    if (init) t.init_model(*init);
    return std::move(t).train();
  });
}

void expect_same_predictions_after_round_trips(const model::BoostedModel& m, const data::DMatrix& d) {
  const std::vector<float> want = predict(m, d);
  const model::BoostedModel binary = model::native::decode(model::native::encode(m));
  EXPECT_TRUE(same_bits(predict(binary, d), want));
  const model::BoostedModel from_json =
      model::native_json::deserialize(json::parse(model::native_json::to_document(m)));
  EXPECT_TRUE(same_bits(predict(from_json, d), want));
  EXPECT_TRUE(same_model(binary, m));
  EXPECT_TRUE(same_model(from_json, m));
  EXPECT_EQ(binary.linear, m.linear);
  EXPECT_EQ(from_json.linear, m.linear);
}

const char* const LINEAR_TREE_CASES[] = {
    R"({"linear_tree": true, "max_depth": 3, "eta": 0.5})",
    R"({"linear_tree": true, "max_depth": 0, "max_leaves": 6, "grow_policy": "lossguide", "linear_lambda": 0.5})",
    R"({"linear_tree": true, "max_depth": 3, "tree_method": "approx"})",
    R"({"linear_tree": true, "max_depth": 3, "num_parallel_tree": 2, "subsample": 0.7, "eta": 0.3})",
    R"({"linear_tree": true, "max_depth": 3, "objective": "binary:logistic"})",
};

TEST(TrainingLinearLeaves, LaterRoundsFitLinearLeavesIndependentlyOfThePool) {
  for (const char* text : LINEAR_TREE_CASES) {
    SCOPED_TRACE(text);
    const config::TrainingParams p = params_from(text);
    const bool binary = std::string(text).find("binary") != std::string::npos;
    const data::DMatrix d = make_data(binary ? Task::Binary : Task::Regression, 3000, 5, 11);
    const TrainResult one = train_in(1, p, d, 4);
    const TrainResult four = train_in(4, p, d, 4);
    EXPECT_TRUE(same_model(one.model, four.model));
    const auto& trees = one.model.trees();
    const std::size_t per = static_cast<std::size_t>(p.num_parallel_tree);
    ASSERT_EQ(trees.size(), 4 * per);
    std::size_t terms = 0;
    for (std::size_t t = 0; t < trees.size(); ++t) {
      EXPECT_EQ(trees[t].linear.has_value(), t >= per) << t;
      if (trees[t].linear) terms += trees[t].linear->features.size();
    }
    EXPECT_GT(terms, 0u);
    expect_same_predictions_after_round_trips(one.model, d);
  }
}

// Continuing after two rounds starts from walked margins (the model's
// predictions); the whole run took its margins from the leaf rows. Equal
// models show that both give the same bits.
TEST(TrainingLinearLeaves, MarginsFromLeafRowsEqualWalkedMargins) {
  for (const char* text : {R"({"linear_tree": true, "max_depth": 3})",
                           R"({"linear_tree": true, "max_depth": 3, "tree_method": "approx"})"}) {
    SCOPED_TRACE(text);
    const config::TrainingParams p = params_from(text);
    const data::DMatrix d = make_data(Task::Regression, 2500, 4, 12);
    const TrainResult whole = train_in(2, p, d, 4);
    const TrainResult first = train_in(2, p, d, 2);
    const TrainResult rest = train_in(2, p, d, 2, &first.model);
    EXPECT_TRUE(same_model(whole.model, rest.model));
  }
  // With a zero row weight the margins are walked during training too.
  const config::TrainingParams p = params_from(R"({"linear_tree": true, "max_depth": 3})");
  std::vector<float> w(2000, 1.0f);
  w[7] = 0.0f;
  const data::DMatrix d = make_data(Task::Regression, 2000, 4, 13).with_weights(w);
  const TrainResult whole = train_in(2, p, d, 3);
  const TrainResult two = train_in(2, p, d, 2);
  const TrainResult rest = train_in(2, p, d, 1, &two.model);
  EXPECT_TRUE(same_model(whole.model, rest.model));
}

TEST(TrainingLinearLeaves, LinearLeavesFitALinearSignalBetter) {
  rng::Rng r(3);
  const std::size_t n = 4000;
  std::vector<float> x(n * 2);
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i * 2] = static_cast<float>(r.next_f64() * 4.0 - 2.0);
    x[i * 2 + 1] = static_cast<float>(r.next_f64());
    y[i] = 3.0f * x[i * 2] + x[i * 2 + 1];
  }
  const data::DMatrix d = data::DMatrix::from_dense_vec(x, n, 2).with_label_matrix(y, 1);
  auto rmse = [&](const char* text) {
    const std::vector<float> pred = predict(train_in(2, params_from(text), d, 10).model, d);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += (pred[i] - y[i]) * (pred[i] - y[i]);
    return std::sqrt(s / n);
  };
  EXPECT_LT(rmse(R"({"linear_tree": true, "max_depth": 2, "eta": 0.5})"),
            0.8 * rmse(R"({"max_depth": 2, "eta": 0.5})"));
}

}  // namespace
}  // namespace velmarind::training::testing

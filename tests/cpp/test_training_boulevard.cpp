// Boulevard training: the offsets of the recursion (truncation, BRAT-P
// averages, dropout), the final leaf scale, the record written, the
// evaluation margins against predictions, and independence from the pool.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/codec.h"
#include "test_training_support.h"
#include "training/boulevard.h"

namespace velmarind::training {
namespace {

using namespace testing;

// A grow callback that records each call's offsets (row 0) and returns the
// constant prediction value(slot) for every row.
struct Recorder {
  std::vector<std::vector<double>> seen;  // per call, row 0 of each offset
  std::function<float(std::size_t)> value;
  GrowSlots grow(std::size_t n_rows) {
    return [this, n_rows](std::span<const std::vector<double>> offsets, std::size_t n_slots, rng::Rng&, std::size_t,
                          std::size_t first) {
      std::vector<double> row0;
      std::vector<std::vector<float>> out;
      for (std::size_t k = 0; k < n_slots; ++k) {
        row0.push_back(offsets[k][0]);
        out.emplace_back(n_rows, value(first + k));
      }
      seen.push_back(row0);
      return out;
    };
  }
};

TEST(Boulevard, OffsetsOfTheRecursion) {
  // Truncation: an average of 5 is clamped to 1.
  {
    Recorder rec{{}, [](std::size_t) { return 5.0f; }};
    Recursion r(RecursionSettings{1.0, 0.0, 1.0, 1, 3, BOULEVARD_SALT}, 4);
    for (int i = 0; i < 3; ++i) r.step(rec.grow(4));
    EXPECT_EQ(rec.seen, (std::vector<std::vector<double>>{{0.0}, {1.0}, {1.0}}));
  }
  // BRAT-P: round 0 fits the slots one after another against the earlier
  // slots' sum; later, slot k averages the other slots over R.
  {
    Recorder rec{{}, [](std::size_t k) { return static_cast<float>(k + 1); }};
    Recursion r(RecursionSettings{std::nullopt, 0.0, 1.0, 3, 3, BOULEVARD_SALT}, 2);
    r.step(rec.grow(2));
    r.step(rec.grow(2));
    r.step(rec.grow(2));
    EXPECT_EQ(rec.seen, (std::vector<std::vector<double>>{{0.0}, {1.0}, {3.0}, {5.0, 4.0, 3.0}, {5.0, 4.0, 3.0}}));
  }
  // Dropout 0.5: one uniform per earlier round from the round generator;
  // the offset is learning_rate / R times the kept rounds' sum.
  {
    Recorder rec{{}, [](std::size_t) { return 0.0f; }};
    const RecursionSettings s{std::nullopt, 0.5, 0.5, 1, 9, BOULEVARD_SALT};
    Recursion r(s, 3);
    const GrowSlots grow = [&](std::span<const std::vector<double>> offsets, std::size_t, rng::Rng&,
                               std::size_t round, std::size_t) {
      // Round k predicts 2^k, so the offset shows which rounds were kept.
      rec.seen.push_back({offsets[0][0]});
      return std::vector<std::vector<float>>{std::vector<float>(3, std::ldexp(1.0f, static_cast<int>(round)))};
    };
    for (int i = 0; i < 6; ++i) r.step(grow);
    for (std::size_t round = 1; round < 6; ++round) {
      rng::Rng g(rng::indexed_seed(9, BOULEVARD_SALT, round));
      double kept = 0.0;
      for (std::size_t e = 0; e < round; ++e)
        kept += g.next_f64() >= 0.5 ? std::ldexp(1.0, static_cast<int>(e)) : 0.0;
      EXPECT_EQ(rec.seen[round][0], 0.5 / static_cast<double>(round) * kept) << round;
    }
  }
}

TEST(Boulevard, TrainsScalesLeavesAndWritesItsRecord) {
  const data::DMatrix train = make_data(Task::Regression, 600, 4, 1);
  const data::DMatrix valid = make_data(Task::Regression, 200, 4, 2);
  const config::TrainingParams params = params_from(R"({"booster": "boulevard", "eta": 0.1, "max_depth": 3})");
  Trainer t(params, train, 10);
  t.eval(valid, "valid").on_round([&](const RoundEval&) { return RoundControl::Continue; });
  const TrainResult r = std::move(t).train();
  const model::BoostedModel& m = r.model;
  ASSERT_EQ(m.trees().size(), 10u);
  ASSERT_TRUE(m.boulevard.has_value());
  EXPECT_EQ(m.boulevard->learning_rate, 0.1);
  EXPECT_TRUE(m.boulevard->intercept_from_labels);
  EXPECT_EQ(error_of([&] { m.validate_structure(); }), "");
  // The first tree is fitted at the base score in every run: one round
  // scales it by 1.1, ten rounds by 1.1 / 10.
  const model::BoostedModel one = api::train(params, train, 1);
  const tree::RegTree& a = one.trees()[0];
  const tree::RegTree& b = m.trees()[0];
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    if (!a.nodes[i].is_leaf()) continue;
    EXPECT_NEAR(b.nodes[i].leaf_value, a.nodes[i].leaf_value / 1.1f * 0.11f, 1e-6f);
  }
  // The evaluation score of the last round is the final model's.
  const std::vector<float> p = predict(m, valid);
  const auto& y = *valid.labels();
  double sum = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) sum += (static_cast<double>(p[i]) - y[i]) * (p[i] - y[i]);
  EXPECT_NEAR(r.history.scores.back(), std::sqrt(sum / static_cast<double>(p.size())), 1e-5);
  // Native forms keep the record.
  for (model::ModelFormat f : {model::ModelFormat::Binary, model::ModelFormat::Json}) {
    const model::BoostedModel back = model::decode(model::encode(m, f), f);
    EXPECT_TRUE(same_model(back, m));
    EXPECT_EQ(back.boulevard, m.boulevard);
  }
  // No rounds: no trees, and the record.
  const model::BoostedModel none = api::train(params, train, 0);
  EXPECT_TRUE(none.trees().empty());
  EXPECT_TRUE(none.boulevard.has_value());
}

TEST(Boulevard, ModelsDoNotDependOnThePoolSize) {
  const data::DMatrix train = make_data(Task::Regression, 5000, 4, 3);
  for (
      const char* params :
      {R"({"booster": "boulevard", "eta": 0.5, "boulevard_dropout": 0.3, "subsample": 0.7, "boulevard_truncation": 2})",
       R"({"booster": "boulevard", "eta": 1.0, "num_parallel_tree": 3, "subsample": 0.8})"}) {
    SCOPED_TRACE(params);
    const config::TrainingParams p = params_from(params);
    const model::BoostedModel one = in_pool(1, [&] { return api::train(p, train, 4); });
    const model::BoostedModel four = in_pool(4, [&] { return api::train(p, train, 4); });
    EXPECT_TRUE(same_model(one, four));
    EXPECT_EQ(one.boulevard, four.boulevard);
  }
}

}  // namespace
}  // namespace velmarind::training

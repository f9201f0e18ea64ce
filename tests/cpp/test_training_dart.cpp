// DART training: the drops drawn from the round generator, the weights of
// new and dropped trees, the margins after drop rounds, and runs that do
// not drop behaving like plain boosting.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "test_training_support.h"
#include "training/dart.h"
#include "training/round_start.h"

namespace velmarind::training {
namespace {

using namespace testing;

// The drops of one round over `n_trees` trees, and the generator after them.
struct Drawn {
  std::optional<dart::DartDrops> drops;
  rng::Rng after;
};

Drawn draw(const std::string& json_params, std::size_t n_trees, std::size_t round) {
  const config::TrainingParams p = params_from(json_params);
  rng::Rng g(round_seed(p, round));
  std::optional<dart::DartDrops> drops = dart::draw_drops(p, n_trees, g);
  return {std::move(drops), g};
}

bool same_state(const rng::Rng& a, const rng::Rng& b) {
  for (int k = 0; k < 4; ++k) {
    if (a.state()[k] != b.state()[k]) return false;
  }
  return true;
}

TEST(Dart, DrawsComeFromTheSaltedRoundGenerator) {
  const std::size_t n = 7;
  // rate_drop 0 with one_drop: one uniform per tree, none below 0, then the
  // bounded draw picks the tree.
  {
    const Drawn d = draw(R"({"booster": "dart", "one_drop": true, "seed": 3})", n, 4);
    rng::Rng ref(rng::indexed_seed(3, dart::DART_SALT, 4));
    for (std::size_t t = 0; t < n; ++t) ref.next_f64();
    const std::uint64_t picked = ref.below(n);
    ASSERT_TRUE(d.drops.has_value());
    EXPECT_EQ(d.drops->dropped, 1u);
    std::vector<std::uint8_t> mask(n, 0);
    mask[picked] = 1;
    EXPECT_EQ(d.drops->mask, mask);
    EXPECT_TRUE(same_state(d.after, ref));
  }
  // skip_drop draws first; a draw below it skips the round after that one
  // draw, otherwise each tree is tested against rate_drop.
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(seed);
    const std::string params =
        R"({"booster": "dart", "rate_drop": 0.4, "skip_drop": 0.5, "seed": )" + std::to_string(seed) + "}";
    const Drawn d = draw(params, n, 2);
    rng::Rng ref(rng::indexed_seed(seed, dart::DART_SALT, 2));
    std::optional<dart::DartDrops> expected;
    if (ref.next_f64() >= 0.5) {
      dart::DartDrops e;
      for (std::size_t t = 0; t < n; ++t) e.mask.push_back(ref.next_f64() < 0.4 ? 1 : 0);
      for (std::uint8_t b : e.mask) e.dropped += b;
      if (e.dropped > 0) expected = e;
    }
    ASSERT_EQ(d.drops.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(d.drops->mask, expected->mask);
    }
    EXPECT_TRUE(same_state(d.after, ref));
  }
  // No drawing at all: an inactive run, or a model without trees.
  for (const auto& [params, trees] : std::vector<std::pair<std::string, std::size_t>>{
           {R"({"booster": "dart", "seed": 3})", n}, {R"({"booster": "dart", "one_drop": true, "seed": 3})", 0}}) {
    SCOPED_TRACE(params);
    const Drawn d = draw(params, trees, 4);
    EXPECT_FALSE(d.drops.has_value());
    EXPECT_TRUE(same_state(d.after, rng::Rng(round_seed(params_from(params), 4))));
  }
  // skip_drop 1 skips every round after its one draw.
  const Drawn skipped = draw(R"({"booster": "dart", "skip_drop": 1.0, "rate_drop": 1.0})", n, 1);
  EXPECT_FALSE(skipped.drops.has_value());
}

TEST(Dart, WeightsOfNewAndDroppedTrees) {
  EXPECT_EQ(bits(dart::new_tree_weight(0.3, 2)), bits(0.43478262f));
  EXPECT_EQ(bits(dart::new_tree_weight(0.3, 2)), bits(1.0f / 2.3f));
  // One round that drops the only tree: both trees weigh 1 / (1 + eta).
  const data::DMatrix train = make_data(Task::Regression, 200, 3, 1);
  const model::BoostedModel m =
      api::train(params_from(R"({"booster": "dart", "one_drop": true, "eta": 0.3})"), train, 2);
  ASSERT_TRUE(m.tree_weights.per_tree.has_value());
  const float w = 1.0f / (0.3f + 1.0f);
  EXPECT_EQ(*m.tree_weights.per_tree, (std::vector<float>{1.0f * (1.0f / (0.3f + 1.0f)), w}));
  // From the second round on each round drops exactly one tree: every
  // weight is below 1.
  const model::BoostedModel longer =
      api::train(params_from(R"({"booster": "dart", "one_drop": true, "eta": 0.3})"), train, 5);
  for (float v : *longer.tree_weights.per_tree) EXPECT_LT(v, 1.0f);
  EXPECT_EQ(bits(longer.tree_weights.per_tree->back()), bits(w));
}

TEST(Dart, RunsWithoutADropSettingAreGbtree) {
  const data::DMatrix train = make_data(Task::Regression, 300, 4, 2);
  const model::BoostedModel plain = api::train(params_from(R"({"subsample": 0.7, "seed": 4})"), train, 4);
  const model::BoostedModel dart =
      api::train(params_from(R"({"booster": "dart", "subsample": 0.7, "seed": 4})"), train, 4);
  EXPECT_TRUE(same_model(plain, dart));
  // skip_drop 1 never drops, but its rounds draw from the salted seeds.
  const model::BoostedModel skipping =
      api::train(params_from(R"({"booster": "dart", "skip_drop": 1.0, "subsample": 0.7, "seed": 4})"), train, 4);
  EXPECT_TRUE(skipping.tree_weights.is_unit() || !skipping.has_non_unit_tree_weights());
  EXPECT_FALSE(plain.trees()[0] == skipping.trees()[0]);
}

// The evaluation margins the loop keeps after drop rounds are the margins
// of the finished model, and the training margins are too (the gradients
// of the next round come from them).
TEST(Dart, MarginsAfterDropRoundsArePredictions) {
  const data::DMatrix train = make_data(Task::Binary, 400, 4, 3);
  const data::DMatrix valid = make_data(Task::Binary, 150, 4, 4);
  const config::TrainingParams params = params_from(
      R"({"booster": "dart", "rate_drop": 0.5, "objective": "binary:logistic", "eval_metric": "logloss"})");
  std::vector<double> seen;
  Trainer t(params, train, 6);
  t.eval(valid, "valid").on_round([&](const RoundEval& e) {
    seen.push_back(e.scores[0]);
    return RoundControl::Continue;
  });
  const TrainResult r = std::move(t).train();
  ASSERT_TRUE(r.model.has_non_unit_tree_weights());
  const std::vector<float> p = predict(r.model, valid);
  const auto& y = *valid.labels();
  double sum = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const double q = std::clamp(static_cast<double>(p[i]), 1e-16, 1 - 1e-16);
    sum -= y[i] == 1.0f ? std::log(q) : std::log(1 - q);
  }
  EXPECT_NEAR(seen.back(), sum / static_cast<double>(p.size()), 1e-6);
  // Continuing the first five rounds for one more round gives the same
  // model: the sixth round's gradients came from the margins of all trees.
  const model::BoostedModel five = api::train(params, train, 5);
  Trainer more(params, train, 1);
  more.init_model(five);
  EXPECT_TRUE(same_model(std::move(more).train().model, r.model));
}

TEST(Dart, ModelsDoNotDependOnThePoolSize) {
  const data::DMatrix train = make_data(Task::Multiclass, 5000, 4, 5);
  const config::TrainingParams params = params_from(
      R"({"booster": "dart", "objective": "multi:softprob", "num_class": 3, "rate_drop": 0.3, "skip_drop": 0.2,
          "subsample": 0.8, "num_parallel_tree": 2})");
  const model::BoostedModel one = in_pool(1, [&] { return api::train(params, train, 5); });
  const model::BoostedModel four = in_pool(4, [&] { return api::train(params, train, 5); });
  EXPECT_TRUE(one.has_non_unit_tree_weights());
  EXPECT_TRUE(same_model(one, four));
}

}  // namespace
}  // namespace velmarind::training

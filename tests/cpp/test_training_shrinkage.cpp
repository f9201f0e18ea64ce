// Training with model shrinkage and SGLB: the recorded coefficients, the
// weights and intercepts stored after the loop, the cut at the best
// iteration, the noisy gradients and renewed leaves against values drawn
// from their streams here, and independence from the pool size.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "metric/metric.h"
#include "config/objective.h"
#include "test_training_support.h"
#include "training/sglb.h"

namespace velmarind::training {
namespace {

using namespace testing;

// The expected factor lists encode the two schedules: iteration 0 is always 1, the constant mode
// gives 1 - rate x eta (1 - 0.5 x 0.3 = 0.85), and the decreasing mode gives 1 - rate / i (i = 1
// gives 0.5, i = 3 gives 1 - 0.5 / 3, i = 4 gives 0.875).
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
    // Exact equality on doubles, so each factor must be computed by the same arithmetic as the
    // expected literals.
    EXPECT_EQ(m.shrinkage->factors, c.factors);
    EXPECT_EQ(error_of([&] { m.validate_structure(); }), "");
    // Evaluated on the training rows in every round, the last score is the
    // loss of the stored model's predictions.
    std::vector<double> seen;
    Trainer t(params, train, 5);
    // Returning Continue every round keeps all five rounds, so seen holds one score per round and
    // its last entry belongs to the final round.
    t.eval(train, "train").on_round([&](const RoundEval& e) {
      seen.push_back(e.scores[0]);
      return RoundControl::Continue;
    });
    const TrainResult r = std::move(t).train();
    const std::vector<float> p = predict(r.model, train);
    const auto& y = *train.labels();
    double sum = 0.0;
    // The squared error is summed in double, and the square root of its mean is the RMSE that the
    // regression evaluation reports.
    for (std::size_t i = 0; i < p.size(); ++i) sum += (static_cast<double>(p[i]) - y[i]) * (p[i] - y[i]);
    // The last round's score was taken during the loop, but p comes from the stored model, so they
    // agree only if the weights and intercepts written after the loop reproduce the scaled
    // predictions the loop evaluated.
    EXPECT_NEAR(seen.back(), std::sqrt(sum / static_cast<double>(p.size())), 1e-6);
  }
}

// With zero rounds the record still exists but holds no factors, and the model's intercept must
// keep the record's base score bit for bit, since no shrinkage has been applied to it.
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
  // The scripted scores are lowest at round 4 (value 1), and rounds 5 and 6 do not improve on it.
  // Two rounds of patience therefore stop training after seven rounds, which is why the
  // seven-round model serves as the reference.
  t.eval(train, "train").early_stopping_rounds(2).custom_metric(scripted({5, 4, 3, 2, 1, 2, 3, 4}));
  const TrainResult r = std::move(t).train();
  EXPECT_EQ(r.model.num_boost_rounds(), 5u);
  EXPECT_EQ(r.model.best_iteration, 4u);
  // The result is cut to best_iteration + 1 = 5 rounds, so it must equal the first five iterations
  // of the full run, rescaled from the full record, with the best iteration set to match.
  model::BoostedModel expected = full.shrunk_prefix(*full.shrinkage, 5);
  expected.best_iteration = 4;
  EXPECT_TRUE(same_model(r.model, expected));
  // Besides the trees, the stored shrink record must itself be cut to the same five iterations.
  EXPECT_EQ(r.model.shrinkage, expected.shrinkage);
  EXPECT_EQ(error_of([&] { r.model.validate_structure(); }), "");
}

TEST(TrainingShrinkage, ModelsDoNotDependOnThePoolSize) {
  const data::DMatrix train = make_data(Task::Multiclass, 5000, 4, 4);
  const config::TrainingParams params =
      params_from(R"({"objective": "multi:softprob", "num_class": 3, "model_shrink_rate": 0.2, "subsample": 0.8})");
  // Row subsampling and shrinkage together must give identical models and shrink records on one
  // thread and on eight.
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
  // The third argument of with_root gives each tree three outputs, so the ten trees are
  // vector-leaf trees, one per iteration, rather than three trees per iteration.
  for (int t = 0; t < 10; ++t) m.push_tree_weighted(tree::RegTree::with_root(0.0f, 1.0f, 3), 1.0f);
  const std::vector<double> factors{1, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9};
  // Ten factors for ten trees: the weights must be laid out as ten iterations of one tree,
  // matching scaling(10, 1) below.
  finish_shrinkage(m, factors, {0.5f, 0.25f, -1.0f});
  const model::ShrinkScaling s = model::Shrinkage{factors, {0.5f, 0.25f, -1.0f}}.scaling(10, 1);
  EXPECT_EQ(*m.tree_weights.per_tree, s.weights);
  EXPECT_TRUE(same_bits(m.base_score, s.intercepts));
  EXPECT_EQ(error_of([&] { m.validate_structure(); }), "");
}

// The reference streams: draw m of state s is mix64(s + m x golden); a
// normal takes the uniforms of draws 2j + 1 and 2j + 2.
std::uint64_t step(std::uint64_t x) { return rng::mix64(x + rng::GOLDEN); }
// Each uniform keeps the top 53 bits and adds 1 before dividing by 2^53, so it lies in (0, 1] and
// log(u1) stays finite. The Box-Muller cosine branch then turns the pair into one standard normal
// for index j.
double reference_normal(std::uint64_t state, std::uint64_t j) {
  auto uniform = [&](std::uint64_t m) {
    const std::uint64_t z = rng::mix64(state + m * rng::GOLDEN);
    return static_cast<double>((z >> 11) + 1) / 9007199254740992.0;
  };
  const double u1 = uniform(2 * j + 1);
  const double u2 = uniform(2 * j + 2);
  return std::cos(2.0 * M_PI * u2) * std::sqrt(-2.0 * std::log(u1));
}

TEST(Sglb, SettingsFromTheParameters) {
  const data::DMatrix hundred = make_data(Task::Regression, 100, 3, 5);
  std::optional<Langevin> l;
  std::optional<ShrinkSchedule> s;
  // With n = 100 and eta 0.3, the noise scale is sqrt(2 / 30), and the shrink coefficient is 1 -
  // 0.3 / 200 = 0.9985 from iteration 1 on, while iteration 0 keeps 1.
  sglb_settings(params_from(R"({"posterior_sampling": true, "eta": 0.3, "seed": 9})"), 100, l, s);
  ASSERT_TRUE(l && s);
  EXPECT_EQ(l->noise_scale, std::sqrt(2.0 / (100.0 * 0.3)));
  EXPECT_EQ(l->seed, 9u);
  EXPECT_EQ(s->coefficient(0), 1.0);
  EXPECT_EQ(s->coefficient(1), 1.0 - 0.3 / 200.0);
  EXPECT_EQ(s->coefficient(7), 0.9985);
  sglb_settings(params_from(R"({"langevin": true, "lambda": 0.1, "max_delta_step": 0.3})"), 100, l, s);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->noise_scale, std::sqrt(2.0 / (10000.0 * 0.3)));
  // Lambda and max_delta_step are compared with their f32 values widened to double, so the
  // settings carry the f32 parameters unchanged.
  EXPECT_EQ(l->lambda, static_cast<double>(0.1f));
  EXPECT_EQ(l->max_delta_step, static_cast<double>(0.3f));
  // The same optionals l and s were filled by the earlier calls, so a call without any SGLB option
  // must reset both.
  sglb_settings(params_from(R"({"max_depth": 3})"), 100, l, s);
  EXPECT_FALSE(l || s);
  // Matrices always hold rows; the settings refuse none all the same.
  EXPECT_EQ(error_of([&] { sglb_settings(params_from(R"({"posterior_sampling": true})"), 0, l, s); }),
            "invalid parameter `posterior_sampling`: needs training rows to derive its temperature and shrink rate "
            "from");
  const data::DMatrix two = make_data(Task::Regression, 2, 3, 6);
  // With 2 rows and eta 4 the coefficient is 1 - 4 / 4 = 0, which is not positive, so training is
  // refused before any round runs.
  EXPECT_EQ(error_of([&] { (void)api::train(params_from(R"({"posterior_sampling": true, "eta": 4})"), two, 1); }),
            "invalid parameter `posterior_sampling`: the shrink coefficient 1 - eta / (2 * rows) must stay "
            "positive, got eta 4 for 2 rows");
  // Posterior sampling shrinks by 1 - eta / (2 n) from iteration 1 on.
  const model::BoostedModel m = api::train(params_from(R"({"posterior_sampling": true, "eta": 0.3})"), hundred, 3);
  // Three rounds yield one factor each: 1 for iteration 0, then 0.9985 twice.
  EXPECT_EQ(m.shrinkage->factors, (std::vector<double>{1.0, 0.9985, 0.9985}));
}

TEST(Sglb, StructureGradientsFollowTheirStream) {
  Langevin l;
  l.noise_scale = 0.75;
  l.seed = 12345;
  std::vector<data::GradPair> pairs(20000);
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {static_cast<float>(i % 13) - 6.0f, 0.5f};
  // The expected stream state is derived from the seed, a fixed tag and the value 7 passed to
  // structure_gradients; the normal with index i is then added to row i.
  const std::uint64_t state = step(step(step(12345) ^ 0x53474c425f737472ULL) ^ 7);
  for (std::size_t threads : {1, 8}) {
    const std::vector<data::GradPair> got = in_pool(threads, [&] {
      // The output starts with three entries yet must come back with one per input pair, so the
      // call sizes it itself.
      std::vector<data::GradPair> out(3);
      l.structure_gradients(pairs, 7, out);
      return out;
    });
    ASSERT_EQ(got.size(), pairs.size());
    for (std::size_t i :
         {std::size_t{0}, std::size_t{1}, std::size_t{8191}, std::size_t{8192}, std::size_t{19999}}) {
      const float expected =
          static_cast<float>(static_cast<double>(pairs[i].grad) + 0.75 * reference_normal(state, i));
      EXPECT_EQ(bits(got[i].grad), bits(expected)) << i;
      EXPECT_EQ(got[i].hess, 0.5f);
    }
  }
}

TEST(Sglb, RenewedLeavesFollowTheirStream) {
  // A stump on feature 0 at 0, and a right child split again: leaves 1, 3, 4.
  tree::RegTree t = tree::RegTree::with_root(0.0f, 1.0f);
  const auto [left, right] = t.expand(
      0, tree::NodeSplit{0, true, tree::SplitRule{tree::SplitRule::Threshold{0.0f}}}, 9.0f, 1.0f, 9.0f, 1.0f);
  (void)left;
  t.expand(right, tree::NodeSplit{0, true, tree::SplitRule{tree::SplitRule::Threshold{2.0f}}}, 9.0f, 1.0f, 9.0f,
           1.0f);
  // Rows: x = -1 (leaf 1) x 3, x = 1 (leaf 3) x 2, x = 3 (leaf 4) x 1.
  const std::vector<float> x{-1, -1, -1, 1, 1, 3};
  const data::DMatrix m = data::DMatrix::from_dense_vec(x, 6, 1);
  // Two outputs per row; the tree is output 1's.
  std::vector<data::GradPair> g(12);
  for (std::size_t r = 0; r < 6; ++r) {
    g[r * 2] = {100.0f, 100.0f};
    // Output 1's gradients are 0.5 r - 1, so leaf 1 sums -1.5 with hessian 2.25 and leaf 3 sums
    // 1.5 with hessian 1.5. Output 0's values of 100 would show up in any leaf that read the wrong
    // output.
    g[r * 2 + 1] = {0.5f * static_cast<float>(r) - 1.0f, 0.75f};
  }
  const std::vector<std::uint32_t> rows{0, 1, 2, 3, 4, 5};
  Langevin l;
  l.lambda = 1.0;
  l.alpha = 0.25;
  l.min_child_weight = 1.0;  // leaf 4 holds 0.75 of hessian: value 0
  l.max_delta_step = 0.5;
  l.noise_scale = 0.3;
  l.seed = 77;
  // This state folds in the seed, a tag, and the 4 and 3 passed to renew_leaves; the node id then
  // selects the normal draw.
  const std::uint64_t state = step(step(step(step(77) ^ 0x53474c425f6c6566ULL) ^ 4) ^ 3);
  auto expected = [&](std::size_t node, double G, double H) {
    // The noise is scaled by sqrt(lambda + H), then soft-thresholded by alpha, divided by lambda +
    // H and capped at max_delta_step. Leaf 1 without noise would go -1.5 to -1.25 to 0.385, below
    // the 0.5 cap.
    double v = G + 0.3 * std::sqrt(1.0 + H) * reference_normal(state, node);
    v = v > 0.25 ? v - 0.25 : (v < -0.25 ? v + 0.25 : 0.0);
    v = -v / (1.0 + H);
    if (std::fabs(v) > 0.5) v = std::copysign(0.5, v);
    return static_cast<float>(v);
  };
  const std::vector<tree::builder::LeafRows> lists{{1, {0, 1, 2}}, {3, {3, 4}}, {4, {5}}};
  // One pass routes the rows through the matrix (null lists) and the other uses the given leaf row
  // lists, and both must produce the same leaves.
  for (const std::vector<tree::builder::LeafRows>* leaves :
       {static_cast<const std::vector<tree::builder::LeafRows>*>(nullptr), &lists}) {
    tree::RegTree renewed = t;
    l.renew_leaves(renewed, false, 1, Langevin::TreeData{m, g, rows, leaves, 2}, 4, 3);
    EXPECT_EQ(bits(renewed.nodes[1].leaf_value), bits(expected(1, -1.0 - 0.5 + 0.0, 2.25)));
    EXPECT_EQ(bits(renewed.nodes[3].leaf_value), bits(expected(3, 0.5 + 1.0, 1.5)));
    EXPECT_EQ(renewed.nodes[4].leaf_value, 0.0f);
    // The root is an inner node, and its stored value must stay untouched.
    EXPECT_EQ(renewed.nodes[0].leaf_value, t.nodes[0].leaf_value);
  }
}

TEST(Sglb, ModelsDoNotDependOnThePoolSize) {
  const data::DMatrix train = make_data(Task::Multiclass, 20000, 4, 7);
  const config::TrainingParams params =
      params_from(R"({"objective": "multi:softprob", "num_class": 3, "langevin": true, "model_shrink_rate": 0.1})");
  // With 20000 rows the noisy gradients span several blocks of the stream, and one and eight
  // threads must still give the same model.
  const model::BoostedModel one = in_pool(1, [&] { return api::train(params, train, 3); });
  const model::BoostedModel eight = in_pool(8, [&] { return api::train(params, train, 3); });
  EXPECT_TRUE(same_model(one, eight));
  // The noise changes the model.
  const model::BoostedModel plain =
      api::train(params_from(R"({"objective": "multi:softprob", "num_class": 3})"), train, 3);
  // The same run without Langevin noise and shrinkage must give a different first tree.
  EXPECT_FALSE(plain.trees()[0] == one.trees()[0]);
}

// Vector-leaf rounds grow one tree per round: the record's weights follow
// that layout, not outputs x parallel trees.
TEST(Sglb, VectorLeafRunsStoreOneWeightPerRound) {
  const data::DMatrix train = make_data(Task::Multiclass, 300, 4, 8);
  const config::TrainingParams params = params_from(
      R"({"objective": "multi:softprob", "num_class": 3, "langevin": true, "multi_strategy": "multi_output_tree"})");
  // Ten rounds of vector-leaf trees give ten trees, one per iteration, so the per-tree weights
  // must match scaling(10, 1) and not outputs x parallel trees.
  const model::BoostedModel m = api::train(params, train, 10);
  ASSERT_TRUE(m.shrinkage.has_value());
  ASSERT_EQ(m.trees().size(), 10u);
  EXPECT_EQ(m.trees_per_iteration(), 1u);
  const model::ShrinkScaling s = m.shrinkage->scaling(10, 1);
  EXPECT_EQ(*m.tree_weights.per_tree, s.weights);
  EXPECT_EQ(error_of([&] { m.validate_structure(); }), "");
  const model::BoostedModel eight = in_pool(8, [&] { return api::train(params, train, 10); });
  EXPECT_TRUE(same_model(m, eight));
}

}  // namespace
}  // namespace velmarind::training

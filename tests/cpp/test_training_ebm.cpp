// EBM training: the term structure of the model, outer bags and their
// held-out scores, the per-bag stop rule, run-level early stopping across
// the stages, Boulevard stages (centring, scaling, zero rounds), the
// native forms and independence from the pool size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "model/codec.h"
#include "objective/build.h"
#include "test_training_support.h"
#include "training/boulevard.h"
#include "training/ebm/classic.h"
#include "training/eval.h"

namespace velmarind::training {
namespace {

using namespace testing;
using ebm::classic::BagEarlyStop;

constexpr double INF = std::numeric_limits<double>::infinity();

// Every split feature of every tree lies in the tree's term.
::testing::AssertionResult trees_split_on_their_terms(const model::BoostedModel& m) {
  if (!m.ebm) return ::testing::AssertionFailure() << "no EBM record";
  if (m.ebm->tree_terms.size() != m.trees().size()) return ::testing::AssertionFailure() << "tree_terms count";
  for (std::size_t t = 0; t < m.trees().size(); ++t) {
    const std::vector<std::uint32_t>& term = m.ebm->terms.at(m.ebm->tree_terms[t]);
    for (const tree::Node& n : m.trees()[t].nodes) {
      if (!n.is_leaf() && std::find(term.begin(), term.end(), n.split_feature) == term.end()) {
        return ::testing::AssertionFailure() << "tree " << t << " splits on " << n.split_feature;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::uint32_t> terms_of(const model::BoostedModel& m) { return m.ebm->tree_terms; }

// The run view the bag functions read.
struct RunFixture {
  config::TrainingParams params;
  const data::DMatrix& dtrain;
  Run run;

  RunFixture(const std::string& json, const data::DMatrix& m)
      : params(params_from(json)),
        dtrain(m),
        run{params,
            dtrain,
            dtrain.info(),
            objective::training_loss(params, 1),
            *dtrain.labels(),
            0,
            nullptr,
            {},
            0,
            nullptr,
            10,
            std::nullopt,
            std::nullopt} {}
};

TEST(Ebm, ModelHoldsOneTreePerTermAndRound) {
  const data::DMatrix train = make_data(Task::Regression, 400, 3, 1);
  struct Case {
    const char* params;
    std::size_t rounds;
    std::vector<std::uint32_t> tree_terms;
    std::size_t n_terms;
  };
  const Case cases[] = {
      // Defaults: one bag of every row, no pairs.
      {R"({"booster": "ebm", "eta": 0.3})", 2, {0, 1, 2, 0, 1, 2}, 3},
      // Two bags: each round holds bag 0's terms, then bag 1's.
      {R"({"booster": "ebm", "ebm_outer_bags": 2, "ebm_bag_fraction": 0.8})", 1, {0, 1, 2, 0, 1, 2}, 3},
      // Pairs follow the main rounds, with ids after the features.
      {R"({"booster": "ebm", "ebm_interactions": 2})", 1, {0, 1, 2, 3, 4}, 5},
      // Boulevard: every round holds one tree per term in term order.
      {R"({"booster": "ebm", "ebm_boulevard": true, "ebm_interactions": 1})", 2, {0, 1, 2, 0, 1, 2, 3, 3}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const model::BoostedModel m = api::train(params_from(c.params), train, c.rounds);
    ASSERT_TRUE(m.ebm.has_value());
    EXPECT_EQ(terms_of(m), c.tree_terms);
    EXPECT_EQ(m.ebm->terms.size(), c.n_terms);
    EXPECT_EQ(m.ebm->term_means.size(), c.n_terms);
    for (std::size_t f = 0; f < 3; ++f) EXPECT_EQ(m.ebm->terms[f], (std::vector<std::uint32_t>{std::uint32_t(f)}));
    for (std::size_t k = 3; k < c.n_terms; ++k) EXPECT_EQ(m.ebm->terms[k].size(), 2u);
    EXPECT_TRUE(trees_split_on_their_terms(m));
    EXPECT_EQ(m.ebm->boulevard.has_value(), std::string(c.params).find("boulevard") != std::string::npos);
    EXPECT_EQ(error_of([&] { m.validate_structure(); }), "");
  }
}

// With one bag the trees carry eta; with B bags eta / B, so that the model
// is the average of the bags.
TEST(Ebm, TreesCarryEtaOverTheBagCount) {
  const data::DMatrix train = make_data(Task::Regression, 300, 2, 2);
  const model::BoostedModel one = api::train(params_from(R"({"booster": "ebm", "eta": 0.5})"), train, 1);
  const model::BoostedModel half = api::train(params_from(R"({"booster": "ebm", "eta": 1.0})"), train, 1);
  // The first tree is fitted at the base score either way.
  ASSERT_EQ(one.trees()[0].nodes.size(), half.trees()[0].nodes.size());
  for (std::size_t i = 0; i < one.trees()[0].nodes.size(); ++i) {
    if (!one.trees()[0].nodes[i].is_leaf()) continue;
    EXPECT_EQ(one.trees()[0].nodes[i].leaf_value, half.trees()[0].nodes[i].leaf_value * 0.5f);
  }
  // Two bags of every row grow the same trees as one bag, each at half.
  const config::TrainingParams two_bags = params_from(R"({"booster": "ebm", "eta": 0.5, "ebm_outer_bags": 2})");
  const model::BoostedModel two = api::train(two_bags, train, 2);
  const model::BoostedModel single = api::train(params_from(R"({"booster": "ebm", "eta": 0.5})"), train, 2);
  ASSERT_EQ(two.trees().size(), 2 * single.trees().size());
  const std::vector<float> p2 = predict(two, train), p1 = predict(single, train);
  for (std::size_t r = 0; r < p1.size(); ++r) ASSERT_NEAR(p2[r], p1[r], 1e-5f) << r;
}

// The evaluation margins of the last round, across both stages, are the
// final model's margins.
TEST(Ebm, LastEvaluationScoresTheFinalModel) {
  const data::DMatrix train = make_data(Task::Regression, 400, 3, 14);
  const data::DMatrix valid = make_data(Task::Regression, 100, 3, 15);
  for (const char* json :
       {R"({"booster": "ebm", "ebm_outer_bags": 3, "ebm_bag_fraction": 0.7, "ebm_interactions": 2, "eta": 0.3})",
        R"({"booster": "ebm", "ebm_boulevard": true, "ebm_interactions": 2, "subsample": 0.8})"}) {
    SCOPED_TRACE(json);
    const config::TrainingParams params = params_from(json);
    Trainer t(params, train, 4);
    t.eval(valid, "valid");
    const TrainResult r = std::move(t).train();
    ASSERT_EQ(r.history.rounds(), 8u);
    const std::vector<float> p = predict(r.model, valid);
    const auto& y = *valid.labels();
    double sum = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) sum += (static_cast<double>(p[i]) - y[i]) * (p[i] - y[i]);
    EXPECT_NEAR(r.history.scores.back(), std::sqrt(sum / static_cast<double>(p.size())), 1e-5);
  }
}

TEST(Ebm, InteractionCountIsChecked) {
  const data::DMatrix three = make_data(Task::Regression, 100, 3, 3);
  const data::DMatrix one = make_data(Task::Regression, 100, 1, 3);
  struct Case {
    const data::DMatrix* m;
    int interactions;
    const char* error;
  };
  const Case cases[] = {
      {&three, 3, ""},
      {&three, 4, "invalid parameter `ebm_interactions`: 3 features have 3 pairs, got 4"},
      {&one, 0, ""},
      {&one, 1, "invalid parameter `ebm_interactions`: 1 features have 0 pairs, got 1"},
  };
  for (const Case& c : cases) {
    const std::string json = R"({"booster": "ebm", "ebm_interactions": )" + std::to_string(c.interactions) + "}";
    EXPECT_EQ(error_of([&] { api::train(params_from(json), *c.m, 1); }), c.error) << json;
  }
  const model::BoostedModel all = api::train(params_from(R"({"booster": "ebm", "ebm_interactions": 3})"), three, 1);
  std::set<std::vector<std::uint32_t>> pairs(all.ebm->terms.begin() + 3, all.ebm->terms.end());
  EXPECT_EQ(pairs, (std::set<std::vector<std::uint32_t>>{{0, 1}, {0, 2}, {1, 2}}));
}

// Bag memberships are fixed by the seed and the bag number.
TEST(Ebm, BagMembershipsForFixedSeeds) {
  using ebm::classic::bag_rows;
  struct Case {
    std::uint64_t seed, bag;
    double fraction;
    std::vector<std::uint32_t> rows;
  };
  const Case cases[] = {
      {0, 0, 0.5, {0, 2, 3, 4, 7, 8, 9}},
      {0, 1, 0.5, {0, 4, 6, 7, 9}},
      {7, 0, 0.5, {0, 3, 4, 5, 6, 7, 8}},
      {7, 0, 0.95, {0, 2, 3, 4, 5, 6, 7, 8, 9}},
      // Nothing kept: one row drawn.
      {7, 3, 1e-9, {5}},
      {7, 3, 1.0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bag_rows(10, c.fraction, c.seed, c.bag), c.rows) << c.seed << " " << c.bag << " " << c.fraction;
  }
  EXPECT_EQ(ebm::classic::bag_seed(11, 3), 0xfe5dd0329acf2ba0u);
  // The generator of a bag's trees in one round of one stage.
  EXPECT_EQ(ebm::classic::round_seed(7, 1, 2, 3), 0xa32595ddf1f8aa40u);
  EXPECT_EQ(ebm::classic::round_seed(0, 0, 0, 0), 0xb25700974f61c4d2u);
  // The same bag of a longer matrix starts with the same decisions.
  const std::vector<std::uint32_t> longer = bag_rows(1000, 0.5, 0, 1);
  EXPECT_EQ(std::vector<std::uint32_t>(longer.begin(), longer.begin() + 6),
            (std::vector<std::uint32_t>{0, 4, 6, 7, 9, 10}));
}

// A bag's held-out rows carry only their meta information, which scores
// as the selected matrix of those rows would.
TEST(Ebm, HeldOutRowsScoreAsTheirSelectedMatrix) {
  data::DMatrix train = make_data(Task::Binary, 60, 3, 4);
  std::vector<float> w(60);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.5f + static_cast<float>(i % 3);
  train = std::move(train).with_weights(w);
  const RunFixture f(
      R"({"booster": "ebm", "objective": "binary:logistic", "ebm_bag_fraction": 0.6, "ebm_early_stopping_rounds": 2})",
      train);
  const ebm::classic::Bag bag = ebm::classic::make_bag(f.run, 1, -0.25);
  ASSERT_TRUE(bag.held_out.has_value());
  std::vector<std::size_t> held;
  std::size_t next = 0;
  for (std::size_t r = 0; r < 60; ++r) {
    if (next < bag.rows.size() && bag.rows[next] == r) {
      ++next;
    } else {
      held.push_back(r);
    }
  }
  EXPECT_EQ(std::vector<std::size_t>(bag.held_out->rows.begin(), bag.held_out->rows.end()), held);
  const data::DMatrix selected = train.select_rows(held);
  ebm::classic::Bag scored = bag;
  for (std::size_t r = 0; r < 60; ++r) scored.margins[r] = 0.1f * static_cast<float>(r % 7) - 0.3f;
  for (const char* name : {"logloss", "auc", "error"}) {
    SCOPED_TRACE(name);
    const config::TrainingParams p = params_from(std::string(R"({"eval_metric": ")") + name + "\"}");
    const metric::MetricHandle m = eval::configured_metrics(p.eval_metric, *f.run.loss).back();
    const double sign = m->maximize() ? -1.0 : 1.0;
    std::vector<float> preds;
    for (std::size_t r : held) preds.push_back(scored.margins[r]);
    f.run.loss->eval_transform(preds);
    EXPECT_EQ(scored.score(*f.run.loss, {m, sign}), sign * m->eval_info(preds, selected.info()));
  }
  // Without held-out rows the score is 0.
  ebm::classic::Bag plain = scored;
  plain.held_out.reset();
  EXPECT_EQ(plain.score(*f.run.loss, {eval::configured_metrics({}, *f.run.loss).back(), 1.0}), 0.0);
}

TEST(Ebm, BagHoldingEveryRowCannotStop) {
  const data::DMatrix train = make_data(Task::Regression, 3, 2, 5);
  const char* json = R"({"booster": "ebm", "ebm_bag_fraction": 0.999999, "ebm_early_stopping_rounds": 2})";
  EXPECT_EQ(error_of([&] { api::train(params_from(json), train, 1); }),
            "invalid parameter `ebm_early_stopping_rounds`: outer bag 0 holds out no rows to stop on; lower "
            "`ebm_bag_fraction`");
}

// The stop rule: a bag stops once the best of its last `patience` scores is
// not below the best score that left the window, less the tolerance.
TEST(Ebm, StopRuleEdgeCases) {
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::uint64_t patience;
    double tolerance;
    double start;
    std::vector<double> scores;
    // The score count after which the bag is stopped (0: never).
    std::size_t stops_after;
    std::size_t best_trees;
  };
  const Case cases[] = {
      {"constant scores stop after patience + 1", 3, 0.0, 1.0, {1, 1, 1, 1, 1, 1}, 4, 0},
      {"steady improvement never stops", 2, 0.0, 9.0, {8, 7, 6, 5, 4, 3}, 0, 6},
      {"the best of the window left it", 2, 0.0, 9.0, {5, 6, 6}, 3, 1},
      {"a late improvement inside the window", 2, 0.0, 9.0, {5, 6, 4, 7, 7}, 5, 3},
      {"NaN counts as +inf", 1, 0.0, 2.0, {1, NaN}, 2, 1},
      {"NaN never improves, and +inf stops on +inf", 2, 0.0, INF, {NaN, NaN, NaN}, 2, 0},
      {"tolerance of the smaller minimum", 1, 0.1, 9.0, {10, 9.5}, 2, 0},
      {"improvements within the tolerance", 1, 0.01, 20.0, {10, 9.5, 9.45}, 3, 3},
      {"an infinite threshold becomes 0", 1, INF, 9.0, {3, 2, 2}, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BagEarlyStop s({0.0f}, c.patience, c.tolerance, c.start, 0);
    std::size_t stopped_at = 0;
    for (std::size_t i = 0; i < c.scores.size() && !s.stopped; ++i) {
      const std::vector<float> margins{static_cast<float>(i + 1)};
      s.observe(c.scores[i], margins, i + 1);
      if (s.stopped) stopped_at = i + 1;
    }
    EXPECT_EQ(stopped_at, c.stops_after);
    EXPECT_EQ(s.best_trees, c.best_trees);
    EXPECT_EQ(s.best_margins, (std::vector<float>{static_cast<float>(c.best_trees)}));
  }
}

// A bag whose held-out score never moves stops after patience + 1 trees of
// the stage and goes back to where the stage began; once every bag stopped
// the stage ends early.
TEST(Ebm, ConstantScoreBagsStopAndRollBack) {
  const data::DMatrix train = make_data(Task::Regression, 200, 3, 6);
  const data::DMatrix valid = make_data(Task::Regression, 50, 3, 7);
  const config::TrainingParams p = params_from(
      R"({"booster": "ebm", "ebm_outer_bags": 2, "ebm_bag_fraction": 0.7, "ebm_early_stopping_rounds": 1})");
  Trainer t(p, train, 10);
  t.eval(valid, "valid")
      .custom_metric(std::make_unique<metric::CustomMetric>(
          "constant", [](std::span<const float>, std::span<const float>, metric::Weights) { return 1.0; }, false));
  const TrainResult r = std::move(t).train();
  EXPECT_TRUE(r.model.trees().empty());
  // Patience 3 trees: the fourth tree, in round 1, stops each bag.
  EXPECT_EQ(r.history.rounds(), 2u);
  // A bag that improves only on its first tree keeps that one tree (the
  // scores are scripted in call order: the stage start, then each tree).
  const config::TrainingParams one_bag =
      params_from(R"({"booster": "ebm", "ebm_bag_fraction": 0.7, "ebm_early_stopping_rounds": 1})");
  Trainer u(one_bag, train, 10);
  u.custom_metric(scripted({5.0, 4.0, 5.0}));
  const TrainResult kept = std::move(u).train();
  ASSERT_EQ(kept.model.trees().size(), 1u);
  EXPECT_EQ(terms_of(kept.model), (std::vector<std::uint32_t>{0}));
}

// Run-level early stopping whose best round lies in the main stage removes
// every pair term and tree, and points the best iteration at the last tree.
TEST(Ebm, RunLevelStoppingInsideTheMainStageDropsThePairs) {
  const data::DMatrix train = make_data(Task::Regression, 200, 3, 8);
  const data::DMatrix valid = make_data(Task::Regression, 50, 3, 9);
  const config::TrainingParams p = params_from(R"({"booster": "ebm", "ebm_interactions": 2})");
  struct Case {
    std::vector<double> scores;
    std::size_t trees;
    std::size_t terms;
    double best;
  };
  const Case cases[] = {
      // Best at round 0 of 3 main rounds.
      {{1.0, 2.0}, 3, 3, 1.0},
      // Best at round 3, the first pair round: the pairs stay.
      {{5.0, 4.0, 3.0, 2.0, 6.0}, 11, 5, 2.0},
  };
  for (const Case& c : cases) {
    Trainer t(p, train, 3);
    t.eval(valid, "valid").custom_metric(scripted(c.scores)).early_stopping_rounds(10);
    const TrainResult r = std::move(t).train();
    EXPECT_EQ(r.history.rounds(), 6u);
    EXPECT_EQ(r.model.trees().size(), c.trees);
    EXPECT_EQ(r.model.ebm->terms.size(), c.terms);
    EXPECT_EQ(r.model.best_iteration, c.trees - 1);
    EXPECT_EQ(r.best_score, c.best);
    EXPECT_TRUE(trees_split_on_their_terms(r.model));
  }
}

TEST(Ebm, BoulevardStages) {
  const data::DMatrix train = make_data(Task::Regression, 300, 2, 10);
  const config::TrainingParams p = params_from(R"({"booster": "ebm", "ebm_boulevard": true, "eta": 0.5})");
  // Zero rounds: no trees.
  const model::BoostedModel none = api::train(p, train, 0);
  EXPECT_TRUE(none.trees().empty());
  EXPECT_EQ(none.ebm->terms.size(), 2u);
  // Every stored tree is centred over the training rows.
  const model::BoostedModel m = api::train(p, train, 3);
  for (std::size_t t = 0; t < m.trees().size(); ++t) {
    const std::vector<float> rows = boulevard::tree_rows(m.trees()[t], train);
    double sum = 0.0;
    for (float v : rows) sum += v;
    EXPECT_NEAR(sum / static_cast<double>(rows.size()), 0.0, 1e-6) << t;
  }
  // A stage the hook stops after m rounds scales by (1 + eta) / m: the
  // same model as a run of m rounds.
  Trainer stopped(p, train, 5);
  stopped.on_round(
      [](const RoundEval& e) { return e.iteration == 1 ? RoundControl::Stop : RoundControl::Continue; });
  const model::BoostedModel two = std::move(stopped).train().model;
  EXPECT_TRUE(same_model(two, api::train(p, train, 2)));
  EXPECT_EQ(two.ebm, api::train(p, train, 2).ebm);
}

// A term whose feature never splits grows one-leaf trees, which centring
// turns into zero trees.
TEST(Ebm, BoulevardOneLeafTreesCentreToZero) {
  const std::size_t n = 100;
  std::vector<float> values(2 * n), labels(n);
  for (std::size_t i = 0; i < n; ++i) {
    values[2 * i] = static_cast<float>(i % 10);
    values[2 * i + 1] = 3.0f;
    labels[i] = static_cast<float>(i % 10) * 0.7f + 0.1f;
  }
  const data::DMatrix train = data::DMatrix::from_dense_vec(std::move(values), n, 2).with_label_matrix(labels, 1);
  const model::BoostedModel m =
      api::train(params_from(R"({"booster": "ebm", "ebm_boulevard": true, "eta": 0.3})"), train, 3);
  ASSERT_EQ(terms_of(m), (std::vector<std::uint32_t>{0, 1, 0, 1, 0, 1}));
  for (std::size_t t = 1; t < 6; t += 2) {
    ASSERT_EQ(m.trees()[t].nodes.size(), 1u);
    EXPECT_EQ(bits(m.trees()[t].nodes[0].leaf_value), bits(0.0f)) << t;
  }
  // The model predicts the intercept (the label mean) plus the averaged
  // feature-0 trees.
  EXPECT_NEAR(m.base_score[0], 0.7 * 4.5 + 0.1, 1e-5);
}

TEST(Ebm, ModelsDoNotDependOnThePoolSize) {
  const data::DMatrix train = make_data(Task::Binary, 5000, 4, 11);
  const data::DMatrix valid = make_data(Task::Binary, 500, 4, 12);
  for (const char* json : {
           R"({"booster": "ebm", "objective": "binary:logistic", "ebm_outer_bags": 3, "ebm_bag_fraction": 0.8,
               "ebm_early_stopping_rounds": 2, "ebm_interactions": 2, "subsample": 0.7})",
           R"({"booster": "ebm", "ebm_boulevard": true, "ebm_interactions": 2, "subsample": 0.6})",
       }) {
    SCOPED_TRACE(json);
    std::string text = json;
    const config::TrainingParams p = params_from(text);
    auto run = [&] {
      Trainer t(p, train, 4);
      if (text.find("binary") != std::string::npos) t.eval(valid, "valid");
      return std::move(t).train();
    };
    const TrainResult one = in_pool(1, run);
    const TrainResult four = in_pool(4, run);
    EXPECT_TRUE(same_model(one.model, four.model));
    EXPECT_EQ(one.model.ebm, four.model.ebm);
    EXPECT_EQ(one.history, four.history);
  }
}

TEST(Ebm, NativeFormsKeepTheModel) {
  const data::DMatrix train = make_data(Task::Regression, 300, 3, 13);
  for (const char* json : {R"({"booster": "ebm", "ebm_interactions": 1, "ebm_outer_bags": 2})",
                           R"({"booster": "ebm", "ebm_boulevard": true, "ebm_interactions": 1})"}) {
    SCOPED_TRACE(json);
    const model::BoostedModel m = api::train(params_from(json), train, 3);
    for (model::ModelFormat f : {model::ModelFormat::Binary, model::ModelFormat::Json}) {
      const model::BoostedModel back = model::decode(model::encode(m, f), f);
      EXPECT_TRUE(same_model(back, m));
      EXPECT_EQ(back.ebm, m.ebm);
      EXPECT_TRUE(same_bits(predict(back, train), predict(m, train)));
    }
  }
}

}  // namespace
}  // namespace velmarind::training

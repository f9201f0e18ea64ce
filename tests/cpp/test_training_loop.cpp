// End-to-end tree boosting: learning on each kind of task, margins that
// equal the model's predictions, independence from the pool size,
// continuation, the round generator's draw order and the sampling schemes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/quantile.h"
#include "metric/metric.h"
#include "objective/build.h"
#include "objective/custom.h"
#include "test_training_support.h"
#include "training/finite.h"
#include "training/round_start.h"
#include "training/row_sampling.h"
#include "tree/reuse.h"
#include "tree/builder/hist_builder.h"

namespace velmarind::training::testing {
namespace {

// One task to train: its parameter JSON and the number of trees each round adds, which is one per
// output, so multiclass with num_class 3 adds three.
struct TaskCase {
  const char* name;
  Task task;
  const char* params;
  std::size_t outputs;
};

// All three cases share eta 0.3 and max_depth 4, so the cases differ only in objective and output
// count.
const TaskCase TASKS[] = {
    {"regression", Task::Regression, R"({"objective": "reg:squarederror", "eta": 0.3, "max_depth": 4})", 1},
    {"binary", Task::Binary, R"({"objective": "binary:logistic", "eta": 0.3, "max_depth": 4})", 1},
    {"multiclass", Task::Multiclass,
     R"({"objective": "multi:softprob", "num_class": 3, "eta": 0.3, "max_depth": 4})", 3},
};

// Every number training writes into a tree is checked: leaf values,
// covers, gains, leaf vectors and linear leaves.
TEST(TrainingFinite, ANonFiniteNumberAnywhereInATreeIsRefused) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A finite stump: the root, with value 0.5 and cover 4, is expanded into two finite leaves, so
  // each spoiled case below differs from a passing tree in exactly one number.
  tree::RegTree base = tree::RegTree::with_root(0.5f, 4.0f);
  base.expand(0, tree::NodeSplit{0, true, tree::SplitRule{tree::SplitRule::Threshold{1.0f}}}, -1.0f, 2.0f, 1.0f,
              2.0f);
  ASSERT_TRUE(has_finite_values(base));
  // A single root whose leaf vector has two entries; leaf_vectors[1] below is its second entry.
  tree::RegTree vectors = tree::RegTree::with_root(0.0f, 1.0f, 2);
  tree::RegTree linear = base;
  // Linear leaves laid out as offsets, intercepts, features and coefficients: offsets {0, 0, 1, 1}
  // give node 1 the one term (feature 0, coefficient 2) and node 2 none, and intercepts are
  // indexed by node.
  linear.linear = tree::LinearLeaves{{0, 0, 1, 1}, {0.0, 0.5, 1.0}, {0}, {2.0}};
  // The baselines must pass first, so that each refusal below comes from the one spoiled number
  // alone.
  ASSERT_TRUE(has_finite_values(vectors) && has_finite_values(linear));
  // The tree is taken by value, so each case spoils its own copy and base, vectors and linear stay
  // finite for the next case.
  const auto spoiled = [](tree::RegTree t, const std::function<void(tree::RegTree&)>& spoil) {
    spoil(t);
    return t;
  };
  // The split node's own leaf_value and a negative infinite gain are checked too, not only the
  // values of leaves.
  const std::pair<const char*, tree::RegTree> cases[] = {
      {"leaf value", spoiled(base, [&](tree::RegTree& t) { t.nodes[2].leaf_value = inf; })},
      {"split node's value", spoiled(base, [&](tree::RegTree& t) { t.nodes[0].leaf_value = nan; })},
      {"cover", spoiled(base, [&](tree::RegTree& t) { t.nodes[1].sum_hess = inf; })},
      {"gain", spoiled(base, [&](tree::RegTree& t) { t.nodes[0].split_gain = -inf; })},
      {"leaf vector", spoiled(vectors, [&](tree::RegTree& t) { t.leaf_vectors[1] = nan; })},
      {"linear intercept", spoiled(linear, [](tree::RegTree& t) { t.linear->intercepts[2] = HUGE_VAL; })},
      {"linear coefficient", spoiled(linear, [](tree::RegTree& t) { t.linear->coeffs[0] = std::nan(""); })},
  };
  for (const auto& [name, t] : cases) EXPECT_FALSE(has_finite_values(t)) << name;
  // One infinite leaf, used to check the error that is thrown rather than the boolean test.
  tree::RegTree broken = base;
  broken.nodes[1].leaf_value = inf;
  try {
    // The caller supplies the tree index, and it appears in the message as "in tree 7".
    check_finite_tree(broken, 7);
    // Reached only if check_finite_tree returns without throwing.
    ADD_FAILURE() << "no error";
  } catch (const VelmarindError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    EXPECT_EQ(std::string(e.what()),
              "invalid labels: training produced non-finite leaf values in tree 7; check eta, the labels and the "
              "weights");
  }
}

TEST(TrainingLoop, LearnsEveryTaskAndRecordsOneBlockPerRound) {
  // Each task trains 15 rounds on 2000 rows and is scored on the training rows and on 800 held-out
  // rows drawn with another seed.
  for (const TaskCase& c : TASKS) {
    SCOPED_TRACE(c.name);
    const data::DMatrix train = make_data(c.task, 2000, 6, 1);
    const data::DMatrix valid = make_data(c.task, 800, 6, 2);
    const config::TrainingParams p = params_from(c.params);
    // eval returns the Trainer, so evaluation sets can be chained, and they are recorded in the
    // order they are added.
    Trainer t(p, train, 15);
    t.eval(train, "train").eval(valid, "valid");
    // train() is called on an rvalue and consumes the Trainer, so t is not used again.
    const TrainResult r = std::move(t).train();
    // 15 rounds times the outputs per round: 15 trees for regression and binary, 45 for
    // multiclass.
    EXPECT_EQ(r.model.trees().size(), 15 * c.outputs);
    ASSERT_EQ(r.history.eval_names, (std::vector<std::string>{"train", "valid"}));
    // No eval_metric is given, so each set gets exactly one metric, the objective's default.
    ASSERT_EQ(r.history.metric_names.size(), 1u);
    ASSERT_EQ(r.history.rounds(), 15u);
    // score(round, set, metric): for both sets the last round must score below 80% of the first,
    // so lower is taken as better.
    for (std::size_t set = 0; set < 2; ++set) {
      const double first = r.history.score(0, set, 0);
      const double last = r.history.score(14, set, 0);
      EXPECT_LT(last, 0.8 * first) << "set " << set;
    }
    // Training rows are fitted better than held-out ones.
    EXPECT_LT(r.history.score(14, 0, 0), r.history.score(14, 1, 0));
    // Without early stopping, neither a best score nor a best iteration is recorded.
    EXPECT_FALSE(r.best_score.has_value());
    EXPECT_FALSE(r.model.best_iteration.has_value());
  }
}

// The cached evaluation margins equal the finished model's predictions:
// each recorded score is the metric of the model's predictions so far.
TEST(TrainingLoop, RecordedScoresEqualScoresOfThePredictions) {
  struct Case {
    Task task;
    const char* params;
    metric::MetricKind kind;
  };
  // Each case adds sampling (row subsampling, or per-node column sampling) so the cached margins
  // must follow sampled trees, and names its metric so it can be rebuilt below.
  const Case cases[] = {
      {Task::Regression, R"({"objective": "reg:squarederror", "subsample": 0.8, "eval_metric": "rmse"})",
       metric::MetricKind::Rmse},
      {Task::Binary, R"({"objective": "binary:logistic", "colsample_bynode": 0.7, "eval_metric": "logloss"})",
       metric::MetricKind::Logloss},
  };
  for (const Case& c : cases) {
    const data::DMatrix train = make_data(c.task, 1500, 5, 3);
    // The 5000 validation rows use a different seed from the training rows.
    const data::DMatrix valid = make_data(c.task, 5000, 5, 4);
    const config::TrainingParams p = params_from(c.params);
    Trainer t(p, train, 6);
    t.eval(valid, "valid");
    const TrainResult r = std::move(t).train();
    // A standalone metric of the case's kind, built apart from the trainer's own.
    const auto rmse = metric::build(metric::EvalMetric::plain(c.kind), 1);
    for (std::size_t round = 0; round < 6; ++round) {
      // between(0, round + 1) predicts with rounds 0 .. round; for round 2 that is rounds 0, 1 and
      // 2, the trees the recorded score had seen.
      const std::vector<float> pred = r.model.predict(valid, model::Iterations::between(0, round + 1)).values;
      // EXPECT_EQ on doubles demands exact equality, so the cached margins must match the model's
      // predictions bit for bit.
      EXPECT_EQ(rmse->eval_info(pred, valid.info()), r.history.score(round, 0, 0)) << "round " << round;
    }
  }
}

// Models trained with 1, 2 and 4 threads, in a pool or with `nthread`, are
// bit-identical, with row and column sampling, several outputs and
// parallel trees; matrices large enough to take every parallel path.
TEST(TrainingLoop, PoolSizeDoesNotChangeTheModel) {
  struct Case {
    const char* name;
    Task task;
    // A std::string, so that the shared sampling fragment can be concatenated into it.
    std::string params;
  };
  // A fragment without braces: each case opens with "{", adds its own keys, then appends this and
  // "}". The fixed seed with every sampling kind active makes each run reproducible.
  const std::string sampling = R"("subsample": 0.7, "colsample_bytree": 0.9, "colsample_bylevel": 0.9,
                                   "colsample_bynode": 0.8, "seed": 11, "max_depth": 5)";
  // The cases cover hist and approx, lossguide and symmetric growth, parallel trees, quantized
  // gradients with leaf renewal, randomised smoothed splits, reuse penalties and linear leaves.
  const Case cases[] = {
      {"regression hist", Task::Regression, R"({"objective": "reg:squarederror", )" + sampling + "}"},
      {"binary lossguide", Task::Binary,
       R"({"objective": "binary:logistic", "grow_policy": "lossguide", "max_leaves": 24, )" + sampling + "}"},
      {"multiclass parallel trees", Task::Multiclass,
       R"({"objective": "multi:softmax", "num_class": 3, "num_parallel_tree": 2, )" + sampling + "}"},
      {"binary approx parallel trees", Task::Binary,
       R"({"objective": "binary:logistic", "tree_method": "approx", "num_parallel_tree": 2, )" + sampling + "}"},
      {"regression approx", Task::Regression,
       R"({"objective": "reg:squarederror", "tree_method": "approx", "max_bin": 64, )" + sampling + "}"},
      {"randomised smoothed parallel trees", Task::Multiclass,
       R"({"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2, "extra_trees": true,
           "path_smooth": 2.0, )" +
           sampling + "}"},
      {"penalties lossguide parallel trees", Task::Binary,
       R"({"objective": "binary:logistic", "grow_policy": "lossguide", "max_leaves": 24, "num_parallel_tree": 2,
           "toad_penalty_feature": 0.3, "toad_penalty_threshold": 0.1, )" +
           sampling + "}"},
      {"regression symmetric", Task::Regression,
       R"({"objective": "reg:squarederror", "grow_policy": "symmetric", )" + sampling + "}"},
      {"regression quantized", Task::Regression,
       R"({"objective": "reg:squarederror", "use_quantized_grad": true, )" + sampling + "}"},
      {"binary quantized lossguide renewed parallel trees", Task::Binary,
       R"({"objective": "binary:logistic", "grow_policy": "lossguide", "max_leaves": 24, "num_parallel_tree": 2,
           "use_quantized_grad": true, "quant_train_renew_leaf": true, "num_grad_quant_bins": 9, )" +
           sampling + "}"},
      {"binary symmetric approx linear leaves", Task::Binary,
       R"({"objective": "binary:logistic", "grow_policy": "symmetric", "tree_method": "approx",
           "linear_tree": true, )" +
           sampling + "}"},
  };
  // 20000 rows of 8 features per task, built once and shared by all cases.
  const data::DMatrix big_regression = make_data(Task::Regression, 20000, 8, 5);
  const data::DMatrix big_binary = make_data(Task::Binary, 20000, 8, 6);
  const data::DMatrix big_multiclass = make_data(Task::Multiclass, 20000, 8, 7);
  // A regression matrix, used as the evaluation set only for regression cases; other tasks
  // evaluate on their own training matrix.
  const data::DMatrix valid = make_data(Task::Regression, 6000, 8, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const data::DMatrix& train =
        c.task == Task::Regression ? big_regression : (c.task == Task::Binary ? big_binary : big_multiclass);
    const config::TrainingParams p = params_from(c.params);
    // Trains 4 rounds with one evaluation set; the pool size comes from the surrounding in_pool
    // call.
    auto run = [&](const config::TrainingParams& params) {
      Trainer t(params, train, 4);
      t.eval(c.task == Task::Regression ? valid : train, "eval");
      return std::move(t).train();
    };
    // The one-thread run is the reference for every other run.
    const TrainResult one = in_pool(1, [&] { return run(p); });
    for (std::size_t threads : {2u, 4u}) {
      const TrainResult other = in_pool(threads, [&] { return run(p); });
      // Both the model and the full evaluation history must match exactly.
      EXPECT_TRUE(same_model(one.model, other.model)) << threads << " threads";
      EXPECT_EQ(one.history, other.history);
    }
    for (const char* nthread : {R"("nthread": 1, )", R"("nthread": 4, )"}) {
      // substr(1) drops the opening brace of c.params, giving for example {"nthread": 1,
      // "objective": ... }, and the run happens in a 3-thread pool, unlike either nthread value.
      const config::TrainingParams with_nthread = params_from("{" + std::string(nthread) + c.params.substr(1));
      const TrainResult dedicated = in_pool(3, [&] { return run(with_nthread); });
      EXPECT_TRUE(same_model(one.model, dedicated.model)) << nthread;
    }
  }
}

// Symmetric trees take the compact forest's table form, and batch
// prediction through it equals the sum of the trees' own walks.
TEST(TrainingLoop, SymmetricTreesPredictThroughTheirTables) {
  const data::DMatrix train = make_data(Task::Regression, 3000, 6, 21);
  // Eight rounds of depth-4 symmetric trees with eta 0.5 and the default objective.
  const model::BoostedModel m =
      api::train(params_from(R"({"grow_policy": "symmetric", "max_depth": 4, "eta": 0.5})"), train, 8);
  // symmetric holds one optional table per tree; has_value marks a tree stored in table form.
  const tree::CompactForest& forest = m.compact_forest();
  std::size_t tables = 0;
  for (const auto& t : forest.symmetric) tables += t.has_value();
  // At least 6 of the 8 trees must have a table.
  EXPECT_GE(tables, 6u);
  const std::vector<float> batch = predict(m, train);
  ASSERT_EQ(batch.size(), train.n_rows());
  for (std::size_t r = 0; r < train.n_rows(); ++r) {
    // Each tree's predict_row is summed in tree order onto base_score[0], and the batch value must
    // be the same float.
    float walk = m.base_score[0];
    for (const tree::RegTree& t : m.trees()) walk += t.predict_row(train, r);
    EXPECT_EQ(batch[r], walk) << "row " << r;
  }
}

TEST(TrainingLoop, SeedChangesSampledModelsOnly) {
  const data::DMatrix train = make_data(Task::Regression, 1000, 5, 9);
  const auto model_for = [&](const char* params) { return api::train(params_from(params), train, 3); };
  // With subsample 0.5 the two seeds draw different rows, so the models must differ.
  EXPECT_FALSE(
      same_model(model_for(R"({"subsample": 0.5, "seed": 1})"), model_for(R"({"subsample": 0.5, "seed": 2})")));
  // Without sampling the seed has nothing to draw, so the models must be identical.
  EXPECT_TRUE(same_model(model_for(R"({"seed": 1})"), model_for(R"({"seed": 2})")));
}

// Continuing a model numbers its rounds from its iteration count, so
// 4 rounds and 3 more equal 7 rounds in one run, bit for bit.
TEST(TrainingLoop, ContinuationAddsRoundsAsOneRunWould) {
  const data::DMatrix train = make_data(Task::Multiclass, 1500, 5, 10);
  const data::DMatrix valid = make_data(Task::Multiclass, 500, 5, 11);
  const config::TrainingParams p =
      params_from(R"({"objective": "multi:softprob", "num_class": 3, "subsample": 0.6, "colsample_bynode": 0.6})");
  // whole trains 7 rounds in one run; first trains the first 4 with the same parameters.
  const model::BoostedModel whole = api::train(p, train, 7);
  const model::BoostedModel first = api::train(p, train, 4);
  std::vector<std::size_t> iterations;
  // Three more rounds on top of first through init_model.
  Trainer t(p, train, 3);
  // The callback records each iteration number it receives and never stops the run.
  t.init_model(first).eval(valid, "valid").on_round([&](const RoundEval& e) {
    iterations.push_back(e.iteration);
    return RoundControl::Continue;
  });
  const TrainResult continued = std::move(t).train();
  // Equality requires rounds 4 to 6 to draw the same round seeds as in the single run, which holds
  // only when numbering starts from the initial model's iteration count.
  EXPECT_TRUE(same_model(whole, continued.model));
  // history.start is the number of the first trained round.
  EXPECT_EQ(continued.history.start, 4u);
  EXPECT_EQ(iterations, (std::vector<std::size_t>{4, 5, 6}));
}

TEST(TrainingLoop, ContinuationKeepsInterceptsUnlessBaseScoreIsConfigured) {
  const data::DMatrix train = make_data(Task::Regression, 600, 4, 12);
  const data::DMatrix valid = make_data(Task::Regression, 300, 4, 13);
  // Default parameters, so base_score is not configured.
  const config::TrainingParams params = params_from("{}");
  Trainer first_run(params, train, 6);
  // Early stopping with patience 2 over 6 rounds with a validation set records a best iteration,
  // checked next.
  first_run.eval(valid, "valid").early_stopping_rounds(2);
  const TrainResult first = std::move(first_run).train();
  ASSERT_TRUE(first.model.best_iteration.has_value());

  // One round continued from the early-stopped model without evaluation sets.
  const TrainResult kept = Trainer(params, train, 1).init_model(first.model).train();
  // The continued model does not carry over the best iteration.
  EXPECT_FALSE(kept.model.best_iteration.has_value());
  // The same bits: the initial model's intercept is kept, not estimated again.
  EXPECT_TRUE(same_bits(kept.model.base_score, first.model.base_score));
  // Every tree of the initial model is kept and exactly one is added.
  EXPECT_EQ(kept.model.trees().size(), first.model.trees().size() + 1);

  // A configured base_score replaces the initial model's intercept with 0.25.
  const config::TrainingParams quarter = params_from(R"({"base_score": 0.25})");
  const TrainResult moved = Trainer(quarter, train, 1).init_model(first.model).train();
  EXPECT_EQ(moved.model.base_score, std::vector<float>{0.25f});
}

// Round 0 draws the column sampler's seed as the first output of the
// generator seeded with `seed` (no row sampling, no drops), and its tree is
// the builder's tree scaled by eta / num_parallel_tree in f32.
TEST(TrainingLoop, FirstTreeIsTheBuildersTreeOverTheRoundSeed) {
  const data::DMatrix train = make_data(Task::Regression, 3000, 6, 14);
  // Neither case samples rows, so the round generator's first draws go to the column samplers: one
  // tree in the first case, two in the second.
  for (const char* text : {R"({"seed": 99, "colsample_bynode": 0.5, "eta": 0.3})",
                           R"({"seed": 5, "colsample_bytree": 0.5, "eta": 0.3, "num_parallel_tree": 2})"}) {
    SCOPED_TRACE(text);
    const config::TrainingParams p = params_from(text);
    // One round only.
    const model::BoostedModel m = api::train(p, train, 1);

    const auto loss = objective::training_loss(p, 1);
    // Round 0 starts every row at the base score, so these are the gradients the first round used.
    const std::vector<float> margins(train.n_rows(), m.base_score[0]);
    std::vector<data::GradPair> grads(train.n_rows());
    loss->gradient_info_at(margins, train.info(), grads, 0);
    // A 256-bin histogram index rebuilt from the training matrix.
    const data::GHistIndex index = data::GHistIndex::from_dmatrix(train, data::HistCuts::from_dmatrix(train, 256));
    std::vector<std::uint32_t> rows(train.n_rows());
    // Every row, in order, since no rows are sampled.
    std::iota(rows.begin(), rows.end(), 0u);
    // The generator for round 0; each next_u64 call below seeds the next tree's column sampler, so
    // tree 1 takes the second draw.
    rng::Rng round(round_seed(p, 0));
    ASSERT_EQ(m.trees().size(), p.num_parallel_tree);
    for (std::size_t t = 0; t < m.trees().size(); ++t) {
      tree::ColumnSampler sampler(6, nullptr, round.next_u64(), p.colsample_bytree, p.colsample_bylevel,
                                  p.colsample_bynode);
      tree::hist::CpuBackend backend;
      const tree::builder::HistTreeBuilder builder(tree::builder::BuilderConfig::from_params(p),
                                                   tree::builder::SplitMode::from_params(p), backend, 0);
      tree::RegTree expected = builder.build_inner(index, grads, rows, sampler, true).tree;
      // Leaves are scaled by 0.3 / 1 = 0.3 in the first case and by 0.3 / 2 = 0.15 in the second,
      // in f32.
      expected.scale_leaves(0.3f / static_cast<float>(p.num_parallel_tree));
      // The rebuilt tree must equal the trained tree exactly.
      EXPECT_TRUE(expected == m.trees()[t]) << "tree " << t;
    }
  }
}

// Under reuse penalties the trees of a round grow one after another, each
// paying for what the run's earlier trees (the round's included) did not
// use: tree t is the builder's tree over the reuse state that recorded
// trees 0 .. t - 1.
TEST(TrainingLoop, PenalisedTreesSeeTheTreesBeforeThem) {
  const data::DMatrix train = make_data(Task::Regression, 3000, 6, 21);
  // Three parallel trees with 0.6 subsampling, eta 0.5 and both reuse penalties set.
  const config::TrainingParams p = params_from(
      R"({"seed": 8, "num_parallel_tree": 3, "subsample": 0.6, "eta": 0.5, "toad_penalty_feature": 0.8,
          "toad_penalty_threshold": 0.4})");
  // Trained in a 4-thread pool, so the trees of the round must still grow one after another.
  const model::BoostedModel m = in_pool(4, [&] { return api::train(p, train, 1); });
  ASSERT_EQ(m.trees().size(), 3u);

  const auto loss = objective::training_loss(p, 1);
  const std::vector<float> margins(train.n_rows(), m.base_score[0]);
  std::vector<data::GradPair> grads(train.n_rows());
  loss->gradient_info_at(margins, train.info(), grads, 0);
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(train, data::HistCuts::from_dmatrix(train, 256));
  rng::Rng round(round_seed(p, 0));
  // The row subsets are drawn from the round generator before any sampler seed, in the order the
  // trainer uses.
  const RowSubsets subsets = iteration_row_subsets(p, false, LabelsView{}, train.n_rows(), round);
  // Six features and the penalties from the parameters; nothing is recorded yet, so tree 0 sees a
  // fresh state.
  std::optional<tree::ReuseSet> reuse = tree::ReuseSet::from_params(6, {}, 0.8, 0.4);
  std::size_t differs_unrecorded = 0;
  for (std::size_t t = 0; t < 3; ++t) {
    // One seed per tree, drawn in order and shared by both builds in grow_over, so the two builds
    // differ only in their reuse state.
    const std::uint64_t sampler_seed = round.next_u64();
    auto grow_over = [&](const tree::ReuseSet& set) {
      // Column sampling fractions of 1.0, since these parameters set none.
      tree::ColumnSampler sampler(6, nullptr, sampler_seed, 1.0, 1.0, 1.0);
      tree::hist::CpuBackend backend;
      const std::unique_ptr<tree::HistReuse> view = tree::HistReuse::for_tree(set, index.cuts);
      const tree::builder::HistTreeBuilder builder(tree::builder::BuilderConfig::from_params(p),
                                                   tree::builder::SplitMode::from_params(p), backend, 0,
                                                   view.get());
      // Tree t grows on its own row subset.
      tree::RegTree grown = builder.build_inner(index, grads, subsets.rows_for(t, {}), sampler, false).tree;
      // eta 0.5 split over 3 parallel trees.
      grown.scale_leaves(0.5f / 3.0f);
      return grown;
    };
    // Grown over the state that has recorded trees 0 .. t - 1.
    const tree::RegTree expected = grow_over(*reuse);
    EXPECT_TRUE(expected == m.trees()[t]) << "tree " << t;
    const std::optional<tree::ReuseSet> fresh = tree::ReuseSet::from_params(6, {}, 0.8, 0.4);
    // A never-recorded state: tree 0 cannot differ, since both states are fresh, so a nonzero
    // count shows that tree 1 or tree 2 depends on the trees recorded before it.
    if (!(grow_over(*fresh) == expected)) ++differs_unrecorded;
    // Recording after the checks lets tree t + 1 see tree t.
    reuse->record_tree(expected);
  }
  EXPECT_GT(differs_unrecorded, 0u);
}

// The row subsets of round r are the first draws of its generator, one per
// parallel tree (one for `approx`): each tree's root cover (all hessians 1)
// is its subset's size.
TEST(TrainingLoop, RowSubsetsComeFirstFromTheRoundGenerator) {
  const data::DMatrix train = make_data(Task::Regression, 900, 4, 15);
  struct Case {
    const char* params;
    bool one_subset;
  };
  // The first case draws a subset per parallel tree; the second, with approx, passes one_subset as
  // true, matching its single draw per round.
  const Case cases[] = {
      {R"({"subsample": 0.5, "num_parallel_tree": 3, "seed": 3})", false},
      {R"({"subsample": 0.3, "num_parallel_tree": 2, "tree_method": "approx", "seed": 4})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const config::TrainingParams p = params_from(c.params);
    // The default objective here has unit hessians, so a root's cover counts its rows.
    const model::BoostedModel m = api::train(p, train, 3);
    const std::size_t per_round = static_cast<std::size_t>(p.num_parallel_tree);
    for (std::size_t r = 0; r < 3; ++r) {
      // Each round's generator is rebuilt from round_seed(p, r) alone, so round r's subsets can be
      // reproduced without replaying earlier rounds.
      rng::Rng rng(round_seed(p, r));
      const RowSubsets subsets = iteration_row_subsets(p, c.one_subset, LabelsView{}, train.n_rows(), rng);
      // With subsample below 1 the subsets are drawn, not the shared full set.
      ASSERT_FALSE(subsets.is_shared());
      for (std::size_t j = 0; j < per_round; ++j) {
        const std::size_t rows = subsets.rows_for(j, {}).size();
        // Trees are stored round-major: with 3 per round, round 2's tree 1 sits at index 2 * 3 + 1
        // = 7.
        EXPECT_EQ(m.trees()[r * per_round + j].nodes[0].sum_hess, static_cast<float>(rows))
            << "round " << r << " tree " << j;
      }
    }
  }
}

// Class-balanced bagging draws its subsets from the round generator: the
// model does not depend on the pool size, and the first tree's root covers
// only part of the data.
TEST(TrainingLoop, BalancedBaggingSamplesAndStaysDeterministic) {
  const data::DMatrix binary = make_data(Task::Binary, 4000, 5, 16);
  const config::TrainingParams p =
      params_from(R"({"objective": "binary:logistic", "pos_bagging_fraction": 0.5, "neg_bagging_fraction": 0.2})");
  const model::BoostedModel one = in_pool(1, [&] { return api::train(p, binary, 3); });
  const model::BoostedModel four = in_pool(4, [&] { return api::train(p, binary, 3); });
  // The bagged model must not depend on the pool size.
  EXPECT_TRUE(same_model(one, four));
  // One round without bagging, whose first root covers every row.
  const model::BoostedModel all = api::train(params_from(R"({"objective": "binary:logistic"})"), binary, 1);
  const float cover = one.trees()[0].nodes[0].sum_hess;
  // The bagged root's cover must be under 60% of the full root's cover, yet above zero, so some
  // rows were drawn.
  EXPECT_LT(cover, 0.6f * all.trees()[0].nodes[0].sum_hess);
  EXPECT_GT(cover, 0.0f);
}

TEST(TrainingLoop, DartWithoutDropsIsGbtree) {
  const data::DMatrix train = make_data(Task::Binary, 800, 4, 18);
  const model::BoostedModel gbtree =
      api::train(params_from(R"({"objective": "binary:logistic", "subsample": 0.7})"), train, 4);
  const model::BoostedModel dart =
      api::train(params_from(R"({"objective": "binary:logistic", "subsample": 0.7, "booster": "dart"})"), train, 4);
  // With these settings the dart booster gives bit-identical trees to gbtree under the same row
  // sampling.
  EXPECT_TRUE(same_model(gbtree, dart));
}

TEST(TrainingLoop, CallbackStopsTheRunWithoutEvaluationSets) {
  const data::DMatrix train = make_data(Task::Regression, 300, 3, 19);
  std::vector<RoundEval> seen;
  const config::TrainingParams params = params_from("{}");
  Trainer t(params, train, 10);
  t.on_round([&](const RoundEval& e) {
    seen.push_back(e);
    // Only iteration 1 returns Stop.
    return e.iteration == 1 ? RoundControl::Stop : RoundControl::Continue;
  });
  const TrainResult r = std::move(t).train();
  // Rounds 0 and 1 both ran, and round 1's tree is kept although its callback asked to stop.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].iteration, 1u);
  // Without evaluation sets the callback gets no scores and a null history.
  EXPECT_TRUE(seen[1].scores.empty());
  EXPECT_EQ(seen[1].history, nullptr);
  EXPECT_EQ(r.model.trees().size(), 2u);
  // The result's history equals a default EvalHistory.
  EXPECT_EQ(r.history, EvalHistory{});
}

TEST(TrainingLoop, ZeroRoundsGiveTheEmptyModel) {
  const data::DMatrix train = make_data(Task::Binary, 300, 3, 20);
  // Zero rounds still build a model: no trees, but the feature count of the matrix and the
  // objective's name.
  const model::BoostedModel m = api::train(params_from(R"({"objective": "binary:logistic"})"), train, 0);
  EXPECT_TRUE(m.trees().empty());
  EXPECT_EQ(m.n_features, 3u);
  EXPECT_EQ(m.objective().name(), "binary:logistic");
}

// A caller's squared-error gradient trains the same trees as the built-in
// objective, and the model remembers the loss's name.
TEST(TrainingLoop, CustomObjectiveTrainsLikeTheBuiltIn) {
  const data::DMatrix train = make_data(Task::Regression, 1000, 4, 21);
  // Only the name and the gradient are set; the other parts keep their defaults.
  objective::CustomLoss::Parts parts;
  parts.name = "my:squared";
  parts.gradient = [](std::span<const float> pred, std::span<const float> labels, objective::Weights,
                      std::span<data::GradPair> out) {
    // Squared error: the gradient is prediction minus label, and each hessian is 1.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {pred[i] - labels[i], 1.0f};
  };
  // Both runs fix base_score at 0.5, so they start from the same margins.
  config::TrainingParams custom = params_from(R"({"base_score": 0.5})");
  // The parsed objective is replaced by the custom one.
  custom.objective = objective::Objective::custom(std::make_shared<objective::CustomLoss>(std::move(parts)));
  const model::BoostedModel a = api::train(custom, train, 3);
  const model::BoostedModel b = api::train(params_from(R"({"base_score": 0.5})"), train, 3);
  EXPECT_EQ(a.objective().name(), "my:squared");
  EXPECT_TRUE(a.objective().is_custom());
  ASSERT_EQ(a.trees().size(), 3u);
  // Each pair of trees must match exactly.
  for (std::size_t t = 0; t < 3; ++t) EXPECT_TRUE(a.trees()[t] == b.trees()[t]) << "tree " << t;
}

// Reduced split gradients: their length (n_rows rows of at least one pair)
// is checked before the monotone rule, and only vector-leaf rounds take them.
TEST(TrainingLoop, ReducedSplitGradientsAreCheckedInOrder) {
  const std::size_t rows = 200;
  const data::DMatrix one = make_data(Task::Regression, rows, 3, 22);
  const std::vector<float> labels = *one.labels();
  std::vector<float> two_columns;
  // Two label columns per row, y and -y, interleaved row by row: 400 values for 200 rows.
  for (float y : labels) two_columns.insert(two_columns.end(), {y, -y});
  // The same features (seed 22) with a 200 by 2 label matrix.
  const data::DMatrix two = make_data(Task::Regression, rows, 3, 22).with_label_matrix(two_columns, 2);
  // A custom squared error over `outputs` outputs whose split gradient has
  // `count` pairs of width `width`.
  const auto loss = [](std::size_t outputs, std::size_t count, std::size_t width) {
    objective::CustomLoss::Parts parts;
    parts.name = "my:split";
    parts.n_outputs = outputs;
    parts.gradient = [](std::span<const float> pred, std::span<const float> labels, objective::Weights,
                        std::span<data::GradPair> out) {
      // The label index wraps with i % labels.size().
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = {pred[i] - labels[i % labels.size()], 1.0f};
    };
    // Ignores its arguments and returns count pairs of (1, 1) with the given width.
    parts.split = [count, width](std::size_t, std::span<const data::GradPair>) {
      return std::optional<objective::SplitGradient>(
          objective::SplitGradient{std::vector<data::GradPair>(count, data::GradPair{1.0f, 1.0f}), width});
    };
    return objective::Objective::custom(std::make_shared<objective::CustomLoss>(std::move(parts)));
  };
  // Left without its closing brace, so the monotone fragment can be appended before "}".
  const std::string vector_leaves = R"j({"multi_strategy": "multi_output_tree", "max_depth": 2)j";
  const std::string monotone = R"j(, "monotone_constraints": "(1,0,0)")j";
  const std::string mismatch = "dimension mismatch: split gradient length (n_rows * split n_targets) ";
  const struct {
    const char* what;
    std::string params;
    std::size_t outputs, count, width;
    std::string expected;
  } cases[] = {
      {"one pair short", vector_leaves + "}", 2, rows - 1, 1, mismatch + "(expected 200, got 199)"},
      {"two wide, one row's pairs", vector_leaves + "}", 2, rows, 2, mismatch + "(expected 400, got 200)"},
      {"width 0", vector_leaves + "}", 2, 0, 0, mismatch + "(expected 200, got 0)"},
      {"width 0 over one pair a row", vector_leaves + "}", 2, rows, 0, mismatch + "(expected 200, got 200)"},
      {"the length before the monotone rule", vector_leaves + monotone + "}", 2, rows - 1, 1,
       mismatch + "(expected 200, got 199)"},
      {"monotone", vector_leaves + monotone + "}", 2, rows, 1,
       "invalid parameter `monotone_constraints`: monotone constraints are not supported with reduced split "
       "gradients"},
      {"one output per tree", R"({"max_depth": 2})", 2, rows, 1,
       "invalid parameter `objective`: reduced split gradients require `multi_strategy=multi_output_tree` with "
       "more than one output"},
      {"one output", vector_leaves + "}", 1, rows, 1,
       "invalid parameter `objective`: reduced split gradients require `multi_strategy=multi_output_tree` with "
       "more than one output"},
  };
  // Cases with two outputs train on the two-column labels, the others on the one-column matrix.
  for (const auto& c : cases) {
    config::TrainingParams p = params_from(c.params);
    p.objective = loss(c.outputs, c.count, c.width);
    // error_of yields the message thrown by a 2-round run, which must match exactly.
    EXPECT_EQ(error_of([&] { api::train(p, c.outputs == 2 ? two : one, 2); }), c.expected) << c.what;
  }
  // 200 pairs at width 1 with two outputs pass, and each of the 2 rounds adds one vector-leaf
  // tree.
  config::TrainingParams good = params_from(vector_leaves + "}");
  good.objective = loss(2, rows, 1);
  EXPECT_EQ(api::train(good, two, 2).trees().size(), 2u);
}

}  // namespace
}  // namespace velmarind::training::testing

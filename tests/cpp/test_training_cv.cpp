// Cross-validation: aggregation and the cut, the request checks in order,
// curves equal to folds trained one by one, per-fold target statistics,
// refit round counts, and results independent of the pool size.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "test_training_support.h"
#include "training/cv/cv.h"

namespace velmarind::training::cv {
namespace {

using testing::error_of;
using testing::params_from;
using Rows = std::vector<std::uint64_t>;

// Rows whose label follows a categorical column 0 (12 categories) and a
// numeric column 1.
data::DMatrix categorical_data(std::size_t n, std::uint64_t seed) {
  // Each row draws a category 0..11, stores it as a float in column 0, and builds the label from
  // it and column 1 plus a little noise; column 2 is noise that the label ignores. Feature type
  // code 1 goes on column 0 and 0 on the other two.
  rng::Rng r(seed);
  std::vector<float> v(n * 3), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto category = static_cast<float>(r.below(12));
    const double x = r.next_f64();
    v[i * 3] = category;
    v[i * 3 + 1] = static_cast<float>(x);
    v[i * 3 + 2] = static_cast<float>(r.next_f64());
    y[i] = static_cast<float>(0.3 * category + 2.0 * x + 0.2 * r.next_f64());
  }
  return data::DMatrix::from_dense_vec(v, n, 3).with_label_matrix(y, 1).with_feature_types(
      std::vector<std::uint8_t>{1, 0, 0});
}

// The request keeps only pointers to the params and the matrix, so both must outlive the run or
// refit. Patience defaults to 0, and with that default the refit case below keeps every requested
// round.
CrossValidation request(const config::TrainingParams& p, const data::DMatrix& d, std::vector<Fold> folds,
                        std::size_t rounds, std::size_t patience = 0) {
  CrossValidation cv;
  cv.folds = std::move(folds);
  cv.params = &p;
  cv.dtrain = &d;
  cv.num_boost_round = rounds;
  cv.early_stopping_rounds = patience;
  return cv;
}

// With {1, 2, 3}, the population std is sqrt((1 + 0 + 1) / 3) = sqrt(2/3), not the sample value 1.
// The mean of two negative zeros must stay -0.0, which a sum started from +0.0 would lose.
TEST(CvAggregation, MeanAndPopulationStd) {
  const std::vector<double> spread = {1, 2, 3}, same = {2, 2, 2};
  EXPECT_EQ(mean_std(spread).first, 2.0);
  EXPECT_EQ(mean_std(spread).second, std::sqrt(2.0 / 3.0));
  EXPECT_EQ(mean_std(same), (std::pair<double, double>{2.0, 0.0}));
  const std::vector<double> zeros = {-0.0, -0.0};
  EXPECT_TRUE(std::signbit(mean_std(zeros).first));
}

TEST(CvAggregation, CutAfterTheBestMeanOfTheLastMetric) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> means;
    bool maximize;
    std::size_t patience;
    std::size_t kept;
  };
  // Traces: in the first case the best is 0.4 at index 1, index 2 ties and index 3 is worse, so
  // two rounds pass without improvement and 2 rounds are kept. In the third case nothing stops
  // early, but the best is still index 1, so 2 rounds are kept. In the fourth case, maximizing,
  // the tie at index 2 and the NaN at index 3 use up patience 2 before 0.3 is reached. With
  // all-NaN means the first round is still kept.
  const std::vector<Case> cases = {
      {{0.5, 0.4, 0.4, 0.45, 0.3}, false, 2, 2},    // stops at round 3
      {{0.5, 0.4, 0.4, 0.45, 0.3}, false, 10, 5},   // reaches the end, best is last
      {{0.5, 0.4, 0.4, 0.45, 0.42}, false, 10, 2},  // reaches the end, still cut
      {{0.1, 0.2, 0.2, nan, 0.3}, true, 2, 2},      // a tie and NaN are no improvement
      {{nan, nan}, false, 1, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_length(c.means, c.maximize, c.patience), c.kept);
}

// Each case sets only enough to reach its own check. The placeholder Fold{} has no training rows,
// so when a case using it fails on an earlier check, that shows the check comes before the
// per-fold row checks. All errors arise before any training.
TEST(CvChecks, RefusalsInOrderBeforeAnyTraining) {
  const data::DMatrix d = categorical_data(40, 1);
  const data::DMatrix grouped = data::DMatrix::from_dense_vec(std::vector<float>(40, 1.0f), 10, 4)
                                    .with_label_matrix(std::vector<float>(10, 0.5f), 1)
                                    .with_group_sizes(std::vector<std::size_t>{5, 5});
  const config::TrainingParams p = params_from("{}");
  const config::TrainingParams ebm =
      params_from(R"({"booster": "ebm", "ebm_early_stopping_rounds": 3, "ebm_bag_fraction": 0.5})");
  // Trained for one round, it is only passed as init_model to trigger the continuation refusal.
  const model::BoostedModel init = api::train(p, d, 1);
  const std::vector<float> labels(40, 1.0f), short_labels(39, 1.0f);
  const TargetStats stats{data::target_stats::OrderedTargetEncoderBuilder{}.build(), {0}};
  // A valid fold on the 40-row matrix, placed first so that the later bad fold is named as fold 1.
  const Fold good{{0, 1, 2}, {3, 4}};
  struct Case {
    std::function<void(CrossValidation&)> set;
    std::string expected;
    // Null means the defaults p and d are used.
    const config::TrainingParams* params = nullptr;
    const data::DMatrix* data = nullptr;
  };
  const std::vector<Case> cases = {
      {[](CrossValidation& cv) { cv.folds.clear(); }, "invalid parameter `folds`: no folds"},
      {[](CrossValidation& cv) { cv.folds = {Fold{}}; },
       "invalid parameter `ebm_early_stopping_rounds`: cross-validation averages the folds round by round, but "
       "stopping each fold's bags on its own held-out rows ends the folds' stages at different rounds; stop on the "
       "fold means with early_stopping_rounds instead",
       &ebm},
      {[&](CrossValidation& cv) {
         cv.folds = {Fold{}};
         cv.target_stats_label = labels;
       },
       "invalid parameter `target_stats_label`: needs target_stats: it is the target the encoder is fitted on"},
      {[&](CrossValidation& cv) {
         cv.folds = {Fold{}};
         cv.target_stats = stats;
         cv.target_stats_label = short_labels;
       },
       "dimension mismatch: target_stats_label length (one per row) (expected 40, got 39)"},
      {[&](CrossValidation& cv) {
         cv.folds = {Fold{}};
         cv.target_stats = stats;
         cv.init_model = &init;
       },
       "invalid parameter `target_stats`: cannot be refitted per fold when continuing init_model, which was "
       "trained "
       "on its own encoding of those columns"},
      {[&](CrossValidation& cv) {
         cv.folds = {good, Fold{{}, {1}}};
       },
       "invalid parameter `folds`: fold 1 has no training rows"},
      {[&](CrossValidation& cv) {
         cv.folds = {Fold{{1}, {}}};
       },
       "invalid parameter `folds`: fold 0 has no test rows"},
      {[&](CrossValidation& cv) {
         // Row 40 is one past the last index of a 40-row matrix.
         cv.folds = {good, Fold{{0, 1}, {2, 40}}};
       },
       "invalid parameter `folds`: fold 1: test row 40 is out of bounds for 40 rows"},
      {[&](CrossValidation& cv) {
         // The grouped matrix has 10 rows in two groups of 5. Test rows 5 and 6 take only part of
         // the second group, and only the start of the message is compared.
         cv.folds = {Fold{{0, 1, 2, 3, 4}, {5, 6}}};
       },
       "invalid parameter `folds`: fold 0: its test rows ", nullptr, &grouped},
  };
  for (const Case& c : cases) {
    // The request starts with no folds and 3 rounds; the case's setter then supplies the folds and
    // the field under test.
    CrossValidation cv = request(c.params ? *c.params : p, c.data ? *c.data : d, {}, 3);
    c.set(cv);
    // Because run is called on an rvalue, cv is moved in.
    const std::string message = error_of([&] { std::move(cv).run(); });
    EXPECT_EQ(message.substr(0, c.expected.size()), c.expected);
    EXPECT_FALSE(message.empty());
  }
}

// Exact equality on doubles requires each fold inside the CV to train exactly as a standalone
// Trainer with the fold's test rows as its only eval set. score(r, 0, m) reads round r of eval set
// 0 for metric m, and the curves come in eval_metric order.
TEST(CvRun, CurvesAreTheFoldScoresAggregated) {
  const data::DMatrix d = testing::make_data(testing::Task::Binary, 300, 5, 4);
  const config::TrainingParams p =
      params_from(R"({"objective": "binary:logistic", "eval_metric": ["logloss", "auc"]})");
  std::vector<Fold> folds = Fold::k_fold(300, 3, 2);
  const std::vector<CvResult> curves = request(p, d, folds, 6).run();
  ASSERT_EQ(curves.size(), 2u);
  EXPECT_EQ(curves[0].name, "logloss");
  EXPECT_EQ(curves[1].name, "auc");
  std::vector<EvalHistory> histories;
  for (const Fold& f : folds) {
    // Fold rows are uint64 indices, while select_rows takes size_t.
    const std::vector<std::size_t> train(f.train.begin(), f.train.end()), test(f.test.begin(), f.test.end());
    const data::DMatrix tr = d.select_rows(train), te = d.select_rows(test);
    histories.push_back(Trainer(p, tr, 6).eval(te, "test").train().history);
  }
  for (std::size_t m = 0; m < 2; ++m) {
    ASSERT_EQ(curves[m].rounds.size(), 6u);
    for (std::size_t r = 0; r < 6; ++r) {
      const std::vector<double> scores = {histories[0].score(r, 0, m), histories[1].score(r, 0, m),
                                          histories[2].score(r, 0, m)};
      EXPECT_EQ(curves[m].rounds[r], mean_std(scores)) << m << " " << r;
    }
  }
}

TEST(CvRefit, TrainsExactlyTheRoundsLeftByTheCut) {
  // Noise labels and a large step: the test error is best early.
  rng::Rng r(5);
  std::vector<float> v(400 * 4), y(400);
  for (float& x : v) x = static_cast<float>(r.next_f64());
  for (float& x : y) x = static_cast<float>(r.next_f64());
  const data::DMatrix d = data::DMatrix::from_dense_vec(v, 400, 4).with_label_matrix(y, 1);
  // A step of 1 with deep trees and no child-weight floor overfits noise labels quickly. With
  // patience 3, this makes the cut land well before round 100.
  const config::TrainingParams p = params_from(R"({"eta": 1.0, "max_depth": 6, "min_child_weight": 0})");
  const CvRefit cut = request(p, d, Fold::k_fold(400, 4, 1), 100, 3).refit();
  EXPECT_LT(cut.rounds, 100u);
  EXPECT_GE(cut.rounds, 1u);
  EXPECT_EQ(cut.results[0].rounds.size(), cut.rounds);
  EXPECT_EQ(cut.model.num_boost_rounds(), cut.rounds);
  EXPECT_FALSE(cut.encoder.has_value());
  // The refit is the plain training of that many rounds on every row.
  EXPECT_TRUE(testing::same_model(cut.model, api::train(p, d, cut.rounds)));

  // With the default patience of 0, all 7 rounds are kept. Zero requested rounds give an empty
  // model rather than an error.
  const CvRefit whole = request(p, d, Fold::k_fold(400, 4, 1), 7).refit();
  EXPECT_EQ(whole.rounds, 7u);
  EXPECT_EQ(whole.model.num_boost_rounds(), 7u);
  const CvRefit none = request(p, d, Fold::k_fold(400, 4, 1), 0).refit();
  EXPECT_EQ(none.rounds, 0u);
  EXPECT_EQ(none.model.num_boost_rounds(), 0u);
}

TEST(CvTargetStats, EachFoldEncoderSeesOnlyItsTrainingLabels) {
  const data::DMatrix d = categorical_data(240, 7);
  const config::TrainingParams p = params_from(R"({"max_depth": 3})");
  // The encoder works on column 0 only, which is the categorical column of categorical_data.
  const TargetStats stats{data::target_stats::OrderedTargetEncoderBuilder{std::nullopt, 2.0, 2, 9}.build(), {0}};
  const std::vector<Fold> folds = Fold::k_fold(240, 3, 4);
  // The encoder's target: the labels, with a marker far off on fold 0's
  // test rows, which no fold but 0 trains on... and fold 0 must not see.
  std::vector<float> target(d.labels()->begin(), d.labels()->end());
  // Folds 1 and 2 train on fold 0's test rows, so their encoders see the 1e6 marker. Fold 0's
  // encoder must not see it.
  for (std::uint64_t row : folds[0].test) target[row] = 1e6f;

  CrossValidation cv = request(p, d, folds, 4);
  cv.target_stats = stats;
  cv.target_stats_label = target;
  const std::vector<CvResult> curves = std::move(cv).run();

  // Fold 0 by hand with its training rows' targets only.
  const Fold& f = folds[0];
  const std::vector<std::size_t> train(f.train.begin(), f.train.end()), test(f.test.begin(), f.test.end());
  std::vector<float> train_target;
  for (std::size_t row : train) train_target.push_back(target[row]);
  // fit_encoder returns the encoded training rows and the fitted encoder. The encoder is then
  // applied to the held-out rows, so test rows never feed their own statistics.
  auto [tr, fitted] = fit_encoder(stats, d.select_rows(train), train_target);
  const data::DMatrix te = fitted.transform(d.select_rows(test));
  // A prior far below the 1e6 marker shows that no marked row reached fold 0's encoder.
  EXPECT_LT(fitted.prior(), 1e5f);
  const EvalHistory own = Trainer(p, tr, 4).eval(te, "test").train().history;
  std::vector<double> fold_scores;
  for (std::size_t k = 0; k < 3; ++k) {
    if (k == 0) {
      // Round 3 is the last of the 4 rounds, and metric 0 is the only default metric.
      fold_scores.push_back(own.score(3, 0, 0));
      continue;
    }
    const Fold& g = folds[k];
    const std::vector<std::size_t> gt(g.train.begin(), g.train.end()), gs(g.test.begin(), g.test.end());
    std::vector<float> gtarget;
    for (std::size_t row : gt) gtarget.push_back(target[row]);
    // Folds 1 and 2 are rebuilt the same way, and their training targets include the marker.
    auto [gtr, gfit] = fit_encoder(stats, d.select_rows(gt), gtarget);
    const data::DMatrix gte = gfit.transform(d.select_rows(gs));
    fold_scores.push_back(Trainer(p, gtr, 4).eval(gte, "test").train().history.score(3, 0, 0));
  }
  EXPECT_EQ(curves[0].rounds[3], mean_std(fold_scores));

  // Refit fits on every row's target.
  CrossValidation again = request(p, d, folds, 4);
  again.target_stats = stats;
  again.target_stats_label = target;
  const CvRefit refit = std::move(again).refit();
  ASSERT_TRUE(refit.encoder.has_value());
  // After refit, the encoder equals one fitted on the whole matrix with every row's target,
  // markers included.
  EXPECT_EQ(*refit.encoder, fit_encoder(stats, d, target).second);
}

TEST(CvTargetStats, EncoderLabelRefusals) {
  const data::DMatrix d = categorical_data(20, 2);
  const TargetStats stats{data::target_stats::OrderedTargetEncoderBuilder{}.build(), {0}};
  const std::vector<float> short_labels(19, 0.0f);
  std::vector<float> nan_labels(20, 0.0f);
  nan_labels[4] = std::numeric_limits<float>::quiet_NaN();
  // fit_encoder itself checks that there is one label per row and that every label is finite, so a
  // single NaN among 20 labels is refused.
  EXPECT_EQ(error_of([&] { fit_encoder(stats, d, short_labels); }),
            "dimension mismatch: target statistics labels (expected 20, got 19)");
  EXPECT_EQ(error_of([&] { fit_encoder(stats, d, nan_labels); }),
            "invalid labels: ordered target statistics need finite labels");
}

TEST(CvRun, SameCurvesModelsAndEncodingsOnAnyPoolSize) {
  const data::DMatrix d = categorical_data(3000, 11);
  // Row and column sampling add randomness, so equal results show that it does not depend on how
  // work is split across threads.
  const config::TrainingParams p = params_from(R"({"subsample": 0.8, "colsample_bynode": 0.7, "max_depth": 4})");
  const TargetStats stats{data::target_stats::OrderedTargetEncoderBuilder{std::nullopt, 1.0, 3, 2}.build(), {0}};
  auto refit_in = [&](std::size_t threads) {
    return testing::in_pool(threads, [&] {
      CrossValidation cv = request(p, d, Fold::k_fold(3000, 4, 3), 8, 2);
      // target_stats is set without target_stats_label; the run accepts this and still returns an
      // encoder.
      cv.target_stats = stats;
      return std::move(cv).refit();
    });
  };
  // The folds, curves, cut, model and encoder must all match between one and four threads.
  const CvRefit one = refit_in(1), four = refit_in(4);
  EXPECT_EQ(one.results, four.results);
  EXPECT_EQ(one.rounds, four.rounds);
  EXPECT_TRUE(testing::same_model(one.model, four.model));
  EXPECT_EQ(*one.encoder, *four.encoder);
}

}  // namespace
}  // namespace velmarind::training::cv

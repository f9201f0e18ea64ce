// Training with linear leaves (`linear_tree`) and the linear booster
// (`gblinear`): which trees get linear leaves, margins taken from leaf rows
// against walked ones, pool-size independence, the coordinate steps and
// their edge cases, continuation and round trips through the model forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/reader.h"
#include "model/native.h"
#include "model/native_json.h"
#include "test_training_support.h"
#include "training/gblinear.h"

namespace velmarind::training::testing {
namespace {

// Builds and trains the Trainer entirely inside in_pool with `threads` workers, so tests can
// compare runs that differ only in pool size; a non-null init makes the run continue from that
// model instead of starting fresh.
TrainResult train_in(std::size_t threads, const config::TrainingParams& p, const data::DMatrix& d,
                     std::size_t rounds, const model::BoostedModel* init = nullptr) {
  return in_pool(threads, [&] {
    Trainer t(p, d, rounds);
    // The starting model has to be attached before train(), which is called on an rvalue and so
    // consumes the trainer.
    if (init) t.init_model(*init);
    return std::move(t).train();
  });
}

// Checks both model forms, native binary and the JSON document: predictions must match bit for bit
// and the models must be equal. The linear record is compared on its own as well.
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

// Each case covers a different path: depth-wise growth, lossguide with a leaf cap and its own
// linear_lambda, the approx tree method, several parallel trees with row subsampling, and a
// logistic objective.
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
    // A case whose text mentions "binary" trains on binary-task data; every other case trains on
    // regression data.
    const bool binary = std::string(text).find("binary") != std::string::npos;
    const data::DMatrix d = make_data(binary ? Task::Binary : Task::Regression, 3000, 5, 11);
    const TrainResult one = train_in(1, p, d, 4);
    const TrainResult four = train_in(4, p, d, 4);
    EXPECT_TRUE(same_model(one.model, four.model));
    const auto& trees = one.model.trees();
    // Each round adds num_parallel_tree trees, so 4 rounds must give 4 * per trees.
    const std::size_t per = static_cast<std::size_t>(p.num_parallel_tree);
    ASSERT_EQ(trees.size(), 4 * per);
    std::size_t terms = 0;
    for (std::size_t t = 0; t < trees.size(); ++t) {
      // Only the first round's trees, those with indices below per, stay without linear leaves.
      // For example, with num_parallel_tree 2 and 4 rounds, trees 0 and 1 have none and trees 2 to
      // 7 each have one.
      EXPECT_EQ(trees[t].linear.has_value(), t >= per) << t;
      if (trees[t].linear) terms += trees[t].linear->features.size();
    }
    // A positive term count shows the later leaves really hold features and are not just empty
    // linear records.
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
    // Four rounds in one run must equal two rounds followed by two continued rounds.
    const TrainResult whole = train_in(2, p, d, 4);
    const TrainResult first = train_in(2, p, d, 2);
    const TrainResult rest = train_in(2, p, d, 2, &first.model);
    EXPECT_TRUE(same_model(whole.model, rest.model));
  }
  // With a zero row weight the margins are walked during training too.
  const config::TrainingParams p = params_from(R"({"linear_tree": true, "max_depth": 3})");
  // Row 7 gets weight 0, while every other row keeps weight 1.
  std::vector<float> w(2000, 1.0f);
  w[7] = 0.0f;
  const data::DMatrix d = make_data(Task::Regression, 2000, 4, 13).with_weights(w);
  const TrainResult whole = train_in(2, p, d, 3);
  const TrainResult two = train_in(2, p, d, 2);
  // One continued round after two must match the three-round run, even with the zero-weight row
  // present.
  const TrainResult rest = train_in(2, p, d, 1, &two.model);
  EXPECT_TRUE(same_model(whole.model, rest.model));
}

// The fit reads CSR cells through the matrix's lookup and dense ones
// straight from the buffer; both give the same model.
TEST(TrainingLinearLeaves, CsrAndDenseRowsGiveTheSameModel) {
  const data::DMatrix dense = make_data(Task::Regression, 2000, 4, 14);
  // The dense buffer is row-major with 4 columns. NaN cells are skipped, so the CSR matrix stores
  // only present cells, each with its column index.
  const std::span<const float> v = dense.dense_values();
  std::vector<std::size_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t r = 0; r < dense.n_rows(); ++r) {
    for (std::uint32_t c = 0; c < 4; ++c) {
      if (std::isnan(v[r * 4 + c])) continue;
      indices.push_back(c);
      values.push_back(v[r * 4 + c]);
    }
    // indptr holds the running cell count after each row; a row with one NaN cell advances it by
    // 3.
    indptr.push_back(indices.size());
  }
  // The labels are copied from the dense matrix, so the two matrices differ only in storage.
  const data::DMatrix csr =
      data::DMatrix::from_csr(indptr, indices, values, 4).with_label_matrix(*dense.labels(), 1);
  const config::TrainingParams p = params_from(R"({"linear_tree": true, "max_depth": 3})");
  const TrainResult a = train_in(2, p, dense, 3);
  const TrainResult b = train_in(2, p, csr, 3);
  EXPECT_TRUE(same_model(a.model, b.model));
}

TEST(TrainingLinearLeaves, LinearLeavesFitALinearSignalBetter) {
  rng::Rng r(3);
  const std::size_t n = 4000;
  std::vector<float> x(n * 2);
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i * 2] = static_cast<float>(r.next_f64() * 4.0 - 2.0);
    x[i * 2 + 1] = static_cast<float>(r.next_f64());
    // The target is exactly linear, y = 3 x0 + x1. Depth-2 trees with constant leaves can only
    // approximate it in steps.
    y[i] = 3.0f * x[i * 2] + x[i * 2 + 1];
  }
  const data::DMatrix d = data::DMatrix::from_dense_vec(x, n, 2).with_label_matrix(y, 1);
  // Trains 10 rounds and returns the root mean squared error on the training rows themselves.
  auto rmse = [&](const char* text) {
    const std::vector<float> pred = predict(train_in(2, params_from(text), d, 10).model, d);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += (pred[i] - y[i]) * (pred[i] - y[i]);
    return std::sqrt(s / n);
  };
  // Linear leaves must reach less than 80% of the constant-leaf error.
  EXPECT_LT(rmse(R"({"linear_tree": true, "max_depth": 2, "eta": 0.5})"),
            0.8 * rmse(R"({"max_depth": 2, "eta": 0.5})"));
}

// --- gblinear ---------------------------------------------------------------

TEST(TrainingGblinear, OneRoundOnTwoRows) {
  const data::DMatrix d =
      data::DMatrix::from_dense_vec({1.0f, 2.0f}, 2, 1).with_label_matrix(std::vector<float>{1.0f, 2.0f}, 1);
  // With prediction 1.5 and labels 1 and 2, the gradients are 0.5 and -0.5. For the weight this
  // gives 1*0.5 + 2*(-0.5) = -0.5, and the hessian sum is 1 + 4 = 5. With eta 1 and lambda 0 the
  // weight moves by 0.5 / 5 = 0.1.
  const config::TrainingParams p =
      params_from(R"({"booster": "gblinear", "base_score": 1.5, "eta": 1, "lambda": 0})");
  const TrainResult r = train_in(1, p, d, 1);
  ASSERT_TRUE(r.model.linear);
  // The bias gradient sums to 0; the weight's step is 0.5 / 5.
  EXPECT_TRUE(same_bits(r.model.linear->bias, {0.0f}));
  EXPECT_TRUE(same_bits(r.model.linear->weights, {0.1f}));
  EXPECT_TRUE(r.model.trees().empty());
  // Without evaluation sets no scores are recorded.
  EXPECT_TRUE(r.history.scores.empty());
}

TEST(TrainingGblinear, CoordinateSteps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    double g, h, w, lambda, alpha, step;
  } cases[] = {
      {"newton step", -0.5, 5.0, 0.0, 0.0, 0.0, 0.1},
      {"ridge", -0.5, 4.0, 1.0, 1.0, 0.0, -0.1},
      {"small hessian", -1.0, 0.99e-5, 0.0, 0.0, 0.0, 0.0},
      {"lasso shrinks", -2.0, 1.0, 0.0, 0.0, 0.5, 1.5},
      {"lasso clamps at zero", 0.1, 1.0, 0.3, 0.0, 10.0, -0.3},
      {"lasso clamps at zero from below", -0.1, 1.0, -0.3, 0.0, 10.0, 0.3},
      {"nan sums move to zero", nan, 1.0, 0.25, 0.0, 0.0, -0.25},
      {"nan sums at zero stay", nan, 1.0, 0.0, 0.0, 0.0, -0.0},
  };
  for (const auto& c : cases) {
    // The expected steps fit these worked numbers. Ridge gives -(g + lambda*w)/(h + lambda) =
    // -(-0.5 + 1)/(4 + 1) = -0.1. Lasso from 0 gives -(-2 + 0.5)/1 = 1.5. A hessian of 0.99e-5
    // gives no step. Where the shrunk step would carry the weight past zero, or the sums are NaN,
    // the step is -w, which puts the weight on zero.
    EXPECT_EQ(gblinear::coordinate_step(c.g, c.h, c.w, c.lambda, c.alpha), c.step) << c.name;
  }
}

TEST(TrainingGblinear, ColumnsHoldPresentNonZeroCells) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Read as 3 x 3 rows, column 0 holds 1, -0, 3. The -0 counts as zero and is dropped, leaving
  // rows {0, 2}. Without a declared sentinel, -999 in column 2 is an ordinary value.
  const std::vector<float> v{1.0f, 0.0f, nan, -0.0f, 2.0f, -999.0f, 3.0f, nan, 4.0f};
  const auto dense = gblinear::feature_columns(data::DMatrix::from_dense_vec(v, 3, 3));
  ASSERT_EQ(dense.size(), 3u);
  EXPECT_EQ(dense[0].rows, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(dense[1].rows, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(dense[2].rows, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(dense[2].values, (std::vector<float>{-999.0f, 4.0f}));
  // With NaN replaced by 8 and -999 declared missing, column 2 keeps rows 0 (value 8) and 2 and
  // drops row 1. Column 1 keeps 2 and 8 but drops the 0 in row 0.
  std::vector<float> with_sentinel = v;
  for (float& c : with_sentinel) c = std::isnan(c) ? 8.0f : c;
  const auto sentinel =
      gblinear::feature_columns(data::DMatrix::from_dense_with_missing(with_sentinel, 3, 3, -999.0f));
  EXPECT_EQ(sentinel[2].rows, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(sentinel[1].rows, (std::vector<std::uint32_t>{1, 2}));
  // CSR rows may store their columns in any order, and zeros.
  const auto csr =
      gblinear::feature_columns(data::DMatrix::from_csr({0, 3, 4}, {2, 0, 1, 2}, {5.0f, 0.0f, 1.0f, 7.0f}, 3));
  EXPECT_TRUE(csr[0].rows.empty());
  EXPECT_EQ(csr[1].rows, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(csr[2].rows, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(csr[2].values, (std::vector<float>{5.0f, 7.0f}));
}

TEST(TrainingGblinear, EdgeCases) {
  // Column 1 is always missing or zero; row 3 has no weight.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Row 3 has a large feature value and label (50, 100) and weight 0, so it would dominate the fit
  // if it counted.
  const std::vector<float> x{1.0f, 0.0f, 2.0f, nan, -1.0f, 0.0f, 50.0f, nan, 0.5f, 0.0f};
  const std::vector<float> y{1.0f, 2.0f, 0.0f, 100.0f, 0.7f};
  const data::DMatrix d = data::DMatrix::from_dense_vec(x, 5, 2).with_label_matrix(y, 1).with_weights(
      std::vector<float>{1, 1, 1, 0, 1});
  const config::TrainingParams p = params_from(R"({"booster": "gblinear", "eta": 0.5, "lambda": 0.1})");
  const TrainResult r = train_in(1, p, d, 3);
  // Column 1 holds only zeros and NaN, so it never gets a nonzero weight.
  EXPECT_EQ(r.model.linear->weights[1], 0.0f);
  EXPECT_NE(r.model.linear->weights[0], 0.0f);
  // The weightless row changes nothing.
  const data::DMatrix kept = data::DMatrix::from_dense_vec({1.0f, 0.0f, 2.0f, nan, -1.0f, 0.0f, 0.5f, 0.0f}, 4, 2)
                                 .with_label_matrix(std::vector<float>{1.0f, 2.0f, 0.0f, 0.7f}, 1);
  const TrainResult without = train_in(1, p, kept, 3);
  EXPECT_EQ(r.model.linear, without.model.linear);
  // The base score matches too, so the zero-weight row enters neither the base score nor the
  // coordinate steps.
  EXPECT_TRUE(same_bits(r.model.base_score, without.model.base_score));
  // Tiny weights: every hessian sum is below the limit.
  const data::DMatrix none =
      data::DMatrix::from_dense_vec(x, 5, 2).with_label_matrix(y, 1).with_weights(std::vector<float>(5, 1e-9f));
  const config::TrainingParams base = params_from(R"({"booster": "gblinear", "base_score": 0.5})");
  const TrainResult idle = train_in(1, base, none, 2);
  EXPECT_EQ(idle.model.linear, (model::LinearModel{{0.0f, 0.0f}, {0.0f}}));
  // Zero rounds give an all-zero record.
  EXPECT_EQ(train_in(1, p, d, 0).model.linear, (model::LinearModel{{0.0f, 0.0f}, {0.0f}}));
}

TEST(TrainingGblinear, LassoMovesAWeightExactlyToZero) {
  const data::DMatrix d = make_data(Task::Regression, 500, 3, 21);
  const TrainResult first = train_in(1, params_from(R"({"booster": "gblinear"})"), d, 3);
  ASSERT_NE(first.model.linear->weights[0], 0.0f);
  // An alpha of 1e9 outweighs any gradient here, so with eta 1 a single round puts each weight
  // exactly on zero.
  const config::TrainingParams lasso = params_from(R"({"booster": "gblinear", "eta": 1, "alpha": 1e9})");
  const TrainResult zeroed = train_in(1, lasso, d, 1, &first.model);
  EXPECT_EQ(zeroed.model.linear->weights, (std::vector<float>{0.0f, 0.0f, 0.0f}));
  // Zero rounds keep a continued record.
  EXPECT_EQ(train_in(1, lasso, d, 0, &first.model).model.linear, first.model.linear);
}

// The callback sees iterations 0 and 1 of the continued run, not 3 and 4. Without evaluation sets
// it gets empty scores.
TEST(TrainingGblinear, ContinuationCountsCallbackRoundsFromZero) {
  const data::DMatrix d = make_data(Task::Binary, 800, 4, 22);
  const config::TrainingParams p = params_from(R"({"booster": "gblinear", "objective": "binary:logistic"})");
  const TrainResult first = train_in(1, p, d, 3);
  std::vector<std::size_t> seen;
  const TrainResult rest = in_pool(1, [&] {
    Trainer t(p, d, 2);
    t.init_model(first.model).on_round([&](const RoundEval& e) {
      seen.push_back(e.iteration);
      EXPECT_TRUE(e.scores.empty());
      return RoundControl::Continue;
    });
    return std::move(t).train();
  });
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
  // The continued run starts from the model's predictions, which differ
  // from the in-place margins in their last bits only.
  const TrainResult whole = train_in(1, p, d, 5);
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_NEAR(rest.model.linear->weights[j], whole.model.linear->weights[j], 1e-5) << j;
  }
  EXPECT_NEAR(rest.model.linear->bias[0], whole.model.linear->bias[0], 1e-5);
  // A callback may stop the run.
  const TrainResult stopped = in_pool(1, [&] {
    Trainer t(p, d, 10);
    // Stop returned on iteration 1 keeps that round, so the model must equal a plain two-round
    // run.
    t.on_round([](const RoundEval& e) { return e.iteration == 1 ? RoundControl::Stop : RoundControl::Continue; });
    return std::move(t).train();
  });
  EXPECT_EQ(stopped.model.linear, train_in(1, p, d, 2).model.linear);
}

TEST(TrainingGblinear, MulticlassIndependentOfThePoolAndRoundTrips) {
  const data::DMatrix d = make_data(Task::Multiclass, 3000, 5, 23);
  const config::TrainingParams p = params_from(
      R"({"booster": "gblinear", "objective": "multi:softprob", "num_class": 3, "alpha": 0.01, "lambda": 0.5})");
  const TrainResult one = train_in(1, p, d, 4);
  const TrainResult four = train_in(4, p, d, 4);
  EXPECT_EQ(one.model.linear, four.model.linear);
  // 5 features times 3 classes gives 15 weights.
  ASSERT_EQ(one.model.linear->weights.size(), 15u);
  expect_same_predictions_after_round_trips(one.model, d);
}

TEST(TrainingGblinear, EvaluationSetsAndEarlyStoppingAreRefused) {
  const data::DMatrix d = make_data(Task::Regression, 100, 3, 24);
  const config::TrainingParams p = params_from(R"({"booster": "gblinear"})");
  const std::string message =
      "invalid parameter `booster`: gblinear does not yet support evaluation sets or early stopping";
  // Adding an evaluation set is refused with this exact message, with or without early stopping.
  EXPECT_EQ(error_of([&] { Trainer(p, d, 2).eval(d, "train").train(); }), message);
  EXPECT_EQ(error_of([&] { Trainer(p, d, 2).eval(d, "train").early_stopping_rounds(3).train(); }), message);
}

}  // namespace
}  // namespace velmarind::training::testing

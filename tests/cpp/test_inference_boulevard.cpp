// Boulevard inference: the constants, a hand-computed leaf kernel and its
// weight norms, the refusals in their order (the solver limits before any
// pass over the trees), intervals and their calibration, query blocks, the
// Nyström solver against the exact one, and independence from the pool.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "inference/boulevard.h"
#include "objective/math_functions.h"
#include "test_training_support.h"

namespace velmarind::inference {
namespace {

using training::testing::error_of;
using training::testing::in_pool;
using training::testing::make_data;
using training::testing::params_from;
using training::testing::Task;
using Model = std::shared_ptr<const model::BoostedModel>;

// Calibrated intervals with too few holdout rows have infinite bounds, and this test compares them
// to INF by exact equality.
constexpr double INF = std::numeric_limits<double>::infinity();

// Builds an n-by-1 dense matrix. The row count is read before the vector is moved into the matrix.
data::DMatrix column(std::vector<float> x) {
  const std::size_t n = x.size();
  return data::DMatrix::from_dense_vec(std::move(x), n, 1);
}

// One tree on one feature: x < 0.5 to leaf 1 (cover 3); else x < 5 to
// leaf 3 (cover 1) or leaf 4 (cover 0, reached by no training row).
// Learning rate 1 (a = 1, ridge 1, scale 2), reg_lambda 1: leaf weights
// 1/4, 1/2 and 0 for training rows x = 0, 0, 0, 1.
Model hand_model(bool intercept_from_labels) {
  tree::RegTree t;
  // Node 0 splits at 0.5 into nodes 1 and 2. The last two numbers here (3, 1) and in the next call
  // (1, 0) match the leaf covers given above.
  t.expand(0, tree::NodeSplit{0, true, tree::SplitRule{tree::SplitRule::Threshold{0.5f}}}, 1.0f, 3.0f, 2.0f, 1.0f);
  // Node 2 splits again at 5 into leaves 3 and 4. Leaf 4 has cover 0, so no training row reaches
  // it.
  t.expand(2, tree::NodeSplit{0, true, tree::SplitRule{tree::SplitRule::Threshold{5.0f}}}, 2.0f, 1.0f, 3.0f, 0.0f);
  model::BoostedModel m = model::BoostedModel().with_trees({t});
  // Dropout 0 and learning rate 1 give a = 1, ridge 1 and scale 2. The last flag decides whether
  // the intercept term enters the weight norms, which the kernel test compares with and without.
  m.boulevard = model::BoulevardInfo{0.0, 1.0, 1.0, 1.0, std::nullopt, 0, intercept_from_labels};
  return std::make_shared<const model::BoostedModel>(std::move(m));
}

// A function-local static, so all tests share one matrix that is built once. Its labels 1 to 4 sit
// on feature values 0, 0, 0 and 1.
const data::DMatrix& hand_train() {
  static const data::DMatrix d = column({0, 0, 0, 1}).with_label_matrix(std::vector<float>{1, 2, 3, 4}, 1);
  return d;
}

// Trains for the given number of rounds from JSON parameters. It wraps the result as a shared
// const model, the form that fit takes.
Model trained(const char* params, const data::DMatrix& train, std::size_t rounds) {
  return std::make_shared<const model::BoostedModel>(training::api::train(params_from(params), train, rounds));
}

// Compares bit patterns, so 0.0 against -0.0, or NaNs with different payloads, count as different.
// It is used where results must repeat exactly, not just closely.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// The rows are compared exactly. In each row ridge is 1/a and scale is 1 + ridge. A learning rate
// of 0.5 and a dropout of 0.5 give the same a of 0.5.
TEST(InferenceBoulevard, ConstantsOfTheRecord) {
  struct Case {
    std::size_t parallel;
    double learning_rate;
    double dropout;
    double a, ridge, scale;
  };
  for (const Case& c : std::vector<Case>{
           {4, 1.0, 0.0, 3.0, 1.0 / 3.0, 4.0 / 3.0}, {1, 0.5, 0.0, 0.5, 2.0, 3.0}, {1, 1.0, 0.5, 0.5, 2.0, 3.0}}) {
    model::BoostedModel m;
    m.num_parallel_tree = c.parallel;
    m.boulevard = model::BoulevardInfo{c.dropout, c.learning_rate, 1.0, 0.0, std::nullopt, 0, true};
    const BoulevardConstants k = BoulevardConstants::of(m);
    EXPECT_EQ(k.a, c.a);
    EXPECT_EQ(k.ridge, c.ridge);
    EXPECT_EQ(k.scale, c.scale);
  }
  // A trained model with four parallel trees.
  const data::DMatrix train = make_data(Task::Regression, 300, 3, 4);
  const Model m =
      trained(R"({"booster": "boulevard", "num_parallel_tree": 4, "eta": 1, "max_depth": 2})", train, 2);
  // Fitting a model trained with four parallel trees and eta 1 must carry the same ridge and scale
  // as the first row of the table.
  const BoulevardInference inf = BoulevardInference::fit(m, train, NoiseVariance::train(), KernelSolver::exact());
  EXPECT_EQ(inf.ridge(), 1.0 / 3.0);
  EXPECT_EQ(inf.scale(), 4.0 / 3.0);
}

TEST(InferenceBoulevard, HandComputedLeafKernel) {
  // Query x = 0.2 reaches leaf 1: k = (1/4, 1/4, 1/4, 0); (K + I) has the
  // eigenvalue 7/4 there, so w = k / (7/4) = (1/7, 1/7, 1/7, 0), t = 3/7,
  // scale^2 w.w = 12/49; with the intercept c = (1 - 2 t) / 4 = 1/28 adds
  // 4 c^2 + 2 scale c t = 1/196 + 12/196. Query x = 10 reaches the empty
  // leaf: w = 0, c = 1/4, norm 4 c^2 = 1/4.
  const data::DMatrix query = column({0.2f, 10.0f, 1.0f});
  // The same 1e-15 expectations hold for both solvers, so the Nyström solver built here must match
  // the exact one on these four rows.
  for (const KernelSolver& solver : {KernelSolver::exact(), KernelSolver::nystrom(4, 0)}) {
    const BoulevardInference with =
        BoulevardInference::fit(hand_model(true), hand_train(), NoiseVariance::known(4.0), solver);
    const BoulevardInference without =
        BoulevardInference::fit(hand_model(false), hand_train(), NoiseVariance::known(4.0), solver);
    // The leaf weights for leaves 1, 3 and 4 are 1/(cover + reg_lambda) for covers 3 and 1: 1/4
    // and 1/2. The leaf that no row reaches gets 0.
    EXPECT_EQ(std::vector<double>(with.kernel().leaf_weights().begin(), with.kernel().leaf_weights().end()),
              (std::vector<double>{0.25, 0.5, 0.0}));
    const std::vector<double> a = with.weight_norms(query);
    const std::vector<double> b = without.weight_norms(query);
    // With the intercept, the norm at x = 0.2 is 48/196 (12/49) plus 1/196 + 12/196 from the
    // intercept.
    EXPECT_NEAR(a[0], 61.0 / 196.0, 1e-15);
    EXPECT_NEAR(b[0], 48.0 / 196.0, 1e-15);
    EXPECT_NEAR(a[1], 0.25, 1e-15);
    // Without the intercept, the empty leaf gives an exact zero, so EXPECT_EQ is used here instead
    // of a tolerance.
    EXPECT_EQ(b[1], 0.0);
    // x = 1 reaches leaf 3 with one row: w = 1/2 / (1/2 + 1) = 1/3.
    EXPECT_NEAR(b[2], 4.0 / 9.0, 1e-15);
  }
}

// Each case is refused at its first failing check. The gbtree and no-trees cases also pass noise
// 0, yet report the model error, so the model is checked before the noise. The noise case passes
// too few rows, yet reports the noise error first.
TEST(InferenceBoulevard, RefusalsOfFit) {
  const data::DMatrix train = make_data(Task::Regression, 400, 3, 5);
  const Model gbtree = trained(R"({"max_depth": 2})", train, 2);
  const Model empty = trained(R"({"booster": "boulevard"})", train, 0);
  const Model boulevard = trained(R"({"booster": "boulevard", "max_depth": 3, "eta": 0.5})", train, 3);
  // These are the first 200 of the 400 training rows, too few to match the leaf covers. The last
  // case relies on that shortfall.
  std::vector<std::size_t> first(200);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = i;
  const data::DMatrix fewer = train.select_rows(first);
  struct Case {
    const char* what;
    Model model;
    const data::DMatrix* rows;
    NoiseVariance noise;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases = {
      {"gbtree", gbtree, &train, NoiseVariance::known(0.0),
       "incompatible model for `model`: not a Boulevard fit: train it with `booster = boulevard`"},
      {"no trees", empty, &train, NoiseVariance::known(0.0),
       "incompatible model for `model`: has no trees (trained for 0 rounds), so its leaf kernel has no rows"},
      {"noise", boulevard, &fewer, NoiseVariance::known(-1.0),
       "invalid parameter `noise`: the noise variance must be finite and > 0, got -1"},
      {"fewer rows", boulevard, &fewer, NoiseVariance::train(), "invalid train: leaf "},
  };
  for (const Case& c : cases) {
    const std::string e =
        error_of([&] { BoulevardInference::fit(c.model, *c.rows, c.noise, KernelSolver::exact()); });
    // Only a prefix is compared, because the leaf message goes on with details of the trained
    // trees.
    EXPECT_EQ(e.substr(0, c.error.size()), c.error) << c.what << ": " << e;
  }
  // The leaf refusal names the leaf, its tree, its cover and its rows.
  const std::string e =
      error_of([&] { BoulevardInference::fit(boulevard, fewer, NoiseVariance::train(), KernelSolver::exact()); });
  EXPECT_NE(e.find(" rows but only "), std::string::npos) << e;
  EXPECT_NE(e.find(" of these rows reach it: pass the rows the model was trained on (or refit on)"),
            std::string::npos);
  // Extra rows are accepted.
  std::vector<std::size_t> twice(800);
  // Each training row appears twice. Fit must accept this, so a leaf reached by more rows than its
  // cover passes.
  for (std::size_t i = 0; i < twice.size(); ++i) twice[i] = i % 400;
  // An empty error text is expected, meaning fit returns normally.
  EXPECT_EQ(error_of([&] {
              BoulevardInference::fit(boulevard, train.select_rows(twice), NoiseVariance::train(),
                                      KernelSolver::exact());
            }),
            "");
}

TEST(InferenceBoulevard, SolverLimitsComeBeforeAnyLeafPass) {
  // 9000 rows trained; 8193 identical rows reach one leaf per tree, which
  // the leaf pass would refuse. The limit of each solver is reported
  // instead, after the noise checks.
  const data::DMatrix train = make_data(Task::Regression, 9000, 2, 6);
  const Model m = trained(R"({"booster": "boulevard", "max_depth": 2})", train, 1);
  // All-zero rows land in the same leaf of each tree, which the leaf pass would refuse. 8193 is
  // one more than the 8192 cap that both solvers report.
  const data::DMatrix rows = data::DMatrix::from_dense_vec(std::vector<float>(8193 * 2, 0.0f), 8193, 2)
                                 .with_label_matrix(std::vector<float>(8193, 0.0f), 1);
  EXPECT_EQ(error_of([&] { BoulevardInference::fit(m, rows, NoiseVariance::known(1.0), KernelSolver::exact()); }),
            "invalid parameter `solver`: the exact solver factors at most 8192 rows, got 8193; use "
            "`KernelSolver::Nystrom`");
  EXPECT_EQ(error_of([&] {
              // The reported count is the 8193 rows offered, not the 10000 landmarks requested.
              BoulevardInference::fit(m, rows, NoiseVariance::known(1.0), KernelSolver::nystrom(10000, 1));
            }),
            "invalid parameter `solver`: the Nyström solver takes at most 8192 landmark candidates, got 8193");
  // The exact solver is over its limit here too, but noise 0 is what gets reported, so noise is
  // checked before the solver limits.
  EXPECT_EQ(error_of([&] { BoulevardInference::fit(m, rows, NoiseVariance::known(0.0), KernelSolver::exact()); }),
            "invalid parameter `noise`: the noise variance must be finite and > 0, got 0");
  // Within the limits the leaf pass runs and refuses these rows.
  const std::string e =
      error_of([&] { BoulevardInference::fit(m, rows, NoiseVariance::known(1.0), KernelSolver::nystrom(100, 1)); });
  // With 100 landmarks the solver limit passes, and the error now comes from the leaf pass.
  EXPECT_EQ(e.substr(0, 18), "invalid train: lea") << e;
}

// With known noise 4 and alpha 0.1, z is the 0.95 normal quantile. The confidence half-width is
// z·sqrt(4s). The prediction half-width adds the noise, z·sqrt(4(s + 1)), and the reproduction
// half-width doubles the variance, z·sqrt(8s).
TEST(InferenceBoulevard, IntervalsAboutThePrediction) {
  const BoulevardInference inf =
      BoulevardInference::fit(hand_model(true), hand_train(), NoiseVariance::known(4.0), KernelSolver::exact());
  const data::DMatrix query = column({0.2f, 10.0f});
  const std::vector<double> s = inf.weight_norms(query);
  const std::vector<float> yhat = inf.model().predict(query, model::Iterations{}).values;
  const double z = objective::mathfn::norm_ppf(0.95);
  const auto c = inf.confidence_intervals(query, 0.1);
  const auto p = inf.prediction_intervals(query, 0.1);
  const auto r = inf.reproduction_intervals(query, 0.1);
  for (std::size_t i = 0; i < 2; ++i) {
    const double y = yhat[i];
    // Exact equality fixes the order of operations, so each bound must be computed in exactly the
    // form written here.
    EXPECT_EQ(c[i].lower, y - z * std::sqrt(4.0 * s[i]));
    EXPECT_EQ(c[i].upper, z * std::sqrt(4.0 * s[i]) + y);
    EXPECT_EQ(p[i].upper, z * std::sqrt((s[i] + 1.0) * 4.0) + y);
    EXPECT_EQ(r[i].upper, z * std::sqrt(s[i] * 8.0) + y);
  }
  // alpha is checked before the data; the holdout before alpha.
  const data::DMatrix none = data::DMatrix::make(0, 1, data::DenseStorage{std::make_shared<data::DenseValues>()});
  for (double alpha : {0.0, 1.0, std::nan("")}) {
    // The expected text writes the values as NaN, 0 and 1.
    const std::string shown = std::isnan(alpha) ? "NaN" : alpha == 0.0 ? "0" : "1";
    EXPECT_EQ(error_of([&] { inf.prediction_intervals(none, alpha); }),
              "invalid parameter `alpha`: must be in (0, 1), got " + shown);
    // The model was fitted with known noise, so the missing holdout is reported for every alpha,
    // even an invalid one.
    EXPECT_EQ(error_of([&] { inf.calibrated_prediction_intervals(none, alpha); }),
              "invalid parameter `noise`: calibrated intervals need `NoiseVariance::Holdout` rows");
  }
  EXPECT_EQ(error_of([&] { inf.weight_norms(none); }), "empty dataset: data");
  EXPECT_EQ(error_of([&] { inf.weight_norms(column({1.0f}).with_base_margin(std::vector<float>{0.0f})); }),
            "invalid data: base margins are not supported by Boulevard inference");
}

// Eight holdout rows at alpha 0.1 leave every calibrated bound infinite. With nine rows, the
// half-widths are scaled by the largest residual.
TEST(InferenceBoulevard, CalibratedIntervals) {
  const data::DMatrix train = make_data(Task::Regression, 500, 3, 7);
  const Model m = trained(R"({"booster": "boulevard", "max_depth": 3, "eta": 0.5})", train, 4);
  const data::DMatrix query = make_data(Task::Regression, 5, 3, 8);
  // 8 holdout rows at alpha 0.1: too few, every interval is unbounded.
  const BoulevardInference small = BoulevardInference::fit(
      m, train, NoiseVariance::holdout(make_data(Task::Regression, 8, 3, 9)), KernelSolver::exact());
  for (const auto& iv : small.calibrated_prediction_intervals(query, 0.1)) {
    EXPECT_EQ(iv.lower, -INF);
    EXPECT_EQ(iv.upper, INF);
  }
  // 9 rows: the largest normalised residual rescales the half-widths.
  const data::DMatrix holdout = make_data(Task::Regression, 9, 3, 10);
  const BoulevardInference inf =
      BoulevardInference::fit(m, train, NoiseVariance::holdout(holdout), KernelSolver::exact());
  const auto hp = inf.prediction_intervals(holdout, 0.1);
  double q = 0.0;
  for (std::size_t i = 0; i < 9; ++i) {
    const double mid = (hp[i].lower + hp[i].upper) * 0.5;
    const double half = (hp[i].upper - hp[i].lower) * 0.5;
    // A normalised residual is the label's distance from the interval midpoint, measured in
    // half-widths.
    q = std::max(q, std::abs(static_cast<double>((*holdout.labels())[i]) - mid) / half);
  }
  const auto p = inf.prediction_intervals(query, 0.1);
  const auto cal = inf.calibrated_prediction_intervals(query, 0.1);
  for (std::size_t i = 0; i < 5; ++i) {
    const double mid = (p[i].lower + p[i].upper) * 0.5;
    // Calibration keeps each midpoint and multiplies its half-width by q.
    const double w = q * ((p[i].upper - p[i].lower) * 0.5);
    EXPECT_EQ(cal[i].lower, mid - w);
    EXPECT_EQ(cal[i].upper, w + mid);
  }
  // The holdout's residuals give the noise variance.
  EXPECT_EQ(inf.noise_variance(), mean_squared_residual(*m, holdout));
}

TEST(InferenceBoulevard, QueryBlocksAndSolvers) {
  const data::DMatrix train = make_data(Task::Regression, 400, 3, 11);
  const Model m = trained(R"({"booster": "boulevard", "max_depth": 3, "eta": 0.8, "reg_lambda": 2})", train, 6);
  const data::DMatrix query = make_data(Task::Regression, 33, 3, 12);
  const BoulevardInference exact = BoulevardInference::fit(m, train, NoiseVariance::train(), KernelSolver::exact());
  // 33 rows: blocks of 32 and 1, the same bits as 33 single rows.
  const std::vector<double> all = exact.weight_norms(query);
  for (std::size_t i = 0; i < 33; ++i) {
    const std::vector<double> one = exact.weight_norms(query.select_rows(std::vector<std::size_t>{i}));
    // Bitwise equality shows that handling rows in a block of 32 leaves each row's rounding
    // unchanged. The norm is a squared weight norm, so it is never negative.
    EXPECT_TRUE(same_bits(one, {all[i]})) << i;
    EXPECT_GE(all[i], 0.0);
  }
  // Nyström on every row equals the exact solver to rounding.
  const BoulevardInference ny =
      BoulevardInference::fit(m, train, NoiseVariance::train(), KernelSolver::nystrom(400, 3));
  const std::vector<double> approx = ny.weight_norms(query);
  // The tolerance is relative to 1 + the exact norm, so small norms are held to about 1e-9
  // absolute.
  for (std::size_t i = 0; i < 33; ++i) EXPECT_NEAR(approx[i], all[i], 1e-9 * (1.0 + all[i])) << i;
}

// The model is trained once, outside any pool. Only fit and the queries run under one and four
// workers, and their weight norms and interval bounds must match bit for bit.
TEST(InferenceBoulevard, ResultsDoNotDependOnThePoolSize) {
  const data::DMatrix train = make_data(Task::Regression, 1500, 4, 13);
  const Model m = trained(R"({"booster": "boulevard", "max_depth": 4, "eta": 0.7, "subsample": 0.8})", train, 5);
  const data::DMatrix query = make_data(Task::Regression, 100, 4, 14);
  for (const KernelSolver& solver : {KernelSolver::exact(), KernelSolver::nystrom(700, 5)}) {
    // Fitting inside run makes the kernel solve, as well as the queries, run in the pool that
    // in_pool sets up.
    auto run = [&] {
      const BoulevardInference inf = BoulevardInference::fit(m, train, NoiseVariance::train(), solver);
      std::vector<double> out = inf.weight_norms(query);
      for (const auto& iv : inf.prediction_intervals(query, 0.2)) {
        out.push_back(iv.lower);
        out.push_back(iv.upper);
      }
      return out;
    };
    EXPECT_TRUE(same_bits(in_pool(1, run), in_pool(4, run)));
  }
}

}  // namespace
}  // namespace velmarind::inference

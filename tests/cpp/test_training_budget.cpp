// Training under a budget: the settings a budget derives, the refusals in
// their order, every stop reason on constructed data, the non-finite-loss
// rules, and models that do not depend on the pool size.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "objective/loss.h"
#include "test_training_support.h"
#include "training/budget/budget.h"

namespace velmarind::training::budget {
namespace {

using testing::error_of;
using testing::make_data;
using testing::params_from;
using testing::Task;

constexpr double INF = std::numeric_limits<double>::infinity();

// A custom objective of the caller's: gradient pairs by row, label and
// margin, and a pointwise loss.
class FixtureLoss final : public objective::Loss {
 public:
  using Gradient = std::function<data::GradPair(std::size_t row, float label, float margin)>;
  FixtureLoss(Gradient gradient, objective::PointwiseLoss pointwise)
      : gradient_(std::move(gradient)), pointwise_(std::move(pointwise)) {}

  std::string name() const override { return "test:fixture"; }
  void gradient(std::span<const float> predictions, std::span<const float> labels, objective::Weights,
                std::span<data::GradPair> out) const override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = gradient_(i, labels[i], predictions[i]);
  }
  std::vector<float> base_margins_info(const data::MetaInfo&) const override { return {0.0f}; }
  std::optional<objective::PointwiseLoss> pointwise_loss() const override { return pointwise_; }
  metric::EvalMetric default_metric() const override { return metric::EvalMetric::plain(metric::MetricKind::Rmse); }

 private:
  Gradient gradient_;
  objective::PointwiseLoss pointwise_;
};

config::TrainingParams with_fixture(FixtureLoss::Gradient gradient, objective::PointwiseLoss pointwise) {
  config::TrainingParams p = params_from("{}");
  p.objective =
      objective::Objective::custom(std::make_shared<FixtureLoss>(std::move(gradient), std::move(pointwise)));
  return p;
}

// Fifty rows, ten per fold; one feature equal to the label, 0 or 1, both in
// every fold.
data::DMatrix two_groups() {
  const std::size_t n = 50;
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>((i / 5) % 2);
  std::vector<float> labels = x;
  return data::DMatrix::from_dense_vec(std::move(x), n, 1).with_label_matrix(labels, 1);
}

// Constant gradients by group: each tree splits the groups once and moves
// their margins by eta and 2 eta.
data::GradPair group_gradient(std::size_t, float label, float) { return {label > 0.5f ? -2.0f : -1.0f, 1.0f}; }

BudgetResult run(const config::TrainingParams& p, const data::DMatrix& d, double budget,
                 std::optional<std::uint64_t> limit = std::nullopt,
                 std::optional<std::uint64_t> stopping = std::nullopt) {
  return train_with_budget(p, d, BudgetConfig{limit, stopping, budget});
}

TEST(BudgetSettings, DerivedFromTheBudget) {
  struct Case {
    double budget;
    double eta;
    std::uint64_t limit;
    std::uint64_t patience;
  };
  const Case cases[] = {
      {0.5, 0.316228, 1000, 3},   {1, 0.1, 1000, 3},         {1.5, 0.0473151, 1496, 6},    {2, 0.0223872, 2239, 10},
      {2.5, 0.0105925, 3350, 17}, {3, 0.00501187, 4000, 18}, {4.9, 0.000291743, 4000, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    const BudgetConfig config{std::nullopt, std::nullopt, c.budget};
    EXPECT_NEAR(config.learning_rate() / c.eta, 1.0, 5e-6);  // six digits
    EXPECT_EQ(config.effective_iteration_limit(), c.limit);
    EXPECT_EQ(config.patience(), c.patience);
  }
  // A given limit only lowers the automatic one; given stopping rounds
  // replace the patience.
  EXPECT_EQ((BudgetConfig{50, 7, 2.0}).effective_iteration_limit(), 50u);
  EXPECT_EQ((BudgetConfig{5000, 7, 2.0}).effective_iteration_limit(), 2239u);
  EXPECT_EQ((BudgetConfig{50, 7, 2.0}).patience(), 7u);
}

TEST(BudgetSettings, ImprovementTargets) {
  // The factor of the reference loss: s k 1.2.
  const std::pair<double, double> factors[] = {{1, 0.0106667}, {2, 0.0018}, {3, 0.000205714}};
  for (const auto& [b, factor] : factors) EXPECT_NEAR(improvement_target(b, 1.0, 1.0) / factor, 1.0, 1e-5) << b;
  // The reference mixes the starting and the current loss (0.9 and 0.1 at
  // b = 1) and never drops below 2^-23.
  EXPECT_DOUBLE_EQ(improvement_target(1, 2.0, 1.0), improvement_target(1, 1.9, 1.9));
  EXPECT_DOUBLE_EQ(improvement_target(1, 0.0, 0.0), improvement_target(1, 1.0, 1.0) / 8388608.0);
  // At b <= 0.2 only the starting loss counts, without the 1.2.
  const double c = 0.2, h = 10 / c, k = (h - 2) / (h * (h - 1)), s = std::pow(10.0, -c);
  EXPECT_DOUBLE_EQ(improvement_target(0.2, 3.0, 100.0), 3.0 * (s * k));
  // The factor rises up to b of about 0.41, then falls.
  EXPECT_LT(improvement_target(0.3, 1, 1), improvement_target(0.41, 1, 1));
  EXPECT_GT(improvement_target(0.41, 1, 1), improvement_target(0.6, 1, 1));
}

TEST(BudgetSettings, TreeGeneralization) {
  using tree::builder::budget::ChildRecord;
  const std::vector<ChildRecord> none;
  EXPECT_EQ(tree_generalization(none, true), 0.0);
  EXPECT_EQ(tree_generalization(none, false), 0.0);
  // Equal weights: stability 1, measure = ratio.
  const std::vector<ChildRecord> steady = {{1.02, {0.5, 0.5, 0.5, 0.5, 0.5}, 100},
                                           {0.9, {-1, -1, -1, -1, -1}, 100}};
  EXPECT_DOUBLE_EQ(tree_generalization(steady, false), 1.02);
  EXPECT_DOUBLE_EQ(tree_generalization(steady, true), (1.02 + 0.95) / 2);
  // Max mode gives 0 when every measure is negative.
  const std::vector<ChildRecord> negative = {{-0.5, {1, 1, 1, 1, 1}, 10}, {-2, {0, 0, 0, 0, 0}, 10}};
  EXPECT_EQ(tree_generalization(negative, false), 0.0);
  // Mixed signs lower the stability to the 0.5 clamp; weights by sqrt(rows).
  const std::vector<ChildRecord> mixed = {{1.0, {1, -1, 1, -1, 1}, 4}, {1.0, {0, 0, 0, 0, 0}, 16}};
  const double a = 0.5, ea = 1.0 * (0.99 + 0.01 * a);
  EXPECT_DOUBLE_EQ(tree_generalization(mixed, true), (a * 2 * ea + 1.0 * 4 * 1.0) / (a * 2 + 4));
}

TEST(BudgetRefusals, InOrder) {
  const data::DMatrix d = make_data(Task::Regression, 60, 3, 1);
  data::DMatrix weighted = make_data(Task::Regression, 60, 3, 1);
  const std::vector<float> fw = {1, 1, 1};
  weighted = std::move(weighted).with_feature_weights(fw);
  const data::DMatrix unlabelled = data::DMatrix::from_dense_vec(std::vector<float>(60 * 3, 1.0f), 60, 3);
  const std::string tuned =
      "invalid parameter `budget`: budget mode derives the learning rate, tree shape, and "
      "round count itself; leave ";
  struct Case {
    const char* name;
    std::string params;
    const data::DMatrix* matrix;
    BudgetConfig config;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"budget 0", "{}", &d, {{}, {}, 0.0}, "invalid parameter `budget`: must be in (0, 5), got 0"},
      {"budget 5, before eta",
       R"({"eta": 0.1})",
       &d,
       {{}, {}, 5.0},
       "invalid parameter `budget`: must be in (0, 5), got 5"},
      {"budget NaN", "{}", &d, {{}, {}, std::nan("")}, "invalid parameter `budget`: must be in (0, 5), got NaN"},
      {"iteration limit 0", "{}", &d, {0, {}, 2.0}, "invalid parameter `iteration_limit`: must be at least 1"},
      {"stopping rounds 0", "{}", &d, {{}, 0, 2.0}, "invalid parameter `stopping_rounds`: must be at least 1"},
      {"feature weights, before the objective",
       R"({"objective": "reg:absoluteerror"})",
       &weighted,
       {{}, {}, 2.0},
       "invalid parameter `feature_weights`: budget mode does not sample columns"},
      {"no pointwise loss, before eta",
       R"({"objective": "reg:absoluteerror", "eta": 0.1})",
       &d,
       {{}, {}, 2.0},
       "invalid parameter `objective`: `reg:absoluteerror` is not supported by budget mode (it needs a "
       "single-output objective with a pointwise loss)"},
      {"several outputs",
       R"({"objective": "multi:softprob", "num_class": 3})",
       &d,
       {{}, {}, 2.0},
       "invalid parameter `objective`: `multi:softprob` is not supported by budget mode (it needs a single-output "
       "objective with a pointwise loss)"},
      {"eta, before the labels", R"({"eta": 0.1})", &unlabelled, {{}, {}, 2.0}, tuned + "`eta` at the default"},
      {"several tuned keys, sorted",
       R"({"seed": 3, "max_depth": 4, "eta": 0.1})",
       &d,
       {{}, {}, 2.0},
       tuned + "`eta`, `max_depth`, `seed` at the default"},
      {"max_delta_step outside count:poisson",
       R"({"max_delta_step": 0.5})",
       &d,
       {{}, {}, 2.0},
       tuned + "`max_delta_step` at the default"},
      {"no labels", "{}", &unlabelled, {{}, {}, 2.0}, "empty dataset: train_with_budget: dtrain has no labels"},
  };
  for (const Case& c : cases) {
    const config::TrainingParams p = params_from(c.params);
    EXPECT_EQ(error_of([&] { train_with_budget(p, *c.matrix, c.config); }), c.expected) << c.name;
  }
  // Accepted: 4.99, and the keys budget mode leaves to the caller.
  EXPECT_NO_THROW((BudgetConfig{{}, {}, 4.99}).validate());
  const config::TrainingParams kept =
      params_from(R"({"objective": "count:poisson", "max_delta_step": 0.3, "max_bin": 32, "nthread": 2,
                      "base_score": 1.5})");
  EXPECT_NO_THROW(reject_tuned_params(kept));
}

TEST(BudgetStops, EachReasonOnConstructedData) {
  // Constant labels: zero gradients, a tree without a split.
  const data::DMatrix constant = data::DMatrix::from_dense_vec(std::vector<float>(40, 1.0f), 40, 1)
                                     .with_label_matrix(std::vector<float>(40, 3.0f), 1);
  const BudgetResult root_only = run(params_from("{}"), constant, 2.0);
  EXPECT_EQ(root_only.stop, BudgetStop::RootOnlyTree);
  EXPECT_EQ(root_only.model.trees().size(), 1u);

  const data::DMatrix d = make_data(Task::Regression, 500, 4, 2);
  const BudgetResult limited = run(params_from("{}"), d, 2.0, 5);
  EXPECT_EQ(limited.stop, BudgetStop::IterationLimit);
  EXPECT_EQ(limited.model.trees().size(), 5u);
  EXPECT_DOUBLE_EQ(limited.learning_rate, (BudgetConfig{{}, {}, 2.0}).learning_rate());

  // A loss that never changes: no round improves it.
  const data::DMatrix groups = two_groups();
  const config::TrainingParams flat = with_fixture(group_gradient, [](float, float) { return 1.0; });
  const BudgetResult patient = run(flat, groups, 1.0);
  EXPECT_EQ(patient.stop, BudgetStop::NoImprovement);
  EXPECT_EQ(patient.model.trees().size(), 3u);
  EXPECT_EQ(patient.model.trees()[0].nodes.size(), 3u);
  EXPECT_EQ(run(flat, groups, 1.0, std::nullopt, 1).model.trees().size(), 1u);

  // Per-fold gradients whose out-of-fold weights hurt the held-out fold:
  // the root split's ratio is negative, so every one-split tree is poor,
  // while the loss keeps falling and the target stays out of reach.
  const config::TrainingParams poor = with_fixture(
      [](std::size_t row, float label, float) {
        const bool first_fold = row % 5 == 0;
        const float g = label > 0.5f ? (first_fold ? -3.0f : 2.0f) : (first_fold ? 3.0f : -2.0f);
        return data::GradPair{g, 1.0f};
      },
      [](float m, float y) { return 1000.0 + (y > 0.5f ? m : -m); });
  const BudgetResult small_poor = run(poor, groups, 1.0);
  EXPECT_EQ(small_poor.stop, BudgetStop::SmallPoorTrees);
  EXPECT_EQ(small_poor.model.trees().size(), 3u);
  EXPECT_EQ(small_poor.model.trees()[2].nodes.size(), 3u);
}

TEST(BudgetStops, NonFiniteLoss) {
  const data::DMatrix groups = two_groups();
  // Margins after t trees: 0.1 t and 0.2 t; the loss turns infinite above
  // `limit`.
  auto stepped = [](float limit) {
    return with_fixture(group_gradient,
                        [limit](float m, float) { return m > limit ? INF : -static_cast<double>(m); });
  };
  const BudgetResult two = run(stepped(0.5f), groups, 1.0);
  EXPECT_EQ(two.stop, BudgetStop::NonFiniteLoss);
  EXPECT_EQ(two.model.trees().size(), 2u);
  EXPECT_EQ(error_of([&] { run(stepped(0.15f), groups, 1.0); }),
            "invalid labels: the first budget-mode tree made the training loss non-finite (inf); check the labels, "
            "weights and base margins");
  EXPECT_EQ(error_of([&] { run(stepped(-1.0f), groups, 1.0); }),
            "invalid labels: the training loss at the starting margins is not finite (inf); check the labels, "
            "weights and base margins");
}

TEST(BudgetTraining, ModelsDoNotDependOnThePoolSize) {
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing);
    data::DMatrix d = make_data(Task::Regression, 12000, 6, 9);
    if (!missing) {
      std::vector<float> values(12000 * 6);
      for (std::size_t r = 0; r < 12000; ++r) {
        for (std::size_t c = 0; c < 6; ++c) {
          const std::optional<float> v = d.get(r, c);
          values[r * 6 + c] = v ? *v : 0.0f;
        }
      }
      d = data::DMatrix::from_dense_vec(std::move(values), 12000, 6).with_label_matrix(*d.labels(), 1);
    }
    const BudgetResult one = run(params_from(R"({"nthread": 1})"), d, 2.0, 6);
    const BudgetResult four = run(params_from(R"({"nthread": 4})"), d, 2.0, 6);
    EXPECT_TRUE(testing::same_model(one.model, four.model));
    // A loss without row gains never reaches a target: deep trees, whose
    // big nodes take the parallel paths.
    config::TrainingParams deep = with_fixture(
        [](std::size_t, float label, float margin) {
          return data::GradPair{margin - label, 1.0f};
        },
        [](float, float) { return 1.0; });
    deep.nthread = 1;
    const BudgetResult deep_one = run(deep, d, 2.0, 3);
    deep.nthread = 4;
    const BudgetResult deep_four = run(deep, d, 2.0, 3);
    EXPECT_TRUE(testing::same_model(deep_one.model, deep_four.model));
    EXPECT_GT(deep_one.model.trees()[0].nodes.size(), 50u);
  }
}

TEST(BudgetTraining, BinaryLogisticLearnsBelowTheConstantModel) {
  const data::DMatrix d = make_data(Task::Binary, 800, 4, 3);
  const BudgetResult r = run(params_from(R"({"objective": "binary:logistic"})"), d, 1.0, 40);
  ASSERT_FALSE(r.model.trees().empty());
  const std::vector<float> p = testing::predict(r.model, d);
  double loss = 0.0;
  const std::vector<float>& y = *d.labels();
  for (std::size_t i = 0; i < p.size(); ++i) loss -= y[i] > 0.5f ? std::log(p[i]) : std::log(1.0f - p[i]);
  EXPECT_LT(loss / static_cast<double>(p.size()), std::log(2.0) * 0.9);
}

}  // namespace
}  // namespace velmarind::training::budget

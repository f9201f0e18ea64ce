// Building a loss from the configured objective: the record per
// objective, several targets, the run context, and the multi-target and
// custom losses.
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "objective/build.h"
#include "objective/classification.h"
#include "objective/custom.h"
#include "objective/distributional.h"
#include "objective/multi_target.h"
#include "objective/multiclass.h"
#include "objective/ranking.h"
#include "objective/regression.h"
#include "objective/xendcg.h"
#include "objective/survival.h"
#include "test_config_support.h"
#include "test_objective_support.h"

namespace velmarind::objective {
namespace {

using velmarind::testing::error_text;
using velmarind::testing::params_from;
using velmarind::testing::view;

// Builds an Objective from a name and parts. When from_parts returns nothing, a non-fatal failure
// naming the objective is recorded.
Objective objective(const std::string& name, ObjectiveParts parts = {}) {
  std::optional<Objective> o = Objective::from_parts(name, parts);
  EXPECT_TRUE(o.has_value()) << name;
  return *o;
}

// Only the target count is set here; seed, split_seed and the other context fields keep their
// defaults.
LossContext targets(std::size_t n) {
  LossContext c;
  c.n_targets = n;
  return c;
}

// Covers one record per built-in objective. Each case states the loss name expected back and the
// output count, which for the multiclass objectives is taken from num_class.
TEST(ObjectiveBuild, EachAvailableObjectiveGetsItsLoss) {
  ObjectiveParts parts;
  parts.num_class = 5;
  parts.scale_pos_weight = 3.0;
  parts.huber_slope = 2.5;
  const struct {
    const char* objective;
    const char* name;
    std::size_t outputs;
  } cases[] = {
      {"reg:squarederror", "reg:squarederror", 1},
      {"reg:linear", "reg:squarederror", 1},
      {"reg:squaredlogerror", "reg:squaredlogerror", 1},
      {"reg:pseudohubererror", "reg:pseudohubererror", 1},
      {"reg:logistic", "reg:logistic", 1},
      {"binary:logistic", "binary:logistic", 1},
      {"binary:logitraw", "binary:logitraw", 1},
      {"binary:hinge", "binary:hinge", 1},
      {"multi:softmax", "multi:softmax", 5},
      {"multi:softprob", "multi:softprob", 5},
      {"rank:pairwise", "rank:pairwise", 1},
      {"rank:ndcg", "rank:ndcg", 1},
      {"rank:map", "rank:map", 1},
      {"rank:xendcg", "rank:xendcg", 1},
      {"survival:cox", "survival:cox", 1},
      {"survival:aft", "survival:aft", 1},
  };
  // Each objective is built with both zero and one target and must give the same name and output
  // count. A count of zero is therefore handled like a single target.
  for (const auto& c : cases) {
    for (std::size_t n : {0u, 1u}) {
      const auto loss = build_loss(objective(c.objective, parts), targets(n));
      EXPECT_EQ(loss->name(), c.name);
      EXPECT_EQ(loss->n_outputs(), c.outputs) << c.objective;
    }
  }
  // binary:logitraw still yields a LogisticLoss, and it carries scale_pos_weight from the parts.
  const auto logistic = build_loss(objective("binary:logitraw", parts), targets(1));
  EXPECT_EQ(dynamic_cast<const LogisticLoss&>(*logistic).scale_pos_weight(), 3.0f);
  const auto huber = build_loss(objective("reg:pseudohubererror", parts), targets(1));
  EXPECT_EQ(dynamic_cast<const PseudoHuberLoss&>(*huber).huber_slope(), 2.5);
  // The pair count is set after the loop, so only the rank:map loss built below is expected to
  // carry 7.
  parts.lambdarank_num_pair_per_sample = 7;
  const auto map = build_loss(objective("rank:map", parts), targets(1));
  EXPECT_EQ(dynamic_cast<const LambdaMart&>(*map).num_pair_per_sample(), 7u);
  EXPECT_EQ(dynamic_cast<const LambdaMart&>(*map).kind(), LambdaMartKind::Map);
  // The seed reaches Xendcg from the run context, not from the objective parts.
  LossContext seeded = targets(1);
  seeded.seed = 99;
  EXPECT_EQ(dynamic_cast<const Xendcg&>(*build_loss(objective("rank:xendcg"), seeded)).seed(), 99u);
  // The two listwise ranking losses reject two targets per row instead of wrapping them.
  for (const char* name : {"rank:ndcg", "rank:xendcg"}) {
    EXPECT_EQ(error_text([&] { build_loss(objective(name), targets(2)); }),
              "invalid labels: objective `" + std::string(name) + "` supports one target per row, got 2");
  }
  // The AFT distribution and its scale are both taken from the parts.
  parts.aft_loss_distribution = AftDistribution::Logistic;
  parts.aft_loss_distribution_scale = 0.1;
  const auto aft = build_loss(objective("survival:aft", parts), targets(1));
  EXPECT_EQ(dynamic_cast<const AftLoss&>(*aft).scale(), 0.1f);
  EXPECT_EQ(dynamic_cast<const AftLoss&>(*aft).distribution(), AftDistribution::Logistic);
}

// Every objective name the configuration accepts builds its loss, and the
// names cover every kind that is made from a name.
TEST(ObjectiveBuild, EveryAcceptedNameBuildsALoss) {
  // Names accepted by the configuration; the distributional names are appended to this list below.
  std::vector<std::string> names = {
      "reg:squarederror",
      "reg:linear",
      "reg:squaredlogerror",
      "reg:pseudohubererror",
      "reg:absoluteerror",
      "reg:quantileerror",
      "reg:expectileerror",
      "reg:logistic",
      "binary:logistic",
      "binary:logitraw",
      "binary:hinge",
      "multi:softmax",
      "multi:softprob",
      "count:poisson",
      "reg:gamma",
      "reg:tweedie",
      "rank:pairwise",
      "rank:ndcg",
      "rank:map",
      "rank:xendcg",
      "survival:cox",
      "survival:aft",
  };
  // Quantile and expectile objectives need their alpha lists set, and the multiclass objectives
  // need num_class, before they can be built.
  names.insert(names.end(), DIST_OBJECTIVE_NAMES.begin(), DIST_OBJECTIVE_NAMES.end());
  ObjectiveParts parts;
  parts.num_class = 3;
  parts.quantile_alpha = {0.5};
  parts.expectile_alpha = {0.5};
  std::set<ObjectiveKind> kinds;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // ASSERT stops the test at the first name the configuration does not accept.
    ASSERT_TRUE(Objective::is_built_in_name(name));
    const Objective o = objective(name, parts);
    kinds.insert(o.kind());
    const auto loss = build_loss(o, targets(1));
    ASSERT_NE(loss, nullptr);
    EXPECT_EQ(loss->name(), o.name());
  }
  // The number of distinct kinds must equal the underlying value of ObjectiveKind::Custom. Custom
  // itself is not expected to come from a name.
  EXPECT_EQ(kinds.size(), static_cast<std::size_t>(ObjectiveKind::Custom));
}

// With three targets, these four objectives come back wrapped in MultiTarget. The wrapper keeps
// the inner loss's name and reports one output per target.
TEST(ObjectiveBuild, SeveralTargetsWrapOrRefuse) {
  for (const char* name : {"reg:squarederror", "reg:pseudohubererror", "reg:logistic", "binary:logistic"}) {
    const auto loss = build_loss(objective(name), targets(3));
    const auto* multi = dynamic_cast<const MultiTarget*>(loss.get());
    ASSERT_NE(multi, nullptr) << name;
    EXPECT_EQ(multi->name(), name);
    EXPECT_EQ(multi->n_outputs(), 3u);
  }
  ObjectiveParts parts;
  parts.num_class = 3;
  // These objectives refuse two targets. num_class is set so that multi:softprob gets far enough
  // to raise the target error.
  for (const char* name : {"binary:logitraw", "reg:squaredlogerror", "binary:hinge", "multi:softprob",
                           "survival:cox", "survival:aft"}) {
    EXPECT_EQ(error_text([&] { build_loss(objective(name, parts), targets(2)); }),
              "invalid labels: objective `" + std::string(name) + "` supports one target per row, got 2");
  }
}

// One output per tree has no split direction whatever is configured;
// multi-output growth takes the configured one (random when unset) and the
// run's seed. Several targets are refused.
TEST(ObjectiveBuild, DistributionalObjectivesGetTheirFamilyAndSplitDirection) {
  // dist:poisson models a single output, while the other families model two.
  const struct {
    const char* name;
    DistFamily family;
    std::size_t outputs;
  } cases[] = {{"dist:normal", DistFamily::Normal, 2},
               {"dist:lognormal", DistFamily::LogNormal, 2},
               {"dist:gamma", DistFamily::Gamma, 2},
               {"dist:poisson", DistFamily::Poisson, 1},
               {"dist:negbinomial", DistFamily::NegativeBinomial, 2}};
  // Cyclic direction and the Natural gradient are set together, to show which settings survive in
  // each growth mode.
  ObjectiveParts cyclic;
  cyclic.dist_split_direction = DistSplitDirection::Cyclic;
  cyclic.dist_gradient = DistGradient::Natural;
  // A context with split_seed set is what selects multi-output growth here; the seed 77 is
  // expected to reach the loss.
  LossContext multi = targets(1);
  multi.split_seed = 77;
  for (const auto& c : cases) {
    // Without a split seed, the configured Cyclic direction is dropped: the direction is
    // NO_SPLIT_DIRECTION and the seed is 0. The gradient kind is still kept.
    const auto one = build_loss(objective(c.name, cyclic), targets(1));
    const auto* dist = dynamic_cast<const DistLoss*>(one.get());
    ASSERT_NE(dist, nullptr) << c.name;
    EXPECT_EQ(dist->name(), c.name);
    EXPECT_EQ(dist->family(), c.family);
    EXPECT_EQ(dist->n_outputs(), c.outputs);
    EXPECT_EQ(dist->gradient_kind(), DistGradient::Natural);
    EXPECT_EQ(dist->split_direction(), NO_SPLIT_DIRECTION);
    EXPECT_EQ(dist->split_seed(), 0u);

    // When no direction is configured, multi-output growth falls back to Random.
    const auto unset = build_loss(objective(c.name), multi);
    EXPECT_EQ(dynamic_cast<const DistLoss&>(*unset).split_direction(),
              static_cast<std::uint8_t>(DistSplitDirection::Random));
    EXPECT_EQ(dynamic_cast<const DistLoss&>(*unset).split_seed(), 77u);
    // A configured direction is kept as given under multi-output growth.
    EXPECT_EQ(dynamic_cast<const DistLoss&>(*build_loss(objective(c.name, cyclic), multi)).split_direction(),
              static_cast<std::uint8_t>(DistSplitDirection::Cyclic));

    // Distributional losses refuse several targets rather than wrapping them.
    EXPECT_EQ(error_text([&] { build_loss(objective(c.name), targets(2)); }),
              "invalid labels: objective `" + std::string(c.name) + "` supports one target per row, got 2");
  }
}

// A custom loss whose gradient is easy to trace for the tests below.
CustomLoss::Parts custom_parts(std::size_t outputs) {
  CustomLoss::Parts p;
  p.name = "mine";
  p.n_outputs = outputs;
  // For each cell i, the gradient is predictions[i] minus labels[i % labels.size()], or minus 0
  // when there are no labels. The hessian is the first weight, or -1 when no weights are given.
  // For example, prediction 20 with labels {1,2,3}, i=1 and weight 5 gives {18, 5}.
  p.gradient = [](std::span<const float> predictions, std::span<const float> labels, Weights weights,
                  std::span<GradPair> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = GradPair{predictions[i] - (labels.empty() ? 0.0f : labels[i % labels.size()]),
                        weights ? (*weights)[0] : -1.0f};
    }
  };
  return p;
}

// build_loss returns the very same shared object for one target and for three. A custom loss is
// never wrapped in MultiTarget.
TEST(ObjectiveBuild, CustomObjectivesKeepTheirHandle) {
  const auto custom = std::make_shared<const CustomLoss>(custom_parts(3));
  const Objective o = Objective::custom(custom);
  for (std::size_t n : {1u, 3u}) EXPECT_EQ(build_loss(o, targets(n)).get(), custom.get());
}

// Only count:poisson gets a default max_delta_step (0.7), and only when the key is absent; an
// explicit 0 overrides it. split_seed is set only for multi_output_tree, taken from seed.
TEST(ObjectiveBuild, TheRunContextComesFromTheConfiguration) {
  const struct {
    const char* json;
    double max_delta_step;
    std::optional<std::uint64_t> split_seed;
  } cases[] = {
      {R"({"objective": "count:poisson"})", 0.7, std::nullopt},
      {R"({"objective": "reg:squarederror"})", 0.0, std::nullopt},
      {R"({"objective": "count:poisson", "max_delta_step": 0})", 0.0, std::nullopt},
      {R"({"objective": "reg:squarederror", "max_delta_step": 2.5})", 2.5, std::nullopt},
      {R"({"multi_strategy": "multi_output_tree", "seed": 42, "tree_method": "hist"})", 0.0, 42},
  };
  for (const auto& c : cases) {
    // The target count passed in is copied into the context unchanged.
    const LossContext context = loss_context(params_from(c.json), 4);
    EXPECT_EQ(context.max_delta_step, c.max_delta_step) << c.json;
    EXPECT_EQ(context.split_seed, c.split_seed) << c.json;
    EXPECT_EQ(context.n_targets, 4u);
  }
  // training_loss goes straight from the parameters to the loss, carrying scale_pos_weight 2.
  const auto loss = training_loss(params_from(R"({"objective": "binary:logistic", "scale_pos_weight": 2})"), 1);
  EXPECT_EQ(dynamic_cast<const LogisticLoss&>(*loss).scale_pos_weight(), 2.0f);
  EXPECT_EQ(dynamic_cast<const LogisticLoss&>(*loss).kind(), LogisticKind::BinaryLogistic);
}

// The labels are row-major with two columns, and each row's weight applies to both of its cells.
TEST(ObjectiveBuild, MultiTargetRunsTheInnerLossPerCell) {
  const MultiTarget loss(std::make_unique<SquaredError>(1.0f), 2);
  // Three rows of two targets, row weights [1, 2, 3].
  const std::vector<float> labels = {1, 10, 2, 20, 3, 30};
  const std::vector<float> weights = {1, 2, 3};
  const std::vector<float> predictions(6, 0.0f);
  std::vector<GradPair> out(6);
  // With zero predictions, each gradient is weight times (0 - label) and the hessian is the row
  // weight. For example, row 1 has label 20 and weight 2, giving {-40, 2}.
  loss.gradient_info(predictions, view(&labels, &weights, 3, 2), out);
  EXPECT_EQ(out, (std::vector<GradPair>{{-1, 1}, {-10, 1}, {-4, 2}, {-40, 2}, {-9, 3}, {-90, 3}}));

  // The flat gradient entry point, given the same row weights, must agree cell for cell with
  // gradient_info.
  std::vector<GradPair> again(6);
  loss.gradient(predictions, labels, Weights(weights), again);
  EXPECT_EQ(again, out);

  // A layout the per-cell weights cannot be formed from gives zero pairs.
  const std::vector<float> short_weights = {1, 2};
  // Two weights for three rows cannot be spread across the cells, so out is overwritten with
  // default pairs rather than left as it was.
  loss.gradient_info(predictions, view(&labels, &short_weights, 3, 2), out);
  EXPECT_EQ(out, std::vector<GradPair>(6));

  // The inner loss's intercept per column, with the row weights.
  EXPECT_EQ(loss.base_margins_info(view(&labels, nullptr, 3, 2)), (std::vector<float>{2.0f, 20.0f}));
  // Weighted means over a weight total of 6. The first column gives (1·1 + 2·2 + 3·3)/6 = 14/6.
  EXPECT_EQ(loss.base_margins_info(view(&labels, &weights, 3, 2)),
            (std::vector<float>{static_cast<float>(1.0 / 6 * 1 + 2.0 / 6 * 2 + 3.0 / 6 * 3),
                                static_cast<float>(10.0 / 6 * 1 + 20.0 / 6 * 2 + 30.0 / 6 * 3)}));
  // const_hess follows the inner squared error, but the wrapper exposes no pointwise loss.
  EXPECT_TRUE(loss.const_hess());
  EXPECT_FALSE(loss.pointwise_loss().has_value());
}

// The checks run in a fixed order: label column count, then weight count, then the inner loss's
// label domain. Only the first failure is reported.
TEST(ObjectiveBuild, MultiTargetChecksColumnsThenWeightsThenTheInnerLoss) {
  const MultiTarget loss(std::make_unique<LogisticLoss>(1.0f, LogisticKind::BinaryLogistic), 2);
  const std::vector<float> good = {0, 1, 1, 0}, bad = {0, 1, 2, 0};
  const std::vector<float> short_weights = {1};
  const struct {
    const char* what;
    data::MetaInfo info;
    std::string message;
  } cases[] = {
      {"no labels", view(nullptr, nullptr, 2, 2), "invalid labels: 1 label columns but the objective models 2"},
      {"one column", view(&good, nullptr, 4, 1), "invalid labels: 1 label columns but the objective models 2"},
      {"weights", view(&good, &short_weights, 2, 2), "invalid weights: 1 weights for 2 rows"},
      {"inner domain", view(&bad, nullptr, 2, 2), "invalid labels: outside the objective's valid domain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { loss.validate_info(c.info); }), c.message) << c.what;
  }
  EXPECT_NO_THROW(loss.validate_info(view(&good, nullptr, 2, 2)));

  // The transform is the inner sigmoid applied per cell: sigmoid(0) = 0.5.
  std::vector<float> margins = {0.0f, 0.0f};
  loss.pred_transform(margins);
  EXPECT_EQ(margins, (std::vector<float>{0.5f, 0.5f}));
  // The default metric comes from the inner logistic loss.
  EXPECT_EQ(loss.default_metric().name(), "logloss");
  // A base score of 1.0 is rejected by the inner loss's output domain.
  EXPECT_EQ(error_text([&] { loss.validate_base_score(1.0); }),
            "invalid parameter `base_score`: is outside the objective's valid output domain");
}

// Supplies a base value, a doubling transform and a split function that echoes the pairs, with the
// round number as the width.
TEST(ObjectiveBuild, CustomLossRunsItsFunctions) {
  CustomLoss::Parts parts = custom_parts(3);
  parts.base_value = 0.25f;
  parts.transform = [](std::span<float> v) {
    for (float& x : v) x *= 2.0f;
  };
  parts.split = [](std::size_t round, std::span<const GradPair> pairs) {
    return std::optional<SplitGradient>(SplitGradient{std::vector<GradPair>(pairs.begin(), pairs.end()), round});
  };
  const CustomLoss loss(parts);

  const std::vector<float> labels = {1, 2, 3}, weights = {5};
  std::vector<GradPair> out(3);
  // One row of three label columns with a single weight of 5. The gradients are 10-1, 20-2 and
  // 30-3, each with hessian 5.
  loss.gradient_info(std::vector<float>{10, 20, 30}, view(&labels, &weights, 1, 3), out);
  EXPECT_EQ(out, (std::vector<GradPair>{{9, 5}, {18, 5}, {27, 5}}));
  // With neither labels nor weights, the gradient equals the prediction and the hessian is -1.
  loss.gradient_info(std::vector<float>{10, 20, 30}, view(nullptr, nullptr, 1), out);
  EXPECT_EQ(out, (std::vector<GradPair>{{10, -1}, {20, -1}, {30, -1}}));

  // The base value is repeated once per output, even with zero rows.
  EXPECT_EQ(loss.base_margins_info(view(nullptr, nullptr, 0)), std::vector<float>(3, 0.25f));
  std::vector<float> v = {1, 2};
  // The final {2, 4} shows that the transform doubled the values and that probs_to_margins left
  // them as they were.
  loss.pred_transform(v);
  loss.probs_to_margins(v);
  EXPECT_EQ(v, (std::vector<float>{2, 4}));
  // The width returned is the round passed in, 7.
  const auto split = loss.split_gradient(7, out);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->width, 7u);

  // Three labels are accepted either as three rows of one column or as one row of three columns.
  for (std::size_t columns : {1u, 3u}) {
    EXPECT_NO_THROW(loss.validate_info(view(&labels, nullptr, 3 / columns, columns)));
  }
  // Any other column count is rejected, and the message names the loss and its output count.
  const std::vector<float> two_columns = {1, 2, 3, 4};
  EXPECT_EQ(error_text([&] { loss.validate_info(view(&two_columns, nullptr, 2, 2)); }),
            "invalid labels: a 2-column label matrix, but custom objective `mine` has 3 outputs "
            "(one label per row or per output expected)");

  // Without a split function or base value, there is no split gradient, the intercepts are zeros
  // and the default metric is rmse.
  const CustomLoss plain(custom_parts(2));
  EXPECT_FALSE(plain.split_gradient(0, out).has_value());
  EXPECT_EQ(plain.base_margins_info(view(nullptr, nullptr, 0)), std::vector<float>(2, 0.0f));
  EXPECT_EQ(plain.default_metric().name(), "rmse");
  EXPECT_FALSE(plain.const_hess());
  EXPECT_TRUE(plain.requires_labels());
}

}  // namespace
}  // namespace velmarind::objective

/*
 * Checks how a flat mapping of canonical keys becomes TrainingParams: an empty mapping gives every
 * default, bad or misplaced keys are refused with an exact message, and some keys are folded into
 * derived groups or states. `built_from` builds params from a JSON object, and `error_text`
 * returns the message that the given call fails with. Values that JSON cannot hold, such as
 * infinities and NaN, are set directly on an `xgboost::Flat` and converted with `into_params`.
 * Every check compares the whole message or the resulting field, so changing any wording or
 * default breaks a case here.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/xgboost/parse.h"
#include "test_config_support.h"

namespace velmarind::config {
namespace {

using velmarind::testing::built_from;
using velmarind::testing::error_text;

TEST(ConfigBuild, EmptyMappingGivesEveryDefault) {
  const TrainingParams p = built_from("{}");
  EXPECT_EQ(p.booster.type(), BoosterType::Gbtree);
  EXPECT_EQ(p.objective.name(), "reg:squarederror");
  // The positive-class weight sits in the regression loss group of the default objective and
  // starts at 1.
  EXPECT_EQ(p.objective.reg_loss().scale_pos_weight, 1.0);
  EXPECT_TRUE(p.eval_metric.empty());
  EXPECT_FALSE(p.nthread);
  EXPECT_EQ(p.seed, 0u);
  EXPECT_EQ(p.device, Device::cpu());
  // `base_score` is an optional that stays empty until a value is given; `null` also leaves it
  // empty.
  EXPECT_FALSE(p.base_score);
  EXPECT_EQ(p.eta, 0.3);
  EXPECT_EQ(p.max_depth, 6u);
  EXPECT_EQ(p.min_child_weight, 1.0);
  // `max_delta_step` has three states, Unset, unbounded and bound, so an absent key differs from
  // an explicit 0.
  EXPECT_EQ(p.max_delta_step.state(), MaxDeltaStep::State::Unset);
  EXPECT_EQ(p.lambda, 1.0);
  EXPECT_EQ(p.max_bin, 256u);
  EXPECT_EQ(p.num_parallel_tree, 1u);
  // All the optional groups are absent by default, and each one only appears when its switching
  // key is set.
  EXPECT_FALSE(p.process_type || p.extra_trees || p.linear_tree || p.use_quantized_grad || p.balanced_bagging ||
               p.bagging_by_query || p.langevin || p.model_shrink);
  // The defaults must pass validation with no other keys present.
  EXPECT_NO_THROW(p.validate());
}

// Pairs one input mapping with the full message it must be refused with.
struct RefusedCase {
  // Keys here are the canonical names, with no aliases to resolve.
  const char* flat;  // JSON object of canonical keys
  std::string message;
};

// Some inputs break more than one rule, and the message shows which check runs first. For example,
// pos 1.5 with neg 0 reports `pos_bagging_fraction`, and a decreasing mode with rate 0 reports the
// mode. Also, `reg:linear` is reported as `reg:squarederror`.
TEST(ConfigBuild, RefusesInStepOrder) {
  const std::vector<RefusedCase> cases = {
      {R"({"objective": "reg:foo"})", "unknown objective `reg:foo`"},
      {R"({"objective": "multi:softmax"})",
       "invalid parameter `num_class`: multiclass objectives require num_class >= 2"},
      {R"({"num_class": 3})",
       "invalid parameter `num_class`: applies only to `multi:softmax` and `multi:softprob`; "
       "nothing reads it with objective `reg:squarederror`"},
      {R"({"num_class": 0})",
       "invalid parameter `num_class`: applies only to `multi:softmax` and `multi:softprob`; "
       "nothing reads it with objective `reg:squarederror`"},
      {R"({"objective": "reg:linear", "huber_slope": 2, "eval_metric": ["rmse"]})",
       "invalid parameter `huber_slope`: applies only to `reg:pseudohubererror` and the `mphe` "
       "metric; nothing reads it with objective `reg:squarederror`"},
      {R"({"objective": "rank:xendcg", "lambdarank_num_pair_per_sample": 8})",
       "invalid parameter `lambdarank_num_pair_per_sample`: applies only to the `rank:*` "
       "objectives; nothing reads it with objective `rank:xendcg`"},
      {R"({"quantile_alpha": [0.5], "eval_metric": ["quantile@1"]})",
       "invalid parameter `quantile_alpha`: applies only to `reg:quantileerror` and the "
       "`quantile` metric; nothing reads it with objective `reg:squarederror`"},
      {R"({"objective": "binary:logistic", "tweedie_variance_power": 1.2, "num_class": 2})",
       "invalid parameter `num_class`: applies only to `multi:softmax` and `multi:softprob`; "
       "nothing reads it with objective `binary:logistic`"},
      {R"({"eval_metric": ["rmse", "nll"]})",
       "invalid parameter `eval_metric`: `nll` scores predicted distributions and needs a "
       "`dist:*` objective"},
      {R"({"rate_drop": 0})", "invalid parameter `rate_drop`: applies only with `booster=dart`"},
      {R"({"boulevard_truncation": 0})",
       "invalid parameter `boulevard_truncation`: applies only with `booster=boulevard`"},
      {R"({"booster": "ebm", "ebm_early_stopping_tolerance": 0.1})",
       "invalid parameter `ebm_early_stopping_tolerance`: applies only with "
       "`ebm_early_stopping_rounds > 0`"},
      {R"({"booster": "ebm", "ebm_early_stopping_rounds": 0, "ebm_early_stopping_tolerance": 1})",
       "invalid parameter `ebm_early_stopping_tolerance`: applies only with "
       "`ebm_early_stopping_rounds > 0`"},
      {R"({"refresh_leaf": true, "process_type": "default"})",
       "invalid parameter `refresh_leaf`: applies only with `process_type=update`"},
      {R"({"extra_seed": 1, "extra_trees": false})",
       "invalid parameter `extra_seed`: applies only with `extra_trees=true`"},
      {R"({"linear_lambda": 1})", "invalid parameter `linear_lambda`: applies only with `linear_tree=true`"},
      {R"({"stochastic_rounding": true})",
       "invalid parameter `stochastic_rounding`: applies only with `use_quantized_grad=true`"},
      {R"({"diffusion_temperature": 5})",
       "invalid parameter `diffusion_temperature`: applies only with `langevin=true`"},
      {R"({"model_shrink_mode": "decreasing", "model_shrink_rate": 0})",
       "invalid parameter `model_shrink_mode`: applies only with a `model_shrink_rate` other "
       "than 0"},
      {R"({"booster": "dart", "rate_drop": 1.5})", "invalid parameter `rate_drop`: must be in [0, 1], got 1.5"},
      {R"({"booster": "dart", "skip_drop": -0.5})", "invalid parameter `skip_drop`: must be in [0, 1], got -0.5"},
      {R"({"booster": "boulevard", "boulevard_dropout": 1})",
       "invalid parameter `boulevard_dropout`: must be in [0, 1), got 1"},
      {R"({"booster": "boulevard", "boulevard_truncation": -1})",
       "invalid parameter `boulevard_truncation`: must be finite and > 0 (leave it unset for "
       "none), got -1"},
      {R"({"booster": "ebm", "ebm_outer_bags": 0})",
       "invalid parameter `ebm_outer_bags`: must be in [1, 1024], got 0"},
      {R"({"booster": "ebm", "ebm_outer_bags": 1025})",
       "invalid parameter `ebm_outer_bags`: must be in [1, 1024], got 1025"},
      {R"({"booster": "ebm", "ebm_bag_fraction": 0})",
       "invalid parameter `ebm_bag_fraction`: must be in (0, 1], got 0"},
      {R"({"booster": "ebm", "ebm_early_stopping_rounds": 5, "ebm_boulevard": true, "ebm_bag_fraction": 0.5})",
       "invalid parameter `ebm_early_stopping_rounds`: a Boulevard EBM averages every round, so "
       "it cannot stop at a best round"},
      {R"({"booster": "ebm", "ebm_early_stopping_rounds": 5})",
       "invalid parameter `ebm_early_stopping_rounds`: each bag stops on the rows it does not "
       "train on; set `ebm_bag_fraction < 1`"},
      {R"({"booster": "ebm", "ebm_boulevard": true, "ebm_outer_bags": 2})",
       "invalid parameter `ebm_outer_bags`: a bagged Boulevard EBM has no kernel ridge limit its "
       "inference covers; use one bag of every row"},
      {R"({"linear_tree": true, "linear_lambda": -1})", "invalid parameter `linear_lambda`: must be >= 0, got -1"},
      {R"({"use_quantized_grad": true, "num_grad_quant_bins": 1})",
       "invalid parameter `num_grad_quant_bins`: must be in [2, 127], got 1"},
      {R"({"use_quantized_grad": true, "num_grad_quant_bins": 128})",
       "invalid parameter `num_grad_quant_bins`: must be in [2, 127], got 128"},
      {R"({"neg_bagging_fraction": 0})", "invalid parameter `neg_bagging_fraction`: must be in (0, 1], got 0"},
      {R"({"pos_bagging_fraction": 1.5, "neg_bagging_fraction": 0})",
       "invalid parameter `pos_bagging_fraction`: must be in (0, 1], got 1.5"},
      {R"({"bagging_by_query": true})",
       "invalid parameter `bagging_by_query`: needs `subsample` < 1, the fraction of queries "
       "kept each round, got 1"},
      {R"({"bagging_by_query": true, "subsample": 0})",
       "invalid parameter `bagging_by_query`: the fraction of queries kept must be in (0, 1), "
       "got 0"},
      {R"({"posterior_sampling": true, "langevin": false})",
       "invalid parameter `langevin`: `posterior_sampling` requires Langevin boosting; leave "
       "`langevin` unset or true"},
      {R"({"posterior_sampling": true, "model_shrink_rate": 0})",
       "invalid parameter `model_shrink_rate`: is derived by `posterior_sampling` (constant, 1 / "
       "(2 * rows)); leave it unset"},
      {R"({"langevin": true, "diffusion_temperature": 0})",
       "invalid parameter `diffusion_temperature`: must be > 0, got 0"},
      {R"({"model_shrink_rate": -1})",
       "invalid parameter `model_shrink_rate`: must be > 0 (leave model shrinkage unset for "
       "none), got -1"},
      {R"({"model_shrink_rate": 1, "model_shrink_mode": "decreasing"})",
       "invalid parameter `model_shrink_rate`: must be in (0, 1) in the decreasing mode, got 1"},
  };
  for (const RefusedCase& c : cases) {
    // The input is printed with a failure, so a failing case can be told apart from the others.
    EXPECT_EQ(error_text([&] { built_from(c.flat); }), c.message) << c.flat;
  }
}

// JSON has no literal for infinity or NaN, so these fields are set on the flat struct by hand.
TEST(ConfigBuild, RefusesNonFiniteValuesThatNoDocumentCanHold) {
  xgboost::Flat ebm;
  ebm.booster = xgboost::FlatBooster::Ebm;
  // Early-stopping rounds must be above 0, or the tolerance would be refused as out of place
  // before its value is checked.
  ebm.ebm_early_stopping_rounds = 5;
  ebm.ebm_early_stopping_tolerance = -INFINITY;
  // `into_params` consumes the flat struct, hence the move.
  EXPECT_EQ(error_text([&] { std::move(ebm).into_params(); }),
            "invalid parameter `ebm_early_stopping_tolerance`: must be finite, got -inf");
  xgboost::Flat linear;
  linear.linear_tree = true;
  // Infinity satisfies `>= 0`, yet it is still refused, and it is reported with the range message,
  // "got inf".
  linear.linear_lambda = INFINITY;
  EXPECT_EQ(error_text([&] { std::move(linear).into_params(); }),
            "invalid parameter `linear_lambda`: must be >= 0, got inf");
  xgboost::Flat query;
  query.bagging_by_query = true;
  // NaN fails the open range (0, 1) and prints as "NaN".
  query.subsample = NAN;
  EXPECT_EQ(error_text([&] { std::move(query).into_params(); }),
            "invalid parameter `bagging_by_query`: the fraction of queries kept must be in (0, 1), "
            "got NaN");
}

// A key that the default objective ignores is accepted when a listed metric reads it. Compare the
// refused case where `huber_slope` came with only `rmse`.
TEST(ConfigBuild, MetricsReadingAKeyLetItThrough) {
  const TrainingParams mphe = built_from(R"({"huber_slope": 2, "eval_metric": ["mphe"]})");
  EXPECT_EQ(mphe.eval_metric.at(0).huber().huber_slope, 2.0);
  const TrainingParams quantile = built_from(R"({"quantile_alpha": [0.5], "eval_metric": ["quantile"]})");
  EXPECT_EQ(quantile.eval_metric.at(0).quantiles().quantile_alpha, std::vector<double>{0.5});
  // The AFT settings travel with the `aft-nloglik` metric, while `rmse` next to it is kept as the
  // second metric.
  const TrainingParams aft = built_from(
      R"({"aft_loss_distribution": "logistic", "aft_loss_distribution_scale": 2,
          "eval_metric": ["aft-nloglik", "rmse"]})");
  EXPECT_EQ(aft.eval_metric.size(), 2u);
  EXPECT_EQ(aft.eval_metric.at(0).aft().aft_loss_distribution, objective::AftDistribution::Logistic);
  // `crps` takes its distribution family from the `dist:gamma` objective.
  const TrainingParams dist = built_from(R"({"objective": "dist:gamma", "eval_metric": ["crps"]})");
  EXPECT_EQ(dist.eval_metric.at(0).family(), objective::DistFamily::Gamma);
}

TEST(ConfigBuild, DerivedSettings) {
  // With query bagging, the `subsample` value of 0.5 becomes the fraction of queries kept. Row
  // subsampling then drops back to 1.0.
  const TrainingParams query = built_from(R"({"bagging_by_query": true, "subsample": 0.5})");
  EXPECT_EQ(query.bagging_by_query, 0.5);
  EXPECT_EQ(query.subsample, 1.0);

  // A positive fraction of 1.0 alone keeps balanced bagging off. A negative fraction of 0.25 turns
  // it on, and the positive side defaults to 1.0.
  EXPECT_FALSE(built_from(R"({"pos_bagging_fraction": 1.0})").balanced_bagging);
  const TrainingParams bagged = built_from(R"({"neg_bagging_fraction": 0.25})");
  ASSERT_TRUE(bagged.balanced_bagging);
  EXPECT_EQ(bagged.balanced_bagging->pos_bagging_fraction, 1.0);
  EXPECT_EQ(bagged.balanced_bagging->neg_bagging_fraction, 0.25);

  // Langevin alone brings constant model shrinkage at rate 0.001.
  const TrainingParams langevin = built_from(R"({"langevin": true})");
  ASSERT_TRUE(langevin.model_shrink);
  EXPECT_EQ(langevin.model_shrink->model_shrink_rate, 0.001);
  EXPECT_EQ(langevin.model_shrink->model_shrink_mode, ModelShrinkMode::Constant);
  // Under posterior sampling no shrink group is stored, since its rate is derived from the row
  // count. An explicit rate of 0 also means no shrinkage.
  EXPECT_FALSE(built_from(R"({"langevin": true, "posterior_sampling": true})").model_shrink);
  EXPECT_FALSE(built_from(R"({"langevin": true, "model_shrink_rate": 0})").model_shrink);
  // Posterior sampling alone is kept in its own field, and the `langevin` field stays empty.
  const TrainingParams posterior = built_from(R"({"posterior_sampling": true})");
  EXPECT_FALSE(posterior.langevin);
  EXPECT_TRUE(posterior.posterior_sampling);

  EXPECT_EQ(built_from(R"({"process_type": "update"})").process_type, true);
  EXPECT_EQ(built_from(R"({"extra_trees": true})").extra_trees, 6u);
  // Negative zero passes the `>= 0` check, because -0.0 compares equal to 0.
  EXPECT_EQ(built_from(R"({"linear_tree": true, "linear_lambda": -0.0})").linear_tree, 0.0);
  const TrainingParams quantized = built_from(R"({"use_quantized_grad": true, "num_grad_quant_bins": 127})");
  // The whole quantized group is compared, including the two flags that were not given.
  EXPECT_EQ(quantized.use_quantized_grad, (QuantizedGradGroup{127, true, false}));

  // An explicit 0 means unbounded, `null` means unset, and a positive value becomes a bound.
  EXPECT_EQ(built_from(R"({"max_delta_step": 0})").max_delta_step, MaxDeltaStep::unbounded());
  EXPECT_EQ(built_from(R"({"max_delta_step": null})").max_delta_step, MaxDeltaStep::unset());
  EXPECT_EQ(built_from(R"({"max_delta_step": 0.5})").max_delta_step, MaxDeltaStep::bound(0.5));
  // `nthread` 0 leaves the thread count unset rather than storing 0.
  EXPECT_FALSE(built_from(R"({"nthread": 0})").nthread);
  EXPECT_EQ(built_from(R"({"nthread": 4})").nthread, 4u);
  EXPECT_FALSE(built_from(R"({"base_score": null})").base_score);

  // A truncation of 0 under Boulevard means no truncation, while -1 is refused.
  const TrainingParams boulevard = built_from(R"({"booster": "boulevard", "boulevard_truncation": 0})");
  ASSERT_NE(boulevard.booster.boulevard_group(), nullptr);
  EXPECT_FALSE(boulevard.booster.boulevard_group()->boulevard_truncation);

  // A bag fraction below 1 is needed for early stopping, because each bag stops on the rows it
  // leaves out. The tolerance, not given here, comes out as 1e-5.
  const TrainingParams ebm =
      built_from(R"({"booster": "ebm", "ebm_early_stopping_rounds": 5, "ebm_bag_fraction": 0.9})");
  ASSERT_NE(ebm.booster.ebm_group(), nullptr);
  EXPECT_EQ(ebm.booster.ebm_group()->ebm_early_stopping, (EbmEarlyStopping{5, 1e-5}));
  // A Boulevard EBM with the default single bag is accepted, unlike the two-bag case that is
  // refused above.
  EXPECT_NO_THROW(built_from(R"({"booster": "ebm", "ebm_boulevard": true})"));
}

}  // namespace
}  // namespace velmarind::config

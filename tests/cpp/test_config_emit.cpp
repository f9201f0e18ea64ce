/*
 * Checks that TrainingParams::to_xgboost turns a configuration into a flat JSON object, and that
 * this flat form is correct. The tests cover the default output, the keys that each setting adds
 * or leaves out, round trips through xgboost::params_from_flat_map, ascending key order, coverage
 * of xgboost::KEYS, and the configurations the form refuses. Most tests go from flat JSON text
 * through params_from and to_xgboost, then compare the compact text that json::write produces. One
 * test reads the emitted object back as a configuration and checks that nothing changed.
 */
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/params.h"
#include "config/xgboost/schema.h"
#include "json/writer.h"
#include "objective/loss.h"
#include "test_config_support.h"

namespace velmarind::config {
namespace {

using velmarind::testing::error_text;
using velmarind::testing::params_from;

// Chains the three stages into one string. The tests match fragments with no spaces, such as
// "key":value, so they depend on json::write emitting compact text.
std::string flat_text(const std::string& flat) { return json::write(params_from(flat).to_xgboost()); }

// Keys come out in ascending byte order, not in the order of the reader's key list. Optional keys
// such as base_score, max_delta_step and the booster-specific keys are absent when nothing sets
// them.
TEST(ConfigEmit, DefaultConfigurationInKeyOrder) {
  EXPECT_EQ(flat_text("{}"),
            R"({"alpha":0.0,"booster":"gbtree","colsample_bylevel":1.0,"colsample_bynode":1.0,)"
            R"("colsample_bytree":1.0,"device":"cpu","eta":0.3,"eval_metric":[],"extra_trees":false,)"
            R"("gamma":0.0,"grow_policy":"depthwise","interaction_constraints":[],"lambda":1.0,)"
            R"("linear_tree":false,"max_bin":256,"max_depth":6,"max_leaves":0,)"
            R"("min_child_weight":1.0,"monotone_constraints":[],"multi_strategy":"one_output_per_tree",)"
            R"("nthread":0,"num_parallel_tree":1,"objective":"reg:squarederror",)"
            R"("path_smooth":0.0,"posterior_sampling":false,"process_type":"default",)"
            R"("sampling_method":"uniform","scale_pos_weight":1.0,"seed":0,"subsample":1.0,)"
            R"("toad_penalty_feature":0.0,"toad_penalty_threshold":0.0,"tree_method":"auto",)"
            R"("use_quantized_grad":false})");
}

// One flat input, the fragments its output must contain, and the keys its output must not contain.
struct ContainsCase {
  std::string flat;
  std::vector<std::string> present;  // compact JSON "key":value fragments
  std::vector<std::string> absent;   // keys that must not be written
};

// The cases pin down several behaviours. Aliases are rewritten: reg:linear comes out as
// reg:squarederror. Integer inputs are written as floats, so 2 becomes 2.0. A scalar
// quantile_alpha becomes a one-element list. Some keys depend on other settings:
// ebm_early_stopping_tolerance appears only when ebm_early_stopping_rounds is above 0, and
// model_shrink_mode disappears when model_shrink_rate is 0 or posterior_sampling is on.
TEST(ConfigEmit, WritesTheKeysOfEachSetting) {
  const std::vector<ContainsCase> cases = {
      {R"({"objective": "reg:linear", "scale_pos_weight": 2})",
       {R"("objective":"reg:squarederror")", R"("scale_pos_weight":2.0)"},
       {}},
      {R"({"objective": "rank:ndcg", "eval_metric": "ndcg@5"})",
       {R"("lambdarank_num_pair_per_sample":32)", R"("eval_metric":["ndcg@5"])"},
       {}},
      {R"({"objective": "rank:xendcg"})", {}, {"lambdarank_num_pair_per_sample"}},
      {R"({"objective": "survival:aft"})",
       {R"("aft_loss_distribution":"normal")", R"("aft_loss_distribution_scale":1.0)"},
       {}},
      {R"({"objective": "dist:gamma"})",
       {R"("dist_gradient":"fisher")"},
       {"dist_split_direction", "scale_pos_weight"}},
      {R"({"objective": "reg:pseudohubererror", "huber_slope": 2, "eval_metric": ["mphe"]})",
       {R"("huber_slope":2.0)"},
       {}},
      {R"({"quantile_alpha": 0.5, "eval_metric": "quantile"})", {R"("quantile_alpha":[0.5])"}, {}},
      {R"({"objective": "dist:normal", "eval_metric": ["nll", "crps"]})", {R"("eval_metric":["nll","crps"])"}, {}},
      {R"({"eval_metric": "tweedie-nloglik@1.23456789"})", {R"("eval_metric":["tweedie-nloglik@1.23456789"])"}, {}},
      {R"({"max_delta_step": 0})", {R"("max_delta_step":0.0)"}, {}},
      {R"({"base_score": 0.5, "nthread": 3, "seed": 9})",
       {R"("base_score":0.5)", R"("nthread":3)", R"("seed":9)"},
       {}},
      {R"({"booster": "dart", "rate_drop": 0.1})",
       {R"("booster":"dart")", R"("rate_drop":0.1)", R"("skip_drop":0.0)", R"("one_drop":false)"},
       {}},
      {R"({"booster": "boulevard"})", {R"("boulevard_dropout":0.0)", R"("boulevard_truncation":0.0)"}, {}},
      {R"({"booster": "ebm"})",
       {R"("ebm_interactions":0)", R"("ebm_outer_bags":1)", R"("ebm_bag_fraction":1.0)", R"("ebm_boulevard":false)",
        R"("ebm_early_stopping_rounds":0)"},
       {"ebm_early_stopping_tolerance"}},
      {R"({"booster": "ebm", "ebm_early_stopping_rounds": 3, "ebm_bag_fraction": 0.5})",
       {R"("ebm_early_stopping_rounds":3)", R"("ebm_early_stopping_tolerance":0.00001)"},
       {}},
      {R"({"objective": "rank:map", "bagging_by_query": true, "subsample": 0.25})",
       {R"("bagging_by_query":true)", R"("subsample":0.25)"},
       {}},
      {R"j({"monotone_constraints": "(1,-1,0)", "interaction_constraints": "[[0, 2]]"})j",
       {R"("monotone_constraints":[1,-1,0])", R"("interaction_constraints":[[0,2]])"},
       {}},
      {R"({"objective": "binary:logistic", "neg_bagging_fraction": 0.5})",
       {R"("pos_bagging_fraction":1.0)", R"("neg_bagging_fraction":0.5)"},
       {}},
      {R"({"process_type": "update", "refresh_leaf": false})",
       {R"("process_type":"update")", R"("refresh_leaf":false)"},
       {}},
      {R"({"extra_trees": true, "linear_tree": true, "use_quantized_grad": true})",
       {R"("extra_seed":6)", R"("linear_lambda":0.0)", R"("num_grad_quant_bins":4)",
        R"("stochastic_rounding":true)", R"("quant_train_renew_leaf":false)"},
       {}},
      {R"({"langevin": true})",
       {R"("langevin":true)", R"("model_shrink_rate":0.001)", R"("model_shrink_mode":"constant")"},
       {"diffusion_temperature"}},
      {R"({"langevin": true, "model_shrink_rate": 0, "diffusion_temperature": 5})",
       {R"("model_shrink_rate":0.0)", R"("diffusion_temperature":5.0)"},
       {"model_shrink_mode"}},
      {R"({"langevin": true, "posterior_sampling": true})",
       {R"("posterior_sampling":true)"},
       {"model_shrink_rate", "model_shrink_mode"}},
  };
  for (const ContainsCase& c : cases) {
    const std::string text = flat_text(c.flat);
    for (const std::string& fragment : c.present) {
      EXPECT_NE(text.find(fragment), std::string::npos) << c.flat << " lacks " << fragment;
    }
    for (const std::string& key : c.absent) {
      // The key is searched together with its quotes, so a match is a whole JSON string and not
      // part of a longer key or value.
      EXPECT_EQ(text.find("\"" + key + "\""), std::string::npos) << c.flat << " has " << key;
    }
  }
}

// The written object must read back into a configuration that refuse_changes_from accepts against
// the original. Emitting it again must then give byte-identical text, so no setting is lost or
// reshaped on the way through.
TEST(ConfigEmit, WrittenFormReadsBackToTheSameConfiguration) {
  const char* flats[] = {
      "{}",
      R"({"objective": "multi:softprob", "num_class": 4, "eval_metric": ["mlogloss", "merror"]})",
      R"({"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.9], "max_delta_step": 0})",
      R"({"objective": "survival:aft", "aft_loss_distribution": "extreme",
          "eval_metric": ["aft-nloglik"]})",
      R"({"booster": "ebm", "ebm_early_stopping_rounds": 3, "ebm_bag_fraction": 0.5})",
      R"({"booster": "boulevard", "boulevard_truncation": 2.5, "eta": 0.5})",
      R"({"langevin": true, "diffusion_temperature": 100, "seed": 5})",
      R"({"objective": "rank:pairwise", "bagging_by_query": true, "subsample": 0.5})",
      R"({"objective": "dist:lognormal", "dist_split_direction": "cyclic",
          "multi_strategy": "multi_output_tree", "dist_gradient": "natural"})",
      R"({"objective": "binary:logistic", "pos_bagging_fraction": 0.3, "extra_trees": true,
          "extra_seed": 11, "process_type": "update", "refresh_leaf": false})",
  };
  for (const char* flat : flats) {
    const TrainingParams p = params_from(flat);
    const json::Value written = p.to_xgboost();
    const TrainingParams back = xgboost::params_from_flat_map(written);
    // If refuse_changes_from throws, the configuration read back from the flat form differs from
    // p.
    EXPECT_NO_THROW(back.refuse_changes_from(p, "k", "round trip")) << flat;
    EXPECT_EQ(json::write(back.to_xgboost()), json::write(written)) << flat;
  }
}

// Across all these inputs, the union of emitted keys must equal xgboost::KEYS exactly. A key added
// to KEYS therefore needs an input here that emits it.
TEST(ConfigEmit, EveryKeyIsWrittenByASettingInAscendingOrder) {
  const char* flats[] = {
      "{}",
      R"({"objective": "multi:softprob", "num_class": 3, "base_score": 0.5,
          "max_delta_step": 0})",
      R"({"objective": "reg:tweedie"})",
      R"({"objective": "reg:pseudohubererror"})",
      R"({"objective": "rank:ndcg", "bagging_by_query": true, "subsample": 0.5})",
      R"({"objective": "reg:quantileerror", "quantile_alpha": 0.5})",
      R"({"objective": "reg:expectileerror", "expectile_alpha": 0.5})",
      R"({"objective": "survival:aft"})",
      R"({"objective": "dist:lognormal", "dist_split_direction": "cyclic",
          "multi_strategy": "multi_output_tree"})",
      R"({"objective": "binary:logistic", "neg_bagging_fraction": 0.5})",
      R"({"booster": "dart"})",
      R"({"booster": "boulevard"})",
      R"({"booster": "ebm", "ebm_early_stopping_rounds": 3, "ebm_bag_fraction": 0.5})",
      R"({"process_type": "update"})",
      R"({"extra_trees": true, "linear_tree": true, "use_quantized_grad": true})",
      R"({"langevin": true, "diffusion_temperature": 5})",
  };
  std::set<std::string> written;
  for (const char* flat : flats) {
    const json::Value out = params_from(flat).to_xgboost();
    const json::Object& members = out.as_object();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) {
        // A strict less-than between neighbours enforces both ascending order and the absence of
        // repeated keys within one object.
        EXPECT_LT(members[i - 1].first, members[i].first) << flat;
      }
      written.insert(members[i].first);
    }
  }
  const std::set<std::string> keys(xgboost::KEYS.begin(), xgboost::KEYS.end());
  // If this fails, either a key in KEYS is emitted by none of the listed inputs, or some input
  // emits a key that KEYS lacks.
  EXPECT_EQ(written, keys);
}

// A custom loss with a fixed name, so the refusal message below can quote `mine`.
class NamedLoss : public objective::Loss {
 public:
  std::string name() const override { return "mine"; }
};

TEST(ConfigEmit, RefusesWhatHasNoFlatForm) {
  TrainingParams custom;
  custom.objective = objective::Objective::custom(std::make_shared<NamedLoss>());
  // eta is invalid as well, yet the expected message names only the objective. The custom-loss
  // refusal is therefore reported ahead of the eta check.
  custom.eta = -1.0;
  EXPECT_EQ(error_text([&] { custom.to_xgboost(); }),
            "invalid parameter `objective`: the custom loss `mine` has no XGBoost flat form");

  TrainingParams invalid;
  // One below the stated minimum of 2.
  invalid.max_bin = 1;
  EXPECT_EQ(error_text([&] { invalid.to_xgboost(); }), "invalid parameter `max_bin`: must be >= 2, got 1");

  TrainingParams huber = params_from(R"({"objective": "reg:pseudohubererror", "huber_slope": 2})");
  // The metric carries its own slope, 3.0, while the configuration says 2.0. The flat form has a
  // single huber_slope key, so the two cannot both be written.
  huber.eval_metric = {metric::EvalMetric::mphe(objective::PseudoHuber::make(3.0))};
  EXPECT_EQ(error_text([&] { huber.to_xgboost(); }),
            "invalid parameter `eval_metric`: `mphe` reads `huber_slope` = 3.0 in XGBoost's flat "
            "form, which the configuration sets to 2.0");

  TrainingParams quantiles = params_from("{}");
  quantiles.eval_metric = {metric::EvalMetric::quantile(objective::Quantiles::make({0.5})),
                           metric::EvalMetric::quantile(objective::Quantiles::make({0.1, 0.5}))};
  EXPECT_EQ(error_text([&] { quantiles.to_xgboost(); }),
            "invalid parameter `eval_metric`: `quantile` reads `quantile_alpha` = [0.1,0.5] in "
            "XGBoost's flat form, which the configuration sets to [0.5]");

  TrainingParams family = params_from(R"({"objective": "dist:normal"})");
  // The metric names the gamma family while the objective is dist:normal. The flat form has no
  // separate family key, so this pairing is refused.
  family.eval_metric = {metric::EvalMetric::distributional(metric::MetricKind::Nll, objective::DistFamily::Gamma)};
  EXPECT_EQ(error_text([&] { family.to_xgboost(); }),
            "invalid parameter `eval_metric`: `nll` of the `dist:gamma` family has no flat form "
            "with objective `dist:normal` (XGBoost's form takes the family from the `dist:*` "
            "objective)");
}

}  // namespace
}  // namespace velmarind::config

/*
 * Tests TrainingParams validation, the change-refusal helper, the shared single-value checks and
 * device parsing. Most cases build parameters from a flat JSON object through params_from, which
 * parses, maps keys and validates; each then compares the whole error display text. Because
 * validation stops at the first failing rule, a case that holds several faults pins which rule
 * runs first. Other tests fill TrainingParams by hand and call validate or refuse_changes_from.
 * Device::parse is checked on both accepted and refused spellings.
 */
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/check.h"
#include "config/params.h"
#include "objective/loss.h"
#include "test_config_support.h"

namespace velmarind::config {
namespace {

using velmarind::testing::error_text;
using velmarind::testing::params_from;

// One refusal: a flat JSON object and the complete display text of the error that validation
// raises for it.
struct RefusedCase {
  std::string flat;  // JSON object of flat keys
  std::string message;
};

// A case that sets two faulty values pins their order: with eta 1e-300 and gamma -1, only eta is
// reported. Values are also checked after narrowing to f32. 1e-300 and 1e-46 are positive doubles
// that become 0 in f32, and 3.5e38 exceeds the largest f32; each is printed in full decimal, which
// the repeated zeros build. Some faults are reported under a related key, such as
// toad_penalty_threshold under `toad_penalty_feature` and posterior_sampling under `langevin`.
TEST(ConfigValidate, RefusesTheFirstFaultInRuleOrder) {
  // The shared tail of the Boulevard refusals for options that make leaves nonlinear in the
  // labels. Each such message contains it, sometimes followed by the value the option must take.
  const std::string nonlinear =
      "makes leaf values nonlinear in the labels, which Boulevard inference cannot represent";
  // Ends in a comma and a space so it can follow an opening brace and precede the remaining keys,
  // giving one complete JSON object per Boulevard case.
  const std::string boulevard = R"("booster": "boulevard", )";
  // Worked numbers for the arithmetic rules. For eta 1e-30 and temperature 1e-100, the Langevin
  // scale sqrt(2 / (eta * temperature)) is sqrt(2e130), about 1.4e65, above the f32 range. For
  // 0.01 and 1e300 it is about 1.4e-149, which underflows f32. For 1e10 and 1e300 the product
  // overflows the double, giving a scale of 0. The shrink coefficient 1 - 4 * 0.25 is 0, so rate 4
  // is refused. A Boulevard forest that leaves eta unset reports the default 0.3.
  const std::vector<RefusedCase> cases = {
      // single values
      {R"({"eta": 0})", "invalid parameter `eta`: must be > 0, got 0"},
      {R"({"eta": 1e-300, "gamma": -1})",
       "invalid parameter `eta`: must stay positive and finite in f32, got 0." + std::string(299, '0') + "1"},
      {R"({"gamma": -1e-300})", "invalid parameter `gamma`: must be >= 0, got -0." + std::string(299, '0') + "1"},
      {R"({"min_child_weight": 3.5e38})",
       "invalid parameter `min_child_weight`: must stay finite in f32, got 35" + std::string(37, '0')},
      {R"({"max_delta_step": -1})",
       "invalid parameter `max_delta_step`: a bound must be > 0 (no bound is "
       "`MaxDeltaStep::Unbounded`), got -1"},
      {R"({"max_delta_step": 1e-46})",
       "invalid parameter `max_delta_step`: must stay positive and finite in f32, got 0." + std::string(45, '0') +
           "1"},
      {R"({"lambda": -2})", "invalid parameter `lambda`: must be >= 0, got -2"},
      {R"({"alpha": -2})", "invalid parameter `alpha`: must be >= 0, got -2"},
      {R"({"subsample": 1.5})", "invalid parameter `subsample`: must be in [0, 1], got 1.5"},
      {R"({"subsample": 0})", "invalid parameter `subsample`: must be > 0"},
      {R"({"colsample_bynode": -0.5})", "invalid parameter `colsample_bynode`: must be in [0, 1], got -0.5"},
      {R"({"toad_penalty_threshold": -1})", "invalid parameter `toad_penalty_threshold`: must be >= 0, got -1"},
      // reuse penalties
      {R"({"booster": "gblinear", "toad_penalty_threshold": 0.5})",
       "invalid parameter `toad_penalty_feature`: reuse penalties need a tree booster (`gbtree` "
       "or `dart`)"},
      {R"({"toad_penalty_feature": 0.5, "extra_trees": true})",
       "invalid parameter `toad_penalty_feature`: reuse penalties are not supported with "
       "`extra_trees`, `path_smooth`, or `grow_policy=symmetric`"},
      // device
      {R"({"device": "cuda:1"})",
       "invalid parameter `device`: `cuda:1` is unavailable: this library has no CUDA backend (its devices are "
       "`cpu`, `wgpu` and `metal`)"},
      {R"({"device": "gpu"})",
       "invalid parameter `device`: `cuda` is unavailable: this library has no CUDA backend (its devices are "
       "`cpu`, `wgpu` and `metal`)"},
      {R"({"device": "metal", "tree_method": "approx"})",
       "invalid parameter `device`: `metal` requires `tree_method = hist` (or `auto`)"},
      {R"({"device": "wgpu", "use_quantized_grad": true})",
       "invalid parameter `device`: `wgpu` does not support `use_quantized_grad`"},
      {R"({"device": "wgpu", "booster": "gblinear"})",
       "invalid parameter `device`: `wgpu` needs a tree booster (`gbtree` or `dart`)"},
      {R"({"device": "metal", "process_type": "update"})",
       "invalid parameter `device`: `metal` does not support `process_type = update` (refresh "
       "grows no trees)"},
      // objective
      {R"({"objective": "dist:normal", "dist_split_direction": "all"})",
       "invalid parameter `dist_split_direction`: chooses the structure of shared trees and needs "
       "`multi_strategy=multi_output_tree`"},
      {R"({"num_parallel_tree": 0})", "invalid parameter `num_parallel_tree`: must be in [1, 65536], got 0"},
      {R"({"num_parallel_tree": 65537})",
       "invalid parameter `num_parallel_tree`: must be in [1, 65536], got 65537"},
      // gblinear
      {R"({"booster": "gblinear", "num_parallel_tree": 2})",
       "invalid parameter `num_parallel_tree`: gblinear grows no trees, so it cannot grow "
       "forests; must be 1"},
      {R"({"booster": "gblinear", "subsample": 0.5})",
       "invalid parameter `subsample`: gblinear updates from every row and does not subsample; "
       "must be 1"},
      {R"({"booster": "gblinear", "sampling_method": "gradient_based"})",
       "invalid parameter `sampling_method`: gblinear does not sample rows; `gradient_based` "
       "needs a tree booster"},
      {R"({"booster": "gblinear", "colsample_bylevel": 0.5, "colsample_bynode": 0.5})",
       "invalid parameter `colsample_bylevel`: gblinear updates every feature and does not "
       "sample columns; must be 1"},
      {R"j({"booster": "gblinear", "monotone_constraints": "(0,1)"})j",
       "invalid parameter `monotone_constraints`: gblinear does not apply monotone constraints"},
      {R"({"booster": "gblinear", "interaction_constraints": [[]]})",
       "invalid parameter `interaction_constraints`: gblinear does not apply interaction "
       "constraints"},
      // tree shape
      {R"({"max_bin": 1})", "invalid parameter `max_bin`: must be >= 2, got 1"},
      {R"({"grow_policy": "lossguide", "max_depth": 0})",
       "invalid parameter `max_leaves`: lossguide growth needs a bound: set max_leaves or "
       "max_depth"},
      {R"({"grow_policy": "symmetric", "booster": "gblinear"})",
       "invalid parameter `grow_policy`: `symmetric` growth needs a tree booster (`gbtree` or "
       "`dart`)"},
      {R"({"grow_policy": "symmetric", "max_depth": 0})",
       "invalid parameter `max_depth`: symmetric growth needs a max_depth in 1..=16, got no limit"},
      {R"({"grow_policy": "symmetric", "max_depth": 17})",
       "invalid parameter `max_depth`: symmetric growth needs a max_depth in 1..=16, got 17"},
      {R"({"grow_policy": "symmetric", "max_leaves": 8})",
       "invalid parameter `max_leaves`: symmetric growth sizes trees by max_depth; leave "
       "max_leaves unset"},
      // training modes
      {R"({"multi_strategy": "multi_output_tree", "grow_policy": "symmetric"})",
       "invalid parameter `grow_policy`: `symmetric` growth is not supported with "
       "`multi_strategy=multi_output_tree`"},
      {R"({"multi_strategy": "multi_output_tree", "toad_penalty_threshold": 1})",
       "invalid parameter `toad_penalty_feature`: reuse penalties are not supported with "
       "`multi_strategy=multi_output_tree`"},
      {R"({"use_quantized_grad": true, "tree_method": "exact"})",
       "invalid parameter `use_quantized_grad`: quantized training needs a tree booster with "
       "`tree_method` hist, approx or auto"},
      {R"({"use_quantized_grad": true, "multi_strategy": "multi_output_tree"})",
       "invalid parameter `use_quantized_grad`: quantized training grows one-output trees only"},
      {R"({"use_quantized_grad": true, "grow_policy": "symmetric"})",
       "invalid parameter `use_quantized_grad`: quantized training is not supported with "
       "`grow_policy=symmetric`"},
      {R"({"use_quantized_grad": true, "quant_train_renew_leaf": true, "path_smooth": 1})",
       "invalid parameter `quant_train_renew_leaf`: leaf renewal is not supported with "
       "`path_smooth`"},
      // query bagging
      {R"({"bagging_by_query": true, "subsample": 0.5, "booster": "gblinear"})",
       "invalid parameter `bagging_by_query`: query bagging needs a tree booster: `gblinear` "
       "samples no rows"},
      {R"({"bagging_by_query": true, "subsample": 0.5})",
       "invalid parameter `bagging_by_query`: query bagging needs a `rank:*` objective, not "
       "`reg:squarederror`"},
      {R"({"bagging_by_query": true, "subsample": 0.5, "objective": "rank:xendcg",
           "pos_bagging_fraction": 0.5})",
       "invalid parameter `bagging_by_query`: query bagging is not supported together with "
       "class-balanced bagging"},
      {R"({"bagging_by_query": true, "subsample": 0.5, "objective": "rank:ndcg",
           "sampling_method": "gradient_based"})",
       "invalid parameter `sampling_method`: query bagging keeps whole queries; `gradient_based` "
       "is not supported with it"},
      // balanced bagging
      {R"({"pos_bagging_fraction": 0.5})",
       "invalid parameter `pos_bagging_fraction`: balanced bagging needs a `binary:*` objective, "
       "not `reg:squarederror`"},
      {R"({"pos_bagging_fraction": 0.5, "objective": "binary:hinge", "subsample": 0.5})",
       "invalid parameter `subsample`: balanced bagging replaces `subsample` (LightGBM ignores "
       "`bagging_fraction` then); leave it at 1"},
      {R"({"pos_bagging_fraction": 0.5, "objective": "binary:logistic",
           "sampling_method": "gradient_based"})",
       "invalid parameter `sampling_method`: balanced bagging samples uniformly within each "
       "class; `gradient_based` is not supported with it"},
      // tree options
      {R"({"path_smooth": -1})", "invalid parameter `path_smooth`: must be >= 0, got -1"},
      {R"({"booster": "gblinear", "extra_trees": true, "linear_tree": true})",
       "invalid parameter `extra_trees`: requires a tree booster (`gbtree` or `dart`)"},
      {R"({"linear_tree": true, "tree_method": "exact"})",
       "invalid parameter `linear_tree`: requires the histogram tree builder (`tree_method` "
       "`hist`, `approx` or `auto`)"},
      {R"({"path_smooth": 1, "multi_strategy": "multi_output_tree"})",
       "invalid parameter `path_smooth`: is not supported with "
       "`multi_strategy=multi_output_tree`"},
      {R"({"linear_tree": true, "path_smooth": 1, "grow_policy": "symmetric"})",
       "invalid parameter `path_smooth`: is not supported with `grow_policy=symmetric` "
       "(level-wise split search)"},
      // SGLB and model shrinkage
      {R"({"langevin": true, "eta": 1e-30, "diffusion_temperature": 1e-100})",
       "invalid parameter `diffusion_temperature`: gives a Langevin noise scale sqrt(2 / (eta * "
       "diffusion_temperature)) that is not a finite, positive f32: 1.414213562373095e65 for "
       "eta 1e-30 and temperature 1e-100"},
      {R"({"langevin": true, "diffusion_temperature": 1e300, "eta": 0.01})",
       "invalid parameter `diffusion_temperature`: gives a Langevin noise scale sqrt(2 / (eta * "
       "diffusion_temperature)) that is not a finite, positive f32: 1.414213562373095e-149 for "
       "eta 1e-2 and temperature 1e300"},
      {R"({"langevin": true, "diffusion_temperature": 1e300, "eta": 1e10})",
       "invalid parameter `diffusion_temperature`: gives a Langevin noise scale sqrt(2 / (eta * "
       "diffusion_temperature)) that is not a finite, positive f32: 0e0 for eta 1e10 and "
       "temperature 1e300"},
      {R"({"model_shrink_rate": 4, "eta": 0.25})",
       "invalid parameter `model_shrink_rate`: the constant shrink coefficient 1 - "
       "model_shrink_rate * eta must stay positive, got rate 4 with eta 0.25"},
      {R"({"langevin": true, "booster": "dart"})", "invalid parameter `langevin`: requires `booster = gbtree`"},
      {R"({"model_shrink_rate": 0.1, "booster": "gblinear"})",
       "invalid parameter `model_shrink_rate`: requires `booster = gbtree`"},
      {R"({"posterior_sampling": true, "process_type": "update"})",
       "invalid parameter `langevin`: is not supported with `process_type = update` (refresh "
       "grows no trees)"},
      {R"({"langevin": true, "num_parallel_tree": 2})",
       "invalid parameter `langevin`: requires `num_parallel_tree = 1`"},
      {R"({"langevin": true, "monotone_constraints": [0, -1]})",
       "invalid parameter `langevin`: is not supported with monotone constraints"},
      {R"({"langevin": true, "linear_tree": true})",
       "invalid parameter `langevin`: is not supported with `linear_tree` or `path_smooth`"},
      {R"({"langevin": true, "use_quantized_grad": true, "quant_train_renew_leaf": true})",
       "invalid parameter `langevin`: is not supported with `quant_train_renew_leaf` (the "
       "Langevin leaf re-estimation would replace the renewed leaves)"},
      {R"({"langevin": true, "sampling_method": "gradient_based", "subsample": 0.5})",
       "invalid parameter `langevin`: is not supported with `sampling_method = gradient_based` "
       "(the noise would distort its row probabilities)"},
      // Boulevard
      {R"({)" + boulevard + R"("objective": "binary:logistic", "pos_bagging_fraction": 0.5})",
       "invalid parameter `pos_bagging_fraction`: class-balanced bagging keeps a row with a "
       "probability set by its label, so a leaf is no longer a linear smoother of the labels; "
       "Boulevard needs uniform `subsample`"},
      {R"({)" + boulevard + R"("scale_pos_weight": 2})",
       "invalid parameter `objective`: `booster = boulevard` supports `reg:squarederror` at "
       "`scale_pos_weight = 1` only, got `reg:squarederror` at `scale_pos_weight = 2`"},
      {R"({)" + boulevard + R"("objective": "reg:gamma"})",
       "invalid parameter `objective`: `booster = boulevard` supports `reg:squarederror` at "
       "`scale_pos_weight = 1` only, got `reg:gamma`"},
      {R"({)" + boulevard + R"("eta": 1.5})",
       "invalid parameter `eta`: Boulevard's learning rate must be in (0, 1], got 1.5"},
      {R"({)" + boulevard + R"("num_parallel_tree": 3, "boulevard_dropout": 0.5, "eta": 1})",
       "invalid parameter `boulevard_dropout`: BRAT-P (`num_parallel_tree > 1`) leaves one tree "
       "per round out instead of dropping trees at random; must be 0"},
      {R"({)" + boulevard + R"("num_parallel_tree": 3})",
       "invalid parameter `eta`: BRAT-P (`num_parallel_tree > 1`) has no learning rate; must be "
       "1, got 0.3"},
      {R"({)" + boulevard + R"("alpha": 1})",
       "invalid parameter `alpha`: L1 regularization " + nonlinear + "; must be 0"},
      {R"({)" + boulevard + R"("max_delta_step": 0.5})",
       "invalid parameter `max_delta_step`: clipping leaves " + nonlinear + "; leave it unbounded"},
      {R"({)" + boulevard + R"("monotone_constraints": [1]})",
       "invalid parameter `monotone_constraints`: clipping leaves to monotone bounds " + nonlinear},
      {R"({)" + boulevard + R"("use_quantized_grad": true})",
       "invalid parameter `use_quantized_grad`: quantized gradients " + nonlinear},
      {R"({)" + boulevard + R"("linear_tree": true})",
       "invalid parameter `linear_tree`: linear leaves are not constant smoothers; Boulevard "
       "needs constant leaves"},
      {R"({)" + boulevard + R"("path_smooth": 0.5})",
       "invalid parameter `path_smooth`: smoothed leaves mix in their ancestors' rows; must be 0"},
      {R"({)" + boulevard + R"("sampling_method": "gradient_based"})",
       "invalid parameter `sampling_method`: gradient-based sampling reweights rows by their "
       "residuals; Boulevard needs uniform subsampling"},
      {R"({)" + boulevard + R"("process_type": "update"})",
       "invalid parameter `process_type`: `update` refreshes existing trees; Boulevard models are "
       "grown in one run"},
      // EBM
      {R"({"booster": "ebm", "num_parallel_tree": 2})",
       "invalid parameter `num_parallel_tree`: `booster = ebm` grows one tree per term at a time; "
       "must be 1"},
      {R"({"booster": "ebm", "colsample_bynode": 0.5})",
       "invalid parameter `colsample_bynode`: `booster = ebm` fixes every tree's features to its "
       "term; must be 1"},
      {R"({"booster": "ebm", "interaction_constraints": "[[0, 1]]"})",
       "invalid parameter `interaction_constraints`: `booster = ebm` fixes every tree's features "
       "to its term; must be empty"},
      {R"({"booster": "ebm", "linear_tree": true})",
       "invalid parameter `linear_tree`: EBM shape functions need constant leaves"},
      {R"({"booster": "ebm", "toad_penalty_threshold": 1})",
       "invalid parameter `toad_penalty_feature`: reuse penalties are not supported with "
       "`booster = ebm`"},
      {R"({"booster": "ebm", "process_type": "update"})",
       "invalid parameter `process_type`: `update` refreshes existing trees; EBM models are grown "
       "in one run"},
      {R"({"booster": "ebm", "sampling_method": "gradient_based"})",
       "invalid parameter `sampling_method`: `booster = ebm` samples rows uniformly (`subsample`)"},
      {R"({"booster": "ebm", "ebm_boulevard": true, "objective": "reg:absoluteerror"})",
       "invalid parameter `objective`: `ebm_boulevard` supports `reg:squarederror` at "
       "`scale_pos_weight = 1` only, got `reg:absoluteerror`"},
      {R"({"booster": "ebm", "ebm_boulevard": true, "eta": 2})",
       "invalid parameter `eta`: Boulevard's learning rate must be in (0, 1], got 2"},
      {R"({"booster": "ebm", "ebm_boulevard": true, "base_score": 0.5})",
       "invalid parameter `base_score`: the Boulevard EBM's centered terms leave the label mean "
       "as the intercept; leave it unset"},
      {R"({"booster": "ebm", "ebm_boulevard": true, "alpha": 0.5})",
       "invalid parameter `alpha`: L1 regularization " + nonlinear + "; must be 0"},
  };
  // Each case goes through params_from, so parsing and key mapping must succeed before validation
  // reports the expected fault; the flat text names the case on failure.
  for (const RefusedCase& c : cases) {
    EXPECT_EQ(error_text([&] { params_from(c.flat); }), c.message) << c.flat;
  }
}

TEST(ConfigValidate, AcceptsTheBoundaries) {
  const char* accepted[] = {
      R"({"colsample_bytree": 0})",
      R"({"gamma": -0.0, "max_delta_step": 0, "objective": "count:poisson"})",
      R"({"grow_policy": "symmetric", "max_depth": 16})",
      R"({"grow_policy": "lossguide", "max_depth": 0, "max_leaves": 4})",
      R"({"langevin": true})",
      R"({"model_shrink_rate": 3.9, "eta": 0.25})",
      R"({"booster": "boulevard", "num_parallel_tree": 3, "eta": 1})",
      R"({"booster": "boulevard", "max_delta_step": 0})",
      R"({"booster": "ebm", "ebm_boulevard": true})",
      R"({"linear_tree": true, "grow_policy": "symmetric"})",
      R"({"device": "metal", "tree_method": "hist"})",
      R"({"pos_bagging_fraction": 0.5, "objective": "binary:logitraw"})",
      R"({"bagging_by_query": true, "subsample": 0.5, "objective": "rank:map"})",
      R"({"posterior_sampling": true, "langevin": true})",
      R"({"objective": "dist:normal", "dist_split_direction": "all",
          "multi_strategy": "multi_output_tree"})",
  };
  // These cases assert acceptance only; the values the configuration holds afterwards are not
  // inspected.
  for (const char* flat : accepted) EXPECT_NO_THROW(params_from(flat)) << flat;
}

// A custom loss whose only behavior given here is its name, so a test can choose names that clash
// with built-in objectives or do not.
class NamedLoss : public objective::Loss {
 public:
  explicit NamedLoss(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }

 private:
  std::string name_;
};

// validate refuses a custom loss that carries a built-in objective's name, because a saved model
// would reload as that objective; a name outside the built-in set passes. Copying TrainingParams
// keeps the very same loss object: the pointers compare equal, so the copy shares it rather than
// cloning it.
TEST(ConfigValidate, CustomLossesMustNotBorrowABuiltInName) {
  TrainingParams p;
  p.objective = objective::Objective::custom(std::make_shared<NamedLoss>("reg:linear"));
  EXPECT_EQ(error_text([&] { p.validate(); }),
            "invalid parameter `objective`: the custom loss is named `reg:linear`, a built-in "
            "objective's name, as which a saved model would reload; rename the loss");
  p.objective = objective::Objective::custom(std::make_shared<NamedLoss>("my:loss"));
  EXPECT_NO_THROW(p.validate());
  const TrainingParams copy = p;
  EXPECT_EQ(copy.objective.custom_loss().get(), p.objective.custom_loss().get());
}

// A NaN base score fails the finiteness rule, and unlike the range rules the message gives no
// value.
TEST(ConfigValidate, NonFiniteBaseScoreIsRefused) {
  TrainingParams p;
  p.base_score = NAN;
  EXPECT_EQ(error_text([&] { p.validate(); }), "invalid parameter `base_score`: must be finite");
}

// refuse_changes_from compares every setting with the reference. When any differ, it throws under
// the given key with the given reason, followed by the differing keys in alphabetical order. Here
// alpha comes before eta although eta was assigned first.
TEST(ConfigValidate, RefuseChangesListsDifferingKeysSorted) {
  TrainingParams reference;
  TrainingParams changed;
  changed.eta = 0.5;
  changed.alpha = 1.0;
  EXPECT_EQ(error_text([&] {
              changed.refuse_changes_from(
                  reference, "budget", "budget mode derives the learning rate, tree shape, and round count itself");
            }),
            "invalid parameter `budget`: budget mode derives the learning rate, tree shape, and "
            "round count itself; leave `alpha`, `eta` at the default");
  // Identical settings pass whatever the key and reason text.
  EXPECT_NO_THROW(reference.refuse_changes_from(TrainingParams{}, "budget", "x"));

  // make(0.5, 1.0) lists only pos_bagging_fraction, so its second value 1.0 matches the default.
  // In the next test, 0.25 also brings neg_bagging_fraction.
  TrainingParams bagged;
  bagged.balanced_bagging = BalancedBagging::make(0.5, 1.0);
  EXPECT_EQ(error_text([&] { bagged.refuse_changes_from(reference, "k", "why"); }),
            "invalid parameter `k`: why; leave `pos_bagging_fraction` at the default");
}

// Every setting is moved off its default, and each key must appear exactly once, sorted. The 39
// assignments yield 40 keys because balanced_bagging reports both bagging fractions. A grouped
// setting appears under one key (langevin, model_shrink_rate, use_quantized_grad), and keys use
// canonical names such as seed and nthread. No validation runs, so a CUDA device and a gblinear
// booster with tree options can be compared.
TEST(ConfigValidate, RefuseChangesComparesEverySettingOnce) {
  TrainingParams c;
  c.booster = BoosterKind::gblinear();
  c.nthread = 2;
  c.seed = 1;
  c.device = Device::cuda(0);
  // The objective and metric values come from parsed configurations rather than being built by
  // hand.
  c.objective = params_from(R"({"objective": "binary:logistic"})").objective;
  c.base_score = 0.5;
  c.eval_metric = params_from(R"({"eval_metric": "rmse"})").eval_metric;
  c.eta = 0.5;
  c.gamma = 1.0;
  c.max_depth = 3;
  c.max_leaves = 8;
  c.min_child_weight = 2.0;
  // Unbounded is listed as a change, so it differs from the default max_delta_step.
  c.max_delta_step = MaxDeltaStep::unbounded();
  c.subsample = 0.5;
  c.colsample_bytree = 0.5;
  c.colsample_bylevel = 0.5;
  c.colsample_bynode = 0.5;
  c.lambda = 2.0;
  c.alpha = 1.0;
  c.tree_method = TreeMethod::Hist;
  c.grow_policy = GrowPolicy::Lossguide;
  c.max_bin = 64;
  c.monotone_constraints = {Monotone::Increasing};
  c.interaction_constraints = {{0, 1}};
  c.num_parallel_tree = 2;
  c.sampling_method = SamplingMethod::GradientBased;
  c.balanced_bagging = BalancedBagging::make(0.5, 0.25);
  c.bagging_by_query = 0.5;
  c.multi_strategy = MultiStrategy::MultiOutputTree;
  c.process_type = true;
  c.extra_trees = 6;
  c.path_smooth = 1.0;
  c.linear_tree = 0.0;
  c.use_quantized_grad = QuantizedGradGroup{4, true, false};
  c.toad_penalty_feature = 1.0;
  c.toad_penalty_threshold = 1.0;
  c.langevin = LangevinGroup{};
  c.model_shrink = ModelShrink::make(ModelShrinkMode::Constant, 0.01);
  c.posterior_sampling = true;
  EXPECT_EQ(error_text([&] { c.refuse_changes_from(TrainingParams{}, "k", "why"); }),
            "invalid parameter `k`: why; leave `alpha`, `bagging_by_query`, `base_score`, "
            "`booster`, `colsample_bylevel`, `colsample_bynode`, `colsample_bytree`, `device`, "
            "`eta`, `eval_metric`, `extra_trees`, `gamma`, `grow_policy`, "
            "`interaction_constraints`, `lambda`, `langevin`, `linear_tree`, `max_bin`, "
            "`max_delta_step`, `max_depth`, `max_leaves`, `min_child_weight`, "
            "`model_shrink_rate`, `monotone_constraints`, `multi_strategy`, "
            "`neg_bagging_fraction`, `nthread`, `num_parallel_tree`, `objective`, `path_smooth`, "
            "`pos_bagging_fraction`, `posterior_sampling`, `process_type`, `sampling_method`, "
            "`seed`, `subsample`, `toad_penalty_feature`, `toad_penalty_threshold`, "
            "`tree_method`, `use_quantized_grad` at the default");
}

// A reference and a changed flat configuration, plus the one key the refusal must list.
struct PartChangeCase {
  std::string reference;
  std::string changed;
  std::string listed;  // the key whose setting holds the changed part
};

// A sub-parameter is compared as part of the setting that holds it, and the refusal names that
// setting rather than the sub-key. So rate_drop falls under booster, num_class and huber_slope
// under objective, quantile_alpha under eval_metric, and refresh_leaf under process_type. Each
// pair differs in one part only, so exactly one key is listed.
TEST(ConfigValidate, RefuseChangesNamesTheSettingThatHoldsAPart) {
  const std::vector<PartChangeCase> cases = {
      {R"({"booster": "dart"})", R"({"booster": "dart", "rate_drop": 0.2})", "booster"},
      {R"({"booster": "boulevard"})", R"({"booster": "boulevard", "boulevard_truncation": 2})", "booster"},
      {R"({"booster": "ebm"})", R"({"booster": "ebm", "ebm_interactions": 2})", "booster"},
      {R"({"objective": "multi:softmax", "num_class": 3})", R"({"objective": "multi:softmax", "num_class": 4})",
       "objective"},
      {R"({"objective": "reg:pseudohubererror"})", R"({"objective": "reg:pseudohubererror", "huber_slope": 2})",
       "objective"},
      {R"({"quantile_alpha": 0.5, "eval_metric": "quantile"})",
       R"({"quantile_alpha": 0.25, "eval_metric": "quantile"})", "eval_metric"},
      {R"({"process_type": "update"})", R"({"process_type": "update", "refresh_leaf": false})", "process_type"},
      {R"({"extra_trees": true})", R"({"extra_trees": true, "extra_seed": 7})", "extra_trees"},
      {R"({"linear_tree": true})", R"({"linear_tree": true, "linear_lambda": 1})", "linear_tree"},
      {R"({"use_quantized_grad": true})", R"({"use_quantized_grad": true, "num_grad_quant_bins": 8})",
       "use_quantized_grad"},
      {R"({"langevin": true})", R"({"langevin": true, "diffusion_temperature": 5})", "langevin"},
      {R"({"model_shrink_rate": 0.01})", R"({"model_shrink_rate": 0.01, "model_shrink_mode": "decreasing"})",
       "model_shrink_rate"},
  };
  for (const PartChangeCase& c : cases) {
    // Both sides pass through params_from and are validated, so each configuration must be valid
    // on its own before the comparison.
    const TrainingParams reference = params_from(c.reference);
    const TrainingParams changed = params_from(c.changed);
    EXPECT_EQ(error_text([&] { changed.refuse_changes_from(reference, "k", "why"); }),
              "invalid parameter `k`: why; leave `" + c.listed + "` at the default")
        << c.changed;
  }
}

// The shared single-value checks. non_negative accepts negative zero and refuses NaN, shown as
// `NaN`. narrows checks the value after conversion to f32. With true it must stay positive and
// finite: 2e-45 rounds to the smallest positive f32 and passes, while 1e-46 rounds to 0 and fails.
// With false only finiteness counts, so -1 passes and 3.5e38, above the largest f32, fails. unit
// refuses infinity, shown as `inf`.
TEST(ConfigChecks, SharedValueChecks) {
  EXPECT_NO_THROW(check::non_negative("k", -0.0));
  EXPECT_NO_THROW(check::narrows("k", 2e-45, true));
  EXPECT_NO_THROW(check::narrows("k", -1.0, false));
  EXPECT_EQ(error_text([] { check::narrows("k", 1e-46, true); }),
            "invalid parameter `k`: must stay positive and finite in f32, got 0." + std::string(45, '0') + "1");
  EXPECT_EQ(error_text([] { check::narrows("k", 3.5e38, false); }),
            "invalid parameter `k`: must stay finite in f32, got 35" + std::string(37, '0'));
  EXPECT_EQ(error_text([] { check::non_negative("k", NAN); }), "invalid parameter `k`: must be >= 0, got NaN");
  EXPECT_EQ(error_text([] { check::unit("k", INFINITY); }), "invalid parameter `k`: must be in [0, 1], got inf");
}

// `gpu` parses as `cuda`, and `gpu:0` displays as plain `cuda` while other indices keep theirs.
// Leading zeros are accepted and dropped on display. The index may reach 18446744073709551615, the
// largest 64-bit unsigned value; one more is refused. Also refused are an empty index, a sign,
// upper case, spaces, trailing characters and the empty string.
TEST(ConfigDevice, ParsesAndDisplays) {
  const std::vector<std::pair<const char*, const char*>> accepted = {
      {"cpu", "cpu"},      {"metal", "metal"},
      {"wgpu", "wgpu"},    {"gpu", "cuda"},
      {"gpu:0", "cuda"},   {"cuda:007", "cuda:7"},
      {"gpu:3", "cuda:3"}, {"cuda:18446744073709551615", "cuda:18446744073709551615"},
  };
  for (const auto& [text, shown] : accepted) {
    // ASSERT ends this test before the next line dereferences an empty optional.
    ASSERT_TRUE(Device::parse(text).has_value()) << text;
    EXPECT_EQ(Device::parse(text)->to_string(), shown) << text;
  }
  for (const char* text : {"cuda:", "gpu:", "cuda:+1", "cuda:-1", "CPU", " cpu", "cuda: 1",
                           "cuda:18446744073709551616", "cuda:1x", ""}) {
    EXPECT_FALSE(Device::parse(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace velmarind::config

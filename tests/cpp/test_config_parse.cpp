/*
 * Checks the stages that read XGBoost-style flat parameters. normalize rewrites shorthand values,
 * such as constraint strings and scalar alphas, into canonical JSON. flat_from then reads a whole
 * object into a typed Flat, reporting each type or variant error under the key's name, and refuses
 * unknown and repeated keys. The last test goes through testing::params_from, where aliases such
 * as learning_rate and random_state are resolved.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/xgboost/parse.h"
#include "json/reader.h"
#include "json/writer.h"
#include "test_config_support.h"

namespace velmarind::config::xgboost {
namespace {

using velmarind::testing::error_text;

struct NormalizeCase {
  const char* key;
  const char* value;     // JSON text
  const char* expected;  // JSON text of the result
};

// An eval_metric string is wrapped whole, so commas are not split. Monotone strings lose their
// parentheses and surrounding spaces, skip empty entries, accept signs such as +1 and -0, and map
// numbers to names. String entries in a list pass through unchecked, so "sideways" survives here
// and is only refused later, when read. Other keys are left unchanged.
TEST(ConfigParse, NormalizeRewritesShorthandForms) {
  const std::vector<NormalizeCase> cases = {
      {"eval_metric", R"("auc")", R"(["auc"])"},
      {"eval_metric", R"("auc,rmse")", R"(["auc,rmse"])"},
      {"quantile_alpha", "0.5", "[0.5]"},
      {"expectile_alpha", "1", "[1]"},
      {"monotone_constraints", R"j("(1,-1,0)")j", R"(["increasing","decreasing","none"])"},
      {"monotone_constraints", R"j(" ((1, ,0)) ")j", R"(["increasing","none"])"},
      {"monotone_constraints", R"("")", "[]"},
      {"monotone_constraints", R"j("()")j", "[]"},
      {"monotone_constraints", R"("+1,-0")", R"(["increasing","none"])"},
      {"monotone_constraints", R"(["increasing", -1, "sideways"])", R"(["increasing","decreasing","sideways"])"},
      {"interaction_constraints", R"("[[0, 1], [2]]")", "[[0,1],[2]]"},
      {"interaction_constraints", R"([[0, 1]])", "[[0,1]]"},
      {"seed", R"("7")", R"("7")"},
      {"eta", "null", "null"},
  };
  for (const NormalizeCase& c : cases) {
    EXPECT_EQ(json::write(normalize(c.key, json::parse(c.value))), c.expected) << c.key << " " << c.value;
  }
}

struct RefusedCase {
  const char* key;
  const char* value;  // JSON text
  std::string message;
};

// Each entry of a monotone string must parse as an integer: 1.0 fails, square brackets are not
// stripped so `[1` fails, and a value too large for the integer parse is reported as a bad entry.
// In-range integers other than -1, 0 and 1 get a separate message. A malformed interaction string
// is refused with the JSON parser's message and position attached.
TEST(ConfigParse, NormalizeRefusesBadConstraints) {
  const std::vector<RefusedCase> cases = {
      {"monotone_constraints", R"("1.0")", R"(invalid parameter `monotone_constraints`: bad entry `1.0` in "1.0")"},
      {"monotone_constraints", R"("[1,0]")",
       R"(invalid parameter `monotone_constraints`: bad entry `[1` in "[1,0]")"},
      {"monotone_constraints", R"j("(1,x)")j",
       R"j(invalid parameter `monotone_constraints`: bad entry `x` in "(1,x)")j"},
      {"monotone_constraints", R"("1,99999999999999999999")",
       "invalid parameter `monotone_constraints`: bad entry `99999999999999999999` in "
       "\"1,99999999999999999999\""},
      {"monotone_constraints", R"j("(1,2)")j",
       "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got 2"},
      {"monotone_constraints", "[1, 2]",
       "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got 2"},
      {"monotone_constraints", "[1.0]",
       "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got 1.0"},
      {"monotone_constraints", "[true]",
       "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got true"},
      {"monotone_constraints", "[[1]]",
       "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got [1]"},
      {"monotone_constraints", "[-2]",
       "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got -2"},
      {"interaction_constraints", R"("[[0, 1], [2]")",
       "invalid parameter `interaction_constraints`: \"[[0, 1], [2]\" is not a list of index "
       "lists: EOF while parsing a list at line 1 column 12"},
  };
  for (const RefusedCase& c : cases) {
    EXPECT_EQ(error_text([&] { normalize(c.key, json::parse(c.value)); }), c.message) << c.key << " " << c.value;
  }
}

// Reads `{key: value}` under the key's own name, as the per-key check does.
void read_one(const char* key, const char* value) {
  // The value is spliced in as raw JSON text, so string values must be passed with their quotes
  // included, as in R"("7")".
  flat_from(canonical_key(key), json::parse(std::string("{\"") + key + "\": " + value + "}"));
}

// Integers are strict: 6.0 and -1 are refused for max_depth, and a quoted "7" is refused for seed
// even though normalize leaves it unchanged. booster accepts a string or a single-key map, and its
// variant names are case-sensitive. A device needs an ordinal after `cuda:`. Interaction indices
// must fit in 32 bits: 4294967296 is one past the largest u32.
TEST(ConfigParse, FlatFromReportsTheReadersMessageUnderTheKey) {
  const std::vector<RefusedCase> cases = {
      {"max_depth", "6.0", "invalid parameter `max_depth`: invalid type: floating point `6.0`, expected u64"},
      {"max_depth", "-1", "invalid parameter `max_depth`: invalid value: integer `-1`, expected u64"},
      {"seed", R"("7")", "invalid parameter `seed`: invalid type: string \"7\", expected u64"},
      {"eta", "null", "invalid parameter `eta`: invalid type: null, expected f64"},
      {"eta", "[1]", "invalid parameter `eta`: invalid type: sequence, expected f64"},
      {"one_drop", "1", "invalid parameter `one_drop`: invalid type: integer `1`, expected a boolean"},
      {"objective", "{}", "invalid parameter `objective`: invalid type: map, expected a string"},
      {"booster", R"("GBTREE")",
       "invalid parameter `booster`: unknown variant `GBTREE`, expected one of `gbtree`, `dart`, "
       "`gblinear`, `boulevard`, `ebm`"},
      {"sampling_method", R"("random")",
       "invalid parameter `sampling_method`: unknown variant `random`, expected `uniform` or "
       "`gradient_based`"},
      {"booster", "true", "invalid parameter `booster`: invalid type: boolean `true`, expected string or map"},
      {"device", R"("cuda:")",
       "invalid parameter `device`: unknown variant `cuda:`, expected one of `cpu`, `metal`, "
       "`wgpu`, `cuda`, `cuda:<ordinal>`, `gpu`, `gpu:<ordinal>`"},
      {"device", "0", "invalid parameter `device`: invalid type: integer `0`, expected a string"},
      {"eval_metric", R"(["auc", 1])",
       "invalid parameter `eval_metric`: invalid type: integer `1`, expected a string"},
      {"quantile_alpha", R"("0.5")",
       "invalid parameter `quantile_alpha`: invalid type: string \"0.5\", expected a sequence"},
      {"monotone_constraints", R"(["up"])",
       "invalid parameter `monotone_constraints`: unknown variant `up`, expected one of `none`, "
       "`increasing`, `decreasing`"},
      {"interaction_constraints", "[0, 1]",
       "invalid parameter `interaction_constraints`: invalid type: integer `0`, expected a "
       "sequence"},
      {"interaction_constraints", "[[4294967296]]",
       "invalid parameter `interaction_constraints`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"base_score", "true", "invalid parameter `base_score`: invalid type: boolean `true`, expected f64"},
  };
  for (const RefusedCase& c : cases) {
    EXPECT_EQ(error_text([&] { read_one(c.key, c.value); }), c.message) << c.key << " " << c.value;
  }
}

TEST(ConfigParse, FlatFromRefusesUnknownAndRepeatedKeys) {
  // Comparing rfind from position 0 with 0 is a prefix test on the message.
  const std::string unknown = error_text([] { flat_from("params", json::parse(R"({"etaa": 1})")); });
  EXPECT_EQ(unknown.rfind("invalid parameter `params`: unknown field `etaa`, expected one of "
                          "`booster`, `nthread`, `seed`, `device`, `objective`, ",
                          0),
            0u)
      << unknown;
  EXPECT_NE(unknown.find("`ebm_early_stopping_rounds`, `ebm_early_stopping_tolerance`"), std::string::npos);
  EXPECT_EQ(error_text([] { flat_from("params", json::parse(R"({"eta": 1, "eta": 2})")); }),
            "invalid parameter `params`: duplicate field `eta`");
}

// Expected keys are listed in the reader's declaration order. This differs from the ascending
// order the emitter writes.
TEST(ConfigParse, UnknownFieldListsEveryKeyInKeyOrder) {
  EXPECT_EQ(error_text([] { flat_from("params", json::parse(R"({"etaa": 1})")); }),
            "invalid parameter `params`: unknown field `etaa`, expected one of `booster`, "
            "`nthread`, `seed`, `device`, `objective`, `num_class`, `base_score`, `eval_metric`, "
            "`tweedie_variance_power`, `huber_slope`, `lambdarank_num_pair_per_sample`, "
            "`quantile_alpha`, `expectile_alpha`, `aft_loss_distribution`, "
            "`aft_loss_distribution_scale`, `dist_gradient`, `dist_split_direction`, `eta`, "
            "`gamma`, `max_depth`, `max_leaves`, `min_child_weight`, `max_delta_step`, "
            "`subsample`, `colsample_bytree`, `colsample_bylevel`, `colsample_bynode`, `lambda`, "
            "`alpha`, `scale_pos_weight`, `tree_method`, `grow_policy`, `max_bin`, "
            "`monotone_constraints`, `interaction_constraints`, `num_parallel_tree`, "
            "`sampling_method`, `pos_bagging_fraction`, `neg_bagging_fraction`, "
            "`bagging_by_query`, `multi_strategy`, `process_type`, `refresh_leaf`, "
            "`extra_trees`, `extra_seed`, `path_smooth`, `linear_tree`, `linear_lambda`, "
            "`use_quantized_grad`, `num_grad_quant_bins`, `stochastic_rounding`, "
            "`quant_train_renew_leaf`, `rate_drop`, `skip_drop`, `one_drop`, "
            "`toad_penalty_feature`, `toad_penalty_threshold`, `langevin`, "
            "`diffusion_temperature`, `model_shrink_rate`, `model_shrink_mode`, "
            "`posterior_sampling`, `boulevard_dropout`, `boulevard_truncation`, "
            "`ebm_interactions`, `ebm_outer_bags`, `ebm_bag_fraction`, `ebm_boulevard`, "
            "`ebm_early_stopping_rounds`, `ebm_early_stopping_tolerance`");
}

// A single object exercises the alternate forms. An integer eta is read as f64, gpu:3 maps to the
// same value as cuda(3), and booster is given in its map form. base_score given as null still
// counts as given, while its inner value reads false, as the values do for -0.0 and 0 in the other
// two fields.
TEST(ConfigParse, FlatFromReadsEveryForm) {
  const Flat flat = flat_from("params", json::parse(R"({
      "eta": 1, "max_depth": 3, "device": "gpu:3", "base_score": null,
      "max_delta_step": null, "model_shrink_rate": -0.0, "boulevard_truncation": 0,
      "monotone_constraints": ["none", "decreasing"], "interaction_constraints": [[1, 2], []],
      "booster": {"dart": null}, "eval_metric": ["auc"], "quantile_alpha": [0.1, 1]})"));
  EXPECT_EQ(flat.eta, 1.0);
  EXPECT_EQ(flat.max_depth, 3u);
  EXPECT_EQ(flat.device, Device::cuda(3));
  ASSERT_TRUE(flat.base_score);
  EXPECT_FALSE(flat.base_score->value);
  EXPECT_FALSE(flat.model_shrink_rate->value);
  EXPECT_FALSE(flat.boulevard_truncation->value);
  EXPECT_EQ(flat.monotone_constraints, (std::vector<Monotone>{Monotone::None, Monotone::Decreasing}));
  EXPECT_EQ(flat.interaction_constraints, (std::vector<std::vector<std::uint32_t>>{{1, 2}, {}}));
  EXPECT_EQ(flat.booster, FlatBooster::Dart);
  EXPECT_EQ(flat.quantile_alpha, (std::vector<double>{0.1, 1.0}));
  // A key given as null counts as set, and a key left out does not.
  EXPECT_TRUE(flat.is_set("max_delta_step"));
  EXPECT_FALSE(flat.is_set("gamma"));
}

// learning_rate is an alias of eta, and giving both is refused under the canonical name. Reader
// errors pass through the whole path unchanged, and random_state reaches seed.
TEST(ConfigParse, WholeRoadRefusesAKeyGivenTwiceThroughAnAlias) {
  EXPECT_EQ(error_text([] { velmarind::testing::params_from(R"({"eta": 0.1, "learning_rate": 0.2})"); }),
            "invalid parameter `eta`: is set twice (through an alias)");
  EXPECT_EQ(error_text([] { velmarind::testing::params_from(R"({"seed": "7"})"); }),
            "invalid parameter `seed`: invalid type: string \"7\", expected u64");
  EXPECT_EQ(velmarind::testing::params_from(R"({"random_state": 7})").seed, 7u);
}

}  // namespace
}  // namespace velmarind::config::xgboost

/*
 * Checks the key table of the flat parameter schema. canonical_key turns aliases into canonical
 * keys and keeps canonical keys as they are. It refuses unknown keys, sometimes suggesting a near
 * candidate, and sends `missing` to the data matrix. Flat::is_set reports only assigned fields.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/xgboost/schema.h"
#include "test_config_support.h"

namespace velmarind::config::xgboost {
namespace {

using velmarind::testing::error_text;

// Aliases map to the short names (learning_rate to eta, random_state to seed), and a key that is
// already canonical maps to itself.
TEST(ConfigSchema, CanonicalKeysAndAliases) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"learning_rate", "eta"},
      {"min_split_loss", "gamma"},
      {"reg_lambda", "lambda"},
      {"reg_alpha", "alpha"},
      {"random_state", "seed"},
      {"n_jobs", "nthread"},
      {"eta", "eta"},
      {"booster", "booster"},
      {"ebm_early_stopping_tolerance", "ebm_early_stopping_tolerance"},
  };
  for (const auto& [given, canonical] : cases) EXPECT_EQ(canonical_key(given), canonical) << given;
}

struct UnknownCase {
  std::string name;
  std::string message;
};

// A suggestion appears only when a candidate is close enough. A case change or one missing letter
// earns one, while `alpah`, `xyz` and the empty key get none. The candidate list can hold a key
// that canonical_key still refuses, so `updater` suggests itself.
TEST(ConfigSchema, UnknownKeysSuggestTheClosestCandidate) {
  const std::vector<UnknownCase> cases = {
      {"Eta", "unknown parameter `Eta` (did you mean `eta`?)"},
      {"max_dept", "unknown parameter `max_dept` (did you mean `max_depth`?)"},
      {"colsample_by", "unknown parameter `colsample_by` (did you mean `colsample_bynode`?)"},
      {"learningrate", "unknown parameter `learningrate` (did you mean `learning_rate`?)"},
      {"alpah", "unknown parameter `alpah`"},
      {"xyz", "unknown parameter `xyz`"},
      {"", "unknown parameter ``"},
      {"updater", "unknown parameter `updater` (did you mean `updater`?)"},
      {"max_cat_to_onehots",
       "unknown parameter `max_cat_to_onehots` (did you mean "
       "`max_cat_to_onehot`?)"},
      // Distances count characters, the limit counts bytes: "é" is one edit
      // from "e" and the eight bytes allow two.
      {"\xc3\xa9ta", "unknown parameter `\xc3\xa9ta` (did you mean `eta`?)"},
      {"s\xc3\xa9\xc3\xa9"
       "d",
       "unknown parameter `s\xc3\xa9\xc3\xa9"
       "d` (did you mean `seed`?)"},
      {"gama", "unknown parameter `gama` (did you mean `gamma`?)"},
  };
  for (const UnknownCase& c : cases) {
    EXPECT_EQ(error_text([&] { canonical_key(c.name); }), c.message) << c.name;
  }
}

TEST(ConfigSchema, MissingBelongsToTheData) {
  EXPECT_EQ(error_text([] { canonical_key("missing"); }),
            "invalid parameter `missing`: belongs to the data, not the training parameters: set "
            "it when constructing the DMatrix (`DMatrix::from_dense_with_missing`)");
}

// Assigning a default-constructed value still counts as given, so is_set tracks presence rather
// than value. An alias of an unset key and an unknown key both report false without throwing.
TEST(ConfigSchema, IsSetReportsGivenKeysOnly) {
  Flat flat;
  flat.base_score = Nullable{};
  flat.model_shrink_rate = ZeroOff{};
  EXPECT_TRUE(flat.is_set("base_score"));
  EXPECT_TRUE(flat.is_set("model_shrink_rate"));
  EXPECT_FALSE(flat.is_set("eta"));
  EXPECT_FALSE(flat.is_set("learning_rate"));
  EXPECT_FALSE(flat.is_set("nonsense"));
}

}  // namespace
}  // namespace velmarind::config::xgboost

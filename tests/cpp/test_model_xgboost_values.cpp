// The lenient value readers of XGBoost documents, the objective object and
// its parameter blocks, and the base-score text.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/objective.h"
#include "json/reader.h"
#include "json/writer.h"
#include "model/objective.h"
#include "model/xgboost/objective.h"
#include "model/xgboost/parse.h"
#include "objective/build.h"
#include "test_model_xgboost_support.h"

namespace velmarind::model::xgboost {
namespace {

using testing::error_of;
namespace obj = ::velmarind::objective;

// The largest u64; counts may reach it exactly.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

TEST(ModelXgboostValues, TextNumbers) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // The accepted forms include a sign, an exponent, a leading dot and inf/Infinity. Overflow gives
  // ±HUGE_VAL, and underflow keeps its sign as -0.0. The refused forms are empty text, a doubled
  // sign, hexadecimal, surrounding spaces, a NaN payload and a decimal comma.
  const Case cases[] = {
      {"5E-1", 0.5},        {"+1.25", 1.25},          {"-3", -3.0},           {"1e400", HUGE_VAL},
      {"-1e-400", -0.0},    {"-inf", -HUGE_VAL},      {"Infinity", HUGE_VAL}, {".5", 0.5},
      {"", std::nullopt},   {"+-1", std::nullopt},    {"0x10", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"nan(1)", std::nullopt}, {"1,5", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = parse::text_f64(c.text);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.value) << c.text;
      // The sign is checked separately, because -0.0 compares equal to 0.0.
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.value)) << c.text;
    }
  }
  // NaN is checked apart from the table, because NaN never compares equal to itself.
  EXPECT_TRUE(std::isnan(*parse::text_f64("NaN")));
  // f32 text rounds once: this decimal lies just above the midpoint of two
  // f32 values, while its nearest double is the midpoint itself.
  EXPECT_EQ(*parse::text_f32("1.00000005960464477550"), std::nextafter(1.0f, 2.0f));
  // 1e39 is beyond the largest finite float, so the f32 reader gives infinity.
  EXPECT_EQ(*parse::text_f32("1e39"), inf);
}

TEST(ModelXgboostValues, ScalarCount) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> count;
  };
  // Integers, numeric strings (including a sign or an exponent), integral floats, booleans and
  // -0.0 all count. 2^53 written as a float is accepted and 2^54 is not. Fractions, negatives,
  // values beyond u64, null, arrays and words give no count.
  const Case cases[] = {
      {"3", 3},
      {"\"3\"", 3},
      {"3.0", 3},
      {"true", 1},
      {"false", 0},
      {"\"+7\"", 7},
      {"\"1e3\"", 1000},
      {"-0.0", 0},
      {"9007199254740992.0", 9007199254740992},
      {"18446744073709551615", U64_MAX},
      {"\"18446744073709551615\"", U64_MAX},
      {"\"3.5\"", std::nullopt},
      {"-1", std::nullopt},
      {"\"-3\"", std::nullopt},
      {"\"18446744073709551616\"", std::nullopt},
      {"18014398509481984.0", std::nullopt},
      {"\"++1\"", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"\"abc\"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse::scalar_count(json::parse(c.json)), c.count) << c.json;
}

TEST(ModelXgboostValues, CountParamAndColumns) {
  const json::Value o = json::parse(R"({"a": "3", "b": "3.5", "c": -1, "col": [1, "2", true, "nan"],
                                        "bad": [1, null], "text": "x", "ints": [0, 2147483647, -1]})");
  // The numeric string "3" is accepted as a count.
  EXPECT_EQ(parse::count_param(o, "a", 0), 3u);
  // An absent key, or a value that is not an object, falls back to the given default.
  EXPECT_EQ(parse::count_param(o, "absent", 9), 9u);
  EXPECT_EQ(parse::count_param(json::parse("[]"), "a", 4), 4u);
  // A count that is fractional or negative is an error naming the key and quoting the raw JSON.
  EXPECT_EQ(error_of([&] { parse::count_param(o, "b", 0); }), "model format error: invalid `b` \"3.5\"");
  EXPECT_EQ(error_of([&] { parse::count_param(o, "c", 0); }), "model format error: invalid `c` -1");

  // `true` reads as 1.0 and the string "nan" as NaN; 4 is the required length.
  const std::vector<float> col = parse::float_column(o, "col", 4);
  EXPECT_EQ(col[0], 1.0f);
  EXPECT_EQ(col[1], 2.0f);
  EXPECT_EQ(col[2], 1.0f);
  EXPECT_TRUE(std::isnan(col[3]));
  // The bounds -1 and 2147483647 are inclusive, so both ends are accepted.
  EXPECT_EQ(parse::integer_column(o, "ints", 3, -1, 2147483647), (std::vector<std::int64_t>{0, 2147483647, -1}));

  const struct {
    std::function<void()> call;
    const char* message;
  } failures[] = {
      {[&] { parse::float_column(o, "absent", std::nullopt); }, "missing `absent`"},
      {[&] { parse::float_column(json::parse("1"), "col", std::nullopt); }, "missing `col`"},
      {[&] { parse::float_column(o, "text", std::nullopt); }, "`text` is not an array"},
      {[&] { parse::float_column(o, "col", 3); }, "`col` has 4 entries, not 3"},
      {[&] { parse::float_column(o, "bad", std::nullopt); }, "`bad` contains a non-numeric entry"},
      {[&] { parse::integer_column(o, "col", 4, 0, 5); }, "`col` contains an invalid entry NaN"},
      {[&] { parse::integer_column(o, "ints", 3, 0, 2147483647); }, "`ints` contains an invalid entry -1"},
      {[&] { parse::integer_column(o, "ints", 3, -1, 2147483646); }, "`ints` contains an invalid entry 2147483647"},
      {[&] { parse::integer_column(o, "bad", 2, 0, 5); }, "`bad` contains a non-numeric entry"},
  };
  for (const auto& f : failures) EXPECT_EQ(error_of(f.call), std::string("model format error: ") + f.message);
}

TEST(ModelXgboostValues, StrictNonnegativeIntegers) {
  // Every value in `ok` is accepted. The u64 maximum has no exact double and rounds to 2^64, so
  // the float 2^64 is read as U64_MAX, while 2^65 in `big` is refused.
  const json::Value o = json::parse(R"({"ok": [0, -0.0, "12", true, 18446744073709551616.0, 18446744073709551615],
    "neg": [-1], "frac": [1.5], "big": [36893488147419103232.0], "inf": ["inf"], "nan": ["NaN"],
    "word": ["x"], "obj": [{}], "notarray": 3})");
  EXPECT_EQ(parse::strict_nonnegative_integer_array(o, "ok"),
            (std::vector<std::uint64_t>{0, 0, 12, 1, U64_MAX, U64_MAX}));
  // An absent key, or a document that is not an object, gives an empty list rather than an error.
  EXPECT_TRUE(parse::strict_nonnegative_integer_array(o, "absent").empty());
  EXPECT_TRUE(parse::strict_nonnegative_integer_array(json::parse("[1]"), "ok").empty());
  const struct {
    const char* key;
    const char* message;
  } failures[] = {
      {"neg", "`neg` contains an invalid integer -1"},
      {"frac", "`frac` contains an invalid integer 1.5"},
      {"big", "`big` contains an invalid integer 36893488147419103000"},
      {"inf", "`inf` contains an invalid integer inf"},
      {"nan", "`nan` contains an invalid integer NaN"},
      {"word", "`word` contains a non-numeric entry"},
      {"obj", "`obj` contains a non-numeric entry"},
      {"notarray", "`notarray` is not an array"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(error_of([&] { parse::strict_nonnegative_integer_array(o, f.key); }),
              std::string("model format error: ") + f.message);
  }
}

// ---------------------------------------------------------------------------
// Objective objects

ModelObjective built(const char* name, obj::ObjectiveParts parts = {}) {
  // Builds a model objective from the name and the parameters; `from_parts` is assumed to succeed
  // for every name used here.
  return ModelObjective::built_in(*obj::Objective::from_parts(name, parts));
}

std::shared_ptr<const obj::Loss> loss_of(const char* name, std::uint64_t num_class = 0) {
  obj::ObjectiveParts parts;
  parts.num_class = num_class;
  // Builds the loss that the base-score functions use to convert between stored and written
  // values.
  return obj::build_loss(*obj::Objective::from_parts(name, parts), obj::LossContext{});
}

TEST(ModelXgboostObjective, ObjectiveObjects) {
  obj::ObjectiveParts parts;
  parts.num_class = 3;
  parts.scale_pos_weight = 0.7;
  parts.huber_slope = 1e-7;
  parts.quantile_alpha = {0.1, 0.5};
  parts.lambdarank_num_pair_per_sample = 8;
  parts.aft_loss_distribution = obj::AftDistribution::Extreme;
  parts.aft_loss_distribution_scale = 2.5;
  // `max_delta_step` is passed separately from the parts, and only count:poisson writes it.
  const struct {
    const char* name;
    double max_delta_step;
    const char* json;
  } cases[] = {
      {"binary:logistic", 0.0, R"({"name":"binary:logistic","reg_loss_param":{"scale_pos_weight":"0.7"}})"},
      {"reg:pseudohubererror", 0.0,
       R"({"name":"reg:pseudohubererror","pseudo_huber_param":{"huber_slope":"0.0000001"}})"},
      {"reg:quantileerror", 0.0,
       R"({"name":"reg:quantileerror","quantile_loss_param":{"quantile_alpha":"[0.1,0.5]"}})"},
      {"multi:softprob", 0.0, R"({"name":"multi:softprob","softmax_multiclass_param":{"num_class":"3"}})"},
      {"count:poisson", 0.7, R"({"name":"count:poisson","poisson_regression_param":{"max_delta_step":"0.7"}})"},
      {"rank:ndcg", 0.0,
       R"({"lambdarank_param":{"lambdarank_bias_norm":"1","lambdarank_normalization":"1",)"
       R"("lambdarank_num_pair_per_sample":"8","lambdarank_pair_method":"topk","lambdarank_score_normalization":"1",)"
       R"("lambdarank_unbiased":"0","ndcg_exp_gain":"1"},"name":"rank:ndcg"})"},
      {"survival:aft", 0.0,
       R"({"aft_loss_param":{"aft_loss_distribution":"extreme","aft_loss_distribution_scale":"2.5"},"name":"survival:aft"})"},
      {"reg:absoluteerror", 0.0, R"({"name":"reg:absoluteerror"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(objective::objective_to_json(built(c.name, parts), c.max_delta_step)), c.json) << c.name;
  }
}

TEST(ModelXgboostObjective, StoredParametersRoundTrip) {
  // What the objective object carries reads back into the same objective.
  obj::ObjectiveParts parts;
  parts.num_class = 4;
  parts.scale_pos_weight = 3.25;
  parts.tweedie_variance_power = 1.25;
  // The float literal 0.1f keeps the round trip exact, since alphas read back as float-rounded
  // values (see the alpha table in ReadingParameters).
  parts.expectile_alpha = {0.1f, 0.75};
  parts.aft_loss_distribution = obj::AftDistribution::Logistic;
  parts.aft_loss_distribution_scale = 0.5;
  for (const char* name : {"reg:squarederror", "reg:gamma", "reg:tweedie", "reg:expectileerror", "multi:softmax",
                           "survival:aft", "rank:map", "count:poisson"}) {
    const ModelObjective original = built(name, parts);
    const json::Value written = objective::objective_to_json(original, 0.25);
    const StoredObjectiveParams read = objective::objective_params_from_json(name, &written);
    // Reading with 4 classes must rebuild exactly the objective that was written.
    EXPECT_EQ(ModelObjective::from_stored(name, read, 4), original) << name;
  }
}

TEST(ModelXgboostObjective, ReadingParameters) {
  const auto read = [](const char* name, const char* json) {
    const json::Value v = json::parse(json);
    return objective::objective_params_from_json(name, &v);
  };
  // With no object, or an empty one, count:poisson defaults `max_delta_step` to 0.7, while other
  // objectives get 0.
  EXPECT_EQ(objective::objective_params_from_json("count:poisson", nullptr).max_delta_step, 0.7);
  EXPECT_EQ(read("count:poisson", "{}").max_delta_step, 0.7);
  EXPECT_EQ(read("reg:squarederror", "{}").max_delta_step, 0.0);
  EXPECT_EQ(read("count:poisson", R"({"poisson_regression_param": {"max_delta_step": "1.5"}})").max_delta_step,
            1.5);
  // The boolean true is read as 1.0.
  EXPECT_EQ(read("x", R"({"reg_loss_param": {"scale_pos_weight": true}})").scale_pos_weight, 1.0);
  EXPECT_EQ(
      read("x", R"({"lambdarank_param": {"lambdarank_num_pair_per_sample": "16"}})").lambdarank_num_pair_per_sample,
      16u);
  EXPECT_EQ(read("x", R"({"aft_loss_param": {"aft_loss_distribution": "logistic"}})").aft_loss_distribution,
            obj::AftDistribution::Logistic);
  // The distribution family follows from the objective name alone.
  EXPECT_EQ(read("dist:gamma", "{}").distribution, obj::DistFamily::Gamma);

  const struct {
    const char* member_json;
    std::vector<double> alphas;
  } alphas[] = {
      {R"("[0.1, 0.9]")", {static_cast<double>(0.1f), static_cast<double>(0.9f)}},
      {R"(" (0.1, 0.9) ")", {static_cast<double>(0.1f), static_cast<double>(0.9f)}},
      {R"("0.5")", {0.5}},
      {R"("[]")", {}},
  };
  for (const auto& a : alphas) {
    const std::string doc = std::string(R"({"quantile_loss_param": {"quantile_alpha": )") + a.member_json + "}}";
    EXPECT_EQ(read("reg:quantileerror", doc.c_str()).quantile_alpha, a.alphas) << a.member_json;
  }

  const struct {
    const char* json;
    const char* message;
  } failures[] = {
      {R"({"reg_loss_param": "x"})", "objective parameter block `reg_loss_param` is not an object: \"x\""},
      {R"({"reg_loss_param": {"scale_pos_weight": "abc"}})", "invalid `scale_pos_weight` \"abc\""},
      {R"({"tweedie_regression_param": {"tweedie_variance_power": null}})",
       "invalid `tweedie_variance_power` null"},
      {R"({"lambdarank_param": {"lambdarank_num_pair_per_sample": "1.5"}})",
       "invalid `lambdarank_num_pair_per_sample` \"1.5\""},
      {R"({"quantile_loss_param": {"quantile_alpha": 0.5}})", "invalid `quantile_alpha` 0.5"},
      {R"({"quantile_loss_param": {"quantile_alpha": "[0.1, \"a\"]"}})",
       R"(invalid `quantile_alpha` "[0.1, \"a\"]")"},
      {R"({"expectile_loss_param": {"expectile_alpha": "{}"}})", "invalid `expectile_alpha` \"{}\""},
      {R"({"expectile_loss_param": {"expectile_alpha": "0.5 0.6"}})", "invalid `expectile_alpha` \"0.5 0.6\""},
      {R"({"aft_loss_param": {"aft_loss_distribution": "weibull"}})",
       "invalid `aft_loss_distribution` \"weibull\""},
      // A member the objective does not use is read all the same.
      {R"({"pseudo_huber_param": {"huber_slope": [1]}})", "invalid `huber_slope` [1]"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(error_of([&] { read("reg:squarederror", f.json); }), std::string("model format error: ") + f.message)
        << f.json;
  }
}

TEST(ModelXgboostObjective, BuildObjectiveWrapsRefusals) {
  // A custom objective has nothing to build and yields null instead of an error.
  EXPECT_EQ(objective::build_objective(ModelObjective::custom("my:loss"), 1, 0.0), nullptr);
  EXPECT_EQ(objective::build_objective(built("binary:logistic"), 1, 0.0)->name(), "binary:logistic");
  // The objective's own refusal is wrapped with the `num_target` count as a model format error.
  EXPECT_EQ(error_of([] { objective::build_objective(built("binary:hinge"), 2, 0.0); }),
            "model format error: `num_target` 2: invalid labels: objective `binary:hinge` supports one target per "
            "row, got 2");
}

// ---------------------------------------------------------------------------
// Base scores

TEST(ModelXgboostObjective, FormatBaseScore) {
  const std::vector<float> zero{0.0f};
  // The logistic loss writes the stored 0 as 0.5.
  EXPECT_EQ(objective::format_base_score(zero, *loss_of("binary:logistic")), "[0.5]");
  EXPECT_EQ(objective::format_base_score(std::vector<float>{0.1f, 0.2f, 0.3f}, *loss_of("multi:softprob", 3)),
            "[0.1,0.2,0.3]");
  // Values are written in plain decimal without an exponent, even for 1e-7 and -1e20.
  EXPECT_EQ(objective::format_base_score(std::vector<float>{1e-7f, -1e20f}, *loss_of("reg:squarederror")),
            "[0.0000001,-100000000000000000000]");
  // No values gives an empty list.
  EXPECT_EQ(objective::format_base_score(std::vector<float>{}, *loss_of("reg:squarederror")), "[]");
}

TEST(ModelXgboostObjective, ParseBaseScore) {
  const auto logistic = loss_of("binary:logistic");
  // The logistic loss reads the written 0.5 back as a stored 0.
  EXPECT_EQ(objective::parse_base_score("[0.5]", logistic.get(), 1), std::vector<float>{0.0f});
  const auto softprob = loss_of("multi:softprob", 3);
  // A single entry is repeated for each of the 3 outputs.
  EXPECT_EQ(objective::parse_base_score("[0.1]", softprob.get(), 3), (std::vector<float>{0.1f, 0.1f, 0.1f}));
  const struct {
    const char* text;
    std::size_t outputs;
    std::vector<float> values;
  } cases[] = {
      {"[ 0.5 , 0.25 ]", 2, {0.5f, 0.25f}},
      {"\t[2.4993298E0]\n", 1, {2.4993298f}},
      // Releases before the bracketed form write one bare number.
      {"5E-1", 3, {0.5f, 0.5f, 0.5f}},
      {" -3.2767874E-1 ", 1, {-0.32767874f}},
      {"0.5", 1, {0.5f}},
      {"[1e39,-inf]", 2, {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}},
      {"[7]", 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(objective::parse_base_score(c.text, nullptr, c.outputs), c.values) << c.text;
  }
  EXPECT_TRUE(std::isnan(objective::parse_base_score("[nan]", nullptr, 1)[0]));
  // A single entry may be repeated for up to 65536 outputs.
  EXPECT_EQ(objective::parse_base_score("[0.5]", nullptr, 65536).size(), 65536u);

  const struct {
    const char* text;
    std::size_t outputs;
    const char* message;
  } failures[] = {
      {"[]", 1, "invalid `base_score` `[]`"},
      {" [0.5,] ", 1, "invalid `base_score` ` [0.5,] `"},
      {"[0.5", 1, "invalid `base_score` `[0.5`"},
      {"abc", 1, "invalid `base_score` `abc`"},
      {"0.5,0.25", 2, "invalid `base_score` `0.5,0.25`"},
      {"", 1, "invalid `base_score` ``"},
      {"[0x1]", 1, "invalid `base_score` `[0x1]`"},
      {"[1,2]", 3, "`base_score` has 2 entries for 3 outputs"},
      {"[0.5]", 70000,
       "`base_score` has one entry for 70000 outputs; above 65536 outputs it must list one entry per "
       "output"},
      {"0.5", 70000,
       "`base_score` has one entry for 70000 outputs; above 65536 outputs it must list one entry per "
       "output"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(error_of([&] { objective::parse_base_score(f.text, nullptr, f.outputs); }),
              std::string("model format error: ") + f.message)
        << f.text;
  }
}

}  // namespace
}  // namespace velmarind::model::xgboost

// Whole learner documents: what export writes, what import accepts and
// refuses, the tree order of a document, and round trips through JSON text
// and UBJSON.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/objective.h"
#include "json/reader.h"
#include "json/writer.h"
#include "model/boosted_model.h"
#include "model/ubjson.h"
#include "model/xgboost/document.h"
#include "model/xgboost/exchange.h"
#include "model/xgboost/tree.h"
#include "test_model_support.h"
#include "test_model_xgboost_support.h"

namespace velmarind::model::xgboost {
namespace {

using testing::at;
using testing::error_of;
using testing::ints;
using testing::stump_document;
namespace obj = ::velmarind::objective;
namespace mt = ::velmarind::model::testing;

// This is the smallest positive subnormal float, with bit pattern 1. as_read_back gives it as the
// threshold of a categorical node in a vector-leaf tree.
const float TINY = std::bit_cast<float>(std::uint32_t{1});

// These return references into the document so that tests edit it in place.
json::Value& gb_model(json::Value& d) { return at(d, {"learner", "gradient_booster", "model"}); }
json::Value& learner_param(json::Value& d) { return at(d, {"learner", "learner_model_param"}); }

// Dereferences from_parts, so only names and class counts that build are passed.
ModelObjective built(const char* name, std::uint64_t num_class = 0) {
  obj::ObjectiveParts parts;
  parts.num_class = num_class;
  return ModelObjective::built_in(*obj::Objective::from_parts(name, parts));
}

// A document whose trees are one-leaf trees of the given values, listed
// with `tree_info` and, when given, `iteration_indptr`.
json::Value leaves_document(const std::vector<double>& values, json::Value tree_info,
                            std::optional<json::Value> indptr, const char* objective, const char* num_class) {
  // Starts from the stump document and swaps in one-leaf trees, so each tree's value identifies it
  // after import reorders the trees.
  json::Value d = stump_document();
  json::Array trees;
  for (double v : values) trees.push_back(testing::leaf_tree(v));
  gb_model(d).set("trees", json::Value::from_array(std::move(trees)));
  gb_model(d).set("tree_info", std::move(tree_info));
  if (indptr) {
    gb_model(d).set("iteration_indptr", std::move(*indptr));
  } else {
    // Without indptr the member is erased, so import must derive iteration lengths from
    // num_parallel_tree and the output count.
    testing::erase(d, {"learner", "gradient_booster", "model", "iteration_indptr"});
  }
  // The objective object is replaced by one holding only its name, and num_class is written as a
  // string, the form the learner parameters use.
  at(d, {"learner", "objective"}) = json::Value::from_object({});
  at(d, {"learner", "objective", "name"}) = json::Value::from_string(objective);
  learner_param(d).set("num_class", json::Value::from_string(num_class));
  return d;
}

std::vector<float> leaf_values(const BoostedModel& m) {
  std::vector<float> out;
  // Reads node 0, the only node of the one-leaf trees these tests build.
  for (const auto& t : m.trees()) out.push_back(t.nodes[0].leaf_value);
  return out;
}

// ---------------------------------------------------------------------------
// Import

TEST(ModelXgboostDocument, ImportsTheStump) {
  const BoostedModel m = document::model_from_value(stump_document());
  ASSERT_EQ(m.trees().size(), 1u);
  EXPECT_EQ(m.n_features, 2u);
  EXPECT_EQ(m.n_outputs, 1u);
  EXPECT_EQ(m.n_targets, 1u);
  EXPECT_EQ(m.num_class, 0u);
  EXPECT_EQ(m.num_parallel_tree, 1u);
  EXPECT_EQ(m.base_score, std::vector<float>{0.5f});
  EXPECT_TRUE(m.tree_weights.is_unit());
  // The stump document names no best iteration, so none is set.
  EXPECT_FALSE(m.best_iteration);
  EXPECT_EQ(m.objective().name(), "reg:squarederror");
  const std::vector<float> rows{0.0f, 0.25f, 0.0f, 0.75f, 0.0f, mt::QNAN};
  // Three rows of two features in which only feature 1 varies. The margins are 0.5 + (-1) for 0.25
  // and 0.5 + 2 for 0.75, and the NaN row takes the same branch as 0.25.
  const auto p = m.margins_of(Rows::dense(rows, 2), Iterations::model_default());
  EXPECT_EQ(p.values, (std::vector<float>{-0.5f, 2.5f, -0.5f}));
}

TEST(ModelXgboostDocument, ImportRefusals) {
  using Edit = std::function<void(json::Value&)>;
  // Walks the path with `at` and overwrites the last member with parsed JSON text, so numbers,
  // strings, arrays or null can be planted.
  const auto set = [](std::initializer_list<std::string_view> path, const char* value) -> Edit {
    std::vector<std::string_view> keys(path);
    return [keys, value](json::Value& d) {
      json::Value* cur = &d;
      for (std::string_view k : keys) cur = &at(*cur, {k});
      *cur = json::parse(value);
    };
  };
  // Walks to the parent with find and erases the last key; a one-key path erases from the document
  // itself.
  const auto drop = [](std::initializer_list<std::string_view> path) -> Edit {
    std::vector<std::string_view> keys(path);
    return [keys](json::Value& d) {
      json::Value* cur = &d;
      for (std::size_t i = 0; i + 1 < keys.size(); ++i) cur = cur->find(keys[i]);
      testing::erase(*cur, {keys.back()});
    };
  };
  // Each edit plants one fault. Numeric members may be strings, but num_parallel_tree refuses "0",
  // 1.5, "inf" and null, and a weight_drop of "inf" parses but then fails finiteness. num_feature
  // 1 puts the stump's split on feature 1 out of range, so the node check fires.
  const struct {
    Edit edit;
    const char* message;
  } cases[] = {
      {[](json::Value& d) { d = json::parse("[1]"); }, "missing `learner`"},
      {drop({"learner"}), "missing `learner`"},
      {drop({"learner", "gradient_booster"}), "missing `gradient_booster`"},
      {set({"learner", "gradient_booster", "name"}, "5"), "invalid `name` 5"},
      {set({"learner", "gradient_booster", "name"}, "\"gblinear\""),
       "unsupported gradient_booster `gblinear`: only `gbtree` is supported"},
      {drop({"learner", "gradient_booster", "model"}), "missing `model`"},
      {drop({"learner", "learner_model_param"}), "missing `learner_model_param`"},
      {drop({"learner", "learner_model_param", "num_feature"}), "missing/invalid `num_feature`"},
      {set({"learner", "learner_model_param", "num_feature"}, "\"x\""), "missing/invalid `num_feature`"},
      {set({"learner", "learner_model_param", "num_class"}, "\"3.5\""), "invalid `num_class` \"3.5\""},
      {set({"learner", "learner_model_param", "num_class"}, "-1"), "invalid `num_class` -1"},
      {set({"learner", "learner_model_param", "num_target"}, "[]"), "invalid `num_target` []"},
      {set({"learner", "objective"}, "[]"), "`objective` is not an object: []"},
      {set({"learner", "objective", "name"}, "3"), "invalid `name` 3"},
      {set({"learner", "objective", "name"}, "\"dist:normal\""),
       "objective `dist:normal` is a velmarind extension that XGBoost models cannot carry; save the model in the "
       "native binary or JSON format"},
      {set({"learner", "objective", "name"}, "\"rank:xendcg\""),
       "objective `rank:xendcg` is a velmarind extension that XGBoost models cannot carry; save the model in the "
       "native binary or JSON format"},
      {set({"learner", "objective", "reg_loss_param"}, "{\"scale_pos_weight\": \"-1\"}"),
       "invalid objective parameters: invalid parameter `scale_pos_weight`: must be > 0, got -1"},
      {set({"learner", "objective", "name"}, "\"multi:softprob\""),
       "invalid objective parameters: invalid parameter `num_class`: multiclass objectives require num_class >= 2"},
      // Two targets need two outputs: the one tree is not a whole iteration.
      {set({"learner", "learner_model_param", "num_target"}, "2"),
       "1 trees cannot hold one iteration of 2 outputs"},
      {drop({"learner", "gradient_booster", "model", "trees"}), "missing `model.trees` array"},
      {set({"learner", "gradient_booster", "model", "trees"}, "{}"), "missing `model.trees` array"},
      {drop({"learner", "gradient_booster", "model", "tree_info"}), "missing `tree_info`"},
      {set({"learner", "gradient_booster", "model", "tree_info"}, "[0, 0]"),
       "`tree_info` has 2 entries for 1 trees"},
      {set({"learner", "gradient_booster", "model", "tree_info"}, "[1]"),
       "`tree_info` group 1 out of range for 1 outputs"},
      {set({"learner", "gradient_booster", "model", "tree_info"}, "[-1]"),
       "`tree_info` contains an invalid integer -1"},
      {set({"learner", "gradient_booster", "model", "gbtree_model_param", "num_parallel_tree"}, "\"0\""),
       "invalid `num_parallel_tree`"},
      {set({"learner", "gradient_booster", "model", "gbtree_model_param", "num_parallel_tree"}, "1.5"),
       "invalid `num_parallel_tree`"},
      {set({"learner", "gradient_booster", "model", "gbtree_model_param", "num_parallel_tree"}, "\"inf\""),
       "invalid `num_parallel_tree`"},
      {set({"learner", "gradient_booster", "model", "gbtree_model_param", "num_parallel_tree"}, "null"),
       "invalid `num_parallel_tree`"},
      {set({"learner", "gradient_booster", "model", "iteration_indptr"}, "[0, 2]"),
       "`iteration_indptr` must run monotonically from 0 to the number of trees"},
      {set({"learner", "gradient_booster", "model", "iteration_indptr"}, "[]"),
       "`iteration_indptr` must run monotonically from 0 to the number of trees"},
      {set({"learner", "gradient_booster", "model", "iteration_indptr"}, "[0, 1, 0, 1]"),
       "`iteration_indptr` must run monotonically from 0 to the number of trees"},
      {set({"learner", "gradient_booster", "model", "iteration_indptr"}, "[0, 0, 1]"),
       "iteration 1: outputs have unequal or varying tree counts; layout is not representable"},
      {set({"learner", "gradient_booster", "model", "weight_drop"}, "\"x\""), "`weight_drop` is not an array"},
      {set({"learner", "gradient_booster", "model", "weight_drop"}, "[1, 2]"),
       "`weight_drop` has 2 entries for 1 trees"},
      {set({"learner", "gradient_booster", "model", "weight_drop"}, "[null]"),
       "`weight_drop` contains a non-numeric entry"},
      {set({"learner", "gradient_booster", "model", "weight_drop"}, "[[1]]"),
       "`weight_drop` contains a non-numeric entry"},
      {set({"learner", "gradient_booster", "model", "weight_drop"}, "[\"abc\"]"),
       "`weight_drop` contains a non-numeric entry"},
      {set({"learner", "gradient_booster", "model", "weight_drop"}, "[\"inf\"]"), "tree weights must be finite"},
      {drop({"learner", "learner_model_param", "base_score"}), "missing/invalid `base_score`"},
      {set({"learner", "learner_model_param", "base_score"}, "0.5"), "missing/invalid `base_score`"},
      {set({"learner", "learner_model_param", "base_score"}, "\"abc\""), "invalid `base_score` `abc`"},
      {set({"learner", "learner_model_param", "base_score"}, "\"[nan]\""),
       "base_score must hold one finite value per output (1 outputs, got [NaN])"},
      {set({"learner", "learner_model_param", "num_feature"}, "1"), "tree 0 contains invalid nodes"},
      {set({"learner", "learner_model_param", "num_feature"}, "0"), "model has an invalid feature count"},
  };
  // Each case edits a fresh stump document, and every message carries the common prefix.
  for (const auto& c : cases) {
    json::Value d = stump_document();
    c.edit(d);
    EXPECT_EQ(error_of([&] { document::model_from_value(d); }), std::string("model format error: ") + c.message);
  }
}

TEST(ModelXgboostDocument, TreeFailuresNameTheDocumentTree) {
  // The second document tree holds the fault; in model order it comes
  // first, but the message names its place in the document.
  json::Value d = leaves_document({1.0, 2.0}, ints({1, 0}), ints({0, 2}), "multi:softprob", "2");
  // Two outputs, tree_info [1, 0] and a single iteration put document tree 1 first in model order,
  // yet the message still calls it tree 1.
  testing::erase(gb_model(d).find("trees")->as_array()[1], {"left_children"});
  EXPECT_EQ(error_of([&] { document::model_from_value(d); }),
            "model format error: tree 1: missing `left_children`");
}

// Members removed together fall back to defaults: squared error, one parallel tree, and iteration
// lengths taken from those defaults.
TEST(ModelXgboostDocument, ImportDefaults) {
  json::Value d = stump_document();
  testing::erase(d, {"learner", "gradient_booster", "name"});
  testing::erase(d, {"learner", "objective"});
  testing::erase(d, {"learner", "learner_model_param", "num_class"});
  testing::erase(d, {"learner", "learner_model_param", "num_target"});
  testing::erase(d, {"learner", "gradient_booster", "model", "gbtree_model_param"});
  testing::erase(d, {"learner", "gradient_booster", "model", "iteration_indptr"});
  const BoostedModel m = document::model_from_value(d);
  EXPECT_EQ(m.objective().name(), "reg:squarederror");
  EXPECT_EQ(m.num_parallel_tree, 1u);
  EXPECT_EQ(m.trees().size(), 1u);

  // An empty objective object also defaults to squared error.
  at(d, {"learner", "objective"}) = json::parse("{}");
  EXPECT_EQ(document::model_from_value(d).objective().name(), "reg:squarederror");
  gb_model(d).set("weight_drop", json::parse("[]"));
  EXPECT_TRUE(document::model_from_value(d).tree_weights.is_unit());
  // A weight given as the string "0.5" is read as a number.
  gb_model(d).set("weight_drop", json::parse("[\"0.5\"]"));
  EXPECT_EQ(document::model_from_value(d).tree_weights.per_tree, std::vector<float>{0.5f});
  // true is read as one parallel tree, unlike null, which ImportRefusals refuses.
  at(d, {"learner", "gradient_booster", "model", "gbtree_model_param", "num_parallel_tree"}) = json::parse("true");
  EXPECT_EQ(document::model_from_value(d).num_parallel_tree, 1u);
}

// For these objectives num_target counts targets directly, and "0" is taken as one target. Each
// target gets its own output.
TEST(ModelXgboostDocument, NumTargetCountsTargetsExceptForClassesAndLevels) {
  struct Case {
    const char* objective;
    const char* num_target;
    std::size_t trees;
    const char* alpha;  // quantile_alpha / expectile_alpha, or none
    std::size_t n_targets;
    std::size_t n_outputs;
  };
  const Case cases[] = {
      {"reg:squarederror", "3", 3, nullptr, 3, 3},
      {"reg:squarederror", "0", 1, nullptr, 1, 1},
      {"binary:logistic", "3", 3, nullptr, 3, 3},
      {"reg:pseudohubererror", "2", 2, nullptr, 2, 2},
  };
  for (const Case& c : cases) {
    // One tree per output with tree_info 0, 1, ..., so each iteration is one tree per output.
    std::vector<double> values(c.trees, 0.25);
    json::Array groups;
    for (std::size_t t = 0; t < c.trees; ++t) groups.push_back(json::Value::from_u64(t));
    json::Value d =
        leaves_document(values, json::Value::from_array(std::move(groups)), std::nullopt, c.objective, "0");
    learner_param(d).set("num_target", json::Value::from_string(c.num_target));
    // base_score is given as a bare scalar string for every case.
    learner_param(d).set("base_score", json::Value::from_string("0.5"));
    const BoostedModel m = document::model_from_value(d);
    EXPECT_EQ(m.n_targets, c.n_targets) << c.objective << " " << c.num_target;
    EXPECT_EQ(m.n_outputs, c.n_outputs) << c.objective << " " << c.num_target;
    // Export writes the count back, and the document reads back alike.
    const BoostedModel again = document::model_from_value(document::model_to_value(m));
    EXPECT_EQ(again.n_targets, c.n_targets);
    EXPECT_EQ(again.n_outputs, c.n_outputs);
  }
}

TEST(ModelXgboostDocument, ObjectiveKnownOnlyByName) {
  // A name that no built-in objective has is kept by name only, and num_target 2 gives it two
  // outputs.
  json::Value d = leaves_document({1.0, 2.0}, ints({0, 1}), std::nullopt, "reg:somethingelse", "0");
  learner_param(d).set("num_target", json::Value::from_string("2"));
  const BoostedModel m = document::model_from_value(d);
  EXPECT_EQ(m.objective().name(), "reg:somethingelse");
  EXPECT_EQ(m.objective().objective(), nullptr);
  EXPECT_EQ(m.n_outputs, 2u);
  EXPECT_EQ(m.n_targets, 2u);
  // Without a loss the base score is copied to each output as written, with no conversion.
  EXPECT_EQ(m.base_score, (std::vector<float>{0.5f, 0.5f}));  // no conversion without a loss
  // Its outputs may also come from num_class.
  json::Value classes = leaves_document({1.0, 2.0, 3.0}, ints({0, 1, 2}), std::nullopt, "reg:somethingelse", "3");
  // With num_target left unset, the class count 3 supplies the outputs.
  EXPECT_EQ(document::model_from_value(classes).n_outputs, 3u);
  // It cannot go back.
  EXPECT_EQ(error_of([&] { document::model_to_value(m); }),
            "model format error: objective `reg:somethingelse` has no XGBoost equivalent; cannot export");
}

TEST(ModelXgboostDocument, TreeOrder) {
  struct Case {
    std::vector<double> values;
    json::Value tree_info;
    std::optional<json::Value> indptr;
    const char* num_parallel_tree;
    std::vector<float> model_order;  // leaf values in model order
    std::size_t trees_per_group;
  };
  const Case cases[] = {
      // Group-major within the iteration: the document's second tree feeds
      // output 0.
      {{1, 2}, ints({1, 0}), ints({0, 2}), "1", {2, 1}, 1},
      // Two iterations of two outputs with two parallel trees each, listed
      // in mixed order; the document's num_parallel_tree is not consulted.
      {{1, 2, 3, 4, 5, 6, 7, 8}, ints({1, 0, 0, 1, 1, 1, 0, 0}), ints({0, 4, 8}), "1", {2, 3, 1, 4, 7, 8, 5, 6}, 2},
      // Without iteration_indptr, iterations are num_parallel_tree x outputs
      // trees long.
      {{1, 2, 3, 4}, ints({0, 0, 1, 1}), std::nullopt, "2", {1, 2, 3, 4}, 2},
      {{1, 2, 3, 4}, ints({1, 0, 1, 0}), std::nullopt, "1", {2, 1, 4, 3}, 1},
  };
  // Trees are grouped per iteration, then by output, in the order they appear. In the second case,
  // iteration 0 holds values 1..4 with groups 1,0,0,1, so output 0 gets 2, 3 and output 1 gets 1,
  // 4. Iteration 1 holds 5..8 with groups 1,1,0,0 and gives 7, 8, 5, 6. Four trees per iteration
  // over two outputs make num_parallel_tree 2.
  for (const Case& c : cases) {
    json::Value d = leaves_document(c.values, c.tree_info, c.indptr, "multi:softprob", "2");
    at(d, {"learner", "gradient_booster", "model", "gbtree_model_param", "num_parallel_tree"}) =
        json::Value::from_string(c.num_parallel_tree);
    const BoostedModel m = document::model_from_value(d);
    EXPECT_EQ(leaf_values(m), c.model_order) << json::write(c.tree_info);
    // When trees exist, num_parallel_tree is the count of trees per output in one iteration.
    EXPECT_EQ(m.num_parallel_tree, c.trees_per_group);
  }

  const struct {
    std::vector<double> values;
    json::Value tree_info;
    std::optional<json::Value> indptr;
    const char* num_parallel_tree;
    const char* message;
  } failures[] = {
      {{1, 2, 3},
       ints({0, 0, 1}),
       ints({0, 3}),
       "1",
       "iteration 0: outputs have unequal or varying tree counts; layout is not representable"},
      {{1, 2, 3, 4, 5, 6},
       ints({0, 1, 0, 0, 1, 1}),
       ints({0, 2, 6}),
       "1",
       "iteration 1: outputs have unequal or varying tree counts; layout is not representable"},
      {{1, 2, 3, 4, 5, 6, 7},
       ints({0, 1, 0, 1, 0, 1, 0}),
       std::nullopt,
       "1",
       "7 trees do not form whole iterations of 2 (num_parallel_tree × outputs)"},
      {{1, 2}, ints({0, 1}), std::nullopt, "18446744073709551615", "trees per iteration overflow"},
      {{1}, ints({0}), ints({0, 1}), "1", "1 trees cannot hold one iteration of 2 outputs"},
      {{}, ints({}), ints({0, 0}), "1", "`iteration_indptr` contains an empty iteration"},
  };
  // For [0,0,1] output 0 gets two trees and output 1 gets one. In the second failure, iteration 0
  // has one tree per output and iteration 1 has two, so the counts vary. Seven trees are not whole
  // iterations of 2, and 2^64-1 parallel trees times two outputs overflows.
  for (const auto& f : failures) {
    json::Value d = leaves_document(f.values, f.tree_info, f.indptr, "multi:softprob", "2");
    at(d, {"learner", "gradient_booster", "model", "gbtree_model_param", "num_parallel_tree"}) =
        json::Value::from_string(f.num_parallel_tree);
    EXPECT_EQ(error_of([&] { document::model_from_value(d); }), std::string("model format error: ") + f.message);
  }

  // No trees at all: the document's num_parallel_tree stands.
  for (std::optional<json::Value> indptr : {std::optional<json::Value>(ints({0})), std::optional<json::Value>()}) {
    json::Value d = leaves_document({}, ints({}), indptr, "multi:softprob", "2");
    at(d, {"learner", "gradient_booster", "model", "gbtree_model_param", "num_parallel_tree"}) =
        json::Value::from_string("3");
    const BoostedModel m = document::model_from_value(d);
    EXPECT_TRUE(m.trees().empty());
    EXPECT_EQ(m.num_parallel_tree, 3u);
  }
}

TEST(ModelXgboostDocument, WeightsFollowTheTreeOrder) {
  json::Value d = leaves_document({1, 2}, ints({1, 0}), ints({0, 2}), "multi:softprob", "2");
  gb_model(d).set("weight_drop", json::parse(R"([0.25, "0.75"])"));
  // Weights move with their trees: document tree 1 comes first in model order, so its "0.75"
  // leads. A number and a numeric string both read.
  EXPECT_EQ(document::model_from_value(d).tree_weights.per_tree, (std::vector<float>{0.75f, 0.25f}));
}

// ---------------------------------------------------------------------------
// Export

BoostedModel softprob_model(std::size_t rounds, std::size_t num_parallel_tree, bool weighted) {
  // Seed 11 with three outputs; rounds, parallel trees and weighting come from the caller.
  mt::ModelShape shape;
  shape.n_outputs = 3;
  shape.num_parallel_tree = num_parallel_tree;
  shape.rounds = rounds;
  shape.weighted = weighted;
  shape.tree.categorical = 0.3;
  return mt::random_model(11, shape);
}

// Follows the path with find and returns a copy of what it reaches.
json::Value members_of(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view k : path) cur = cur->find(k);
  return cur ? *cur : json::Value();
}

TEST(ModelXgboostDocument, ExportLayout) {
  const BoostedModel m = softprob_model(2, 2, false);
  const json::Value d = document::model_to_value(m);
  const json::Value model = members_of(d, {"learner", "gradient_booster", "model"});
  // Two rounds, three outputs and two parallel trees make 12 trees. tree_info lists each output's
  // two trees in turn within an iteration, and iteration_indptr cuts at 6 and 12.
  EXPECT_EQ(json::write(*model.find("tree_info")), "[0,0,1,1,2,2,0,0,1,1,2,2]");
  EXPECT_EQ(json::write(*model.find("iteration_indptr")), "[0,6,12]");
  // Counts travel as strings, and an unweighted model writes no weight_drop.
  EXPECT_EQ(json::write(*model.find("gbtree_model_param")), R"({"num_parallel_tree":"2","num_trees":"12"})");
  EXPECT_EQ(model.find("weight_drop"), nullptr);
  EXPECT_EQ(json::write(*model.find("trees")->as_array()[5].find("id")), "5");
  EXPECT_EQ(json::write(members_of(d, {"learner", "gradient_booster", "name"})), "\"gbtree\"");
  const json::Value param = members_of(d, {"learner", "learner_model_param"});
  EXPECT_EQ(param.find("num_class")->as_string(), "3");
  EXPECT_EQ(param.find("num_target")->as_string(), "1");
  EXPECT_EQ(param.find("num_feature")->as_string(), "6");
  EXPECT_EQ(param.find("boost_from_average")->as_string(), "0");
  EXPECT_EQ(json::write(*d.find("version")), "[3,4,2]");
  EXPECT_EQ(json::write(members_of(d, {"learner", "objective"})),
            R"({"name":"multi:softprob","softmax_multiclass_param":{"num_class":"3"}})");

  // Members in ascending key order, whatever order they were set in.
  const std::string text = json::write_pretty(d);
  std::size_t last = 0;
  for (const char* key : {"\"attributes\"", "\"feature_names\"", "\"feature_types\"", "\"gradient_booster\"",
                          "\"learner_model_param\"", "\"objective\"", "\"version\""}) {
    const std::size_t at_key = text.find(key);
    ASSERT_NE(at_key, std::string::npos) << key;
    EXPECT_GT(at_key, last) << key;
    last = at_key;
  }
  // The text opens with learner, whose first members are attributes and feature_names, both empty.
  EXPECT_EQ(text.rfind("{\n  \"learner\": {\n    \"attributes\": {},\n    \"feature_names\": [],", 0), 0u);
}

TEST(ModelXgboostDocument, ExportCoversTheBestIteration) {
  // Four rounds of three outputs hold 12 trees. best_iteration 1 limits the export to rounds 0 and
  // 1, which is 6 trees, and the weighted trees still write no weight_drop.
  BoostedModel m = softprob_model(4, 1, true);
  m.best_iteration = 1;
  const json::Value d = document::model_to_value(m);
  const json::Value model = members_of(d, {"learner", "gradient_booster", "model"});
  EXPECT_EQ(model.find("trees")->as_array().size(), 6u);
  EXPECT_EQ(json::write(*model.find("tree_info")), "[0,1,2,0,1,2]");
  EXPECT_EQ(json::write(*model.find("iteration_indptr")), "[0,3,6]");
  EXPECT_EQ(model.find("gbtree_model_param")->find("num_trees")->as_string(), "6");
  EXPECT_EQ(model.find("weight_drop"), nullptr);
  // Import keeps what was written: the weights of the written trees are in
  // their leaves.
  const BoostedModel back = document::model_from_value(d);
  EXPECT_EQ(back.trees().size(), 6u);
  EXPECT_TRUE(back.tree_weights.is_unit());
  const std::vector<float> rows = mt::random_values(4, 16, 6);
  // Margins that agree bit for bit show that the weights were folded into the leaves and that m's
  // default iteration range ends at the same two rounds.
  EXPECT_TRUE(mt::same_bits(back.margins_of(Rows::dense(rows, 6), Iterations::model_default()).values,
                            m.margins_of(Rows::dense(rows, 6), Iterations::model_default()).values));
}

TEST(ModelXgboostDocument, ShrinkageFoldsWeightsIntoLeaves) {
  mt::ModelShape shape;
  shape.rounds = 2;
  BoostedModel m = mt::random_model(5, shape);
  // Two shrinkage coefficients for two rounds. The written leaves show that tree_weight(t)
  // includes them.
  m.shrinkage = Shrinkage{{1.0, 0.5}, {0.0f}};
  const json::Value d = document::model_to_value(m);
  const json::Value model = members_of(d, {"learner", "gradient_booster", "model"});
  EXPECT_EQ(model.find("weight_drop"), nullptr);
  for (std::size_t t = 0; t < 2; ++t) {
    const tree::RegTree& source = m.trees()[t];
    const std::vector<float> written =
        testing::float_values(*model.find("trees")->as_array()[t].find("split_conditions"));
    // document_order gives, for each written position k, the source node written there, so written
    // values line up with source nodes through it.
    const std::vector<std::size_t> order = tree::document_order(source);
    for (std::size_t k = 0; k < source.nodes.size(); ++k) {
      const tree::Node& node = source.nodes[order[k]];
      // A left child of -1 marks a leaf. Internal nodes' split_conditions hold thresholds, not
      // leaf values, and are skipped.
      if (node.left == -1) {
        EXPECT_EQ(written[k], m.tree_weight(t) * node.leaf_value);
      }
    }
  }
}

TEST(ModelXgboostDocument, ExportRefusals) {
  mt::ModelShape shape;
  shape.rounds = 1;
  const BoostedModel base = mt::random_model(3, shape);
  // Each case edits its own copy of base.
  const auto with = [&](std::function<void(BoostedModel&)> edit) {
    BoostedModel m = base;
    edit(m);
    return m;
  };
  const auto objective = [&](ModelObjective o) { return with([o](BoostedModel& m) { m.set_objective(o, 0.0); }); };
  const struct {
    BoostedModel model;
    const char* message;
  } cases[] = {
      {with([](BoostedModel& m) {
         // The model is both gblinear and dist:normal, and the gblinear message is the one
         // expected, so that refusal comes first.
         m.linear = LinearModel{{0.0f}, {0.0f}};
         m.set_objective(built("dist:normal"), 0.0);
       }),
       "XGBoost model export does not support gblinear models"},
      {with([](BoostedModel& m) {
         auto& t = m.trees_mut()[0];
         // A linear-leaf record with one more offset than nodes and only empty spans is enough to
         // refuse the tree.
         t.linear = ::velmarind::tree::LinearLeaves{
             std::vector<std::uint32_t>(t.nodes.size() + 1, 0), std::vector<double>(t.nodes.size(), 0.0), {}, {}};
       }),
       "XGBoost model export cannot represent linear-leaf trees (`linear_tree`); save the model in the native "
       "binary "
       "or JSON format"},
      {objective(built("dist:normal")),
       "objective `dist:normal` is a velmarind extension that XGBoost models cannot carry; save the model in the "
       "native binary or JSON format"},
      {objective(built("rank:xendcg")),
       "objective `rank:xendcg` is a velmarind extension that XGBoost models cannot carry; save the model in the "
       "native binary or JSON format"},
      {objective(ModelObjective::custom("my:loss")),
       "objective `my:loss` has no XGBoost equivalent; cannot export"},
      {with([](BoostedModel& m) {
         // binary:logistic has one output, so a num_class of 2 has no XGBoost form.
         m.set_objective(built("binary:logistic"), 0.0);
         m.num_class = 2;
       }),
       "`num_class` 2 with objective `binary:logistic` has no XGBoost equivalent; cannot export"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { document::model_to_value(c.model); }),
              std::string("model format error: ") + c.message);
  }
}

TEST(ModelXgboostDocument, LogisticBaseScoreTravelsAsAProbability) {
  mt::ModelShape shape;
  shape.rounds = 1;
  BoostedModel m = mt::random_model(3, shape);
  m.set_objective(built("binary:logistic"), 0.0);
  // A margin of 0 is written as the probability 0.5, the logistic of 0, and import maps it back to
  // 0. scale_pos_weight is written as the string "1".
  m.base_score = {0.0f};
  const json::Value d = document::model_to_value(m);
  EXPECT_EQ(members_of(d, {"learner", "learner_model_param", "base_score"}).as_string(), "[0.5]");
  EXPECT_EQ(members_of(d, {"learner", "objective"}).find("reg_loss_param")->find("scale_pos_weight")->as_string(),
            "1");
  EXPECT_EQ(document::model_from_value(d).base_score, std::vector<float>{0.0f});
}

// ---------------------------------------------------------------------------
// Round trips

// The tree as it reads back: its nodes numbered in the written order,
// internal nodes and vector leaves keep no leaf value, and a vector tree
// keeps the bit-pattern-1 value as a categorical threshold.
// The category list is rebuilt in node order.
tree::RegTree as_read_back(const tree::RegTree& source) {
  // order maps written position to source node, and renamed is its inverse. With order {0, 2, 1},
  // renamed[1] = 2 and renamed[2] = 1, so a root with children 1 and 2 reads back with children 2
  // and 1.
  const std::vector<std::size_t> order = tree::document_order(source);
  std::vector<std::int32_t> renamed(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) renamed[order[k]] = static_cast<std::int32_t>(k);
  tree::RegTree t = source;
  const std::size_t v = t.size_leaf_vector;
  for (std::size_t k = 0; k < order.size(); ++k) {
    tree::Node& n = t.nodes[k];
    n = source.nodes[order[k]];
    if (n.left != -1) {
      n.left = renamed[static_cast<std::size_t>(n.left)];
      n.right = renamed[static_cast<std::size_t>(n.right)];
    }
    // Moves each node's block of v leaf-vector values along with the node; when v is 0 nothing is
    // copied.
    std::copy_n(source.leaf_vectors.begin() + static_cast<std::ptrdiff_t>(order[k] * v), v,
                t.leaf_vectors.begin() + static_cast<std::ptrdiff_t>(k * v));
  }
  // Categories are rebuilt in the new node order, and each categorical node's span is rewritten to
  // its place in the new list.
  std::vector<std::uint32_t> categories;
  for (tree::Node& n : t.nodes) {
    if (n.is_categorical) {
      const auto begin = static_cast<std::uint32_t>(categories.size());
      categories.insert(categories.end(), t.categories.begin() + n.cat_begin, t.categories.begin() + n.cat_end);
      n.cat_begin = begin;
      n.cat_end = static_cast<std::uint32_t>(categories.size());
    }
    // Scalar leaves keep their value. Internal nodes, and every node of a vector-leaf tree, read
    // back with 0.
    if (n.left == -1 && t.size_leaf_vector < 2) continue;
    n.leaf_value = 0.0f;
    // In a vector-leaf tree a categorical node's threshold reads back as TINY.
    if (n.is_categorical && t.size_leaf_vector >= 2) n.split_cond = TINY;
  }
  t.categories = std::move(categories);
  return t;
}

TEST(ModelXgboostDocument, RoundTrips) {
  struct Shape {
    const char* name;
    mt::ModelShape shape;
  };
  std::vector<Shape> shapes;
  {
    // One ModelShape is reused: each push copies the settings so far, and later lines change only
    // some fields.
    mt::ModelShape s;
    s.weighted = false;
    s.tree.categorical = 0.3;
    shapes.push_back({"scalar", s});
    s.n_outputs = 3;
    s.num_parallel_tree = 2;
    s.weighted = true;
    shapes.push_back({"softprob, parallel trees, weights", s});
    s.tree.leaf_vector = 3;
    s.num_parallel_tree = 1;
    s.weighted = false;
    shapes.push_back({"vector leaves", s});
  }
  const std::vector<float> rows = mt::random_values(4, 64, 6);
  for (const Shape& s : shapes) {
    const BoostedModel m = mt::random_model(21, s.shape);
    // validate_structure throws on an invalid random model, so a broken shape shows here rather
    // than in the round trip.
    m.validate_structure();
    const auto expected = m.margins_of(Rows::dense(rows, 6), Iterations::model_default()).values;
    const std::vector<std::pair<const char*, BoostedModel>> loaded = {
        {"json", import_xgboost_json(export_xgboost_json(m))},
        {"ubjson", import_xgboost_ubjson(export_xgboost_ubjson(m))},
    };
    for (const auto& [form, back] : loaded) {
      SCOPED_TRACE(std::string(s.name) + " via " + form);
      ASSERT_EQ(back.trees().size(), m.trees().size());
      // Tree weights travel folded into the leaves: XGBoost reads weights
      // only for its "dart" booster.
      for (std::size_t t = 0; t < m.trees().size(); ++t) {
        // Weights are folded into the leaves before comparing, because they travel that way.
        tree::RegTree folded = m.trees()[t];
        folded.scale_leaves(m.tree_weight(t));
        EXPECT_TRUE(back.trees()[t] == as_read_back(folded)) << "tree " << t;
      }
      EXPECT_TRUE(back.tree_weights.is_unit());
      EXPECT_EQ(back.base_score, m.base_score);
      EXPECT_EQ(back.objective(), m.objective());
      EXPECT_EQ(back.num_class, m.num_class);
      EXPECT_EQ(back.n_outputs, m.n_outputs);
      EXPECT_EQ(back.n_features, m.n_features);
      EXPECT_EQ(back.num_parallel_tree, m.num_parallel_tree);
      EXPECT_TRUE(
          mt::same_bits(back.margins_of(Rows::dense(rows, 6), Iterations::model_default()).values, expected));
    }
    // The two byte forms hold the same document.
    EXPECT_EQ(ubjson::decode(export_xgboost_ubjson(m)),
              json::parse(std::string_view(reinterpret_cast<const char*>(export_xgboost_json(m).data()),
                                           export_xgboost_json(m).size())));
  }
}

// ---------------------------------------------------------------------------
// Byte forms

TEST(ModelXgboostDocument, TypedArrayChooser) {
  using T = ubjson::ElementType;
  // With num_feature 10, split_indices is I32. Most other keys map to a fixed element type, and
  // values depends on its sibling members.
  const json::Value plain = json::parse(R"({"tree_param": {"num_feature": "10"}})");
  const struct {
    const char* key;
    std::optional<T> type;
  } cases[] = {
      {"split_conditions", T::F32},  {"base_weights", T::F32},
      {"loss_changes", T::F32},      {"leaf_weights", T::F32},
      {"sum_hessian", T::F32},       {"weights", T::F32},
      {"left_children", T::I32},     {"right_children", T::I32},
      {"parents", T::I32},           {"categories", T::I32},
      {"categories_nodes", T::I32},  {"sorted_idx", T::I32},
      {"offsets", T::I32},           {"feature_segments", T::I32},
      {"split_indices", T::I32},     {"categories_segments", T::I64},
      {"categories_sizes", T::I64},  {"default_left", T::U8},
      {"split_type", T::U8},         {"values", std::nullopt},
      {"tree_info", std::nullopt},   {"iteration_indptr", std::nullopt},
      {"weight_drop", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(document::xgboost_typed_array(c.key, plain), c.type) << c.key;
  // 3000000000 exceeds the largest I32 value, 2147483647, so split_indices widens to I64.
  EXPECT_EQ(document::xgboost_typed_array("split_indices",
                                          json::parse(R"({"tree_param": {"num_feature": "3000000000"}})")),
            T::I64);
  // An offsets sibling makes values an I8 array.
  EXPECT_EQ(document::xgboost_typed_array("values", json::parse(R"({"offsets": []})")), T::I8);
  const std::optional<T> by_type[] = {T::F32, T::F64, T::I8, T::U8, T::I16, T::I16, T::I32, T::I32, T::I64, T::I64};
  // Type codes 7 to 16 pick the table entry at t - 7. Code 17 and a code given as a string yield
  // no type.
  for (int t = 7; t <= 16; ++t) {
    const json::Value o = json::parse("{\"type\": " + std::to_string(t) + "}");
    EXPECT_EQ(document::xgboost_typed_array("values", o), by_type[t - 7]) << t;
  }
  EXPECT_EQ(document::xgboost_typed_array("values", json::parse(R"({"type": 17})")), std::nullopt);
  EXPECT_EQ(document::xgboost_typed_array("values", json::parse(R"({"type": "7"})")), std::nullopt);
}

// The markers are UBJSON's: d for float32, l for int32, U for uint8 and L for int64. tree_info has
// no `$`, so its elements carry their own markers.
TEST(ModelXgboostDocument, UbjsonTypesTheTreeArrays) {
  mt::ModelShape shape;
  shape.rounds = 1;
  const BoostedModel m = mt::random_model(8, shape);
  const Bytes bytes = export_xgboost_ubjson(m);
  const std::string text(bytes.begin(), bytes.end());
  // Each tree array is typed: `[`, `$`, the element marker, `#`.
  EXPECT_NE(text.find("split_conditions[$d#L"), std::string::npos);
  EXPECT_NE(text.find("left_children[$l#L"), std::string::npos);
  EXPECT_NE(text.find("default_left[$U#L"), std::string::npos);
  EXPECT_NE(text.find("categories_sizes[$L#L"), std::string::npos);
  EXPECT_NE(text.find("tree_info[#L"), std::string::npos);

  // A category beyond the I32 range has a JSON form only.
  BoostedModel big = m;
  // 2147483648 is 2^31, one past the I32 maximum. UBJSON export refuses it, while the JSON form
  // keeps it.
  tree::RegTree t = tree::RegTree::with_root(0.0f, 2.0f);
  using ::velmarind::tree::SplitRule;
  t.expand(0, ::velmarind::tree::NodeSplit{0, true, SplitRule{SplitRule::Categories{{2147483648u}}}}, 1.0f, 1.0f,
           2.0f, 1.0f);
  big.trees_mut() = {t};
  EXPECT_EQ(error_of([&] { export_xgboost_ubjson(big); }),
            "model format error: UBJSON: `categories[0]` = 2147483648 does not fit a I32 typed array");
  EXPECT_EQ(import_xgboost_json(export_xgboost_json(big)).trees()[0].categories,
            std::vector<std::uint32_t>{2147483648u});
}

TEST(ModelXgboostDocument, HostileBytes) {
  const auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  // 200 nested arrays as the value of "learner"; the 128th fails.
  const std::string deep = std::string("{L\0\0\0\0\0\0\0\x07learner", 17) + std::string(200, '[');
  EXPECT_EQ(error_of([&] { import_xgboost_ubjson(bytes(deep)); }),
            "model format error: UBJSON at byte 145: containers nest deeper than 128");
  // A typed array that claims 2^40 elements.
  const std::string huge = std::string("{L\0\0\0\0\0\0\0\x01t[$d#L\0\0\x01\0\0\0\0\0", 24) + "}";
  EXPECT_EQ(error_of([&] { import_xgboost_ubjson(bytes(huge)); }),
            "model format error: UBJSON at byte 24: count 1099511627776 exceeds the 1 remaining bytes");
  // Empty input fails at byte 0.
  EXPECT_EQ(error_of([&] { import_xgboost_ubjson(bytes("")); }),
            "model format error: UBJSON at byte 0: unexpected end of input");
  // A lone Z decodes as UBJSON null, a value with no learner member.
  EXPECT_EQ(error_of([&] { import_xgboost_ubjson(bytes("Z")); }), "model format error: missing `learner`");
  // The byte 0xff never starts a valid UTF-8 sequence, and the message gives its index 13, just
  // after the opening quote.
  EXPECT_EQ(error_of([&] { import_xgboost_json(bytes("{\"learner\": \"\xff\"}")); }),
            "model format error: XgboostJson model is not UTF-8: invalid utf-8 sequence of 1 bytes from index 13");
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  // For 200 nested JSON arrays, only the error kind is checked, not the message.
  try {
    import_xgboost_json(bytes(nested));
    ADD_FAILURE() << "deep JSON was accepted";
  } catch (const VelmarindError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Json) << e.what();
  }
}

}  // namespace
}  // namespace velmarind::model::xgboost

namespace velmarind::model::xgboost {
namespace {

// XGBoost 2.x writes NaN where a split condition is unused (categorical
// nodes, vector leaves): bare NaN, Infinity and -Infinity tokens in JSON,
// non-finite floats in UBJSON. Only XGBoost documents accept them.
TEST(ModelXgboostDocument, NonFiniteTokensOfXgboostDocuments) {
  // AsText turns bare NaN, Infinity and -Infinity into the strings "NaN", "inf" and "-inf", while
  // a plain parse refuses them.
  const json::Value tokens = json::parse("[NaN, Infinity, -Infinity, -1]", json::NonFinite::AsText);
  EXPECT_EQ(tokens, json::parse(R"(["NaN", "inf", "-inf", -1])"));
  for (const char* text : {"[NaN]", "[Infinity]", "[-Infinity]"}) {
    EXPECT_NE(error_of([&] { json::parse(text); }), "") << text;
  }
  // Only those exact spellings are accepted: lower case, Inf, -NaN and trailing letters all fail.
  for (const char* text : {"[nan]", "[Inf]", "[-NaN]", "[NaNa]"}) {
    EXPECT_NE(error_of([&] { json::parse(text, json::NonFinite::AsText); }), "") << text;
  }
  // UBJSON: a NaN `d` payload reads as text only when asked.
  const Bytes nan_d = {'d', 0x7f, 0xc0, 0x00, 0x00};
  // The same rule holds for a UBJSON float payload.
  EXPECT_EQ(ubjson::decode(nan_d, json::NonFinite::AsText), json::Value::from_string("NaN"));
  EXPECT_NE(error_of([&] { ubjson::decode(nan_d); }), "");

  // A categorical node's unused NaN becomes split_cond 0.
  json::Value cat = json::parse(R"({"left_children": [1, -1, -1], "right_children": [2, -1, -1],
    "split_indices": [0, 0, 0], "split_conditions": [NaN, 1, 2], "default_left": [0, 0, 0],
    "split_type": [1, 0, 0], "categories": [3], "categories_nodes": [0], "categories_segments": [0],
    "categories_sizes": [1]})",
                                json::NonFinite::AsText);
  // The root is categorical (split_type 1), so its NaN condition is unused and reads back as +0.0,
  // with all bits zero.
  const tree::RegTree t = tree::tree_from_json(cat, 1);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(t.nodes[0].split_cond), 0u);
  EXPECT_TRUE(t.nodes[0].is_categorical);

  // A used value that is not finite stays refused, by the model's validation.
  for (const char* conditions : {"[NaN, -1, 2]", "[0.5, Infinity, 2]"}) {
    json::Value d = stump_document();
    at(d, {"learner", "gradient_booster", "model", "trees"})
        .as_array()[0]
        .set("split_conditions", json::parse(conditions, json::NonFinite::AsText));
    EXPECT_NE(error_of([&] { document::model_from_value(d); }), "") << conditions;
  }
}

}  // namespace
}  // namespace velmarind::model::xgboost

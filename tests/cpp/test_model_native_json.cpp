// The native JSON form: the written text, the reading rules (defaults,
// enumerations, array form, unknown and repeated keys) with their messages,
// and models embedded in other documents.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "model/codec.h"
#include "model/native_json.h"
#include "test_model_native_support.h"

namespace velmarind::model {
namespace {

// Points at the string's own characters without copying them, so the view is valid only while `s`
// is alive and unchanged.
ByteView bytes_of(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Read and assembled, not validated.
BoostedModel assembled(const std::string& doc) {
  // Parses the text, reads it into the unchecked model and assembles it, skipping validation, so a
  // document that is well formed but structurally wrong still reads. A failure at any of the three
  // stages is thrown, and error_of turns it into its message.
  return native_json::assemble(native_json::UncheckedBoostedModel::read(json::parse(doc)));
}

// Reader messages end with a position, and every document built here is a single line, so the line
// is always 1.
std::string at(std::size_t column) { return " at line 1 column " + std::to_string(column); }
// The 1-based column of the first `needle` in a one-line document.
std::size_t column_of(const std::string& doc, std::string_view needle) {
  // find gives a 0-based index and columns are 1-based, hence the +1. If the needle is missing,
  // the expectation fails and npos + 1 wraps to 0.
  const std::size_t i = doc.find(needle);
  EXPECT_NE(i, std::string::npos) << needle;
  return i + 1;
}

// A single node whose children are both -1, so the tree is one leaf. All eleven node keys are
// present because these are the keys the reader requires.
const std::string LEAF =
    R"({"split_feature":0,"split_cond":0.0,"default_left":true,"left":-1,"right":-1,"leaf_value":0.25,)"
    R"("sum_hess":1.0,"split_gain":0.0,"is_categorical":false,"cat_begin":0,"cat_end":0})";

// A one-tree document with only the required keys, then `extra` members.
std::string doc(const std::string& objective = "reg:squarederror", const std::string& extra = "",
                const std::string& tree_extra = "", std::size_t n_outputs = 1) {
  // Builds one line with no whitespace so that column_of positions match the reader's columns.
  // `tree_extra` lands inside the tree after its "linear":null, and `extra` just before the final
  // brace, so a key already present appears twice. Two outputs give two base scores; any other
  // count gives one.
  return R"({"trees":[{"nodes":[)" + LEAF + R"(],"categories":[],"linear":null)" + tree_extra +
         R"(}],"base_score":[)" + (n_outputs == 2 ? "0.5,0.5" : "0.5") + R"(],"objective":")" + objective +
         R"(","num_class":0,"n_outputs":)" + std::to_string(n_outputs) +
         R"(,"n_targets":1,"n_features":2,"tree_weights":[],"num_parallel_tree":1,"linear":null)" + extra + "}";
}

// The full written form uses two-space indentation and writes every member, including
// objective_params at their defaults and null for each absent record, even though `doc` omits
// them.
TEST(ModelNativeJson, WrittenDocument) {
  BoostedModel m;
  m.n_features = 2;
  m.base_score = {0.5f};
  // The root-only tree supplies the 0.25 leaf_value and 1.0 sum_hess seen in the expected text.
  m.trees_mut().push_back(tree::RegTree::with_root(0.25f, 1.0f));
  const std::string expected = R"({
  "trees": [
    {
      "nodes": [
        {
          "split_feature": 0,
          "split_cond": 0.0,
          "default_left": true,
          "left": -1,
          "right": -1,
          "leaf_value": 0.25,
          "sum_hess": 1.0,
          "split_gain": 0.0,
          "is_categorical": false,
          "cat_begin": 0,
          "cat_end": 0
        }
      ],
      "categories": [],
      "size_leaf_vector": 0,
      "leaf_vectors": [],
      "linear": null
    }
  ],
  "base_score": [
    0.5
  ],
  "objective": "reg:squarederror",
  "objective_params": {
    "scale_pos_weight": 1.0,
    "max_delta_step": 0.0,
    "tweedie_variance_power": 1.5,
    "huber_slope": 1.0,
    "lambdarank_num_pair_per_sample": 32,
    "quantile_alpha": [],
    "expectile_alpha": [],
    "aft_loss_distribution": "normal",
    "aft_loss_distribution_scale": 1.0,
    "dist_gradient": "fisher",
    "dist_split_direction": "random",
    "distribution": null
  },
  "num_class": 0,
  "n_outputs": 1,
  "n_targets": 1,
  "n_features": 2,
  "best_iteration": null,
  "tree_weights": [],
  "num_parallel_tree": 1,
  "linear": null,
  "shrinkage": null,
  "boulevard": null,
  "ebm": null
})";
  EXPECT_EQ(native_json::to_document(m), expected);
  const Bytes encoded = encode(m, ModelFormat::Json);
  // The generic encoder in Json form must produce the very same text as to_document.
  EXPECT_EQ(std::string(encoded.begin(), encoded.end()), expected);
}

// The compact writer adds no whitespace, so whole runs of members can be matched as substrings.
TEST(ModelNativeJson, RecordsAndNumbersAsWritten) {
  BoostedModel m = testing::model_with_records();
  // These values test the number text: 1e-7 is written with an exponent, 0.000001 in plain
  // decimal, 100.0 keeps its fraction, and reg_lambda 1e16 becomes 1e+16.
  m.trees_mut()[0].nodes[0].leaf_value = 1e-7f;
  m.trees_mut()[0].nodes[0].sum_hess = 0.000001f;
  m.trees_mut()[0].nodes[0].split_gain = 100.0f;
  m.boulevard->reg_lambda = 1e16;
  m.boulevard->learning_rate = 0.00001;
  // Clearing both optional parts makes them be written as null, which the expected parts below
  // rely on.
  m.boulevard->truncation.reset();
  m.ebm->boulevard.reset();
  json::Writer w = json::Writer::compact();
  native_json::serialize(m, w);
  const std::string text = w.text();
  for (const char* part : {
           R"("leaf_value":1e-7,"sum_hess":0.000001,"split_gain":100.0,)",
           R"("boulevard":{"dropout":0.1,"learning_rate":0.00001,"subsample":0.8,"reg_lambda":1e+16,)"
           R"("truncation":null,"seed":12345678901234,"intercept_from_labels":true})",
           R"("ebm":{"terms":[[0],[1,4],[5]],"tree_terms":[1,1,1,1],"term_means":[0.5,-0.25,1e-300],)"
           R"("boulevard":null}})",
           R"("linear":{"weights":[0.25,-1.5,0.0,2.0,3.5,-0.0],"bias":[0.75]},)",
           R"("shrinkage":{"factors":[1.0,0.5,0.25,0.125],"base_score":[0.3]},)",
       }) {
    // On a miss, the whole text is printed beside the missing part.
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  // A non-finite number is written as null and does not read back.
  m.trees_mut()[0].nodes[0].leaf_value = std::numeric_limits<float>::infinity();
  // Only the message prefix is compared, because the column depends on where the indented document
  // places the value.
  const std::string bad = native_json::to_document(m);
  EXPECT_NE(bad.find(R"("leaf_value": null)"), std::string::npos);
  EXPECT_NE(testing::error_of([&] { assembled(bad); }).find("invalid type: null, expected f32 at line "),
            std::string::npos);
}

// An empty `message` means the document must read and `check`, if set, inspects the model.
// Otherwise the error text must equal `message` exactly.
struct ReadCase {
  const char* name;
  std::string document;
  std::string message;  // "" when the document reads (and is assembled)
  std::function<void(const BoostedModel&)> check = nullptr;
};

TEST(ModelNativeJson, ReadingRules) {
  const std::string base = doc();
  // `doc` already holds base_score as "[0.5]," so only the appended copy is followed by "}". That
  // copy is the one the duplicate error points at.
  const std::string dupe = doc("reg:squarederror", R"(,"base_score":[0.5])");
  const std::string null_params = doc("reg:squarederror", R"(,"objective_params":null)");
  // `"dist_gradient":` is 16 characters, so the key's column + 16 is the column of the null the
  // error points at.
  const std::string null_gradient = doc("reg:squarederror", R"(,"objective_params":{"dist_gradient":null})");
  const std::string number_gradient = doc("reg:squarederror", R"(,"objective_params":{"dist_gradient":1})");
  const std::string cauchy = doc("reg:squarederror", R"(,"objective_params":{"aft_loss_distribution":"cauchy"})");
  const std::string weibull = doc("dist:gamma", R"(,"objective_params":{"distribution":"weibull"})");
  // doc() ends with `,"linear":null}`, which is 15 characters. Cutting them and closing the object
  // leaves a document without the required linear, and the error is reported at its last column.
  const std::string no_linear = base.substr(0, base.size() - 15) + "}";
  // The tree object lacks linear. "]}]," matches first at the end of "categories":[], and +1 moves
  // the error column to the tree's closing brace.
  const std::string tree_without_linear =
      R"({"trees":[{"nodes":[],"categories":[]}],"base_score":[0.5],"objective":"x","num_class":0,"n_outputs":1,)"
      R"("n_targets":1,"n_features":2,"tree_weights":[],"num_parallel_tree":1,"linear":null})";
  std::string bad_feature = base;
  // `"split_feature":0` is 17 characters and `"split_cond":0.0` is 16, so each replace swaps
  // exactly that member.
  bad_feature.replace(bad_feature.find(R"("split_feature":0)"), 17, R"("split_feature":-1)");
  std::string int_cond = base;
  int_cond.replace(int_cond.find(R"("split_cond":0.0)"), 16, R"("split_cond":3)");
  const std::string bad_best = doc("reg:squarederror", R"(,"best_iteration":-1)");
  // The 5 is at 0-based index 13, hence column 14. Reading stops at this error before any missing
  // field is reported.
  const std::string numeric_objective = R"({"objective":5})";
  // The array form lists members in written key order: trees, base_score, objective,
  // objective_params, num_class, n_outputs, n_targets, n_features, best_iteration, tree_weights,
  // num_parallel_tree, linear, shrinkage, boulevard, ebm. With eleven elements the length error is
  // raised at the closing bracket. In the fifteen-element form, the 3 is best_iteration, which
  // stands even with no trees because nothing is validated.
  const std::string eleven = R"([[],[0.5],"reg:squarederror",{},0,1,1,2,null,[],1])";
  const std::string fifteen = R"([[],[0.5],"reg:squarederror",{},0,1,1,2,3,[],1,null,null,null,null])";
  // The error column is the column of the stray x, the document's last character.
  const std::string trailing = base + " x";

  const std::vector<ReadCase> cases = {
      {"minimal document", base, "",
       [](const BoostedModel& m) {
         EXPECT_EQ(m.trees().size(), 1u);
         // With one output, an unstated size_leaf_vector reads as 0. The two-output cases below
         // require it to be stated.
         EXPECT_EQ(m.trees()[0].size_leaf_vector, 0u);
         // An empty tree_weights array reads as unit weights.
         EXPECT_TRUE(m.tree_weights.is_unit());
         EXPECT_FALSE(m.best_iteration.has_value());
         // Without stated objective_params, reg:squarederror gets max_delta_step 0.0, while
         // count:poisson gets 0.7 in the next case.
         EXPECT_EQ(m.max_delta_step(), 0.0);
       }},
      {"count:poisson default max_delta_step", doc("count:poisson"), "",
       [](const BoostedModel& m) { EXPECT_EQ(m.max_delta_step(), 0.7); }},
      {"stated max_delta_step", doc("count:poisson", R"(,"objective_params":{"max_delta_step":1.5})"), "",
       [](const BoostedModel& m) { EXPECT_EQ(m.max_delta_step(), 1.5); }},
      {"dist:gamma, family absent", doc("dist:gamma"), "",
       [](const BoostedModel& m) { EXPECT_EQ(m.objective().name(), "dist:gamma"); }},
      {"dist:gamma, family named", doc("dist:gamma", R"(,"objective_params":{"distribution":"gamma"})"), ""},
      {"dist:gamma, family null", doc("dist:gamma", R"(,"objective_params":{"distribution":null})"),
       "model format error: objective parameters name distribution None for objective `dist:gamma`"},
      {"dist:gamma, another family", doc("dist:gamma", R"(,"objective_params":{"distribution":"normal"})"),
       "model format error: objective parameters name distribution Some(Normal) for objective `dist:gamma`"},
      {"squared error, family null", doc("reg:squarederror", R"(,"objective_params":{"distribution":null})"), ""},
      {"squared error with a family", doc("reg:squarederror", R"(,"objective_params":{"distribution":"gamma"})"),
       "model format error: objective parameters name distribution Some(Gamma) for objective `reg:squarederror`"},
      {"unknown family", weibull,
       "unknown variant `weibull`, expected one of `normal`, `log_normal`, `gamma`, `poisson`, "
       "`negative_binomial`" +
           at(column_of(weibull, R"("weibull")"))},
      {"enumeration as a one-key map",
       doc("dist:gamma", R"(,"objective_params":{"dist_gradient":{"natural":null},"dist_split_direction":"all"})"),
       "",
       [](const BoostedModel& m) {
         // The {"natural":null} one-key map selects the same variant the plain string would, and
         // "all" is read alongside it.
         const objective::ObjectiveParts p = m.objective().objective()->parts();
         EXPECT_EQ(p.dist_gradient, objective::DistGradient::Natural);
         EXPECT_EQ(p.dist_split_direction, objective::DistSplitDirection::All);
       }},
      {"enumeration given null", null_gradient,
       "expected value" + at(column_of(null_gradient, R"("dist_gradient":null)") + 16)},
      {"enumeration given a number", number_gradient, "expected value" + at(column_of(number_gradient, "1}"))},
      {"unknown enumeration name", cauchy,
       "unknown variant `cauchy`, expected one of `normal`, `logistic`, `extreme`" +
           at(column_of(cauchy, R"("cauchy")"))},
      {"parameters given null", null_params,
       "invalid type: null, expected struct PartialStoredObjectiveParams" +
           at(column_of(null_params, R"("objective_params":null)") + 19)},
      {"custom objective name", doc("my-loss"), "",
       [](const BoostedModel& m) {
         // A name that is not built in is kept as a custom objective rather than refused.
         EXPECT_TRUE(m.objective().is_custom());
         EXPECT_EQ(m.objective().name(), "my-loss");
       }},
      {"document without linear", no_linear, "missing field `linear`" + at(no_linear.size())},
      {"tree without linear", tree_without_linear,
       "missing field `linear`" + at(column_of(tree_without_linear, "]}],") + 1)},
      {"two outputs, size_leaf_vector not stated", doc("reg:squarederror", "", "", 2),
       "model format error: tree 0 of a 2-output model does not state size_leaf_vector"},
      {"two outputs, size_leaf_vector stated", doc("reg:squarederror", "", R"(,"size_leaf_vector":0)", 2), ""},
      {"unknown keys at every level",
       doc("reg:squarederror", R"(,"later":{"a":[1,{"b":null}],"c":"d"})", R"(,"note":[[],{}])"), ""},
      {"repeated key", dupe, "duplicate field `base_score`" + at(column_of(dupe, "[0.5]}"))},
      {"split_feature of -1", bad_feature,
       "invalid value: integer `-1`, expected u32" + at(column_of(bad_feature, "-1,\"split_cond"))},
      {"split_cond as an integer", int_cond, "",
       [](const BoostedModel& m) { EXPECT_EQ(m.trees()[0].nodes[0].split_cond, 3.0f); }},
      {"negative best_iteration", bad_best,
       "invalid value: integer `-1`, expected usize" + at(column_of(bad_best, "-1}"))},
      {"objective as a number", numeric_objective, "invalid type: integer `5`, expected a string" + at(14)},
      {"array form", fifteen, "",
       [](const BoostedModel& m) {
         // The ninth array element (3) became best_iteration and the eighth (2) became n_features.
         EXPECT_EQ(m.best_iteration, std::optional<std::size_t>(3));
         EXPECT_EQ(m.n_features, 2u);
       }},
      {"array form too short", eleven,
       "invalid length 11, expected struct UncheckedBoostedModel with 15 elements" + at(eleven.size())},
      {"trailing characters", trailing, "trailing characters" + at(trailing.size())},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      BoostedModel m;
      // If it throws, the assembly is run again only to print its message. ASSERT ends the whole
      // test, so the remaining cases are not run.
      ASSERT_NO_THROW(m = assembled(c.document)) << testing::error_of([&] { assembled(c.document); });
      if (c.check) c.check(m);
    } else {
      EXPECT_EQ(testing::error_of([&] { assembled(c.document); }), c.message);
    }
  }
}

// decode validates after reading, so faults that `assembled` lets through are refused here.
TEST(ModelNativeJson, DecodingValidatesAndKeepsErrorsAsTheyAre) {
  std::string doc_text = doc();
  EXPECT_NO_THROW(native_json::decode(bytes_of(doc_text)));
  // Leading and trailing whitespace of the four JSON kinds.
  std::string padded = " \t\n" + doc_text + "\r\n ";
  // Space, tab, newline and carriage return around the document are all accepted by the generic
  // Json decode.
  EXPECT_NO_THROW(decode(bytes_of(padded), ModelFormat::Json));
  // Validation failures and conversion failures come as they are.
  std::string bad_child = doc_text;
  // `"right":-1` is 10 characters. The single node gets a right child 7 that does not exist, which
  // only validation notices.
  bad_child.replace(bad_child.find(R"("right":-1)"), 10, R"("right":7)");
  EXPECT_EQ(testing::error_of([&] { native_json::decode(bytes_of(bad_child)); }),
            "model format error: tree 0 contains invalid nodes");
  // The family mismatch is reported with the same text as when reading without validation.
  std::string wrong_family = doc("reg:squarederror", R"(,"objective_params":{"distribution":"gamma"})");
  EXPECT_EQ(
      testing::error_of([&] { native_json::decode(bytes_of(wrong_family)); }),
      "model format error: objective parameters name distribution Some(Gamma) for objective `reg:squarederror`");
  // Nesting beyond the reader's limit.
  std::string deep = R"({"later":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_NE(testing::error_of([&] { native_json::decode(bytes_of(deep)); }).find("recursion limit exceeded"),
            std::string::npos);
}

TEST(ModelNativeJson, BoulevardTruncationOfZeroIsUnset) {
  // All four spellings of zero, and null, read as no truncation and are written back as null.
  for (const char* zero : {"0", "0.0", "-0.0", "null"}) {
    SCOPED_TRACE(zero);
    const std::string text =
        doc("reg:squarederror", std::string(R"(,"boulevard":{"dropout":0.0,"learning_rate":1.0,)") +
                                    R"("subsample":1.0,"reg_lambda":0.0,"truncation":)" + zero +
                                    R"(,"seed":7,"intercept_from_labels":false})");
    const BoostedModel m = assembled(text);
    ASSERT_TRUE(m.boulevard.has_value());
    EXPECT_FALSE(m.boulevard->truncation.has_value());
    EXPECT_NE(native_json::to_document(m).find(R"("truncation": null)"), std::string::npos);
  }
  // The array form of boulevard follows the written key order, so its fifth element, 2.5, is the
  // truncation.
  const BoostedModel set = assembled(doc("reg:squarederror", R"(,"boulevard":[0.0,1.0,1.0,0.0,2.5,7,true])"));
  EXPECT_EQ(set.boulevard->truncation, std::optional<double>(2.5));
  // The string is the whole parsed value, so the error sits at column 1.
  EXPECT_EQ(testing::error_of([] { native_json::truncation_from_json(json::parse(R"("x")")); }),
            "invalid type: string \"x\", expected f64 at line 1 column 1");
}

TEST(ModelNativeJson, EmbeddedModels) {
  std::vector<BoostedModel> models;
  // Two different seeds, so a mix-up between the two models would show.
  for (std::uint64_t seed : {61, 62}) models.push_back(testing::random_model(seed, testing::ModelShape{}));
  json::Writer w = json::Writer::compact();
  w.begin_object();
  w.key("kind");
  w.value("forest");
  native_json::serialize_models(models, w);
  w.end_object();
  const json::Value enclosing = json::parse(w.text());
  // serialize_models wrote the list under the "models" key of the open object, and
  // deserialize_list reads that member back.
  const std::vector<BoostedModel> back = native_json::deserialize_list(*enclosing.find("models"));
  ASSERT_EQ(back.size(), 2u);
  // Only the trees are compared here.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(back[i].trees(), models[i].trees());

  // A conversion failure of an embedded model is a JSON error at the end of
  // that model's object, with the library error's display text.
  const std::string bad_model = doc("reg:squarederror", R"(,"best_iteration":4)");
  const std::string text = "{\"models\": [\n" + doc() + ",\n  " + bad_model + "\n]}";
  const json::Value parsed = json::parse(text);
  try {
    native_json::deserialize_list(*parsed.find("models"));
    ADD_FAILURE() << "no error";
  } catch (const VelmarindError& e) {
    // The message comes from the model library, but the error kind is Json because it is raised at
    // a position in the enclosing document.
    EXPECT_EQ(e.kind(), ErrorKind::Json);
    EXPECT_EQ(std::string(e.what()),
              "model format error: best_iteration 4 is out of range for 1 iterations at line 3 column " +
                  std::to_string(2 + bad_model.size()));
  }
}

}  // namespace
}  // namespace velmarind::model

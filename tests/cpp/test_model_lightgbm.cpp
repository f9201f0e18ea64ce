// LightGBM text import: the split-rule conversion, the tree checks, the
// document checks and the objective mapping, each as a table of cases. The
// models LightGBM itself writes are checked against LightGBM's predictions
// in tests/python/test_lightgbm_interop.py.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "model/codec.h"
#include "model/lightgbm/import.h"
#include "model/lightgbm/tree.h"
#include "test_model_support.h"

namespace velmarind::model {
namespace {

namespace lg = lightgbm;
using testing::error_of;

// Compares floats by bit pattern, so that, for example, -0.0 and 0.0 count as different.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The message a tree conversion fails with, "" on success.
std::string tree_error(const lg::TreeFields& fields, std::size_t n_features = 3) {
  try {
    (void)lg::convert_tree(fields, n_features);
  } catch (const lg::Failure& f) {
    return f.message;
  }
  return "";
}

// A two-leaf tree on feature 0 with threshold 0.5, NaN missing type,
// default left; `changes` replace or (with an empty value... none) add keys.
lg::TreeFields stump(std::initializer_list<std::pair<std::string_view, std::string_view>> changes = {}) {
  // left_child -1 and right_child -2 are leaf references. Because leaves are numbered after the
  // single internal node, they become nodes 1 and 2, as the node_id checks further down show. The
  // missing type sits in bits 2 and 3 of decision_type: 10 gives 2, while 12 gives the type 3 that
  // the refusal cases reject.
  lg::TreeFields f = {
      {"num_leaves", "2"},       {"num_cat", "0"},        {"split_feature", "0"}, {"split_gain", "1.5"},
      {"threshold", "0.5"},      {"decision_type", "10"}, {"left_child", "-1"},   {"right_child", "-2"},
      {"leaf_value", "1.25 -2"}, {"leaf_weight", "3 4"},  {"leaf_count", "3 4"},  {"internal_value", "0"},
      {"internal_weight", "7"},  {"internal_count", "7"}, {"is_linear", "0"},     {"shrinkage", "1"}};
  // operator[] replaces a key that stump already sets and inserts any other, such as
  // cat_boundaries or leaf_const.
  for (const auto& [key, value] : changes) f[key] = value;
  return f;
}

TEST(LightgbmSplit, NumericSplitsMatchAtMostTheThreshold) {
  // missing follows the case comments: 0 none, 1 zero, 2 NaN. swap says the children are exchanged
  // because the threshold is beyond the f32 range.
  struct Case {
    int missing;
    bool default_left;
    double threshold;
    std::uint32_t split_cond;
    bool expect_default_left;
    bool swap;
  };
  const std::uint32_t ZERO_BAND_ABOVE = 0x0554AD2F;
  const std::uint32_t MINUS_ZERO_BAND = 0x8554AD2E;
  // Each split_cond is the smallest f32 above the double threshold, so an f32 value lies below
  // split_cond exactly when it is at most the threshold. For example, 0.5 is itself an f32, so the
  // bound is the next f32 after it.
  const Case cases[] = {
      {2, true, 0.5, 0x3F000001, true, false},                  // 0.5 itself still goes left
      {2, false, 0.5, 0x3F000001, false, false},                // the bit decides for NaN
      {2, true, 1e300, 0xFF7FFFFF, false, true},                // beyond f32: swapped below the lowest f32
      {2, true, -0.0, 0x00000001, true, false},                 // from zero, the smallest subnormal
      {2, true, 0.1, 0x3DCCCCCD, true, false},                  // 0.1f lies above 0.1: it is the bound itself
      {2, true, 0.30000001192092896, 0x3E99999B, true, false},  // exactly an f32: the next one
      {0, true, -1.0, 0xBF7FFFFF, false, false},                // none: missing goes where 0 goes
      {0, false, 0.0, 0x00000001, true, false},
      {1, true, 3.0, 0x40400001, true, false},  // zero: zeros and missing go left
      {1, true, -1e-36, ZERO_BAND_ABOVE, true, false},
      {1, false, -5.0, 0xC09FFFFF, false, false},
      {1, false, 0.0, MINUS_ZERO_BAND, false, false},
  };
  for (const Case& c : cases) {
    const lg::NumericSplit s = lg::numeric_split(c.missing, c.default_left, c.threshold);
    EXPECT_EQ(bits(s.split_cond), c.split_cond) << c.missing << " " << c.threshold;
    EXPECT_EQ(s.default_left, c.expect_default_left) << c.missing << " " << c.threshold;
    EXPECT_EQ(s.swap, c.swap) << c.missing << " " << c.threshold;
  }
  // Yields the Failure message, or an empty string when numeric_split accepts its inputs.
  const auto message = [](int missing, bool left, double threshold) {
    try {
      (void)lg::numeric_split(missing, left, threshold);
    } catch (const lg::Failure& f) {
      return f.message;
    }
    return std::string();
  };
  // With zeros as missing, a threshold of -5 and default left, zero would go left while values
  // just below and just above zero go right. The mirrored case with default right is accepted in
  // the table above.
  EXPECT_EQ(message(1, true, -5.0),
            "zero_as_missing split at -5 sends zeros left while values on both sides of zero go the other way, "
            "which a threshold cannot express");
  EXPECT_EQ(message(1, false, 3.0),
            "zero_as_missing split at 3 sends zeros right while values on both sides of zero go the other way, "
            "which a threshold cannot express");
  EXPECT_EQ(message(2, true, std::nan("")), "threshold is NaN");
}

TEST(LightgbmTree, ConvertsNodesLeavesAndCategories) {
  // The root comes first and the two leaves follow. sum_hess comes from internal_weight 7 for the
  // root and from leaf_weight 4 for leaf 1.
  const tree::RegTree t = lg::convert_tree(stump(), 3);
  ASSERT_EQ(t.nodes.size(), 3u);
  EXPECT_EQ(t.nodes[0].left, 1);
  EXPECT_EQ(t.nodes[0].right, 2);
  EXPECT_EQ(t.nodes[0].sum_hess, 7.0f);
  EXPECT_EQ(t.nodes[0].split_gain, 1.5f);
  EXPECT_EQ(t.nodes[1].leaf_value, 1.25f);
  EXPECT_EQ(t.nodes[2].leaf_value, -2.0f);
  EXPECT_EQ(t.nodes[2].sum_hess, 4.0f);
  // 0.5 itself goes left and the next f32 above it goes right. NaN goes left because stump
  // defaults left.
  EXPECT_EQ(t.predict_dense(std::vector<float>{0.5f, 0, 0}), 1.25f);
  EXPECT_EQ(t.predict_dense(std::vector<float>{std::nextafter(0.5f, 1.0f), 0, 0}), -2.0f);
  EXPECT_EQ(t.predict_dense(std::vector<float>{testing::QNAN, 0, 0}), 1.25f);

  // One leaf: no split arrays, and LightGBM's empty `leaf_weight=`.
  const tree::RegTree one = lg::convert_tree(
      {{"num_leaves", "1"}, {"num_cat", "0"}, {"leaf_value", "3"}, {"leaf_weight", ""}, {"split_gain", ""}}, 3);
  ASSERT_EQ(one.nodes.size(), 1u);
  EXPECT_TRUE(one.nodes[0].is_leaf());
  EXPECT_EQ(one.nodes[0].leaf_value, 3.0f);

  // Set 0 has bit 0 of its first word and bit 1 of its second: categories 0 and 33.
  const tree::RegTree cat = lg::convert_tree(stump({{"decision_type", "11"},
                                                    {"threshold", "0"},
                                                    {"num_cat", "1"},
                                                    {"cat_boundaries", "0 2"},
                                                    {"cat_threshold", "1 2"}}),
                                             3);
  EXPECT_TRUE(cat.nodes[0].is_categorical);
  // Although decision_type 11 keeps the default bit of stump's 10, the categorical node is not
  // expected to default left. NaN therefore reaches the right leaf below.
  EXPECT_FALSE(cat.nodes[0].default_left);
  EXPECT_EQ(cat.categories, (std::vector<std::uint32_t>{0, 33}));
  EXPECT_EQ(cat.predict_dense(std::vector<float>{33.0f, 0, 0}), 1.25f);
  EXPECT_EQ(cat.predict_dense(std::vector<float>{1.0f, 0, 0}), -2.0f);
  EXPECT_EQ(cat.predict_dense(std::vector<float>{testing::QNAN, 0, 0}), -2.0f);
  // LightGBM sends -3 right as missing; we read it as category 0.
  EXPECT_EQ(cat.predict_dense(std::vector<float>{-3.0f, 0, 0}), 1.25f);

  // A threshold at or above the largest f32 swaps the children.
  const tree::RegTree big = lg::convert_tree(stump({{"threshold", "1e300"}}), 3);
  EXPECT_EQ(big.nodes[0].left, 2);
  EXPECT_EQ(big.nodes[0].right, 1);
  EXPECT_EQ(big.predict_dense(std::vector<float>{3e38f, 0, 0}), 1.25f);
  EXPECT_EQ(big.predict_dense(std::vector<float>{testing::QNAN, 0, 0}), 1.25f);

  // Linear leaves with no terms: offsets all 0, intercepts from leaf_const.
  const tree::RegTree lin =
      lg::convert_tree(stump({{"is_linear", "1"}, {"leaf_const", "0.5 -1"}, {"num_features", "0 0"}}), 3);
  ASSERT_TRUE(lin.linear.has_value());
  EXPECT_EQ(lin.linear->offsets, (std::vector<std::uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(lin.linear->intercepts, (std::vector<double>{0, 0.5, -1}));
}

TEST(LightgbmTree, RefusesMalformedTrees) {
  struct Case {
    lg::TreeFields fields;
    std::string message;
  };
  const std::string zero_as_missing =
      "node 0: zero_as_missing split at -5 sends zeros left while values on both sides of zero go the other way, "
      "which a threshold cannot express";
  // Per-node messages carry a "node N: " prefix, so the zero_as_missing text from numeric_split
  // arrives as "node 0: ...". A num_leaves of 20 digits overflows u64 and is reported as an
  // invalid value. 1000000000 leaves is refused by the entry-count check.
  const Case cases[] = {
      {{{"num_cat", "0"}}, "missing `num_leaves`"},
      {stump({{"num_leaves", "0"}}), "`num_leaves` is 0"},
      {stump({{"num_leaves", "x"}}), "invalid `num_leaves` value `x`"},
      {stump({{"num_leaves", "99999999999999999999"}}), "invalid `num_leaves` value `99999999999999999999`"},
      {stump({{"num_leaves", "1000000000"}}), "`leaf_value` has 2 entries, expected 1000000000"},
      {stump({{"leaf_value", "1 x"}}), "`leaf_value` holds an invalid entry `x`"},
      {stump({{"leaf_count", "3 -4"}}), "`leaf_count` holds a negative count"},
      {stump({{"leaf_weight", ""}}), "`leaf_weight` has 0 entries, expected 2"},
      {stump({{"leaf_value", "1 1e39"}}), "leaf 1 value 1" + std::string(39, '0') + " is not a finite f32"},
      {stump({{"split_feature", "3"}}), "node 0: split feature 3 is out of range"},
      {stump({{"split_feature", "-1"}}), "node 0: split feature -1 is out of range"},
      {stump({{"decision_type", "16"}}), "node 0: unknown decision_type 16"},
      {stump({{"decision_type", "-1"}}), "node 0: unknown decision_type -1"},
      {stump({{"decision_type", "12"}}), "node 0: unknown missing type 3"},
      {stump({{"right_child", "-3"}}), "node 0: child reference -3 is out of range"},
      {stump({{"right_child", "1"}}), "node 0: child reference 1 is out of range"},
      {stump({{"right_child", "-9223372036854775808"}}),
       "node 0: child reference -9223372036854775808 is out of range"},
      {stump({{"threshold", "nan"}}), "node 0: threshold is NaN"},
      {stump({{"decision_type", "6"}, {"threshold", "-5"}}), zero_as_missing},
      {stump({{"is_linear", "2"}}), "`is_linear` is 2"},
      {stump({{"split_gain", "1 2"}}), "`split_gain` has 2 entries, expected 1"},
      {[] {
         lg::TreeFields f = stump();
         f.erase("threshold");
         return f;
       }(),
       "missing `threshold`"},
      {[] {
         lg::TreeFields f = stump();
         f.erase("num_cat");
         return f;
       }(),
       "missing `num_cat`"},
      {{{"num_leaves", "1"}, {"num_cat", "0"}, {"leaf_value", "3"}, {"split_gain", "1"}},
       "`split_gain` has 1 entries, expected 0"},
      {{{"num_leaves", "1"}, {"num_cat", "0"}, {"leaf_value", "3"}, {"leaf_weight", "1 2"}},
       "`leaf_weight` has 2 entries, expected 1"},
      {stump({{"num_cat", "18446744073709551615"}}), "`num_cat` overflows"},
      {stump({{"num_cat", "1"}, {"cat_boundaries", "1 2"}, {"cat_threshold", "1 1"}}),
       "`cat_boundaries` does not ascend from 0"},
      {stump({{"num_cat", "2"}, {"cat_boundaries", "0 2 1"}, {"cat_threshold", "1"}}),
       "`cat_boundaries` does not ascend from 0"},
      {stump({{"num_cat", "1"}, {"cat_boundaries", "0 67108865"}, {"cat_threshold", "1"}}),
       "`cat_threshold` has 1 entries, expected 67108865"},
      {stump({{"decision_type", "1"},
              {"threshold", "1"},
              {"num_cat", "1"},
              {"cat_boundaries", "0 1"},
              {"cat_threshold", "1"}}),
       "node 0: categorical threshold 1 names no category set"},
      {stump({{"decision_type", "1"},
              {"threshold", "0.5"},
              {"num_cat", "1"},
              {"cat_boundaries", "0 1"},
              {"cat_threshold", "1"}}),
       "node 0: categorical threshold 0.5 names no category set"},
      {stump({{"decision_type", "1"},
              {"threshold", "0"},
              {"num_cat", "1"},
              {"cat_boundaries", "0 1"},
              {"cat_threshold", "0"}}),
       "node 0: category set 0 is empty"},
      {{{"num_leaves", "3"},
        {"num_cat", "1"},
        {"split_feature", "0 1"},
        {"threshold", "0 0"},
        {"decision_type", "1 1"},
        {"left_child", "1 -1"},
        {"right_child", "-3 -2"},
        {"leaf_value", "1 2 3"},
        {"cat_boundaries", "0 1"},
        {"cat_threshold", "5"}},
       "node 1: category set 0 is used by two splits"},
      {stump({{"is_linear", "1"}, {"num_features", "1 0"}}), "missing `leaf_features`"},
      {stump({{"is_linear", "1"}, {"num_features", "18446744073709551615 1"}}), "`num_features` overflows"},
      {stump({{"is_linear", "1"}, {"num_features", "1 0"}, {"leaf_features", "3"}, {"leaf_coeff", "1"}}),
       "linear leaf feature 3 is out of range"},
      {stump({{"is_linear", "1"}, {"leaf_const", "inf 0"}}), "a linear leaf coefficient is not finite"},
  };
  // tree_error's default of 3 features is why split feature 3 counts as out of range.
  for (const Case& c : cases) EXPECT_EQ(tree_error(c.fields), c.message) << c.message;
  // A negative child -k names leaf k-1, placed after the internal nodes. With one internal node,
  // -2 becomes 1 + 1 = 2, while an index of 0 or more is kept as it is.
  EXPECT_EQ(lg::node_id(-2, 1, 2), 2);
  EXPECT_EQ(lg::node_id(0, 1, 2), 0);
}

// A regression model of `trees` (whole blocks, each ending in an empty
// line) under the header `header`.
std::string model(std::string header, std::string trees) { return header + "\n" + trees + "end of trees\n"; }

// max_feature_idx=1 implies two features, matching the two feature_names and feature_infos
// entries.
const std::string HEADER =
    "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\nmax_feature_idx=1\n"
    "objective=regression\nfeature_names=a b\nfeature_infos=none none\n";
// Its size, including the blank line at the end, is what a correct `tree_sizes` entry must record.
const std::string BLOCK0 =
    "Tree=0\nnum_leaves=2\nnum_cat=0\nsplit_feature=1\nthreshold=0.5\ndecision_type=2\nleft_child=-1\n"
    "right_child=-2\nleaf_value=1 2\nleaf_count=3 4\n\n";

// error_of's text includes the "model format error: LightGBM model: " prefix that the expected
// messages below prepend.
std::string import_error(const std::string& text) {
  return error_of([&] { (void)lg::import_lightgbm_text(text); });
}

// Replaces only the first occurrence and returns s unchanged when `from` is absent.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  const std::size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(LightgbmImport, ReadsAWholeModel) {
  const BoostedModel m =
      lg::import_lightgbm_text(model(HEADER, BLOCK0) + "\nparameters:\n[alpha: 2]\nend of parameters\n");
  EXPECT_EQ(m.n_features, 2u);
  EXPECT_EQ(m.trees().size(), 1u);
  EXPECT_EQ(m.objective().name(), "reg:squarederror");
  EXPECT_EQ(m.base_score, std::vector<float>{0.0f});
  // Detected by its first line; CRLF line ends load without `tree_sizes`.
  std::string all_crlf;
  for (char c : model(HEADER, BLOCK0)) {
    // A '\r' goes before every '\n', including those of the blank lines.
    if (c == '\n') all_crlf += '\r';
    all_crlf += c;
  }
  const Bytes bytes(all_crlf.begin(), all_crlf.end());
  EXPECT_EQ(detect_format(bytes), ModelFormat::Lightgbm);
  EXPECT_EQ(decode(bytes, ModelFormat::Lightgbm).trees().size(), 1u);
  // `tree_sizes` spans a block up to the next block or `end of trees`.
  EXPECT_NO_THROW(
      (void)lg::import_lightgbm_text(replace(model(HEADER, BLOCK0), "label_index=0", "label_index=-3")));
  EXPECT_NO_THROW(
      (void)lg::import_lightgbm_text(replace(model(HEADER, BLOCK0), "label_index=0", "label_index= +3 ")));
  EXPECT_NO_THROW(
      (void)lg::import_lightgbm_text(model(HEADER + "tree_sizes=" + std::to_string(BLOCK0.size()) + "\n", BLOCK0)));
  // BLOCK0 has 11 line ends, so the CRLF copy is 11 bytes longer than `tree_sizes` records, and
  // the message names that difference.
  EXPECT_EQ(import_error(replace(all_crlf, "feature_infos",
                                 "tree_sizes=" + std::to_string(BLOCK0.size()) + "\r\nfeature_infos")),
            "model format error: LightGBM model: tree 0 spans " + std::to_string(BLOCK0.size() + 11) +
                " bytes but `tree_sizes` records " + std::to_string(BLOCK0.size()) +
                " (the file has CRLF line ends; LightGBM writes LF)");
}

TEST(LightgbmImport, RefusesMalformedDocuments) {
  const std::string block1 = replace(BLOCK0, "Tree=0", "Tree=1");
  const std::string block2 = replace(BLOCK0, "Tree=0", "Tree=2");
  const std::string three = replace(HEADER, "num_tree_per_iteration=1", "num_tree_per_iteration=3");
  struct Case {
    std::string text;
    std::string message;
  };
  // Trees must be numbered consecutively from 0. When `tree_sizes` lists too few values or a wrong
  // first size, the size mismatch is reported before the count. "a  b c" counts as 3 names, so
  // repeated spaces add no empty name.
  const Case cases[] = {
      {"\n\ntree2\n", "not a LightGBM text model (the first line is not `tree`)"},
      {replace(model(HEADER, BLOCK0), "version=v4", "version=v3"),
       "model version \"v3\" is not LightGBM 4.x's `v4`"},
      {replace(model(HEADER, BLOCK0), "version=v4\n", ""),
       "model version \"(missing)\" is not LightGBM 4.x's `v4`"},
      {replace(model(HEADER, BLOCK0), "label_index", "colour=red\nlabel_index"),
       "unknown header line `colour=red`"},
      {replace(model(HEADER, BLOCK0), "label_index", "num_class=1\nlabel_index"),
       "duplicate header key `num_class`"},
      {model(HEADER, BLOCK0 + block2), "expected `Tree=1`, found `Tree=2`"},
      {HEADER + "\n" + BLOCK0, "truncated: no `end of trees` line"},
      {HEADER, "truncated: no `end of trees` line"},
      {model(HEADER, replace(BLOCK0, "num_cat=0", "num_cat")), "tree 0: malformed line `num_cat`"},
      {model(HEADER, replace(BLOCK0, "num_cat=0", "colour=0")), "tree 0: unknown key `colour`"},
      {model(HEADER, replace(BLOCK0, "num_cat=0", "num_cat=0\nnum_cat=0")), "tree 0: duplicate key `num_cat`"},
      {model(HEADER + "tree_sizes=1 2\n", BLOCK0),
       "tree 0 spans " + std::to_string(BLOCK0.size()) + " bytes but `tree_sizes` records 1"},
      {model(HEADER + "tree_sizes=" + std::to_string(BLOCK0.size()) + " 5\n", BLOCK0),
       "`tree_sizes` lists more than the 1 trees"},
      {model(HEADER + "tree_sizes=x\n", BLOCK0), "`tree_sizes` does not list the 1 trees"},
      {replace(model(HEADER, BLOCK0), "max_feature_idx=1", "max_feature_idx=18446744073709551615"),
       "`max_feature_idx` overflows"},
      {replace(model(HEADER, BLOCK0), "max_feature_idx=1", "max_feature_idx=-1"),
       "invalid `max_feature_idx` value `-1`"},
      {replace(model(HEADER, BLOCK0), "feature_names=a b", "feature_names=a  b c"),
       "`feature_names` lists 3 features, `max_feature_idx` implies 2"},
      {replace(model(HEADER, BLOCK0), "feature_infos=none none\n", ""), "missing header key `feature_infos`"},
      {replace(model(HEADER, BLOCK0), "label_index=0", "label_index=x"), "invalid `label_index` value `x`"},
      {replace(model(HEADER, BLOCK0), "label_index=0", "label_index=+-5"), "invalid `label_index` value `+-5`"},
      {replace(model(HEADER, BLOCK0), "num_tree_per_iteration=1", "num_tree_per_iteration=0"),
       "1 trees do not hold one whole iteration of 0 trees"},
      {model(three, BLOCK0 + block1), "2 trees do not hold one whole iteration of 3 trees"},
      {model(HEADER + "average_output\n", BLOCK0),
       "`average_output` (random forest, `boosting=rf`) models are not supported: LightGBM averages their trees in "
       "predictions but sums them in raw scores and SHAP values, which no single margin can express"},
      {model(replace(three, "objective=regression", "objective=multiclass num_class:3"),
             BLOCK0 + block1 + replace(BLOCK0, "Tree=0", "Tree=2")),
       "objective `multiclass num_class:3` does not match `num_class` 1"},
      {model(replace(replace(three, "num_class=1", "num_class=3"), "objective=regression",
                     "objective=multiclass num_class:3"),
             BLOCK0 + block1 + replace(BLOCK0, "Tree=0", "Tree=2") + replace(BLOCK0, "Tree=0", "Tree=3") +
                 replace(BLOCK0, "Tree=0", "Tree=4") + replace(BLOCK0, "Tree=0", "Tree=5") +
                 replace(BLOCK0, "Tree=0", "Tree=6")),
       "7 trees do not fill whole iterations of 3"},
      {model(three, BLOCK0 + block1 + replace(BLOCK0, "Tree=0", "Tree=2")),
       "`num_tree_per_iteration` 3 does not match the 1 outputs of objective `regression`"},
      {model(HEADER, replace(BLOCK0, "split_feature=1", "split_feature=2")),
       "tree 0: node 0: split feature 2 is out of range"},
  };
  // Every document error carries the same two-part prefix, so each case lists only the text after
  // it.
  for (const Case& c : cases) EXPECT_EQ(import_error(c.text), "model format error: LightGBM model: " + c.message);
}

TEST(LightgbmImport, MapsObjectives) {
  struct Case {
    std::string objective;
    std::size_t num_class;
    lg::Parameters parameters;
    // n_outputs defaults to 1; only the multiclass cases set 3.
    std::string name_or_message;  // a message starts with "!"
    std::size_t n_outputs = 1;
  };
  const Case cases[] = {
      {"regression", 1, {}, "reg:squarederror"},
      {"fair", 1, {}, "reg:squarederror"},
      {"mape", 1, {}, "reg:absoluteerror"},
      {"rank_xendcg", 1, {}, "rank:ndcg"},
      {"cross_entropy", 1, {}, "reg:logistic"},
      {"binary sigmoid:1", 1, {}, "binary:logistic"},
      {"binary  sigmoid:1.0", 1, {}, "binary:logistic"},
      {"multiclass num_class:3", 3, {}, "multi:softprob", 3},
      {"multiclassova num_class:3 sigmoid:1", 3, {}, "binary:logistic", 3},
      {"huber", 1, {{"alpha", "0.5"}}, "reg:pseudohubererror"},
      {"quantile", 1, {{"alpha", "0.25"}}, "reg:quantileerror"},
      {"binary sigmoid:2",
       1,
       {},
       "!objective `binary sigmoid:2`: `sigmoid` 2 scales the logistic transform, which velmarind's logistic "
       "objectives fix at 1"},
      {"binary", 1, {}, "!objective `binary` has no `sigmoid`"},
      {"regression sigmoid:1", 1, {}, "!objective `regression sigmoid:1` has an unknown option `sigmoid`"},
      {"regression sqrt",
       1,
       {},
       "!objective `regression sqrt` uses `reg_sqrt`, whose transform `sign(x) * x^2` no velmarind objective "
       "applies"},
      {"regression extra", 1, {}, "!objective `regression extra` has an unknown option `extra`"},
      {"regression alpha:1", 1, {}, "!objective `regression alpha:1` has an unknown option `alpha:1`"},
      {"multiclass num_class:3", 4, {}, "!objective `multiclass num_class:3` does not match `num_class` 4"},
      {"multiclass num_class:1", 1, {}, "!objective `multiclass num_class:1` does not match `num_class` 1"},
      {"regression", 2, {}, "!objective `regression` with `num_class` 2"},
      {"regression num_class:1", 1, {}, "!objective `regression num_class:1` with `num_class` 1"},
      {"cross_entropy_lambda",
       1,
       {},
       "!objective `cross_entropy_lambda` predicts `log(1 + exp(x))`, a transform no velmarind objective applies"},
      {"custom", 1, {}, "!unsupported objective `custom`"},
      {"", 1, {}, "!unsupported objective ``"},
      {"quantile", 1, {{"alpha", "nan"}}, "!invalid parameter `alpha` value `nan`"},
      {"huber", 1, {{"alpha", "-1"}}, "!objective `huber`: "},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      const lg::MappedObjective m = lg::map_objective(c.objective, c.num_class, c.parameters);
      got = m.objective.name();
      EXPECT_EQ(m.n_outputs, c.n_outputs) << c.objective;
    } catch (const lg::Failure& f) {
      got = "!" + f.message;
    }
    // For the negative huber alpha, only the objective prefix is checked and the rest of the
    // message is not fixed.
    if (c.name_or_message == "!objective `huber`: ") {
      EXPECT_EQ(got.rfind(c.name_or_message, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.name_or_message) << c.objective;
    }
  }
  // Without an alpha parameter, quantile gets a single alpha of 0.9. Poisson carries a
  // max_delta_step of 0.7.
  const lg::MappedObjective quantile = lg::map_objective("quantile", 1, {});
  EXPECT_EQ(quantile.objective.parts().quantile_alpha, std::vector<double>{0.9});
  EXPECT_EQ(lg::map_objective("poisson", 1, {}).max_delta_step, 0.7);
  try {
    (void)lg::map_objective(std::nullopt, 1, {});
    ADD_FAILURE();
  } catch (const lg::Failure& f) {
    EXPECT_EQ(f.message,
              "the model has no objective (trained with a custom objective); velmarind cannot tell its "
              "prediction transform");
  }
}

TEST(LightgbmImport, QuotesAreCutAtACharacterBoundary) {
  // "colour=" plus 56 x's is 63 bytes, so the two-byte character occupies bytes 63 and 64. The
  // quote keeps only the 63 bytes before it instead of half of it.
  const std::string line = "colour=" + std::string(56, 'x') + "\xc3\xa9" + "yyy";  // é straddles byte 64
  EXPECT_EQ(import_error(replace(model(HEADER, BLOCK0), "label_index", line + "\nlabel_index")),
            "model format error: LightGBM model: unknown header line `colour=" + std::string(56, 'x') + "`");
}

}  // namespace
}  // namespace velmarind::model

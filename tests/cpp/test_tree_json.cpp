// The JSON form of a tree: the written text, round trips that keep every
// bit, the accepted variants and the reader's refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "error/error.h"
#include "json/reader.h"
#include "json/writer.h"
#include "tree/json.h"
#include "tree/regtree.h"

namespace velmarind::tree {
namespace {

// The tests compare the text that take returns, from either a compact or a pretty writer.
std::string write(const RegTree& t, bool pretty = false) {
  json::Writer w = pretty ? json::Writer::pretty() : json::Writer::compact();
  write_json(w, t);
  return w.take();
}

// Reading goes through the unchecked tree, so trees that later fail is_valid_for_features, such as
// the infinite leaf below, still load.
RegTree read(std::string_view text) { return UncheckedRegTree::read(json::parse(text)).into_unchecked(); }

// Bit equality of every field, floats compared by their bits.
::testing::AssertionResult same_bits(const RegTree& a, const RegTree& b) {
  // Floats are compared by bit pattern, so -0.0 and 0.0 count as different and a NaN matches only
  // its own bits.
  auto f = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  auto d = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  // Tree equality is checked first, then every float field bit by bit.
  if (!(a == b)) return ::testing::AssertionFailure() << "trees differ";
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const Node& x = a.nodes[i];
    const Node& y = b.nodes[i];
    if (f(x.split_cond) != f(y.split_cond) || f(x.leaf_value) != f(y.leaf_value) ||
        f(x.sum_hess) != f(y.sum_hess) || f(x.split_gain) != f(y.split_gain)) {
      return ::testing::AssertionFailure() << "node " << i << " differs in its bits";
    }
  }
  for (std::size_t i = 0; i < a.leaf_vectors.size(); ++i) {
    if (f(a.leaf_vectors[i]) != f(b.leaf_vectors[i])) return ::testing::AssertionFailure() << "vector " << i;
  }
  if (a.linear) {
    for (std::size_t i = 0; i < a.linear->intercepts.size(); ++i) {
      if (d(a.linear->intercepts[i]) != d(b.linear->intercepts[i]))
        return ::testing::AssertionFailure() << "intercept";
    }
    for (std::size_t i = 0; i < a.linear->coeffs.size(); ++i) {
      if (d(a.linear->coeffs[i]) != d(b.linear->coeffs[i])) return ::testing::AssertionFailure() << "coeff";
    }
  }
  return ::testing::AssertionSuccess();
}

// Builds a threshold split on feature f at t.
NodeSplit numeric(std::uint32_t f, float t, bool default_left) {
  return NodeSplit{f, default_left, SplitRule{SplitRule::Threshold{t}}};
}

TEST(TreeJson, WrittenForm) {
  RegTree t = RegTree::with_root(0.0f, 2.0f);
  // Judged by the written text, the arguments after the split are the left leaf value and hessian
  // (-0.0, 1.5), then the right ones (0.1, 0.5).
  t.expand(0, numeric(1, 0.5f, false), -0.0f, 1.5f, 0.1f, 0.5f);
  t.nodes[0].split_gain = 0.25f;
  // The expected text fixes the key order and writes whole floats with ".0". It keeps the sign of
  // -0.0, and gives each leaf -1 as left and right, with split_feature 0, split_cond 0.0 and
  // default_left true.
  EXPECT_EQ(write(t),
            R"({"nodes":[)"
            R"({"split_feature":1,"split_cond":0.5,"default_left":false,"left":1,"right":2,"leaf_value":0.0,)"
            R"("sum_hess":2.0,"split_gain":0.25,"is_categorical":false,"cat_begin":0,"cat_end":0},)"
            R"({"split_feature":0,"split_cond":0.0,"default_left":true,"left":-1,"right":-1,"leaf_value":-0.0,)"
            R"("sum_hess":1.5,"split_gain":0.0,"is_categorical":false,"cat_begin":0,"cat_end":0},)"
            R"({"split_feature":0,"split_cond":0.0,"default_left":true,"left":-1,"right":-1,"leaf_value":0.1,)"
            R"("sum_hess":0.5,"split_gain":0.0,"is_categorical":false,"cat_begin":0,"cat_end":0}],)"
            R"("categories":[],"size_leaf_vector":0,"leaf_vectors":[],"linear":null})");
}

TEST(TreeJson, RoundTripsKeepEveryBit) {
  // Categorical splits, awkward f32 values and linear leaves.
  RegTree linear = RegTree::with_root(0.0f, 1.0f);
  // The categorical split's categories include the largest u32, 4294967295. The leaf values are
  // denorm_min, -max and a value near the top of f32.
  linear.expand(0, NodeSplit{2, true, SplitRule{SplitRule::Categories{{7, 4294967295u, 0}}}}, 0.1f,
                std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::max(), 3.4e38f);
  // 16777217 is 2^24 + 1, which f32 cannot hold, so the round trip must keep the rounded value.
  linear.expand(2, numeric(0, 1e-30f, false), 16777217.0f, 1.0f, -0.0f, 0.3333333f);
  linear.nodes[0].split_gain = 123456.789f;
  // The four arrays come in the reader's order: offsets, intercepts, features and coeffs. They
  // include f64 values near both ends of the double range.
  linear.linear = LinearLeaves{
      {0, 0, 1, 1, 3}, {0.0, 0.1, 0.0, -1e-300, 5e300}, {3, 0, 4294967295u}, {0.1, -2.5e-308, 1.0 / 3.0}};
  // Vector leaves.
  RegTree vector = RegTree::with_root(0.0f, 1.0f, 2);
  vector.expand(0, numeric(1, -2.0f, true), 0, 1, 0, 1);
  // -1e-45f rounds to the negative of the smallest f32 subnormal, giving a sign and a nonzero
  // mantissa to check.
  vector.leaf_vectors = {0.0f, 0.0f, 0.7f, -1e-45f, 1e38f, 2.0f};
  for (const RegTree* t : {&linear, &vector}) {
    for (bool pretty : {false, true}) {
      const RegTree back = read(write(*t, pretty));
      EXPECT_TRUE(same_bits(*t, back));
      // Writing the tree read back gives the same compact text, whether the text that was read was
      // compact or pretty.
      EXPECT_EQ(write(back), write(*t));
    }
  }
}

TEST(TreeJson, AcceptedVariants) {
  // Integer literals in split_cond, sum_hess and split_gain must read as floats.
  const std::string node =
      R"({"split_feature":0,"split_cond":0,"default_left":true,"left":-1,"right":-1,)"
      R"("leaf_value":1.5,"sum_hess":2,"split_gain":0,"is_categorical":false,"cat_begin":0,"cat_end":0})";
  // This is the same node as an array of its eleven values in field order.
  const std::string node_array = R"([0, 0, true, -1, -1, 1.5, 2, 0, false, 0, 0])";
  RegTree expected = RegTree::with_root(1.5f, 2.0f);
  // size_leaf_vector and leaf_vectors may be left out or null, and unknown keys are skipped at
  // both tree and node level. Keys may come in any order, and the tree may be a five-element
  // array.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"minimal", R"({"nodes":[)" + node + R"(],"categories":[],"linear":null})"},
      {"null size", R"({"nodes":[)" + node + R"(],"categories":[],"size_leaf_vector":null,"linear":null})"},
      {"unknown keys", R"({"comment":{"x":[1,{}]},"nodes":[)" + node.substr(0, node.size() - 1) +
                           R"(,"note":"x"}],"categories":[],"linear":null,"extra":null})"},
      {"keys in another order", R"({"linear":null,"leaf_vectors":[],"categories":[],"nodes":[)" + node + "]}"},
      {"array forms", "[[" + node_array + "], [], 0, [], null]"},
      {"short tree array", "[[" + node_array + "], [], null, [], null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same_bits(read(c.text), expected));
  }
  // Linear leaves as an array of their four values; integers in f32 and
  // f64 fields; a magnitude beyond f32 reads as infinity and fails the
  // structural check afterwards.
  const RegTree t = read("[[" + node_array + R"(], [], 0, [], [[0, 0], [2], [], []]])");
  ASSERT_TRUE(t.linear.has_value());
  EXPECT_EQ(t.linear->intercepts, std::vector<double>{2.0});
  EXPECT_TRUE(t.is_valid_for_features(1));
  const RegTree big =
      read(R"({"nodes":[[0, 0, true, -1, -1, 1e39, 2, 0, false, 0, 0]],"categories":[],"linear":null})");
  EXPECT_TRUE(std::isinf(big.nodes[0].leaf_value));
  EXPECT_FALSE(big.is_valid_for_features(1));
  // The stated leaf-vector size is kept apart from its absence.
  EXPECT_FALSE(UncheckedRegTree::read(json::parse(cases[0].text)).size_leaf_vector.has_value());
  EXPECT_EQ(UncheckedRegTree::read(json::parse("[[" + node_array + "], [], 0, [], null]")).size_leaf_vector, 0u);
}

// Returns the message of a Json-kind error and flags any other kind. If nothing is thrown it
// returns "<read>", so the comparison fails showing that text. Other exception types pass through.
std::string refusal(std::string_view text) {
  try {
    read(text);
  } catch (const VelmarindError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Json);
    return e.message();
  }
  return "<read>";
}

TEST(TreeJson, ReaderRefusals) {
  // A node with one field replaced by `field`.
  auto with = [](std::string_view field) {
    std::string node =
        R"({"split_feature":0,"split_cond":0.0,"default_left":true,"left":-1,"right":-1,"leaf_value":0.0,)"
        R"("sum_hess":1.0,"split_gain":0.0,"is_categorical":false,"cat_begin":0,"cat_end":0)";
    node += field;
    node += "}";
    return R"({"nodes":[)" + node + R"(],"categories":[],"linear":null})";
  };
  const std::string ok_node = R"([0, 0, true, -1, -1, 0, 1, 0, false, 0, 0])";
  // Each refusal must give its exact message. The cases cover missing and duplicate fields, wrong
  // types and values for u32, i32, usize, f32, f64 and booleans, and node arrays of the wrong
  // length. They also cover tree arrays of other than five elements; 2147483648 is 2^31, one past
  // the largest i32.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"nodes":[],"categories":[]})", "missing field `linear`"},
      {R"({"categories":[],"linear":null})", "missing field `nodes`"},
      {R"({"nodes":[{"split_feature":0,"split_cond":0,"default_left":true,"left":-1,"right":-1,)"
       R"("leaf_value":0,"split_gain":0,"is_categorical":false,"cat_begin":0,"cat_end":0}],)"
       R"("categories":[],"linear":null})",
       "missing field `sum_hess`"},
      {with(R"(,"left":-1)"), "duplicate field `left`"},
      {R"({"nodes":[],"nodes":[],"categories":[],"linear":null})", "duplicate field `nodes`"},
      {with(R"(,"split_feature":2.0)"), "duplicate field `split_feature`"},
      {R"({"nodes":[[2.0, 0, true, -1, -1, 0, 1, 0, false, 0, 0]],"categories":[],"linear":null})",
       "invalid type: floating point `2.0`, expected u32"},
      {R"({"nodes":[[0, 0, true, -1, -1, 0, 1, 0, false, 0, -1]],"categories":[],"linear":null})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"nodes":[[0, 0, true, 2147483648, -1, 0, 1, 0, false, 0, 0]],"categories":[],"linear":null})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"nodes":[[0, 0, 1, -1, -1, 0, 1, 0, false, 0, 0]],"categories":[],"linear":null})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"nodes":[[0, "0", true, -1, -1, 0, 1, 0, false, 0, 0]],"categories":[],"linear":null})",
       "invalid type: string \"0\", expected f32"},
      {R"({"nodes":[[0, 0, true, -1, -1, 0, 1, 0, false, 0]],"categories":[],"linear":null})",
       "invalid length 10, expected struct Node with 11 elements"},
      {R"({"nodes":[[0, 0, true, -1, -1, 0, 1, 0, false, 0, 0, 0]],"categories":[],"linear":null})",
       "trailing characters"},
      {R"({"nodes":["x"],"categories":[],"linear":null})", "invalid type: string \"x\", expected struct Node"},
      {R"({"nodes":{},"categories":[],"linear":null})", "invalid type: map, expected a sequence"},
      {R"({"nodes":[],"categories":[4294967296],"linear":null})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"nodes":[],"categories":[],"size_leaf_vector":-1,"linear":null})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"nodes":[],"categories":[],"size_leaf_vector":2.5,"linear":null})",
       "invalid type: floating point `2.5`, expected usize"},
      {R"({"nodes":[],"categories":[],"leaf_vectors":[null],"linear":null})", "invalid type: null, expected f32"},
      {R"({"nodes":[],"categories":[],"linear":{"offsets":[0],"intercepts":[],"features":[]}})",
       "missing field `coeffs`"},
      {R"({"nodes":[],"categories":[],"linear":[[0], [], []]})",
       "invalid length 3, expected struct UncheckedLinearLeaves with 4 elements"},
      {R"({"nodes":[],"categories":[],"linear":{"offsets":[0],"intercepts":[true],"features":[],"coeffs":[]}})",
       "invalid type: boolean `true`, expected f64"},
      {R"({"nodes":[],"categories":[],"linear":7})",
       "invalid type: integer `7`, expected struct UncheckedLinearLeaves"},
      {"[[" + ok_node + "], []]", "invalid length 2, expected struct UncheckedRegTree with 5 elements"},
      {"[[" + ok_node + "], [], 0, []]", "invalid length 4, expected struct UncheckedRegTree with 5 elements"},
      {"true", "invalid type: boolean `true`, expected struct UncheckedRegTree"},
  };
  // The full message is compared, not a substring.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
  // Errors carry the position of the value at fault.
  try {
    read("{\"nodes\":[],\n \"categories\":[1.5],\"linear\":null}");
    // This is reached only if the read succeeds.
    ADD_FAILURE() << "read";
  } catch (const VelmarindError& e) {
    EXPECT_STREQ(e.what(), "invalid type: floating point `1.5`, expected u32 at line 2 column 16");
  }
}

}  // namespace
}  // namespace velmarind::tree

/*
 * Tests Value's lookup and sorted view, set, equality, copy and move with positions, number
 * conversions, and values nested far beyond the reader's limit. sorted_keys flattens the sorted
 * view into "key=json" strings, so a whole ordering compares in one assertion.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace velmarind::json {
namespace {

std::vector<std::string> sorted_keys(const Value& v) {
  std::vector<std::string> keys;
  // sorted_members yields pointers to members of v; each is written as key, "=", and the compact
  // JSON of the value.
  for (const Member* m : v.sorted_members()) keys.push_back(m->first + "=" + write(m->second));
  return keys;
}

TEST(JsonValue, FindAndSortedViewLastDuplicateWins) {
  // Duplicated "a" and "b", an empty key and a non-ASCII key.
  const Value v = parse(R"({"b": 1, "a": 2, "b": 3, "\u00e9": 4, "B": 5, "": 6, "ab": 7, "a": 8})");
  EXPECT_EQ(v.find("b")->as_u64(), 3u);
  EXPECT_EQ(v.find("a")->as_u64(), 8u);
  EXPECT_EQ(v.find("")->as_u64(), 6u);
  EXPECT_EQ(v.find("c"), nullptr);
  EXPECT_EQ(parse("[1]").find("a"), nullptr);
  // Byte order: "" < "B" < "a" < "ab" < "b" < "\xc3\xa9".
  const std::vector<std::string> expected = {"=6", "B=5", "a=8", "ab=7", "b=3", "\xc3\xa9=4"};
  // The sorted view has one entry per key, holding the last duplicate's value.
  EXPECT_EQ(sorted_keys(v), expected);
}

TEST(JsonValue, SetReplacesEveryEarlierMember) {
  Value v = parse(R"({"k": 1, "x": 2, "k": 3})");
  // Removes both "k" members and leaves one, so the size goes from 3 to 2.
  v.set("k", Value::from_u64(9));
  ASSERT_EQ(v.as_object().size(), 2u);
  EXPECT_EQ(v.find("k")->as_u64(), 9u);
  v.set("new", Value(true));
  // Keys come out in byte order, so "new" lands between "k" and "x" whatever the insertion order.
  EXPECT_EQ(write(v), R"({"k":9,"new":true,"x":2})");
  Value fresh;
  // set on a null Value turns it into an object.
  fresh.set("a", Value());
  EXPECT_EQ(write(fresh), R"({"a":null})");
}

// Object member order is ignored and duplicates count only by their last value; kinds must match,
// so 1 and 1.0 differ; floats compare by value and arrays by order.
TEST(JsonValue, Equality) {
  const struct {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {R"({"a": 1, "b": [true, null]})", R"({"b": [true, null], "a": 1})", true},
      {R"({"a": 1, "a": 2})", R"({"a": 2})", true},
      {R"({"a": 1})", R"({"a": 1, "b": 1})", false},
      {R"({"a": 1})", R"({"b": 1})", false},
      {"1", "1.0", false},  // kinds differ
      {"-1", "-1.0", false},
      {"0.5", "5e-1", true},
      {"[1, 2]", "[2, 1]", false},
      {"[[[]]]", "[[[]]]", true},
      {"[[[]]]", "[[[1]]]", false},
      {R"("a")", R"("\u0061")", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.a) == parse(c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(JsonValue, CopyAndMoveKeepContentAndPositions) {
  const Value v = parse("[1, {\"a\": \"s\"},\n [2.5]]");
  Value copy = v;
  EXPECT_TRUE(copy == v);
  EXPECT_EQ(copy.as_array()[2].position().line, 2u);
  EXPECT_EQ(copy.end_position().column, 7u);
  Value moved = std::move(copy);
  EXPECT_TRUE(moved == v);
  // A moved-from Value becomes null.
  EXPECT_TRUE(copy.is_null());
  // Assigning a value its own descendant.
  moved = moved.as_array()[1];
  EXPECT_EQ(write(moved), R"({"a":"s"})");
  moved = std::move(moved.as_object()[0].second);
  EXPECT_EQ(moved.as_string(), "s");
}

TEST(JsonValue, NumberConversions) {
  EXPECT_EQ(Value::from_u64(3).number_as_f64(), 3.0);
  EXPECT_EQ(Value::from_i64(-3).number_as_f64(), -3.0);
  // A non-negative i64 is stored as U64.
  EXPECT_EQ(Value::from_i64(3).kind(), Kind::U64);
  EXPECT_EQ(Value::from_f64(0.1).number_as_f32(), 0.1f);
  // UINT64_MAX rounds up to 2^64 as a float.
  EXPECT_EQ(Value::from_u64(UINT64_MAX).number_as_f32(), 18446744073709551616.0f);
}

// Values built in code may nest far deeper than the reader allows: copying,
// comparing, writing and destroying them must not recurse.
TEST(JsonValue, VeryDeepValuesBuiltInCode) {
  constexpr int DEPTH = 300000;
  Value deep = Value::from_u64(1);
  for (int i = 0; i < DEPTH; ++i) {
    Array a;
    a.push_back(std::move(deep));
    // Levels alternate between arrays and objects, so an object holds each second array.
    if (i % 2 == 0) {
      deep = Value::from_array(std::move(a));
    } else {
      Object o;
      o.emplace_back("k", Value::from_array(std::move(a)));
      deep = Value::from_object(std::move(o));
    }
  }
  Value copy = deep;
  EXPECT_TRUE(copy == deep);
  const std::string text = write(copy);
  // Every level adds "[" and "]" (2 bytes); the DEPTH / 2 object levels add `{"k":` and "}" (6
  // bytes); the innermost "1" adds 1.
  EXPECT_EQ(text.size(), static_cast<std::size_t>(DEPTH) * 2 + (DEPTH / 2) * 6 + 1);
  // Destruction through assignment must also not recurse.
  copy = Value();
  deep = Value();
  EXPECT_TRUE(deep.is_null());
}

}  // namespace
}  // namespace velmarind::json

/*
 * Tests the helpers that turn parsed values into typed data: describe and expected_list build
 * message fragments, the scalar readers and read_variant check one value, and RecordReader walks
 * an object or array against a field table. Every failure is captured by error_of as the message
 * text. Messages share one shape, what was found and then what was expected, followed by " at line
 * L column C" when the value carries a position from parsing.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "error/error.h"
#include "json/reader.h"
#include "json/record.h"

namespace velmarind::json {
namespace {

// Runs the callable and returns the Json error's message, or "<no error>". Because the callable is
// general, a test can parse and read in one lambda and keep what it built before the throw.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const VelmarindError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Json);
    return e.what();
  }
  return "<no error>";
}

// Integers print unquoted whatever their kind; floats always show a fractional part or a special
// name and never an exponent (1e20 and 1e-7 are written out in full); strings are quoted with
// escapes; containers are named by a word.
TEST(JsonRecord, Describe) {
  const struct {
    Value v;
    std::string text;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value(false), "boolean `false`"},
      {Value::from_u64(5), "integer `5`"},
      {Value::from_i64(-5), "integer `-5`"},
      {Value::from_u64(UINT64_MAX), "integer `18446744073709551615`"},
      {Value::from_f64(1.0), "floating point `1.0`"},
      {Value::from_f64(-0.0), "floating point `-0.0`"},
      {Value::from_f64(0.5), "floating point `0.5`"},
      {Value::from_f64(1e20), "floating point `100000000000000000000.0`"},
      {Value::from_f64(1e-7), "floating point `0.0000001`"},
      {Value::from_f64(std::nan("")), "floating point `NaN`"},
      {Value::from_f64(-std::numeric_limits<double>::infinity()), "floating point `-inf`"},
      {Value::from_string("a\"b\n"), R"(string "a\"b\n")"},
      {parse("[1]"), "sequence"},
      {parse("{}"), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.v), c.text);
}

// Zero words give "nothing", one a quoted word, two joined by "or", and three or more "one of"
// with commas.
TEST(JsonRecord, ExpectedList) {
  const struct {
    std::vector<std::string_view> words;
    std::string text;
  } cases[] = {
      {{}, "nothing"},
      {{"a"}, "`a`"},
      {{"a", "b"}, "`a` or `b`"},
      {{"a", "b", "c"}, "one of `a`, `b`, `c`"},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_list(c.words), c.text);
}

// A wrong kind gives "invalid type"; an integer of a usable kind outside the target range gives
// "invalid value". "-0" and "1e3" parse as floating point, so the integer readers refuse them by
// type, while "9223372036854775808" parses as U64 and is refused by value for i64.
TEST(JsonRecord, ScalarReaders) {
  // Each reader on a one-line document: the message or "ok".
  using Reader = std::function<void(const Value&)>;
  const Reader f64 = [](const Value& v) { read_f64(v); };
  const Reader f32 = [](const Value& v) { read_f32(v); };
  const Reader u64 = [](const Value& v) { read_u64(v); };
  const Reader u32 = [](const Value& v) { read_u32(v); };
  const Reader i64 = [](const Value& v) { read_i64(v); };
  const Reader i32 = [](const Value& v) { read_i32(v); };
  const Reader boolean = [](const Value& v) { read_bool(v); };
  const Reader string = [](const Value& v) { read_string(v); };
  const Reader array = [](const Value& v) { expect_array(v); };
  // Rows hold pointers to the shared readers so one table can mix them. The column comes from
  // where the value starts, so " \"1\"" fails at column 2.
  const struct {
    const Reader* read;
    std::string text;
    std::string error;
  } cases[] = {
      {&f64, "1", "<no error>"},
      {&f64, " \"1\"", "invalid type: string \"1\", expected f64 at line 1 column 2"},
      {&f64, "null", "invalid type: null, expected f64 at line 1 column 1"},
      {&f32, "true", "invalid type: boolean `true`, expected f32 at line 1 column 1"},
      {&u64, "18446744073709551615", "<no error>"},
      {&u64, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 1"},
      {&u64, "6.0", "invalid type: floating point `6.0`, expected u64 at line 1 column 1"},
      {&u64, "-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 1"},
      {&u64, "[]", "invalid type: sequence, expected u64 at line 1 column 1"},
      {&u32, "4294967295", "<no error>"},
      {&u32, "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 1"},
      {&u32, "-7", "invalid value: integer `-7`, expected u32 at line 1 column 1"},
      {&i64, "-9223372036854775808", "<no error>"},
      {&i64, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 1"},
      {&i64, "1e3", "invalid type: floating point `1000.0`, expected i64 at line 1 column 1"},
      {&i32, "-2147483648", "<no error>"},
      {&i32, "-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 1"},
      {&i32, "2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 1"},
      {&boolean, "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {&string, "\n {}", "invalid type: map, expected a string at line 2 column 2"},
      {&array, "{}", "invalid type: map, expected a sequence at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const Value v = parse(c.text);
    // The lambda captures v by reference, and v outlives the call.
    EXPECT_EQ(error_of([&] { (*c.read)(v); }), c.error) << c.text;
  }
  // Values built in code carry no position.
  EXPECT_EQ(error_of([] { read_u64(Value::from_f64(2.5)); }), "invalid type: floating point `2.5`, expected u64");
  // read_f64 also accepts integers.
  EXPECT_EQ(read_f64(parse("-3")), -3.0);
  // read_f32 must give exactly the float nearest 0.1.
  EXPECT_EQ(read_f32(parse("0.1")), 0.1f);
  EXPECT_EQ(read_i32(parse("-1")), -1);
}

// A string selects a variant by exact, case-sensitive name; an object with one key selects it and
// requires null content ("unit"). The result is the index in words. For {"b": 1} the error is at
// column 7, the value 1, and an empty object fails with "expected value".
TEST(JsonRecord, Variants) {
  const std::vector<std::string_view> one = {"a"};
  const std::vector<std::string_view> two = {"a", "b"};
  const std::vector<std::string_view> three = {"a", "b", "c"};
  const std::vector<std::string_view> none;
  const struct {
    const std::vector<std::string_view>* words;
    std::string text;
    std::string result;  // the index, or the message
  } cases[] = {
      {&three, R"("c")", "2"},
      {&three, R"({"b": null})", "1"},
      {&one, R"("x")", "unknown variant `x`, expected `a` at line 1 column 1"},
      {&two, R"( "x")", "unknown variant `x`, expected `a` or `b` at line 1 column 2"},
      {&three, R"("A")", "unknown variant `A`, expected one of `a`, `b`, `c` at line 1 column 1"},
      {&none, R"("x")", "unknown variant `x`, there are no variants at line 1 column 1"},
      {&three, R"({"z": null})", "unknown variant `z`, expected one of `a`, `b`, `c` at line 1 column 1"},
      {&three, R"({"b": 1})", "invalid type: integer `1`, expected unit at line 1 column 7"},
      {&three, R"({})", "expected value at line 1 column 1"},
      {&three, "5", "invalid type: integer `5`, expected string or map at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const Value v = parse(c.text);
    std::string result;
    // result is set only on success, so an empty result means the error string is the outcome.
    const std::string error = error_of([&] { result = std::to_string(read_variant(v, *c.words)); });
    EXPECT_EQ(result.empty() ? error : result, c.result) << c.text;
  }
}

TEST(JsonRecord, MessageHelpers) {
  const std::vector<std::string_view> keys = {"x", "y"};
  const Position pos{3, 4};
  EXPECT_EQ(error_of([&] { unknown_field("q", keys, pos); }),
            "unknown field `q`, expected `x` or `y` at line 3 column 4");
  EXPECT_EQ(error_of([&] { unknown_field("q", {}, pos); }),
            "unknown field `q`, there are no fields at line 3 column 4");
  // A default Position adds no location suffix, as with values built in code.
  EXPECT_EQ(error_of([&] { invalid_length(2, "a pair", Position{}); }), "invalid length 2, expected a pair");
  EXPECT_EQ(error_of([&] { custom("model format error: bad", pos); }),
            "model format error: bad at line 3 column 4");
}

// From the cases below the flag marks a required field: records without c are accepted, while one
// without a or b fails with "missing field".
const Field FIELDS[] = {{"a", true}, {"b", true}, {"c", false}};

// Reads a record of FIELDS; gives the entries as "index=json" or the error.
std::string read_record(const std::string& text, RecordReader::Unknown unknown = RecordReader::Unknown::Skip) {
  std::string out;
  const std::string error = error_of([&] {
    const Value v = parse(text);
    // "Rec" is the name used in the "struct Rec" messages.
    RecordReader r(v, "Rec", FIELDS, unknown);
    while (auto e = r.next()) out += std::to_string(e->index) + "=" + describe(*e->value) + ";";
    r.finish();
  });
  // Entries gathered before the throw are kept, so the result shows how far next() got.
  return error == "<no error>" ? out : out + error;
}

// Object members come out in document order with their field index; unknown keys and their nested
// content are skipped under Skip and refused under Refuse. Duplicate and unknown errors point at
// the member's value: in {"a": 1, "a": 2, "b": 3} the second value is at column 15. Array elements
// map to indices in order: fewer than three fail at the closing bracket, and a fourth fails at its
// own column, 11.
TEST(JsonRecord, RecordReader) {
  using U = RecordReader::Unknown;
  const struct {
    std::string text;
    U unknown;
    std::string result;
  } cases[] = {
      {R"({"b": 2, "x": [1, {"a": 1}], "a": 1})", U::Skip, "1=integer `2`;0=integer `1`;"},
      {R"({"c": true, "b": 2, "a": 1})", U::Skip, "2=boolean `true`;1=integer `2`;0=integer `1`;"},
      {"{\"a\": 1,\n \"c\": 3\n}", U::Skip, "0=integer `1`;2=integer `3`;missing field `b` at line 3 column 1"},
      {R"({"c": 3})", U::Skip, "2=integer `3`;missing field `a` at line 1 column 8"},
      {R"({"a": 1, "a": 2, "b": 3})", U::Skip, "0=integer `1`;duplicate field `a` at line 1 column 15"},
      {R"({"a": 1, "z": 2})", U::Refuse,
       "0=integer `1`;unknown field `z`, expected one of `a`, `b`, `c` at line 1 column 15"},
      {R"([1, 2])", U::Skip, "0=integer `1`;1=integer `2`;"},
      {R"([1, 2, 3])", U::Skip, "0=integer `1`;1=integer `2`;2=integer `3`;"},
      {R"([1])", U::Skip, "0=integer `1`;invalid length 1, expected struct Rec with 3 elements at line 1 column 3"},
      {R"([])", U::Skip, "invalid length 0, expected struct Rec with 3 elements at line 1 column 2"},
      {R"([1, 2, 3, 4])", U::Skip,
       "0=integer `1`;1=integer `2`;2=integer `3`;trailing characters at line 1 column 11"},
      {R"("x")", U::Skip, "invalid type: string \"x\", expected struct Rec at line 1 column 1"},
      {R"(null)", U::Skip, "invalid type: null, expected struct Rec at line 1 column 1"},
  };
  // Each row's text is streamed after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(read_record(c.text, c.unknown), c.result) << c.text;
}

// finish without any next() call still scans the members and finds the duplicate at the second
// value's column, 15.
TEST(JsonRecord, FinishChecksMembersNotYetVisited) {
  const Value v = parse(R"({"a": 1, "a": 2})");
  RecordReader r(v, "Rec", FIELDS);
  EXPECT_EQ(error_of([&] { r.finish(); }), "duplicate field `a` at line 1 column 15");
}

}  // namespace
}  // namespace velmarind::json

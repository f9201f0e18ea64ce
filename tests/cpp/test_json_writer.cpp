/*
 * Tests the whole-value writers write and write_pretty and the streaming Writer. Whole-value
 * writing sorts object keys by bytes and keeps array order. The streaming Writer emits keys in
 * call order, except inside an embedded Value. Doubles always print with a fractional part or an
 * exponent, and non-finite numbers become null.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace velmarind::json {
namespace {

TEST(JsonWriter, CompactAndPrettyTexts) {
  // "b" appears twice, and the later 0 replaces the array in the output.
  const std::string doc = R"({"b": [1, -2, 1.5, null, true, "x\n", 1e16, 0.00001],
                             "a": {}, "c": [], "d": {"z": [], "y": {"k": false}}, "b": 0})";
  const struct {
    int indent;  // negative: compact
    std::string text;
  } cases[] = {
      {-1, R"({"a":{},"b":0,"c":[],"d":{"y":{"k":false},"z":[]}})"},
      {2,
       "{\n"
       "  \"a\": {},\n"
       "  \"b\": 0,\n"
       "  \"c\": [],\n"
       "  \"d\": {\n"
       "    \"y\": {\n"
       "      \"k\": false\n"
       "    },\n"
       "    \"z\": []\n"
       "  }\n"
       "}"},
      {0, "{\n\"a\": {},\n\"b\": 0,\n\"c\": [],\n\"d\": {\n\"y\": {\n\"k\": false\n},\n\"z\": []\n}\n}"},
  };
  const Value v = parse(doc);
  // A negative indent selects compact write; indent 0 still breaks lines but does not indent.
  for (const auto& c : cases) EXPECT_EQ(c.indent < 0 ? write(v) : write_pretty(v, c.indent), c.text);

  const Value list = parse(R"([1, -2, 1.5, null, true, "x\n", 1e16, 0.00001, -0, 1e-7, [[]]])");
  // 1e16 prints as "1e+16", 0.00001 in full, 1e-7 with an exponent, -0 as "-0.0", and integers
  // without a fraction.
  EXPECT_EQ(write(list), R"([1,-2,1.5,null,true,"x\n",1e+16,0.00001,-0.0,1e-7,[[]]])");
  EXPECT_EQ(write_pretty(list, 4),
            "[\n    1,\n    -2,\n    1.5,\n    null,\n    true,\n    \"x\\n\",\n    1e+16,\n    0.00001,\n"
            "    -0.0,\n    1e-7,\n    [\n        []\n    ]\n]");
  // Empty containers stay on one line, and a lone scalar gets no newline.
  EXPECT_EQ(write_pretty(parse("[]")), "[]");
  EXPECT_EQ(write_pretty(parse("7")), "7");
}

TEST(JsonWriter, NonFiniteNumbersAreNull) {
  Array a;
  a.push_back(Value::from_f64(std::nan("")));
  a.push_back(Value::from_f64(std::numeric_limits<double>::infinity()));
  a.push_back(Value::from_f64(-std::numeric_limits<double>::infinity()));
  a.push_back(Value::from_f64(2.0));
  // NaN and both infinities are written as null.
  EXPECT_EQ(write(Value::from_array(std::move(a))), "[null,null,null,2.0]");
}

TEST(JsonWriter, StringEscapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f\xc3\xa9\xf0\x9f\x98\x80", "\"\x7f\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(Value::from_string(c.in)), c.out);
    // Reading the output gives back the input bytes.
    EXPECT_EQ(parse(c.out).as_string(), c.in);  // and back
  }
}

TEST(JsonWriter, StreamingWriterWithFixedMemberOrder) {
  const float weights[] = {1.0f, 1e-7f, 0.1f, std::numeric_limits<float>::quiet_NaN()};
  // Each key() is followed by exactly one value or container, and containers are closed in reverse
  // order of opening.
  Writer w = Writer::pretty();
  w.begin_object();
  w.key("z");
  // The float 0.1f prints as "0.1", the shortest text that reads back to that float.
  w.value(0.1f);
  w.key("a");
  // Writes four elements from the pointer; the NaN element becomes null.
  w.array_f32(weights, 4);
  w.key("d");
  w.value(0.1);
  w.key("n");
  w.value(-3);
  w.key("u");
  w.value(std::uint64_t{18446744073709551615u});
  w.key("s");
  w.value("t\"x");
  w.key("e");
  w.begin_array();
  w.end_array();
  w.key("o");
  w.begin_object();
  w.key("t");
  w.null();
  w.end_object();
  w.key("v");
  // An embedded Value is written with sorted keys ("x" before "y") and indented to the current
  // depth.
  w.value(parse(R"({"y": 1, "x": [true]})"));
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"z\": 0.1,\n"
            "  \"a\": [\n"
            "    1.0,\n"
            "    1e-7,\n"
            "    0.1,\n"
            "    null\n"
            "  ],\n"
            "  \"d\": 0.1,\n"
            "  \"n\": -3,\n"
            "  \"u\": 18446744073709551615,\n"
            "  \"s\": \"t\\\"x\",\n"
            "  \"e\": [],\n"
            "  \"o\": {\n"
            "    \"t\": null\n"
            "  },\n"
            "  \"v\": {\n"
            "    \"x\": [\n"
            "      true\n"
            "    ],\n"
            "    \"y\": 1\n"
            "  }\n"
            "}");

  Writer c = Writer::compact();
  c.begin_array();
  // The same magnitude prints in full as a float but with an exponent as a double.
  c.value(1e-6f);
  c.value(1e-6);
  c.value(true);
  c.begin_object();
  c.end_object();
  c.end_array();
  // take() returns the accumulated text.
  EXPECT_EQ(c.take(), "[0.000001,1e-6,true,{}]");
}

}  // namespace
}  // namespace velmarind::json

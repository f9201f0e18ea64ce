/*
 * Tests the JSON reader's parse function through exact error messages, number classification,
 * string decoding, literals, value positions and random inputs. Failing inputs go through
 * parse_error, which returns the message of the thrown error so one table row can pair a text with
 * its expected message. Successful parses are checked first by kind and then through the matching
 * accessor, and floating results are compared bit for bit. The last test links the reader to the
 * writer: every random text either fails with a positioned error or writes out and reads back
 * equal.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "error/error.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace velmarind::json {
namespace {

// Returns the thrown error's message, or "<no error>" when parse returns normally, so a table can
// compare either outcome against one string. Any exception that is not a VelmarindError escapes
// and fails the test.
std::string parse_error(const std::string& text) {
  try {
    parse(text);
  } catch (const VelmarindError& e) {
    // A non-fatal check, so the message is still returned and compared by the caller even when the
    // error kind is wrong.
    EXPECT_EQ(e.kind(), ErrorKind::Json);
    return e.what();
  }
  // None of the expected messages equals this text, so a parse that wrongly succeeds fails its
  // row.
  return "<no error>";
}

// Concatenation (operator+ on a literal and a string trips a false
// -Wrestrict of g++ 12).
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// One row: the input text and the whole expected message, position included.
struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(JsonReader, SyntaxErrors) {
  // A column is the 1-based byte index of the offending byte on its line, or for EOF the byte
  // count of the last line: "x" fails at column 1, "" at column 0, "   " at column 3, and "[1 2]"
  // at column 4, where the "2" is.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\xc0\xaf\"", "invalid unicode code point at line 1 column 3"},         // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},      // surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // > U+10FFFF
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 2"},          // truncated
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},                    // byte order mark
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e309]", "number out of range at line 1 column 9"},
      {cat({"1", std::string(400, '0')}), "number out of range at line 1 column 401"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"truex", "trailing characters at line 1 column 5"},
      // Lines count line feeds; columns count bytes from the line start.
      {"[\n  1,\n  x\n]", "expected value at line 3 column 3"},
      {"{\n\"a\": 1,\n\"b\" 2}", "expected `:` at line 3 column 5"},
      {"[\n", "EOF while parsing a list at line 2 column 0"},
      {"\r\n[1,\r\n 2", "EOF while parsing a list at line 3 column 2"},
      {"[1,\n\n  \"\xff\"]", "invalid unicode code point at line 3 column 4"},
      {"{\"a\": [1,\n 2,]}", "trailing comma at line 2 column 4"},
  };
  // Streams the input after a mismatch so the report names the failing row.
  for (const ErrorCase& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// Nesting up to MAX_DEPTH levels is accepted; the error points at the bracket or brace that would
// open one level too many.
TEST(JsonReader, DepthLimit) {
  // depth 2 gives "[[]]".
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(MAX_DEPTH, 128u);
  EXPECT_TRUE(parse(nested(MAX_DEPTH)).is_array());
  // The 129th "[" is the first one over the limit, and it sits at column 129.
  EXPECT_EQ(parse_error(nested(MAX_DEPTH + 1)), "recursion limit exceeded at line 1 column 129");

  std::string objects;
  // Each prefix is 5 bytes, so 128 of them span 640 bytes.
  for (std::size_t i = 0; i < MAX_DEPTH; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parse(objects + "1" + std::string(MAX_DEPTH, '}')).is_object());
  std::string mixed = "[" + objects + "1" + std::string(MAX_DEPTH, '}') + "]";
  // The outer "[" pushes the 128th object to level 129, and its "{" sits at column 2 + 127 * 5 =
  // 637.
  EXPECT_EQ(parse_error(mixed), "recursion limit exceeded at line 1 column 637");

  // Far beyond the limit: refused at the limit, with no deep recursion.
  EXPECT_EQ(parse_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
}

// Expected kind plus one payload field per kind; only the field matching kind is compared.
struct NumberCase {
  std::string text;
  Kind kind;
  std::uint64_t u;
  std::int64_t i;
  double f;
};

// The table shows the rule: non-negative integers up to UINT64_MAX are U64, negative integers down
// to INT64_MIN are I64, and everything else is F64, including "-0", any fraction or exponent, and
// integers outside those ranges.
TEST(JsonReader, NumberKinds) {
  // The integer rows never read f, so NaN fills it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rows test correct rounding from all digits: 9007199254740993 is 2^53 + 1, exactly halfway
  // between 2^53 and 2^53 + 2, so it rounds to even (2^53), while any tail above zero pushes it up
  // to 2^53 + 2. Likewise 2.4703282292062328e-324 is just above half the smallest subnormal and
  // rounds up to it.
  const NumberCase cases[] = {
      {"0", Kind::U64, 0, 0, nan},
      {"42", Kind::U64, 42, 0, nan},
      {"18446744073709551615", Kind::U64, UINT64_MAX, 0, nan},
      {"10000000000000000000", Kind::U64, 10000000000000000000u, 0, nan},
      {"18446744073709551616", Kind::F64, 0, 0, 18446744073709551616.0},
      {"99999999999999999999", Kind::F64, 0, 0, 1e20},
      {"-1", Kind::I64, 0, -1, nan},
      {"-9223372036854775808", Kind::I64, 0, INT64_MIN, nan},
      {"-9223372036854775809", Kind::F64, 0, 0, -9223372036854775809.0},
      {"-0", Kind::F64, 0, 0, -0.0},
      {"-0.0", Kind::F64, 0, 0, -0.0},
      {"0.0", Kind::F64, 0, 0, 0.0},
      {"1.0", Kind::F64, 0, 0, 1.0},
      {"1e2", Kind::F64, 0, 0, 100.0},
      {"1E+2", Kind::F64, 0, 0, 100.0},
      {"0.1", Kind::F64, 0, 0, 0.1},
      {"-123.456e-7", Kind::F64, 0, 0, -123.456e-7},
      {"123456789012345678901234567890", Kind::F64, 0, 0, 123456789012345678901234567890.0},
      {"0.1000000000000000055511151231257827021181583404541015625", Kind::F64, 0, 0, 0.1},
      {"9007199254740993.0", Kind::F64, 0, 0, 9007199254740992.0},
      {"9007199254740993.0000000001", Kind::F64, 0, 0, 9007199254740994.0},
      {"4.9406564584124654e-324", Kind::F64, 0, 0, 4.9406564584124654e-324},
      {"2.4703282292062328e-324", Kind::F64, 0, 0, 4.9406564584124654e-324},
      {"1e-400", Kind::F64, 0, 0, 0.0},
      {"-1e-400", Kind::F64, 0, 0, -0.0},
      {"0.0000000000000000000000000000001e-300", Kind::F64, 0, 0, 0.0},
      {"1.7976931348623157e308", Kind::F64, 0, 0, 1.7976931348623157e308},
      {"0e999999999999999999999", Kind::F64, 0, 0, 0.0},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Value v = parse(c.text);
    // Stops this row on a kind mismatch, so an accessor for the wrong kind is never called.
    ASSERT_EQ(v.kind(), c.kind);
    if (c.kind == Kind::U64) {
      EXPECT_EQ(v.as_u64(), c.u);
    } else if (c.kind == Kind::I64) {
      EXPECT_EQ(v.as_i64(), c.i);
    } else {
      // Compares bit patterns so that -0.0 and 0.0, which == treats as equal, are told apart in
      // rows such as "-1e-400".
      EXPECT_EQ(std::bit_cast<std::uint64_t>(v.as_f64()), std::bit_cast<std::uint64_t>(c.f));
    }
  }
}

// Digit runs of every length, ending at the end of the input or before
// other text, as integers, fractions and exponents.
TEST(JsonReader, DigitRunsOfEveryLength) {
  // 29 digits, of which only the first 20 prefixes are used.
  const std::string digits = "98765432109876543210987654321";
  // Lengths 1 to 20 cover every integer width up to and just past the 20 digits of UINT64_MAX.
  for (std::size_t n = 1; n <= 20; ++n) {
    const std::string run = digits.substr(0, n);
    const double expected = std::stod(run);
    // The four forms end the number at end of input, at "]", at "," and at trailing whitespace.
    for (const std::string& text : {run, cat({"[", run, "]"}), cat({"[", run, ",1]"}), cat({run, "   "})}) {
      SCOPED_TRACE(text);
      const Value v = parse(text);
      // In the bracketed forms the number is the first element.
      const Value& x = v.is_array() ? v.as_array()[0] : v;
      // Runs of 19 digits always fit in u64. A 20-digit run fits only if it is not above
      // UINT64_MAX, and a string comparison decides this because equal lengths make byte order
      // numeric order. Here "98765432109876543210" is larger, so it takes the F64 branch.
      if (n <= 19 || run <= "18446744073709551615") {
        ASSERT_EQ(x.kind(), Kind::U64);
        EXPECT_EQ(x.as_u64(), std::stoull(run));
      } else {
        ASSERT_EQ(x.kind(), Kind::F64);
        // Exact equality with std::stod: the reader must round as the standard conversion does.
        EXPECT_EQ(x.as_f64(), expected);
      }
    }
    const std::string frac = cat({"0.", run});
    EXPECT_EQ(parse(frac).as_f64(), std::stod(frac)) << frac;
    // A negative fraction with an exponent inside an array must equal the negated stod of the
    // positive text.
    EXPECT_EQ(parse(cat({"[-", frac, "e-3]"})).as_array()[0].as_f64(), -std::stod(cat({frac, "e-3"}))) << frac;
    // run.substr(0, 2) is "9" for n = 1 and "98" after that, so the exponent texts are "1e9" and
    // "1e98".
    const std::string exp = cat({"1e", run.substr(0, 2)});
    EXPECT_EQ(parse(exp).as_f64(), std::stod(exp));
  }
}

// Decimals whose f64 lies exactly halfway between two f32 values: rounding
// the f64 to f32 differs from rounding the decimal directly.
TEST(JsonReader, F32RoundsOnceFromText) {
  // one_up is 1 + 2^-23 and one_up2 is 1 + 2^-22, the next two floats above 1.
  const float one_up = std::nextafter(1.0f, 2.0f);
  const float one_up2 = std::nextafter(one_up, 2.0f);
  const float max = std::numeric_limits<float>::max();
  const float inf = std::numeric_limits<float>::infinity();
  // via_f64 is the result of rounding twice, first to double and then to float; direct is the
  // single rounding from the text.
  const struct {
    std::string text;
    float via_f64;  // static_cast<float>(f64)
    float direct;
  } cases[] = {
      // 1 + 2^-24 (the midpoint above 1) plus a little.
      {"1.00000005960464477539062500001", 1.0f, one_up},
      // The exact midpoint rounds to even either way.
      {"1.000000059604644775390625", 1.0f, 1.0f},
      // 1 + 3 * 2^-24 less a little: even is above, the decimal below.
      {"1.00000017881393432617187499999", one_up2, one_up},
      {"-1.00000017881393432617187499999", -one_up2, -one_up},
      // Between FLT_MAX and overflow (2^128 - 2^103 is the midpoint).
      {"340282356779733661637539395458142568447.9", inf, max},
      {"340282356779733661637539395458142568447", inf, max},
      {"340282356779733661637539395458142568448", inf, inf},
      {"1e39", inf, inf},
      {"1e-50", 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Value v = parse(c.text);
    // Every text here has a fraction or an exponent or exceeds u64, so it is stored as F64.
    ASSERT_EQ(v.kind(), Kind::F64);
    EXPECT_EQ(static_cast<float>(v.as_f64()), c.via_f64);
    // The first two rows parse to the same double, 1 + 2^-24, yet expect different floats, so
    // number_as_f32 must round from the source text rather than from the stored double.
    EXPECT_EQ(v.number_as_f32(), c.direct);
    EXPECT_EQ(f32_from_text(c.text), c.direct);
  }
  // Integers round once to f32 (ties to even).
  EXPECT_EQ(parse("16777217").number_as_f32(), 16777216.0f);
  // Above 2^24 floats are 2 apart; 16777219 is halfway between 16777218 and 16777220, and
  // ties-to-even picks 16777220.
  EXPECT_EQ(parse("16777219").number_as_f32(), 16777220.0f);
  // Rounding is symmetric in sign.
  EXPECT_EQ(parse("-16777217").number_as_f32(), -16777216.0f);
}

TEST(JsonReader, Strings) {
  const struct {
    std::string text;
    std::string value;
  } cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f"},
  };
  for (const auto& c : cases) {
    const Value v = parse(c.text);
    // Stops the row before as_string is called on a non-string.
    ASSERT_TRUE(v.is_string()) << c.text;
    EXPECT_EQ(v.as_string(), c.value) << c.text;
  }
}

TEST(JsonReader, LiteralsAndStructure) {
  EXPECT_TRUE(parse(" null ").is_null());
  EXPECT_TRUE(parse("true").as_bool());
  EXPECT_FALSE(parse("\t\r\nfalse\n").as_bool());
  const Value v = parse(R"({"a": [1, -2, 3.5, "x", null, {}], "b": {"c": []}, "a": 7})");
  ASSERT_TRUE(v.is_object());
  // The members are a, b, a, in document order.
  ASSERT_EQ(v.as_object().size(), 3u);  // the duplicate is kept
  EXPECT_EQ(v.as_object()[0].first, "a");
  const Array& a = v.as_object()[0].second.as_array();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[1].as_i64(), -2);
  EXPECT_EQ(a[3].as_string(), "x");
  EXPECT_TRUE(a[5].is_object());
  // find returns the later "a" (7), while as_object()[0] still holds the first (the array).
  EXPECT_EQ(v.find("a")->as_u64(), 7u);
  EXPECT_TRUE(v.find("b")->find("c")->as_array().empty());
}

TEST(JsonReader, Positions) {
  const std::string text =
      "{\n"
      "  \"a\": [1, {\"b\": null}],\n"
      "  \"c\": -2.5\n"
      "}";
  const Value v = parse(text);
  // Turns a position into a pair so EXPECT_EQ can compare and print it.
  auto at = [](const Value& x) { return std::pair(x.position().line, x.position().column); };
  auto end = [](const Value& x) { return std::pair(x.end_position().line, x.end_position().column); };
  using P = std::pair<std::uint32_t, std::uint32_t>;
  const Value& a = *v.find("a");
  EXPECT_EQ(at(v), P(1, 1));
  EXPECT_EQ(end(v), P(4, 1));
  EXPECT_EQ(at(a), P(2, 8));
  EXPECT_EQ(end(a), P(2, 23));
  EXPECT_EQ(at(a.as_array()[0]), P(2, 9));
  EXPECT_EQ(at(a.as_array()[1]), P(2, 12));
  EXPECT_EQ(end(a.as_array()[1]), P(2, 22));
  EXPECT_EQ(at(*a.as_array()[1].find("b")), P(2, 18));
  EXPECT_EQ(at(*v.find("c")), P(3, 8));
  // The number shows end position (0, 0): only the containers here carry a nonzero end.
  EXPECT_EQ(end(*v.find("c")), P(0, 0));
}

// Random texts over the JSON alphabet: each either fails with a positioned
// reader error or parses to a value that writes and reads back equal.
TEST(JsonReader, RandomTextsFailCleanlyOrRoundTrip) {
  static const std::string_view pieces[] = {
      "[",     "]",    "{",        "}",    ",",   ":",    " ",
      "\n",    "\"",   "\"k\"",    "\\",   "\\u", "D83D", "0",
      "1",     "-",    ".",        "e",    "+",   "9",    "true",
      "null",  "fals", "\xc3\xa9", "\xff", "\t",  "x",    "12345678901234567890",
      "1e308", "0.5"};
  // A fixed seed gives the same 20000 texts on every run, since std::mt19937's sequence is fixed
  // by the standard.
  std::mt19937 rng(424242);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // 0 to 23 pieces; an empty text is a valid input that must fail.
    const int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) text.append(pieces[rng() % std::size(pieces)]);
    try {
      const Value v = parse(text);
      ++parsed;
      const std::string written = write(v);
      // Reading the written text gives an equal value, and writing that again gives the same text,
      // so writer output is a fixed point.
      EXPECT_TRUE(parse(written) == v) << text;
      EXPECT_EQ(write(parse(written)), written) << text;
    } catch (const VelmarindError& e) {
      ASSERT_EQ(e.kind(), ErrorKind::Json);
      // Every reader error must carry a position in its displayed text.
      ASSERT_NE(e.display().find(" at line "), std::string::npos) << text;
    }
  }
  // Guards against inputs that almost never parse, which would leave the round-trip checks
  // unexercised.
  EXPECT_GT(parsed, 100);
}

}  // namespace
}  // namespace velmarind::json

/*
 * Checks how doubles and floats are written in three forms: the message form, the debug form,
 * which adds ".0" to integral values, and the JSON form. It also checks quoted string escaping,
 * and round trips random bit patterns through the JSON reader and through std::from_chars. The
 * message and debug forms stay in fixed notation for every finite value in the tables. The JSON
 * form switches to exponent notation outside a range of first-digit exponents. NaN and infinities
 * have message and debug forms only, so their JSON column is empty and never checked.
 */
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "text/number.h"

namespace velmarind::text {
namespace {

const double QNAN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// head, n zeros, tail.
std::string padded(const char* head, int n, const char* tail = "") {
  // For example, padded("1", 3, ".0") gives "1000.0", and padded("0.", 2, "5") gives "0.005".
  std::string s(head);
  s.append(static_cast<std::size_t>(n), '0');
  s.append(tail);
  return s;
}

struct F64Case {
  double v;
  std::string message;  // format_f64
  std::string debug;    // format_float_debug_f64
  std::string json;     // json_number_f64 (finite values only)
};

// Digits are the shortest that round-trip, so 0.1 prints "0.1" while 0.30000000000000004 keeps all
// 17 digits. In JSON, 1e15 stays fixed but 1e16 becomes "1e+16". At the low end, 1e-5 stays fixed
// but 9.99e-6 becomes "9.99e-6".
TEST(TextNumber, F64Forms) {
  const F64Case cases[] = {
      {1.0, "1", "1.0", "1.0"},
      {0.1, "0.1", "0.1", "0.1"},
      {-1.5, "-1.5", "-1.5", "-1.5"},
      {100.0, "100", "100.0", "100.0"},
      {0.0, "0", "0.0", "0.0"},
      {-0.0, "-0", "-0.0", "-0.0"},
      {1e39, padded("1", 39), padded("1", 39, ".0"), "1e+39"},
      {1e-7, "0.0000001", "0.0000001", "1e-7"},
      {1.5e-7, "0.00000015", "0.00000015", "1.5e-7"},
      // Boundaries of fixed notation: first-digit exponents -5..15.
      {1e-5, "0.00001", "0.00001", "0.00001"},
      {9.99e-6, "0.00000999", "0.00000999", "9.99e-6"},
      {1e15, padded("1", 15), padded("1", 15, ".0"), "1000000000000000.0"},
      {9.5e15, padded("95", 14), padded("95", 14, ".0"), "9500000000000000.0"},
      {1e16, padded("1", 16), padded("1", 16, ".0"), "1e+16"},
      {2.5e16, padded("25", 15), padded("25", 15, ".0"), "2.5e+16"},
      {123456.789, "123456.789", "123456.789", "123456.789"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {1.7976931348623157e308, padded("17976931348623157", 292), padded("17976931348623157", 292, ".0"),
       "1.7976931348623157e+308"},
      {5e-324, padded("0.", 323, "5"), padded("0.", 323, "5"), "5e-324"},
      {2.2250738585072014e-308, padded("0.", 307, "22250738585072014"), padded("0.", 307, "22250738585072014"),
       "2.2250738585072014e-308"},
      {static_cast<double>(0.1f), "0.10000000149011612", "0.10000000149011612", "0.10000000149011612"},
      {QNAN, "NaN", "NaN", ""},
      {INF, "inf", "inf", ""},
      {-INF, "-inf", "-inf", ""},
  };
  for (const F64Case& c : cases) {
    // Labels any failure with the message form of the case.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(format_f64(c.v), c.message);
    EXPECT_EQ(format_float_debug_f64(c.v), c.debug);
    if (std::isfinite(c.v)) {
      EXPECT_EQ(json_number_f64(c.v), c.json);
    }
  }
}

struct F32Case {
  float v;
  std::string message;
  std::string debug;
  std::string json;
};

// Floats print their own shortest digits. For example, 123456789012.0f becomes 12345679 followed
// by zeros, and the float 0.1f prints "0.1", not the digits of its widened double.
TEST(TextNumber, F32Forms) {
  const F32Case cases[] = {
      {1.0f, "1", "1.0", "1.0"},
      {0.1f, "0.1", "0.1", "0.1"},  // f32 digits, not those of the f64 widening
      {-0.0f, "-0", "-0.0", "-0.0"},
      {0.5f, "0.5", "0.5", "0.5"},
      // Boundaries of fixed notation: first-digit exponents -6..12.
      {1e-6f, "0.000001", "0.000001", "0.000001"},
      {1e-7f, "0.0000001", "0.0000001", "1e-7"},
      {1.5e-7f, "0.00000015", "0.00000015", "1.5e-7"},
      {1e12f, padded("1", 12), padded("1", 12, ".0"), "1000000000000.0"},
      {123456789012.0f, "123456790000", "123456790000.0", "123456790000.0"},
      {9.9e12f, "9900000000000", "9900000000000.0", "9900000000000.0"},
      {1e13f, padded("1", 13), padded("1", 13, ".0"), "1e+13"},
      {16777216.0f, "16777216", "16777216.0", "16777216.0"},
      {3.4028235e38f, padded("34028235", 31), padded("34028235", 31, ".0"), "3.4028235e+38"},
      {1.17549435e-38f, padded("0.", 37, "11754944"), padded("0.", 37, "11754944"), "1.1754944e-38"},
      {1e-45f, padded("0.", 44, "1"), padded("0.", 44, "1"), "1e-45"},  // smallest denormal
      {std::numeric_limits<float>::quiet_NaN(), "NaN", "NaN", ""},
      {std::numeric_limits<float>::infinity(), "inf", "inf", ""},
      {-std::numeric_limits<float>::infinity(), "-inf", "-inf", ""},
  };
  for (const F32Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(format_f32(c.v), c.message);
    EXPECT_EQ(format_float_debug_f32(c.v), c.debug);
    if (std::isfinite(c.v)) {
      EXPECT_EQ(json_number_f32(c.v), c.json);
    }
  }
}

TEST(TextNumber, Quoted) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      {"\b\f", R"("\u{8}\u{c}")"},
      {"é€😀", "\"é€😀\""},
      {"\xff", R"("\x{ff}")"},
      {"a\xc3", R"("a\x{c3}")"},                              // truncated sequence
      {"\xc0\xaf", R"("\x{c0}\x{af}")"},                      // overlong
      {"\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\x{f4}\x{90}\x{80}\x{80}")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(text::quoted(c.in), c.out) << c.out;
}

// Every finite value goes through the document form and the reader, and
// through the message form and from_chars, bit for bit.
TEST(TextNumber, RandomF64RoundTrip) {
  // Random 64-bit patterns cover every exponent, subnormals included. The seed is fixed, so a
  // failure repeats.
  std::mt19937_64 rng(12345);
  int checked = 0;
  while (checked < 100000) {
    const double v = std::bit_cast<double>(rng());
    // Non-finite patterns are skipped without counting, so exactly 100000 finite values are
    // checked.
    if (!std::isfinite(v)) continue;
    ++checked;
    const std::string doc = json_number_f64(v);
    const json::Value parsed = json::parse(doc);
    // The JSON form must parse as a floating kind, which the ".0" on integral values and the
    // exponent forms ensure.
    ASSERT_EQ(parsed.kind(), json::Kind::F64) << doc;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(parsed.as_f64()), std::bit_cast<std::uint64_t>(v)) << doc;
    const std::string msg = format_f64(v);
    double back = 0;
    std::from_chars(msg.data(), msg.data() + msg.size(), back);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << msg;
  }
}

TEST(TextNumber, RandomF32RoundTrip) {
  std::mt19937 rng(6789);
  int checked = 0;
  while (checked < 100000) {
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(v)) continue;
    ++checked;
    const std::string doc = json_number_f32(v);
    const json::Value parsed = json::parse(doc);
    // The float's JSON text parses as an F64 value. Both number_as_f32 and f32_from_text must
    // still return the float's exact bits.
    ASSERT_EQ(parsed.kind(), json::Kind::F64) << doc;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(parsed.number_as_f32()), std::bit_cast<std::uint32_t>(v)) << doc;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(json::f32_from_text(doc)), std::bit_cast<std::uint32_t>(v)) << doc;
    const std::string msg = format_f32(v);
    float back = 0;
    std::from_chars(msg.data(), msg.data() + msg.size(), back);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(v)) << msg;
  }
}

}  // namespace
}  // namespace velmarind::text

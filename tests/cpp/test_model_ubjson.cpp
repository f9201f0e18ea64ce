/*
 * Checks the model UBJSON codec: decode turns bytes into a json::Value, compared here as written
 * JSON text, and encode turns a value back into bytes, writing typed arrays only where a
 * TypedArrayChooser picks an element type for a member key. Decoding refusals are VelmarindErrors
 * of kind ModelFormat whose message gives the byte offset where reading stopped. push encodes one
 * typed element and reports whether the value fits exactly. Decoding refuses containers nested
 * deeper than 128 while encoding handles far deeper values, and random value trees must survive
 * encode, decode and a second encode unchanged.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "error/error.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "model/ubjson.h"

namespace velmarind::model::ubjson {
namespace {

using namespace std::literals;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// `L` and an 8-byte big-endian length.
std::string len8(std::uint64_t n) {
  std::string s = "L";
  for (int shift = 56; shift >= 0; shift -= 8) s.push_back(static_cast<char>(n >> shift));
  return s;
}

// Writing the decoded value as JSON text lets each case compare against a plain string.
std::string decoded(std::string_view input) { return json::write(decode(bytes_of(input))); }

// Besides capturing the message, checks that each refusal is a ModelFormat error; a body that does
// not throw yields "<no error>", which no expected message equals.
std::string error_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const VelmarindError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ModelFormat) << e.what();
    return e.what();
  }
  return "<no error>";
}

std::string decode_error(std::string_view input) {
  return error_text([&] { decode(bytes_of(input)); });
}

// A null chooser means no typed arrays at all.
std::string encoded(const json::Value& v, const TypedArrayChooser* chooser = nullptr) {
  return text_of(encode(v, chooser));
}

TEST(ModelUbjson, DecodesScalars) {
  const struct {
    std::string_view input;
    std::string json;
  } cases[] = {
      {"Z", "null"},
      {"T", "true"},
      {"F", "false"},
      {"i\xff", "-1"},
      {"U\xff", "255"},
      {"I\x80\x00"sv, "-32768"},
      {"l\x7f\xff\xff\xff", "2147483647"},
      {"L\x80\x00\x00\x00\x00\x00\x00\x00"sv, "-9223372036854775808"},
      {"L\x7f\xff\xff\xff\xff\xff\xff\xff", "9223372036854775807"},
      {"C\x41", "65"},  // a number, not a string
      {"d\x3f\xc0\x00\x00"sv, "1.5"},
      {"d\x3d\xcc\xcc\xcd", "0.10000000149011612"},  // 0.1f widened exactly
      {"d\x80\x00\x00\x00"sv, "-0.0"},
      {"D\x3f\xb9\x99\x99\x99\x99\x99\x9a", "0.1"},
      {"HU\x03"
       "1e3",
       "1000.0"},
      {"HU\x05"
       "1.5E2",
       "150.0"},
      {"HU\x02-5", "-5"},
      {"HU\x14"
       "18446744073709551615",
       "18446744073709551615"},
      {"HU\x14"
       "18446744073709551616",
       "1.8446744073709552e+19"},
      {"SU\x03"
       "abc",
       "\"abc\""},
      {"Si\x00"sv, "\"\""},
      {"SI\x00\x02\xc3\xa9"sv, "\"\xc3\xa9\""},
      {"NNTNN", "true"},
  };
  // Multi-byte numbers are big-endian; 'C' decodes as the number 65, 'd' widens a float32 exactly,
  // and an 'H' string becomes an integer when it has no exponent and fits (up to 2^64 − 1), a
  // double otherwise, so "1e3" is 1000.0. 'N' bytes around a value are skipped, and strings take
  // any integer length marker.
  for (const auto& c : cases) EXPECT_EQ(decoded(c.input), c.json) << c.input;
}

TEST(ModelUbjson, DecodesContainers) {
  const struct {
    std::string input;
    std::string json;
  } cases[] = {
      {"[]", "[]"},
      {"[#U\x00"s, "[]"},
      {"[Ni\x01NNi\x02N]", "[1,2]"},
      {"[#i\x02Ni\x01T", "[1,true]"},
      {"[$d#i\x02\x3f\xc0\x00\x00\xc0\x00\x00\x00"s, "[1.5,-2.0]"},
      {"[$C#U\x02\x41\x42", "[65,66]"},
      {"[$L#U\x01\xff\xff\xff\xff\xff\xff\xff\xfe", "[-2]"},
      {"[[][#U\x00{}[$i#U\x00]"s, "[[],[],{},[]]"},
      {"{}", "{}"},
      {"{NU\x01"
       "aNTN}",
       R"({"a":true})"},
      {"{" + len8(1) + "aZ}", R"({"a":null})"},
      {"{#U\x02U\x01"
       "bi\x01U\x01"
       "aSU\x01x",
       R"({"a":"x","b":1})"},
      {"{$U#U\x02U\x01"
       "a\x05U\x01"
       "b\x06",
       R"({"a":5,"b":6})"},
      // A repeated key keeps its first value; the later one is read whole.
      {"{U\x01"
       "ai\x01U\x01"
       "a[i\x02]U\x01"
       "bT}",
       R"({"a":1,"b":true})"},
      // A counted array has no closing bracket: the next byte is the enclosing
      // container's.
      {"[[#U\x01T]", "[[true]]"},
  };
  // After '#' comes a count and no closing bracket; '$' fixes one element type whose values follow
  // without markers. Object keys carry a length but no 'S', and the written text lists "a" before
  // "b" even where the bytes hold "b" first.
  for (const auto& c : cases) EXPECT_EQ(decoded(c.input), c.json) << c.input;

  // Members keep their document order in the value.
  const json::Value v =
      decode(bytes_of("{U\x01"
                      "bTU\x01"
                      "aF}"));
  ASSERT_EQ(v.as_object().size(), 2u);
  // The value itself keeps "b" first, as read.
  EXPECT_EQ(v.as_object()[0].first, "b");
}

TEST(ModelUbjson, RepeatedKeysInLargeObjects) {
  // Past the few members checked by a scan, repeats are still caught.
  std::string input = "{";
  for (int i = 0; i < 40; ++i)
    input += "U\x02k" + std::string(1, static_cast<char>('A' + i)) + "U" + std::string(1, static_cast<char>(i));
  input += "U\x02kAT";                                                    // repeat of the first
  input += "U\x02k" + std::string(1, static_cast<char>('A' + 39)) + "F";  // repeat of the last
  input += "}";
  const json::Value v = decode(bytes_of(input));
  // The two trailing repeats are read and dropped, so 40 members remain and both keys keep their
  // first values, 0 for kA and 39 for kh ('A' + 39 is 'h').
  ASSERT_EQ(v.as_object().size(), 40u);
  EXPECT_EQ(v.find("kA")->as_u64(), 0u);
  EXPECT_EQ(v.find("kh")->as_u64(), 39u);
}

TEST(ModelUbjson, DecodeRefusals) {
  const std::string nan_d = "D\x7f\xf8\x00\x00\x00\x00\x00\x00"s;
  const struct {
    std::string input;
    std::size_t at;
    std::string message;
  } cases[] = {
      {"", 0, "unexpected end of input"},
      {"NNN", 3, "unexpected end of input"},
      {"TT", 1, "trailing bytes after the top-level value"},
      {"TNx", 2, "trailing bytes after the top-level value"},
      {"i", 1, "needs 1 bytes, only 0 remain"},
      {"C", 1, "needs 1 bytes, only 0 remain"},
      {"l\x01\x02", 1, "needs 4 bytes, only 2 remain"},
      {"M", 1, "unknown marker 0x4d"},
      {"]", 1, "unknown marker 0x5d"},
      {"$", 1, "unknown marker 0x24"},
      {"\x01", 1, "unknown marker 0x01"},
      {"S", 1, "unexpected end of input"},
      {"SX", 2, "length must be an integer, found marker 0x58"},
      {"SC\x01"
       "a",
       2, "length must be an integer, found marker 0x43"},
      {"Si\xff", 3, "negative length -1"},
      {"SU\x05"
       "ab",
       3, "needs 5 bytes, only 2 remain"},
      {"SU\x02"
       "a\xff",
       5, "string is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"HU\x03"
       "abc",
       6, "invalid high-precision number \"abc\""},
      {"HU\x02 1", 5, "invalid high-precision number \" 1\""},
      {"HU\x05"
       "1e999",
       8, "invalid high-precision number \"1e999\""},
      {"HU\x02"
       "01",
       5, "invalid high-precision number \"01\""},
      {nan_d, 9, "non-finite number NaN has no JSON representation"},
      {"d\x7f\x80\x00\x00"s, 5, "non-finite number inf has no JSON representation"},
      {"[d\xff\x80\x00\x00]"s, 6, "non-finite number -inf has no JSON representation"},
      {"[$T", 3, "unsupported typed-container element marker 0x54"},
      {"[$S#U\x01", 3, "unsupported typed-container element marker 0x53"},
      {"[$[#U\x01", 3, "unsupported typed-container element marker 0x5b"},
      {"[$", 2, "unexpected end of input"},
      {"[$i]", 3, "typed container without a `#` count"},
      {"[$i", 3, "typed container without a `#` count"},
      {"[$d#i\x03" + std::string(8, '\0'), 6, "count 3 exceeds the 8 remaining bytes"},
      {"[#C\x01T", 3, "length must be an integer, found marker 0x43"},
      {"[#" + len8(UINT64_MAX), 11, "negative length -1"},
      {"[#" + len8(INT64_MAX), 11, "count 9223372036854775807 exceeds the 0 remaining bytes"},
      {"[$D#" + len8(1ull << 61) + "x", 13, "count 2305843009213693952 exceeds the 1 remaining bytes"},
      {"{#U\x05"
       "ab",
       4, "count 5 exceeds the 2 remaining bytes"},
      {"[#U\x02"
       "TN",
       6, "unexpected end of input"},
      {"[T", 2, "unexpected end of input"},
      {"[NN", 3, "unexpected end of input"},
      {"{U\x01"
       "a}",
       5, "unknown marker 0x7d"},
      {"{U\x01"
       "a",
       4, "unexpected end of input"},
      {"{T}", 2, "length must be an integer, found marker 0x54"},
      {"{", 1, "unexpected end of input"},
      {"{#U\x01U\x01"
       "aN",
       8, "unexpected end of input"},
      {"{$U#U\x01U\x01"
       "a",
       9, "needs 1 bytes, only 0 remain"},
      {"[#U\x01"
       "T]",
       5, "trailing bytes after the top-level value"},
  };
  // The offset is where reading stopped: 1 after a bad first marker, 3 after the length in
  // "Si\xff", the string's end for bad UTF-8. Counts are checked against the bytes left before
  // elements are read, for typed containers (3 floats need 12 of 8 bytes) and untyped ones; a
  // length of all one-bits reads as −1. 'H' strings must follow JSON number syntax and be finite,
  // and typed elements must be numeric.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.input),
              "model format error: UBJSON at byte " + std::to_string(c.at) + ": " + c.message)
        << c.input;
  }
}

TEST(ModelUbjson, NestingLimit) {
  const auto nested = [](std::size_t n, std::string_view open, std::string_view close) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += open;
    for (std::size_t i = 0; i < n; ++i) s += close;
    return s;
  };
  // 128 nested arrays decode; their JSON text is 128 '[' and 128 ']', 256 characters.
  EXPECT_EQ(decoded(nested(128, "[", "]")).size(), 256u);
  // The 129th '[' ends at byte 129, where the depth limit trips.
  EXPECT_EQ(decode_error(nested(129, "[", "]")),
            "model format error: UBJSON at byte 129: containers nest deeper than 128");
  // Objects count alike: 127 levels of members around a 128th container
  // decode, one more level fails at the marker of the 129th.
  const auto members = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "{U\x01k";
    s += "{}";
    for (std::size_t i = 0; i < n; ++i) s += "}";
    return s;
  };
  EXPECT_EQ(decode(bytes_of(members(127))).find("k")->kind(), json::Kind::Object);
  // Each "{U\x01k" level takes 4 bytes, so 128 levels fill offsets 0 to 511; the 129th container's
  // '{' sits at offset 512 and the error reports 513, just past it.
  EXPECT_EQ(decode_error(members(128)), "model format error: UBJSON at byte 513: containers nest deeper than 128");
  // An unterminated deep input fails on depth, not on the stack.
  EXPECT_EQ(decode_error(std::string(1000000, '[')),
            "model format error: UBJSON at byte 129: containers nest deeper than 128");
}

TEST(ModelUbjson, EncodesScalars) {
  const struct {
    std::string json;
    std::string bytes;
  } cases[] = {
      {"null", "Z"},
      {"true", "T"},
      {"false", "F"},
      {"0", "i\x00"s},
      {"-127", "i\x81"},
      {"126", "i\x7e"},
      {"127", "I\x00\x7f"s},
      {"-128", "I\xff\x80"},
      {"32766", "I\x7f\xfe"},
      {"32767", "l\x00\x00\x7f\xff"s},
      {"-32768", "l\xff\xff\x80\x00"s},
      {"2147483646", "l\x7f\xff\xff\xfe"},
      {"2147483647", "L\x00\x00\x00\x00\x7f\xff\xff\xff"s},
      {"-2147483648", "L\xff\xff\xff\xff\x80\x00\x00\x00"s},
      {"9223372036854775807", "L\x7f\xff\xff\xff\xff\xff\xff\xff"},
      {"-9223372036854775808", "L\x80\x00\x00\x00\x00\x00\x00\x00"s},
      {"0.5", "d\x3f\x00\x00\x00"s},
      {"-0.0", "d\x80\x00\x00\x00"s},
      {"3.4028234663852886e38", "d\x7f\x7f\xff\xff"},
      {"0.1", "D\x3f\xb9\x99\x99\x99\x99\x99\x9a"},
      {"1e300", "D\x7e\x37\xe4\x3c\x88\x00\x75\x9c"s},
      {"\"ab\"", "S" + len8(2) + "ab"},
  };
  // The narrow markers stop one short of their types' limits: i holds −127 to 126, so 127 and −128
  // take I, 32767 and −32768 take l, 2147483647 and −2147483648 take L, and U is never chosen. A
  // double exact as a float (0.5, −0.0, the float maximum) becomes 'd', others 'D'; strings carry
  // an 8-byte length.
  for (const auto& c : cases) EXPECT_EQ(encoded(json::parse(c.json)), c.bytes) << c.json;
}

TEST(ModelUbjson, EncodesContainers) {
  const struct {
    std::string json;
    std::string bytes;
  } cases[] = {
      {"[]", "[#" + len8(0)},
      {"{}", "{}"},
      {"[1,[]]", "[#" + len8(2) + "i\x01[#" + len8(0)},
      // Ascending key order, the last of repeated keys.
      {R"({"b":1,"a":2,"b":3})", "{" + len8(1) + "ai\x02" + len8(1) + "bi\x03}"},
      {R"({"k":{"":null}})", "{" + len8(1) + "k{" + len8(0) + "Z}}"},
  };
  // Arrays are always counted with an 8-byte count and no closing bracket; objects keep their
  // braces, with 8-byte key lengths and no 'S'.
  for (const auto& c : cases) EXPECT_EQ(encoded(json::parse(c.json)), c.bytes) << c.json;
}

TEST(ModelUbjson, EncodesTypedArraysWhereTheChooserSaysSo) {
  // The chooser is asked with a member's key and the object holding it, at any depth, including
  // objects inside arrays; the choice is used only when that member's value is an array.
  const TypedArrayChooser chooser = [](std::string_view key,
                                       const json::Value& object) -> std::optional<ElementType> {
    EXPECT_TRUE(object.is_object());
    if (key == "w") return ElementType::F32;
    if (key == "idx") return ElementType::I32;
    if (key == "c") return ElementType::U8;
    return std::nullopt;
  };
  const json::Value v = json::parse(R"({"w":[0.5,2.0],"idx":[1,-2],"c":[],"z":[1],"w2":{"w":"text"},)"
                                    R"("list":[{"w":[1.5]},[0.5]]})");
  const std::string expected = "{" + len8(1) + "c[$U#" + len8(0) +                                    //
                               len8(3) + "idx[$l#" + len8(2) + "\x00\x00\x00\x01\xff\xff\xff\xfe"s +  //
                               len8(4) + "list[#" + len8(2) +                                         //
                               "{" + len8(1) + "w[$d#" + len8(1) + "\x3f\xc0\x00\x00}"s +  // asked inside arrays
                               "[#" + len8(1) + "d\x3f\x00\x00\x00"s +  // elements of arrays: plain
                               len8(1) + "w[$d#" + len8(2) + "\x3f\x00\x00\x00\x40\x00\x00\x00"s +  //
                               len8(2) + "w2{" + len8(1) + "wS" + len8(4) + "text}" +  // not an array: plain
                               len8(1) + "z[#" + len8(1) + "i\x01}";
  // F32, I32 and U8 become '$d', '$l' and '$U'; unchosen keys, a chosen key whose value is not an
  // array, and arrays that are themselves array elements stay plain.
  EXPECT_EQ(encoded(v, &chooser), expected);
  // Decoding the typed bytes gives back an equal value.
  EXPECT_EQ(decode(encode(v, &chooser)), v);
}

TEST(ModelUbjson, EncodeRefusals) {
  const auto typed = [](std::string_view name, ElementType t) {
    return TypedArrayChooser([name, t](std::string_view key, const json::Value&) -> std::optional<ElementType> {
      if (key == name) return t;
      return std::nullopt;
    });
  };
  const TypedArrayChooser i32 = typed("key", ElementType::I32);
  const TypedArrayChooser f32 = typed("w", ElementType::F32);
  const TypedArrayChooser u8 = typed("u", ElementType::U8);
  const struct {
    std::string json;
    const TypedArrayChooser* chooser;
    std::string error;
  } cases[] = {
      {"9223372036854775808", nullptr, "UBJSON: integer 9223372036854775808 exceeds the int64 range"},
      {"[18446744073709551615]", nullptr, "UBJSON: integer 18446744073709551615 exceeds the int64 range"},
      {R"({"key":[1.5]})", &i32, "UBJSON: `key[0]` = 1.5 does not fit a I32 typed array"},
      {R"({"key":[1,2147483648]})", &i32, "UBJSON: `key[1]` = 2147483648 does not fit a I32 typed array"},
      {R"({"w":[0.5,"x"]})", &f32, "UBJSON: `w[1]` = \"x\" does not fit a F32 typed array"},
      {R"({"w":[0.1]})", &f32, "UBJSON: `w[0]` = 0.1 does not fit a F32 typed array"},
      {R"({"w":[[1]]})", &f32, "UBJSON: `w[0]` = [1] does not fit a F32 typed array"},
      {R"({"u":[1.0]})", &u8, "UBJSON: `u[0]` = 1.0 does not fit a U8 typed array"},
      {R"({"u":[-1]})", &u8, "UBJSON: `u[0]` = -1 does not fit a U8 typed array"},
  };
  // Integers from 2^63 up are refused, since the encoder has no unsigned 64-bit form; a typed
  // element must convert exactly, so 0.1 is no F32, a float 1.0 is no U8, and strings or arrays
  // fit no type. The message names the key and index.
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { encode(json::parse(c.json), c.chooser); }), "model format error: " + c.error)
        << c.json;
  }
}

TEST(ModelUbjson, PushAcceptsExactValuesOnly) {
  const struct {
    ElementType type;
    std::string json;
    std::string payload;  // empty: refused
  } cases[] = {
      {ElementType::F32, "0.5", "\x3f\x00\x00\x00"s},
      {ElementType::F32, "16777216", "\x4b\x80\x00\x00"s},
      {ElementType::F32, "-16777216", "\xcb\x80\x00\x00"s},
      {ElementType::F32, "0.1", ""},
      {ElementType::F32, "1e300", ""},
      {ElementType::F32, "16777217", ""},
      {ElementType::F32, "18446744073709551615", ""},  // rounds to 2^64
      {ElementType::F64, "0.1", "\x3f\xb9\x99\x99\x99\x99\x99\x9a"},
      {ElementType::F64, "9007199254740992", "\x43\x40\x00\x00\x00\x00\x00\x00"s},
      {ElementType::F64, "9007199254740993", ""},
      {ElementType::F64, "-9223372036854775808", "\xc3\xe0\x00\x00\x00\x00\x00\x00"s},
      {ElementType::I8, "-128", "\x80"},
      {ElementType::I8, "127", "\x7f"},
      {ElementType::I8, "128", ""},
      {ElementType::I8, "1.0", ""},
      {ElementType::U8, "255", "\xff"},
      {ElementType::U8, "256", ""},
      {ElementType::I16, "-32768", "\x80\x00"s},
      {ElementType::I16, "32768", ""},
      {ElementType::I32, "-2147483648", "\x80\x00\x00\x00"s},
      {ElementType::I32, "-2147483649", ""},
      {ElementType::I64, "9223372036854775807", "\x7f\xff\xff\xff\xff\xff\xff\xff"},
      {ElementType::I64, "9223372036854775808", ""},
      {ElementType::I64, "true", ""},
      {ElementType::F64, "\"1\"", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out = {'x'};
    // `out` starts with 'x' to show that push appends after existing bytes and appends nothing
    // when it refuses.
    const bool ok = push(c.type, json::parse(c.json), out);
    EXPECT_EQ(ok, !c.payload.empty()) << debug_name(c.type) << " " << c.json;
    // F32 holds 0.5 and integers up to ±2^24 but not 0.1 or 2^24 + 1; F64 holds 2^53 but not 2^53
    // + 1; integer types take in-range integers only, never 1.0, true or a string. Payloads are
    // big-endian.
    EXPECT_EQ(text_of(out), "x" + c.payload) << debug_name(c.type) << " " << c.json;
  }
}

// Random value trees: numbers of every kind and size, strings with UTF-8,
// nested arrays and objects with distinct keys.
json::Value random_value(std::mt19937_64& rng, int depth) {
  // Below depth 5 all nine kinds can be drawn; from depth 5 only scalars, so a tree has at most
  // five container levels.
  const int kind = static_cast<int>(rng() % (depth < 5 ? 9 : 7));
  switch (kind) {
    case 0: return json::Value();
    case 1: return json::Value(rng() % 2 == 0);
    // A shift of 1 to 63 bits keeps the value below 2^63, within the int64 range the encoder
    // accepts.
    case 2: return json::Value::from_u64(rng() >> (1 + rng() % 63));
    // Negating a value below 2^63 and subtracting 1 gives −1 down to −2^63 without overflow.
    case 3: return json::Value::from_i64(-static_cast<std::int64_t>(rng() >> (1 + rng() % 63)) - 1);
    case 4: {
      double d;
      do {
        // Random bit patterns reach subnormals and extreme exponents; non-finite draws are
        // redrawn, since decoding refuses them.
        d = std::bit_cast<double>(rng());
      } while (!std::isfinite(d));
      if (rng() % 2 == 0 && std::fabs(d) <= std::numeric_limits<float>::max()) {
        // Half of the doubles that fit a float are rounded to one, so the 'd' encoding is
        // exercised too.
        d = static_cast<double>(static_cast<float>(d));
      }
      return json::Value::from_f64(d);
    }
    // Multiples of 1/8 below 125, exact in both float and double.
    case 5: return json::Value::from_f64(static_cast<double>(rng() % 1000) / 8.0);
    case 6: {
      std::string s;
      for (std::size_t n = rng() % 6; n > 0; --n)
        s += rng() % 4 == 0 ? "\xc3\xa9" : std::string(1, 'a' + rng() % 26);
      return json::Value::from_string(s);
    }
    case 7: {
      json::Array a;
      for (std::size_t n = rng() % 5; n > 0; --n) a.push_back(random_value(rng, depth + 1));
      return json::Value::from_array(std::move(a));
    }
    default: {
      json::Value o = json::Value::from_object({});
      for (std::size_t n = rng() % 5; n > 0; --n)
        o.set(std::string(1, 'a' + rng() % 26), random_value(rng, depth + 1));
      return o;
    }
  }
}

TEST(ModelUbjson, RandomTreesRoundTrip) {
  // A fixed seed keeps the 500 trees the same on every run.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 500; ++i) {
    const json::Value v = random_value(rng, 0);
    const std::vector<std::uint8_t> bytes = encode(v);
    const json::Value back = decode(bytes);
    ASSERT_EQ(back, v) << json::write(v);
    // Encoding the decoded value must reproduce the bytes, so each value has a single encoding.
    ASSERT_EQ(encode(back), bytes);
  }
}

TEST(ModelUbjson, DeepTreesBuiltInCodeEncodeWithoutRecursion) {
  json::Value v = json::Value::from_u64(1);
  // Built in a loop, 200000 arrays deep.
  for (int i = 0; i < 200000; ++i) {
    json::Array a;
    a.push_back(std::move(v));
    v = json::Value::from_array(std::move(a));
  }
  const std::vector<std::uint8_t> bytes = encode(v);
  // Each level is "[#" plus an 8-byte count, 11 bytes, and the innermost 1 is "i\x01", 2 bytes.
  EXPECT_EQ(bytes.size(), 200000u * 11 + 2);
  // 128 levels fill 1408 bytes, so the 129th '[' ends at byte 1409 and decoding refuses it there.
  EXPECT_EQ(error_text([&] { decode(bytes); }),
            "model format error: UBJSON at byte 1409: containers nest deeper than 128");
}

}  // namespace
}  // namespace velmarind::model::ubjson

// Format detection, the writer per format and the decoding table.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/codec.h"
#include "model/native.h"
#include "test_model_native_support.h"

namespace velmarind::model {
namespace {

// Copies the view's characters byte for byte. A literal passed through string_view ends at its
// first NUL, which is why the legacy case uses a brace list to hold a zero byte.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ModelCodec, DetectsFormatsFromTheFirstBytes) {
  using F = ModelFormat;
  const BoostedModel m = testing::random_model(71, testing::ModelShape{});
  Bytes raw;
  // raw is the native section frame alone. sealed is what native::encode returns, and its first
  // byte must match the first byte of the zstd magic case below.
  NATIVE_CONTAINER.frame_into(native::sections(m), raw);
  const Bytes sealed = native::encode(m);
  ASSERT_EQ(sealed[0], 0x28);
  Bytes spaced_sealed = sealed;
  // A leading space hides the binary magic. Binary detection skips no whitespace, but text
  // detection does.
  spaced_sealed.insert(spaced_sealed.begin(), ' ');
  struct Case {
    std::string name;
    Bytes input;
    std::optional<F> expected;
  };
  // Read together, the cases give these rules. Leading whitespace is skipped only for text. "tree"
  // must be followed by a line ending. A UBJSON marker must come directly after the brace. A JSON
  // object is XgboostJson only when the quoted word learner appears as its own string, and a bare
  // brace with nothing after it is refused.
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"sealed native", sealed, F::Binary},
      {"raw native frame", raw, F::Binary},
      {"legacy native", {'K', 'T', 'W', 0, 1}, F::Binary},
      {"zstd magic alone", {0x28, 0xB5, 0x2F, 0xFD}, F::Binary},
      {"three bytes of the native magic", {'V', 'L', 'M'}, std::nullopt},
      {"one byte", {'{'}, std::nullopt},
      {"whitespace before the zstd magic", spaced_sealed, std::nullopt},
      {"whitespace only", bytes(" \t\n\f\r"), std::nullopt},
      {"tree and a line feed", bytes("tree\nversion=v4"), F::Lightgbm},
      {"tree and a carriage return after whitespace", bytes("\f\n tree\r\n"), F::Lightgbm},
      {"tree and a space", bytes("tree version"), std::nullopt},
      {"tree at the end", bytes("  tree"), std::nullopt},
      {"empty object", bytes("{}"), F::Json},
      {"empty object after whitespace", bytes("\f { \n}"), F::Json},
      {"brace alone", bytes("{"), std::nullopt},
      {"brace and whitespace", bytes("{ \n"), std::nullopt},
      {"UBJSON count marker", bytes("{#U\x01"), F::XgboostUbjson},
      {"UBJSON type marker", bytes("{$i#U"), F::XgboostUbjson},
      {"UBJSON key length", bytes("{U\x07learner"), F::XgboostUbjson},
      {"UBJSON i key",
       bytes("{i\x03"
             "abc"),
       F::XgboostUbjson},
      {"UBJSON markers need the brace right before",
       bytes("{ i\x03"
             "abc"),
       std::nullopt},
      {"learner document", bytes("{ \"learner\": {}}"), F::XgboostJson},
      {"native document", bytes("{\"trees\": []}"), F::Json},
      {"quoted learner inside a string value", bytes("{\"objective\": \"a \\\"learner\\\"\"}"), F::Json},
      {"quoted learner as a value", bytes("{\"objective\": \"learner\"}"), F::XgboostJson},
      {"text before the brace", bytes("\"learner\"{}"), std::nullopt},
      {"brace and a digit", bytes("{ 5"), std::nullopt},
      {"array", bytes("[{\"trees\": []}]"), std::nullopt},
  };
  // The case name is printed on failure, so a broken row can be found in the table.
  for (const Case& c : cases) {
    EXPECT_EQ(detect_format(c.input), c.expected) << c.name;
  }
  // A whole native JSON document, and one that holds the quoted word
  // learner in some string.
  const Bytes json = encode(m, F::Json);
  // A full document written by the native JSON writer must detect as Json, not only the short
  // literals above.
  EXPECT_EQ(detect_format(json), F::Json);
  BoostedModel named = m;
  named.set_objective(ModelObjective::custom("\"learner\""), 0.0);
  // The JSON writer escapes the inner quotes. So the text holds \"learner\", which is not a quoted
  // token of its own, and detection stays Json.
  EXPECT_EQ(detect_format(encode(named, F::Json)), F::Json);  // escaped quotes inside the string
  named.set_objective(ModelObjective::custom("learner"), 0.0);
  // An objective named learner is written as the string "learner", which matches the XgboostJson
  // rule just as the "quoted learner as a value" case does.
  EXPECT_EQ(detect_format(encode(named, F::Json)), F::XgboostJson);
}

TEST(ModelCodec, FormatsNotWritableAndTextChecks) {
  const BoostedModel m = testing::random_model(72, testing::ModelShape{});
  // LightGBM text can be detected and decoded but has no writer, so asking to encode it raises a
  // parameter error.
  EXPECT_EQ(testing::error_of([&] { encode(m, ModelFormat::Lightgbm); }),
            "invalid parameter `format`: LightGBM text is an import-only format: LightGBM models load, but do not "
            "save");
  // "tree\n" passes detection but has no version line, so the decoder reports it as missing.
  EXPECT_EQ(testing::error_of([&] { decode(bytes("tree\n"), ModelFormat::Lightgbm); }),
            "model format error: LightGBM model: model version \"(missing)\" is not LightGBM 4.x's `v4`");
  // Text formats are checked for UTF-8 first.
  EXPECT_EQ(testing::error_of([&] { decode(bytes("{\"learner\": \"\xff\"}"), ModelFormat::XgboostJson); }),
            "model format error: XgboostJson model is not UTF-8: invalid utf-8 sequence of 1 bytes from index 13");
  // "tree\n" is 5 bytes, so the cut two-byte sequence starts at index 5.
  EXPECT_EQ(testing::error_of([&] { decode(bytes("tree\n\xe2\x82"), ModelFormat::Lightgbm); }),
            "model format error: LightgbmText model is not UTF-8: incomplete utf-8 byte sequence from index 5");
}

TEST(ModelCodec, FormatNames) {
  // format_name and format_named must invert each other for every format. Debug names such as
  // LightgbmText are a separate set, and "Binary" is not accepted as a format name.
  for (ModelFormat f : ALL_MODEL_FORMATS) EXPECT_EQ(format_named(format_name(f)), f);
  EXPECT_EQ(format_named("Binary"), std::nullopt);
  EXPECT_EQ(format_debug_name(ModelFormat::Lightgbm), "LightgbmText");
  EXPECT_EQ(format_debug_name(ModelFormat::XgboostUbjson), "XgboostUbjson");
}

TEST(ModelCodec, DecodingByFormatRefusesTheOtherForm) {
  const BoostedModel m = testing::random_model(73, testing::ModelShape{});
  const Bytes json = encode(m, ModelFormat::Json);
  const Bytes binary = encode(m, ModelFormat::Binary);
  // The binary decoder rejects JSON at its header check.
  EXPECT_EQ(testing::error_of([&] { decode(json, ModelFormat::Binary); }),
            "model format error: invalid native model header");
  const std::string got = testing::error_of([&] { decode(binary, ModelFormat::Json); });
  // rfind with start 0 matches only at position 0, so this checks the message's prefix. The JSON
  // parser fails on the first byte of binary input.
  EXPECT_EQ(got.rfind("expected value at line 1 column 1", 0), 0u) << got;
}

}  // namespace
}  // namespace velmarind::model

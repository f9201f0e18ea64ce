/*
 * Tests the section table that model bodies are stored in: a u32 count, a directory of entries
 * (one-byte name length, name, flags byte, u64 byte length), then each entry's data in directory
 * order, then any leftover bytes. Writer builds such a body and appends it to an existing buffer.
 * Sections::parse reads it back, given a predicate naming the sections this version understands,
 * and its typed readers check size and encoding. The helpers build raw bodies by hand so that
 * malformed tables can reach the parser. error_text turns a thrown model format error into its
 * message for comparison.
 */
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "error/error.h"
#include "model/sections.h"

namespace velmarind::model {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string text_of(ByteView b) { return std::string(b.begin(), b.end()); }

// Runs the body and returns the message of a VelmarindError, checking that its kind is
// ModelFormat. Any other exception type escapes to the test. A body that returns normally yields
// "<no error>", so a missing refusal shows up as a text mismatch.
std::string error_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const VelmarindError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ModelFormat) << e.what();
    return e.what();
  }
  return "<no error>";
}

// A body built by hand: count, then (name, flags, stated length) entries,
// then the raw data bytes.
struct Dir {
  std::string name;
  // Bit 0 marks the section as required: unknown names are refused with flags 1 or 0xFF and
  // skipped with 0 or 2.
  std::uint8_t flags;
  // Stated data length in bytes. It need not match the data passed to body_of, so tests can state
  // lengths past the end.
  std::uint64_t length;
};

// The count is written as given rather than taken from dir.size(), so a count larger than the
// directory can be built. Each name's length goes into a single byte, so names here must be
// shorter than 256 bytes.
Bytes body_of(std::uint32_t count, const std::vector<Dir>& dir, std::string_view data) {
  Bytes out;
  le::put<std::uint32_t>(out, count);
  for (const Dir& d : dir) {
    out.push_back(static_cast<std::uint8_t>(d.name.size()));
    out.insert(out.end(), d.name.begin(), d.name.end());
    out.push_back(d.flags);
    le::put<std::uint64_t>(out, d.length);
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Known-section predicate for parse: only "a" and "b" are understood.
bool known_ab(std::string_view name) { return name == "a" || name == "b"; }

TEST(ModelSections, WriterLayout) {
  sections::Writer w;
  w.entry("ab", true, bytes_of("xyz"));
  w.entry("c", false, {});
  w.array("f", std::vector<float>{1.0f});
  // Each directory entry costs 10 fixed bytes (1 name length, 1 flags, 8 length) plus its name and
  // data: 4 + 15 + 11 + 15 = 45 for these three.
  EXPECT_EQ(w.body_size(), 4u + (10 + 2 + 3) + (10 + 1) + (10 + 1 + 4));
  Bytes out = bytes_of("keep");
  // finish appends after the bytes already in out instead of replacing them, which the leading
  // "keep" checks.
  std::move(w).finish(out);
  const Bytes expected = [] {
    Bytes b = bytes_of("keep");
    // array writes its entry with flags 1 and a byte length of 4 for one float. All data follows
    // the whole directory, in entry order.
    const Bytes body = body_of(3, {{"ab", 1, 3}, {"c", 0, 0}, {"f", 1, 4}}, "xyz");
    b.insert(b.end(), body.begin(), body.end());
    for (std::uint8_t x : {0x00, 0x00, 0x80, 0x3f}) b.push_back(x);  // 1.0f little-endian
    return b;
  }();
  EXPECT_EQ(out, expected);
}

TEST(ModelSections, RoundTripThroughTypedReaders) {
  sections::Writer w;
  w.entry_u64("count", true, 0x0102030405060708ull);
  w.entry_f64("rate", true, -0.1);
  w.entry_text("name", false, "caf\xc3\xa9");
  w.array("f32", std::vector<float>{1.5f, -0.0f, std::numeric_limits<float>::infinity()});
  w.array("u32", std::vector<std::uint32_t>{7, 0xFFFFFFFFu});
  w.array("i32", std::vector<std::int32_t>{-1, 2});
  w.array("f64", std::vector<double>{0.1, -2.0});
  w.array("u64", std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()});
  w.array("u8", std::vector<std::uint8_t>{});
  // A range that is not contiguous takes the element-by-element path. (A
  // std::views pipeline would do too, but clang 14 cannot compile libstdc++
  // 12's views, and the sanitizer build uses clang.)
  w.array("mapped", std::deque<std::uint32_t>{10, 20, 30});
  w.entry("ignored", false, bytes_of("?"));
  Bytes body;
  std::move(w).finish(body);
  // A trailing byte past the last section's data must come back from rest() untouched.
  body.push_back(0xEE);

  // "ignored" was written with its required flag clear, so a predicate rejecting it makes parse
  // skip it instead of failing.
  const Sections s = Sections::parse(body, [](std::string_view n) { return n != "ignored"; });
  EXPECT_EQ(s.u64("count"), 0x0102030405060708ull);
  // usize reads the same eight bytes as u64.
  EXPECT_EQ(s.usize("count"), 0x0102030405060708ull);
  EXPECT_EQ(s.f64("rate"), -0.1);
  EXPECT_EQ(s.str("name"), "caf\xc3\xa9");
  const std::vector<float> f32 = s.array_exact<float>("f32", 3);
  EXPECT_EQ(f32[0], 1.5f);
  EXPECT_TRUE(std::signbit(f32[1]));
  EXPECT_EQ(f32[2], std::numeric_limits<float>::infinity());
  EXPECT_EQ(s.array<std::uint32_t>("u32"), (std::vector<std::uint32_t>{7, 0xFFFFFFFFu}));
  EXPECT_EQ(s.array_exact<std::int32_t>("i32", 2), (std::vector<std::int32_t>{-1, 2}));
  EXPECT_EQ(s.array<double>("f64"), (std::vector<double>{0.1, -2.0}));
  EXPECT_EQ(s.array_exact<std::uint64_t>("u64", 1)[0], std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(s.array<std::uint8_t>("u8").empty());
  EXPECT_EQ(s.array_exact<std::uint32_t>("mapped", 3), (std::vector<std::uint32_t>{10, 20, 30}));
  // A zero-byte section is a whole number of values of any type, so the empty u8 array also reads
  // as zero floats.
  EXPECT_TRUE(s.array_exact<float>("u8", 0).empty());
  EXPECT_FALSE(s.has("ignored"));
  EXPECT_EQ(text_of(s.rest()), "\xEE");
}

TEST(ModelSections, ParseRefusals) {
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* what;
    Bytes body;
    std::string error;
  } cases[] = {
      {"empty body", {}, "truncated data"},
      {"three bytes", {0, 0, 0}, "truncated data"},
      {"count beyond the entries", body_of(2, {{"a", 1, 0}}, ""), "truncated data"},
      {"name cut short",
       [] {
         // Count 1 with no entries, followed by a name length of 3 but only one name byte.
         Bytes b = body_of(1, {}, "");
         b.push_back(3);
         b.push_back('a');
         return b;
       }(),
       "truncated data"},
      {"flags and length cut short",
       [] {
         Bytes b = body_of(1, {{"a", 1, 0}}, "");
         // Dropping the last byte cuts the entry's u64 length short by one.
         b.resize(b.size() - 1);
         return b;
       }(),
       "truncated data"},
      {"data beyond the body", body_of(1, {{"a", 1, 4}}, "abc"), "truncated data"},
      {"stated length near 2^64", body_of(2, {{"a", 1, 1}, {"b", 1, huge}}, "x"), "truncated data"},
      // The whole directory is checked before any data length.
      {"bad name after a bad length", body_of(2, {{"a", 1, 100}, {"\xff", 0, 0}}, ""), "section name is not UTF-8"},
      {"known name twice", body_of(2, {{"a", 1, 1}, {"a", 1, 1}}, "xx"), "section `a` appears twice"},
      {"unknown required", body_of(2, {{"a", 1, 0}, {"zz", 1, 0}}, ""),
       "the data needs section `zz`, which this version cannot read"},
      {"unknown, bit 0 among others", body_of(1, {{"zz", 0xFF, 0}}, ""),
       "the data needs section `zz`, which this version cannot read"},
  };
  for (const auto& c : cases) {
    // Every case must fail with exactly the listed message, prefixed by the error kind. This
    // includes the stated length 2^64 - 1, whose sum with the first length would wrap a u64.
    EXPECT_EQ(error_text([&] { Sections::parse(c.body, known_ab); }), "model format error: " + c.error) << c.what;
  }
}

TEST(ModelSections, ParseAcceptsOrderOptionalsAndRest) {
  // Four zero bytes: a valid empty table.
  const Bytes empty(4, 0);
  // A count of zero needs no directory and leaves no rest.
  const Sections none = Sections::parse(empty, known_ab);
  EXPECT_FALSE(none.has("a"));
  EXPECT_TRUE(none.rest().empty());

  // Unknown optional sections are skipped (repeats included, and any flags
  // without bit 0); known ones are found whatever their order; zero-length
  // blobs take no data bytes.
  const Bytes body =
      body_of(5, {{"opt", 0, 2}, {"b", 1, 3}, {"opt", 2, 1}, {"e", 0, 0}, {"a", 0, 1}}, "..BBB.Arest");
  // "a" is stored with flags 0 yet is still read, since it is known. The data splits as "..",
  // "BBB", ".", nothing and "A", leaving "rest".
  const Sections s = Sections::parse(body, [](std::string_view n) { return known_ab(n) || n == "e"; });
  EXPECT_EQ(text_of(s.bytes("a")), "A");
  EXPECT_EQ(text_of(s.bytes("b")), "BBB");
  EXPECT_TRUE(s.has("e"));
  EXPECT_TRUE(s.bytes("e").empty());
  EXPECT_FALSE(s.has("opt"));
  EXPECT_EQ(text_of(s.rest()), "rest");
}

TEST(ModelSections, TypedReaderRefusals) {
  // Section sizes 7, 9, 6 and 2 miss every typed size: none is 8, 6 is not a multiple of 4 and 9
  // is not a multiple of 8.
  const Bytes body =
      body_of(4, {{"seven", 1, 7}, {"nine", 1, 9}, {"six", 1, 6}, {"bad", 1, 2}}, "123456712345678912345612");
  Bytes with_bad = body;
  with_bad[with_bad.size() - 2] = 0xC3;  // "bad": a lead byte without its continuation
  with_bad[with_bad.size() - 1] = 0x28;
  const Sections s = Sections::parse(with_bad, [](std::string_view) { return true; });
  // For this count, the expected byte count (count x 8) exceeds size_t, and the reader must still
  // refuse with wrong length.
  const std::size_t overflowing = std::numeric_limits<std::size_t>::max() / 2;
  const struct {
    std::function<void()> read;
    std::string error;
  } cases[] = {
      {[&] { s.bytes("absent"); }, "missing section `absent`"},
      {[&] { s.u64("absent"); }, "missing section `absent`"},
      {[&] { s.array_exact<float>("absent", 0); }, "missing section `absent`"},
      {[&] { s.u64("seven"); }, "section `seven` is not one value"},
      {[&] { s.f64("nine"); }, "section `nine` is not one value"},
      {[&] { s.usize("six"); }, "section `six` is not one value"},
      {[&] { s.array<float>("six"); }, "section `six` is not a whole number of values"},
      {[&] { s.array<double>("nine"); }, "section `nine` is not a whole number of values"},
      {[&] { s.array_exact<float>("six", 1); }, "section `six` has the wrong length"},
      {[&] { s.array_exact<std::uint64_t>("six", overflowing); }, "section `six` has the wrong length"},
      {[&] { s.array_exact<std::int32_t>("bad", 0); }, "section `bad` has the wrong length"},
      {[&] { s.bytes_exact("six", 7); }, "section `six` has the wrong length"},
      {[&] { s.bytes_exact("six", std::nullopt); }, "section `six` has the wrong length"},
      {[&] { s.str("bad"); }, "section `bad` is not UTF-8"},
  };
  // The 2-byte "bad" section read as int32 with count 0 reports wrong length. bytes_exact with
  // nullopt refuses the six-byte section, while 6 is accepted below.
  for (const auto& c : cases) EXPECT_EQ(error_text(c.read), "model format error: " + c.error);
  EXPECT_EQ(s.bytes_exact("six", 6).size(), 6u);
  // Any byte count is a whole number of u8 values.
  EXPECT_EQ(s.array<std::uint8_t>("six").size(), 6u);
}

TEST(ModelSections, ErrorHelpers) {
  EXPECT_EQ(error_text([] { throw sections::unknown_value("objective", "reg:what"); }),
            "model format error: unknown `objective` value `reg:what`");
  // The text is used as given, so braces are not treated as format fields.
  EXPECT_EQ(error_text([] { throw sections::format_error("as {} is"); }), "model format error: as {} is");
}

TEST(ModelSections, Utf8Faults) {
  const struct {
    std::string bytes;
    std::optional<std::string> fault;
  } cases[] = {
      {"", std::nullopt},
      {"plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong lead
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong 3-byte
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"x\xe2\x82z", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0", "incomplete utf-8 byte sequence from index 0"},
  };
  // Valid input gives nullopt. A fault gives the start index and, for a bad sequence, the length
  // of the rejected prefix. At index 1 a three-byte lead, one valid continuation and then z give
  // 2. Overlong and surrogate cases give 1, because the second byte is outside the range allowed
  // after that lead. Input that ends mid-sequence is reported as incomplete.
  for (const auto& c : cases) {
    const Bytes b = bytes_of(c.bytes);
    EXPECT_EQ(utf8_fault(b), c.fault) << c.bytes;
  }
}

}  // namespace
}  // namespace velmarind::model

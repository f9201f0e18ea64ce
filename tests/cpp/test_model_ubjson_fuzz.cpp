// Random mutations and truncations of valid UBJSON documents: decoding never
// crashes, and either succeeds or fails with a positioned UBJSON error.
#include <algorithm>
#include <cstdint>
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
using Doc = std::vector<std::uint8_t>;

// Builds the seed corpus: the same parsed document encoded twice, then three handmade byte
// strings. The typed-array encoding comes first and the plain one second. Every seed must decode,
// which the fuzz test asserts before mutating.
std::vector<Doc> seeds() {
  // Maps four array keys to fixed element types so the first encoding emits typed containers;
  // every other key returns nullopt and stays a generic array. The value argument is ignored.
  const TypedArrayChooser chooser = [](std::string_view key, const json::Value&) -> std::optional<ElementType> {
    if (key == "split_conditions") return ElementType::F32;
    if (key == "left_children") return ElementType::I32;
    if (key == "default_left") return ElementType::U8;
    if (key == "ids") return ElementType::I64;
    return std::nullopt;
  };
  // The document mixes a non-ASCII string, an id one above 2^53, an empty typed array, nested
  // objects, null and booleans, so the two encodings between them use many markers.
  const json::Value doc = json::parse(R"({
    "learner": {"attributes": {}, "feature_names": ["a", "b\u00e9"],
      "gradient_booster": {"model": {"trees": [
        {"split_conditions": [0.5, -1.25, 3.0], "left_children": [1, -1, -1],
         "default_left": [1, 0, 0], "ids": [9007199254740993, -3], "name": "tree"},
        {"split_conditions": [], "left_children": [-1], "default_left": [0]}]}},
      "objective": {"name": "reg:squarederror", "params": {"scale": 0.1, "n": 300000}}},
    "version": [3, 4, 2], "nothing": null, "flags": [true, false]})");
  std::vector<Doc> out;
  out.push_back(encode(doc, &chooser));
  out.push_back(encode(doc));
  const std::string_view handmade[] = {
      "N{U\x01"
      "a[i\x01NU\x02"
      "C\x41]U\x01"
      "bHU\x03"
      "1e3U\x01"
      "c{}U\x01"
      "aZ}N"sv,
      "{$d#U\x02U\x01"
      "x\x3f\x80\x00\x00U\x01"
      "y\x40\x00\x00\x00"sv,
      "[#U\x03[$L#U\x01\x00\x00\x00\x00\x00\x00\x00\x07SI\x00\x02hi[[[]]]"sv,
  };
  // The `sv` literals keep their embedded zero bytes, which a plain C string would cut off; each
  // byte is copied verbatim.
  for (std::string_view h : handmade) out.emplace_back(h.begin(), h.end());
  return out;
}

// Markers and boundary bytes that steer mutations into the decoder's
// branches.
constexpr std::string_view INTERESTING = "ZTFiUIlLCdDHSNM[]{}$#\x00\x01\x7f\x80\xff"sv;

// Applies 1 to 4 random edits to a copy of the seed: overwrite, overwrite with an interesting
// byte, insert, erase, truncate, single-bit flip, or duplicate a slice.
Doc mutate(const Doc& seed, std::mt19937_64& rng) {
  Doc d = seed;
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    // `at` is always below the size, or 0 when empty, so insert and resize stay in range; the
    // cases that index skip an empty document.
    const std::size_t at = d.empty() ? 0 : rng() % d.size();
    switch (rng() % 7) {
      case 0:
        if (!d.empty()) d[at] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        if (!d.empty()) d[at] = static_cast<std::uint8_t>(INTERESTING[rng() % INTERESTING.size()]);
        break;
      case 2: d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), INTERESTING[rng() % INTERESTING.size()]); break;
      case 3:
        if (!d.empty()) d.erase(d.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 4: d.resize(at); break;
      case 5:
        if (!d.empty()) d[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      default: {  // repeat a slice
        // The slice is clamped to the bytes left: size 10, at 7, a draw of 12 gives min(3, 12) =
        // 3. On an empty document the length is 0.
        const std::size_t len = std::min<std::size_t>(d.size() - at, 1 + rng() % 16);
        // The slice is copied out first because inserting into `d` invalidates iterators into it.
        const Doc slice(d.begin() + static_cast<std::ptrdiff_t>(at),
                        d.begin() + static_cast<std::ptrdiff_t>(at + len));
        d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), slice.begin(), slice.end());
        break;
      }
    }
  }
  return d;
}

// Accepted message prefixes; a failure's text after the position must start with one of them.
const std::string_view MESSAGES[] = {
    "unexpected end of input",
    "needs ",
    "unknown marker 0x",
    "length must be an integer, found marker 0x",
    "negative length ",
    "string is not UTF-8: ",
    "invalid high-precision number ",
    "non-finite number ",
    "containers nest deeper than 128",
    "unsupported typed-container element marker 0x",
    "typed container without a `#` count",
    "count ",
    "trailing bytes after the top-level value",
};

// Checks one decode; returns whether it succeeded.
bool check_one(const Doc& input) {
  try {
    const json::Value v = decode(input);
    // What decodes re-encodes (numbers beyond int64 aside) to bytes that
    // decode to the same value.
    std::vector<std::uint8_t> again;
    // Re-encoding may refuse an integer it cannot represent; only that error is tolerated, and it
    // still counts as a successful decode.
    try {
      again = encode(v);
    } catch (const VelmarindError& e) {
      EXPECT_EQ(std::string_view(e.what()).rfind("model format error: UBJSON: integer ", 0), 0u) << e.what();
      return true;
    }
    EXPECT_EQ(decode(again), v);
    return true;
  } catch (const VelmarindError& e) {
    // Every failure must be a ModelFormat error shaped "UBJSON at byte N: message". N may be at
    // most the input size.
    EXPECT_EQ(e.kind(), ErrorKind::ModelFormat);
    const std::string_view what = e.what();
    constexpr std::string_view prefix = "model format error: UBJSON at byte ";
    EXPECT_EQ(what.rfind(prefix, 0), 0u) << what;
    // Returning here avoids slicing and parsing a position out of text that lacks the expected
    // shape.
    if (what.rfind(prefix, 0) != 0) return false;
    const std::size_t colon = what.find(": ", prefix.size());
    EXPECT_NE(colon, std::string_view::npos) << what;
    if (colon == std::string_view::npos) return false;
    EXPECT_LE(std::stoull(std::string(what.substr(prefix.size(), colon - prefix.size()))), input.size()) << what;
    const std::string_view message = what.substr(colon + 2);
    bool known = false;
    // `known` becomes true as soon as any prefix matches at offset 0.
    for (std::string_view m : MESSAGES) known = known || message.rfind(m, 0) == 0;
    EXPECT_TRUE(known) << what;
    return false;
  }
}

TEST(ModelUbjsonFuzz, MutatedDocumentsDecodeOrFailCleanly) {
  // A fixed seed makes the 30000 mutations the same on every run.
  std::mt19937_64 rng(7);
  const std::vector<Doc> docs = seeds();
  for (const Doc& d : docs) ASSERT_TRUE(check_one(d));
  std::size_t decoded = 0;
  constexpr std::size_t runs = 30000;
  for (std::size_t i = 0; i < runs; ++i) {
    const Doc input = mutate(docs[i % docs.size()], rng);
    decoded += check_one(input) ? 1 : 0;
    // Stops after the first failure so one bug does not flood the output with repeats.
    if (::testing::Test::HasFailure()) break;
  }
  // Both outcomes occur: the mutations reach past the first check.
  EXPECT_GT(decoded, 0u);
  EXPECT_LT(decoded, runs);
}

// Tries every proper prefix of every seed, from the empty one up to one byte short.
TEST(ModelUbjsonFuzz, EveryTruncationFails) {
  for (const Doc& d : seeds()) {
    for (std::size_t n = 0; n < d.size(); ++n) {
      const Doc cut(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
      // A prefix may itself be a whole value only when what follows is N
      // padding; the seeds end in a container or in padding after one.
      const bool ok = check_one(cut);
      if (ok) {
        // A prefix that decodes is allowed only if every byte cut off is 'N'.
        for (std::size_t k = n; k < d.size(); ++k) EXPECT_EQ(d[k], 'N') << n;
      }
    }
  }
}

}  // namespace
}  // namespace velmarind::model::ubjson

// Hostile bytes: random mutations and truncations of valid native files and
// documents never crash or hang, never make a single allocation out of
// proportion to the input, and either decode or fail with the formats' own
// error kinds.
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/codec.h"
#include "model/native.h"
#include "model/native_json.h"
#include "test_allocation_watch.h"
#include "test_model_native_support.h"

namespace velmarind::model {
namespace {

namespace allocations = velmarind::testing::allocations;

using testing::Section;

// A reader's single allocations stay within this factor of the (unpacked)
// input.
constexpr std::size_t ALLOCATION_FACTOR = 128;
// A fixed 1 MiB on top of the factor, so small inputs may still make ordinary buffers. For a
// 1,000-byte input the bound is 128 × 1,000 + 1,048,576 = 1,176,576 bytes.
constexpr std::size_t ALLOCATION_SLACK = 1 << 20;

// Records whether the input decoded and the largest single allocation the watch reported.
struct Outcome {
  bool decoded = false;
  std::size_t largest = 0;
};

// Decodes `input` as `format`; a failure must be one of the formats' error
// kinds (the structural validation may also refuse a model with
// IncompatibleModel while a record's prediction path is not built).
Outcome check(ByteView input, ModelFormat format) {
  Outcome out;
  allocations::start();
  try {
    (void)decode(input, format);
    out.decoded = true;
  } catch (const VelmarindError& e) {
    (void)allocations::stop();  // the checks below are not the reader's
    // Both formats allow only ModelFormat and IncompatibleModel errors, and JSON input may also
    // fail with Json. Each message must be non-empty.
    const bool allowed = e.kind() == ErrorKind::ModelFormat || e.kind() == ErrorKind::IncompatibleModel ||
                         (format == ModelFormat::Json && e.kind() == ErrorKind::Json);
    EXPECT_TRUE(allowed) << e.what();
    EXPECT_NE(std::string(e.what()), "");
  }
  out.largest = allocations::stop().largest;
  return out;
}

// Checks the largest single allocation against 128 bytes per input byte plus the slack.
void expect_bounded(const Outcome& o, std::size_t input_size) {
  EXPECT_LE(o.largest, ALLOCATION_FACTOR * input_size + ALLOCATION_SLACK) << "input of " << input_size << " bytes";
}

// Values that stress counts and indices when written over a section.
const std::uint32_t EXTREMES[] = {0, 1, 2, 3, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff, 1000000};

// Applies one to three random edits to a copy of the sections: truncate, append 1 to 12 random
// bytes, overwrite one byte, write a 4- or 8-byte value at an aligned offset, remove, duplicate,
// flip a flag bit, or swap two sections. The caller frames the result afresh, so checksums stay
// valid and the reader's section checks are what get exercised.
std::vector<Section> mutate_sections(std::vector<Section> s, std::mt19937_64& rng) {
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int r = 0; r < rounds && !s.empty(); ++r) {
    Section& pick = s[rng() % s.size()];
    Bytes& d = pick.data;
    switch (rng() % 9) {
      case 0: d.resize(rng() % (d.size() + 1)); break;
      case 1: {
        const std::size_t n = 1 + rng() % 12;
        for (std::size_t i = 0; i < n; ++i) d.push_back(static_cast<std::uint8_t>(rng()));
        break;
      }
      case 2:
        if (!d.empty()) d[rng() % d.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 3:
        if (d.size() >= 4) {
          // The offset is a multiple of 4 below (size / 4) × 4. For a 10-byte section it is 0 or
          // 4, so all four written bytes fit.
          const std::size_t at = (rng() % (d.size() / 4)) * 4;
          const std::uint32_t v = EXTREMES[rng() % std::size(EXTREMES)];
          // Writes the value least significant byte first.
          for (int k = 0; k < 4; ++k) d[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
        break;
      case 4:
        if (d.size() >= 8) {
          const std::size_t at = (rng() % (d.size() / 8)) * 8;
          // Half the time the value is all ones, otherwise a count from 0 to 63.
          const std::uint64_t v = rng() % 2 == 0 ? ~std::uint64_t{0} : rng() % 64;
          for (int k = 0; k < 8; ++k) d[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
        break;
      case 5: s.erase(s.begin() + static_cast<std::ptrdiff_t>(rng() % s.size())); break;
      case 6: s.push_back(s[rng() % s.size()]); break;
      case 7: pick.flags ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      default: std::swap(s[rng() % s.size()], s[rng() % s.size()]); break;
    }
  }
  return s;
}

// Edits the whole file rather than its sections, so the checksum or the zstd stream usually
// breaks. The last case cuts the file short at the chosen offset.
Bytes mutate_bytes(Bytes d, std::mt19937_64& rng) {
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int r = 0; r < rounds && !d.empty(); ++r) {
    const std::size_t at = rng() % d.size();
    switch (rng() % 5) {
      case 0: d[at] = static_cast<std::uint8_t>(rng()); break;
      case 1: d[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      case 2: d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
      case 3: d.erase(d.begin() + static_cast<std::ptrdiff_t>(at)); break;
      default: d.resize(at); break;
    }
  }
  return d;
}

// Replaces one JSON token-like run (a number, a literal or a string) with a
// value that stresses the reader.
std::string mutate_json(std::string text, std::mt19937_64& rng) {
  static const char* const values[] = {
      "-1",    "4294967296", "1e400", "-0.0", "null", "[]",     "{}",
      "\"x\"", "true",       "2.5",   "[[]]", "0",    "1e-400", "18446744073709551616"};
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int r = 0; r < rounds && !text.empty(); ++r) {
    std::size_t at = rng() % text.size();
    switch (rng() % 4) {
      case 0: {
        // The value after the next colon or comma.
        const std::size_t sep = text.find_first_of(":,[", at);
        if (sep == std::string::npos) break;
        std::size_t end = sep + 1;
        // The replaced run ends before the next delimiter. In `"a":12,` with sep at ':', the run
        // `12` is replaced.
        while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' && text[end] != '{' &&
               text[end] != '[') {
          ++end;
        }
        text.replace(sep + 1, end - sep - 1, values[rng() % std::size(values)]);
        break;
      }
      case 1: text[at] = static_cast<char>(rng()); break;
      case 2: text.erase(at, 1 + rng() % 8); break;
      default: text.insert(at, values[rng() % std::size(values)]); break;
    }
  }
  return text;
}

// A view over the string's own bytes with no copy, so the string must outlive it.
ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Alternates between a random categorical model and the model with every record. The closing check
// that some inputs decode makes sure the mutations do not always hit a refusal.
TEST(ModelNativeFuzz, MutatedSectionsUnderValidChecksums) {
  testing::ModelShape shape;
  shape.tree.categorical = 0.3;
  shape.tree.max_depth = 3;
  shape.rounds = 3;
  const std::vector<std::vector<Section>> seeds = {
      testing::sections_of(testing::random_model(81, shape)),
      testing::sections_of(testing::model_with_records()),
  };
  std::mt19937_64 rng(82);
  std::size_t decoded = 0;
  const int runs = 4000;
  for (int i = 0; i < runs && !HasFailure(); ++i) {
    const Bytes raw = testing::frame_of(mutate_sections(seeds[i % 2], rng));
    const Outcome o = check(raw, ModelFormat::Binary);
    expect_bounded(o, raw.size());
    decoded += o.decoded ? 1 : 0;
    // Every eighth frame is also compressed, and it must decode exactly when the raw frame does.
    if (i % 8 == 0) {
      // Sealed, the same frame reads alike.
      EXPECT_EQ(check(testing::zstd_compress(raw), ModelFormat::Binary).decoded, o.decoded);
    }
  }
  EXPECT_GT(decoded, 0u);
}

TEST(ModelNativeFuzz, MutatedAndTruncatedFiles) {
  const BoostedModel m = testing::random_model(83, testing::ModelShape{});
  const Bytes sealed = native::encode(m);
  Bytes raw;
  NATIVE_CONTAINER.frame_into(native::sections(m), raw);
  ASSERT_TRUE(check(sealed, ModelFormat::Binary).decoded);
  ASSERT_TRUE(check(raw, ModelFormat::Binary).decoded);
  // Every proper prefix of both the sealed and the raw file must fail to decode.
  for (const Bytes* whole : {&sealed, static_cast<const Bytes*>(&raw)}) {
    for (std::size_t n = 0; n < whole->size() && !HasFailure(); ++n) {
      const Outcome o = check(ByteView(*whole).first(n), ModelFormat::Binary);
      EXPECT_FALSE(o.decoded) << n;
    }
  }
  std::mt19937_64 rng(84);
  for (int i = 0; i < 3000 && !HasFailure(); ++i) {
    const Bytes input = mutate_bytes(i % 2 == 0 ? sealed : raw, rng);
    const Outcome o = check(input, ModelFormat::Binary);
    // The bound applies to unpacked input, so it is checked only for the raw file, on odd i. A
    // sealed input can unpack to more than its own size.
    if (i % 2 == 1) expect_bounded(o, input.size());
  }
}

// A compact and a pretty document, plus the model with every record. Prefixes of the compact text
// at every third length must all fail.
TEST(ModelNativeFuzz, MutatedAndTruncatedDocuments) {
  testing::ModelShape shape;
  shape.tree.categorical = 0.3;
  shape.tree.max_depth = 3;
  shape.rounds = 2;
  const BoostedModel m = testing::random_model(85, shape);
  json::Writer w = json::Writer::compact();
  native_json::serialize(m, w);
  const std::string compact = w.text();
  const std::string pretty = native_json::to_document(m);
  const std::string records = native_json::to_document(testing::model_with_records());
  ASSERT_TRUE(check(view(compact), ModelFormat::Json).decoded);
  for (std::size_t n = 0; n < compact.size() && !HasFailure(); n += 3) {
    EXPECT_FALSE(check(view(compact).first(n), ModelFormat::Json).decoded) << n;
  }
  std::mt19937_64 rng(86);
  std::size_t decoded = 0;
  const std::string* seeds[] = {&compact, &pretty, &records};
  for (int i = 0; i < 4000 && !HasFailure(); ++i) {
    const std::string input = mutate_json(*seeds[i % 3], rng);
    const Outcome o = check(view(input), ModelFormat::Json);
    expect_bounded(o, input.size());
    decoded += o.decoded ? 1 : 0;
  }
  EXPECT_GT(decoded, 0u);
}

// Tree 0 has one node, but its node count and leaf-vector size both claim 0xffffffff. The reader
// must refuse the file on a section length, without making an allocation sized by those claims.
TEST(ModelNativeFuzz, StatedSizesDoNotDriveAllocations) {
  // A tiny file whose counts claim far more than it holds.
  BoostedModel m;
  m.n_features = 2;
  m.trees_mut().push_back(tree::RegTree::with_root(0.5f, 1.0f));
  std::vector<Section> s = testing::sections_of(m);
  testing::find_section(s, "tree.node_count")->data = testing::le_values<std::uint32_t>({0xffffffffu});
  testing::find_section(s, "tree.size_leaf_vector")->data = testing::le_values<std::uint32_t>({0xffffffffu});
  const Bytes raw = testing::frame_of(s);
  const Outcome o = check(raw, ModelFormat::Binary);
  EXPECT_FALSE(o.decoded);
  // When the watch can measure, a non-zero largest shows that it saw the reader's requests, so the
  // bound below is not passing trivially.
  if (allocations::measured()) {
    EXPECT_GT(o.largest, 0u);  // the watch sees the reader's requests
  }
  expect_bounded(o, raw.size());
  EXPECT_EQ(testing::error_of([&] { native::read(raw); }),
            "model format error: section `node.split_feature` has the wrong length");
}

}  // namespace
}  // namespace velmarind::model

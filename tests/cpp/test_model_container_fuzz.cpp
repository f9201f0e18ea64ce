// Random mutations and truncations of valid container files: reading never
// crashes, and either succeeds or fails with one of the container's and the
// section table's errors.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "error/error.h"
#include "model/container.h"
#include "model/sections.h"

namespace velmarind::model {
namespace {

constexpr ContainerFormat FUZZ_CONTAINER{magic_of('V', 'L', 'F', 'Z'), 1, "fuzz model"};

sections::Writer sample() {
  sections::Writer w;
  w.entry_u64("rounds", true, 3);
  w.entry_text("note", false, "n\xc3\xa9");
  w.array("values", std::vector<float>{0.5f, 1.5f, -2.0f, 8.0f, 0.25f, 3.0f});
  w.array("idx", std::vector<std::uint32_t>{0, 1, 2});
  w.entry("later", false, Bytes(40, 0xAB));
  return w;
}

// Reads everything a format reader would: the typed sections, one of them
// with a count taken from the file, and refuses trailing bytes.
void read_all(ByteView stored) {
  // unpack takes both the zstd-compressed sealed form and the raw frame, since the tests feed it
  // each and expect a compressed frame to read like its raw one. section_table then checks the
  // header against FUZZ_CONTAINER before any section is parsed.
  const container::Unpacked raw = container::unpack(stored);
  const ByteView body = container::section_table(raw.bytes(), FUZZ_CONTAINER);
  // The predicate lists the four sections read below; a mutation inside the unlisted "later" entry
  // can still be accepted, which the body test counts on.
  const Sections s = Sections::parse(body, [](std::string_view name) {
    return name == "rounds" || name == "note" || name == "values" || name == "idx";
  });
  // rounds comes from the file and becomes the exact element count for "idx". A mutated rounds
  // value therefore makes the idx read fail even when the array bytes are intact.
  const std::size_t rounds = s.usize("rounds");
  (void)s.str("note");
  (void)s.array<float>("values");
  (void)s.array_exact<std::uint32_t>("idx", rounds);
  // Leftover bytes after the last section are refused. The message starts with a count, which is
  // why check_one searches for it anywhere instead of as a prefix.
  if (!s.rest().empty()) {
    throw sections::format_error(std::to_string(s.rest().size()) + " unexpected bytes after the last section");
  }
}

// Message prefixes that every failure must start with, after the "model format error: " lead;
// entries that end in a space or a backtick are followed by a varying tail.
const std::string_view MESSAGES[] = {
    "invalid fuzz model header",
    "truncated fuzz model",
    "unsupported fuzz model version ",
    "fuzz model checksum mismatch",
    "zstd: ",
    "zstd frame expands too far",
    "truncated data",
    "section name is not UTF-8",
    "section `",
    "the data needs section `",
    "missing section `",
};

// Returns true when reading succeeds and false when a VelmarindError is thrown, after checking its
// kind, prefix and message. Any other exception escapes and gtest reports it as a test failure.
bool check_one(ByteView input) {
  try {
    read_all(input);
    return true;
  } catch (const VelmarindError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ModelFormat) << e.what();
    const std::string_view what = e.what();
    constexpr std::string_view prefix = "model format error: ";
    EXPECT_EQ(what.rfind(prefix, 0), 0u) << what;
    // The min keeps substr in range when what() is shorter than the prefix, so a failed prefix
    // check is reported instead of throwing out_of_range.
    const std::string_view message = what.substr(std::min(what.size(), prefix.size()));
    bool known = message.find(" unexpected bytes after the last section") != std::string_view::npos;
    for (std::string_view m : MESSAGES) known = known || message.rfind(m, 0) == 0;
    EXPECT_TRUE(known) << what;
    return false;
  }
}

// Applies 1 to 3 random edits at positions at or after `from`: overwrite a byte, flip one bit,
// insert a byte, erase a byte, or truncate at the position. The loop stops early once the data is
// no longer longer than `from`, e.g. after truncating at `from`.
Bytes mutate(const Bytes& seed, std::mt19937_64& rng, std::size_t from) {
  Bytes d = seed;
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int r = 0; r < rounds && d.size() > from; ++r) {
    const std::size_t at = from + rng() % (d.size() - from);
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

// A frame with a correct checksum around `body`, so that mutations reach
// the section table.
Bytes frame_around(ByteView body) {
  // Layout: u32 magic little-endian, one version byte, the body, then an xxh64 over everything
  // before it, appended as a little-endian u64. The checksum stays valid however the body was
  // mutated.
  Bytes f;
  le::put<std::uint32_t>(f, FUZZ_CONTAINER.magic);
  f.push_back(FUZZ_CONTAINER.version);
  f.insert(f.end(), body.begin(), body.end());
  le::put<std::uint64_t>(f, container::xxh64(f));
  return f;
}

TEST(ModelContainerFuzz, MutatedSealedFilesReadOrFailCleanly) {
  const Bytes sealed = FUZZ_CONTAINER.seal(sample());
  Bytes raw;
  FUZZ_CONTAINER.frame_into(sample(), raw);
  ASSERT_TRUE(check_one(sealed));
  ASSERT_TRUE(check_one(raw));
  std::mt19937_64 rng(11);
  // Stops at the first failure so one bad mutation does not flood the output with thousands of
  // repeats; seed 11 makes the run reproducible.
  for (int i = 0; i < 5000 && !::testing::Test::HasFailure(); ++i) {
    check_one(mutate(i % 2 == 0 ? sealed : raw, rng, 0));
  }
}

TEST(ModelContainerFuzz, MutatedBodiesWithValidChecksums) {
  Bytes body;
  // finish writes the bare section table, without any container header, into body.
  sample().finish(body);
  ASSERT_TRUE(check_one(frame_around(body)));
  std::mt19937_64 rng(12);
  std::size_t accepted = 0;
  constexpr int runs = 20000;
  for (int i = 0; i < runs && !::testing::Test::HasFailure(); ++i) {
    const Bytes framed = frame_around(mutate(body, rng, 0));
    const bool ok = check_one(framed);
    accepted += ok ? 1 : 0;
    // Compressed, the same frame reads alike.
    if (i % 16 == 0) {
      Bytes sealed(ZSTD_compressBound(framed.size()));
      // The buffer starts at the worst-case compressed size and shrinks to the length
      // ZSTD_compress returns; level 3 is used.
      sealed.resize(ZSTD_compress(sealed.data(), sealed.size(), framed.data(), framed.size(), 3));
      EXPECT_EQ(check_one(sealed), ok);
    }
  }
  // The mutations must be neither all accepted nor all refused, so the reader is shown to both
  // accept some changed bodies and reject others.
  EXPECT_GT(accepted, 0u);  // e.g. changes inside the skipped optional section
  EXPECT_LT(accepted, static_cast<std::size_t>(runs));
}

TEST(ModelContainerFuzz, EveryTruncationFails) {
  const Bytes sealed = FUZZ_CONTAINER.seal(sample());
  Bytes raw;
  FUZZ_CONTAINER.frame_into(sample(), raw);
  // The cast gives both braced elements the type const Bytes*, so the initializer list can deduce
  // one element type.
  for (const Bytes* whole : {&sealed, static_cast<const Bytes*>(&raw)}) {
    // Every proper prefix, from empty up to one byte short, must fail. The whole file is left out
    // because n stays below its size.
    for (std::size_t n = 0; n < whole->size(); ++n) {
      EXPECT_FALSE(check_one(ByteView(*whole).first(n))) << n;
    }
  }
}

}  // namespace
}  // namespace velmarind::model

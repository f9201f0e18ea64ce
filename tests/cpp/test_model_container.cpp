/*
 * Tests the model container: a frame is a four-byte magic, a version byte, a section-table body
 * and an xxh64 checksum over everything before it, and a sealed frame is that frame compressed
 * with zstd. `frame_around` and `compressed_zeros` build inputs by hand, and `error_text` turns a
 * thrown `VelmarindError` into its message so each case can be matched exactly. The tests cover
 * frame layout and appending, agreement between sealed and raw reading, header and checksum
 * refusals, broken zstd input, and the arithmetic that limits how far a compressed frame may
 * expand.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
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

// The name "test model" is what appears in every error message below, for example "invalid test
// model header".
constexpr ContainerFormat TEST_CONTAINER{magic_of('V', 'L', 'T', 'S'), 2, "test model"};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Returns the thrown message, or "<no error>" when `body` finishes, so a missing throw shows up as
// a string mismatch.
std::string error_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const VelmarindError& e) {
    return e.what();
  }
  return "<no error>";
}

// The values cycle through `(i % 17) * 0.25`, so index 18 gives 18 % 17 = 1 and 0.25, the value
// checked after parsing.
sections::Writer sample_writer() {
  sections::Writer w;
  w.entry_u64("rounds", true, 1000);
  w.entry_text("note", false, "hello");
  std::vector<float> values(5000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 17) * 0.25f;
  w.array("values", values);
  return w;
}

// A frame with a correct checksum around `body`.
Bytes frame_around(ByteView body) {
  Bytes f;
  le::put<std::uint32_t>(f, TEST_CONTAINER.magic);
  f.push_back(TEST_CONTAINER.version);
  f.insert(f.end(), body.begin(), body.end());
  // At this point `f` holds only the magic, the version and the body, so the checksum covers
  // exactly those bytes.
  le::put<std::uint64_t>(f, container::xxh64(f));
  return f;
}

// A zstd stream of `n` zero bytes, produced in pieces so that the input is
// never held whole.
Bytes compressed_zeros(std::size_t n) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // A single 1 MiB zero buffer is fed repeatedly, so memory stays flat however large `n` is.
  const Bytes zeros(1 << 20, 0);
  Bytes out;
  std::vector<std::uint8_t> buf(ZSTD_CStreamOutSize());
  std::size_t left = n;
  for (;;) {
    const std::size_t chunk = std::min(left, zeros.size());
    left -= chunk;
    // Only the last chunk asks zstd to close the frame; earlier chunks just continue the stream.
    const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{zeros.data(), chunk, 0};
    bool done = false;
    while (!done) {
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      const std::size_t r = ZSTD_compressStream2(cctx, &ob, &in, mode);
      EXPECT_FALSE(ZSTD_isError(r));
      out.insert(out.end(), buf.data(), buf.data() + ob.pos);
      // When ending, a return of 0 means every byte has been flushed; otherwise the inner loop
      // runs until the chunk is consumed.
      done = mode == ZSTD_e_end ? r == 0 : in.pos == in.size;
    }
    if (left == 0) break;
  }
  ZSTD_freeCCtx(cctx);
  return out;
}

TEST(ModelContainer, Xxh64MatchesReferenceValues) {
  const struct {
    std::string_view input;
    std::uint64_t hash;
  } cases[] = {
      {"", 0xEF46DB3751D8E999ull},
      {"a", 0xD24EC4F1A98C6E5Bull},
      {"abc", 0x44BC2CF5AD770999ull},
      {"Nobody inspects the spammish repetition", 0xFBCEA83C8A378BF1ull},
  };
  for (const auto& c : cases) EXPECT_EQ(container::xxh64(bytes_of(c.input)), c.hash) << c.input;
}

TEST(ModelContainer, FrameLayoutAndAppending) {
  // `magic_of` packs the characters little-endian, so 'V' (0x56) becomes the lowest byte.
  EXPECT_EQ(magic_of('V', 'L', 'M', '\0'), 0x004D4C56u);

  Bytes body;
  sample_writer().finish(body);
  Bytes out = bytes_of("pre");
  TEST_CONTAINER.frame_into(sample_writer(), out);
  const std::size_t first_end = out.size();
  // 3 prefix bytes, 4 magic, 1 version, the body, then 8 checksum bytes.
  ASSERT_EQ(first_end, 3 + 5 + body.size() + 8);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 8), std::string("preVLTS\x02", 8));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), out.begin() + 8));
  // The checksum skips the "pre" prefix: it starts at offset 3 and spans `first_end - 3 - 8`
  // bytes.
  EXPECT_EQ(le::get<std::uint64_t>(out.data() + first_end - 8),
            container::xxh64(ByteView(out).subspan(3, first_end - 11)));

  // A second frame on the same vector carries the checksum of its own bytes.
  TEST_CONTAINER.frame_into(sections::Writer(), out);
  const ByteView first = ByteView(out).subspan(3, first_end - 3);
  const ByteView second = ByteView(out).subspan(first_end);
  // 4 magic + 1 version + 4-byte zero section count + 8 checksum = 17.
  ASSERT_EQ(second.size(), 17u);  // magic, version, zero count, checksum
  const ByteView body1 = container::section_table(first, TEST_CONTAINER);
  EXPECT_TRUE(std::equal(body1.begin(), body1.end(), body.begin(), body.end()));
  const ByteView body2 = container::section_table(second, TEST_CONTAINER);
  EXPECT_EQ(Bytes(body2.begin(), body2.end()), Bytes(4, 0));
}

TEST(ModelContainer, SealedAndRawFramesReadAlike) {
  const Bytes sealed = TEST_CONTAINER.seal(sample_writer());
  Bytes raw;
  TEST_CONTAINER.frame_into(sample_writer(), raw);
  ASSERT_GE(sealed.size(), 4u);
  EXPECT_EQ(le::get<std::uint32_t>(sealed.data()), container::ZSTD_MAGIC);
  EXPECT_LT(sealed.size(), raw.size());

  const container::Unpacked from_sealed = container::unpack(sealed);
  // Decompressing creates a new buffer that the result owns, while a raw frame is returned as a
  // view of the caller's bytes.
  EXPECT_TRUE(from_sealed.is_owned());
  EXPECT_TRUE(std::ranges::equal(from_sealed.bytes(), raw));

  const container::Unpacked from_raw = container::unpack(raw);
  EXPECT_FALSE(from_raw.is_owned());
  EXPECT_EQ(from_raw.bytes().data(), raw.data());  // no copy

  for (const container::Unpacked* u : {&from_sealed, &from_raw}) {
    const Sections s = Sections::parse(container::section_table(u->bytes(), TEST_CONTAINER),
                                       [](std::string_view n) { return n == "rounds" || n == "values"; });
    EXPECT_EQ(s.u64("rounds"), 1000u);
    EXPECT_EQ(s.array_exact<float>("values", 5000)[18], 0.25f);
    EXPECT_TRUE(s.rest().empty());
  }
}

TEST(ModelContainer, SectionTableRefusals) {
  const auto with = [](std::string_view head, std::size_t zeros) {
    Bytes b = bytes_of(head);
    b.resize(b.size() + zeros, 0);
    return b;
  };
  const struct {
    Bytes frame;
    std::string error;
  } cases[] = {
      {{}, "invalid test model header"},
      {bytes_of("VLT"), "invalid test model header"},
      {with("VLTX\x02", 20), "invalid test model header"},
      {bytes_of("VLTS"), "truncated test model"},
      {bytes_of("VLTS\x07"), "unsupported test model version 7"},
      {with("VLTS\xff", 40), "unsupported test model version 255"},  // version before length
      {bytes_of("VLTS\x02"), "truncated test model"},
      {with("VLTS\x02", 7), "truncated test model"},
      {with("VLTS\x02", 8), "test model checksum mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { container::section_table(c.frame, TEST_CONTAINER); }),
              "model format error: " + c.error);
  }

  // The shortest frame: an empty body, which the section table refuses.
  const Bytes shortest = frame_around({});
  // 4 magic + 1 version + 8 checksum with nothing between them.
  ASSERT_EQ(shortest.size(), 13u);
  const ByteView body = container::section_table(shortest, TEST_CONTAINER);
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(error_text([&] { Sections::parse(body, [](std::string_view) { return true; }); }),
            "model format error: truncated data");
}

TEST(ModelContainer, EveryBitFlipAfterTheVersionIsCaught) {
  sections::Writer w;
  w.entry_u64("n", true, 3);
  Bytes frame;
  TEST_CONTAINER.frame_into(std::move(w), frame);
  // Starting at byte 5 skips the magic and version, whose flips give header or version errors;
  // every later bit, whether in the body or the checksum itself, must show as a mismatch.
  for (std::size_t byte = 5; byte < frame.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = frame;
      bad[byte] ^= static_cast<std::uint8_t>(1 << bit);
      EXPECT_EQ(error_text([&] { container::section_table(bad, TEST_CONTAINER); }),
                "model format error: test model checksum mismatch")
          << byte << ":" << bit;
    }
  }
}

TEST(ModelContainer, UnpackRefusesBrokenZstdData) {
  const Bytes sealed = TEST_CONTAINER.seal(sample_writer());
  const auto starts_with_zstd = [](const std::string& e) { return e.rfind("model format error: zstd: ", 0) == 0; };

  Bytes garbage = sealed;
  // Only the zstd magic is kept, so the input is recognised as zstd and then fails inside the
  // decompressor.
  garbage.resize(4);
  garbage.insert(garbage.end(), 16, 0xFF);
  EXPECT_PRED1(starts_with_zstd, error_text([&] { container::unpack(garbage); }));

  Bytes trailing = sealed;
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_PRED1(starts_with_zstd, error_text([&] { container::unpack(trailing); }));

  // Cuts from just the magic up to one byte short all report the same incomplete-frame error.
  for (std::size_t cut : {std::size_t{4}, std::size_t{9}, sealed.size() / 2, sealed.size() - 1}) {
    const Bytes cut_short(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(error_text([&] { container::unpack(cut_short); }), "model format error: zstd: incomplete frame")
        << cut;
  }
}

TEST(ModelContainer, StatedContentSizeIsNotTrusted) {
  // A frame header promising 1 TiB followed by one small block and no end:
  // the reader must fail on the missing data without reserving the promise.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // The pledged size is written into the frame header as its content size, and `ZSTD_e_flush`
  // emits one block without closing the frame.
  ASSERT_EQ(ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx, 1ull << 40)), 0u);
  const Bytes data(1000, 7);
  Bytes out(ZSTD_compressBound(data.size()) + 64);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ASSERT_EQ(ZSTD_isError(ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_flush)), 0u);
  ZSTD_freeCCtx(cctx);
  out.resize(ob.pos);
  EXPECT_EQ(error_text([&] { container::unpack(out); }), "model format error: zstd: incomplete frame");
}

TEST(ModelContainer, ExpansionBound) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t compressed;
    std::uint64_t bound;
  } cases[] = {
      {0, 268435456},        {1, 268435456},      {65536, 268435456},
      {65537, 268439552},    {100000, 409600000}, {max / 4096, (max / 4096) * 4096},
      {max / 4096 + 1, max}, {max, max},
  };
  // The table shows a floor of 256 MiB up to 65536 compressed bytes, then 4096 times the input
  // (65537 × 4096 = 268439552), saturating at the `uint64_t` maximum once the product would
  // overflow.
  for (const auto& c : cases) EXPECT_EQ(container::expansion_bound(c.compressed), c.bound) << c.compressed;

  // The writer keeps the raw frame only beyond the bound; a raw frame of
  // exactly the bound is still compressed.
  EXPECT_FALSE(container::keeps_raw(268435456, 100));
  // A frame is kept raw only when its raw size is strictly above `expansion_bound(compressed)`.
  EXPECT_TRUE(container::keeps_raw(268435457, 100));
  EXPECT_FALSE(container::keeps_raw(409600000, 100000));
  EXPECT_TRUE(container::keeps_raw(409600001, 100000));
}

TEST(ModelContainer, UnpackStopsAtTheBound) {
  const Bytes content(10000, 'a');
  Bytes sealed(ZSTD_compressBound(content.size()));
  sealed.resize(ZSTD_compress(sealed.data(), sealed.size(), content.data(), content.size(), 3));
  // The limit is inclusive: 10000 output bytes pass a limit of 10000 and fail a limit of 9999.
  EXPECT_EQ(container::unpack_within(sealed, 10000).bytes().size(), 10000u);
  EXPECT_EQ(error_text([&] { container::unpack_within(sealed, 9999); }),
            "model format error: zstd frame expands too far");

  Bytes empty(ZSTD_compressBound(0));
  empty.resize(ZSTD_compress(empty.data(), empty.size(), nullptr, 0, 3));
  // A frame with no content is accepted even under a limit of zero.
  EXPECT_TRUE(container::unpack_within(empty, 0).bytes().empty());
}

TEST(ModelContainer, DefaultBoundIs256MiBForSmallInputs) {
  // Zeros compress far beyond 4096:1, so these inputs stay under 64 KiB and
  // their bound is 256 MiB: exactly that much is accepted, one byte more is
  // refused.
  constexpr std::size_t bound = 268435456;
  {
    // The block scope frees the 256 MiB result before the larger stream is decoded.
    const Bytes at_bound = compressed_zeros(bound);
    ASSERT_LE(at_bound.size(), 65536u);
    EXPECT_EQ(container::unpack(at_bound).bytes().size(), bound);
  }
  const Bytes beyond = compressed_zeros(bound + 1);
  ASSERT_LE(beyond.size(), 65536u);
  EXPECT_EQ(error_text([&] { container::unpack(beyond); }), "model format error: zstd frame expands too far");
}

}  // namespace
}  // namespace velmarind::model

/*
 * Pins the library's random generator to exact values: the four state words after seeding, the
 * first raw outputs, float and bounded draws, shuffles, paired normal draws, and the seeds derived
 * for streams and chunks. Most checks build two generators from one seed. One goes through the
 * call under test, the other skips a known count of next_u64 outputs, and their next outputs are
 * then compared. So the tests fix both the values returned and the number of raw outputs each call
 * consumes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rng/rng.h"

namespace velmarind::rng {
namespace {

// One seeding case: the seed, the four state words it must produce, and the first three next_u64
// outputs in order.
struct SeedCase {
  std::uint64_t seed;
  std::uint64_t state[4];
  std::uint64_t outputs[3];
};

// The state after seeding and the first outputs anchor every random choice
// of the library; they are the published SplitMix64 and xoshiro256++
// sequences.
const SeedCase SEEDS[] = {
    {0,
     {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL, 0xf88bb8a8724c81ecULL},
     {0x53175d61490b23dfULL, 0x61da6f3dc380d507ULL, 0x5c0fdf91ec9a7bfcULL}},
    {1,
     {0x910a2dec89025cc1ULL, 0xbeeb8da1658eec67ULL, 0xf893a2eefb32555eULL, 0x71c18690ee42c90bULL},
     {0xcfc5d07f6f03c29bULL, 0xbf424132963fe08dULL, 0x19a37d5757aaf520ULL}},
    {42,
     {0xbdd732262feb6e95ULL, 0x28efe333b266f103ULL, 0x47526757130f9f52ULL, 0x581ce1ff0e4ae394ULL},
     {0xd0764d4f4476689fULL, 0x519e4174576f3791ULL, 0xfbe07cfb0c24ed8cULL}},
    {0xFFFFFFFFFFFFFFFFULL,
     {0xe4d971771b652c20ULL, 0xe99ff867dbf682c9ULL, 0x382ff84cb27281e9ULL, 0x6d1db36ccba982d2ULL},
     {0x56ccf8ce948e27b2ULL, 0xe68588432e5a5b90ULL, 0xe3e9b5a48119ca8bULL}},
};

TEST(RngTest, SeedingAndFirstOutputs) {
  for (const auto& c : SEEDS) {
    Rng r(c.seed);
    // State words are read before any output is drawn, since next_u64 advances the state.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.state()[i], c.state[i]) << "seed " << c.seed << " word " << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.next_u64(), c.outputs[i]) << "seed " << c.seed << " output " << i;
  }
  // These two lines fix the seeding scheme and not only its results: for seed 0 the first and last
  // state words come from mix64 applied to one and to four steps of GOLDEN.
  EXPECT_EQ(Rng(0).state()[0], mix64(GOLDEN));
  EXPECT_EQ(Rng(0).state()[3], mix64(4 * GOLDEN));
}

TEST(RngTest, UniformDraws) {
  // a and b share seed 7 so the double and float draws can be compared on the same raw outputs;
  // the first two values agree to about seven digits.
  Rng a(7), b(7);
  EXPECT_EQ(a.next_f64(), 0.05536043647833311);
  EXPECT_EQ(a.next_f64(), 0.17211585444811772);
  EXPECT_EQ(b.next_f32(), 0.05536043643951416f);
  EXPECT_EQ(b.next_f32(), 0.17211580276489258f);
  // unit_f64 and unit_f32 map a raw word into [0, 1), with zero giving exactly 0 and all ones
  // staying below 1; unit_f64_open_low has the opposite ends, (0, 1].
  EXPECT_EQ(unit_f64(0), 0.0);
  EXPECT_LT(unit_f64(~0ULL), 1.0);
  EXPECT_LT(unit_f32(~0ULL), 1.0f);
  EXPECT_EQ(unit_f64_open_low(~0ULL), 1.0);
  EXPECT_GT(unit_f64_open_low(0), 0.0);
}

TEST(RngTest, BoundedDraws) {
  Rng r(7);
  // The first eight draws of below(10) for seed 7; each lies in 0 to 9.
  const std::uint64_t expected[] = {0, 1, 7, 4, 9, 4, 7, 3};
  for (std::uint64_t e : expected) EXPECT_EQ(r.below(10), e);

  // below(1) is always 0 and still consumes one output.
  Rng one(9), raw(9);
  EXPECT_EQ(one.below(1), 0u);
  raw.next_u64();
  EXPECT_EQ(one.next_u64(), raw.next_u64());

  // A bound just above 2^63 rejects about half of the outputs: seed 2
  // consumes six outputs for four draws.
  const std::uint64_t big = (1ULL << 63) + 1;
  Rng rejecting(2), skipped(2);
  EXPECT_EQ(rejecting.below(big), 0x61f33ac25ae27e15ULL);
  EXPECT_EQ(rejecting.below(big), 0x44c1bf61cf207964ULL);
  EXPECT_EQ(rejecting.below(big), 0x3ed6ce95b84d027bULL);
  EXPECT_EQ(rejecting.below(big), 0x62c9d860e6031a0cULL);
  // Six skipped outputs are the four accepted draws plus two rejected ones; a different rejection
  // count would make the next outputs differ.
  for (int i = 0; i < 6; ++i) skipped.next_u64();
  EXPECT_EQ(rejecting.next_u64(), skipped.next_u64());
}

TEST(RngTest, Shuffle) {
  std::vector<int> v{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  Rng r(3);
  // A fixed permutation for seed 3 pins both the draws shuffle makes and the swaps it performs.
  r.shuffle(std::span<int>(v));
  EXPECT_EQ(v, (std::vector<int>{7, 2, 1, 4, 9, 3, 8, 6, 5, 0}));

  // Two elements: one draw below(2), then positions 1 and j swap.
  std::vector<int> two{10, 20};
  Rng s(5), t(5);
  s.shuffle(std::span<int>(two));
  // t repeats the single draw shuffle makes, so the expected order follows from j: 0 swaps the
  // pair, 1 leaves it.
  const std::uint64_t j = t.below(2);
  EXPECT_EQ(two, j == 0 ? (std::vector<int>{20, 10}) : (std::vector<int>{10, 20}));
  // Equal next outputs show that shuffling two elements consumed exactly one draw.
  EXPECT_EQ(s.next_u64(), t.next_u64());

  // Lists of 0 or 1 elements draw nothing.
  std::vector<int> single{1};
  Rng u(5), w(5);
  u.shuffle(std::span<int>(single));
  // An empty span is accepted too, and neither call changes the state.
  u.shuffle(std::span<int>());
  EXPECT_EQ(u.next_u64(), w.next_u64());
}

TEST(RngTest, NormalPairsShareTwoUniforms) {
  Rng r(11), raw(11);
  NormalSpare spare;
  // The first call draws two uniforms, returns one normal value and keeps the second in spare; the
  // second call returns the kept value without drawing, which empties spare.
  EXPECT_EQ(r.normal(spare), 0.6886108244762217);
  EXPECT_TRUE(spare.has_value());
  EXPECT_EQ(r.normal(spare), -1.8587474640639747);
  EXPECT_FALSE(spare.has_value());
  raw.next_u64();
  raw.next_u64();
  // raw skipped two outputs, so the pair of normal values consumed exactly two.
  EXPECT_EQ(r.next_u64(), raw.next_u64());
}

TEST(RngTest, StreamSeeds) {
  EXPECT_EQ(indexed_seed(1, 2, 3), 1ULL ^ 2ULL ^ (3ULL * 0x9e3779b9ULL));
  // The 32-bit constant is multiplied into the 64-bit index with wrap-around.
  EXPECT_EQ(indexed_seed(0, 0, 1ULL << 40), (1ULL << 40) * 0x9e3779b9ULL);
  // chunk_seed(s, i) XORs s with (i + 1) times GOLDEN: chunk 0 uses one GOLDEN, chunk 2 uses
  // three.
  EXPECT_EQ(chunk_seed(5, 0), 5ULL ^ GOLDEN);
  EXPECT_EQ(chunk_seed(5, 2), 5ULL ^ (3 * GOLDEN));
  // The expected value of draw(i) is mix64(seed + i * GOLDEN), which depends on the index alone
  // and not on how many draws came before.
  Counter c(17);
  EXPECT_EQ(c.draw(1), mix64(17 + GOLDEN));
  EXPECT_EQ(c.draw(2), mix64(17 + 2 * GOLDEN));
}

}  // namespace
}  // namespace velmarind::rng

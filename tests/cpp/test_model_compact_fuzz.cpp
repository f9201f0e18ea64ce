// Hostile compact bytes: crafted counts that promise more than the input
// holds, and random mutations of valid encodings, never crash or hang,
// never hold more than 64 bytes per input byte, and either decode (and then
// predict and give their bytes back unchanged) or fail with the format's
// error.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/compact/bitstream.h"
#include "model/compact/compact.h"
#include "model/compact/encode.h"
#include "test_allocation_watch.h"
#include "test_model_support.h"

namespace velmarind::model {
namespace {

namespace allocations = velmarind::testing::allocations;

using compact::BitWriter;
using compact::CompactModel;

constexpr std::size_t BYTES_PER_BYTE = 64;
constexpr std::size_t BASE = 64 * 1024;

Bytes frame(const BitWriter& stream) {
  sections::Writer w;
  w.entry_text("objective", true, "reg:squarederror");
  w.entry_u64("num_class", true, 0);
  w.entry_u64("n_targets", true, 1);
  w.entry_u64("num_parallel_tree", true, 1);
  Bytes meta;
  std::move(w).finish(meta);
  Bytes out;
  le::put<std::uint32_t>(out, compact::MAGIC);
  out.push_back(compact::VERSION);
  le::put<std::uint32_t>(out, static_cast<std::uint32_t>(meta.size()));
  out.insert(out.end(), meta.begin(), meta.end());
  out.insert(out.end(), stream.bytes().begin(), stream.bytes().end());
  return out;
}

struct Decoded {
  std::string error;
  allocations::Watched watched;
};

// Decodes `bytes`, taking them over (no copy).
Decoded decode_owned(Bytes bytes) {
  Decoded d;
  allocations::start();
  try {
    (void)CompactModel::decode(std::move(bytes));
  } catch (const VelmarindError& e) {
    d.watched = allocations::stop();
    d.error = e.what();
  }
  if (d.error.empty()) d.watched = allocations::stop();
  return d;
}

// A header whose counts the zero bits after it seem to satisfy.
void header(BitWriter& w, std::uint32_t trees, std::uint32_t a, std::uint32_t b) {
  w.write(4, 32);
  w.write(1, 32);
  w.write_f32(0.5f);
  w.write(trees, 32);
  w.write_bool(false);
  w.write(0, 2);
  w.write(a, 32);
  w.write(b, 32);
  w.write(0, 32);  // no leaf values
  w.write(0, 6);
  w.write(0, 6);
}

TEST(ModelCompactHostile, TreeCountOfEightTimesTheLength) {
  const std::size_t length = 1 << 20;
  BitWriter w;
  header(w, static_cast<std::uint32_t>(8 * length), 0, 0);
  w.zeros(8 * length - w.bit_count() - 8 * 160);
  const Bytes bytes = frame(w);
  const Decoded d = decode_owned(bytes);
  EXPECT_EQ(d.error,
            "model format error: compact model: tree count " + std::to_string(8 * length) + " exceeds the data");
  // Within the bits: 2-bit trees fill the data before they run out.
  BitWriter fits;
  header(fits, static_cast<std::uint32_t>(8 * length - 2048), 0, 0);
  fits.zeros(8 * length - fits.bit_count() - 8 * 160);
  const Bytes fitting = frame(fits);
  const Decoded f = decode_owned(fitting);
  EXPECT_EQ(f.error, "model format error: compact model: truncated bit stream");
  if (allocations::peak_measured()) {
    EXPECT_GT(f.watched.peak, 16 * length);  // the trees were reserved
    EXPECT_LE(f.watched.peak, BYTES_PER_BYTE * fitting.size() + BASE);
  }
}

TEST(ModelCompactHostile, MillionsOfEmptyCategorySets) {
  const std::uint32_t sets = 1u << 24;
  BitWriter w;
  header(w, 0, 1, sets);
  w.write(0, 2);  // feature 0
  w.write(3, 2);  // categorical
  w.write(0, 3);  // 1-bit categories
  w.write(sets - 1, 24);
  w.write(1, 6);      // 1-bit set lengths
  w.zeros(sets - 9);  // every set empty, the last ones missing (padding holds at most 7)
  const Bytes bytes = frame(w);
  const Decoded d = decode_owned(bytes);
  EXPECT_EQ(d.error, "model format error: compact model: category set count 16777216 exceeds the data");
  if (allocations::peak_measured()) {
    EXPECT_LE(d.watched.peak, BYTES_PER_BYTE * bytes.size() + BASE);
  }

  BitWriter all;
  header(all, 0, 1, sets);
  all.write(0, 2);
  all.write(3, 2);
  all.write(0, 3);
  all.write(sets - 1, 24);
  all.write(1, 6);
  all.zeros(sets);
  all.zeros((8 - all.bit_count() % 8) % 8 + 8);  // then a whole byte too many
  const Bytes whole = frame(all);
  const Decoded e = decode_owned(whole);
  EXPECT_EQ(e.error, "model format error: compact model: trailing data after the last tree");
  if (allocations::peak_measured()) {
    EXPECT_GT(e.watched.peak, 4 * std::size_t{sets});  // the set offsets were held
    EXPECT_LE(e.watched.peak, BYTES_PER_BYTE * whole.size() + BASE);
  }
}

// Valid encodings to mutate: numeric and categorical splits, both default
// modes, tree weights, deep (preorder) trees, parallel trees.
std::vector<BoostedModel> seeds() {
  std::vector<BoostedModel> out;
  out.push_back(testing::random_model(1, {.tree = {.categorical_columns = 2}, .rounds = 3}));
  out.push_back(testing::random_model(2, {.tree = {.max_depth = 28, .stop = 0.4}, .rounds = 2, .weighted = false}));
  out.push_back(
      testing::random_model(3, {.tree = {.max_depth = 3}, .n_outputs = 3, .num_parallel_tree = 2, .rounds = 1}));
  BoostedModel empty;
  empty.n_features = 3;
  out.push_back(empty);
  return out;
}

TEST(ModelCompactHostile, MutationsDecodeOrFailCleanly) {
  std::mt19937_64 rng(7);
  const std::vector<float> values = testing::random_values(3, 20, 6);
  std::size_t decoded = 0, total = 0;
  std::vector<Bytes> encodings;
  for (const BoostedModel& m : seeds()) encodings.push_back(compact::encode::encode(m));
  for (const Bytes& good : encodings) {
    for (int round = 0; round < 1500; ++round) {
      Bytes b = good;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !b.empty(); ++e) {
        switch (rng() % 4) {
          case 0: b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
          case 1: b[rng() % b.size()] = static_cast<std::uint8_t>(rng()); break;
          case 2: b.resize(rng() % b.size()); break;
          default: b.push_back(static_cast<std::uint8_t>(rng() % 2 == 0 ? 0 : rng())); break;
        }
      }
      ++total;
      allocations::start();
      try {
        const CompactModel c = CompactModel::decode(b);
        const allocations::Watched w = allocations::stop();
        EXPECT_LE(w.largest, BYTES_PER_BYTE * b.size() + BASE);
        ++decoded;
        EXPECT_TRUE(std::equal(c.bytes().begin(), c.bytes().end(), b.begin(), b.end()));
        const std::size_t cols = c.num_features();
        if (cols <= 64) {
          std::vector<float> rows(4 * cols);
          for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = values[i % values.size()];
          (void)c.predict(data::DMatrix::from_dense_vec(rows, 4, cols));
        }
      } catch (const VelmarindError& e) {
        const allocations::Watched w = allocations::stop();
        EXPECT_LE(w.largest, BYTES_PER_BYTE * b.size() + BASE);
        EXPECT_TRUE(e.kind() == ErrorKind::ModelFormat || e.kind() == ErrorKind::IncompatibleModel) << e.what();
      }
    }
  }
  EXPECT_GT(decoded, 0u);
  EXPECT_LT(decoded, total);
}

}  // namespace
}  // namespace velmarind::model

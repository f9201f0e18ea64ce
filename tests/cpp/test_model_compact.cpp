// The compact model: exact bytes of small hand-made models, the encoder's
// width and layout choices, every decoder refusal with its text, and
// predictions from the bits equal to BoostedModel's bit for bit.
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/compact/bitstream.h"
#include "model/compact/compact.h"
#include "model/compact/decode.h"
#include "model/compact/encode.h"
#include "model/codec.h"
#include "test_model_native_support.h"
#include "test_model_support.h"

namespace velmarind::model {
namespace {

using compact::BitReader;
using compact::BitWriter;
using compact::CompactModel;
using compact::EntryKind;
using testing::error_of;
using testing::QNAN;

::testing::AssertionResult same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // Values are compared by their 32-bit patterns, so +0 and -0 differ and identical NaNs match.
  // The failure message names the first position that differs.
  if (a.size() != b.size()) return ::testing::AssertionFailure() << a.size() << " values against " << b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) {
      return ::testing::AssertionFailure() << "value " << i << ": " << a[i] << " against " << b[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Hand-made frames

Bytes metadata(std::string_view objective = "reg:squarederror", std::uint64_t num_class = 0,
               std::uint64_t n_targets = 1, std::uint64_t num_parallel_tree = 1,
               const std::function<void(sections::Writer&)>& extra = {}) {
  // Writes the four entries that every compact frame carries, each marked required. The optional
  // callback can append more entries before the body is finished.
  sections::Writer w;
  w.entry_text("objective", true, objective);
  w.entry_u64("num_class", true, num_class);
  w.entry_u64("n_targets", true, n_targets);
  w.entry_u64("num_parallel_tree", true, num_parallel_tree);
  if (extra) extra(w);
  Bytes body;
  std::move(w).finish(body);
  return body;
}

// The frame layout is a 4-byte magic, a 1-byte version, a little-endian 4-byte metadata length at
// offset 5, the metadata, and then the bit stream's bytes. The refusal cases below patch bytes at
// exactly these offsets.
Bytes frame(const Bytes& meta, const BitWriter& stream) {
  Bytes out;
  le::put<std::uint32_t>(out, compact::MAGIC);
  out.push_back(compact::VERSION);
  le::put<std::uint32_t>(out, static_cast<std::uint32_t>(meta.size()));
  out.insert(out.end(), meta.begin(), meta.end());
  out.insert(out.end(), stream.bytes().begin(), stream.bytes().end());
  return out;
}

// The defaults describe a model with 4 features, one base score of 0.5, no trees, no tree weights
// and all count fields zero.
struct HeaderFields {
  std::uint32_t num_features = 4;
  std::vector<float> base = {0.5f};
  std::uint32_t num_trees = 0;
  std::vector<float> weights{};  // empty: no weights
  std::uint32_t mode = 0;
  std::uint32_t a = 0, b = 0, c = 0, wd = 0, wn = 0;
};

// Fields are written in the order the decoder reads them: 32-bit counts, one f32 per base score
// and per weight, a 1-bit weights flag, a 2-bit mode, three 32-bit fields and two 6-bit widths.
// With the defaults that is 32+32+32+32+1+2+96+12 = 239 bits.
void write_header(BitWriter& w, const HeaderFields& h) {
  w.write(h.num_features, 32);
  w.write(static_cast<std::uint32_t>(h.base.size()), 32);
  for (float v : h.base) w.write_f32(v);
  w.write(h.num_trees, 32);
  w.write_bool(!h.weights.empty());
  for (float v : h.weights) w.write_f32(v);
  // Two bits allow mode 3, which only the refusal cases write.
  w.write(h.mode, 2);
  w.write(h.a, 32);
  w.write(h.b, 32);
  w.write(h.c, 32);
  w.write(h.wd, 6);
  w.write(h.wn, 6);
}

// The stump on feature 2 of 4 at 1.0 (default left, leaves -0.25 and 0.75)
// as the encoder writes it: one 1-bit unsigned threshold, a full heap tree
// of depth 1 with 1-bit bottom slots and no bits in its one internal slot.
BitWriter stump_stream() {
  // The header is 239 bits and the tree part is 2+2+3+1+32+32+1+1+1+1+1 = 77 bits, 316 bits in
  // all, which pads to 40 bytes.
  BitWriter w;
  write_header(w, {.num_trees = 1, .a = 1, .b = 1, .c = 2, .wd = 1});
  w.write(2, 2);  // feature
  w.write(0, 2);  // kind 0
  w.write(0, 3);  // 1-bit elements
  w.write(1, 1);  // threshold 1
  w.write_f32(-0.25f);
  w.write_f32(0.75f);
  w.write_bool(false);  // heap
  w.write(1, 1);        // depth
  w.write_bool(true);   // full
  w.write(0, 1);        // bottom slots: leaf 0, leaf 1
  w.write(1, 1);
  return w;
}

// Builds the same stump that stump_stream spells out bit by bit, so the two can be compared byte
// for byte.
BoostedModel stump_model() {
  BoostedModel m;
  m.n_features = 4;
  m.base_score = {0.5f};
  tree::RegTree t = tree::RegTree::with_root(0.0f, 1.0f);
  t.expand(0, tree::NodeSplit{2, true, tree::SplitRule{tree::SplitRule::Threshold{1.0f}}}, -0.25f, 1.0f, 0.75f,
           1.0f);
  m.trees_mut().push_back(t);
  return m;
}

TEST(ModelCompact, ExactBytesOfHandMadeModels) {
  BoostedModel empty;
  empty.n_features = 4;
  empty.base_score = {0.5f};
  const Bytes none = compact::encode::encode(empty);
  // 9 fixed bytes + 128 metadata bytes + 30 bytes for the 239-bit header give 167.
  EXPECT_EQ(none.size(), 167u);
  EXPECT_EQ(le::get<std::uint32_t>(none.data() + 5), 128u);
  BitWriter header;
  write_header(header, {});
  EXPECT_EQ(header.bit_count(), 239u);
  EXPECT_EQ(none, frame(metadata(), header));

  const Bytes stump = compact::encode::encode(stump_model());
  // 9 + 128 + 40 stream bytes give 177.
  EXPECT_EQ(stump.size(), 177u);
  EXPECT_EQ(stump, frame(metadata(), stump_stream()));
  const CompactModel c = CompactModel::decode(stump);
  ASSERT_EQ(c.trees().size(), 1u);
  EXPECT_FALSE(c.trees()[0].preorder);
  EXPECT_TRUE(c.trees()[0].full);
  EXPECT_EQ(c.trees()[0].size, 1u);

  // Only feature 2 matters: 0.5 goes left (-0.25 + 0.5 = 0.25), 1.0 goes right (0.75 + 0.5 =
  // 1.25), and NaN takes the default left branch. So a value equal to the threshold goes right.
  const std::vector<float> rows = {0, 0, 0.5f, 0, 0, 0, 1.0f, 0, 0, 0, QNAN, 0};
  const data::DMatrix x = data::DMatrix::from_dense_vec(rows, 3, 4);
  const Predictions<float> p = c.predict_margin(x);
  EXPECT_EQ(p.values, (std::vector<float>{0.25f, 1.25f, 0.25f}));
}

// ---------------------------------------------------------------------------
// Encoder choices

struct MapOf {
  // Holds the decoded header and the feature map, so encoder tests can inspect the choices the
  // encoder made.
  std::vector<compact::decode::MapEntry> map;
  compact::decode::Header header;
};

// Decodes the whole model first, which validates it and supplies the metadata. It then rereads
// only the header and feature map from the stream. The copy gets compact::PADDING zero bytes at
// the end, while the reader's limit stays at the stream's own 8 × size bits.
MapOf read_map(const Bytes& bytes) {
  const CompactModel c = CompactModel::decode(bytes);
  const auto [meta_bytes, stream] = compact::decode::split_frame(bytes);
  Bytes padded(stream.begin(), stream.end());
  padded.resize(padded.size() + compact::PADDING, 0);
  BitReader r(padded.data(), 0, 8 * stream.size());
  MapOf out;
  out.header = compact::decode::read_header(r, c.meta());
  out.map = compact::decode::read_feature_map(r, out.header, compact::decode::Widths::of(out.header));
  return out;
}

// One stump per threshold, all on feature 1. Feature 0 is never split on, so the feature map has
// exactly one entry.
BoostedModel model_with_thresholds(const std::vector<float>& thresholds) {
  BoostedModel m;
  m.n_features = 2;
  for (float v : thresholds) {
    tree::RegTree t = tree::RegTree::with_root(0.0f, 1.0f);
    t.expand(0, tree::NodeSplit{1, true, tree::SplitRule{tree::SplitRule::Threshold{v}}}, -1.0f, 1.0f, 1.0f, 1.0f);
    m.trees_mut().push_back(t);
  }
  return m;
}

TEST(ModelCompact, EncoderPicksTheNarrowestExactThresholds) {
  struct Case {
    std::vector<float> thresholds;
    EntryKind kind;
    std::uint32_t width;
  };
  // Integral values get the smallest unsigned or signed width that holds them. Other values get 16
  // bits when a half float holds them exactly, as 0.5, 1.5, -0.0 and 2^-24 do, and 32 otherwise:
  // 0.1 is inexact and 65504.5 exceeds the largest half. -0.0 stays a float, so its sign bit
  // survives.
  const Case cases[] = {
      {{0, 1, 2, 3}, EntryKind::Unsigned, 2},  {{1}, EntryKind::Unsigned, 1},      {{-1, 1}, EntryKind::Signed, 2},
      {{-128, 127}, EntryKind::Signed, 8},     {{255}, EntryKind::Unsigned, 8},    {{256}, EntryKind::Unsigned, 16},
      {{4294967295.0f}, EntryKind::Float, 32},  // rounds to 2^32 in f32: too wide for 32 unsigned bits
      {{0.5f, 1.5f}, EntryKind::Float, 16},    {{0.1f}, EntryKind::Float, 32},     {{-0.0f}, EntryKind::Float, 16},
      {{0x1p-24f}, EntryKind::Float, 16},      {{65504.5f}, EntryKind::Float, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.thresholds));
    const BoostedModel m = model_with_thresholds(c.thresholds);
    const MapOf got = read_map(compact::encode::encode(m));
    ASSERT_EQ(got.map.size(), 1u);
    EXPECT_EQ(got.map[0].kind, c.kind);
    EXPECT_EQ(got.map[0].width, c.width);
    // Decoding must give back the very bits of each threshold, in total order.
    const CompactModel back = m.to_compact();
    std::vector<float> sorted = c.thresholds;
    // total_order_key gives a strict order that also covers -0.0, matching the order the compact
    // model stores.
    std::sort(sorted.begin(), sorted.end(),
              [](float a, float b) { return data::total_order_key(a) < data::total_order_key(b); });
    ASSERT_EQ(back.thresholds().size(), sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(back.thresholds()[i]), std::bit_cast<std::uint32_t>(sorted[i]));
    }
  }
}

TEST(ModelCompact, CategoryWidths) {
  struct Case {
    std::vector<std::uint32_t> left;
    std::uint32_t width;
  };
  // The widest category decides the width: 1 fits in 1 bit, 255 in 8, 256 needs 16 and 70000 needs
  // 32.
  for (const Case& c : {Case{{0, 1}, 1}, Case{{3, 255}, 8}, Case{{256}, 16}, Case{{70000}, 32}}) {
    BoostedModel m;
    m.n_features = 3;
    tree::RegTree t = tree::RegTree::with_root(0.0f, 1.0f);
    t.expand(0, tree::NodeSplit{0, true, tree::SplitRule{tree::SplitRule::Categories{c.left}}}, -1, 1, 1, 1);
    m.trees_mut().push_back(t);
    const MapOf got = read_map(compact::encode::encode(m));
    ASSERT_EQ(got.map.size(), 1u);
    EXPECT_EQ(got.map[0].kind, EntryKind::Categorical);
    EXPECT_EQ(got.map[0].width, c.width);
  }
}

TEST(ModelCompact, DefaultModeAndTreeWeights) {
  BoostedModel m = model_with_thresholds({0.5f, 1.5f, 2.5f});
  // Mode 0 is chosen when every split defaults left, mode 1 when every split defaults right, and
  // mode 2 when the trees disagree.
  EXPECT_EQ(read_map(compact::encode::encode(m)).header.mode, 0u);
  for (tree::RegTree& t : m.trees_mut()) t.nodes[0].default_left = false;
  EXPECT_EQ(read_map(compact::encode::encode(m)).header.mode, 1u);
  m.trees_mut()[1].nodes[0].default_left = true;
  EXPECT_EQ(read_map(compact::encode::encode(m)).header.mode, 2u);

  m.tree_weights = TreeWeights::of({1.0f, 1.0f, 1.0f});
  // All-one weights are written as no weights at all.
  EXPECT_FALSE(read_map(compact::encode::encode(m)).header.tree_weights.has_value());
  m.tree_weights = TreeWeights::of({1.0f, 0.5f, 1.0f});
  const auto weights = read_map(compact::encode::encode(m)).header.tree_weights;
  ASSERT_TRUE(weights.has_value());
  EXPECT_EQ(*weights, (std::vector<float>{1.0f, 0.5f, 1.0f}));
}

// A chain that goes right `depth` times, its leaves hanging left.
tree::RegTree chain(std::uint32_t depth) {
  // Each step splits the current rightmost leaf, so a chain of depth d has 2d + 1 nodes. Features
  // cycle through 0 to 2 and thresholds through 0 to 4.
  tree::RegTree t = tree::RegTree::with_root(0.0f, 1.0f);
  std::size_t node = 0;
  for (std::uint32_t d = 0; d < depth; ++d) {
    const auto [l, r] = t.expand(
        node, tree::NodeSplit{d % 3, true, tree::SplitRule{tree::SplitRule::Threshold{static_cast<float>(d % 5)}}},
        static_cast<float>(d), 1.0f, static_cast<float>(d) + 0.5f, 1.0f);
    (void)l;
    node = r;
  }
  return t;
}

TEST(ModelCompact, TreeLayouts) {
  rng::Rng r(3);
  struct Case {
    const char* name;
    tree::RegTree tree;
    bool preorder;
    bool full;
  };
  std::vector<Case> cases;
  cases.push_back({"one leaf", tree::RegTree::with_root(0.5f, 1.0f), false, true});
  cases.push_back({"perfect depth 3", testing::symmetric_tree(r, 3, 3, 0.0), false, true});
  cases.push_back({"chain of 24", chain(24), true, false});
  cases.push_back({"chain of 25", chain(25), true, false});
  // A chain of 2 still uses the heap layout, which is not full here.
  cases.push_back({"chain of 2", chain(2), false, false});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoostedModel m;
    m.n_features = 3;
    m.trees_mut().push_back(c.tree);
    const CompactModel back = m.to_compact();
    ASSERT_EQ(back.trees().size(), 1u);
    EXPECT_EQ(back.trees()[0].preorder, c.preorder);
    // The full flag is checked only for the heap layout.
    if (!c.preorder) {
      EXPECT_EQ(back.trees()[0].full, c.full);
    }
    // Beyond the layout choice, each tree must predict the same bits as BoostedModel on 64 random
    // rows.
    const std::vector<float> values = testing::random_values(5, 64, 3);
    const data::DMatrix x = data::DMatrix::from_dense_vec(values, 64, 3);
    EXPECT_TRUE(same_bits(back.predict_margin(x).values, m.predict(x, Iterations::model_default()).values));
  }
}

// A tree of 29 nodes whose leaves but one sit at depth 4, every split on
// feature 0 at 0.5 (so S = 0): with 7-bit leaf positions (65 to 128 leaf
// values) its sparse heap and its preorder list both take 232 bits.
TEST(ModelCompact, HeapWinsATieWithPreorder) {
  // Each split adds 2 to value and gives its children value - 1 and value, so all child values
  // differ. Fourteen splits make 29 nodes with 15 leaves.
  BoostedModel m;
  m.n_features = 2;
  tree::RegTree t = tree::RegTree::with_root(0.0f, 1.0f);
  float value = 0.0f;
  std::vector<std::size_t> frontier{0};
  for (int level = 0; level < 4; ++level) {
    std::vector<std::size_t> next;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      // Leaving the first depth-3 node unsplit makes the tree sparse, so the heap cannot be marked
      // full.
      if (level == 3 && i == 0) continue;  // one leaf stays at depth 3
      value += 2.0f;
      const auto [l, r] =
          t.expand(frontier[i], tree::NodeSplit{0, true, tree::SplitRule{tree::SplitRule::Threshold{0.5f}}},
                   value - 1.0f, 1.0f, value, 1.0f);
      next.push_back(l);
      next.push_back(r);
    }
    frontier.swap(next);
  }
  ASSERT_EQ(t.nodes.size(), 29u);
  m.trees_mut().push_back(t);
  // Sixty one-leaf trees with values 29 to 88 bring the distinct leaf values to 75. That puts the
  // count within 65 to 128, so leaf positions take 7 bits.
  for (int i = 0; i < 60; ++i) m.trees_mut().push_back(tree::RegTree::with_root(value += 1.0f, 1.0f));
  const CompactModel c = m.to_compact();
  ASSERT_GE(c.leaf_values().size(), 65u);
  ASSERT_LE(c.leaf_values().size(), 128u);
  EXPECT_FALSE(c.trees()[0].preorder);
  EXPECT_FALSE(c.trees()[0].full);
  // The next tree (one leaf) starts after the 232 slot bits and its own
  // layout flag, 3-bit depth and full flag.
  EXPECT_EQ(c.trees()[1].start - c.trees()[0].start, 232u + 1 + 3 + 1);
}

// ---------------------------------------------------------------------------
// Refusals

std::string failure(const Bytes& bytes) {
  // Returns the error text that decoding raises.
  return error_of([&] { (void)CompactModel::decode(bytes); });
}

struct Refusal {
  const char* name;
  Bytes bytes;
  std::string message;
};

std::vector<Refusal> refusals() {
  const std::string prefix = "model format error: compact model: ";
  std::vector<Refusal> out;
  // Every message gets the compact-model prefix unless it begins with "incompatible".
  auto add = [&](const char* name, Bytes bytes, const std::string& message) {
    out.push_back({name, std::move(bytes), message.starts_with("incompatible") ? message : prefix + message});
  };
  auto with = [](const std::function<void(BitWriter&)>& write, Bytes meta = metadata()) {
    BitWriter w;
    write(w);
    return frame(meta, w);
  };
  // The valid stump frame, which the byte-patch cases below alter.
  const Bytes good = frame(metadata(), stump_stream());

  add("empty", {}, "invalid header");
  // Eight bytes are one short of the 9-byte fixed header.
  add("eight bytes", Bytes(good.begin(), good.begin() + 8), "invalid header");
  Bytes magic = good;
  magic[0] = 'X';
  add("wrong magic", magic, "invalid header");
  Bytes version = good;
  // Byte 4 is the version.
  version[4] = 2;
  add("version 2", version, "unsupported version 2");
  Bytes long_meta = good;
  le::put<std::uint32_t>(long_meta, 0);
  // Setting the two low bytes of the little-endian length at offset 5 to 0xFF declares 65535
  // metadata bytes, far more than the input holds.
  long_meta[5] = 0xFF;
  long_meta[6] = 0xFF;
  add("metadata beyond the input", long_meta, "truncated metadata");
  {
    Bytes meta = metadata();
    // One extra zero byte after the last metadata entry.
    meta.push_back(0);
    add("metadata trailing bytes", with([](BitWriter& w) { write_header(w, {}); }, meta),
        "metadata has trailing bytes");
    Bytes truncated(meta.begin(), meta.begin() + 3);
    add("metadata truncated", with([](BitWriter& w) { write_header(w, {}); }, truncated),
        "metadata: model format error: truncated data");
    add("unknown required section",
        with([](BitWriter& w) { write_header(w, {}); },
             metadata("reg:squarederror", 0, 1, 1, [](sections::Writer& s) { s.entry_u64("future", true, 1); })),
        "metadata: model format error: the data needs section `future`, which this version cannot read");
    // Two factors against a header with no trees, which means 0 iterations.
    add("shrinkage coefficients for other iterations",
        with([](BitWriter& w) { write_header(w, {}); },
             metadata("reg:squarederror", 0, 1, 1,
                      [](sections::Writer& s) {
                        s.array("shrinkage.factors", std::vector<double>{1.0, 1.0});
                        s.array("shrinkage.base_score", std::vector<float>{0.5f});
                      })),
        "model format error: the shrinkage record holds 2 coefficients for 0 iterations");
    // An empty record derives no change to the intercepts, so it cannot explain a base score of
    // 0.25 when the header says 0.5.
    add("shrinkage intercepts that do not derive the header's",
        with([](BitWriter& w) { write_header(w, {}); },
             metadata("reg:squarederror", 0, 1, 1,
                      [](sections::Writer& s) {
                        s.array("shrinkage.factors", std::vector<double>{});
                        s.array("shrinkage.base_score", std::vector<float>{0.25f});
                      })),
        "the tree weights and intercepts do not match the shrinkage record");
    add("no targets", with([](BitWriter& w) { write_header(w, {}); }, metadata("reg:squarederror", 0, 0, 1)),
        "n_targets must be positive");
    add("no parallel trees", with([](BitWriter& w) { write_header(w, {}); }, metadata("reg:squarederror", 0, 1, 0)),
        "num_parallel_tree must be positive");
  }
  // Cutting 36 of the 40 stream bytes leaves 32 bits, which stop partway through the header.
  add("header cut", Bytes(good.begin(), good.end() - 36), "truncated bit stream");
  add("no features", with([](BitWriter& w) { write_header(w, {.num_features = 0}); }),
      "feature and output counts must be positive");
  add("outputs against num_class",
      with(
          [](BitWriter& w) {
            // Two base scores against num_class 3.
            write_header(w, {.base = {0, 0}});
          },
          metadata("multi:softprob", 3)),
      "output count does not match num_class");
  add("base score NaN", with([](BitWriter& w) { write_header(w, {.base = {QNAN}}); }),
      "base scores must be finite");
  add("trees per iteration",
      with([](BitWriter& w) { write_header(w, {.num_trees = 1}); }, metadata("reg:squarederror", 0, 1, 2)),
      "tree count is not a multiple of the trees per iteration");
  // The count is refused because the remaining data is too short to hold that many trees.
  add("tree count beyond the data", with([](BitWriter& w) { write_header(w, {.num_trees = 4000}); }),
      "tree count 4000 exceeds the data");
  add("tree weight infinite", with([](BitWriter& w) {
        // The header declares one tree weight, and that weight is infinite.
        write_header(w, {.num_trees = 1, .weights = {INFINITY}, .c = 1});
        w.write(0, 3);
      }),
      "tree weights must be finite");
  add("mode 3", with([](BitWriter& w) { write_header(w, {.mode = 3}); }), "invalid default-direction mode");
  add("more used features than features", with([](BitWriter& w) { write_header(w, {.a = 5, .b = 1}); }),
      "inconsistent feature map counts");
  add("features without dictionaries", with([](BitWriter& w) { write_header(w, {.a = 1, .b = 0}); }),
      "inconsistent feature map counts");
  add("used features beyond the data", with([](BitWriter& w) {
        // This declares 3 used features, but only 8 bits follow.
        write_header(w, {.a = 3, .b = 1});
        w.write(0, 8);
      }),
      "used feature count 3 exceeds the data");
  // One entry (feature, kind, width code, no size bits with B = 1), then
  // what follows.
  auto entry = [&](const char* name, std::uint32_t feature, std::uint32_t kind, std::uint32_t code,
                   const std::function<void(BitWriter&)>& rest, const std::string& message, std::uint32_t b = 1) {
    add(name, with([&](BitWriter& w) {
          write_header(w, {.a = 1, .b = b, .c = 1});
          w.write(feature, 2);
          w.write(kind, 2);
          w.write(code, 3);
          rest(w);
          w.zeros(64);
        }),
        message);
  };
  entry(
      "width code 6", 0, 0, 6, [](BitWriter&) {}, "threshold width code exceeds 5");
  entry(
      "8-bit float", 0, 2, 3, [](BitWriter& w) { w.write(0, 8); }, "invalid 8-bit float threshold");
  // 0x7C00 is half-precision infinity, read here under width code 4 (16 bits).
  entry(
      "infinite threshold", 0, 2, 4, [](BitWriter& w) { w.write(0x7C00, 16); }, "thresholds must be finite");
  entry(
      "set length width 0", 0, 3, 0, [](BitWriter& w) { w.write(0, 6); }, "category set lengths need 1 to 32 bits");
  entry(
      "set length width 33", 0, 3, 0, [](BitWriter& w) { w.write(33, 6); },
      "category set lengths need 1 to 32 bits");
  entry(
      "unsorted set", 0, 3, 1,
      [](BitWriter& w) {
        // A 2-bit length field gives the set 2 entries, which are written in descending order (2,
        // then 1).
        w.write(2, 6);  // length width
        w.write(2, 2);  // two categories
        w.write(2, 2);
        w.write(1, 2);
      },
      "category sets must be sorted");
  entry(
      "category count beyond the data", 0, 3, 5,
      [](BitWriter& w) {
        // A 32-bit length field holds 4294967295, which the remaining data cannot supply.
        w.write(32, 6);
        w.write(0xFFFFFFFFu, 32);
      },
      "category count 4294967295 exceeds the data");
  entry(
      "dictionary beyond B", 0, 0, 0, [](BitWriter& w) { w.write(3, 2); },
      "dictionary larger than its declared maximum", 3);
  add("repeated feature", with([](BitWriter& w) {
        write_header(w, {.a = 2, .b = 1, .c = 1});
        for (int i = 0; i < 2; ++i) {
          // Both entries name feature 1, which breaks the strictly ascending order.
          w.write(1, 2);
          w.write(0, 2);
          w.write(0, 3);
        }
        w.zeros(64);
      }),
      "feature map entries must ascend");
  add("leaf NaN", with([](BitWriter& w) {
        write_header(w, {.c = 1});
        // C = 1 gives a single leaf value, which is NaN.
        w.write_f32(QNAN);
      }),
      "leaf values must be finite");
  // One tree after a leaf table of two values (L = 1).
  auto tree = [&](const char* name, std::uint32_t wd, std::uint32_t wn, const std::function<void(BitWriter&)>& t,
                  const std::string& message) {
    add(name, with([&](BitWriter& w) {
          write_header(w, {.num_trees = 1, .a = 1, .b = 1, .c = 2, .wd = wd, .wn = wn});
          w.write(0, 2);
          w.write(0, 2);
          w.write(0, 3);
          w.write(1, 1);
          w.write_f32(1.0f);
          w.write_f32(2.0f);
          t(w);
        }),
        message);
  };
  tree(
      "heap deeper than 24", 5, 0,
      [](BitWriter& w) {
        w.write_bool(false);
        // A depth of 25 is one above the heap limit of 24.
        w.write(25, 5);
      },
      "heap tree deeper than 24");
  tree(
      "heap depth width 33", 33, 0, [](BitWriter& w) { w.write_bool(false); }, "field width 33 exceeds 32 bits");
  tree(
      "heap cut short", 2, 0,
      [](BitWriter& w) {
        w.write_bool(false);
        // Declares depth 3 and sets the full flag, but writes no slots.
        w.write(3, 2);
        w.write_bool(true);
      },
      "truncated tree");
  tree(
      "layout flag missing", 1, 0, [](BitWriter&) {}, "truncated bit stream");
  // Preorder of 3 nodes: P = 1 + max(1, 0 + 2) = 3 bits.
  tree(
      "right offset 1", 0, 2,
      [](BitWriter& w) {
        w.write_bool(true);
        w.write(2, 2);
        w.write(0, 1);  // split, offset 1
        // This offset places the right child outside the 3-node tree.
        w.write(1, 2);
        w.write(1, 3);  // leaf 0
        w.write(3, 3);  // leaf 1
      },
      "tree 0: child outside the tree");
  tree(
      "left child outside", 0, 2,
      [](BitWriter& w) {
        w.write_bool(true);
        w.write(0, 2);  // one node
        w.write(0, 3);  // a split
      },
      "tree 0: child outside the tree");
  // A valid full heap stump: depth 1, leaves 0 and 1.
  auto good_tree = [](BitWriter& w) {
    // The heap flag, depth 1, the full flag and then bottom slots 0 and 1.
    w.write_bool(false);
    w.write(1, 1);
    w.write_bool(true);
    w.write(0, 1);
    w.write(1, 1);
  };
  tree(
      "trailing one bit", 1, 0,
      [&](BitWriter& w) {
        good_tree(w);
        w.write(1, 1);
      },
      "trailing data after the last tree");
  tree(
      "trailing zero byte", 1, 0,
      [&](BitWriter& w) {
        good_tree(w);
        // Pads to the byte boundary and then adds a whole zero byte, so the surplus is a byte and
        // not only padding.
        w.zeros(8 + (8 - w.bit_count() % 8) % 8);
      },
      "trailing data after the last tree");
  add("feature reference", with([](BitWriter& w) {
        write_header(w, {.num_trees = 1, .a = 1, .b = 1, .c = 3});
        w.write(0, 2);
        w.write(0, 2);
        w.write(0, 3);
        w.write(1, 1);
        for (float v : {1.0f, 2.0f, 3.0f}) w.write_f32(v);
        w.write_bool(false);  // heap, depth 0 (no width), full
        w.write_bool(true);
        // Leaf index 3 is out of range, since only indexes 0 to 2 exist.
        w.write(3, 2);  // leaf 3 of 3
      }),
      "tree 0: leaf reference out of range");
  return out;
}

TEST(ModelCompact, DecoderRefusals) {
  for (const Refusal& r : refusals()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(failure(r.bytes), r.message);
  }
}

TEST(ModelCompact, UnknownOptionalMetadataIsSkipped) {
  // The same kind of unknown entry as above, but marked optional, so decoding succeeds.
  const Bytes meta =
      metadata("reg:squarederror", 0, 1, 1, [](sections::Writer& s) { s.entry_u64("later", false, 7); });
  const CompactModel c = CompactModel::decode(frame(meta, stump_stream()));
  EXPECT_EQ(c.trees().size(), 1u);
}

TEST(ModelCompact, EncoderRefusals) {
  BoostedModel mixed = stump_model();
  tree::RegTree t = tree::RegTree::with_root(0.0f, 1.0f);
  // This split is categorical on feature 2, while stump_model splits feature 2 by threshold.
  t.expand(0, tree::NodeSplit{2, true, tree::SplitRule{tree::SplitRule::Categories{{1}}}}, 0, 1, 1, 1);
  mixed.trees_mut().push_back(t);
  EXPECT_EQ(error_of([&] { (void)compact::encode::encode(mixed); }),
            "model format error: compact model: feature 2 has both numeric and categorical splits");

  BoostedModel vector_leaves = testing::random_model(4, {.tree = {.leaf_vector = 2}, .n_outputs = 2});
  EXPECT_EQ(error_of([&] { (void)compact::encode::encode(vector_leaves); }),
            "model format error: compact model: vector-leaf trees (`multi_output_tree`) have no compact encoding; "
            "use the native format");

  BoostedModel twice = stump_model();
  // The root's two children both become node 1, so the node is visited twice.
  twice.trees_mut()[0].nodes[0].right = 1;  // both children are node 1
  EXPECT_EQ(error_of([&] { (void)compact::encode::encode(twice); }),
            "model format error: compact model: tree 0: node 1 is reached twice");
}

// ---------------------------------------------------------------------------
// Predictions against BoostedModel

void expect_same_predictions(const BoostedModel& m, const CompactModel& c, const data::DMatrix& x) {
  // Runs each comparison in pools of 1 and 4 threads and compares both margins and transformed
  // predictions bit for bit. The lambda returns 0 only because in_pool expects a result.
  for (std::size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    testing::in_pool(threads, [&] {
      const Predictions<float> margins = c.predict_margin(x);
      const Predictions<float> expected = m.margins_of(Rows::of(x), Iterations::model_default());
      EXPECT_TRUE(same_bits(margins.values, expected.values));
      const Predictions<float> values = c.predict(x);
      const Predictions<float> expected_values = m.predict(x, Iterations::model_default());
      EXPECT_EQ(values.width, expected_values.width);
      EXPECT_TRUE(same_bits(values.values, expected_values.values));
      return 0;
    });
  }
}

TEST(ModelCompact, ShrunkModelsReplayTheirCoefficients) {
  rng::Rng r(41);
  BoostedModel m;
  m.n_features = 6;
  m.n_outputs = 2;
  m.num_parallel_tree = 2;
  m.n_targets = 2;
  m.set_objective(ModelObjective::built_in(*objective::Objective::from_parts("reg:squarederror", {})), 0.0);
  for (int t = 0; t < 12; ++t) m.push_tree_weighted(testing::random_tree(r, {.categorical_columns = 2}), 1.0f);
  const Shrinkage record{{1.0, 0.5, 0.9}, {0.75f, -1.5f}};
  // Twelve trees with 2 outputs and 2 parallel trees make 3 iterations of 4 trees each, so the
  // record is scaled for those counts.
  ShrinkScaling s = record.scaling(3, 4);
  m.tree_weights = TreeWeights::of(std::move(s.weights));
  m.base_score = std::move(s.intercepts);
  m.shrinkage = record;
  // The structure is checked here, before encoding, so a bad setup fails in this test.
  m.validate_structure();
  const CompactModel c = m.to_compact();
  const CompactModel again = CompactModel::decode(c.bytes());
  ASSERT_TRUE(again.meta().shrinkage.has_value());
  EXPECT_EQ(*again.meta().shrinkage, record);
  const std::size_t rows = 300;
  const std::vector<float> values = testing::random_values(42, rows, 6);
  std::vector<float> base(rows * 2);
  // Base margins are given per cell (rows × 2 outputs), cycling through 0 to 0.75 in steps of
  // 0.125.
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = 0.125f * static_cast<float>(i % 7);
  for (testing::Storage st : {testing::Storage::Dense, testing::Storage::Csr}) {
    SCOPED_TRACE(testing::storage_name(st));
    expect_same_predictions(m, again, testing::make_matrix(values, rows, 6, st));
    expect_same_predictions(m, again, testing::make_matrix(values, rows, 6, st).with_base_margin(base));
  }
  // Weights that do not follow from the record are refused.
  BoostedModel wrong = m;
  (*wrong.tree_weights.per_tree)[0] = 1.0f;
  EXPECT_EQ(error_of([&] { (void)CompactModel::decode(compact::encode::encode(wrong)); }),
            "model format error: compact model: the tree weights and intercepts do not match the shrinkage record");
}

TEST(ModelCompact, ZooPredictsBitForBit) {
  for (const testing::NamedModel& named : testing::model_zoo()) {
    SCOPED_TRACE(named.name);
    if (named.model.has_vector_leaves()) continue;
    // The zoo's forests split some features both ways, which the format
    // cannot hold: the same layout with categorical columns of their own.
    BoostedModel m = named.model;
    rng::Rng r(31);
    // Each tree is replaced with a random one whose categorical columns are kept apart from its
    // numeric ones.
    for (tree::RegTree& t : m.trees_mut()) t = testing::random_tree(r, {.categorical_columns = 2});
    const CompactModel c = m.to_compact();
    const Bytes bytes = compact::encode::encode(m);
    // Encoding twice must give identical bytes, and those bytes must equal both to_compact's
    // output and a decode-then-reread of it.
    EXPECT_EQ(compact::encode::encode(m), bytes);
    EXPECT_TRUE(std::equal(c.bytes().begin(), c.bytes().end(), bytes.begin(), bytes.end()));
    const CompactModel again = CompactModel::decode(c.bytes());
    EXPECT_TRUE(std::equal(again.bytes().begin(), again.bytes().end(), bytes.begin(), bytes.end()));
    EXPECT_EQ(c.meta().objective, m.objective());
    for (testing::Storage s : {testing::Storage::Dense, testing::Storage::DenseSentinel, testing::Storage::Csr}) {
      SCOPED_TRACE(testing::storage_name(s));
      const std::size_t rows = 600;
      const data::DMatrix x =
          testing::make_matrix(testing::random_values(9, rows, m.n_features), rows, m.n_features, s);
      expect_same_predictions(m, c, x);
    }
  }
}

TEST(ModelCompact, RandomForestsPredictBitForBit) {
  struct Case {
    const char* name;
    testing::ModelShape shape;
    std::optional<std::size_t> best_iteration;
  };
  const Case cases[] = {
      {"numeric, weighted", {.tree = {.max_depth = 6}, .rounds = 20}, std::nullopt},
      {"categorical", {.tree = {.max_category = 300, .categorical_columns = 3}, .rounds = 10}, std::nullopt},
      {"categorical columns", {.tree = {.categorical_columns = 2}, .rounds = 10}, 6},
      {"softprob with parallel trees",
       {.tree = {.max_depth = 4}, .n_outputs = 3, .num_parallel_tree = 2, .rounds = 6},
       3},
      {"deep", {.tree = {.max_depth = 30, .stop = 0.45}, .rounds = 8, .weighted = false}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoostedModel m = testing::random_model(21, c.shape);
    m.best_iteration = c.best_iteration;
    const CompactModel compact = m.to_compact();
    if (c.best_iteration) {
      // Only iterations up to best_iteration are kept. For example, best iteration 3 keeps (3 + 1)
      // × trees_per_iteration trees.
      EXPECT_EQ(compact.trees().size(), (*c.best_iteration + 1) * m.trees_per_iteration());
    }
    const std::size_t rows = 700;
    const std::vector<float> values = testing::random_values(4, rows, m.n_features);
    const data::DMatrix plain = data::DMatrix::from_dense_vec(values, rows, m.n_features);
    expect_same_predictions(m, compact, plain);
    // One base margin per row and one per cell test both accepted shapes.
    std::vector<float> per_row(rows), per_cell(rows * m.n_outputs);
    for (std::size_t i = 0; i < per_row.size(); ++i) per_row[i] = 0.125f * static_cast<float>(i % 7);
    for (std::size_t i = 0; i < per_cell.size(); ++i) per_cell[i] = -0.25f * static_cast<float>(i % 5);
    expect_same_predictions(m, compact, data::DMatrix(plain).with_base_margin(per_row));
    expect_same_predictions(m, compact, data::DMatrix(plain).with_base_margin(per_cell));
  }
}

TEST(ModelCompact, PredictionEdges) {
  const CompactModel c = stump_model().to_compact();
  const data::DMatrix wrong = data::DMatrix::from_dense_vec({1, 2, 3}, 1, 3);
  EXPECT_EQ(error_of([&] { (void)c.predict_margin(wrong); }),
            "dimension mismatch: prediction feature count (expected 4, got 3)");
  const data::DMatrix x = data::DMatrix::from_dense_vec({0, 0, 0, 0, 0, 0, 0, 0}, 2, 4);
  const std::vector<float> four = {1, 2, 3, 4};
  // Two rows with one output need 2 base margins, not 4.
  EXPECT_EQ(error_of([&] { (void)c.predict_margin(data::DMatrix(x).with_base_margin(four)); }),
            "dimension mismatch: prediction base_margin length (expected 2, got 4)");

  // Categorical routing: 2.7 is category 2, a negative value category 0, and
  // NaN follows the default direction (right here).
  BoostedModel m;
  m.n_features = 1;
  tree::RegTree t = tree::RegTree::with_root(0.0f, 1.0f);
  // Categories {0, 2} go left to leaf 1. So 2.7 and -3.0 give 1, while 1.0 and NaN (default right)
  // give 2.
  t.expand(0, tree::NodeSplit{0, false, tree::SplitRule{tree::SplitRule::Categories{{0, 2}}}}, 1, 1, 2, 1);
  m.trees_mut().push_back(t);
  const data::DMatrix rows = data::DMatrix::from_dense_vec({2.7f, -3.0f, 1.0f, QNAN}, 4, 1);
  EXPECT_EQ(m.to_compact().predict_margin(rows).values, (std::vector<float>{1, 1, 2, 2}));
}

TEST(ModelCompact, SizeReport) {
  BoostedModel m = testing::random_model(8, {.tree = {.categorical_columns = 2}, .rounds = 6});
  // With best_iteration 2, the report covers only the first 3 trees, and this test counts its
  // splits and leaves by hand.
  m.best_iteration = 2;
  const compact::ModelSizeReport r = m.size_report();
  const CompactModel c = m.to_compact();
  EXPECT_EQ(r.trees, 3u);
  std::uint64_t splits = 0, leaves = 0;
  for (std::size_t t = 0; t < 3; ++t) {
    for (const tree::Node& n : m.trees()[t].nodes) (n.is_leaf() ? leaves : splits) += 1;
  }
  EXPECT_EQ(r.splits, splits);
  EXPECT_EQ(r.leaves, leaves);
  EXPECT_EQ(r.compact_bytes, c.bytes().size());
  // The native size is the length of the binary encoding of the same model.
  EXPECT_EQ(r.native_bytes, encode(m, ModelFormat::Binary).size());
  EXPECT_EQ(r.used_features, c.features().size());
  EXPECT_EQ(r.thresholds, c.num_thresholds());
  EXPECT_EQ(r.leaf_values, c.leaf_values().size());
}

}  // namespace
}  // namespace velmarind::model

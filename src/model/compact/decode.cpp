/*
 * Turns compact-model bytes into a checked `CompactModel`, one stage per part of the layout: the
 * frame split, the metadata sections, then the header, feature map, dictionaries, leaf values and
 * tree layouts. The bit-stream stages share one `BitReader`, each starting where the previous one
 * stopped. Each stage rejects a count that cannot fit in the remaining bits before sizing a vector
 * from it. Trees are not unpacked: once every member is filled, `validate_tree` checks each tree's
 * reachable slots through `slot`, so prediction can later read slots without checks.
 */
#include "model/compact/decode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "model/native.h"

namespace velmarind::model::compact {

namespace {

// Together with the objective parameter names, these are the section names `is_meta_section`
// accepts when the metadata is parsed.
constexpr std::array<std::string_view, 6> META_SECTIONS = {
    "objective", "num_class", "n_targets", "num_parallel_tree", "shrinkage.factors", "shrinkage.base_score",
};

bool is_meta_section(std::string_view name) {
  const auto& params = native::OBJECTIVE_SECTION_NAMES;
  return std::find(META_SECTIONS.begin(), META_SECTIONS.end(), name) != META_SECTIONS.end() ||
         std::find(params.begin(), params.end(), name) != params.end();
}

// The smallest encodings of the records whose counts the data states.
constexpr std::uint64_t MIN_TREE_BITS = 2;  // layout flag and full flag (or a 1-bit slot)
// Kind (2 bits) plus width code (3 bits); the feature and dictionary-size fields can be 0 bits
// wide.
constexpr std::uint64_t MIN_MAP_ENTRY_BITS = 5;

std::string tree_prefix(std::size_t t) { return "tree " + std::to_string(t) + ": "; }

}  // namespace

// ---------------------------------------------------------------------------
// Metadata

Meta Meta::decode(ByteView metadata) {
  std::optional<Sections> parsed;
  try {
    parsed.emplace(Sections::parse(metadata, is_meta_section));
  } catch (const VelmarindError& e) {
    throw format_error("metadata: " + e.display());
  }
  const Sections& s = *parsed;
  if (!s.rest().empty()) throw format_error("metadata has trailing bytes");
  const std::string_view name = s.str("objective");
  // The name's defaults are passed in because stored parameters are written only when they differ
  // from them.
  const StoredObjectiveParams params = native::read_objective_params(s, StoredObjectiveParams::defaults_for(name));
  Meta m;
  m.max_delta_step = params.max_delta_step;
  m.num_class = s.u64("num_class");
  m.objective = ModelObjective::from_stored(name, params, static_cast<std::size_t>(m.num_class));
  m.n_targets = s.usize("n_targets");
  m.num_parallel_tree = s.usize("num_parallel_tree");
  m.shrinkage = native::read_shrinkage(s);
  return m;
}

namespace decode {

// ---------------------------------------------------------------------------
// Stages

std::pair<ByteView, ByteView> split_frame(ByteView bytes) {
  // The 9-byte frame header is the 4-byte magic, the version byte, then the u32 metadata length M
  // at offset 5.
  if (bytes.size() < FRAME_HEADER_BYTES || le::get<std::uint32_t>(bytes.data()) != MAGIC) {
    throw format_error("invalid header");
  }
  if (bytes[4] != VERSION) throw format_error("unsupported version " + std::to_string(bytes[4]));
  const std::uint32_t m = le::get<std::uint32_t>(bytes.data() + 5);
  // Comparing M with the bytes after the header, instead of adding 9 to M, means a huge M cannot
  // wrap. The second view is the bit stream.
  if (m > bytes.size() - FRAME_HEADER_BYTES) throw format_error("truncated metadata");
  return {bytes.subspan(FRAME_HEADER_BYTES, m), bytes.subspan(FRAME_HEADER_BYTES + m)};
}

Widths Widths::of(const Header& h) noexcept {
  Widths w;
  // Example: 5 used features give bits(4) = 3 bits per feature reference; a single used feature
  // gives 0 bits, since every reference is then 0.
  w.feature = index_width(h.used_features);
  w.dictionary = index_width(h.max_dictionary);
  w.leaf = index_width(h.leaf_count);
  // Only mode 2 stores a default-direction bit per split; modes 0 and 1 fix it for every split,
  // left for mode 0.
  w.default_bit = h.mode == 2;
  return w;
}

Header read_header(BitReader& r, const Meta& meta) {
  Header h;
  h.num_features = r.read(32);
  const std::uint32_t outputs = r.read(32);
  if (h.num_features == 0 || outputs == 0) throw format_error("feature and output counts must be positive");
  if (meta.num_class >= 2 && outputs != meta.num_class) throw format_error("output count does not match num_class");
  check_objective_width(meta.objective, static_cast<std::size_t>(meta.num_class), meta.n_targets, outputs,
                        meta.max_delta_step);
  h.base_scores = r.read_finite_f32s(outputs, "base score");
  h.num_trees = r.read(32);
  std::size_t per_iteration = 0;
  // Neither factor is zero: outputs was checked above, and num_parallel_tree is checked positive
  // before this stage runs, so the modulo cannot divide by zero. Example: 3 outputs and 2 parallel
  // trees need a tree count divisible by 6.
  if (__builtin_mul_overflow(std::size_t{outputs}, meta.num_parallel_tree, &per_iteration)) {
    throw format_error("trees per iteration overflow");
  }
  if (h.num_trees % per_iteration != 0) {
    throw format_error("tree count is not a multiple of the trees per iteration");
  }
  // Each tree takes at least its layout bit, so a tree count beyond the remaining bits fails here.
  r.ensure_fits(h.num_trees, 1, "tree");
  if (r.read_bool()) h.tree_weights = r.read_finite_f32s(h.num_trees, "tree weight");
  h.mode = r.read(2);
  if (h.mode == 3) throw format_error("invalid default-direction mode");
  h.used_features = r.read(32);
  h.max_dictionary = r.read(32);
  h.leaf_count = r.read(32);
  h.heap_depth_width = r.read(6);
  h.preorder_count_width = r.read(6);
  // No used features exactly when the largest dictionary is 0; more used features than features
  // could not form distinct ascending columns.
  if (h.used_features > h.num_features || (h.used_features == 0) != (h.max_dictionary == 0)) {
    throw format_error("inconsistent feature map counts");
  }
  return h;
}

std::vector<MapEntry> read_feature_map(BitReader& r, const Header& h, const Widths& w) {
  r.ensure_fits(h.used_features, MIN_MAP_ENTRY_BITS, "used feature");
  std::vector<MapEntry> map;
  map.reserve(h.used_features);
  // num_features is positive (checked in the header), so this does not wrap; one feature needs 0
  // bits.
  const std::uint32_t feature_bits = bits(h.num_features - 1);
  for (std::uint32_t i = 0; i < h.used_features; ++i) {
    MapEntry e;
    e.feature = r.read(feature_bits);
    e.kind = static_cast<EntryKind>(r.read(2));
    const std::uint32_t code = r.read(3);
    if (code > 5) throw format_error("threshold width code exceeds 5");
    // Codes 0 to 5 give element widths of 1, 2, 4, 8, 16 and 32 bits.
    e.width = static_cast<std::uint8_t>(1u << code);
    const std::uint32_t size_minus_one = r.read(w.dictionary);
    // Sizes are stored minus one, so every dictionary holds at least one entry and none exceeds
    // max_dictionary.
    if (size_minus_one >= h.max_dictionary) throw format_error("dictionary larger than its declared maximum");
    e.dictionary_size = size_minus_one + 1;
    if (e.kind == EntryKind::Categorical) {
      const std::uint32_t length_width = r.read(6);
      if (length_width < 1 || length_width > 32) throw format_error("category set lengths need 1 to 32 bits");
      e.category_length_width = static_cast<std::uint8_t>(length_width);
    }
    // Strictly ascending columns also rule out two entries for one feature.
    if (e.feature >= h.num_features || (!map.empty() && e.feature <= map.back().feature)) {
      throw format_error("feature map entries must ascend");
    }
    map.push_back(e);
  }
  return map;
}

namespace {

// How many thresholds, sets and categories the dictionaries hold before the
// data runs out: a dry run of the reading loop below with only its size
// checks, so that the real run can reserve exactly and never grow (each
// element takes at least one bit, so the counts are bounded by the bits).
struct DictionaryCounts {
  std::uint64_t thresholds = 0;
  std::uint64_t sets = 0;
  std::uint64_t categories = 0;
};

// Takes the reader by value, so the dry run advances a copy and the caller's reader still stands
// at the first dictionary.
DictionaryCounts count_dictionaries(BitReader r, std::span<const MapEntry> map) {
  DictionaryCounts c;
  for (const MapEntry& e : map) {
    if (e.kind != EntryKind::Categorical) {
      // Stops at the first record that does not fit; the real run throws at that same record, so
      // it never pushes past the reserved counts.
      if (!r.fits(e.dictionary_size, e.width)) return c;
      r.skip(std::uint64_t{e.dictionary_size} * e.width);
      c.thresholds += e.dictionary_size;
      continue;
    }
    if (!r.fits(e.dictionary_size, e.category_length_width)) return c;
    for (std::uint32_t s = 0; s < e.dictionary_size; ++s) {
      const std::uint32_t n = r.read(e.category_length_width);
      if (!r.fits(n, e.width)) return c;
      r.skip(std::uint64_t{n} * e.width);
      c.sets += 1;
      c.categories += n;
    }
  }
  return c;
}

float threshold_of(std::uint32_t raw, const MapEntry& e) {
  switch (e.kind) {
    case EntryKind::Unsigned: return static_cast<float>(raw);
    case EntryKind::Signed: {
      // Sign-extends a `width`-bit field by shifting it to the top and back arithmetically.
      // Example: width 8, raw 0xFF becomes 0xFF000000, negative as int32, and shifting right 24
      // gives -1.
      const std::uint32_t shift = 32u - e.width;
      const auto v = static_cast<std::int32_t>(raw << shift) >> shift;
      return static_cast<float>(v);
    }
    case EntryKind::Float:
      return e.width == 16 ? half_to_float(static_cast<std::uint16_t>(raw)) : std::bit_cast<float>(raw);
    case EntryKind::Categorical: break;
  }
  return 0.0f;
}

}  // namespace

float half_to_float(std::uint16_t h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1Fu;
  const std::uint32_t mantissa = h & 0x3FFu;
  // All-ones exponent: infinity or NaN, with the 10 mantissa bits moved to the top of the 23-bit
  // mantissa.
  if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F80'0000u | (mantissa << 13));
  // Normal values rebias the exponent from 15 to 127 by adding 112. Example: 0x3C00 has exponent
  // 15, giving 127 and so 1.0f.
  if (exponent != 0) return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
  // Zero or subnormal: mantissa x 2^-24, exact in binary32.
  const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
  return sign != 0 ? -magnitude : magnitude;
}

Dictionaries read_dictionaries(BitReader& r, std::span<const MapEntry> map) {
  const DictionaryCounts counts = count_dictionaries(r, map);
  Dictionaries d;
  d.features.reserve(map.size());
  d.thresholds.reserve(static_cast<std::size_t>(counts.thresholds));
  d.set_offsets.reserve(static_cast<std::size_t>(counts.sets) + 1);
  d.categories.reserve(static_cast<std::size_t>(counts.categories));
  for (const MapEntry& e : map) {
    FeatureEntry entry;
    entry.feature = e.feature;
    entry.count = e.dictionary_size;
    if (e.kind != EntryKind::Categorical) {
      r.ensure_fits(e.dictionary_size, e.width, "threshold");
      // Float thresholds must be 16-bit halves or 32-bit singles; other widths fail.
      if (e.kind == EntryKind::Float && e.width != 16 && e.width != 32) {
        throw format_error("invalid " + std::to_string(e.width) + "-bit float threshold");
      }
      entry.first = d.thresholds.size();
      bool finite = true;
      for (std::uint32_t i = 0; i < e.dictionary_size; ++i) {
        const float v = threshold_of(r.read(e.width), e);
        finite = finite && std::isfinite(v);
        d.thresholds.push_back(v);
      }
      // All values are read before a non-finite one fails the dictionary.
      if (!finite) throw format_error("thresholds must be finite");
    } else {
      entry.categorical = true;
      // set_offsets holds a leading start offset and then one end offset per set, so size() - 1 is
      // the index of this feature's first set.
      entry.first = d.set_offsets.size() - 1;
      r.ensure_fits(e.dictionary_size, e.category_length_width, "category set");
      for (std::uint32_t s = 0; s < e.dictionary_size; ++s) {
        const std::uint32_t n = r.read(e.category_length_width);
        r.ensure_fits(n, e.width, "category");
        // Offsets are stored as u32, so the running category total must stay within 32 bits.
        if (n > std::numeric_limits<std::uint32_t>::max() - d.categories.size()) {
          throw format_error("model is too large");
        }
        std::uint32_t previous = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
          const std::uint32_t c = r.read(e.width);
          if (i > 0 && c < previous) throw format_error("category sets must be sorted");
          previous = c;
          d.categories.push_back(c);
        }
        d.set_offsets.push_back(static_cast<std::uint32_t>(d.categories.size()));
      }
    }
    d.features.push_back(entry);
  }
  return d;
}

std::vector<PackedTree> read_tree_layouts(BitReader& r, const Header& h, const Widths& w) {
  std::vector<PackedTree> trees;
  // Each tree takes at least MIN_TREE_BITS, so the reservation is bounded by the bits present, not
  // by the stated count.
  trees.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(h.num_trees, r.remaining() / MIN_TREE_BITS)));
  const std::uint64_t split = w.split();
  for (std::uint32_t t = 0; t < h.num_trees; ++t) {
    PackedTree tree;
    tree.preorder = r.read_bool();
    std::uint64_t size = 0;
    if (tree.preorder) {
      const std::uint32_t n_minus_one = r.read(h.preorder_count_width);
      if (n_minus_one == std::numeric_limits<std::uint32_t>::max()) {
        throw format_error("preorder node count overflow");
      }
      tree.size = n_minus_one + 1;
      tree.offset_bits = static_cast<std::uint8_t>(bits(n_minus_one));
      // A preorder slot is a leaf/split flag followed by the larger of a leaf index and a split
      // with its right-child offset. Example: n = 5 gives offset_bits = bits(4) = 3.
      tree.slot_bits = static_cast<std::uint8_t>(1 + std::max<std::uint64_t>(w.leaf, split + tree.offset_bits));
      size = std::uint64_t{tree.size} * tree.slot_bits;
    } else {
      tree.size = r.read(h.heap_depth_width);
      if (tree.size > MAX_HEAP_DEPTH) throw format_error("heap tree deeper than " + std::to_string(MAX_HEAP_DEPTH));
      tree.full = r.read_bool();
      // A full heap drops the flag bit, since all its internal slots are splits.
      tree.slot_bits = static_cast<std::uint8_t>(tree.full ? split : 1 + std::max<std::uint64_t>(split, w.leaf));
      const std::uint64_t bottom = std::uint64_t{1} << tree.size;
      // 2^D - 1 internal slots, then a bottom row of 2^D leaf indices. Example: D = 2, H = 10, L =
      // 4 takes 3 x 10 + 4 x 4 = 46 bits.
      size = std::uint64_t{tree.slot_bits} * (bottom - 1) + std::uint64_t{w.leaf} * bottom;
    }
    if (size > r.remaining()) throw format_error("truncated tree");
    tree.start = r.position();
    r.skip(size);
    trees.push_back(tree);
  }
  const std::uint64_t rest = r.remaining();
  // Only the padding up to the next byte may follow the last tree: at most 7 bits, all zero.
  if (rest > 7 || r.read(static_cast<std::uint32_t>(rest)) != 0)
    throw format_error("trailing data after the last tree");
  return trees;
}

void check_shrinkage(const Shrinkage& record, const Header& h, std::size_t num_parallel_tree) {
  const std::size_t outputs = h.base_scores.size();
  std::size_t per = 0;
  std::size_t rounds = 0;
  if (__builtin_mul_overflow(num_parallel_tree, outputs, &per)) {
    // On overflow `rounds` stays 0.
    per = std::numeric_limits<std::size_t>::max();
  } else if (per > 0) {
    rounds = h.num_trees / per;
  }
  try {
    record.validate(rounds, outputs);
  } catch (const VelmarindError& e) {
    throw format_error(e.what());
  }
  const TreeWeights weights{h.tree_weights};
  if (!record.matches(per, weights, h.base_scores)) {
    throw format_error("the tree weights and intercepts do not match the shrinkage record");
  }
}

}  // namespace decode

// ---------------------------------------------------------------------------
// The model

CompactModel CompactModel::decode(ByteView bytes) {
  Bytes copy;
  // Reserving the padding now lets the owning overload extend the buffer without reallocating.
  copy.reserve(bytes.size() + PADDING);
  copy.assign(bytes.begin(), bytes.end());
  return decode(std::move(copy));
}

CompactModel CompactModel::decode(Bytes&& owned) {
  // `metadata` points into `owned`, so its size is used below before the buffer moves.
  const ByteView metadata = decode::split_frame(owned).first;
  CompactModel m;
  m.meta_ = Meta::decode(metadata);
  if (m.meta_.n_targets == 0) throw format_error("n_targets must be positive");
  if (m.meta_.num_parallel_tree == 0) throw format_error("num_parallel_tree must be positive");
  // The bit stream starts right after the metadata; the reader's end is the last data bit, not the
  // padding.
  const std::uint64_t start_bits = 8 * std::uint64_t{FRAME_HEADER_BYTES + metadata.size()};
  m.size_ = owned.size();
  std::uint64_t end_bits = 0;
  if (__builtin_mul_overflow(std::uint64_t{m.size_}, std::uint64_t{8}, &end_bits)) {
    throw format_error("model is too large");
  }
  m.bytes_ = std::move(owned);
  // The 8 zero bytes after the data let `load_field` use one 64-bit load even for a field ending
  // at the last data bit.
  m.bytes_.reserve(m.size_ + PADDING);  // exactly: resize alone may double the buffer
  m.bytes_.resize(m.size_ + PADDING, 0);

  BitReader r(m.bytes_.data(), start_bits, end_bits);
  // The stages share `r` and run in stream order; reordering them would read fields from the wrong
  // bits.
  decode::Header h = decode::read_header(r, m.meta_);
  // Checked right after the header, which holds the tree count, tree weights and base scores that
  // the record is compared with.
  if (m.meta_.shrinkage) decode::check_shrinkage(*m.meta_.shrinkage, h, m.meta_.num_parallel_tree);
  const decode::Widths w = decode::Widths::of(h);
  const std::vector<decode::MapEntry> map = decode::read_feature_map(r, h, w);
  decode::Dictionaries d = decode::read_dictionaries(r, map);
  m.leaf_values_ = r.read_finite_f32s(h.leaf_count, "leaf value");
  m.trees_ = decode::read_tree_layouts(r, h, w);

  m.base_scores_ = std::move(h.base_scores);
  m.tree_weights_ = std::move(h.tree_weights);
  m.features_ = std::move(d.features);
  m.thresholds_ = std::move(d.thresholds);
  m.set_offsets_ = std::move(d.set_offsets);
  m.categories_ = std::move(d.categories);
  m.num_features_ = h.num_features;
  m.feature_bits_ = w.feature;
  m.dict_bits_ = w.dictionary;
  m.leaf_bits_ = w.leaf;
  m.default_bit_ = w.default_bit;
  m.mode_ = h.mode;
  // Runs last because `slot` reads the width members and `check_slot_refs` reads the tables set
  // just above.
  for (std::size_t t = 0; t < m.trees_.size(); ++t) m.validate_tree(t);
  return m;
}

std::uint64_t CompactModel::num_thresholds() const noexcept {
  std::uint64_t n = 0;
  for (const FeatureEntry& e : features_) n += e.count;
  return n;
}

void CompactModel::check_slot_refs(std::size_t t, const Slot& s) const {
  if (s.leaf) {
    if (s.leaf_pos >= leaf_values_.size()) throw format_error(tree_prefix(t) + "leaf reference out of range");
    return;
  }
  if (s.feature_slot >= features_.size()) throw format_error(tree_prefix(t) + "feature reference out of range");
  if (s.dict_pos >= features_[s.feature_slot].count) {
    throw format_error(tree_prefix(t) + "threshold reference out of range");
  }
}

void CompactModel::validate_tree(std::size_t t) const {
  const PackedTree& tree = trees_[t];
  if (tree.preorder) {
    const std::uint64_t n = tree.size;
    for (std::uint64_t i = 0; i < n; ++i) {
      const Slot s = slot(tree, i, false);
      check_slot_refs(t, s);
      // The left child is slot i + 1 and the right child is slot i + offset, so a split needs a
      // next slot and an offset of at least 2 that stays inside the tree.
      if (!s.leaf && (i + 1 >= n || s.right_offset < 2 || i + s.right_offset >= n)) {
        throw format_error(tree_prefix(t) + "child outside the tree");
      }
    }
    return;
  }
  const std::uint64_t internal = (std::uint64_t{1} << tree.size) - 1;
  if (tree.full) {
    // Slots of no bits are all the same slot: one check stands for them.
    const std::uint64_t splits = tree.slot_bits == 0 ? std::min<std::uint64_t>(internal, 1) : internal;
    const std::uint64_t leaves = leaf_bits_ == 0 ? 1 : internal + 1;
    for (std::uint64_t i = 0; i < splits; ++i) check_slot_refs(t, slot(tree, i, false));
    for (std::uint64_t i = 0; i < leaves; ++i) check_slot_refs(t, slot(tree, internal + i, true));
    return;
  }
  // A non-full heap checks reachable slots only: a split pushes children 2i + 1 and 2i + 2, and a
  // slot at i >= internal is read as a bottom leaf, so the walk stops at the bottom row.
  std::vector<std::uint64_t> stack{0};
  while (!stack.empty()) {
    const std::uint64_t i = stack.back();
    stack.pop_back();
    const Slot s = slot(tree, i, i >= internal);
    check_slot_refs(t, s);
    if (!s.leaf) {
      stack.push_back(2 * i + 2);
      stack.push_back(2 * i + 1);
    }
  }
}

}  // namespace velmarind::model::compact

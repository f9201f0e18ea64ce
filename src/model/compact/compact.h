// The compact model: a bit-packed, read-only tree ensemble that predicts
// straight from its bits.
//
// Bytes (little-endian, no checksum, no compression):
//
//   "VLTD"  u8 version 1  u32 metadata length M  metadata (M bytes)  bit stream
//
// The metadata is a section-table body (model/sections.h) holding the
// objective's name (`objective`), `num_class`, `n_targets` and
// `num_parallel_tree` (u64 each), the stored objective parameters
// (`objective.*`, written only when one differs from the name's defaults)
// and the model-shrinkage record (`shrinkage.factors`,
// `shrinkage.base_score`).
//
// The bit stream (model/compact/bitstream.h) holds, in order: a header
// (feature and output counts, base scores, tree count, optional tree
// weights, the default-direction mode, the counts of used features A,
// largest dictionary B and leaf values C, and the widths of the heap depth
// and preorder node-count fields); the feature map (per used feature its
// column, threshold kind, element width, dictionary size and, for
// categorical features, the width of a set's length); one dictionary per
// used feature (numeric thresholds, or category sets); the leaf value
// table; then the trees. A tree is a heap (a complete binary tree of depth
// D in heap order, internal slots before bottom slots) or a preorder list
// with right-child offsets; its node slots have fixed widths, so slot i is
// found by arithmetic and read with a few shifts and masks.
//
// Decoding never unpacks a tree: it checks every reachable slot once and
// keeps one 16-byte `PackedTree` per tree. Every count the data states is
// checked against the bits present at its record's smallest encoding before
// anything is sized from it, so a hostile input holds at most 64 bytes per
// input byte (beyond a fixed base) before it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "model/boosted_model.h"
#include "model/compact/bitstream.h"
#include "model/objective.h"
#include "model/sections.h"
#include "model/transform.h"

namespace velmarind::model::compact {

inline constexpr std::uint32_t MAGIC = 0x4454'4C56;  // "VLTD"
inline constexpr std::uint8_t VERSION = 1;
inline constexpr std::size_t FRAME_HEADER_BYTES = 9;
// Zero bytes kept after the data so that every field is one 64-bit load.
inline constexpr std::size_t PADDING = 8;
inline constexpr std::uint32_t MAX_HEAP_DEPTH = 24;

// The metadata block.
struct Meta {
  ModelObjective objective;
  double max_delta_step = 0.0;
  std::uint64_t num_class = 0;
  std::size_t n_targets = 1;
  std::size_t num_parallel_tree = 1;
  std::optional<Shrinkage> shrinkage;

  static Meta decode(ByteView metadata);
};

// Threshold kinds of a feature-map entry.
enum class EntryKind : std::uint8_t { Unsigned = 0, Signed = 1, Float = 2, Categorical = 3 };

// One used feature with the place of its dictionary: numeric thresholds
// [first, first + count) of `CompactModel::thresholds()`, or category sets
// [first, first + count) of `CompactModel::category_set`.
struct FeatureEntry {
  std::size_t first = 0;
  std::uint32_t count = 0;
  std::uint32_t feature = 0;
  bool categorical = false;
};

// One tree: where its first slot begins (in bits from the start of the
// byte frame) and its shape.
struct PackedTree {
  std::uint64_t start = 0;
  std::uint32_t size = 0;  // heap: the depth D; preorder: the node count n
  bool preorder = false;
  bool full = false;             // heap only: every internal slot is a split
  std::uint8_t slot_bits = 0;    // H (heap internal slots) or P (preorder slots)
  std::uint8_t offset_bits = 0;  // preorder: bits(n - 1), the right-child offset
};
static_assert(sizeof(PackedTree) == 16);

// A decoded node slot.
struct Slot {
  bool leaf = false;
  bool default_left = false;
  std::uint32_t leaf_pos = 0;      // leaf: index into the leaf value table
  std::uint32_t feature_slot = 0;  // split: index into the feature map
  std::uint32_t dict_pos = 0;      // split: index into that feature's dictionary
  std::uint32_t right_offset = 0;  // preorder split: right child = i + offset
};

// A compact encoding set against the model's sealed native encoding.
struct ModelSizeReport {
  std::uint64_t native_bytes = 0;
  std::uint64_t compact_bytes = 0;
  std::uint64_t trees = 0;
  std::uint64_t splits = 0;
  std::uint64_t leaves = 0;
  std::uint64_t used_features = 0;
  std::uint64_t thresholds = 0;
  std::uint64_t leaf_values = 0;
};

class CompactModel {
 public:
  // The checked model of `bytes` (copied), or a VelmarindError.
  static CompactModel decode(ByteView bytes);
  // As above, keeping `bytes` (extended by the padding).
  static CompactModel decode(Bytes&& bytes);

  // The encoding, without the padding.
  ByteView bytes() const noexcept { return ByteView(bytes_.data(), size_); }
  const Meta& meta() const noexcept { return meta_; }
  std::size_t num_features() const noexcept { return num_features_; }
  std::size_t num_outputs() const noexcept { return base_scores_.size(); }
  std::span<const float> base_scores() const noexcept { return base_scores_; }
  const std::optional<std::vector<float>>& tree_weights() const noexcept { return tree_weights_; }
  std::span<const FeatureEntry> features() const noexcept { return features_; }
  std::span<const float> thresholds() const noexcept { return thresholds_; }
  // Category set `s` (sorted, repeats possible).
  std::span<const std::uint32_t> category_set(std::size_t s) const noexcept {
    return std::span<const std::uint32_t>(categories_)
        .subspan(set_offsets_[s], set_offsets_[s + 1] - set_offsets_[s]);
  }
  std::span<const float> leaf_values() const noexcept { return leaf_values_; }
  std::span<const PackedTree> trees() const noexcept { return trees_; }
  std::uint32_t mode() const noexcept { return mode_; }
  // Dictionary entries over every used feature.
  std::uint64_t num_thresholds() const noexcept;

  // Slot `i` of `tree`, read from the bits without any check; `bottom` says
  // that a heap slot lies in the bottom row.
  Slot slot(const PackedTree& tree, std::uint64_t i, bool bottom) const noexcept {
    const std::uint8_t* data = bytes_.data();
    if (bottom) {
      const std::uint64_t internal = (std::uint64_t{1} << tree.size) - 1;
      Slot s;
      s.leaf = true;
      s.leaf_pos = load_field(
          data, tree.start + tree.slot_bits * internal + std::uint64_t{leaf_bits_} * (i - internal), leaf_bits_);
      return s;
    }
    const std::uint64_t pos = tree.start + i * tree.slot_bits;
    // A slot of at most 56 bits lies whole in one 64-bit load.
    if (tree.slot_bits <= 56) return read_slot(tree, Word{le::get<std::uint64_t>(data + pos / 8) >> (pos % 8)});
    return read_slot(tree, Stream{data, pos});
  }
  // The structural checks of one tree and of one decoded slot of tree `t`.
  void validate_tree(std::size_t t) const;
  void check_slot_refs(std::size_t t, const Slot& slot) const;

  // Raw margins, rows x outputs.
  Predictions<float> predict_margin(const data::DMatrix& matrix) const;
  // Predictions after the objective's output transform.
  Predictions<float> predict(const data::DMatrix& matrix) const;
  // The output transform of the metadata's objective.
  Transform transform() const;

 private:
  CompactModel() = default;

  // Field readers of one slot: from one loaded word, or load by load.
  struct Word {
    std::uint64_t bits;
    std::uint32_t take(std::uint32_t width) noexcept {
      const auto v = static_cast<std::uint32_t>(bits & ((std::uint64_t{1} << width) - 1));
      bits >>= width;
      return v;
    }
  };
  struct Stream {
    const std::uint8_t* data;
    std::uint64_t pos;
    std::uint32_t take(std::uint32_t width) noexcept {
      const std::uint32_t v = load_field(data, pos, width);
      pos += width;
      return v;
    }
  };
  // An internal heap slot or a preorder slot.
  template <class Reader>
  Slot read_slot(const PackedTree& tree, Reader r) const noexcept {
    Slot s;
    if (tree.preorder || !tree.full) {
      s.leaf = r.take(1) != 0;
      if (s.leaf) {
        s.leaf_pos = r.take(leaf_bits_);
        return s;
      }
    }
    s.feature_slot = r.take(feature_bits_);
    s.dict_pos = r.take(dict_bits_);
    s.default_left = default_bit_ ? r.take(1) != 0 : mode_ == 0;
    if (tree.preorder) s.right_offset = r.take(tree.offset_bits);
    return s;
  }

  // The leaf position that `row` reaches in `tree`.
  std::uint32_t leaf_of(const PackedTree& tree, std::span<const float> row) const noexcept;
  bool goes_left(const Slot& s, float x) const noexcept;

  Bytes bytes_;
  std::size_t size_ = 0;
  Meta meta_;
  std::vector<float> base_scores_;
  std::optional<std::vector<float>> tree_weights_;
  std::vector<FeatureEntry> features_;
  std::vector<float> thresholds_;
  std::vector<std::uint32_t> set_offsets_{0};
  std::vector<std::uint32_t> categories_;
  std::vector<float> leaf_values_;
  std::vector<PackedTree> trees_;
  std::size_t num_features_ = 0;
  std::uint32_t feature_bits_ = 0;  // F
  std::uint32_t dict_bits_ = 0;     // T
  std::uint32_t leaf_bits_ = 0;     // L
  bool default_bit_ = false;        // mode 2: every split carries its default
  std::uint32_t mode_ = 0;
};

}  // namespace velmarind::model::compact

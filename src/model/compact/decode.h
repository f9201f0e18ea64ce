// The stages of the compact decoder (model/compact/compact.h has the
// layout). Every stage throws the first problem it finds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model/compact/bitstream.h"
#include "model/compact/compact.h"

namespace velmarind::model::compact::decode {

struct Header {
  std::vector<float> base_scores;  // one per output
  std::optional<std::vector<float>> tree_weights;
  std::uint32_t num_features = 0;
  std::uint32_t num_trees = 0;
  std::uint32_t used_features = 0;   // A
  std::uint32_t max_dictionary = 0;  // B
  std::uint32_t leaf_count = 0;      // C
  std::uint32_t mode = 0;
  std::uint32_t heap_depth_width = 0;
  std::uint32_t preorder_count_width = 0;
};

// The slot widths that follow from the header.
// The shrinkage record against the header: one coefficient per iteration,
// and the weights and intercepts it derives.
void check_shrinkage(const Shrinkage& record, const Header& h, std::size_t num_parallel_tree);

struct Widths {
  std::uint32_t feature = 0;     // F
  std::uint32_t dictionary = 0;  // T
  std::uint32_t leaf = 0;        // L
  bool default_bit = false;

  static Widths of(const Header& h) noexcept;
  // S, the bits of a split payload without a preorder offset.
  std::uint32_t split() const noexcept { return feature + dictionary + (default_bit ? 1 : 0); }
};

// One feature-map entry as read (12 bytes, so that a hostile count of
// 5-bit entries stays within the memory bound).
struct MapEntry {
  std::uint32_t feature = 0;
  std::uint32_t dictionary_size = 0;
  std::uint8_t width = 0;                  // element bits, 2^code
  std::uint8_t category_length_width = 0;  // 0 for numeric kinds
  EntryKind kind = EntryKind::Unsigned;
};

// The dictionaries of every entry, flat.
struct Dictionaries {
  std::vector<FeatureEntry> features;
  std::vector<float> thresholds;
  std::vector<std::uint32_t> set_offsets{0};  // one per set, plus the end
  std::vector<std::uint32_t> categories;
};

// (metadata, bit stream) of a whole frame.
std::pair<ByteView, ByteView> split_frame(ByteView bytes);
Header read_header(BitReader& r, const Meta& meta);
std::vector<MapEntry> read_feature_map(BitReader& r, const Header& h, const Widths& w);
Dictionaries read_dictionaries(BitReader& r, std::span<const MapEntry> map);
std::vector<PackedTree> read_tree_layouts(BitReader& r, const Header& h, const Widths& w);

// The exact binary32 value of IEEE binary16 bits.
float half_to_float(std::uint16_t h) noexcept;

}  // namespace velmarind::model::compact::decode

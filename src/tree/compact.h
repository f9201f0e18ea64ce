// The compact forest: a read-only copy of a model's trees laid out for
// branch-light walking.
//
// Every node is four u32 words. The two children of a split sit next to
// each other; the first of them is the child a missing value takes.
// Numeric thresholds are stored as order-preserving unsigned keys, so one
// unsigned comparison routes a value: a missing value (and every NaN) has
// key 0 and never compares greater, so it takes the first child. A leaf
// points at itself, so a walker may take a fixed number of steps per tree.
//
// Routing at a position p (node n):
// - leaf: n.left == p;
// - numeric (bit 0 of aux clear): v = the value of column slot / 32, negated
//   when bit 4 of slot is set; go to left + 1 exactly when key(v) > n.key,
//   else to left;
// - categorical (bit 0 of aux set): a missing value goes to left when bit 1
//   of aux is set, else to left + 1; a present value goes to left exactly
//   when its category is in categories[key .. aux / 4).
//
// A NaN is missing at every node kind, as in every other walker.
//
// Categorical sets are also kept as bitsets (`category_bits`, one entry per
// position when the forest has a categorical split), so a present value is
// routed by one bit test; a set whose largest category would make its
// bitset far larger than its list keeps the list search.
//
// Trees whose levels each test one shared numeric split also get a table
// form (`SymmetricTree`): the outcomes of the L level tests form an L-bit
// pattern that indexes the reached leaf directly.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "data/dmatrix.h"
#include "data/float_order.h"
#include "error/invariant.h"
#include "tree/regtree.h"

namespace velmarind::tree {

namespace compact {

// The order key of an f32 given by its bits: the total-order key, but -0.0
// keyed as +0.0 and every NaN as 0, below every number.
constexpr std::uint32_t key_bits(std::uint32_t b) noexcept {
  if ((b & 0x7FFFFFFFu) > 0x7F800000u) return 0;  // NaN
  if (b == 0x80000000u) b = 0;                    // -0.0 as +0.0
  return data::total_order_key(std::bit_cast<float>(b));
}

constexpr std::uint32_t key(float v) noexcept { return key_bits(std::bit_cast<std::uint32_t>(v)); }

// The key of a missing value.
inline constexpr std::uint32_t MISSING_KEY = 0;

// The category (as tree::category_of) of the value whose key is `k`, for a
// present value (k != 0): keys up to that of +0.0 are values <= 0.
inline std::uint32_t category_of_key(std::uint32_t k) noexcept {
  // Integer steps without branches: the value's bits b = k & 0x7FFFFFFF
  // (for a positive value), its exponent e and its 24-bit mantissa; for
  // 0 <= e <= 31 the truncated value is (mantissa << 8) >> (31 - e).
  const std::uint32_t b = k & 0x7FFFFFFFu;
  const std::int32_t e = static_cast<std::int32_t>(b >> 23) - 127;
  const std::uint64_t wide = static_cast<std::uint64_t>((b & 0x7FFFFFu) | 0x800000u) << 8;
  const std::int32_t shift = std::min(std::max(31 - e, 0), 63);
  std::uint32_t c = static_cast<std::uint32_t>(wide >> shift);
  c |= 0u - static_cast<std::uint32_t>(e > 31);
  return c & (0u - static_cast<std::uint32_t>(k > 0x80000000u));
}

// The key of +infinity, stored in leaves: no value is greater.
inline constexpr std::uint32_t LEAF_KEY = 0xFF800000u;

// Bit 4 of a slot: the split compares the negated value.
inline constexpr std::uint32_t SLOT_NEGATED = 16;
// Bits of aux on a categorical split.
inline constexpr std::uint32_t AUX_CATEGORICAL = 1;
inline constexpr std::uint32_t AUX_MISSING_LEFT = 2;

// Limits of the encoding.
inline constexpr std::uint64_t MAX_SPLIT_COLUMN = 1u << 27;  // columns below this
inline constexpr std::uint64_t MAX_CATEGORY_END = 1u << 30;  // category range ends below this
inline constexpr std::uint64_t MAX_LEAF_VECTOR_START = 1ull << 32;

}  // namespace compact

struct CNode {
  std::uint32_t slot = 0;  // column * 32 (+ 16 when the value is negated); 0 on leaves
  std::uint32_t key = 0;   // threshold key, category range start, or LEAF_KEY
  std::uint32_t left = 0;  // first child (the other is left + 1); a leaf's own position
  std::uint32_t aux = 0;   // 0, category range end * 4 + flags, leaf value bits, or vector start

  friend bool operator==(const CNode&, const CNode&) = default;
};

// Where the bitset of a categorical split lies in `category_words`: bit c
// of the words from `word` (never 0) on is set when category c < bits is
// in the set, and bit `bits` is clear. `bits == SEARCH` marks a set kept as
// a list only. Positions without a categorical split have {0, 0}: word 0
// is always 0.
struct CategoryBits {
  static constexpr std::uint32_t SEARCH = 0xFFFFFFFFu;
  std::uint32_t word = 0;
  std::uint32_t bits = 0;

  friend bool operator==(const CategoryBits&, const CategoryBits&) = default;
};

struct TreeMeta {
  std::uint32_t root = 0;         // position of the root in `nodes`
  std::uint32_t depth = 0;        // steps from the root to the deepest leaf
  std::uint32_t max_feature = 0;  // largest split column (0 without splits)
  bool has_categorical = false;

  friend bool operator==(const TreeMeta&, const TreeMeta&) = default;
};

// The table form of a tree of L levels, each level testing one shared
// numeric split. The pattern of a row has the root level's outcome as its
// most significant bit; a bit is 1 when the comparison is "greater".
struct SymmetricTree {
  struct Level {
    std::uint32_t slot = 0;
    std::uint32_t key = 0;
    friend bool operator==(const Level&, const Level&) = default;
  };
  std::vector<Level> levels;
  std::vector<std::uint32_t> leaf_positions;  // 2^L: the leaf of each pattern
  std::vector<float> leaf_values;             // 2^L: that leaf's aux word as f32 bits

  // Most levels a table may have.
  static constexpr std::size_t MAX_LEVELS = 16;

  // The pattern of a row; `value_of(column)` gives the column's value or
  // none when missing (a NaN counts as missing).
  template <class ValueOf>
  std::size_t pattern(ValueOf&& value_of) const {
    std::size_t p = 0;
    for (const Level& l : levels) {
      const std::optional<float> v = value_of(l.slot / 32);
      std::uint32_t k = compact::MISSING_KEY;
      if (v) k = compact::key((l.slot & compact::SLOT_NEGATED) != 0 ? -*v : *v);
      p = (p << 1) | (k > l.key ? 1u : 0u);
    }
    return p;
  }

  friend bool operator==(const SymmetricTree&, const SymmetricTree&) = default;
};

struct CompactForest {
  std::vector<CNode> nodes;                             // the trees one after another
  std::vector<std::uint32_t> node_ids;                  // the tree-local node id of each position
  std::vector<std::uint32_t> categories;                // every tree's categories, in tree order
  std::vector<float> leaf_vectors;                      // vector leaves, in position order
  std::vector<TreeMeta> trees;                          // one per tree
  std::vector<std::optional<SymmetricTree>> symmetric;  // one per tree
  std::vector<std::uint64_t> category_words;            // the bitsets of categorical splits
  std::vector<CategoryBits> category_bits;              // one per position, or empty without categorical splits
  // The columns that categorical splits test, ascending, and whether none
  // of them is also tested by a numeric split on the negated value: then a
  // walker may keep a value's category where its negated key would be.
  std::vector<std::uint32_t> category_columns;
  bool category_lanes = false;
  // The columns whose keys some split reads, ascending: `plain_columns` the
  // keys of the values (numeric splits on the value, categorical splits),
  // `negated_columns` the keys of the negated values.
  std::vector<std::uint32_t> plain_columns;
  std::vector<std::uint32_t> negated_columns;

  // The forest of `trees` in that order. The trees must be valid; a tree
  // beyond the encoding's limits is an invariant failure.
  static CompactForest build(std::span<const RegTree> trees);
  // The first limit of the encoding that `trees` (valid trees) exceed, as
  // the text `build` fails with: a split column of 2^27 or more, a
  // categorical range ending at 2^30 or more in the concatenated
  // categories, or a leaf vector starting at 2^32 or more. None when they
  // fit.
  static std::optional<std::string> encoding_failure(std::span<const RegTree> trees);

  // The position of the leaf that a row reaches in tree `t`;
  // `value_of(column)` gives the column's value or none when missing (a NaN
  // counts as missing).
  template <class ValueOf>
  std::uint32_t leaf_position(std::size_t t, ValueOf&& value_of) const {
    VELMARIND_CHECK(t < trees.size(), "a tree index lies outside the forest");
    const TreeMeta& meta = trees[t];
    std::uint32_t pos = meta.root;
    for (std::uint32_t step = 0; step < meta.depth; ++step) {
      const CNode& n = nodes[pos];
      if (n.left == pos) break;
      pos = n.left + (goes_second(n, value_of(n.slot / 32)) ? 1u : 0u);
    }
    return pos;
  }

  // leaf_position for a dense row in which NaN is missing; the row must hold
  // every tested column.
  std::uint32_t leaf_position_dense(std::size_t t, std::span<const float> row) const;
  // leaf_position for a row of a matrix, each cell read as DMatrix::get does.
  std::uint32_t leaf_position_row(std::size_t t, const data::DMatrix& matrix, std::size_t row) const;

  // The scalar value of the leaf at `pos` (its aux word as f32 bits).
  float leaf_value(std::uint32_t pos) const noexcept { return std::bit_cast<float>(nodes[pos].aux); }

  // Whether category `c` is in the set of the categorical split `n` at
  // position `pos`.
  bool in_categories(std::uint32_t pos, const CNode& n, std::uint32_t c) const {
    VELMARIND_CHECK(pos < category_bits.size(), "a categorical split lies outside the forest's bitsets");
    const CategoryBits b = category_bits[pos];
    if (b.bits != CategoryBits::SEARCH) {
      const std::uint32_t i = c < b.bits ? c : b.bits;
      return ((category_words[b.word + (i >> 6)] >> (i & 63)) & 1u) != 0;
    }
    const std::size_t end = n.aux >> 2;
    VELMARIND_CHECK(n.key <= end && end <= categories.size(),
                    "a categorical split's range lies outside the forest's categories");
    for (std::size_t i = n.key; i < end; ++i) {
      if (categories[i] == c) return true;
    }
    return false;
  }

  // The position after the categorical split `n` at `pos` for a value of
  // key `k` (0: missing).
  std::uint32_t categorical_next(std::uint32_t pos, const CNode& n, std::uint32_t k) const {
    if (k == compact::MISSING_KEY) return (n.aux & compact::AUX_MISSING_LEFT) != 0 ? n.left : n.left + 1;
    return in_categories(pos, n, compact::category_of_key(k)) ? n.left : n.left + 1;
  }

  // `next` for a forest that has categorical splits (so `category_bits`
  // holds every position), computing both kinds of test and selecting one
  // without branches unless the set is kept as a list.
  std::uint32_t next_mixed(std::uint32_t pos, const CNode& n, std::uint32_t k) const {
    return next_mixed(pos, n, k, compact::category_of_key(k));
  }
  // next_mixed given also the category `c` of the value (read when `k` is
  // not 0 and `n` is a categorical split; any number otherwise).
  std::uint32_t next_mixed(std::uint32_t pos, const CNode& n, std::uint32_t k, std::uint32_t c) const {
    const std::uint32_t numeric = k > n.key ? 1u : 0u;
    const CategoryBits b = category_bits[pos];
    if (b.bits == CategoryBits::SEARCH) [[unlikely]] {
      const bool split = (n.aux & compact::AUX_CATEGORICAL) != 0 && n.left != pos;
      return split ? categorical_next(pos, n, k) : n.left + numeric;
    }
    // Only a categorical split has a bitset away from word 0.
    const bool split = b.word != 0;
    const std::uint32_t i = c < b.bits ? c : b.bits;
    const std::uint32_t out = static_cast<std::uint32_t>((category_words[b.word + (i >> 6)] >> (i & 63)) & 1u) ^ 1u;
    const std::uint32_t missing_out = ((n.aux >> 1) & 1u) ^ 1u;
    const std::uint32_t categorical = k == compact::MISSING_KEY ? missing_out : out;
    return n.left + (split ? categorical : numeric);
  }
  // The position after the split (or leaf) `n` at `pos` whose slot reads
  // key `k`: a leaf stays where it is.
  std::uint32_t next(std::uint32_t pos, const CNode& n, std::uint32_t k) const {
    if ((n.aux & compact::AUX_CATEGORICAL) != 0 && n.left != pos) return categorical_next(pos, n, k);
    return n.left + (k > n.key ? 1u : 0u);
  }

 private:
  // Whether a split sends `value` (none: missing) to its second child.
  bool goes_second(const CNode& n, std::optional<float> value) const {
    if ((n.aux & compact::AUX_CATEGORICAL) == 0) {
      if (!value) return false;
      const float v = (n.slot & compact::SLOT_NEGATED) != 0 ? -*value : *value;
      return compact::key(v) > n.key;
    }
    if (!value || std::isnan(*value)) return (n.aux & compact::AUX_MISSING_LEFT) == 0;
    const std::size_t end = n.aux / 4;
    VELMARIND_CHECK(n.key <= end && end <= categories.size(),
                    "a categorical node's range lies outside the forest's categories");
    return !in_category_set(std::span<const std::uint32_t>(categories).subspan(n.key, end - n.key), *value);
  }
};

}  // namespace velmarind::tree

/*
 * Flattens a forest of RegTree into one CompactForest node array. `build` first checks the
 * encoding limits with `encoding_failure`, then lays each tree out breadth-first at its own base
 * position, so a split's two children sit side by side at `left` and `left + 1`. A leaf is marked
 * by `left` equal to its own position, and its `aux` holds either its value's f32 bits or the
 * start of its leaf vector. After every tree is placed, `build` adds a table form for each tree
 * whose levels share one split, bitsets for categorical sets, and the sorted column lists. The two
 * lookups wrap `leaf_position` with a column reader that yields nullopt for a missing value.
 */
#include "tree/compact.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>

namespace velmarind::tree {

namespace {

using compact::key;
using compact::key_bits;

// The key of the largest f32 strictly below `t`.
std::uint32_t key_below(float t) noexcept {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(t);
  std::uint32_t below;
  if ((b & 0x7FFFFFFFu) == 0) {
    below = 0x80000001u;  // both zeros: the negative f32 nearest zero
  } else if ((b & 0x80000000u) == 0) {
    below = b - 1;
  } else {
    below = b + 1;
  }
  return key_bits(below);
}

// Narrows a forest position to u32 and fails the invariant instead of wrapping.
std::uint32_t position(std::size_t p) {
  VELMARIND_CHECK(p <= std::numeric_limits<std::uint32_t>::max(),
                  "the forest holds more nodes than its positions address");
  return static_cast<std::uint32_t>(p);
}

// The table form of the tree rooted at `root`, when its levels each test
// one shared numeric split.
std::optional<SymmetricTree> symmetric_form(const std::vector<CNode>& nodes, std::uint32_t root) {
  // Walks the tree level by level: `frontier` holds one level's positions and `next` collects
  // their children in position order. Leaves are counted and skipped, so leaves at different
  // depths are allowed.
  SymmetricTree table;
  std::size_t leaves = 0;
  std::vector<std::uint32_t> frontier{root};
  std::vector<std::uint32_t> next;
  while (!frontier.empty()) {
    next.clear();
    bool has_split = false;
    SymmetricTree::Level level;
    for (std::uint32_t p : frontier) {
      const CNode& n = nodes[p];
      if (n.left == p) {
        ++leaves;
        continue;
      }
      // Categorical splits have no single key, so any of them rules out the table form.
      if ((n.aux & compact::AUX_CATEGORICAL) != 0) return std::nullopt;
      if (!has_split) {
        has_split = true;
        level = {n.slot, n.key};
      } else if (n.slot != level.slot || n.key != level.key) {
        return std::nullopt;
      }
      next.push_back(n.left);
      next.push_back(n.left + 1);
    }
    if (has_split) {
      // Refuses the table once it already holds MAX_LEVELS levels.
      if (table.levels.size() == SymmetricTree::MAX_LEVELS) return std::nullopt;
      table.levels.push_back(level);
    }
    frontier.swap(next);
  }
  const std::size_t depth = table.levels.size();
  const std::size_t patterns = std::size_t{1} << depth;
  // Needs at least two levels, and at least one leaf per four patterns. At depth 4 there are 16
  // patterns, so a tree with 3 leaves is rejected.
  if (depth < 2 || leaves * 4 < patterns) return std::nullopt;
  table.leaf_positions.resize(patterns);
  table.leaf_values.resize(patterns);
  for (std::size_t i = 0; i < patterns; ++i) {
    std::uint32_t p = root;
    for (std::size_t j = 0; j < depth; ++j) {
      const CNode& n = nodes[p];
      if (n.left == p) break;
      // Bit j of the pattern, taken from the high end, picks the child: 0 is the first child and 1
      // the second. A leaf reached early ends the walk, so every pattern below it maps to that
      // leaf.
      p = n.left + static_cast<std::uint32_t>((i >> (depth - 1 - j)) & 1u);
    }
    VELMARIND_CHECK(nodes[p].left == p, "a symmetric tree's pattern walk ends at a leaf");
    table.leaf_positions[i] = p;
    table.leaf_values[i] = std::bit_cast<float>(nodes[p].aux);
  }
  return table;
}

// Sets whose bitset would hold more bits than this and more than
// BITS_PER_CATEGORY per listed category keep the list search.
constexpr std::uint64_t SMALL_BITSET = 1024;
constexpr std::uint64_t BITS_PER_CATEGORY = 32;

// The bitsets of every categorical split of `f`.
void build_category_bits(CompactForest& f) {
  // Word 0 is a zero word from the start, so each set's first word index is at least 1.
  f.category_bits.assign(f.nodes.size(), CategoryBits{});
  f.category_words.assign(1, 0);
  for (std::size_t p = 0; p < f.nodes.size(); ++p) {
    const CNode& n = f.nodes[p];
    if ((n.aux & compact::AUX_CATEGORICAL) == 0 || n.left == p) continue;
    const std::size_t begin = n.key;
    // Matches the encoding in build, where `aux` is the set's end times 4 plus the two flag bits.
    const std::size_t end = n.aux >> 2;
    // A range outside the categories stays a search, which refuses it when
    // a walk reaches it.
    if (begin > end || end > f.categories.size()) {
      f.category_bits[p].bits = CategoryBits::SEARCH;
      continue;
    }
    std::uint64_t bits = 0;
    // `bits` ends up one more than the largest listed category; e.g. categories {3, 70} give 71.
    for (std::size_t i = begin; i < end; ++i)
      bits = std::max<std::uint64_t>(bits, std::uint64_t{f.categories[i]} + 1);
    // One bit more than the categories: bit `bits` stays clear.
    const std::uint64_t words = bits / 64 + 1;
    // With 2 categories the limit is max(1024, 64) = 1024, so 71 bits take 71 / 64 + 1 = 2 words.
    // Sets too sparse for the limit, or too big for the u32 fields, stay a search.
    if (bits > std::max<std::uint64_t>(SMALL_BITSET, BITS_PER_CATEGORY * (end - begin)) ||
        bits >= CategoryBits::SEARCH || f.category_words.size() + words >= CategoryBits::SEARCH) {
      f.category_bits[p].bits = CategoryBits::SEARCH;
      continue;
    }
    const std::size_t word = f.category_words.size();
    f.category_words.resize(word + words, 0);
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t c = f.categories[i];
      f.category_words[word + c / 64] |= std::uint64_t{1} << (c % 64);
    }
    f.category_bits[p] = CategoryBits{static_cast<std::uint32_t>(word), static_cast<std::uint32_t>(bits)};
  }
}

}  // namespace

CompactForest CompactForest::build(std::span<const RegTree> trees) {
  // The encoding's limits, checked in one place: every narrowing below
  // relies on them.
  if (const std::optional<std::string> failure = encoding_failure(trees)) {
    // Fails with the message from encoding_failure before any node is written.
    invariant_failed(__FILE__, __LINE__, *failure);
  }
  CompactForest f;
  std::size_t total = 0;
  for (const RegTree& t : trees) {
    VELMARIND_CHECK(!t.nodes.empty(), "a tree has at least one node");
    // The node total is summed with an overflow check; then the largest position, total - 1, must
    // fit in u32.
    VELMARIND_CHECK(!__builtin_add_overflow(total, t.nodes.size(), &total), "the forest's node count overflows");
  }
  position(total == 0 ? 0 : total - 1);
  f.nodes.reserve(total);
  f.node_ids.reserve(total);
  f.trees.reserve(trees.size());
  f.symmetric.reserve(trees.size());

  std::vector<std::uint32_t> queue;   // tree node ids in position order
  std::vector<std::uint32_t> depths;  // depth of each queued node
  for (const RegTree& t : trees) {
    const std::size_t count = t.nodes.size();
    const std::uint32_t base = position(f.nodes.size());
    const std::size_t cat_base = f.categories.size();
    f.categories.insert(f.categories.end(), t.categories.begin(), t.categories.end());
    const std::size_t s = t.size_leaf_vector;

    // Breadth-first order; the first child of a split is the one a missing
    // value takes (always the left child of a categorical split).
    queue.assign(1, 0);
    depths.assign(1, 0);
    for (std::size_t qi = 0; qi < queue.size(); ++qi) {
      const Node& n = t.nodes[queue[qi]];
      if (n.left == -1) continue;
      VELMARIND_CHECK(n.left >= 0 && static_cast<std::size_t>(n.left) < count && n.right >= 0 &&
                          static_cast<std::size_t>(n.right) < count,
                      "a child id lies outside the tree");
      // The queue never holds more ids than the tree has nodes, so a child shared by two splits,
      // or a cycle, fails here rather than looping.
      VELMARIND_CHECK(queue.size() + 2 <= count, "a tree's node is reached twice");
      // Missing values follow default_left for numeric splits. Categorical splits always queue the
      // left child first, and their missing direction is kept in the AUX_MISSING_LEFT flag
      // instead.
      const bool left_first = n.default_left || n.is_categorical;
      queue.push_back(static_cast<std::uint32_t>(left_first ? n.left : n.right));
      queue.push_back(static_cast<std::uint32_t>(left_first ? n.right : n.left));
      depths.push_back(depths[qi] + 1);
      depths.push_back(depths[qi] + 1);
    }

    TreeMeta meta;
    meta.root = base;
    std::uint64_t max_feature = 0;
    // Children were queued in the order their splits were dequeued, so each split's pair follows
    // the previous pair. For example, a root and a split first child get children at 1–2 and 3–4.
    std::size_t next_child = 1;  // queue index of the next split's first child
    for (std::size_t qi = 0; qi < queue.size(); ++qi) {
      const std::uint32_t id = queue[qi];
      const Node& n = t.nodes[id];
      f.node_ids.push_back(id);
      meta.depth = std::max(meta.depth, depths[qi]);
      CNode c;
      if (n.left == -1) {
        c.key = compact::LEAF_KEY;
        // A self-loop marks the leaf; walks and symmetric_form test `left == p`.
        c.left = base + static_cast<std::uint32_t>(qi);
        if (s >= 2) {
          const std::size_t start = f.leaf_vectors.size();
          // Leaf vectors are indexed by tree node id, s floats each, and are copied into the
          // forest's shared array.
          VELMARIND_CHECK(id < t.leaf_vectors.size() / s, "a leaf vector lies outside the tree");
          c.aux = static_cast<std::uint32_t>(start);
          const auto from = t.leaf_vectors.begin() + static_cast<std::ptrdiff_t>(id * s);
          f.leaf_vectors.insert(f.leaf_vectors.end(), from, from + static_cast<std::ptrdiff_t>(s));
        } else {
          c.aux = std::bit_cast<std::uint32_t>(n.leaf_value);
        }
        f.nodes.push_back(c);
        continue;
      }
      const std::uint32_t first = base + static_cast<std::uint32_t>(next_child);
      next_child += 2;
      max_feature = std::max<std::uint64_t>(max_feature, n.split_feature);
      // The column is recovered later as slot / 32; the low bits of the slot carry flags such as
      // SLOT_NEGATED.
      const std::uint32_t slot = n.split_feature * 32u;
      c.left = first;
      if (n.is_categorical) {
        meta.has_categorical = true;
        const std::uint64_t end = static_cast<std::uint64_t>(cat_base) + n.cat_end;
        c.slot = slot;
        c.key = static_cast<std::uint32_t>(cat_base + n.cat_begin);
        c.aux = static_cast<std::uint32_t>(end) * 4 + (n.default_left ? compact::AUX_MISSING_LEFT : 0) +
                compact::AUX_CATEGORICAL;
      } else if (n.default_left) {
        c.slot = slot;
        // With missing going left (the first child), the key is taken from the largest f32 below
        // split_cond.
        c.key = key_below(n.split_cond);
      } else {
        // Otherwise the slot is flagged negated and the key is that of -split_cond.
        c.slot = slot + compact::SLOT_NEGATED;
        c.key = key(0.0f - n.split_cond);
      }
      f.nodes.push_back(c);
    }
    meta.max_feature = static_cast<std::uint32_t>(max_feature);
    f.trees.push_back(meta);
    // Runs on the nodes just appended, which start at `base`.
    f.symmetric.push_back(symmetric_form(f.nodes, base));
  }
  for (const TreeMeta& m : f.trees) {
    if (m.has_categorical) {
      // One call covers the whole forest, so it runs only once, however many trees have
      // categorical splits.
      build_category_bits(f);
      break;
    }
  }
  for (std::size_t p = 0; p < f.nodes.size(); ++p) {
    const CNode& n = f.nodes[p];
    if (n.left == p) continue;
    if ((n.aux & compact::AUX_CATEGORICAL) != 0) {
      // Categorical columns are also listed among the plain columns.
      f.category_columns.push_back(n.slot / 32);
      f.plain_columns.push_back(n.slot / 32);
    } else if ((n.slot & compact::SLOT_NEGATED) != 0) {
      f.negated_columns.push_back(n.slot / 32);
    } else {
      f.plain_columns.push_back(n.slot / 32);
    }
  }
  const auto sort_unique = [](std::vector<std::uint32_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  sort_unique(f.category_columns);
  sort_unique(f.plain_columns);
  sort_unique(f.negated_columns);
  std::vector<std::uint32_t> both;
  std::set_intersection(f.category_columns.begin(), f.category_columns.end(), f.negated_columns.begin(),
                        f.negated_columns.end(), std::back_inserter(both));
  // Category lanes are used only when no categorical column is also read through a negated split.
  f.category_lanes = !f.category_columns.empty() && both.empty();
  return f;
}

std::optional<std::string> CompactForest::encoding_failure(std::span<const RegTree> trees) {
  // Running offsets mirror build: `cat_base` is the forest's category count so far, and
  // `vector_base` is the next leaf vector start.
  std::uint64_t cat_base = 0;
  std::uint64_t vector_base = 0;
  for (const RegTree& t : trees) {
    std::uint64_t max_feature = 0;
    std::uint64_t leaves = 0;
    for (const Node& n : t.nodes) {
      if (n.is_leaf()) {
        ++leaves;
        continue;
      }
      max_feature = std::max<std::uint64_t>(max_feature, n.split_feature);
      if (n.is_categorical && cat_base + n.cat_end >= compact::MAX_CATEGORY_END) {
        return "categorical set range does not fit the compact encoding";
      }
    }
    if (t.size_leaf_vector >= 2 && leaves > 0) {
      // The last leaf's vector starts (leaves - 1) vectors after the tree's first.
      const std::uint64_t last = vector_base + (leaves - 1) * t.size_leaf_vector;
      if (last >= compact::MAX_LEAF_VECTOR_START) return "leaf vectors exceed the compact encoding";
      vector_base = last + t.size_leaf_vector;
    }
    // Only the largest split feature is checked; it must stay below MAX_SPLIT_COLUMN, the limit
    // build relies on when it forms feature * 32.
    if (max_feature >= compact::MAX_SPLIT_COLUMN) {
      return "feature index " + std::to_string(max_feature) + " does not fit the compact split encoding";
    }
    cat_base += t.categories.size();
  }
  return std::nullopt;
}

std::uint32_t CompactForest::leaf_position_dense(std::size_t t, std::span<const float> row) const {
  return leaf_position(t, [&](std::uint32_t col) -> std::optional<float> {
    VELMARIND_CHECK(col < row.size(), "a dense row is shorter than a tested column");
    const float v = row[col];
    // A NaN cell reads as missing, so it follows the split's missing direction.
    if (std::isnan(v)) return std::nullopt;
    return v;
  });
}

std::uint32_t CompactForest::leaf_position_row(std::size_t t, const data::DMatrix& matrix, std::size_t row) const {
  // Missing cells are whatever `DMatrix::get` reports as nullopt.
  return leaf_position(t, [&](std::uint32_t col) { return matrix.get(row, col); });
}

}  // namespace velmarind::tree

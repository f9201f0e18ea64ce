/*
 * Encodes a boosted tree model into the compact frame. It first gathers every distinct leaf value
 * and, per split feature, every distinct condition, then builds one dictionary entry per feature
 * with the narrowest element kind and width. Next it picks a heap or preorder layout for each tree
 * by comparing their bit sizes, and writes the header, feature map, dictionaries, leaf table and
 * tree slots into one BitWriter. Encoding turns each node into positions within those same sorted
 * entries and leaf map, so they must be complete before any tree is written. The frame wraps the
 * bit stream behind a magic number, a version byte and a length-prefixed metadata block.
 */
#include "model/compact/encode.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "data/float_order.h"
#include "model/compact/bitstream.h"
#include "model/compact/compact.h"
#include "model/compact/decode.h"
#include "model/native.h"

namespace velmarind::model::compact {

namespace encode {

namespace {

// Held as 64-bit so size_t counts compare against it without narrowing.
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// One split feature's distinct conditions.
struct Collected {
  // Set by the first split seen for the feature; encode throws if a later split disagrees.
  bool categorical = false;
  // Raw bit patterns, so 0.0 and -0.0 count as different thresholds.
  std::set<std::uint32_t> patterns;                     // numeric: threshold bits
  // std::set orders the vectors lexicographically, which is the order write_node's binary search
  // expects.
  std::set<std::vector<std::uint32_t>> category_lists;  // categorical: canonical lists, lexicographic
};

struct MapEntry {
  std::uint32_t feature = 0;
  EntryKind kind = EntryKind::Unsigned;
  // Element bits are 1 << width_code, so codes 0 to 5 give 1 to 32 bits.
  std::uint32_t width_code = 0;
  std::uint32_t category_length_width = 0;
  std::vector<float> thresholds;  // ascending total order
  std::vector<std::vector<std::uint32_t>> lists;
};

// The saturating conversion of `v` to a signed 64-bit integer.
std::int64_t to_i64(float v) noexcept {
  // NaN maps to 0, and values outside [-2^63, 2^63) saturate. The cast runs only inside that
  // range, where it is defined.
  if (std::isnan(v)) return 0;
  if (v >= 0x1p63f) return std::numeric_limits<std::int64_t>::max();
  if (v < -0x1p63f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

bool integral(float v) noexcept {
  return std::bit_cast<std::uint32_t>(static_cast<float>(to_i64(v))) == std::bit_cast<std::uint32_t>(v);
}

MapEntry numeric_entry(std::uint32_t feature, const std::set<std::uint32_t>& patterns) {
  MapEntry e;
  e.feature = feature;
  for (std::uint32_t p : patterns) e.thresholds.push_back(std::bit_cast<float>(p));
  // Sorted by the same total-order key that write_node uses in its lower_bound.
  std::sort(e.thresholds.begin(), e.thresholds.end(),
            [](float a, float b) { return data::total_order_key(a) < data::total_order_key(b); });
  const bool all_integral = std::all_of(e.thresholds.begin(), e.thresholds.end(), integral);
  std::int64_t lo = 0, hi = 0;
  if (all_integral && !e.thresholds.empty()) {
    lo = to_i64(e.thresholds.front());
    hi = to_i64(e.thresholds.back());
  }
  // Tries widths 1, 2, 4, 8, 16 and 32 in turn and stops at the first that fits. {0, 3, 7} first
  // fits at code 2 as Unsigned (0..15). {-3, 5} fails Unsigned at code 2 but fits Signed (-8..7).
  // {0.5} is not integral, so it becomes Float at code 4 because 0.5 is an exact half.
  for (std::uint32_t code = 0; code <= 5; ++code) {
    const std::uint32_t w = 1u << code;
    // w is at most 32, so the shift stays within int64. At w = 32, span is 2^32.
    const std::int64_t span = std::int64_t{1} << w;  // w <= 32
    e.width_code = code;
    if (all_integral && lo >= 0 && hi < span) {
      e.kind = EntryKind::Unsigned;
      return e;
    }
    if (all_integral && lo >= -(span / 2) && hi < span / 2) {
      e.kind = EntryKind::Signed;
      return e;
    }
    if (w == 16 && std::all_of(e.thresholds.begin(), e.thresholds.end(), is_half)) {
      e.kind = EntryKind::Float;
      return e;
    }
  }
  // Reached only when some threshold is neither a small integer nor an exact half, so it is stored
  // as a full binary32.
  e.kind = EntryKind::Float;
  e.width_code = 5;
  return e;
}

MapEntry categorical_entry(std::uint32_t feature, const std::set<std::vector<std::uint32_t>>& lists) {
  MapEntry e;
  e.feature = feature;
  e.kind = EntryKind::Categorical;
  e.lists.assign(lists.begin(), lists.end());
  std::uint32_t largest = 0;
  std::size_t longest = 0;
  for (const auto& l : e.lists) {
    // The lists come from canonical, so they are sorted and back() is their largest category.
    if (!l.empty()) largest = std::max(largest, l.back());
    longest = std::max(longest, l.size());
  }
  // The smallest power-of-two width that holds the largest category. For example, a largest
  // category of 200 gives code 3, which is 8 bits.
  e.width_code = largest < 2 ? 0 : largest < 4 ? 1 : largest < 16 ? 2 : largest < 256 ? 3 : largest < 65536 ? 4 : 5;
  // Never zero, so the length field of each list always occupies at least one bit.
  e.category_length_width = std::max<std::uint32_t>(1, bits(longest));
  return e;
}

// The writing context of node payloads.
class Encoding {
 public:
  // Holds references, so the entries and leaf map must outlive the Encoding. In encode, all three
  // are locals of the same scope.
  Encoding(const std::vector<MapEntry>& entries, const std::unordered_map<std::uint32_t, std::uint32_t>& leaves,
           const decode::Widths& widths)
      : entries_(entries), leaves_(leaves), widths_(widths) {}

  const decode::Widths& widths() const noexcept { return widths_; }

  // The node's payload: a leaf's value position, or a split's feature
  // position, dictionary position and (mode 2) default bit.
  void write_node(BitWriter& out, std::span<const std::uint32_t> categories, const tree::Node& node) {
    if (node.is_leaf()) {
      // The leaf is written as its index in the leaf table, found by exact bit pattern just as
      // encode collected it.
      const auto found = leaves_.find(std::bit_cast<std::uint32_t>(node.leaf_value));
      VELMARIND_CHECK(found != leaves_.end(), "a leaf value is in the leaf table");
      out.write(found->second, widths_.leaf);
      return;
    }
    // entries is ascending by feature id because encode fills it from a std::map, which is what
    // this lower_bound needs.
    const auto entry = std::lower_bound(entries_.begin(), entries_.end(), node.split_feature,
                                        [](const MapEntry& e, std::uint32_t f) { return e.feature < f; });
    VELMARIND_CHECK(entry != entries_.end() && entry->feature == node.split_feature, "a split feature is mapped");
    std::size_t position = 0;
    if (node.is_categorical) {
      // Canonicalised the same way as during collection so the lookup finds the stored list. The
      // span views scratch_ and is only valid until the next call.
      const std::span<const std::uint32_t> set =
          canonical(categories.subspan(node.cat_begin, node.cat_end - node.cat_begin), scratch_);
      const auto at =
          std::lower_bound(entry->lists.begin(), entry->lists.end(), set,
                           [](const std::vector<std::uint32_t>& a, std::span<const std::uint32_t> b) {
                             return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
                           });
      VELMARIND_CHECK(at != entry->lists.end() && std::equal(at->begin(), at->end(), set.begin(), set.end()),
                      "a category set is in its dictionary");
      position = static_cast<std::size_t>(at - entry->lists.begin());
    } else {
      const std::uint32_t key = data::total_order_key(node.split_cond);
      const auto at = std::lower_bound(entry->thresholds.begin(), entry->thresholds.end(), key,
                                       [](float a, std::uint32_t k) { return data::total_order_key(a) < k; });
      VELMARIND_CHECK(at != entry->thresholds.end() && data::total_order_key(*at) == key,
                      "a threshold is in its dictionary");
      position = static_cast<std::size_t>(at - entry->thresholds.begin());
    }
    // Writes the entry's index in the feature map, not the raw feature id.
    out.write(static_cast<std::uint32_t>(entry - entries_.begin()), widths_.feature);
    out.write(static_cast<std::uint32_t>(position), widths_.dictionary);
    // Without a default bit, every split takes the direction the header mode implies. Encode sets
    // mode 0 when no split defaults right and mode 1 when every split does.
    if (widths_.default_bit) out.write_bool(node.default_left);
  }

 private:
  const std::vector<MapEntry>& entries_;
  const std::unordered_map<std::uint32_t, std::uint32_t>& leaves_;
  decode::Widths widths_;
  std::vector<std::uint32_t> scratch_;
};

// The layout of one tree.
struct Layout {
  bool preorder = false;
  // True when every leaf sits at the same depth, so internal heap slots hold only splits and need
  // no leaf flag.
  bool full = false;
  std::uint32_t depth = 0;  // heap: D
  std::uint32_t nodes = 0;  // reachable nodes
};

// Reusable buffers for writing one tree.
struct TreeScratch {
  std::vector<std::int32_t> heap;       // node per heap slot, -1 empty
  std::vector<std::int32_t> order;      // preorder node list
  std::vector<std::uint32_t> position;  // preorder position per node
  std::vector<std::pair<std::int32_t, std::uint32_t>> stack;
};

Layout layout_of(const tree::RegTree& tree, std::size_t t, const decode::Widths& w, TreeScratch& scratch) {
  // An explicit stack: file-controlled depths must not recurse. A node
  // reached twice would make the walk endless, so it is refused.
  std::vector<bool> seen(tree.nodes.size(), false);
  // Depths are those of leaves only. A root that is itself a leaf gives deepest = shallowest = 0.
  std::uint64_t deepest = 0, shallowest = std::numeric_limits<std::uint64_t>::max(), count = 0;
  scratch.stack.assign(1, {0, 0});
  while (!scratch.stack.empty()) {
    const auto [node, depth] = scratch.stack.back();
    scratch.stack.pop_back();
    // Checked before marking, so a cycle or a shared child throws instead of looping.
    // write_preorder relies on this check having run first.
    if (seen[static_cast<std::size_t>(node)]) {
      throw format_error("tree " + std::to_string(t) + ": node " + std::to_string(node) + " is reached twice");
    }
    seen[static_cast<std::size_t>(node)] = true;
    ++count;
    const tree::Node& n = tree.nodes[static_cast<std::size_t>(node)];
    if (n.is_leaf()) {
      deepest = std::max<std::uint64_t>(deepest, depth);
      shallowest = std::min<std::uint64_t>(shallowest, depth);
    } else {
      // Right is pushed first so that left pops first. Depth is one more than the parent's either
      // way.
      scratch.stack.push_back({n.right, depth + 1});
      scratch.stack.push_back({n.left, depth + 1});
    }
  }
  Layout l;
  l.nodes = static_cast<std::uint32_t>(count);
  l.full = shallowest >= deepest;
  const std::uint64_t split = w.split();
  // Each preorder slot is a leaf flag plus the larger of a leaf index and a split with its
  // right-child offset.
  const std::uint64_t preorder_size = count * (1 + std::max<std::uint64_t>(w.leaf, split + bits(count - 1)));
  // Past MAX_HEAP_DEPTH the heap is never tried, which also keeps the 1 << deepest shift below
  // from being reached.
  if (deepest > MAX_HEAP_DEPTH) {
    l.preorder = true;
    return l;
  }
  const std::uint64_t bottom = std::uint64_t{1} << deepest;
  const std::uint64_t internal = l.full ? split : 1 + std::max<std::uint64_t>(split, w.leaf);
  // 2^D bottom slots hold leaves, and 2^D - 1 slots above them hold internal nodes. With S = 5 and
  // L = 3, a root with two leaves is full at D = 1, giving 3*2 + 5*1 = 11 bits. Preorder would
  // need at least 3*(1+5) = 18 bits, so the heap wins.
  const std::uint64_t heap_size = w.leaf * bottom + internal * (bottom - 1);
  l.depth = static_cast<std::uint32_t>(deepest);
  // A tie goes to the heap.
  l.preorder = preorder_size < heap_size;
  return l;
}

void write_heap(BitWriter& out, Encoding& enc, const tree::RegTree& tree, const Layout& l, TreeScratch& scratch) {
  const decode::Widths& w = enc.widths();
  const std::size_t bottom = std::size_t{1} << l.depth;
  const std::size_t internal = bottom - 1;
  scratch.heap.assign(internal + bottom, -1);
  scratch.heap[0] = 0;
  for (std::size_t i = 0; i < internal; ++i) {
    const std::int32_t node = scratch.heap[i];
    // Children of a leaf, or of an empty slot, stay -1 and are written as zero bits.
    if (node < 0 || tree.nodes[static_cast<std::size_t>(node)].is_leaf()) continue;
    scratch.heap[2 * i + 1] = tree.nodes[static_cast<std::size_t>(node)].left;
    scratch.heap[2 * i + 2] = tree.nodes[static_cast<std::size_t>(node)].right;
  }
  const std::uint64_t slot_bits = l.full ? w.split() : 1 + std::max(w.split(), w.leaf);
  for (std::size_t i = 0; i < internal + bottom; ++i) {
    const std::int32_t node = scratch.heap[i];
    // Bottom-row slots are always leaves, since no split can lie at the deepest leaf depth.
    const std::uint64_t width = i < internal ? slot_bits : w.leaf;
    if (node < 0) {
      out.zeros(width);
      continue;
    }
    const tree::Node& n = tree.nodes[static_cast<std::size_t>(node)];
    const std::uint64_t before = out.bit_count();
    // Only non-full heaps can hold a leaf above the bottom row, so only they carry the flag.
    if (i < internal && !l.full) out.write_bool(n.is_leaf());
    enc.write_node(out, tree.categories, n);
    // Pads to a fixed slot width so that the decoder can locate slot i by arithmetic alone.
    out.zeros(width - (out.bit_count() - before));
  }
}

void write_preorder(BitWriter& out, Encoding& enc, const tree::RegTree& tree, const Layout& l,
                    TreeScratch& scratch) {
  const decode::Widths& w = enc.widths();
  scratch.order.clear();
  scratch.position.assign(tree.nodes.size(), 0);
  scratch.stack.assign(1, {0, 0});
  while (!scratch.stack.empty()) {
    const std::int32_t node = scratch.stack.back().first;
    scratch.stack.pop_back();
    // The position is recorded as the node is emitted, and it is later used to compute right-child
    // offsets.
    scratch.position[static_cast<std::size_t>(node)] = static_cast<std::uint32_t>(scratch.order.size());
    scratch.order.push_back(node);
    const tree::Node& n = tree.nodes[static_cast<std::size_t>(node)];
    if (!n.is_leaf()) {
      // Pushing right first makes the left child always follow its parent directly at i + 1, so
      // only the right child's offset has to be stored.
      scratch.stack.push_back({n.right, 0});
      scratch.stack.push_back({n.left, 0});
    }
  }
  const std::uint32_t offset_bits = bits(l.nodes - 1);
  const std::uint64_t slot_bits = 1 + std::max<std::uint64_t>(w.leaf, w.split() + offset_bits);
  for (std::size_t i = 0; i < scratch.order.size(); ++i) {
    const tree::Node& n = tree.nodes[static_cast<std::size_t>(scratch.order[i])];
    const std::uint64_t before = out.bit_count();
    out.write_bool(n.is_leaf());
    enc.write_node(out, tree.categories, n);
    if (!n.is_leaf())
      out.write(scratch.position[static_cast<std::size_t>(n.right)] - static_cast<std::uint32_t>(i), offset_bits);
    out.zeros(slot_bits - (out.bit_count() - before));
  }
}

// Writes the entries and their values in the same order whose indices write_node emits.
void write_dictionaries(BitWriter& out, const std::vector<MapEntry>& entries) {
  for (const MapEntry& e : entries) {
    const std::uint32_t w = 1u << e.width_code;
    // A 32-bit width is special-cased because 1u << 32 would be undefined.
    const std::uint32_t mask = w == 32 ? 0xFFFF'FFFFu : (1u << w) - 1;
    if (e.kind == EntryKind::Categorical) {
      for (const auto& l : e.lists) {
        out.write(static_cast<std::uint32_t>(l.size()), e.category_length_width);
        for (std::uint32_t c : l) out.write(c, w);
      }
      continue;
    }
    for (float v : e.thresholds) {
      if (e.kind == EntryKind::Float) {
        // Width 16 is only chosen for Float when every value is an exact half, so half_bits loses
        // nothing.
        out.write(w == 16 ? half_bits(v) : std::bit_cast<std::uint32_t>(v), w);
      } else {
        // Signed values are stored as their low w two's-complement bits. For example, -3 at width
        // 4 is written as 13.
        out.write(static_cast<std::uint32_t>(static_cast<std::uint64_t>(to_i64(v))) & mask, w);
      }
    }
  }
}

Bytes metadata_of(const BoostedModel& model) {
  sections::Writer w;
  w.entry_text("objective", true, model.objective().name());
  w.entry_u64("num_class", true, model.num_class);
  w.entry_u64("n_targets", true, model.n_targets);
  w.entry_u64("num_parallel_tree", true, model.num_parallel_tree);
  const StoredObjectiveParams params = StoredObjectiveParams::of(model.objective(), model.max_delta_step());
  // Objective parameters are stored only when they differ from the defaults for that objective's
  // name.
  if (!(params == StoredObjectiveParams::defaults_for(model.objective().name()))) {
    native::write_objective_params(w, params);
  }
  if (model.shrinkage) {
    w.array("shrinkage.factors", model.shrinkage->factors);
    w.array("shrinkage.base_score", model.shrinkage->base_score);
  }
  Bytes body;
  std::move(w).finish(body);
  return body;
}

}  // namespace

// True when v is exactly representable in IEEE binary16. Zero qualifies, as does a magnitude of at
// most 65504 (NaN and infinity fail that test). A normal half needs the float's 13 low mantissa
// bits clear, and a subnormal must be a whole multiple of 2^-24. For example, 1.5 (0x3FC00000)
// qualifies.
bool is_half(float v) noexcept {
  if (v == 0.0f) return true;
  const float a = std::fabs(v);
  if (!(a <= 65504.0f)) return false;
  if (a >= 0x1p-14f) return (std::bit_cast<std::uint32_t>(a) & 0x1FFFu) == 0;
  const float k = a * 0x1p24f;  // exact: a power-of-two scaling of a tiny value
  return k == std::floor(k);
}

// Expects is_half(v). The sign moves from bit 31 to bit 15, and the exponent is rebiased from 127
// to 15, hence 112. 1.0 gives exponent 127 - 112 = 15 with a zero mantissa, which is 0x3C00.
// Subnormals become the integer a * 2^24.
std::uint16_t half_bits(float v) noexcept {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
  const auto sign = static_cast<std::uint16_t>((b >> 16) & 0x8000u);
  const float a = std::fabs(v);
  if (a == 0.0f) return sign;
  if (a < 0x1p-14f) return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(a * 0x1p24f));
  const std::uint32_t exponent = ((b >> 23) & 0xFFu) - 112;
  return static_cast<std::uint16_t>(sign | (exponent << 10) | ((b >> 13) & 0x3FFu));
}

// Returns the categories sorted and without duplicates, viewed inside scratch; {5, 2, 5} becomes
// {2, 5}. Insertion sort and std::sort give the same result, and the view lasts only until scratch
// is reused.
std::span<const std::uint32_t> canonical(std::span<const std::uint32_t> categories,
                                         std::vector<std::uint32_t>& scratch) {
  scratch.assign(categories.begin(), categories.end());
  if (scratch.size() <= 20) {
    for (std::size_t i = 1; i < scratch.size(); ++i) {
      const std::uint32_t v = scratch[i];
      std::size_t j = i;
      for (; j > 0 && scratch[j - 1] > v; --j) scratch[j] = scratch[j - 1];
      scratch[j] = v;
    }
  } else {
    std::sort(scratch.begin(), scratch.end());
  }
  scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
  return scratch;
}

Bytes encode(const BoostedModel& model) {
  // Linear models, linear-leaf trees and vector leaves are refused before anything is collected.
  if (model.linear) throw format_error("gblinear models have no trees to store; use the native format");
  const std::vector<tree::RegTree>& all = model.trees();
  for (const tree::RegTree& t : all) {
    if (t.linear)
      throw format_error("linear-leaf trees (`linear_tree`) have no compact encoding; use the native format");
  }
  if (!all.empty() && all[0].size_leaf_vector >= 2) {
    throw format_error("vector-leaf trees (`multi_output_tree`) have no compact encoding; use the native format");
  }
  std::size_t n_trees = all.size();
  // Keeps (best_iteration + 1) rounds of n_outputs * num_parallel_tree trees. For example,
  // best_iteration 9 with 3 outputs keeps 30 trees. If the product overflows, all trees are kept.
  if (model.best_iteration) {
    std::size_t kept = 0, rounds = 0;
    const std::size_t per = model.n_outputs * model.num_parallel_tree;
    if (!__builtin_add_overflow(*model.best_iteration, std::size_t{1}, &rounds) &&
        !__builtin_mul_overflow(per, rounds, &kept)) {
      n_trees = std::min(n_trees, kept);
    }
  }
  const std::span<const tree::RegTree> trees(all.data(), n_trees);

  // Collect the leaf values and the distinct conditions of every feature.
  std::vector<float> leaf_table;
  // Keyed by bit pattern. Positions follow first occurrence across the kept trees.
  std::unordered_map<std::uint32_t, std::uint32_t> leaf_position;
  // A std::map, so entries come out in ascending feature id order.
  std::map<std::uint32_t, Collected> collected;
  std::vector<std::uint32_t> scratch;
  bool default_left = false, default_right = false;
  for (const tree::RegTree& t : trees) {
    for (const tree::Node& n : t.nodes) {
      if (n.is_leaf()) {
        const auto [at, added] = leaf_position.try_emplace(std::bit_cast<std::uint32_t>(n.leaf_value),
                                                           static_cast<std::uint32_t>(leaf_table.size()));
        if (added) leaf_table.push_back(n.leaf_value);
        continue;
      }
      auto [at, added] = collected.try_emplace(n.split_feature);
      Collected& c = at->second;
      if (added) c.categorical = n.is_categorical;
      if (c.categorical != n.is_categorical) {
        throw format_error("feature " + std::to_string(n.split_feature) +
                           " has both numeric and categorical splits");
      }
      if (n.is_categorical) {
        const auto set = canonical(
            std::span<const std::uint32_t>(t.categories).subspan(n.cat_begin, n.cat_end - n.cat_begin), scratch);
        c.category_lists.emplace(set.begin(), set.end());
      } else {
        c.patterns.insert(std::bit_cast<std::uint32_t>(n.split_cond));
      }
      (n.default_left ? default_left : default_right) = true;
    }
  }
  // 2 when both default directions occur, 1 when only right occurs, and 0 otherwise, including a
  // model with no splits.
  const std::uint32_t mode = default_left && default_right ? 2 : default_right ? 1 : 0;

  std::vector<MapEntry> entries;
  std::uint64_t largest_dictionary = 0;
  for (const auto& [feature, c] : collected) {
    entries.push_back(c.categorical ? categorical_entry(feature, c.category_lists)
                                    : numeric_entry(feature, c.patterns));
    largest_dictionary =
        std::max<std::uint64_t>(largest_dictionary, c.categorical ? c.category_lists.size() : c.patterns.size());
  }
  // Checked before the 32-bit narrowing casts below.
  if (leaf_table.size() > U32_MAX || n_trees > U32_MAX || largest_dictionary > U32_MAX ||
      model.n_features > U32_MAX) {
    throw format_error("model too large for 32-bit counts");
  }

  decode::Header h;
  h.used_features = static_cast<std::uint32_t>(entries.size());
  h.max_dictionary = static_cast<std::uint32_t>(largest_dictionary);
  h.leaf_count = static_cast<std::uint32_t>(leaf_table.size());
  h.mode = mode;
  // Using decode::Widths::of keeps these slot widths on the same rule as the decode side.
  const decode::Widths w = decode::Widths::of(h);

  TreeScratch tree_scratch;
  std::vector<Layout> layouts;
  layouts.reserve(n_trees);
  // Each is sized for the largest value among trees of its layout, and stays 0 when no tree uses
  // that layout.
  std::uint32_t depth_width = 0, count_width = 0;
  for (std::size_t t = 0; t < n_trees; ++t) {
    layouts.push_back(layout_of(trees[t], t, w, tree_scratch));
    const Layout& l = layouts.back();
    if (l.preorder) {
      count_width = std::max(count_width, bits(l.nodes - 1));
    } else {
      depth_width = std::max(depth_width, bits(l.depth));
    }
  }

  BitWriter out;
  out.write(static_cast<std::uint32_t>(model.n_features), 32);
  out.write(static_cast<std::uint32_t>(model.n_outputs), 32);
  for (float v : model.base_score) out.write_f32(v);
  out.write(static_cast<std::uint32_t>(n_trees), 32);
  bool weighted = false;
  for (std::size_t t = 0; t < n_trees; ++t) {
    // Per-tree weights are written only if some weight is not bit-exactly 1.0.
    weighted = weighted || std::bit_cast<std::uint32_t>(model.tree_weight(t)) != std::bit_cast<std::uint32_t>(1.0f);
  }
  out.write_bool(weighted);
  if (weighted) {
    for (std::size_t t = 0; t < n_trees; ++t) out.write_f32(model.tree_weight(t));
  }
  out.write(mode, 2);
  out.write(h.used_features, 32);
  out.write(h.max_dictionary, 32);
  out.write(h.leaf_count, 32);
  out.write(depth_width, 6);
  out.write(count_width, 6);
  // Feature ids take the width of n_features - 1.
  const std::uint32_t feature_bits = bits(model.n_features - 1);
  for (const MapEntry& e : entries) {
    out.write(e.feature, feature_bits);
    out.write(static_cast<std::uint32_t>(e.kind), 2);
    out.write(e.width_code, 3);
    const std::size_t size = e.kind == EntryKind::Categorical ? e.lists.size() : e.thresholds.size();
    // Stored minus one; every entry came from at least one split, so its size is at least 1.
    out.write(static_cast<std::uint32_t>(size - 1), w.dictionary);
    if (e.kind == EntryKind::Categorical) out.write(e.category_length_width, 6);
  }
  write_dictionaries(out, entries);
  for (float v : leaf_table) out.write_f32(v);

  Encoding enc(entries, leaf_position, w);
  // Each tree is a layout flag, then either its node count minus one or its depth and fullness
  // flag, then its slots.
  for (std::size_t t = 0; t < n_trees; ++t) {
    const Layout& l = layouts[t];
    if (l.preorder) {
      out.write_bool(true);
      out.write(l.nodes - 1, count_width);
      write_preorder(out, enc, trees[t], l, tree_scratch);
    } else {
      out.write_bool(false);
      out.write(l.depth, depth_width);
      out.write_bool(l.full);
      write_heap(out, enc, trees[t], l, tree_scratch);
    }
  }

  const Bytes metadata = metadata_of(model);
  if (metadata.size() > U32_MAX) throw format_error("model too large for 32-bit counts");
  Bytes frame;
  // The frame is magic, version byte, metadata length, metadata, then the bit stream.
  frame.reserve(FRAME_HEADER_BYTES + metadata.size() + out.bytes().size());
  le::put<std::uint32_t>(frame, MAGIC);
  frame.push_back(VERSION);
  le::put<std::uint32_t>(frame, static_cast<std::uint32_t>(metadata.size()));
  frame.insert(frame.end(), metadata.begin(), metadata.end());
  frame.insert(frame.end(), out.bytes().begin(), out.bytes().end());
  return frame;
}

}  // namespace encode

}  // namespace velmarind::model::compact

namespace velmarind::model {

compact::CompactModel BoostedModel::to_compact() const {
  // Encodes and then decodes, so a format error from either side surfaces here.
  return compact::CompactModel::decode(compact::encode::encode(*this));
}

compact::ModelSizeReport BoostedModel::size_report() const {
  const compact::CompactModel c = to_compact();
  compact::ModelSizeReport r;
  r.trees = c.trees().size();
  for (std::size_t t = 0; t < r.trees; ++t) {
    // Counts every stored node of the first r.trees native trees. That count follows the compact
    // model, which may hold fewer trees after best_iteration truncation.
    for (const tree::Node& n : trees()[t].nodes) (n.is_leaf() ? r.leaves : r.splits) += 1;
  }
  // The native size is measured by actually sealing the native sections.
  r.native_bytes = NATIVE_CONTAINER.seal(native::sections(*this)).size();
  r.compact_bytes = c.bytes().size();
  r.used_features = c.features().size();
  r.thresholds = c.num_thresholds();
  r.leaf_values = c.leaf_values().size();
  return r;
}

}  // namespace velmarind::model

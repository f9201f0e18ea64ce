/*
 * Converts one LightGBM tree block into a RegTree. Internal nodes take ids 0 to internal−1, and
 * leaf k takes id internal+k, which `node_id` computes from LightGBM's signed child references.
 * Split arrays are checked against the leaf count read from `leaf_value`. Each internal node
 * becomes either a categorical split through CategorySets, whose sets may each be used once, or a
 * numeric split through `numeric_split`. Linear leaves are assembled into per-node offset and
 * intercept tables, and failures inside a node are prefixed with the node index by `in_node`.
 */
#include "model/lightgbm/tree.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "text/number.h"

namespace velmarind::model::lightgbm {

namespace {

using tree::Node;
using tree::RegTree;

constexpr std::uint64_t MAX_NODE = std::uint64_t{1} << 31;  // node ids are i32
// 2^26 words of 32 bits each hold 2^31 categories, the bound named in the message below.
constexpr std::uint64_t MAX_SET_WORDS = std::uint64_t{1} << 26;
// Keeps the shared category list small enough that `cat_begin` and `cat_end` fit in uint32.
constexpr std::uint64_t MAX_CATEGORIES = (std::uint64_t{1} << 32) - 1;
// LightGBM's zero band: |value| <= 1e-35 counts as zero.
const float ZERO_BAND = std::bit_cast<float>(std::uint32_t{0x0554AD2E});
const float ZERO_BAND_ABOVE = std::bit_cast<float>(std::uint32_t{0x0554AD2F});
const float LOWEST_F32 = std::bit_cast<float>(std::uint32_t{0xFF7FFFFF});

// `v` rounded to the nearest f32; beyond the f32 range an infinity of its
// sign (the conversion itself is undefined there).
float to_f32(double v) noexcept {
  // FLT_MAX plus half an ulp: from here on the nearest f32 is infinite.
  constexpr double ROUNDS_TO_INFINITY = 3.4028235677973366e38;
  // NaN is returned before the range test, which it would fail silently.
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (std::abs(v) >= ROUNDS_TO_INFINITY) {
    return std::signbit(v) ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(v);
}

// The smallest f32 strictly greater than `threshold` (+infinity stays).
float f32_above(double threshold) {
  // Example: for threshold 1.0, the f32 1.0 is not above it, so `nextafter` gives the next f32 up.
  // For threshold 0.1, the nearest f32 is already slightly above 0.1 and is kept. Any f32 at or
  // below the threshold then stays below the result.
  float f = to_f32(threshold);
  if (!(static_cast<double>(f) > threshold) && f != std::numeric_limits<float>::infinity()) {
    f = std::nextafter(f, std::numeric_limits<float>::infinity());
  }
  return f;
}

template <class F>
auto in_node(std::size_t j, F&& body) {
  try {
    return body();
  } catch (Failure& f) {
    f.message = "node " + std::to_string(j) + ": " + f.message;
    throw;
  }
}

// Only checks the form and count of `leaf_weight`; its values are discarded.
void check_leaf_weight(const TreeFields& fields, std::size_t leaves) {
  // LightGBM writes an empty `leaf_weight=` for every one-leaf tree; it
  // counts as absent there.
  if (leaves == 1) {
    const auto it = fields.find("leaf_weight");
    if (it != fields.end() && trim_ascii(it->second).empty()) return;
  }
  (void)array<double>(fields, "leaf_weight", leaves);
}

}  // namespace

// Non-negative references name internal nodes; a negative v names leaf ~v. For example, with 3
// internal nodes and 4 leaves, −1 gives id 3 and −4 gives id 6, while −5 and 3 fail.
std::int32_t node_id(std::int64_t v, std::size_t internal, std::size_t leaves) {
  if (v >= 0) {
    const auto u = static_cast<std::uint64_t>(v);
    if (u < internal && u < MAX_NODE) return static_cast<std::int32_t>(u);
  } else {
    const std::uint64_t k = ~static_cast<std::uint64_t>(v);  // -v - 1 without overflow
    if (k < leaves && internal + k < MAX_NODE) return static_cast<std::int32_t>(internal + k);
  }
  fail("child reference " + std::to_string(v) + " is out of range");
}

// `missing_type` comes from bits 2–3 of `decision_type`. With 2, missing values follow the stored
// default side. With 0, they follow zero's side, which is left exactly when 0 is below
// `split_cond`.
NumericSplit numeric_split(int missing_type, bool default_left, double threshold) {
  if (std::isnan(threshold)) fail("threshold is NaN");
  NumericSplit out;
  out.split_cond = f32_above(threshold);
  switch (missing_type) {
    case 2: out.default_left = default_left; break;
    case 0: out.default_left = out.split_cond > 0.0f; break;
    // With zero as missing, values in the zero band must go the default way. `split_cond` is moved
    // so that the band falls on that side, and the split is refused when the band sits wholly on
    // the other side of the threshold.
    case 1: {
      const auto refuse = [&](const char* side) {
        fail("zero_as_missing split at " + text::format_f64(threshold) + " sends zeros " + side +
             " while values on both sides of zero go the other way, which a threshold cannot express");
      };
      if (default_left) {
        if (out.split_cond < -ZERO_BAND) refuse("left");
        // Raising `split_cond` to ZERO_BAND_ABOVE puts the whole band below it, so zeros go left
        // with the missing values.
        out.split_cond = std::max(out.split_cond, ZERO_BAND_ABOVE);
        out.default_left = true;
      } else {
        if (out.split_cond > ZERO_BAND_ABOVE) refuse("right");
        // Lowering `split_cond` to −ZERO_BAND puts the whole band at or above it, so zeros go
        // right.
        out.split_cond = std::min(out.split_cond, -ZERO_BAND);
        out.default_left = false;
      }
      break;
    }
    default: fail("unknown missing type " + std::to_string(missing_type));
  }
  if (!std::isfinite(out.split_cond)) {
    // A threshold at or above the largest f32 sends every finite value
    // left: split below the lowest finite f32 with the children swapped.
    out.split_cond = LOWEST_F32;
    out.default_left = !out.default_left;
    out.swap = true;
  }
  return out;
}

// A `num_cat` of 0 gives empty sets. Otherwise `cat_boundaries` needs `num_cat`+1 ascending
// entries starting at 0, and `cat_threshold` holds exactly as many words as the last boundary.
CategorySets CategorySets::read(const TreeFields& fields) {
  const std::optional<std::uint64_t> num_cat = scalar<std::uint64_t>(fields, "num_cat");
  if (!num_cat) fail("missing `num_cat`");
  CategorySets sets;
  if (*num_cat == 0) return sets;
  // Guards the `+ 1` in the expected boundary count.
  if (*num_cat == std::numeric_limits<std::uint64_t>::max()) fail("`num_cat` overflows");
  sets.boundaries_ = required_array<std::uint64_t>(fields, "cat_boundaries", *num_cat + 1);
  if (sets.boundaries_.front() != 0) fail("`cat_boundaries` does not ascend from 0");
  for (std::size_t k = 1; k < sets.boundaries_.size(); ++k) {
    if (sets.boundaries_[k] < sets.boundaries_[k - 1]) fail("`cat_boundaries` does not ascend from 0");
  }
  sets.words_ = required_array<std::uint32_t>(fields, "cat_threshold", sets.boundaries_.back());
  for (std::size_t k = 1; k < sets.boundaries_.size(); ++k) {
    if (sets.boundaries_[k] - sets.boundaries_[k - 1] > MAX_SET_WORDS) {
      fail("a categorical split has categories of 2^31 or more");
    }
  }
  // One used flag per set, so `expand_into` can refuse a set shared by two splits.
  sets.used_.assign(sets.boundaries_.size() - 1, false);
  return sets;
}

void CategorySets::expand_into(Node& node, std::vector<std::uint32_t>& categories, double threshold) {
  const std::size_t n_sets = used_.size();
  // The threshold must be an integer index in [0, sets); a negated comparison also rejects NaN.
  if (!(threshold >= 0.0) || std::trunc(threshold) != threshold || !(threshold < static_cast<double>(n_sets))) {
    fail("categorical threshold " + text::format_f64(threshold) + " names no category set");
  }
  const auto set = static_cast<std::size_t>(threshold);
  if (used_[set]) fail("category set " + std::to_string(set) + " is used by two splits");
  used_[set] = true;
  const std::size_t begin = categories.size();
  // Each set bit in a word becomes a category: 32 × the word's offset within the set + the bit.
  // For example, words [0b101, 0b1] give categories 0, 2 and 32.
  for (std::uint64_t w = boundaries_[set]; w < boundaries_[set + 1]; ++w) {
    std::uint32_t word = words_[w];
    while (word != 0) {
      const int b = std::countr_zero(word);
      word &= word - 1;
      if (categories.size() >= MAX_CATEGORIES) fail("too many categories");
      categories.push_back(static_cast<std::uint32_t>(32 * (w - boundaries_[set]) + static_cast<std::uint64_t>(b)));
    }
  }
  if (categories.size() == begin) fail("category set " + std::to_string(set) + " is empty");
  node.is_categorical = true;
  node.default_left = false;  // missing categories go right, as in LightGBM
  // Categories go into the tree-wide list, and the node keeps its half-open range in that list.
  node.cat_begin = static_cast<std::uint32_t>(begin);
  node.cat_end = static_cast<std::uint32_t>(categories.size());
}

// `leaf_const` and `num_features` default to zeros when absent. `leaf_features` and `leaf_coeff`
// are required only when the total feature count is positive, and then need exactly that many
// entries.
tree::LinearLeaves linear_leaves(const TreeFields& fields, std::size_t internal, std::size_t leaves,
                                 std::size_t n_features) {
  std::vector<double> constants =
      array<double>(fields, "leaf_const", leaves).value_or(std::vector<double>(leaves, 0.0));
  const std::vector<std::uint64_t> sizes =
      array<std::uint64_t>(fields, "num_features", leaves).value_or(std::vector<std::uint64_t>(leaves, 0));
  std::uint64_t total = 0;
  for (std::uint64_t s : sizes) {
    // Capping the running sum at uint32 keeps the later `at` accumulation from wrapping.
    if (__builtin_add_overflow(total, s, &total) || total > std::numeric_limits<std::uint32_t>::max()) {
      fail("`num_features` overflows");
    }
  }
  std::vector<std::int64_t> features;
  std::vector<double> coeffs;
  if (total > 0) {
    features = required_array<std::int64_t>(fields, "leaf_features", total);
    coeffs = required_array<double>(fields, "leaf_coeff", total);
  }
  for (double c : constants) {
    if (!std::isfinite(c)) fail("a linear leaf coefficient is not finite");
  }
  for (double c : coeffs) {
    if (!std::isfinite(c)) fail("a linear leaf coefficient is not finite");
  }
  tree::LinearLeaves out;
  out.features.reserve(features.size());
  for (std::int64_t f : features) {
    if (f < 0 || static_cast<std::uint64_t>(f) >= n_features) {
      fail("linear leaf feature " + std::to_string(f) + " is out of range");
    }
    out.features.push_back(static_cast<std::uint32_t>(f));
  }
  out.coeffs = std::move(coeffs);
  // Offsets and intercepts are indexed by node id: internal+1 leading zeros, then one cumulative
  // end per leaf, so leaf node n owns offsets[n] to offsets[n+1]. For example, with 1 internal
  // node and sizes "1 2", offsets are [0,0,1,3] and intercepts are [0,c0,c1].
  out.offsets.assign(internal + 1, 0);
  out.intercepts.assign(internal, 0.0);
  std::uint32_t at = 0;
  for (std::size_t k = 0; k < leaves; ++k) {
    at += static_cast<std::uint32_t>(sizes[k]);
    out.offsets.push_back(at);
    out.intercepts.push_back(constants[k]);
  }
  return out;
}

RegTree convert_tree(const TreeFields& fields, std::size_t n_features) {
  const std::optional<std::uint64_t> num_leaves = scalar<std::uint64_t>(fields, "num_leaves");
  if (!num_leaves) fail("missing `num_leaves`");
  // Leaf counts are read first so every later array is compared against a count the text actually
  // holds.
  if (*num_leaves == 0) fail("`num_leaves` is 0");
  // Every count below is bounded by the text: `leaf_value` must hold
  // `num_leaves` entries before anything is sized from it.
  std::optional<std::vector<double>> leaf_values = array<double>(fields, "leaf_value", *num_leaves);
  if (!leaf_values) fail("missing `leaf_value`");
  const std::size_t leaves = leaf_values->size();
  // `leaves` is at least 1 here, so `internal` cannot wrap.
  const std::size_t internal = leaves - 1;
  const std::vector<float> leaf_count = counts(fields, "leaf_count", leaves);
  check_leaf_weight(fields, leaves);

  std::vector<std::int64_t> split_feature, left_child, right_child, decision_type;
  std::vector<double> threshold;
  // A one-leaf tree has no split arrays. With two or more leaves they are required, except
  // `decision_type`, whose zeros mean numeric splits, default right and missing type 0.
  if (leaves >= 2) {
    split_feature = required_array<std::int64_t>(fields, "split_feature", internal);
    threshold = required_array<double>(fields, "threshold", internal);
    decision_type =
        array<std::int64_t>(fields, "decision_type", internal).value_or(std::vector<std::int64_t>(internal, 0));
    left_child = required_array<std::int64_t>(fields, "left_child", internal);
    right_child = required_array<std::int64_t>(fields, "right_child", internal);
  }
  const std::vector<float> split_gain =
      array<float>(fields, "split_gain", internal).value_or(std::vector<float>(internal, 0.0f));
  const std::vector<float> internal_count = counts(fields, "internal_count", internal);
  (void)array<double>(fields, "internal_value", internal);
  (void)array<double>(fields, "internal_weight", internal);
  (void)scalar<double>(fields, "shrinkage");
  CategorySets sets = CategorySets::read(fields);
  // `is_linear` must be 0 or 1; when absent it counts as 0.
  const std::uint8_t is_linear = scalar<std::uint8_t>(fields, "is_linear").value_or(0);
  if (is_linear > 1) fail("`is_linear` is " + std::to_string(is_linear));
  std::optional<tree::LinearLeaves> linear;
  if (is_linear == 1) linear = linear_leaves(fields, internal, leaves, n_features);

  RegTree out;
  out.nodes.assign(internal + leaves, Node{});
  for (std::size_t j = 0; j < internal; ++j) {
    in_node(j, [&] {
      Node& node = out.nodes[j];
      const std::int64_t feature = split_feature[j];
      if (feature < 0 || static_cast<std::uint64_t>(feature) >= n_features) {
        fail("split feature " + std::to_string(feature) + " is out of range");
      }
      const std::int64_t kind = decision_type[j];
      // Bit 0 marks a categorical split, bit 1 the default-left flag, and bits 2–3 the missing
      // type; for example, 10 means numeric, default left, missing type 2.
      if (kind < 0 || kind > 15) fail("unknown decision_type " + std::to_string(kind));
      node.split_feature = static_cast<std::uint32_t>(feature);
      node.left = node_id(left_child[j], internal, leaves);
      node.right = node_id(right_child[j], internal, leaves);
      node.split_gain = split_gain[j];
      node.sum_hess = internal_count[j];
      node.leaf_value = 0.0f;
      if ((kind & 1) != 0) {
        sets.expand_into(node, out.categories, threshold[j]);
        // Categorical nodes take their default side from `expand_into` and skip the numeric
        // threshold.
        return;
      }
      const int missing_type = static_cast<int>((kind >> 2) & 3);
      if (missing_type == 3) fail("unknown missing type 3");
      const NumericSplit split = numeric_split(missing_type, (kind & 2) != 0, threshold[j]);
      node.split_cond = split.split_cond;
      node.default_left = split.default_left;
      // Set when the threshold rounded past the f32 range; the swap keeps every finite value going
      // to LightGBM's left child.
      if (split.swap) std::swap(node.left, node.right);
    });
  }
  for (std::size_t k = 0; k < leaves; ++k) {
    Node& node = out.nodes[internal + k];
    const double value = (*leaf_values)[k];
    const float f = to_f32(value);
    // Leaf values beyond the f32 range round to infinity in `to_f32` and are refused here. Leaves
    // are not wrapped by `in_node`, so their messages name the leaf instead.
    if (!std::isfinite(f)) {
      fail("leaf " + std::to_string(k) + " value " + text::format_f64(value) + " is not a finite f32");
    }
    node.leaf_value = f;
    node.sum_hess = leaf_count[k];
  }
  out.linear = std::move(linear);
  return out;
}

}  // namespace velmarind::model::lightgbm

// The rule of a numeric split and a node's best split candidate, with the
// comparison rule that every split search applies.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include "tree/grad_stats.h"

namespace velmarind::tree::builder {

// The tree threshold of a missing-only split: the lowest finite f32, so
// that every present value goes right.
inline constexpr float MISSING_ONLY_THRESHOLD = -std::numeric_limits<float>::max();

struct SplitThreshold {
  enum class Kind : std::uint8_t {
    Value,        // a threshold in value space
    Bin,          // a global bin: rows at or below it go left
    MissingOnly,  // every present value goes right, missing values left
  };
  Kind kind = Kind::MissingOnly;
  float value = 0.0f;   // Kind::Value
  std::size_t bin = 0;  // Kind::Bin

  static SplitThreshold of_value(float v) noexcept { return {Kind::Value, v, 0}; }
  static SplitThreshold of_bin(std::size_t b) noexcept { return {Kind::Bin, 0.0f, b}; }
  static SplitThreshold missing_only() noexcept { return {}; }

  friend bool operator==(const SplitThreshold&, const SplitThreshold&) = default;
};

// Whether a side holding `side_rows` of a node's `node_rows` rows leaves
// rows for the other side too.
inline bool divides(std::size_t side_rows, std::size_t node_rows) noexcept {
  return side_rows > 0 && side_rows < node_rows;
}

// The training rows of one node in each bin (or category entry) of one
// feature: searches given them take only candidates that send rows to both
// sides (see row_presence.h).
struct BinRows {
  std::span<const std::uint32_t> bins;
  std::size_t node_rows = 0;

  bool divides(std::size_t side_rows) const noexcept { return builder::divides(side_rows, node_rows); }
};

// Whether a search may take a candidate whose side holds `side_rows`: one
// that divides the node's rows, or any when `rows` (the node's rows per
// bin) are not counted.
inline bool admits(const BinRows* rows, std::size_t side_rows) noexcept {
  return rows == nullptr || rows->divides(side_rows);
}

// The best candidate of one node. A default value is the no-split value:
// missing-only rule, loss change 0, zero sums and weights, feature 0,
// missing values left.
struct BestSplit {
  // A numeric rule, or the categories whose rows go left.
  std::variant<SplitThreshold, std::vector<std::uint32_t>> rule;
  double loss_chg = 0.0;
  GradStats left;
  GradStats right;
  double left_weight = 0.0;
  double right_weight = 0.0;
  std::uint32_t feature = 0;
  bool default_left = true;
  // Set when the scorer saw the right child as its first side (categorical
  // sweeps); split application then mirrors the bound propagation.
  bool right_first = false;

  const SplitThreshold* threshold() const noexcept { return std::get_if<SplitThreshold>(&rule); }
  const std::vector<std::uint32_t>* categories() const noexcept {
    return std::get_if<std::vector<std::uint32_t>>(&rule);
  }

  // The comparison rule: a candidate of a lower feature wins unless its loss
  // change is smaller than the best's (rounded to f32); any other must be
  // strictly greater.
  bool accepts(float loss, std::uint32_t candidate_feature) const noexcept {
    const float best = static_cast<float>(loss_chg);
    return candidate_feature < feature ? !(loss < best) : loss > best;
  }

  // Offers a scored numeric candidate: dropped when its loss change is
  // infinite, else taken whole when `accepts` holds. Returns whether taken.
  bool offer_numeric(SplitThreshold t, float loss, float left_w, float right_w, const GradStats& l,
                     const GradStats& r, std::uint32_t candidate_feature, bool missing_left) {
    if (std::isinf(loss) || !accepts(loss, candidate_feature)) return false;
    rule = t;
    loss_chg = static_cast<double>(loss);
    left = l;
    right = r;
    left_weight = static_cast<double>(left_w);
    right_weight = static_cast<double>(right_w);
    feature = candidate_feature;
    default_left = missing_left;
    right_first = false;
    return true;
  }
};

}  // namespace velmarind::tree::builder

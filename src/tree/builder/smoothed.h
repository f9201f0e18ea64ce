// The count-smoothed scorer and the per-feature candidate search of the
// histogram builder's path-smoothing and randomised modes.
//
// With `path_smooth` s > 0 a child's weight is blended with its parent's
// output in proportion to its estimated row count n: w = parent·s/(n + s) +
// raw·n/(n + s), so that small children stay near their parent. The row
// count of a side is estimated from its hessian sum at the node's rows per
// unit of hessian. This scorer works in f64 throughout.
//
// `Candidate` feeds one feature's candidates to a node's best split, scored
// by the smoothed scorer or by `SplitScorer::loss_chg`, as the node's
// `NodeScoring` says.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "rng/rng.h"
#include "tree/builder/best_split.h"
#include "tree/builder/categorical.h"
#include "tree/builder/shared.h"
#include "tree/grad_stats.h"

namespace velmarind::tree::builder {

// A candidate scored in f64.
struct SmoothedScore {
  double loss_chg = 0.0;
  double left_weight = 0.0;
  double right_weight = 0.0;
};

// The smoothed scorer of one node.
struct Smoothed {
  double path_smooth = 0.0;     // s > 0
  double count = 0.0;           // the node's training rows
  double parent_output = 0.0;   // the node's current output
  double count_per_hess = 0.0;  // count / the node's hessian sum
  double parent_gain = 0.0;     // the node's own smoothed gain

  // The scorer of a node with sums `node`, `count` rows and current output
  // `parent_output`.
  static Smoothed for_node(const BuilderConfig& config, double path_smooth, const GradStats& node, double count,
                           double parent_output) noexcept;

  // The candidate with sides (gl, hl) and (gr, hr) under the weight bounds
  // [lower, upper]; none when a side's hessian sum is not positive or below
  // min_child_weight, or when the weights go against `monotone`.
  std::optional<SmoothedScore> score(const BuilderConfig& config, std::int8_t monotone, double gl, double hl,
                                     double gr, double hr, double lower, double upper) const;
};

// How a node's candidates are scored: plainly (`SplitScorer` with the f32
// node gain) or smoothed.
struct NodeScoring {
  float plain_gain = 0.0f;
  std::optional<Smoothed> smoothed;
};

// One feature of one node in the path-smoothing and randomised modes.
struct Candidate {
  const BuilderConfig* config = nullptr;
  const NodeScoring* scoring = nullptr;
  GradStats node;
  double lower = 0.0;
  double upper = 0.0;
  std::uint32_t feature = 0;
  std::int8_t monotone = 0;

  // Scores a numeric candidate (the smoothed loss change and weights
  // rounded to f32) and offers it to `best` under the comparison rule;
  // rejected and infinite candidates are dropped.
  void offer_numeric(BestSplit& best, SplitThreshold threshold, const GradStats& left, const GradStats& right,
                     bool default_left) const;

  // The categorical search: the categories with positive hessian, ordered
  // by g / (h + lambda), split into a prefix (left) and the rest with the
  // missing rows (right). Every prefix is scored, or with `rng` only one
  // prefix length drawn from it (after sorting; no draw with fewer than two
  // such categories). A prefix replaces `best` when its f64 loss change
  // exceeds best's by more than 1e-6. Given `rows` (the node's rows of each
  // entry of `bins`), prefixes without rows on both sides are passed over.
  void search_categorical(BestSplit& best, std::span<const categorical::Entry> bins, rng::Rng* rng,
                          const BinRows* rows = nullptr) const;

 private:
  std::optional<SmoothedScore> score_categorical(const GradStats& left, const GradStats& right) const;
};

}  // namespace velmarind::tree::builder

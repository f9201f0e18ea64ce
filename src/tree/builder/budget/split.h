// The split search of the budgeted grower. It has no gamma, lambda,
// min_child_weight or depth limit: a split is worth making when what it
// gains on the rows it was fitted on carries over to rows it was not fitted
// on. Every training row belongs to fold (row index mod 5), fixed and
// unshuffled; every statistic keeps five per-fold values, and a candidate is
// judged by out-of-fold leaf weights, an acceptance floor on its
// generalisation ratio and an adjusted score that ranks candidates.
//
// The node score is S(G, H) = -(2 G w + (H + 1e-8) w^2) with
// w = -G / (H + 1e-8), computed in this form (algebraically G^2 / (H + 1e-8)).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "data/ghist.h"
#include "data/grad_pair.h"

namespace velmarind::tree::builder::budget {

inline constexpr std::size_t FOLDS = 5;
// The hessian offset of every weight and score.
inline constexpr double HESS_EPS = 1e-8;
// Rows of a node from which its histogram and feature scans run in
// parallel.
inline constexpr std::size_t PARALLEL_NODE_ROWS = 4096;
// Below this many rows a root with no fold-tested candidate splits on plain
// gain.
inline constexpr std::uint64_t TINY_ROOT_ROWS = 9;
// Bounds of the score-to-gain ratio of an adjusted score (1.12^0.3 and
// 1.05^0.1, rounded up): a candidate whose gain times the bound does not
// beat the best score so far cannot win.
inline constexpr double CATEGORICAL_PRUNE = 1.0346;
inline constexpr double NUMERIC_PRUNE = 1.0049;

// Per-fold sums of one histogram cell, one node or one side of a split.
struct FoldStats {
  std::array<double, FOLDS> grad{};
  std::array<double, FOLDS> hess{};
  std::array<std::uint32_t, FOLDS> count{};

  FoldStats& operator+=(const FoldStats& o) noexcept {
    for (std::size_t i = 0; i < FOLDS; ++i) {
      grad[i] += o.grad[i];
      hess[i] += o.hess[i];
      count[i] += o.count[i];
    }
    return *this;
  }
  FoldStats& operator-=(const FoldStats& o) noexcept {
    for (std::size_t i = 0; i < FOLDS; ++i) {
      grad[i] -= o.grad[i];
      hess[i] -= o.hess[i];
      count[i] -= o.count[i];
    }
    return *this;
  }
  friend FoldStats operator+(FoldStats a, const FoldStats& b) noexcept { return a += b; }
  friend FoldStats operator-(FoldStats a, const FoldStats& b) noexcept { return a -= b; }

  // Totals over the five folds, added in fold order.
  double total_grad() const noexcept { return grad[0] + grad[1] + grad[2] + grad[3] + grad[4]; }
  double total_hess() const noexcept { return hess[0] + hess[1] + hess[2] + hess[3] + hess[4]; }
  std::uint64_t total_count() const noexcept {
    return std::uint64_t{count[0]} + count[1] + count[2] + count[3] + count[4];
  }
  bool empty() const noexcept { return total_count() == 0; }

  friend bool operator==(const FoldStats&, const FoldStats&) = default;
};

// S(G, H) in the form above.
inline double node_score(double g, double h) noexcept {
  const double w = -g / (h + HESS_EPS);
  return -(2.0 * g * w + (h + HESS_EPS) * w * w);
}

// The grower's configuration of one tree.
struct GrowConfig {
  // Per-row improvement of the training loss at which growth stops; none:
  // the tree grows until no split passes or the node limit.
  std::optional<double> target;
  // The loss improvement of one row when its margin moves by a leaf value;
  // called from several threads at once.
  std::function<double(std::uint32_t row, float leaf_value)> row_gain;
  // Bound on the magnitude of an unscaled leaf weight; <= 0: none.
  double max_delta_step = 0.0;
  // Factor of every leaf weight.
  float learning_rate = 1.0f;

  // The leaf value of totals (G, H): learning_rate * f32(w), w = -G / (H +
  // 1e-8) clamped to +-max_delta_step when that is above 0.
  float leaf_value(double g, double h) const noexcept;
};

// The node being split.
struct NodeCtx {
  const GrowConfig* config = nullptr;
  std::uint64_t depth = 0;
  std::uint64_t rows = 0;
  double score = 0.0;  // S of the node's totals
  FoldStats stats;
  bool is_root = false;

  // Whether the gain and both sides' hessian sums and leaf values are
  // finite f32 values.
  static bool representable(const GrowConfig& config, double left_grad, double left_hess, double right_grad,
                            double right_hess, double gain) noexcept;
};

// The evaluation of one candidate split.
struct SplitEval {
  double score = 0.0;  // adjusted score
  double gain = 0.0;   // S(left) + S(right) - node score
  double ratio = 0.0;  // in-sample over held-out gain per row
  std::array<double, FOLDS> left_weights{};
  std::array<double, FOLDS> right_weights{};
};

// The best split of one feature.
struct Candidate {
  std::vector<std::uint64_t> left_bins;  // categorical: the bins that go left, in scan order
  SplitEval eval;
  FoldStats left;
  FoldStats right;
  std::uint64_t bin = 0;  // numeric: the last bin that goes left
  std::uint32_t feature = 0;
  bool default_left = false;
};

// The node's histogram: one FoldStats per global bin of `index`, from the
// gradient pairs of `rows`. Both the parallel (per feature, over a dense
// column store) and the serial path add each cell's rows in `rows` order.
std::vector<FoldStats> build_histogram(const data::GHistIndex& index, std::span<const data::GradPair> grads,
                                       std::span<const std::uint32_t> rows);

// The least ratio a split below the root must reach.
double generalization_floor(bool categorical, std::uint64_t depth, std::uint64_t rows, double stability) noexcept;

// The stability of five weights: 1 when their mean magnitude is at most
// 2^-23, else 1 / (sd / (mean magnitude + 1e-6) + 1) clamped to [0.5, 1].
double weight_stability(const std::array<double, FOLDS>& x) noexcept;

// Evaluates left `l` and right `r` of a node; none when refused or when it
// cannot beat `threshold` (the feature's best score so far).
std::optional<SplitEval> feature_split(const NodeCtx& ctx, bool categorical, const FoldStats& l, const FoldStats& r,
                                       double threshold);

// Whether the search skips candidates that cannot beat the feature's best
// score; turning it off changes no result (tests compare both).
enum class Pruning : std::uint8_t { On, Off };

// The relative bins of one feature in scan order and the walk that keeps
// the feature's best candidate.
class FeatureScan {
 public:
  // Numeric: every bin in ascending order. Categorical: the non-empty bins
  // by gradient over hessian (+1e-8) in the total order, ties by bin.
  FeatureScan(const data::GHistIndex& index, std::span<const FoldStats> hist, std::uint32_t feature);

  std::optional<Candidate> best(const NodeCtx& ctx, Pruning pruning = Pruning::On) const;

  std::span<const std::uint32_t> order() const noexcept { return order_; }

 private:
  // Walks the positions with the variants of each; `evaluate(left, right)`
  // gives the evaluation of a variant or none.
  template <class Evaluate>
  void walk(const NodeCtx& ctx, std::optional<Candidate>& best, Evaluate&& evaluate) const;

  std::span<const FoldStats> bins_;  // the feature's slice of the histogram
  std::vector<std::uint32_t> order_;
  std::uint32_t feature_;
  std::uint64_t first_bin_;
  bool categorical_;
};

// The best split of `feature` for the node, or none.
std::optional<Candidate> find_split(const NodeCtx& ctx, const data::GHistIndex& index,
                                    std::span<const FoldStats> hist, std::uint32_t feature,
                                    Pruning pruning = Pruning::On);

// The node's split: the first candidate, in feature order, whose score is
// strictly greater than every earlier one's; none leaves the node a leaf.
std::optional<Candidate> node_split(const NodeCtx& ctx, const data::GHistIndex& index,
                                    std::span<const FoldStats> hist, Pruning pruning = Pruning::On);

}  // namespace velmarind::tree::builder::budget

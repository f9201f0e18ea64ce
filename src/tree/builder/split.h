// Split scoring and the numeric split search of one feature.
//
// `SplitScorer::loss_chg` is the one scoring rule of every split search:
// from the sums of the two sides it forms each side's leaf weight (L1/L2
// regularisation, step limit, the node's bounds) and the loss change in f32
// from f64 sums and f32 weights. The numeric scans below reproduce its
// arithmetic exactly, so every path reports the same candidate.
//
// Candidates of a numeric feature of n bins, in scan order: forward, bins
// 0..i left and missing rows right (i = 0..n-1); then, only when some rows
// of the node miss the feature, backward, bins n-1-j..n-1 right and missing
// rows left (j = 0..n-1, the last putting every present value right). The
// first candidate with the greatest finite loss change wins; a NaN loss
// change makes the result `Unordered`.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "error/invariant.h"
#include "tree/builder/best_split.h"
#include "tree/builder/shared.h"
#include "tree/grad_stats.h"

namespace velmarind::tree::builder {

// The leaf weight of one side (sums g, h) under the node's bounds: f64
// weight, step limit, rounded to f32, clamped to the bounds rounded to f32.
inline float leaf_weight(const BuilderConfig& c, double g, double h, double lower, double upper) noexcept {
  double w = -soft_threshold(g, c.alpha) / (h + c.lambda);
  if (c.max_delta_step != 0.0 && std::fabs(w) > c.max_delta_step) w = std::copysign(c.max_delta_step, w);
  float wf = static_cast<float>(w);
  const float lo = static_cast<float>(lower);
  const float hi = static_cast<float>(upper);
  if (wf < lo) {
    wf = lo;
  } else if (wf > hi) {
    wf = hi;
  }
  return wf;
}

// The objective term of one side with weight w, rounded to f32.
inline float side_term(const BuilderConfig& c, double g, double h, float w) noexcept {
  const double wd = static_cast<double>(w);
  const double ww = static_cast<double>(w * w);
  const double inner = (g + g) * wd + (h + c.lambda) * ww;
  return static_cast<float>((2.0 * c.alpha) * std::fabs(wd) + inner);
}

// The gain of leaving a node a leaf (0 unless its hessian sum is positive).
inline float node_gain(const BuilderConfig& c, const GradStats& node, double lower, double upper) noexcept {
  if (!(node.sum_hess > 0.0)) return 0.0f;
  const float w = leaf_weight(c, node.sum_grad, node.sum_hess, lower, upper);
  return -side_term(c, node.sum_grad, node.sum_hess, w);
}

struct ScoredSplit {
  float loss_chg = 0.0f;
  float left_weight = 0.0f;
  float right_weight = 0.0f;
};

struct SplitScorer {
  const BuilderConfig* config = nullptr;
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();
  float parent_gain = 0.0f;
  std::int8_t monotone = 0;  // +1 increasing, -1 decreasing, 0 none

  // The candidate with sides (gl, hl) and (gr, hr); none when rejected (a
  // side's hessian sum not positive or below min_child_weight, or the
  // weights against the monotone direction).
  std::optional<ScoredSplit> loss_chg(double gl, double hl, double gr, double hr) const noexcept {
    if (monotone > 0) return score<1>(gl, hl, gr, hr);
    if (monotone < 0) return score<-1>(gl, hl, gr, hr);
    return score<0>(gl, hl, gr, hr);
  }

  // loss_chg for a known monotone direction.
  template <int Mono>
  std::optional<ScoredSplit> score(double gl, double hl, double gr, double hr) const noexcept {
    const BuilderConfig& c = *config;
    if (!(hr >= c.min_child_weight && hl > 0.0 && hr > 0.0 && hl >= c.min_child_weight)) {
      return std::nullopt;
    }
    const float wl = leaf_weight(c, gl, hl, lower, upper);
    const float wr = leaf_weight(c, gr, hr, lower, upper);
    if constexpr (Mono > 0) {
      if (!(wl <= wr)) return std::nullopt;
    } else if constexpr (Mono < 0) {
      if (!(wl >= wr)) return std::nullopt;
    }
    const float tl = side_term(c, gl, hl, wl);
    const float tr = side_term(c, gr, hr, wr);
    const float loss = (-tr) - tl - parent_gain;
    return ScoredSplit{loss, wl, wr};
  }
};

struct NumericScan {
  enum class Kind : std::uint8_t {
    NoSplit,    // no admissible candidate
    Best,       // the fields below hold the best candidate
    Unordered,  // some candidate's loss change was NaN
  };
  Kind kind = Kind::NoSplit;
  float loss_chg = 0.0f;
  GradStats left;
  GradStats right;
  bool default_left = false;
  SplitThreshold threshold;
};

// Entries of each array of a scan scratch; a scratch serves features of up
// to half as many bins.
inline constexpr std::size_t SCAN_SCRATCH_LEN = 512;
inline constexpr std::size_t FAST_SCAN_MAX_BINS = SCAN_SCRATCH_LEN / 2;

struct ScanScratch {
  std::array<GradStats, SCAN_SCRATCH_LEN> sums{};
  std::array<float, SCAN_SCRATCH_LEN> gains{};
};

// The thread's pair of scan scratches, borrowed for one node evaluation.
// When the calling thread already holds its pair (a nested evaluation, such
// as a task run while the holder waits), the lease is a fresh pair instead,
// released with the lease.
class ScratchLease {
 public:
  ScratchLease();
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  ScanScratch& first() noexcept { return pair_->first; }
  ScanScratch& second() noexcept { return pair_->second; }
  // Whether this lease holds the thread's own pair.
  bool holds_thread_pair() const noexcept { return fresh_ == nullptr; }

  struct Pair {
    ScanScratch first;
    ScanScratch second;
  };

 private:
  Pair* pair_ = nullptr;
  std::unique_ptr<Pair> fresh_;
};

// The forward total of a feature's bins and whether every bin's hessian is
// >= 0.
struct PrefixTotal {
  GradStats total;
  bool hess_nonnegative = true;
};

// Writes the forward prefix sums of `hist` into scratch.sums[0 .. n).
PrefixTotal prefix_sums(std::span<const GradStats> hist, ScanScratch& scratch);
// prefix_sums of two features in one pass.
std::pair<PrefixTotal, PrefixTotal> prefix_sums_pair(std::span<const GradStats> a, ScanScratch& sa,
                                                     std::span<const GradStats> b, ScanScratch& sb);

// The smallest and largest hessian, NaN ignored; (+inf, -inf) when empty.
std::pair<double, double> min_max_hess(std::span<const GradStats> stats) noexcept;

// Whether a feature of `n_bins` bins under `scorer` may take the filtered
// scan: n_bins <= 256, no monotone constraint, unbounded node, alpha and
// max_delta_step 0, lambda + min_child_weight >= 0.001, finite node gain.
bool qualifies_for_fast_scan(const SplitScorer& scorer, std::size_t n_bins) noexcept;

// Whether the backward candidates exist: the data has missing values and
// the bins' total differs from the node's sums.
inline bool has_backward(bool no_missing, const GradStats& total, const GradStats& node) noexcept {
  return !no_missing && (total.sum_grad != node.sum_grad || total.sum_hess != node.sum_hess);
}

// Calls fn(left, right, default_left, threshold) for every candidate of a
// feature in scan order; stops early when fn returns false. Given the
// node's rows per bin, candidates without rows on both sides are passed
// over.
template <class Fn>
void for_each_candidate(std::span<const GradStats> hist, std::size_t bin_offset, bool no_missing,
                        const GradStats& node, Fn&& fn, const BinRows* rows = nullptr) {
  const std::size_t n = hist.size();
  VELMARIND_CHECK(rows == nullptr || rows->bins.size() == n, "a feature's row counts cover its bins");
  GradStats acc;
  std::size_t left_rows = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc += hist[i];
    if (rows != nullptr) {
      left_rows += rows->bins[i];
      if (!rows->divides(left_rows)) continue;
    }
    if (!fn(acc, node - acc, false, SplitThreshold::of_bin(bin_offset + i))) return;
  }
  if (!has_backward(no_missing, acc, node)) return;
  GradStats suffix;
  std::size_t right_rows = 0;
  for (std::size_t j = 0; j < n; ++j) {
    suffix += hist[n - 1 - j];
    if (rows != nullptr) {
      right_rows += rows->bins[n - 1 - j];
      if (!rows->divides(right_rows)) continue;
    }
    const SplitThreshold t =
        j + 1 < n ? SplitThreshold::of_bin(bin_offset + n - 2 - j) : SplitThreshold::missing_only();
    if (!fn(node - suffix, suffix, true, t)) return;
  }
}

// The plain definition of a feature's scan: every candidate scored by
// loss_chg in scan order. The reference of the fast scans.
NumericScan scan_reference(std::span<const GradStats> hist, std::size_t bin_offset, bool no_missing,
                           const SplitScorer& scorer, const GradStats& node);

// The general scan: every candidate scored exactly, 64 bins at a time.
NumericScan scan_batched(std::span<const GradStats> hist, std::size_t bin_offset, bool no_missing,
                         const SplitScorer& scorer, const GradStats& node);

// The filtered scan, given scratch.sums[0 .. n) holding the forward prefix
// sums and `forward` their total: approximate gains of every candidate
// bound which candidates can be the best, and only those are scored
// exactly. None when the bounds cannot be trusted (the caller then runs
// scan_batched). Writes scratch entries n .. 2n - 1 of sums and 0 .. 2n - 1
// of gains.
std::optional<NumericScan> scan_filtered_rest(std::span<const GradStats> hist, std::size_t bin_offset,
                                              bool no_missing, const SplitScorer& scorer, ScanScratch& scratch,
                                              const PrefixTotal& forward, const GradStats& node);

// One numeric feature of one node.
struct NumericInput {
  std::span<const GradStats> hist;  // the feature's bins of the node histogram
  SplitScorer scorer;               // with this feature's monotone direction
  std::size_t bin_offset = 0;       // global id of the feature's first bin
  GradStats node;                   // the node's sums, rows missing the feature included
  bool no_missing = false;          // no value is missing anywhere in the data

  // The filtered scan where it applies, else the general one.
  NumericScan scan(ScanScratch& scratch) const;
};

}  // namespace velmarind::tree::builder

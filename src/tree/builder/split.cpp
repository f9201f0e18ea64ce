#include "tree/builder/split.h"

#include <algorithm>

#include "error/invariant.h"

namespace velmarind::tree::builder {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Bins scored together by the general scan.
constexpr std::size_t kBatch = 64;
// Approximate gains examined together by the filtered scan.
constexpr std::size_t kFilterBlock = 16;
// Magnitudes beyond which the filter's error bound is not trusted.
constexpr double kFilterLimit = 1e30;
// Relative and absolute error allowances of the approximate gains.
constexpr double kRelativeSlack = 0x1p-17;
constexpr double kAbsoluteSlack = 0x1p-144;

thread_local std::unique_ptr<ScratchLease::Pair> t_scratch;
thread_local bool t_scratch_held = false;

// The best candidate of a scan so far; candidates must be offered in scan
// order.
class Best {
 public:
  // Returns false when the loss change is NaN (the scan is unordered).
  bool offer(float loss, const GradStats& left, const GradStats& right, bool default_left,
             SplitThreshold t) noexcept {
    if (std::isinf(loss)) return true;
    if (std::isnan(loss)) return false;
    if (loss > best_) {
      best_ = loss;
      found_ = true;
      out_.loss_chg = loss;
      out_.left = left;
      out_.right = right;
      out_.default_left = default_left;
      out_.threshold = t;
    }
    return true;
  }
  NumericScan result() const noexcept {
    if (!found_) return NumericScan{};
    NumericScan r = out_;
    r.kind = NumericScan::Kind::Best;
    return r;
  }

 private:
  float best_ = kNegInf;
  bool found_ = false;
  NumericScan out_;
};

NumericScan unordered() noexcept {
  NumericScan r;
  r.kind = NumericScan::Kind::Unordered;
  return r;
}

template <int Mono>
NumericScan batched(std::span<const GradStats> hist, std::size_t bin_offset, bool no_missing,
                    const SplitScorer& scorer, const GradStats& node) {
  const std::size_t n = hist.size();
  Best best;
  double sg[kBatch];
  double sh[kBatch];
  float loss[kBatch];
  auto score_block = [&](std::size_t m, bool backward) {
    for (std::size_t i = 0; i < m; ++i) {
      // Forward the block holds left sums, backward right sums.
      const double og = node.sum_grad - sg[i];
      const double oh = node.sum_hess - sh[i];
      const auto s = backward ? scorer.score<Mono>(og, oh, sg[i], sh[i])
                              : scorer.score<Mono>(sg[i], sh[i], og, oh);
      loss[i] = s ? s->loss_chg : kNegInf;
    }
  };
  GradStats acc;
  for (std::size_t b0 = 0; b0 < n; b0 += kBatch) {
    const std::size_t m = std::min(kBatch, n - b0);
    for (std::size_t i = 0; i < m; ++i) {
      acc += hist[b0 + i];
      sg[i] = acc.sum_grad;
      sh[i] = acc.sum_hess;
    }
    score_block(m, false);
    for (std::size_t i = 0; i < m; ++i) {
      const GradStats left{sg[i], sh[i]};
      if (!best.offer(loss[i], left, node - left, false, SplitThreshold::of_bin(bin_offset + b0 + i))) {
        return unordered();
      }
    }
  }
  if (!has_backward(no_missing, acc, node)) return best.result();
  GradStats suffix;
  for (std::size_t b0 = 0; b0 < n; b0 += kBatch) {
    const std::size_t m = std::min(kBatch, n - b0);
    for (std::size_t i = 0; i < m; ++i) {
      suffix += hist[n - 1 - (b0 + i)];
      sg[i] = suffix.sum_grad;
      sh[i] = suffix.sum_hess;
    }
    score_block(m, true);
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t j = b0 + i;
      const GradStats right{sg[i], sh[i]};
      const SplitThreshold t =
          j + 1 < n ? SplitThreshold::of_bin(bin_offset + n - 2 - j) : SplitThreshold::missing_only();
      if (!best.offer(loss[i], node - right, right, true, t)) return unordered();
    }
  }
  return best.result();
}

// The approximate gain of a candidate: per side (G / (H + lambda)) * G in
// f32, less the node gain; -inf when a side fails admission.
float approx_gain(double gl, double hl, double gr, double hr, double lambda, double mcw,
                  float parent_gain) noexcept {
  const bool admitted = mcw > 0.0 ? (hl >= mcw && hr >= mcw) : (hl > 0.0 && hr > 0.0);
  if (!admitted) return kNegInf;
  const float gfl = static_cast<float>(gl);
  const float gfr = static_cast<float>(gr);
  const float al = (gfl / static_cast<float>(hl + lambda)) * gfl;
  const float ar = (gfr / static_cast<float>(hr + lambda)) * gfr;
  return (al + ar) - parent_gain;
}

}  // namespace

ScratchLease::ScratchLease() {
  if (!t_scratch_held) {
    if (!t_scratch) t_scratch = std::make_unique<Pair>();
    pair_ = t_scratch.get();
    t_scratch_held = true;
  } else {
    fresh_ = std::make_unique<Pair>();
    pair_ = fresh_.get();
  }
}

ScratchLease::~ScratchLease() {
  if (!fresh_) t_scratch_held = false;
}

PrefixTotal prefix_sums(std::span<const GradStats> hist, ScanScratch& scratch) {
  VELMARIND_CHECK(2 * hist.size() <= SCAN_SCRATCH_LEN, "a scan scratch holds twice the feature's bins");
  PrefixTotal out;
  GradStats acc;
  for (std::size_t i = 0; i < hist.size(); ++i) {
    acc += hist[i];
    scratch.sums[i] = acc;
    out.hess_nonnegative &= hist[i].sum_hess >= 0.0;
  }
  out.total = acc;
  return out;
}

std::pair<PrefixTotal, PrefixTotal> prefix_sums_pair(std::span<const GradStats> a, ScanScratch& sa,
                                                     std::span<const GradStats> b, ScanScratch& sb) {
  VELMARIND_CHECK(2 * a.size() <= SCAN_SCRATCH_LEN && 2 * b.size() <= SCAN_SCRATCH_LEN,
                  "a scan scratch holds twice the feature's bins");
  PrefixTotal pa;
  PrefixTotal pb;
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    pa.total += a[i];
    pb.total += b[i];
    sa.sums[i] = pa.total;
    sb.sums[i] = pb.total;
    pa.hess_nonnegative &= a[i].sum_hess >= 0.0;
    pb.hess_nonnegative &= b[i].sum_hess >= 0.0;
  }
  for (std::size_t i = common; i < a.size(); ++i) {
    pa.total += a[i];
    sa.sums[i] = pa.total;
    pa.hess_nonnegative &= a[i].sum_hess >= 0.0;
  }
  for (std::size_t i = common; i < b.size(); ++i) {
    pb.total += b[i];
    sb.sums[i] = pb.total;
    pb.hess_nonnegative &= b[i].sum_hess >= 0.0;
  }
  return {pa, pb};
}

std::pair<double, double> min_max_hess(std::span<const GradStats> stats) noexcept {
  double lo = kInf;
  double hi = -kInf;
  for (const GradStats& s : stats) {
    if (s.sum_hess < lo) lo = s.sum_hess;
    if (s.sum_hess > hi) hi = s.sum_hess;
  }
  return {lo, hi};
}

bool qualifies_for_fast_scan(const SplitScorer& scorer, std::size_t n_bins) noexcept {
  const BuilderConfig& c = *scorer.config;
  return n_bins <= FAST_SCAN_MAX_BINS && scorer.monotone == 0 && scorer.lower == -kInf &&
         scorer.upper == kInf && c.alpha == 0.0 && c.max_delta_step == 0.0 &&
         c.lambda + c.min_child_weight >= 0.001 && std::isfinite(scorer.parent_gain);
}

NumericScan scan_reference(std::span<const GradStats> hist, std::size_t bin_offset, bool no_missing,
                           const SplitScorer& scorer, const GradStats& node) {
  Best best;
  bool is_unordered = false;
  for_each_candidate(hist, bin_offset, no_missing, node,
                     [&](const GradStats& l, const GradStats& r, bool default_left, SplitThreshold t) {
                       const auto s = scorer.loss_chg(l.sum_grad, l.sum_hess, r.sum_grad, r.sum_hess);
                       if (!s) return true;
                       is_unordered = !best.offer(s->loss_chg, l, r, default_left, t);
                       return !is_unordered;
                     });
  return is_unordered ? unordered() : best.result();
}

NumericScan scan_batched(std::span<const GradStats> hist, std::size_t bin_offset, bool no_missing,
                         const SplitScorer& scorer, const GradStats& node) {
  if (scorer.monotone > 0) return batched<1>(hist, bin_offset, no_missing, scorer, node);
  if (scorer.monotone < 0) return batched<-1>(hist, bin_offset, no_missing, scorer, node);
  return batched<0>(hist, bin_offset, no_missing, scorer, node);
}

std::optional<NumericScan> scan_filtered_rest(std::span<const GradStats> hist, std::size_t bin_offset,
                                              bool no_missing, const SplitScorer& scorer,
                                              ScanScratch& scratch, const PrefixTotal& forward,
                                              const GradStats& node) {
  const std::size_t n = hist.size();
  VELMARIND_CHECK(2 * n <= SCAN_SCRATCH_LEN, "a scan scratch holds twice the feature's bins");
  if (!qualifies_for_fast_scan(scorer, n)) return std::nullopt;
  if (n == 0) return NumericScan{};
  const BuilderConfig& c = *scorer.config;
  const double lambda = c.lambda;
  const double mcw = c.min_child_weight;
  const float p = scorer.parent_gain;
  GradStats* sums = scratch.sums.data();
  float* gains = scratch.gains.data();

  for (std::size_t i = 0; i < n; ++i) {
    const GradStats& l = sums[i];
    gains[i] = approx_gain(l.sum_grad, l.sum_hess, node.sum_grad - l.sum_grad, node.sum_hess - l.sum_hess,
                           lambda, mcw, p);
  }
  const bool backward = has_backward(no_missing, forward.total, node);
  std::size_t count = n;
  if (backward) {
    GradStats suffix;
    for (std::size_t j = 0; j < n; ++j) {
      suffix += hist[n - 1 - j];
      sums[n + j] = suffix;
      gains[n + j] = approx_gain(node.sum_grad - suffix.sum_grad, node.sum_hess - suffix.sum_hess,
                                 suffix.sum_grad, suffix.sum_hess, lambda, mcw, p);
    }
    count = 2 * n;
  }

  // The largest hessian that a child of any candidate can have.
  double lo = kInf;
  double hi = -kInf;
  auto merge = [&](std::size_t from, std::size_t to) {
    if (forward.hess_nonnegative) {
      lo = std::min(lo, sums[from].sum_hess);
      hi = std::max(hi, sums[to - 1].sum_hess);
    } else {
      const auto [a, b] = min_max_hess(std::span<const GradStats>(sums + from, to - from));
      lo = std::min(lo, a);
      hi = std::max(hi, b);
    }
  };
  merge(0, n);
  if (backward) merge(n, 2 * n);
  const double other = node.sum_hess - lo;
  const double hmax = hi > other ? hi : other;

  float m = kNegInf;
  for (std::size_t k = 0; k < count; ++k) {
    const float g = gains[k];
    if (std::isnan(g) || g == std::numeric_limits<float>::infinity()) return std::nullopt;
    if (g > m) m = g;
  }
  if (m == kNegInf) return NumericScan{};

  const double pd = p;
  const double md = m;
  const double big_m = std::max(std::fabs(pd) + (pd + md), 0.0);
  if (!(hmax + lambda < kFilterLimit) || !(big_m < kFilterLimit)) return std::nullopt;
  const double threshold =
      md - 2.0 * (big_m * kRelativeSlack + (2.0 * (hmax + lambda) + 1.0) * kAbsoluteSlack);
  float threshold32 = static_cast<float>(threshold);
  if (static_cast<double>(threshold32) > threshold) {
    threshold32 = std::nextafter(threshold32, -std::numeric_limits<float>::infinity());
  }

  Best best;
  for (std::size_t k0 = 0; k0 < count; k0 += kFilterBlock) {
    const std::size_t k1 = std::min(count, k0 + kFilterBlock);
    bool any = false;
    for (std::size_t k = k0; k < k1; ++k) any |= gains[k] >= threshold32;
    if (!any) continue;
    for (std::size_t k = k0; k < k1; ++k) {
      if (!(static_cast<double>(gains[k]) >= threshold)) continue;
      GradStats left;
      GradStats right;
      bool default_left = false;
      SplitThreshold t;
      if (k < n) {
        left = sums[k];
        right = node - left;
        t = SplitThreshold::of_bin(bin_offset + k);
      } else {
        const std::size_t j = k - n;
        right = sums[k];
        left = node - right;
        default_left = true;
        t = j + 1 < n ? SplitThreshold::of_bin(bin_offset + n - 2 - j) : SplitThreshold::missing_only();
      }
      const auto s = scorer.score<0>(left.sum_grad, left.sum_hess, right.sum_grad, right.sum_hess);
      if (!s) continue;
      if (!best.offer(s->loss_chg, left, right, default_left, t)) return unordered();
    }
  }
  return best.result();
}

NumericScan NumericInput::scan(ScanScratch& scratch) const {
  if (!qualifies_for_fast_scan(scorer, hist.size())) {
    return scan_batched(hist, bin_offset, no_missing, scorer, node);
  }
  const PrefixTotal forward = prefix_sums(hist, scratch);
  if (auto r = scan_filtered_rest(hist, bin_offset, no_missing, scorer, scratch, forward, node)) return *r;
  return scan_batched(hist, bin_offset, no_missing, scorer, node);
}

}  // namespace velmarind::tree::builder

#include "tree/builder/split.h"

#include <algorithm>
#include <bit>

#include "data/float_order.h"
#include "error/invariant.h"

namespace velmarind::tree::builder {

namespace {

constexpr float NEG_INF = -std::numeric_limits<float>::infinity();
constexpr double INF = std::numeric_limits<double>::infinity();
// Bins scored together by the general scan.
constexpr std::size_t BATCH = 64;
// Approximate gains examined together by the filtered scan.
constexpr std::size_t FILTER_BLOCK = 16;
// Magnitudes beyond which the filter's error bound is not trusted.
constexpr double FILTER_LIMIT = 1e30;
// Relative and absolute error allowances of the approximate gains.
constexpr double RELATIVE_SLACK = 0x1p-17;
constexpr double ABSOLUTE_SLACK = 0x1p-144;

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
  float best_ = NEG_INF;
  bool found_ = false;
  NumericScan out_;
};

NumericScan unordered() noexcept {
  NumericScan r;
  r.kind = NumericScan::Kind::Unordered;
  return r;
}

// The loss changes of m candidates with sides (lg, lh) and (rg, rh), -inf
// where rejected: loss_chg's arithmetic for a known monotone direction.
// Without L1 regularisation the steps are written without branches (the
// soft threshold reduces to a select of G or +0), so that the loops
// vectorise; with it, candidates are scored one by one. (Unlike loss_chg,
// the weights' f64 -> f32 -> f64 round trip is not pinned here; the tests
// hold the two to the same bits.)
template <int Mono>
void score_block(const SplitScorer& s, const double* lg, const double* lh, const double* rg, const double* rh,
                 std::size_t m, float* loss) {
  const BuilderConfig& c = *s.config;
  if (c.alpha != 0.0) {
    for (std::size_t i = 0; i < m; ++i) {
      const auto r = s.score<Mono>(lg[i], lh[i], rg[i], rh[i]);
      loss[i] = r ? r->loss_chg : NEG_INF;
    }
    return;
  }
  const double lambda = c.lambda;
  const double mds = c.max_delta_step;
  const float lo = static_cast<float>(s.lower);
  const float hi = static_cast<float>(s.upper);
  const float parent_gain = s.parent_gain;
  const double l1 = 2.0 * c.alpha;  // +-0
  auto weight = [&](double g, double h) {
    // T(G) with alpha 0: G, except +0 for a zero or NaN G.
    const double t = ((g != 0.0) & (g == g)) ? g : 0.0;
    double w = -t / (h + lambda);
    w = ((mds != 0.0) & (std::fabs(w) > mds)) ? std::copysign(mds, w) : w;
    const float wf = static_cast<float>(w);
    return wf < lo ? lo : (wf > hi ? hi : wf);
  };
  auto term = [&](double g, double h, float w) {
    const double wd = static_cast<double>(w);
    const double ww = static_cast<double>(w * w);
    return static_cast<float>(l1 * std::fabs(wd) + ((g + g) * wd + (h + lambda) * ww));
  };
  float wl[BATCH];
  float wr[BATCH];
  for (std::size_t i = 0; i < m; ++i) {
    wl[i] = weight(lg[i], lh[i]);
    wr[i] = weight(rg[i], rh[i]);
    loss[i] = (-term(rg[i], rh[i], wr[i])) - term(lg[i], lh[i], wl[i]) - parent_gain;
  }
  const double mcw = c.min_child_weight;
  for (std::size_t i = 0; i < m; ++i) {
    bool ok = (rh[i] >= mcw) & (lh[i] > 0.0) & (rh[i] > 0.0) & (lh[i] >= mcw);
    if constexpr (Mono > 0) ok &= wl[i] <= wr[i];
    if constexpr (Mono < 0) ok &= wl[i] >= wr[i];
    loss[i] = ok ? loss[i] : NEG_INF;
  }
}

template <int Mono>
NumericScan batched(std::span<const GradStats> hist, std::size_t bin_offset, bool no_missing,
                    const SplitScorer& scorer, const GradStats& node) {
  const std::size_t n = hist.size();
  Best best;
  double sg[BATCH];  // the running sums of the sweep
  double sh[BATCH];
  double og[BATCH];  // the other side: node less the running sums
  double oh[BATCH];
  float loss[BATCH];
  auto fill_others = [&](std::size_t m) {
    for (std::size_t i = 0; i < m; ++i) {
      og[i] = node.sum_grad - sg[i];
      oh[i] = node.sum_hess - sh[i];
    }
  };
  GradStats acc;
  for (std::size_t b0 = 0; b0 < n; b0 += BATCH) {
    const std::size_t m = std::min(BATCH, n - b0);
    for (std::size_t i = 0; i < m; ++i) {
      acc += hist[b0 + i];
      sg[i] = acc.sum_grad;
      sh[i] = acc.sum_hess;
    }
    fill_others(m);
    score_block<Mono>(scorer, sg, sh, og, oh, m, loss);
    for (std::size_t i = 0; i < m; ++i) {
      const SplitThreshold t = SplitThreshold::of_bin(bin_offset + b0 + i);
      if (!best.offer(loss[i], {sg[i], sh[i]}, {og[i], oh[i]}, false, t)) {
        return unordered();
      }
    }
  }
  if (!has_backward(no_missing, acc, node)) return best.result();
  GradStats suffix;
  for (std::size_t b0 = 0; b0 < n; b0 += BATCH) {
    const std::size_t m = std::min(BATCH, n - b0);
    for (std::size_t i = 0; i < m; ++i) {
      suffix += hist[n - 1 - (b0 + i)];
      sg[i] = suffix.sum_grad;
      sh[i] = suffix.sum_hess;
    }
    fill_others(m);
    score_block<Mono>(scorer, og, oh, sg, sh, m, loss);
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t j = b0 + i;
      const SplitThreshold t =
          j + 1 < n ? SplitThreshold::of_bin(bin_offset + n - 2 - j) : SplitThreshold::missing_only();
      if (!best.offer(loss[i], {og[i], oh[i]}, {sg[i], sh[i]}, true, t)) return unordered();
    }
  }
  return best.result();
}

// Approximate gains of candidates whose sides are (x, node - x), or
// (node - x, x) when X is the right side: per side (G / (H + lambda)) * G in
// f32, less the node gain; -inf when a side fails admission (hessian below
// min_child_weight, or not positive when min_child_weight is 0). Two plain
// loops, so that each vectorises (a select around the divisions would not).
template <bool XIsLeft>
void approx_gains(const GradStats* x, std::size_t n, const GradStats& node, double lambda, double mcw,
                  float parent_gain, float* gains) noexcept {
  const double ng = node.sum_grad;
  const double nh = node.sum_hess;
  for (std::size_t i = 0; i < n; ++i) {
    const double xg = x[i].sum_grad;
    const double xh = x[i].sum_hess;
    const float fl = static_cast<float>(XIsLeft ? xg : ng - xg);
    const float fr = static_cast<float>(XIsLeft ? ng - xg : xg);
    const float al = (fl / static_cast<float>((XIsLeft ? xh : nh - xh) + lambda)) * fl;
    const float ar = (fr / static_cast<float>((XIsLeft ? nh - xh : xh) + lambda)) * fr;
    gains[i] = (al + ar) - parent_gain;
  }
  auto admit = [&](auto admitted) {
    for (std::size_t i = 0; i < n; ++i) {
      const double xh = x[i].sum_hess;
      const bool ok = int{admitted(XIsLeft ? xh : nh - xh)} & int{admitted(XIsLeft ? nh - xh : xh)};
      gains[i] = ok ? gains[i] : NEG_INF;
    }
  };
  if (mcw > 0.0) {
    admit([mcw](double h) { return h >= mcw; });
  } else {
    admit([](double h) { return h > 0.0; });
  }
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
  double lo = INF;
  double hi = -INF;
  for (const GradStats& s : stats) {
    if (s.sum_hess < lo) lo = s.sum_hess;
    if (s.sum_hess > hi) hi = s.sum_hess;
  }
  return {lo, hi};
}

bool qualifies_for_fast_scan(const SplitScorer& scorer, std::size_t n_bins) noexcept {
  const BuilderConfig& c = *scorer.config;
  return n_bins <= FAST_SCAN_MAX_BINS && scorer.monotone == 0 && scorer.lower == -INF && scorer.upper == INF &&
         c.alpha == 0.0 && c.max_delta_step == 0.0 && c.lambda + c.min_child_weight >= 0.001 &&
         std::isfinite(scorer.parent_gain);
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
                                              bool no_missing, const SplitScorer& scorer, ScanScratch& scratch,
                                              const PrefixTotal& forward, const GradStats& node) {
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

  approx_gains<true>(sums, n, node, lambda, mcw, p, gains);
  const bool backward = has_backward(no_missing, forward.total, node);
  std::size_t count = n;
  if (backward) {
    GradStats suffix;
    for (std::size_t j = 0; j < n; ++j) {
      suffix += hist[n - 1 - j];
      sums[n + j] = suffix;
    }
    approx_gains<false>(sums + n, n, node, lambda, mcw, p, gains + n);
    count = 2 * n;
  }

  // The largest hessian that a child of any candidate can have.
  double lo = INF;
  double hi = -INF;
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

  // The largest gain, on the bit patterns so that the loop vectorises: the
  // signed key of a float orders like the float (-0 below +0), and a NaN or
  // +inf gain is noticed by its magnitude bits.
  std::int32_t top = std::numeric_limits<std::int32_t>::min();
  std::uint32_t unusable = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const auto b = std::bit_cast<std::uint32_t>(gains[k]);
    unusable |=
        static_cast<std::uint32_t>((b & 0x7FFFFFFFu) > 0x7F800000u) | static_cast<std::uint32_t>(b == 0x7F800000u);
    top = std::max(top, data::signed_total_order_key(gains[k]));
  }
  if (unusable != 0) return std::nullopt;
  const float m = data::from_signed_total_order_key(top);
  if (m == NEG_INF) return NumericScan{};

  const double pd = p;
  const double md = m;
  const double big_m = std::max(std::fabs(pd) + (pd + md), 0.0);
  if (!(hmax + lambda < FILTER_LIMIT) || !(big_m < FILTER_LIMIT)) return std::nullopt;
  const double threshold = md - 2.0 * (big_m * RELATIVE_SLACK + (2.0 * (hmax + lambda) + 1.0) * ABSOLUTE_SLACK);
  float threshold32 = static_cast<float>(threshold);
  if (static_cast<double>(threshold32) > threshold) {
    threshold32 = std::nextafter(threshold32, -std::numeric_limits<float>::infinity());
  }

  // Blocks without a gain >= threshold32 are skipped; on keys, a zero
  // threshold counts as -0 so that a -0 gain is not skipped.
  const std::int32_t floor_key = data::signed_total_order_key(threshold32 == 0.0f ? -0.0f : threshold32);
  Best best;
  for (std::size_t k0 = 0; k0 < count; k0 += FILTER_BLOCK) {
    const std::size_t k1 = std::min(count, k0 + FILTER_BLOCK);
    std::int32_t any = 0;
    for (std::size_t k = k0; k < k1; ++k) {
      any |= static_cast<std::int32_t>(data::signed_total_order_key(gains[k]) >= floor_key);
    }
    if (any == 0) continue;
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

// Node split evaluation of the histogram tree builder.
//
// Plain mode. Numeric features are scanned first (in parallel chunks of
// about 2048 bins for large nodes), two at a time where both qualify for the
// filtered scan; then every permitted feature is merged into the node's best
// split in permitted order, categorical features through the categorical
// sweep. The result depends neither on the thread count nor on the chunking:
// each feature's scan reads that feature alone, and the merge runs in order.
// Under reuse penalties, and when the node's rows are counted per bin (its
// second search, row_presence.h), there is no pre-scan: every candidate is
// scored (and penalised) one by one in the merge. The path-smoothing and
// randomised modes are in evaluate_modes.cpp.
#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "error/invariant.h"
#include "parallel/parallel.h"
#include "tree/builder/categorical.h"
#include "tree/builder/hist/permitted_features.h"
#include "tree/builder/hist_builder.h"
#include "tree/builder/row_presence.h"
#include "tree/builder/split.h"
#include "tree/regtree.h"
#include "tree/reuse.h"

namespace velmarind::tree::builder {

namespace {

// Total bins of the permitted features from which the numeric scans run in
// parallel, and the bins of one parallel chunk.
constexpr std::size_t PARALLEL_SCAN_BINS = 4096;
constexpr std::size_t CHUNK_BINS = 2048;

}  // namespace

BestSplit HistTreeBuilder::evaluate(const data::GHistIndex& index, std::span<const GradStats> hist,
                                    const FeatureSet& features, const std::optional<InteractionState>& interaction,
                                    const NodeCtx& ctx, const RowPresence* presence) const {
  const data::HistCuts& cuts = index.cuts;
  VELMARIND_CHECK(hist.size() == cuts.total_bins(), "a node histogram has one cell per bin of the index");
  VELMARIND_CHECK(cuts.cut_ptrs.size() == cuts.n_features + 1, "the cut pointers cover every feature");

  const FeatureSet permitted_set = hist::permitted_features(features, interaction);
  const std::span<const std::uint32_t> permitted = permitted_set.features();
  if (mode_.kind != SplitMode::Kind::Plain) return evaluate_modes(index, hist, permitted, ctx, presence);
  const std::size_t n = permitted.size();
  const float parent_gain = node_gain(config_, ctx.sums, ctx.lower, ctx.upper);
  const bool no_missing = index.is_dense;

  auto first_bin = [&](std::uint32_t f) -> std::size_t {
    VELMARIND_CHECK(f < cuts.n_features, "a sampled feature lies outside the binned index");
    return cuts.cut_ptrs[f];
  };
  auto bins_of = [&](std::uint32_t f) {
    return hist.subspan(first_bin(f), cuts.cut_ptrs[f + 1] - cuts.cut_ptrs[f]);
  };
  auto scorer_of = [&](std::uint32_t f) {
    return SplitScorer{&config_, ctx.lower, ctx.upper, parent_gain, config_.monotone_of(f)};
  };
  auto input_of = [&](std::uint32_t f) {
    return NumericInput{bins_of(f), scorer_of(f), first_bin(f), ctx.sums, no_missing};
  };
  auto scannable = [&](std::uint32_t f) { return !hist::is_categorical(cuts, f) && bins_of(f).size() >= 2; };

  // Numeric pre-scan: one slot per permitted feature.
  std::vector<std::optional<NumericScan>> slots(n);
  // The filtered scan of a pair of qualifying features with one fused
  // prefix pass, else each feature's own scan.
  auto scan_pair = [&](std::size_t a, std::size_t b, ScratchLease& lease) {
    const NumericInput ia = input_of(permitted[a]);
    const NumericInput ib = input_of(permitted[b]);
    if (qualifies_for_fast_scan(ia.scorer, ia.hist.size()) && qualifies_for_fast_scan(ib.scorer, ib.hist.size())) {
      const auto [pa, pb] = prefix_sums_pair(ia.hist, lease.first(), ib.hist, lease.second());
      auto finish = [&](const NumericInput& in, ScanScratch& s, const PrefixTotal& p) {
        if (auto r = scan_filtered_rest(in.hist, in.bin_offset, no_missing, in.scorer, s, p, in.node)) return *r;
        return scan_batched(in.hist, in.bin_offset, no_missing, in.scorer, in.node);
      };
      slots[a] = finish(ia, lease.first(), pa);
      slots[b] = finish(ib, lease.second(), pb);
    } else {
      slots[a] = ia.scan(lease.first());
      slots[b] = ib.scan(lease.second());
    }
  };
  auto scan_chunk = [&](std::size_t, std::size_t begin, std::size_t end) {
    ScratchLease lease;
    constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
    std::size_t waiting = NONE;  // the first feature of a pair
    for (std::size_t i = begin; i < end; ++i) {
      if (!scannable(permitted[i])) continue;
      if (waiting == NONE) {
        waiting = i;
      } else {
        scan_pair(waiting, i, lease);
        waiting = NONE;
      }
    }
    if (waiting != NONE) slots[waiting] = input_of(permitted[waiting]).scan(lease.first());
  };
  // The pre-scan is skipped when reuse penalties apply (they score every
  // candidate one by one with its penalty) and when rows are counted.
  const bool one_by_one = reuse_ != nullptr || presence != nullptr;
  std::size_t total_bins = 0;
  for (std::uint32_t f : permitted) total_bins += bins_of(f).size();
  if (one_by_one || n == 0) {
    // no pre-scan
  } else if (total_bins >= PARALLEL_SCAN_BINS && parallel::num_threads() >= 2) {
    const std::size_t per_chunk = std::max<std::size_t>(1, (n * CHUNK_BINS + total_bins - 1) / total_bins);
    parallel::for_chunks(n, per_chunk, scan_chunk);
  } else {
    scan_chunk(0, 0, n);
  }

  BestSplit best;
  std::vector<categorical::Entry> entries;
  // Every candidate of a numeric feature in scan order, less its reuse
  // penalty when penalties apply, under the best split's comparison rule.
  auto offer_each = [&](std::uint32_t f, const SplitScorer& scorer, const BinRows* rows) {
    for_each_candidate(
        bins_of(f), first_bin(f), no_missing, ctx.sums,
        [&](const GradStats& l, const GradStats& r, bool default_left, SplitThreshold t) {
          if (const auto s = scorer.loss_chg(l.sum_grad, l.sum_hess, r.sum_grad, r.sum_hess)) {
            const float loss = reuse_ != nullptr ? s->loss_chg - reuse_->numeric_penalty(f, t) : s->loss_chg;
            best.offer_numeric(t, loss, s->left_weight, s->right_weight, l, r, f, default_left);
          }
          return true;
        },
        rows);
  };

  // Merge in permitted order.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t f = permitted[i];
    const SplitScorer scorer = scorer_of(f);
    const std::span<const GradStats> bins = bins_of(f);
    std::optional<BinRows> rows;
    if (presence != nullptr) rows = presence->feature(first_bin(f), bins.size());
    if (hist::is_categorical(cuts, f)) {
      const std::size_t lo = first_bin(f);
      entries.clear();
      for (std::size_t b = 0; b < bins.size(); ++b)
        entries.push_back({category_of(cuts.cut_values[lo + b]), bins[b]});
      categorical::sweep_categorical(best, entries, scorer, f, reuse_, ctx.sums, rows ? &*rows : nullptr);
      continue;
    }
    if (bins.size() < 2) continue;
    if (one_by_one) {
      offer_each(f, scorer, rows ? &*rows : nullptr);
      continue;
    }
    if (!slots[i]) {
      ScratchLease lease;
      slots[i] = input_of(f).scan(lease.first());
    }
    const NumericScan& scan = *slots[i];
    switch (scan.kind) {
      case NumericScan::Kind::NoSplit: break;
      case NumericScan::Kind::Best: {
        if (!best.accepts(scan.loss_chg, f)) break;
        const auto s =
            scorer.loss_chg(scan.left.sum_grad, scan.left.sum_hess, scan.right.sum_grad, scan.right.sum_hess);
        if (s)
          best.offer_numeric(scan.threshold, s->loss_chg, s->left_weight, s->right_weight, scan.left, scan.right, f,
                             scan.default_left);
        break;
      }
      case NumericScan::Kind::Unordered:
        // Some loss change is NaN: every candidate in scan order under the
        // best split's own comparison rule.
        offer_each(f, scorer, nullptr);
        break;
    }
  }
  return best;
}

}  // namespace velmarind::tree::builder

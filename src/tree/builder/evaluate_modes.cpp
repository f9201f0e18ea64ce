// Node split evaluation in the path-smoothing and randomised modes: one
// pass over the permitted features in order, on the calling thread. Every
// candidate goes through `Candidate`, scored smoothed when `path_smooth` >
// 0 and plainly otherwise.
//
// Randomised mode draws from a generator seeded per node from the
// extra-trees seed, the tree seed and the node id: a numeric feature whose
// bins hold at least two with positive hessian draws one threshold between
// its first and last such bin; a categorical feature with at least two
// positive-hessian categories draws one prefix length of its ratio order.
// Other features draw nothing, so a node's splits depend only on the seeds,
// its id and its permitted features. When the node's rows are counted per
// bin, a drawn candidate without rows on both sides is passed over (the
// draws stay as they were).
#include <cstddef>
#include <optional>
#include <vector>

#include "error/invariant.h"
#include "rng/rng.h"
#include "tree/builder/hist/permitted_features.h"
#include "tree/builder/hist_builder.h"
#include "tree/builder/row_presence.h"
#include "tree/builder/smoothed.h"
#include "tree/builder/split.h"
#include "tree/regtree.h"

namespace velmarind::tree::builder {

namespace {

std::uint64_t splitmix64(std::uint64_t x) noexcept { return rng::mix64(x + rng::GOLDEN); }

// One random threshold of a numeric feature (bins `bins`, the first at
// global id `offset`): its left side ends at a bin drawn between the first
// and the last bin of positive hessian (that one excluded), missing rows
// right, then the same threshold with missing rows left when some rows miss
// the feature. Nothing, and no draw, without two such bins.
void offer_random_threshold(const Candidate& c, BestSplit& best, std::span<const GradStats> bins,
                            std::size_t offset, bool no_missing, rng::Rng& rng, const BinRows* rows) {
  std::optional<std::size_t> first;
  std::size_t last = 0;
  for (std::size_t b = 0; b < bins.size(); ++b) {
    if (!(bins[b].sum_hess > 0.0)) continue;
    if (!first) first = b;
    last = b;
  }
  if (!first || last <= *first) return;
  const std::size_t s = *first + static_cast<std::size_t>(rng.below(last - *first));
  const SplitThreshold t = SplitThreshold::of_bin(offset + s);
  GradStats left;
  std::size_t left_rows = 0;
  for (std::size_t b = 0; b <= s; ++b) {
    left += bins[b];
    if (rows != nullptr) left_rows += rows->bins[b];
  }
  if (admits(rows, left_rows)) c.offer_numeric(best, t, left, c.node - left, false);
  GradStats rest;
  std::size_t rest_rows = 0;
  for (std::size_t b = s + 1; b < bins.size(); ++b) {
    rest += bins[b];
    if (rows != nullptr) rest_rows += rows->bins[b];
  }
  if (has_backward(no_missing, left + rest, c.node) && admits(rows, rest_rows)) {
    c.offer_numeric(best, t, c.node - rest, rest, true);
  }
}

}  // namespace

std::uint64_t SplitMode::node_seed(std::uint64_t extra_seed, std::uint64_t tree_seed,
                                   std::size_t node_id) noexcept {
  const std::uint64_t h1 = splitmix64(extra_seed) ^ tree_seed;
  const std::uint64_t h2 = splitmix64(h1) ^ static_cast<std::uint64_t>(node_id);
  return splitmix64(h2);
}

BestSplit HistTreeBuilder::evaluate_modes(const data::GHistIndex& index, std::span<const GradStats> hist,
                                          std::span<const std::uint32_t> permitted, const NodeCtx& ctx,
                                          const RowPresence* presence) const {
  const data::HistCuts& cuts = index.cuts;
  NodeScoring scoring;
  scoring.plain_gain = node_gain(config_, ctx.sums, ctx.lower, ctx.upper);
  if (path_smooth_ > 0.0) {
    scoring.smoothed =
        Smoothed::for_node(config_, path_smooth_, ctx.sums, static_cast<double>(ctx.row_count), ctx.weight);
  }
  std::optional<rng::Rng> rng;
  if (mode_.kind == SplitMode::Kind::Randomized) {
    rng.emplace(SplitMode::node_seed(mode_.extra_seed, ctx.tree_seed, ctx.node_id));
  }
  BestSplit best;
  std::vector<categorical::Entry> entries;
  for (const std::uint32_t f : permitted) {
    VELMARIND_CHECK(f < cuts.n_features, "a sampled feature lies outside the binned index");
    const std::size_t offset = cuts.cut_ptrs[f];
    const std::span<const GradStats> bins = hist.subspan(offset, cuts.cut_ptrs[f + 1] - offset);
    if (bins.size() < 2) continue;
    const Candidate c{&config_, &scoring, ctx.sums, ctx.lower, ctx.upper, f, config_.monotone_of(f)};
    std::optional<BinRows> counted;
    if (presence != nullptr) counted = presence->feature(offset, bins.size());
    const BinRows* rows = counted ? &*counted : nullptr;
    if (hist::is_categorical(cuts, f)) {
      entries.clear();
      for (std::size_t b = 0; b < bins.size(); ++b)
        entries.push_back({category_of(cuts.cut_values[offset + b]), bins[b]});
      c.search_categorical(best, entries, rng ? &*rng : nullptr, rows);
    } else if (rng) {
      offer_random_threshold(c, best, bins, offset, index.is_dense, *rng, rows);
    } else {
      for_each_candidate(
          bins, offset, index.is_dense, ctx.sums,
          [&](const GradStats& l, const GradStats& r, bool default_left, SplitThreshold t) {
            c.offer_numeric(best, t, l, r, default_left);
            return true;
          },
          rows);
    }
  }
  return best;
}

}  // namespace velmarind::tree::builder

/*
 * Scores every feature pair for FAST detection: pair_axes turns each feature into a column of
 * scoring bins (categories ranked by gradient ratio, wide features grouped), pair_gains scores
 * each pair in parallel with score_pair, and fast_pairs sorts the gains and keeps the best k.
 * score_pair builds a 2D histogram of gradient and hessian sums over the pair's bins, turns it
 * into inclusive prefix sums, and tries every cut (x, y) so each of the four quadrant sums costs a
 * constant number of lookups. The gain is the best four-quadrant second-order score minus the
 * unsplit score, with lambda added to every hessian denominator.
 */
#include "training/ebm/fast.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "data/float_order.h"
#include "data/quantile.h"
#include "parallel/parallel.h"

namespace velmarind::training::fast {

namespace {

// The local bin of every row per feature (MISSING_BIN where a row has none).
std::vector<std::vector<std::uint32_t>> feature_columns(const data::GHistIndex& index) {
  // An index that already holds per-feature columns is used as is; otherwise the columns are
  // rebuilt from the row-major bin ids below.
  if (auto columns = index.feature_columns()) return std::move(*columns);
  // owner maps each global bin id to its feature, so a row's bin ids can be placed in the right
  // column without scanning the cuts.
  const std::vector<std::uint32_t> owner = data::bin_features(index.cuts);
  std::vector<std::vector<std::uint32_t>> out(index.n_features,
                                              std::vector<std::uint32_t>(index.n_rows, MISSING_BIN));
  index.bins.visit([&](const auto& ids) {
    for (std::size_t r = 0; r < index.n_rows; ++r) {
      for (std::size_t i = index.row_ptr[r]; i < index.row_ptr[r + 1]; ++i) {
        const std::uint32_t id = ids[i];
        const std::uint32_t f = owner[id];
        // Global ids are turned into the feature's local bin by subtracting the feature's first
        // cut offset; a row with no entry for a feature keeps MISSING_BIN.
        out[f][r] = id - index.cuts.cut_ptrs[f];
      }
    }
  });
  return out;
}

using FeaturePair = std::pair<std::uint32_t, std::uint32_t>;

// Every (i, j), i < j, in lexicographic order: the pair index is the
// position here.
std::vector<FeaturePair> all_pairs(std::size_t features) {
  std::vector<FeaturePair> pairs;
  for (std::size_t i = 0; i < features; ++i) {
    for (std::size_t j = i + 1; j < features; ++j) {
      pairs.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
    }
  }
  return pairs;
}

// With `checked`, a non-positive denominator scores 0; without it the division is done as is,
// which the caller only allows when every denominator is known to be positive.
double q(double g, double d, bool checked) { return !checked || d > 0.0 ? g * g / d : 0.0; }

// One pair's table: (n_a + 1) x (n_b + 1) cells of (g, h), row 0 and column 0
// zero, turned into inclusive prefix sums.
struct Scratch {
  std::vector<double> g;
  std::vector<double> h;
};

double score_pair(std::span<const std::uint32_t> a, std::size_t na, std::span<const std::uint32_t> b,
                  std::size_t nb, std::span<const data::GradPair> grads, double c, double sum_h, bool hess_ok,
                  Scratch& s) {
  // A cut needs at least two bins on each axis, so a pair with a single-bin feature has no
  // partition and scores 0.
  if (na < 2 || nb < 2) return 0.0;
  const std::size_t stride = nb + 1;
  const std::size_t cells = table_cells(na, nb);
  s.g.assign(cells, 0.0);
  s.h.assign(cells, 0.0);
  // Only rows present in all three spans are read.
  const std::size_t rows = std::min({a.size(), b.size(), grads.size()});
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint32_t x = a[r];
    const std::uint32_t y = b[r];
    if (x >= na || y >= nb) continue;  // also every missing bin
    // Bin (x, y) goes to cell (x + 1, y + 1) so that row 0 and column 0 stay zero and the prefix
    // pass needs no bounds tests; for na = nb = 2 the stride is 3 and bin (1, 0) lands in cell 7
    // of 9.
    const std::size_t cell = (x + 1) * stride + y + 1;
    s.g[cell] += static_cast<double>(grads[r].grad);
    s.h[cell] += static_cast<double>(grads[r].hess);
  }
  for (std::size_t x = 1; x <= na; ++x) {
    for (std::size_t y = 1; y <= nb; ++y) {
      const std::size_t i = x * stride + y;
      // After this pass cell (x, y) holds the sum over all bins with a-bin < x and b-bin < y; G
      // and H below are therefore the totals over the rows that have a bin on both axes.
      s.g[i] = s.g[i] + ((s.g[i - 1] + s.g[i - stride]) - s.g[i - stride - 1]);
      s.h[i] = s.h[i] + ((s.h[i - 1] + s.h[i - stride]) - s.h[i - stride - 1]);
    }
  }
  const auto at = [&](const std::vector<double>& p, std::size_t x, std::size_t y) { return p[x * stride + y]; };
  const double G = at(s.g, na, nb);
  const double H = at(s.h, na, nb);
  const double parent = q(G, c + H, true);
  // Every denominator is certainly positive when the hessians are finite
  // and non-negative and their total is small against c; the tests are
  // then skipped with the same results.
  const bool checked = !(hess_ok && sum_h * (static_cast<double>(cells) / 281474976710656.0) < c);
  double best = parent;
  for (std::size_t x = 1; x < na; ++x) {
    // rg and rh sum all rows with a-bin < x over every b-bin, i.e. the left strip of the cut on
    // the first feature.
    const double rg = at(s.g, x, nb);
    const double rh = at(s.h, x, nb);
    for (std::size_t y = 1; y < nb; ++y) {
      const double g1 = at(s.g, x, y);
      const double h1 = at(s.h, x, y);
      const double cg = at(s.g, na, y);
      const double ch = at(s.h, na, y);
      const double q1 = q(g1, c + h1, checked);
      // The four quadrants of cut (x, y): q1 both below, q2 a below and b at or above, q3 a at or
      // above and b below, q4 both at or above, the last found by inclusion-exclusion from the
      // totals.
      const double q2 = q(rg - g1, c + (rh - h1), checked);
      const double q3 = q(cg - g1, c + (ch - h1), checked);
      const double q4 = q(g1 + ((G - rg) - cg), (c + h1) + ((H - rh) - ch), checked);
      const double sum = ((q1 + q2) + q3) + q4;
      if (best < sum) best = sum;  // a NaN sum leaves best as it is
    }
  }
  // best starts at the unsplit score, so a finite result is never negative.
  return best - parent;
}

}  // namespace

void order_categories(std::span<std::uint32_t> column, std::size_t n, std::span<const data::GradPair> grads,
                      double c) {
  std::vector<double> sum_g(n, 0.0);
  std::vector<double> sum_h(n, 0.0);
  const std::size_t rows = std::min(column.size(), grads.size());
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint32_t x = column[r];
    // Missing bins and bins outside the n categories take no part in the sums and keep their
    // values below.
    if (x >= n) continue;
    sum_g[x] += static_cast<double>(grads[r].grad);
    sum_h[x] += static_cast<double>(grads[r].hess);
  }
  std::vector<std::int64_t> key(n);
  for (std::size_t x = 0; x < n; ++x) {
    const double d = sum_h[x] + c;
    // The keys put every ratio, zero included where sum_h + c is not positive, into one order that
    // stable_sort can use; equal keys keep ascending bin number.
    key[x] = data::signed_total_order_key(d > 0.0 ? sum_g[x] / d : 0.0);
  }
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t i, std::uint32_t j) { return key[i] < key[j]; });
  std::vector<std::uint32_t> rank(n);
  // rank is the inverse of order: the category sorted to position k gets rank k.
  for (std::size_t k = 0; k < n; ++k) rank[order[k]] = static_cast<std::uint32_t>(k);
  for (std::uint32_t& x : column) {
    if (x < n) x = rank[x];
  }
}

std::size_t axis_limit(bool categorical, std::size_t max_bin) noexcept {
  // max_bin 0 sets no extra limit on categorical features.
  return categorical && max_bin != 0 ? std::min(max_bin, PAIR_AXIS_BINS) : PAIR_AXIS_BINS;
}

std::size_t group_bins(std::span<std::uint32_t> column, std::size_t n, std::size_t limit) {
  if (limit == 0 || n <= limit) return n;
  for (std::uint32_t& x : column) {
    // The product is taken in 64 bits so x * limit cannot overflow; for n = 2048 and limit = 1024,
    // bin 5 goes to group 2 and bin 2047 to group 1023, keeping groups contiguous.
    if (x < n) x = static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * limit / n);
  }
  return limit;
}

std::size_t table_cells(std::size_t na, std::size_t nb) noexcept { return (na + 1) * (nb + 1); }

PairAxes pair_axes(const data::GHistIndex& index, std::span<const data::GradPair> grads, double c,
                   std::size_t max_bin) {
  PairAxes axes{feature_columns(index), {}};
  const std::size_t features = axes.columns.size();
  axes.bins.resize(features);
  for (std::size_t f = 0; f < features; ++f) {
    std::size_t n = index.cuts.cut_ptrs[f + 1] - index.cuts.cut_ptrs[f];
    const bool categorical = index.cuts.is_categorical(f);
    // Categories are ranked before grouping, so each group joins categories of neighbouring
    // gradient ratio rather than neighbouring bin number.
    if (categorical) order_categories(axes.columns[f], n, grads, c);
    axes.bins[f] = group_bins(axes.columns[f], n, axis_limit(categorical, max_bin));
  }
  return axes;
}

std::vector<double> pair_gains(const data::GHistIndex& index, std::span<const data::GradPair> grads, double lambda,
                               std::size_t max_bin) {
  const double c = lambda;
  double sum_h = 0.0;
  bool hess_ok = true;
  for (const data::GradPair& p : grads) {
    // The hessian total only matters while every hessian is finite and non-negative; the scan
    // stops at the first one that is not, which forces checked scoring in every pair.
    if (!(std::isfinite(p.hess) && p.hess >= 0.0f)) {
      hess_ok = false;
      break;
    }
    sum_h += static_cast<double>(p.hess);
  }
  const PairAxes axes = pair_axes(index, grads, c, max_bin);
  const std::vector<FeaturePair> pairs = all_pairs(axes.columns.size());
  // score_pair reassigns the Scratch vectors on every call, so no values carry over from one pair
  // to the next; the result lists gains in all_pairs order.
  return parallel::map_index(
      pairs.size(), [] { return Scratch{}; },
      [&](std::size_t p, Scratch& s) {
        const auto [a, b] = pairs[p];
        return score_pair(axes.columns[a], axes.bins[a], axes.columns[b], axes.bins[b], grads, c, sum_h, hess_ok,
                          s);
      });
}

std::vector<std::vector<std::uint32_t>> fast_pairs(const config::TrainingParams& params,
                                                   const data::DMatrix& dtrain, const Prepared& prepared,
                                                   std::span<const data::GradPair> grads, std::size_t k) {
  const auto max_bin = static_cast<std::size_t>(params.max_bin);
  std::optional<data::GHistIndex> own;
  const data::GHistIndex* index = nullptr;
  if (const Prepared::Hist* h = prepared.hist()) {
    index = &h->index;
  } else {
    // own keeps this call's freshly binned index alive while `index` points into it.
    own = data::GHistIndex::from_dmatrix(dtrain, data::HistCuts::from_dmatrix(dtrain, max_bin));
    index = &*own;
  }
  const std::vector<double> gains = pair_gains(*index, grads, params.lambda, max_bin);
  std::vector<std::size_t> order(gains.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorting descending by total order key and stably keeps the lexicographic order among equal
  // gains.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
    return data::signed_total_order_key(gains[i]) > data::signed_total_order_key(gains[j]);
  });
  // k larger than the number of pairs keeps every pair.
  order.resize(std::min(k, order.size()));
  const std::vector<FeaturePair> pairs = all_pairs(index->n_features);
  std::vector<std::vector<std::uint32_t>> out;
  out.reserve(order.size());
  for (std::size_t p : order) out.push_back({pairs[p].first, pairs[p].second});
  return out;
}

}  // namespace velmarind::training::fast

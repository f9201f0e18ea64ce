/*
 * Counts how many of a node's rows fall in each global bin, and derives the scale that bounds the
 * rounding error of split-search sums. RowPresence::count walks each listed row's bin ids in the
 * binned index and adds one to a per-bin tally. feature() then hands out one feature's slice of
 * that tally together with the node's row count. SumScale::of adds up the absolute hessians of the
 * rows, with_mass adds the bin count of the widest feature, and residue_bound turns both into an
 * error bound for a given depth.
 */
#include "tree/builder/row_presence.h"

#include <algorithm>
#include <cmath>

#include "data/ghist.h"
#include "error/invariant.h"
#include "parallel/cancel.h"

namespace velmarind::tree::builder {

namespace {

// Rows counted between two polls of the cancel token.
constexpr std::size_t POLL_ROWS = 4096;

}  // namespace

RowPresence RowPresence::count(const data::GHistIndex& index, std::span<const std::uint32_t> rows) {
  RowPresence out;
  out.node_rows_ = rows.size();
  out.bin_rows_.assign(index.cuts.total_bins(), 0);
  VELMARIND_CHECK(index.row_ptr.size() == index.n_rows + 1, "the row offsets cover every row");
  index.bins.visit([&](const auto& ids) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Polls for cancellation at i = 0, 4096, 8192, …, so a long count can still be interrupted.
      if (i % POLL_ROWS == 0) parallel::check_cancel();
      const std::uint32_t r = rows[i];
      VELMARIND_CHECK(r < index.n_rows, "a row id lies inside the binned index");
      // A row's bin ids occupy ids[row_ptr[r], row_ptr[r + 1]); an empty range adds nothing to any
      // bin.
      const std::size_t begin = index.row_ptr[r];
      const std::size_t end = index.row_ptr[r + 1];
      VELMARIND_CHECK(begin <= end && end <= ids.size(), "a row's ids lie inside the binned index");
      for (std::size_t p = begin; p < end; ++p) {
        const std::size_t bin = ids[p];
        VELMARIND_CHECK(bin < out.bin_rows_.size(), "a row's bin lies inside the cuts");
        ++out.bin_rows_[bin];
      }
    }
  });
  return out;
}

BinRows RowPresence::feature(std::size_t first, std::size_t n) const {
  // Checking first <= size before computing size - first keeps the subtraction from wrapping, and
  // comparing n against it avoids overflow in first + n.
  VELMARIND_CHECK(first <= bin_rows_.size() && n <= bin_rows_.size() - first,
                  "a feature's bins lie inside the counted bins");
  return BinRows{std::span<const std::uint32_t>(bin_rows_).subspan(first, n), node_rows_};
}

SumScale SumScale::with_mass(const data::GHistIndex& index, double hess_mass, std::size_t rows) {
  SumScale out;
  out.hess_mass = hess_mass;
  out.rows = rows;
  const std::vector<std::uint32_t>& ptrs = index.cuts.cut_ptrs;
  for (std::size_t f = 0; f + 1 < ptrs.size(); ++f) {
    // Features whose offsets are equal have no bins and are skipped; e.g. ptrs {0, 3, 3, 8} gives
    // widths 3, 0 and 5, so feature_bins is 5.
    if (ptrs[f + 1] > ptrs[f]) out.feature_bins = std::max<std::size_t>(out.feature_bins, ptrs[f + 1] - ptrs[f]);
  }
  return out;
}

SumScale SumScale::of(const data::GHistIndex& index, std::span<const data::GradPair> grads,
                      std::span<const std::uint32_t> rows) {
  VELMARIND_CHECK(rows.empty() || !grads.empty(), "a tree's rows have gradients");
  double mass = 0.0;
  bool inside = true;
  for (std::uint32_t r : rows) {
    // An out-of-range row clears `inside` and reads grads[0] instead, which is valid because of
    // the earlier check; the loop never indexes past the gradients, and the check after it fails.
    inside &= r < grads.size();
    mass += std::fabs(static_cast<double>(grads[inside ? r : 0].hess));
  }
  VELMARIND_CHECK(inside, "a row id lies inside the gradients");
  return with_mass(index, mass, rows.size());
}

double SumScale::residue_bound(std::size_t depth) const noexcept {
  const auto d = static_cast<double>(depth);
  const double steps =
      (d + 2.0) * (4.0 * static_cast<double>(rows) + (d + 64.0) * static_cast<double>(feature_bins) + 2.0);
  // Example: depth 0, 10 rows and feature_bins 4 give steps = 2 · (40 + 256 + 2) = 596, so the
  // bound is 38144 · 2^-53 · hess_mass.
  return 64.0 * 0x1p-53 * steps * hess_mass;
}

}  // namespace velmarind::tree::builder

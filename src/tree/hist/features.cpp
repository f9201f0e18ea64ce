/*
 * Describes which features a histogram build fills. `of` checks a shared ascending feature list,
 * or turns a null list or one of n_features entries into the every-feature form (null).
 * `bin_ranges` maps that selection to the global bin runs to fill.
 */
#include "tree/hist/features.h"

#include <utility>

#include "error/invariant.h"

namespace velmarind::tree::hist {

HistFeatures HistFeatures::of(std::shared_ptr<const std::vector<std::uint32_t>> list, std::size_t n_features) {
  HistFeatures out;
  // A list as long as n_features is taken as every feature and is returned without the per-entry
  // checks.
  if (list == nullptr || list->size() == n_features) return out;
  const std::vector<std::uint32_t>& l = *list;
  for (std::size_t i = 0; i < l.size(); ++i) {
    VELMARIND_CHECK(l[i] < n_features && (i == 0 || l[i - 1] < l[i]),
                    "a histogram's features are ascending, distinct and within the index");
  }
  out.list_ = std::move(list);
  return out;
}

std::span<const std::uint32_t> HistFeatures::list() const noexcept {
  if (list_ == nullptr) return {};
  return *list_;
}

std::vector<BinRange> HistFeatures::bin_ranges(const data::HistCuts& cuts) const {
  if (all()) return {BinRange{0, cuts.total_bins()}};
  std::vector<BinRange> out;
  for (std::uint32_t f : *list_) {
    VELMARIND_CHECK(f + std::size_t{1} < cuts.cut_ptrs.size(), "a listed feature lies outside the cuts");
    const std::size_t lo = cuts.cut_ptrs[f];
    const std::size_t hi = cuts.cut_ptrs[f + 1];
    VELMARIND_CHECK(lo <= hi && hi <= cuts.total_bins(), "a feature's bins lie within the cuts");
    // Adjacent features merge into one range. Example: cut_ptrs[2] = 10, cut_ptrs[3] = 14 and
    // cut_ptrs[4] = 20 turn features 2 and 3 into the single range [10, 20).
    if (!out.empty() && out.back().end == lo) {
      out.back().end = hi;
    } else {
      out.push_back(BinRange{lo, hi});
    }
  }
  return out;
}

}  // namespace velmarind::tree::hist

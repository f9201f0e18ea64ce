// The features whose cells a histogram build fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "data/quantile.h"

namespace velmarind::tree::hist {

// A run of consecutive global bins [begin, end).
struct BinRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const BinRange&, const BinRange&) = default;
};

// Every feature of the index (the default), or an ascending list of
// distinct features shared with whoever drew it (a tree's column sampler).
// A build fills the cells of the listed features and leaves the others
// undefined, so a histogram built for a list is read only at its features.
// Cells are summed in the same order either way: a listed feature's cells
// have the same bits as in a build of every feature.
class HistFeatures {
 public:
  HistFeatures() = default;

  // The features of `list` (ascending, distinct, each below `n_features`);
  // every feature when `list` is null or names all `n_features`.
  static HistFeatures of(std::shared_ptr<const std::vector<std::uint32_t>> list, std::size_t n_features);

  bool all() const noexcept { return list_ == nullptr; }
  // The listed features (empty for every feature).
  std::span<const std::uint32_t> list() const noexcept;
  // The bins the build fills in ascending order, adjacent features' bins
  // merged into one range: [0, total bins) for every feature.
  std::vector<BinRange> bin_ranges(const data::HistCuts& cuts) const;

 private:
  std::shared_ptr<const std::vector<std::uint32_t>> list_;
};

}  // namespace velmarind::tree::hist

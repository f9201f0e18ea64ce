// The training rows each tree of a round may see: Bernoulli row
// subsampling, class-balanced bagging of binary labels, or bagging of whole
// query groups. Every draw comes from the caller's generator, in tree
// order, so subsets do not depend on the number of threads. A subset is a
// strictly ascending list of row ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/params.h"
#include "data/meta.h"
#include "rng/rng.h"

namespace velmarind::training {

// What the sampling reads of the training matrix.
struct LabelsView {
  // At least n_rows labels when class-balanced bagging is configured.
  std::span<const float> labels;
  // Labels exactly 1.0 (counted under class-balanced bagging only).
  std::size_t n_positive = 0;
  // The query groups, or null.
  const data::GroupInfo* groups = nullptr;
};

// The subsets of one round: every tree uses all rows (`drawn` empty), or
// the tree with parallel index i uses drawn subset i mod their count.
struct RowSubsets {
  std::optional<std::vector<std::vector<std::uint32_t>>> drawn;

  bool is_shared() const noexcept { return !drawn.has_value(); }
  // The rows of the tree with parallel index `parallel`; `all_rows` when
  // nothing was drawn.
  std::span<const std::uint32_t> rows_for(std::size_t parallel, std::span<const std::uint32_t> all_rows) const;
};

// One tree's subset of [0, n_rows) under the configured scheme.
std::vector<std::uint32_t> sample_rows(std::size_t n_rows, const config::TrainingParams& params,
                                       const LabelsView& labels, rng::Rng& rng);

// The subsets of a round: one when `one_subset` is set, else one per
// parallel tree; none drawn when no scheme samples rows.
RowSubsets iteration_row_subsets(const config::TrainingParams& params, bool one_subset, const LabelsView& labels,
                                 std::size_t n_rows, rng::Rng& rng);

}  // namespace velmarind::training

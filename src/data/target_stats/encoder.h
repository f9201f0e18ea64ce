// Ordered target statistics: categorical columns replaced by smoothed
// means of the label per category. On the fitting matrix a row's value
// uses only the rows of its category that precede it in a random order,
// averaged over several orders, so that its own label never leaks into its
// encoding; other matrices get each category's statistic over every
// fitting row (`FittedTargetEncoder`), and unseen categories the prior.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/dmatrix.h"
#include "data/target_stats/fitted.h"

namespace velmarind::data::target_stats {

// The label kind; it only decides the label check.
enum class TargetKind : std::uint8_t {
  Regression,  // any finite labels
  Binary,      // labels exactly 0 or 1
};

struct OrderedTargetEncoder {
  std::optional<double> prior;  // absent: the mean label
  double prior_weight = 1.0;    // weight of the prior, in pseudo-rows
  std::uint64_t permutations = 1;
  std::uint64_t seed = 0;
  TargetKind target = TargetKind::Regression;

  // Fits on the matrix's own labels (exactly one per row).
  std::pair<DMatrix, FittedTargetEncoder> fit_transform(const DMatrix& data,
                                                        std::span<const std::size_t> columns) const;
  // Fits on `labels`, one finite value per row of `data` (the caller checks
  // that much).
  std::pair<DMatrix, FittedTargetEncoder> fit_labels(const DMatrix& data, std::span<const std::size_t> columns,
                                                     std::span<const float> labels) const;
};

// The settings as given; `build` checks them.
struct OrderedTargetEncoderBuilder {
  std::optional<double> prior;
  double prior_weight = 1.0;
  std::uint64_t permutations = 1;
  std::uint64_t seed = 0;
  TargetKind target = TargetKind::Regression;

  // Checks prior_weight, then prior, then permutations.
  OrderedTargetEncoder build() const;
};

// The fitting-time codes of one column: its distinct category codes
// ascending, and per row the index of its code among them (MISSING_CODE for
// a missing value).
inline constexpr std::uint32_t MISSING_CODE = 0xFFFFFFFFu;
struct ColumnCodes {
  std::vector<std::uint32_t> categories;
  std::vector<std::uint32_t> rows;
};

}  // namespace velmarind::data::target_stats

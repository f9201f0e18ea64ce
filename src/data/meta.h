// The borrowed meta view that objectives and metrics read, its layout check,
// per-cell weights, and the query-group offsets of ranking data.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace velmarind::data {

// Query groups: offsets[0] = 0 followed by the running sums of the group
// sizes; group g covers rows offsets[g] .. offsets[g + 1].
struct GroupInfo {
  std::vector<std::size_t> offsets;

  // 0, then each running sum; a sum that would overflow saturates at the
  // largest size.
  static GroupInfo from_sizes(std::span<const std::size_t> sizes);

  std::size_t n_groups() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }
  // The (start, end) row range of every group, in order.
  std::vector<std::pair<std::size_t, std::size_t>> iter_ranges() const;
  // The group sizes (differences of adjacent offsets).
  std::vector<std::size_t> sizes() const;

  friend bool operator==(const GroupInfo&, const GroupInfo&) = default;
};

// A view of a matrix's meta arrays; it owns nothing and must not outlive the
// matrix it was taken from.
struct MetaInfo {
  std::size_t n_rows = 0;
  std::size_t n_targets = 1;
  std::optional<std::span<const float>> labels;
  std::optional<std::span<const float>> weights;
  std::optional<std::span<const float>> label_lower_bound;
  std::optional<std::span<const float>> label_upper_bound;
  const GroupInfo* groups = nullptr;

  // Throws the first layout error: label count, weight count, bound counts.
  void check_layout() const;
  // Nothing without weights, else each row's weight repeated n_targets
  // times (one weight per label cell). Requires labels.
  std::optional<std::vector<float>> cell_weights() const;
};

// The meta arrays of some rows of a matrix, owned: labels, weights, label
// bounds and whole query groups, as a metric reads them. `info()` views
// them and must not outlive this record.
struct MetaRows {
  std::size_t n_rows = 0;
  std::size_t n_targets = 1;
  std::optional<std::vector<float>> labels;
  std::optional<std::vector<float>> weights;
  std::optional<std::vector<float>> label_lower_bound;
  std::optional<std::vector<float>> label_upper_bound;
  std::optional<GroupInfo> groups;

  MetaInfo info() const noexcept;
};

}  // namespace velmarind::data

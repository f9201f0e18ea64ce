/*
 * Runs the dataset checks shared by the ranking objectives before training. The checks run in a
 * fixed order, and the first failure found is the one thrown.
 */
#include "objective/query.h"

#include <string>

#include "error/error.h"
#include "objective/driver.h"

namespace velmarind::objective::query {

void validate_ranking_info(const data::MetaInfo& info, LabelCheck label_ok) {
  info.check_layout();
  if (info.labels && info.n_targets != 1) {
    throw invalid_data("labels", std::to_string(info.n_targets) + " label columns but the objective models 1");
  }
  for (float y : labels_or_empty(info)) {
    if (!label_ok(y)) throw label_domain_error();
  }
  if (!info.groups) throw invalid_data("group_sizes", "ranking objectives require query groups");
  const std::vector<std::size_t>& off = info.groups->offsets;
  // Offsets must start at 0, end at n_rows and rise strictly; for example, {0, 3, 5} fits 5 rows,
  // while {0, 3, 3, 5} fails because one group is empty.
  bool consecutive = !off.empty() && off.front() == 0 && off.back() == info.n_rows;
  for (std::size_t g = 0; consecutive && g + 1 < off.size(); ++g) consecutive = off[g] < off[g + 1];
  if (!consecutive) {
    throw invalid_data("group_sizes", "query groups are not non-empty consecutive row ranges covering the " +
                                          std::to_string(info.n_rows) + " rows");
  }
  if (!info.weights) return;
  const std::span<const float> w = *info.weights;
  for (std::size_t g = 0; g + 1 < off.size(); ++g) {
    // Each weight is compared with its group's first weight. The == test is false for NaN, so a
    // NaN anywhere in a group fails.
    const float first = w[off[g]];
    for (std::size_t r = off[g]; r < off[g + 1]; ++r) {
      if (!(w[r] == first)) {
        throw invalid_data("weights", "ranking objectives require one constant weight per query group");
      }
    }
  }
}

}  // namespace velmarind::objective::query

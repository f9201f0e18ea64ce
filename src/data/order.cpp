/*
 * Splits rows into query ranges and orders scores in descending order. group_ranges uses a single
 * all-row range unless the offsets start at 0, end at n_rows and never decrease.
 */
#include "data/order.h"

namespace velmarind::data {

std::vector<std::pair<std::size_t, std::size_t>> group_ranges(std::size_t n_rows, const GroupInfo* groups) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (groups) {
    const auto& off = groups->offsets;
    const bool describes_rows =
        !off.empty() && off.front() == 0 && off.back() == n_rows && std::is_sorted(off.begin(), off.end());
    if (describes_rows) {
      for (std::size_t g = 0; g + 1 < off.size(); ++g) {
        // Equal neighbouring offsets mark empty groups, which are skipped: offsets {0, 2, 2, 5}
        // give [0, 2) and [2, 5).
        if (off[g] < off[g + 1]) out.emplace_back(off[g], off[g + 1]);
      }
      return out;
    }
  }
  if (n_rows > 0) out.emplace_back(0, n_rows);
  return out;
}

std::vector<std::size_t> argsort_desc(std::span<const float> scores) {
  return argsort_desc_by(scores.size(), [scores](std::size_t i) { return scores[i]; });
}

}  // namespace velmarind::data

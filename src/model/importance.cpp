// Feature importance from the stored split statistics of every tree.
#include "model/boosted_model.h"

namespace velmarind::model {

// Each internal node (left != -1) adds to its split feature 1 for Weight, split_gain for the gain
// types or sum_hess for the cover types; leaves add nothing, and a feature with no splits is
// absent from the result.
std::map<std::size_t, double> BoostedModel::feature_importance(ImportanceType type) const {
  std::map<std::size_t, std::pair<double, double>> sums;  // feature -> (sum, count)
  for (const tree::RegTree& t : trees_) {
    for (const tree::Node& n : t.nodes) {
      if (n.left == -1) continue;
      double v = 1.0;
      switch (type) {
        case ImportanceType::Weight: v = 1.0; break;
        case ImportanceType::TotalGain:
        case ImportanceType::Gain: v = static_cast<double>(n.split_gain); break;
        case ImportanceType::TotalCover:
        case ImportanceType::Cover: v = static_cast<double>(n.sum_hess); break;
      }
      auto& [sum, count] = sums[n.split_feature];
      sum += v;
      count += 1.0;
    }
  }
  std::map<std::size_t, double> out;
  // Gain and Cover divide the sum by the number of splits; the Total types keep the sum. Example:
  // gains 2 and 4 on one feature give Gain 3 and TotalGain 6.
  const bool mean = type == ImportanceType::Gain || type == ImportanceType::Cover;
  for (const auto& [feature, sc] : sums)
    out.emplace_hint(out.end(), feature, mean ? sc.first / sc.second : sc.first);
  return out;
}

}  // namespace velmarind::model

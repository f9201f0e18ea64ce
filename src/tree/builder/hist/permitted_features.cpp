/*
 * Filters a node's sampled features down to those its interaction state allows, keeping sampled
 * order; without a state the sampled set itself is returned.
 */
#include "tree/builder/hist/permitted_features.h"

#include <algorithm>

namespace velmarind::tree::builder::hist {

FeatureSet permitted_features(const FeatureSet& sampled, const std::optional<InteractionState>& state) {
  if (!state) return sampled;
  const auto features = sampled.features();
  const auto& allowed = state->allowed;
  FeatureList out;
  // An empty allowed list permits nothing, so the result is an empty set, not the sampled one.
  if (features.empty() || allowed.empty()) return FeatureSet::owned(std::move(out));
  if (allowed.size() == 1) {
    for (std::uint32_t f : features) {
      if (f == allowed[0]) out.push_back(f);
    }
  } else {
    for (std::uint32_t f : features) {
      // std::binary_search gives correct answers only if `allowed` is sorted ascending.
      if (std::binary_search(allowed.begin(), allowed.end(), f)) out.push_back(f);
    }
  }
  return FeatureSet::owned(std::move(out));
}

}  // namespace velmarind::tree::builder::hist

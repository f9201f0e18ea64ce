// The features a node of the histogram tree builder may be split on: its
// sampled features filtered by its interaction constraints; and the type
// of a feature of the cut points.
#pragma once

#include <cstddef>
#include <optional>

#include "data/quantile.h"
#include "tree/builder/shared.h"
#include "tree/sampler.h"

namespace velmarind::tree::builder::hist {

// The node's sampled features that its interaction state allows, in
// sampled order; the sampled set itself (not copied) without a state.
FeatureSet permitted_features(const FeatureSet& sampled, const std::optional<InteractionState>& state);

// Whether feature `f` of the cut points is categorical (a feature beyond
// the recorded types is numeric).
inline bool is_categorical(const data::HistCuts& cuts, std::size_t f) noexcept {
  return f < cuts.feature_types.size() && (cuts.feature_types[f] & 1) != 0;
}

}  // namespace velmarind::tree::builder::hist

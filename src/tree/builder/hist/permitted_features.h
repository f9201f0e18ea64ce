// The features a node of the histogram tree builder may be split on: its
// sampled features filtered by its interaction constraints.
#pragma once

#include <optional>

#include "tree/builder/shared.h"
#include "tree/sampler.h"

namespace velmarind::tree::builder::hist {

// The node's sampled features that its interaction state allows, in
// sampled order; the sampled set itself (not copied) without a state.
FeatureSet permitted_features(const FeatureSet& sampled, const std::optional<InteractionState>& state);

}  // namespace velmarind::tree::builder::hist

// Split search of the histogram tree builder: the features a node may be
// split on.
#pragma once

#include <optional>

#include "tree/builder/shared.h"
#include "tree/sampler.h"

namespace velmarind::tree::builder::hist::search {

// The node's sampled features that its interaction state allows, in
// sampled order; the sampled set itself (not copied) without a state.
FeatureSet permitted(const FeatureSet& sampled, const std::optional<InteractionState>& state);

}  // namespace velmarind::tree::builder::hist::search

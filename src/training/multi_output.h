// Reduced split gradients (a narrower gradient used only to choose splits)
// are grown only by the vector-leaf builder; every other tree loop refuses
// a loss that offers them.
#pragma once

#include <cstddef>
#include <span>

#include "data/grad_pair.h"
#include "objective/loss.h"

namespace velmarind::training::multi_output {

// Throws the `objective` refusal when the loss offers reduced split
// gradients for `pairs` at `iteration`.
void reject_split_gradient(const objective::Loss& loss, std::size_t iteration,
                           std::span<const data::GradPair> pairs);

}  // namespace velmarind::training::multi_output

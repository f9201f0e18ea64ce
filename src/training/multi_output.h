// Vector-leaf rounds (`multi_strategy=multi_output_tree` with more than one
// output) and the refusal of reduced split gradients elsewhere. Reduced
// split gradients (a narrower gradient used only to choose splits) are
// grown only by the vector-leaf builder; every other tree loop refuses a
// loss that offers them.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "config/params.h"
#include "data/grad_pair.h"
#include "objective/loss.h"
#include "rng/rng.h"
#include "training/round.h"
#include "tree/builder/hist_builder.h"

namespace velmarind::training::multi_output {

// Throws the `objective` refusal when the loss offers reduced split
// gradients for `pairs` at `iteration`.
void reject_split_gradient(const objective::Loss& loss, std::size_t iteration,
                           std::span<const data::GradPair> pairs);

// Whether the run grows one vector-leaf tree per parallel-tree slot.
bool grows_vector_leaves(const config::TrainingParams& params, std::size_t n_outputs) noexcept;

// Grows the vector-leaf trees of round `iteration` (one per slot, in slot
// order) from the round's gradients (`ctx.structure`, all outputs per row)
// and scales their leaves by the learning rate over `num_parallel_tree`.
// Refuses monotone constraints when the loss gives reduced split gradients.
std::vector<tree::builder::GrownTree> grow_round(const RoundContext& ctx, const std::vector<TreeSlot>& slots,
                                                 std::size_t iteration, rng::Rng& rng);

}  // namespace velmarind::training::multi_output

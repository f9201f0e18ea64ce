// The start of every tree-growing round: the round's random generator and
// the round's gradients. Runs that drop trees (training/dart.h) salt the
// round seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "config/params.h"
#include "data/grad_pair.h"
#include "model/boosted_model.h"
#include "rng/rng.h"
#include "training/dart.h"

namespace velmarind::training {

struct Run;

// The seed of absolute round `round`: seed XOR (round x 0x9E3779B9) XOR
// the DART salt when the run drops trees.
std::uint64_t round_seed(const config::TrainingParams& params, std::size_t round) noexcept;

// The round's generator, advanced past the round's drops, and the drops.
struct RoundStart {
  rng::Rng rng;
  std::optional<dart::DartDrops> drops;
};

// Draws the round's DART drops over the trees of `model` and fills
// `gradients` from the loss for absolute round `round`: at `margins` (the
// cached training margins), or, when trees were dropped, at the margins of
// the model without them.
RoundStart round_gradients(const Run& run, const model::BoostedModel& model, std::size_t round,
                           std::span<const float> margins, std::span<data::GradPair> gradients);

}  // namespace velmarind::training

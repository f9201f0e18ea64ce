// The start of every tree-growing round: the round's random generator and
// the round's gradients. Runs that drop trees (training/dart.h) salt the
// round seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "config/params.h"
#include "data/grad_pair.h"
#include "rng/rng.h"

namespace velmarind::training {

struct Run;

// The seed of absolute round `round`: seed XOR (round x 0x9E3779B9) XOR
// the DART salt when the run drops trees.
std::uint64_t round_seed(const config::TrainingParams& params, std::size_t round) noexcept;

// Fills `gradients` from the loss at `margins` (the training margins) for
// absolute round `round` and returns the round's generator.
rng::Rng round_gradients(const Run& run, std::size_t round, std::span<const float> margins,
                         std::span<data::GradPair> gradients);

}  // namespace velmarind::training

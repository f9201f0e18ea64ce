// The start of every tree-growing round: the round's random generator and
// the round's gradients. DART runs (`booster` = `dart` with a drop
// setting) salt the round seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "config/params.h"
#include "data/grad_pair.h"
#include "rng/rng.h"

namespace velmarind::training {

struct Run;

namespace dart {

// The salt of the round seeds of a DART run with an active drop setting.
inline constexpr std::uint64_t DART_SALT = 0xDA27;

// Whether a run drops trees: booster `dart` with a non-zero `rate_drop` or
// `skip_drop`, or `one_drop`.
bool active(const config::TrainingParams& params) noexcept;

// The seed of absolute round `round`: seed XOR (round x 0x9E3779B9) XOR
// the salt.
std::uint64_t round_seed(const config::TrainingParams& params, std::size_t round) noexcept;

// Fills `gradients` from the loss at `margins` (the training margins) for
// absolute round `round` and returns the round's generator.
rng::Rng round_gradients(const Run& run, std::size_t round, std::span<const float> margins,
                         std::span<data::GradPair> gradients);

}  // namespace dart
}  // namespace velmarind::training

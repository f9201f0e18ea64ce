// DART runs (`booster` = `dart` with a drop setting): whether a run drops
// trees, and the salt such a run gives its round seeds (see
// training/round_start.h).
#pragma once

#include <cstdint>

#include "config/params.h"

namespace velmarind::training::dart {

// The salt of the round seeds of a DART run with an active drop setting.
inline constexpr std::uint64_t DART_SALT = 0xDA27;

// Whether a run drops trees: booster `dart` with a non-zero `rate_drop` or
// `skip_drop`, or `one_drop`.
bool active(const config::TrainingParams& params) noexcept;

}  // namespace velmarind::training::dart

// DART runs (`booster` = `dart` with a drop setting): whether a run drops
// trees, the salt such a run gives its round seeds (see
// training/round_start.h), the trees a round drops and the weights that
// keep the ensemble's scale afterwards.
//
// A round that drops k trees takes its gradients at the margins of the
// model without them, gives its new trees the weight 1 / (eta + k) and
// then multiplies each dropped tree's weight by k / (eta + k), all in f32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "config/params.h"
#include "model/boosted_model.h"
#include "rng/rng.h"

namespace velmarind::training {
class MarginCaches;
}

namespace velmarind::training::dart {

// The salt of the round seeds of a DART run with an active drop setting.
inline constexpr std::uint64_t DART_SALT = 0xDA27;

// Whether a run drops trees: booster `dart` with a non-zero `rate_drop` or
// `skip_drop`, or `one_drop`.
bool active(const config::TrainingParams& params) noexcept;

// The trees one round drops: a byte per tree the model held when the round
// began (1 = dropped) and their count (at least 1).
struct DartDrops {
  std::vector<std::uint8_t> mask;
  std::size_t dropped = 0;
};

// Draws the round's drops over `n_trees` existing trees from the round
// generator: one uniform for `skip_drop` when it is non-zero, one per tree
// against `rate_drop` (also when it is 0), then, when none was dropped and
// `one_drop` is set, one tree index. Nothing is drawn for an inactive run or
// an empty model.
std::optional<DartDrops> draw_drops(const config::TrainingParams& params, std::size_t n_trees, rng::Rng& rng);

// The weight of a new tree in a round that dropped `dropped` trees:
// 1 / (f32(eta) + dropped) in f32.
float new_tree_weight(double eta, std::size_t dropped) noexcept;

// After the round's last tree: multiplies every dropped tree's weight by
// dropped / (f32(eta) + dropped) in f32 and recomputes every margin cache
// from all trees of the model.
void finish_dart(model::BoostedModel& model, const DartDrops& drops, MarginCaches& caches, double eta);

}  // namespace velmarind::training::dart

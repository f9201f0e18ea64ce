// Boulevard training (`booster` = `boulevard`): each round's tree is fitted
// to the residual of a scaled average of all earlier trees, and the
// finished model predicts the base score plus w / R times the sum of its R
// rounds' trees (w = 1 + eta x (1 - dropout), or 1 with parallel trees).
//
// `Recursion` holds that averaging: per-slot running sums of the trees'
// predictions over the training rows, the offsets a new round is fitted
// against (with dropout of earlier rounds and truncation), and the round's
// generator. Other trainers drive it with their own grow callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "model/boosted_model.h"
#include "rng/rng.h"
#include "training/api.h"
#include "training/eval.h"
#include "tree/regtree.h"

namespace velmarind::training {

// The salt of the round generators of Boulevard training.
inline constexpr std::uint64_t BOULEVARD_SALT = 0xB007E7;

struct RecursionSettings {
  // Offsets are clamped to [-truncation, truncation] when set.
  std::optional<double> truncation;
  // Probability that an earlier round is left out of a single-slot offset.
  double dropout = 0.0;
  // Scale of a single-slot offset: learning_rate / R x the kept rounds' sum.
  double learning_rate = 1.0;
  // Trees (slots) per round.
  std::size_t n_trees = 1;
  std::uint64_t seed = 0;
  std::uint64_t salt = BOULEVARD_SALT;
};

// Grows the trees of `n_slots` slots from their offsets (one f64 per
// training row each), starting at slot `first_slot` of round `round`;
// returns each new tree's prediction for every training row, in slot
// order.
using GrowSlots =
    std::function<std::vector<std::vector<float>>(std::span<const std::vector<double>> offsets, std::size_t n_slots,
                                                  rng::Rng& rng, std::size_t round, std::size_t first_slot)>;

class Recursion {
 public:
  Recursion(RecursionSettings settings, std::size_t n_rows);

  // The offset of a single-slot round: 0 in round 0, else learning_rate / R
  // times the sum of the kept earlier rounds (one uniform per round drawn
  // when dropout is on), clamped when truncation is set.
  std::vector<double> dropout_offset(rng::Rng& rng) const;
  // Runs one round with `grow`; a failure of `grow` propagates and the
  // round does not count.
  void step(const GrowSlots& grow);

  std::size_t round() const noexcept { return round_; }
  const RecursionSettings& settings() const noexcept { return settings_; }
  std::span<const std::vector<double>> accumulators() const noexcept { return accumulators_; }

 private:
  double clamp(double v) const;

  RecursionSettings settings_;
  std::vector<std::vector<float>> rounds_;
  std::vector<std::vector<double>> accumulators_;
  std::size_t n_rows_;
  std::size_t round_ = 0;
};

namespace boulevard {

// The tree's prediction for every row of `matrix`.
std::vector<float> tree_rows(const tree::RegTree& tree, const data::DMatrix& matrix);

}  // namespace boulevard

// The body of `booster=boulevard`: prepares the run, runs the rounds through
// a Recursion, scales every leaf by w / max(R, 1) and writes the model's
// Boulevard record.
TrainResult train_boulevard(Run run, model::BoostedModel model, RoundReporter reporter);

}  // namespace velmarind::training

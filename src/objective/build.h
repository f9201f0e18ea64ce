// Building the loss of a run from the configured objective: the loss
// record of the objective's kind, filled from its parameters and the run
// context, wrapped for several targets where that is allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "config/objective.h"
#include "config/params.h"
#include "objective/loss.h"

namespace velmarind::objective {

// What building a loss reads from the run.
struct LossContext {
  // Present exactly when multi-output trees are grown; the run's seed.
  std::optional<std::uint64_t> split_seed;
  // Label columns of the training data (0 or 1: one target).
  std::size_t n_targets = 1;
  // The effective `max_delta_step`; 0 means no bound.
  double max_delta_step = 0.0;
  std::uint64_t seed = 0;
};

// The loss of `objective` in `context`. With two targets or more,
// "reg:squarederror", "reg:pseudohubererror", "reg:logistic" and
// "binary:logistic" run inside a `MultiTarget`, "reg:absoluteerror" (one
// output per target) and custom losses as they are, and every other
// objective is refused. A custom objective yields its own
// loss handle.
std::shared_ptr<const Loss> build_loss(const Objective& objective, const LossContext& context);

// The run context of a configuration: the split seed for multi-output
// trees, the given label columns, `max_delta_step` (unset: 0.7 for
// "count:poisson", else 0; unbounded: 0) and the seed.
LossContext loss_context(const config::TrainingParams& params, std::size_t n_targets);

// The loss a training run with `params` uses on data of `n_targets` label
// columns.
std::shared_ptr<const Loss> training_loss(const config::TrainingParams& params, std::size_t n_targets);

}  // namespace velmarind::objective

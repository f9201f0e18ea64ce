// Training under a budget: one number b in (0, 5) replaces the tuning of the
// ordinary loop. It fixes the learning rate, the round limit, the patience
// of the stopping rules and, through a per-tree improvement target, how far
// each tree of the budgeted grower (tree/builder/budget) grows. Every round
// adds one tree with weight 1 and measures the exact training loss through
// the objective's pointwise loss; training stops when trees stop
// generalising, when the loss stops improving, at the round limit, or when
// the loss is no longer finite. There are no evaluation sets, metrics,
// callbacks, or row and column sampling, and no round hook, so a run cannot
// be interrupted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "config/params.h"
#include "data/dmatrix.h"
#include "model/boosted_model.h"
#include "tree/builder/budget/grow.h"

namespace velmarind::training::budget {

// The budget's open upper bound.
inline constexpr double MAX_BUDGET = 5.0;

struct BudgetConfig {
  std::optional<std::uint64_t> iteration_limit;  // an upper bound on the rounds
  std::optional<std::uint64_t> stopping_rounds;  // none: derived from the budget
  double budget = 0.0;

  // Refuses a budget outside (0, 5) and limits of 0.
  void validate() const;
  // The learning rate: 10^-b up to b = 1, then 10^-(1 + 0.65 (b - 1)).
  double learning_rate() const noexcept;
  // 1000 * clamp(10^(0.35 (b - 1)), 1, 4) rounded, or `iteration_limit`
  // when smaller.
  std::uint64_t effective_iteration_limit() const noexcept;
  // `stopping_rounds`, else ceil(3 * clamp(10^(0.5 (b - 1)), 1, 6)).
  std::uint64_t patience() const noexcept;
};

enum class BudgetStop : std::uint8_t {
  RootOnlyTree = 0,    // a round's tree had no split
  SmallPoorTrees = 1,  // too many small trees generalised poorly
  NoImprovement = 2,   // the training loss stopped improving
  IterationLimit = 3,  // the round limit was reached
  NonFiniteLoss = 4,   // a tree made the training loss non-finite; it is not in the model
};

struct BudgetResult {
  model::BoostedModel model;  // validated
  double learning_rate = 0.0;
  BudgetStop stop = BudgetStop::IterationLimit;
};

// Trains `dtrain` under `config.budget`. Throws the first `VelmarindError`;
// a run that stops on a non-finite loss before its first tree is one.
BudgetResult train_with_budget(const config::TrainingParams& params, const data::DMatrix& dtrain,
                               const BudgetConfig& config);

// Refuses every compared setting that differs from its default, except
// the objective, `base_score`, `nthread`, `max_bin` and, for
// "count:poisson", `max_delta_step`.
void reject_tuned_params(const config::TrainingParams& params);

// The per-row loss improvement at which the grower stops, for budget `b`,
// starting loss `l0` and current loss `l`.
double improvement_target(double b, double l0, double l) noexcept;

// How well a tree's splits generalise, from its child records: the mean of
// their clamped measures weighted by stability and size (mean mode), or
// their largest measure, at least 0 (max mode). 0 without records.
double tree_generalization(std::span<const tree::builder::budget::ChildRecord> records, bool mean_mode) noexcept;

}  // namespace velmarind::training::budget

// The Boulevard EBM stages: every round gives each term one tree fitted to
// the gradients at the running Boulevard average of the stage's earlier
// rounds, grown on a fresh row subset and centred over the training rows;
// the stage contributes the average of its rounds' trees rescaled by
// (1 + eta).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "training/ebm/ebm.h"

namespace velmarind::training::boulevard {

// The salt of a stage's round generators, XORed with the stage number.
inline constexpr std::uint64_t EBM_STAGE_SALT = 0xEBB007E7;

// Where a stage starts: one f64 per training row and one per row of every
// evaluation set.
struct StageOffsets {
  std::vector<double> train;
  std::vector<std::vector<double>> evals;
};

struct StageResult {
  // In grow order, scaled by (1 + eta) / rounds run.
  std::vector<ebm::GrownTree> trees;
  // The final margins: the offsets plus the stage's contribution.
  StageOffsets margins;
};

// Runs one Boulevard stage (`stage` 0: main terms, 1: pairs) of `rounds`
// rounds from `offsets`, reporting every round through `hook`; ends early
// when the hook stops.
StageResult boulevard_stage(const Run& run, const Prepared& prepared, std::span<const ebm::TermRef> terms,
                            std::uint64_t stage, std::size_t rounds, StageOffsets offsets, ebm::RoundHook& hook);

}  // namespace velmarind::training::boulevard

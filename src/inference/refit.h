// Honest refit: every tree structure of a Boulevard model or Boulevard EBM
// is kept and every leaf value re-estimated on new labelled rows, replaying
// the Boulevard averaging of training round by round on those rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "model/boosted_model.h"
#include "rng/rng.h"
#include "tree/regtree.h"

namespace velmarind::inference::refit {

// The salt of the refit's round generators; an EBM stage uses
// (stage index) XOR REFIT_SALT with seed 0.
inline constexpr std::uint64_t REFIT_SALT = 0x10E57;

// A copy of `model` whose leaves are refitted on the labelled rows
// `values`, whose node covers count those rows and whose intercept (and,
// for an EBM, term means) come from them. `model` is not changed.
model::BoostedModel honest_refit(const model::BoostedModel& model, const data::DMatrix& values);

// The rows (n >= 1) one tree is refitted on: all when `subsample` >= 1 (no
// draw), else each row in order with probability `subsample`, and one row
// drawn uniformly when none was selected. One byte per row, 1 = selected.
std::vector<std::uint8_t> row_sample(std::size_t n, rng::Rng& rng, double subsample);

// Sets every node's cover to the number of rows that reach it: leaves from
// the leaf matrix (rows x trees, node ids), internal nodes as the sum of
// their children.
void update_covers(std::span<tree::RegTree> trees, std::span<const std::uint32_t> leaves);

}  // namespace velmarind::inference::refit

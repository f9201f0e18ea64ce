// The refusal of training whose numbers overflowed: a learning rate, labels
// or weights too large for f32 leave non-finite leaf values, covers or
// margins behind. Every training path checks each tree it makes, and the
// training margins it feeds, before the tree joins the model, so such a run
// fails about its inputs rather than as a corrupt model.
#pragma once

#include <cstddef>
#include <span>

#include "error/error.h"
#include "training/margins.h"
#include "tree/regtree.h"

namespace velmarind::training {

// The invalid-data error for the tree at position `index` of the model
// (counted from 0).
VelmarindError non_finite_tree(std::size_t index);

// Whether every leaf value, leaf-vector entry, linear-leaf term, cover and
// gain of `tree` is finite.
bool has_finite_values(const tree::RegTree& tree) noexcept;

// Throws `non_finite_tree(index)` unless `has_finite_values(tree)`.
void check_finite_tree(const tree::RegTree& tree, std::size_t index);

// The invalid-data error for a linear booster whose weights or margins
// overflowed in boosting round `round` (counted from 0).
VelmarindError non_finite_linear(std::size_t round);

// Throws `non_finite_linear(round)` unless every weight, bias and training
// margin of a linear booster is finite.
void check_finite_linear(std::span<const float> weights, std::span<const float> bias,
                         std::span<const float> margins, std::size_t round);

// Throws `non_finite_tree(index)` unless every training margin that
// `target` feeds is finite: one output's column, or every cell.
void check_finite_margins(const MarginCaches& caches, TreeTarget target, std::size_t index);

}  // namespace velmarind::training

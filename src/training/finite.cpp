/*
 * Detects non-finite numbers left by training and turns them into invalid-data errors that name
 * the tree index or the linear round. The checks only read. has_finite_values scans a tree's node
 * fields, leaf vectors and linear-leaf terms. The linear check scans weights, bias and margins.
 * The margin check walks either one output's column or every cell of the training margins.
 */
#include "training/finite.h"

#include <cmath>
#include <span>
#include <string>

#include "error/invariant.h"

namespace velmarind::training {

namespace {

// Stops at the first NaN or infinity; an empty span counts as finite.
template <class T>
bool all_finite(std::span<const T> values) noexcept {
  for (const T v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

VelmarindError non_finite_tree(std::size_t index) {
  return invalid_data("labels", "training produced non-finite leaf values in tree " + std::to_string(index) +
                                    "; check eta, the labels and the weights");
}

VelmarindError non_finite_linear(std::size_t round) {
  return invalid_data("labels", "training produced non-finite linear weights in round " + std::to_string(round) +
                                    "; check eta, the labels and the weights");
}

bool has_finite_values(const tree::RegTree& tree) noexcept {
  for (const tree::Node& n : tree.nodes) {
    if (!std::isfinite(n.leaf_value) || !std::isfinite(n.sum_hess) || !std::isfinite(n.split_gain)) return false;
  }
  if (!all_finite<float>(tree.leaf_vectors)) return false;
  // A tree without linear leaves has no intercepts or coefficients to check.
  return !tree.linear || (all_finite<double>(tree.linear->intercepts) && all_finite<double>(tree.linear->coeffs));
}

void check_finite_tree(const tree::RegTree& tree, std::size_t index) {
  if (!has_finite_values(tree)) throw non_finite_tree(index);
}

void check_finite_linear(std::span<const float> weights, std::span<const float> bias,
                         std::span<const float> margins, std::size_t round) {
  if (!all_finite(weights) || !all_finite(bias) || !all_finite(margins)) throw non_finite_linear(round);
}

void check_finite_margins(const MarginCaches& caches, TreeTarget target, std::size_t index) {
  const std::span<const float> margins = caches.train_margins;
  const bool column = target.kind == TreeTarget::Kind::Output;
  // For one output the walk steps a whole row at a time: with 3 outputs and output 1 it reads
  // cells 1, 4, 7 and so on. For all outputs it reads every cell with stride 1.
  const std::size_t stride = column ? caches.n_outputs() : 1;
  VELMARIND_CHECK(stride >= 1 && (!column || target.output < stride), "a margin column lies inside the margins");
  for (std::size_t i = column ? target.output : 0; i < margins.size(); i += stride) {
    if (!std::isfinite(margins[i])) throw non_finite_tree(index);
  }
}

}  // namespace velmarind::training

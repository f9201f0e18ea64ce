/*
 * Builds and inspects a boosted model. Tree weights are made explicit as weighted trees are
 * appended. The layout gives the trees per iteration that the round counts and best-iteration cuts
 * divide by. Two once-filled caches hold the output transform and the compact forest, and each
 * mutator empties only the cache built from what it changes.
 */
#include "model/boosted_model.h"

#include <string>

#include "error/error.h"
#include "objective/build.h"
#include "text/number.h"

namespace velmarind::model {

void TreeWeights::materialize(std::size_t n) {
  if (!per_tree) {
    if (n == 0) return;
    per_tree.emplace(n, 1.0f);
    return;
  }
  per_tree->resize(n, 1.0f);
}

std::string debug_list(std::span<const float> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::format_float_debug_f32(values[i]);
  }
  out += "]";
  return out;
}

std::vector<tree::RegTree>& BoostedModel::trees_mut() {
  // The caller may change the trees, so the compact forest built from them is dropped; the
  // transform is not built from the trees and stays.
  forest_.reset();
  return trees_;
}

BoostedModel BoostedModel::with_trees(std::vector<tree::RegTree> trees) const {
  BoostedModel m;
  // best_iteration is not carried over, and the compact forest is rebuilt from the new trees on
  // first use.
  m.trees_ = std::move(trees);
  m.base_score = base_score;
  m.objective_ = objective_;
  m.max_delta_step_ = max_delta_step_;
  m.num_class = num_class;
  m.n_outputs = n_outputs;
  m.n_targets = n_targets;
  m.n_features = n_features;
  m.num_parallel_tree = num_parallel_tree;
  if (const Transform* t = transform_.get()) m.transform_.fill(*t);
  return m;
}

void BoostedModel::set_objective(ModelObjective objective, double max_delta_step) {
  objective_ = std::move(objective);
  max_delta_step_ = max_delta_step;
  transform_.reset();
}

void BoostedModel::push_tree_weighted(tree::RegTree tree, float weight) {
  // Materializing to the current tree count first keeps the list aligned with the trees: 3 unit
  // trees plus weight 0.5 give [1, 1, 1, 0.5]. Only an empty model stays unit here, and it then
  // gets a one-entry list.
  tree_weights.materialize(trees_.size());
  if (tree_weights.is_unit()) {
    tree_weights.per_tree.emplace(1, weight);
  } else {
    tree_weights.per_tree->push_back(weight);
  }
  trees_.push_back(std::move(tree));
  forest_.reset();
}

std::size_t BoostedModel::num_boost_rounds() const {
  const std::size_t per = trees_per_iteration();
  // Zero trees per iteration (num_parallel_tree or n_outputs of 0) would divide by zero.
  VELMARIND_CHECK(per > 0, "a model has no trees per iteration");
  return trees_.size() / per;
}

std::size_t BoostedModel::effective_num_trees() const {
  if (!best_iteration) return trees_.size();
  const std::size_t per = trees_per_iteration();
  // Keeps the trees up to and including best_iteration: best_iteration 4 with 3 trees per
  // iteration keeps 15, capped at the trees present. On overflow, every tree is kept.
  std::size_t rounds = *best_iteration;
  std::size_t trees = 0;
  if (__builtin_add_overflow(rounds, 1, &rounds) || __builtin_mul_overflow(rounds, per, &trees)) {
    return trees_.size();
  }
  return std::min(trees, trees_.size());
}

void BoostedModel::check_iteration_size(std::size_t outputs, std::size_t num_parallel_tree) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(outputs), static_cast<std::uint64_t>(num_parallel_tree),
                             &product)) {
    throw invalid_parameter("num_parallel_tree", std::to_string(num_parallel_tree) + " parallel trees for " +
                                                     std::to_string(outputs) +
                                                     " outputs overflow the trees per iteration");
  }
}

bool BoostedModel::has_non_unit_tree_weights() const noexcept {
  if (trees_.empty() || !tree_weights.per_tree) return false;
  const std::vector<float>& w = *tree_weights.per_tree;
  const std::size_t n = std::min(w.size(), trees_.size());
  for (std::size_t t = 0; t < n; ++t) {
    // The negated comparison counts a NaN weight as non-unit; entries beyond the tree count are
    // ignored.
    if (!(w[t] == 1.0f)) return true;
  }
  return false;
}

Transform output_transform(const ModelObjective& objective, std::size_t n_targets, double max_delta_step) {
  if (objective.name() == "multi:softmax") return Transform::argmax();
  const objective::Objective* o = objective.objective();
  if (!o) return Transform::identity();
  objective::LossContext context;
  context.n_targets = n_targets;
  context.max_delta_step = max_delta_step;
  try {
    // A loss that cannot be built for this context gives identity instead of throwing.
    return Transform::by_loss(objective::build_loss(*o, context));
  } catch (const VelmarindError&) {
    return Transform::identity();
  }
}

const Transform& BoostedModel::transform() const {
  // Built from objective_, n_targets and max_delta_step_ on the first call.
  return transform_.get_or_init([&] { return output_transform(objective_, n_targets, max_delta_step_); });
}

const tree::CompactForest* BoostedModel::compact_forest_if_fits() const {
  const std::optional<tree::CompactForest>& f = forest_.get_or_init([&]() -> std::optional<tree::CompactForest> {
    // A forest that cannot be encoded is cached as nullopt, so the encoding check runs only once
    // until the trees change.
    if (tree::CompactForest::encoding_failure(trees_)) return std::nullopt;
    return tree::CompactForest::build(trees_);
  });
  return f ? &*f : nullptr;
}

const tree::CompactForest& BoostedModel::compact_forest() const {
  if (const tree::CompactForest* f = compact_forest_if_fits()) return *f;
  invariant_failed(__FILE__, __LINE__,
                   tree::CompactForest::encoding_failure(trees_).value_or("a forest that fits"));
}

}  // namespace velmarind::model

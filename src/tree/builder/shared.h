// The read-only per-tree settings shared by every tree builder, and the
// services they all use: the interaction-constraint step, the final leaf
// values and the gradient sum of a row list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/params.h"
#include "data/grad_pair.h"
#include "tree/grad_stats.h"
#include "tree/regtree.h"

namespace velmarind::tree::builder {

// A node's interaction-constraint state; both lists ascending, distinct.
struct InteractionState {
  std::vector<std::uint32_t> path;     // features split on from the root down to this node
  std::vector<std::uint32_t> allowed;  // features that splits below this node may use

  friend bool operator==(const InteractionState&, const InteractionState&) = default;
};

struct BuilderConfig {
  // The training configuration; it must outlive the configuration.
  const config::TrainingParams* params = nullptr;
  // Monotone direction per listed feature (0, +1, -1); later features are
  // unconstrained.
  std::vector<std::int8_t> monotone;
  // Interaction groups, each ascending and distinct, in configured order;
  // none when no group is configured.
  std::optional<std::vector<std::vector<std::uint32_t>>> interaction;
  // Regularisation, each rounded to f32 and widened back.
  double lambda = 0.0;
  double alpha = 0.0;
  double max_delta_step = 0.0;  // 0: unbounded
  double min_child_weight = 0.0;

  // The configuration of `params`, which must stay alive while it is used.
  static BuilderConfig from_params(const config::TrainingParams& params);

  // The monotone direction of `feature`.
  std::int8_t monotone_of(std::size_t feature) const noexcept {
    return feature < monotone.size() ? monotone[feature] : 0;
  }

  // The state of the two children of a split on `feature` under a parent
  // with state `parent`; none without interaction groups.
  std::optional<InteractionState> next_allowed(const std::optional<InteractionState>& parent,
                                               std::uint32_t feature) const;
};

// Soft threshold of L1 regularisation: G - alpha, G + alpha or 0.
inline double soft_threshold(double g, double alpha) noexcept {
  if (g > alpha) return g - alpha;
  if (g < -alpha) return g + alpha;
  return 0.0;
}

// Writes the final regularised weight of every leaf of `nodes` (no learning
// rate). `stats` and `bounds` (lower, upper) are indexed by node id.
void finalize_leaf_values(std::span<Node> nodes, std::span<const GradStats> stats,
                          std::span<const std::pair<double, double>> bounds, const BuilderConfig& config);

// The gradient sums of `rows`, added in list order.
GradStats sum_rows(std::span<const data::GradPair> grads, std::span<const std::uint32_t> rows);

}  // namespace velmarind::tree::builder

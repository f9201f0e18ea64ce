/*
 * Builds the per-tree BuilderConfig from the training parameters and provides the interaction
 * step, the leaf-value finalisation and the gradient sum of a row list. from_params turns each
 * interaction group into an ascending, distinct list, resolves max_delta_step from its state and
 * the objective, and rounds the regularisation terms to f32. next_allowed relies on those sorted
 * groups for binary_search. finalize_leaf_values applies lambda, alpha, max_delta_step and
 * min_child_weight from the same configuration to each leaf's sums.
 */
#include "tree/builder/shared.h"

#include <algorithm>
#include <cmath>

#include "error/invariant.h"

namespace velmarind::tree::builder {

namespace {

// Poisson regression's leaf step limit when none is configured.
constexpr double POISSON_MAX_DELTA_STEP = 0.7;

// Keeps a double that carries only f32 precision; e.g. 0.1 becomes 0.100000001490116….
double round_f32(double v) noexcept { return static_cast<double>(static_cast<float>(v)); }

}  // namespace

BuilderConfig BuilderConfig::from_params(const config::TrainingParams& params) {
  BuilderConfig c;
  c.params = &params;
  if (!params.interaction_constraints.empty()) {
    auto& groups = c.interaction.emplace();
    groups.reserve(params.interaction_constraints.size());
    for (const auto& g : params.interaction_constraints) {
      // Sorting and deduplicating lets next_allowed test membership with binary_search; e.g. {5,
      // 2, 5} becomes {2, 5}. An empty group stays empty and is skipped there.
      std::vector<std::uint32_t> sorted = g;
      std::sort(sorted.begin(), sorted.end());
      sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
      groups.push_back(std::move(sorted));
    }
  }
  double mds = 0.0;
  switch (params.max_delta_step.state()) {
    case config::MaxDeltaStep::State::Unset:
      // Only the count-Poisson objective gets the 0.7 limit when the parameter is unset; every
      // other objective gets 0, which means no limit.
      mds = params.objective.kind() == objective::ObjectiveKind::CountPoisson ? POISSON_MAX_DELTA_STEP : 0.0;
      break;
    case config::MaxDeltaStep::State::Unbounded: mds = 0.0; break;
    case config::MaxDeltaStep::State::Bound: mds = params.max_delta_step.value(); break;
  }
  c.lambda = round_f32(params.lambda);
  c.alpha = round_f32(params.alpha);
  c.max_delta_step = round_f32(mds);
  c.min_child_weight = round_f32(params.min_child_weight);
  c.monotone.reserve(params.monotone_constraints.size());
  for (config::Monotone m : params.monotone_constraints) c.monotone.push_back(config::direction(m));
  return c;
}

std::optional<InteractionState> BuilderConfig::next_allowed(const std::optional<InteractionState>& parent,
                                                            std::uint32_t feature) const {
  // Without configured groups no state is tracked, so every caller gets none.
  if (!interaction) return std::nullopt;
  InteractionState child;
  if (parent) child.path = parent->path;
  // The path stays ascending and distinct: the feature is inserted at its sorted position only
  // when it is absent.
  const auto at = std::lower_bound(child.path.begin(), child.path.end(), feature);
  if (at == child.path.end() || *at != feature) child.path.insert(at, feature);

  // Features already on the path stay allowed, even when no group covers them all.
  std::vector<std::uint32_t> allowed = child.path;
  for (const auto& group : *interaction) {
    if (group.empty()) continue;
    // A group widens the allowed set only when it contains every path feature. Example: groups
    // {0,1,2} and {2,3} with path {2} give {0,1,2,3}; with path {0,2}, only the first group covers
    // it, giving {0,1,2}.
    const bool covers = std::all_of(child.path.begin(), child.path.end(), [&](std::uint32_t f) {
      return std::binary_search(group.begin(), group.end(), f);
    });
    if (covers) allowed.insert(allowed.end(), group.begin(), group.end());
  }
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  child.allowed = std::move(allowed);
  return child;
}

void finalize_leaf_values(std::span<Node> nodes, std::span<const GradStats> stats,
                          std::span<const std::pair<double, double>> bounds, const BuilderConfig& config) {
  VELMARIND_CHECK(stats.size() >= nodes.size() && bounds.size() >= nodes.size(),
                  "node statistics and bounds cover every node");
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    Node& n = nodes[i];
    // Only leaves (left == -1) get a value; internal nodes are left untouched.
    if (n.left != -1) continue;
    const auto [lower, upper] = bounds[i];
    VELMARIND_CHECK(lower <= upper, "a node's weight bounds are ordered and not NaN");
    const double g = stats[i].sum_grad;
    const double h = stats[i].sum_hess;
    double w = 0.0;
    // A hessian that is zero, negative, NaN or below min_child_weight leaves the weight at 0
    // before the bounds are applied.
    if (h > 0.0 && !(h < config.min_child_weight)) {
      // Example: g = 3, alpha = 1, h = 4, lambda = 1 give w = -2/5 = -0.4; with max_delta_step 0.3
      // it is clamped to -0.3.
      w = -soft_threshold(g, config.alpha) / (h + config.lambda);
      if (config.max_delta_step > 0.0) w = std::clamp(w, -config.max_delta_step, config.max_delta_step);
    }
    // The bounds come after the step limit, so they win over it, and even a weight of 0 is moved
    // into [lower, upper].
    if (w < lower) {
      w = lower;
    } else if (w > upper) {
      w = upper;
    }
    // The value is narrowed to float only after all clamping.
    n.leaf_value = static_cast<float>(w);
  }
}

GradStats sum_rows(std::span<const data::GradPair> grads, std::span<const std::uint32_t> rows) {
  GradStats s;
  for (std::uint32_t r : rows) {
    // Each row id is checked before it is used to index the gradients.
    VELMARIND_CHECK(r < grads.size(), "a row id lies outside the gradient pairs");
    s.add(grads[r]);
  }
  return s;
}

}  // namespace velmarind::tree::builder

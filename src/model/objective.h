// The objective a model remembers: a built-in objective with its
// parameters, or a custom objective known only by name (a model keeps no
// handle to a caller's loss, so that every model can be stored), and the
// flat, fully defaulted parameter record that every model format writes
// beside the objective's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/objective.h"
#include "config/objective_params.h"

namespace velmarind::model {

struct StoredObjectiveParams;

class ModelObjective {
 public:
  // The built-in "reg:squarederror".
  ModelObjective() = default;

  // The objective a training run used: a caller's loss becomes `Custom`
  // under the name its loss reports, anything else `BuiltIn`.
  static ModelObjective trained_with(const objective::Objective& objective);
  static ModelObjective built_in(objective::Objective objective);
  static ModelObjective custom(std::string name);

  // The objective a model file stores under `name`; throws
  // `VelmarindError::ModelFormat` for a distribution that disagrees with
  // the name or a parameter the objective refuses.
  static ModelObjective from_stored(std::string_view name, const StoredObjectiveParams& params,
                                    std::size_t num_class);

  bool is_custom() const noexcept { return std::holds_alternative<std::string>(value_); }
  // The built-in objective, or null for a custom one.
  const objective::Objective* objective() const noexcept { return std::get_if<objective::Objective>(&value_); }
  std::string name() const;

  friend bool operator==(const ModelObjective&, const ModelObjective&) = default;

 private:
  std::variant<objective::Objective, std::string> value_;
};

// Every objective parameter a model stores, in the order the formats write
// them. A parameter the objective does not use holds its default.
struct StoredObjectiveParams {
  double scale_pos_weight = 1.0;
  double max_delta_step = 0.0;
  double tweedie_variance_power = 1.5;
  double huber_slope = 1.0;
  std::uint64_t lambdarank_num_pair_per_sample = 32;
  std::vector<double> quantile_alpha;
  std::vector<double> expectile_alpha;
  objective::AftDistribution aft_loss_distribution = objective::AftDistribution::Normal;
  double aft_loss_distribution_scale = 1.0;
  objective::DistGradient dist_gradient = objective::DistGradient::Fisher;
  // `Random` stands for "not set".
  objective::DistSplitDirection dist_split_direction = objective::DistSplitDirection::Random;
  std::optional<objective::DistFamily> distribution;

  // The record a writer stores for `objective` with the model's
  // `max_delta_step`.
  static StoredObjectiveParams of(const ModelObjective& objective, double max_delta_step);
  // The defaults a reader starts from for the stored objective `name`.
  static StoredObjectiveParams defaults_for(std::string_view name);

  friend bool operator==(const StoredObjectiveParams&, const StoredObjectiveParams&) = default;
};

// A distribution family as messages print an optional one: "None" or
// "Some(Gamma)".
std::string family_debug(std::optional<objective::DistFamily> family);

// Checks that `objective` can be rebuilt for a model of this layout and
// produces `n_outputs` margins per row; throws `VelmarindError::ModelFormat`.
void check_objective_width(const ModelObjective& objective, std::size_t num_class, std::size_t n_targets,
                           std::size_t n_outputs, double max_delta_step);

}  // namespace velmarind::model

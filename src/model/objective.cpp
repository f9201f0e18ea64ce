/*
 * Converts between the objective a model remembers and the flat parameter record that model
 * formats store. `from_stored` checks the stored distribution against the family implied by the
 * name, copies the parameters into `ObjectiveParts` and asks `Objective::from_parts` to build; a
 * name it does not build becomes a custom objective. `StoredObjectiveParams::of` goes the other
 * way for writers, starting from the defaults for a custom objective. `check_objective_width`
 * rebuilds the loss and confirms it matches the model's output count and class count.
 */
#include "model/objective.h"

#include "error/error.h"
#include "objective/build.h"

namespace velmarind::model {

namespace {

std::string_view family_word(objective::DistFamily f) noexcept {
  switch (f) {
    case objective::DistFamily::Normal: return "Normal";
    case objective::DistFamily::LogNormal: return "LogNormal";
    case objective::DistFamily::Gamma: return "Gamma";
    case objective::DistFamily::Poisson: return "Poisson";
    case objective::DistFamily::NegativeBinomial: return "NegativeBinomial";
  }
  // Reached only for a value outside the listed enumerators.
  return "Normal";
}

// The text of a refusal embedded in another message: the bare message of a
// model-format error, the display text of any other.
std::string refusal_text(const VelmarindError& e) {
  // Model-format errors contribute only their message, so an embedded refusal does not repeat the
  // kind prefix.
  return e.kind() == ErrorKind::ModelFormat ? e.message() : e.display();
}

}  // namespace

// For example, Gamma gives "Some(Gamma)" and no family gives "None".
std::string family_debug(std::optional<objective::DistFamily> family) {
  if (!family) return "None";
  return "Some(" + std::string(family_word(*family)) + ")";
}

ModelObjective ModelObjective::trained_with(const objective::Objective& objective) {
  // A caller's loss is kept by the name it reports and nothing else, so it can be stored.
  if (objective.is_custom()) return custom(objective.custom_loss()->name());
  return built_in(objective);
}

ModelObjective ModelObjective::built_in(objective::Objective objective) {
  ModelObjective m;
  m.value_ = std::move(objective);
  return m;
}

ModelObjective ModelObjective::custom(std::string name) {
  ModelObjective m;
  m.value_ = std::move(name);
  return m;
}

std::string ModelObjective::name() const {
  if (const auto* s = std::get_if<std::string>(&value_)) return *s;
  return std::get<objective::Objective>(value_).name();
}

ModelObjective ModelObjective::from_stored(std::string_view name, const StoredObjectiveParams& params,
                                           std::size_t num_class) {
  const std::optional<objective::DistFamily> named = objective::dist_family_from_objective(name);
  // The stored family must equal the one the name implies. A name implying a family while the
  // stored distribution is null fails with "objective parameters name distribution None for
  // objective `…`".
  if (named != params.distribution) {
    throw model_format("objective parameters name distribution " + family_debug(params.distribution) +
                       " for objective `" + std::string(name) + "`");
  }
  objective::ObjectiveParts parts;
  parts.quantile_alpha = params.quantile_alpha;
  parts.expectile_alpha = params.expectile_alpha;
  parts.num_class = num_class;
  parts.scale_pos_weight = params.scale_pos_weight;
  parts.tweedie_variance_power = params.tweedie_variance_power;
  parts.huber_slope = params.huber_slope;
  parts.lambdarank_num_pair_per_sample = params.lambdarank_num_pair_per_sample;
  parts.aft_loss_distribution_scale = params.aft_loss_distribution_scale;
  parts.aft_loss_distribution = params.aft_loss_distribution;
  parts.dist_gradient = params.dist_gradient;
  // `Random` stands for "not set" in the stored record, so it leaves the part empty; `of` maps an
  // empty part back to `Random`.
  if (params.dist_split_direction != objective::DistSplitDirection::Random) {
    parts.dist_split_direction = params.dist_split_direction;
  }
  std::optional<objective::Objective> built;
  try {
    built = objective::Objective::from_parts(name, parts);
  } catch (const VelmarindError& e) {
    // A refusal from the objective builder is re-raised as a model-format error with the builder's
    // display text appended.
    throw model_format("invalid objective parameters: " + e.display());
  }
  // An empty result from `from_parts` means the name is not built in, so the model keeps it as a
  // custom objective.
  if (!built) return custom(std::string(name));
  return built_in(std::move(*built));
}

StoredObjectiveParams StoredObjectiveParams::of(const ModelObjective& objective, double max_delta_step) {
  StoredObjectiveParams p;
  // Only a built-in objective contributes parts; for a custom one every parameter except
  // `max_delta_step` and `distribution` keeps the struct default.
  if (const objective::Objective* o = objective.objective()) {
    const objective::ObjectiveParts parts = o->parts();
    p.scale_pos_weight = parts.scale_pos_weight;
    p.tweedie_variance_power = parts.tweedie_variance_power;
    p.huber_slope = parts.huber_slope;
    p.lambdarank_num_pair_per_sample = parts.lambdarank_num_pair_per_sample;
    p.quantile_alpha = parts.quantile_alpha;
    p.expectile_alpha = parts.expectile_alpha;
    p.aft_loss_distribution = parts.aft_loss_distribution;
    p.aft_loss_distribution_scale = parts.aft_loss_distribution_scale;
    p.dist_gradient = parts.dist_gradient;
    p.dist_split_direction = parts.dist_split_direction.value_or(objective::DistSplitDirection::Random);
  }
  p.max_delta_step = max_delta_step;
  p.distribution = objective::dist_family_from_objective(objective.name());
  return p;
}

StoredObjectiveParams StoredObjectiveParams::defaults_for(std::string_view name) {
  StoredObjectiveParams p;
  // Only "count:poisson" starts with a nonzero `max_delta_step`, 0.7; every other name starts at
  // 0.
  p.max_delta_step = name == "count:poisson" ? 0.7 : 0.0;
  p.distribution = objective::dist_family_from_objective(name);
  return p;
}

void check_objective_width(const ModelObjective& objective, std::size_t num_class, std::size_t n_targets,
                           std::size_t n_outputs, double max_delta_step) {
  const objective::Objective* o = objective.objective();
  // A custom objective has no loss to rebuild, so it passes unchecked.
  if (!o) return;
  const std::string name = objective.name();
  objective::LossContext context;
  context.n_targets = n_targets;
  context.max_delta_step = max_delta_step;
  std::size_t outputs = 0;
  try {
    // Builds the loss with the model's target count and `max_delta_step` only to ask how many
    // outputs it produces.
    outputs = objective::build_loss(*o, context)->n_outputs();
  } catch (const VelmarindError& e) {
    throw model_format("objective `" + name +
                       "` cannot be rebuilt from the stored configuration: " + refusal_text(e));
  }
  // For example, a loss producing 3 outputs in a model storing 1 fails with "has 3 outputs but the
  // model stores 1".
  if (outputs != n_outputs) {
    throw model_format("objective `" + name + "` has " + std::to_string(outputs) +
                       " outputs but the model stores " + std::to_string(n_outputs));
  }
  // A `num_class` of 0 or 1 is accepted for any objective; 2 or more only for the two multiclass
  // names.
  if (num_class >= 2 && name != "multi:softmax" && name != "multi:softprob") {
    throw model_format("num_class " + std::to_string(num_class) + " applies only to multiclass objectives, not `" +
                       name + "`");
  }
}

}  // namespace velmarind::model

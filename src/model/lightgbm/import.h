// Loading LightGBM 4.x text models. Load only: LightGBM's format is not
// written.
//
// The reader is strict: it knows exactly the header keys and tree keys
// LightGBM 4.x writes and refuses anything else, naming the line or key;
// each LightGBM objective maps to the velmarind objective with the same
// prediction transform (those without one are refused), and each tree
// block is converted by `convert_tree` (model/lightgbm/tree.h). The model
// text is read in place; only converted trees own data.
//
// Every failure but the model's final structural validation is
// VelmarindError::ModelFormat "LightGBM model: {}"; a tree's message reads
// "tree {}: {}" inside it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string_view>

#include "config/objective.h"
#include "model/boosted_model.h"

namespace velmarind::model::lightgbm {

// The parameters section: name to raw value.
using Parameters = std::map<std::string_view, std::string_view>;

// The objective a LightGBM model was trained with, as a velmarind one.
struct MappedObjective {
  objective::Objective objective;
  double max_delta_step = 0.0;
  std::size_t num_class = 0;
  std::size_t n_outputs = 1;
  std::size_t n_targets = 1;
};

// The value of the "objective" header line (none when absent), the header
// num_class and the parameters section.
MappedObjective map_objective(std::optional<std::string_view> objective, std::size_t num_class,
                              const Parameters& parameters);

// The parameter `name`, `fallback` when absent; a finite f64 else
// "invalid parameter `{}` value `{}`".
double parameter(const Parameters& parameters, std::string_view name, double fallback);

// The whole model text (already known to be UTF-8); the model is validated.
BoostedModel import_lightgbm_text(std::string_view text);

}  // namespace velmarind::model::lightgbm

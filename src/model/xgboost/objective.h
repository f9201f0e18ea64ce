// The objective of an XGBoost learner document and its intercepts.
//
// The document names the objective in an "objective" object and keeps its
// parameters as strings in named blocks ("reg_loss_param",
// "softmax_multiclass_param", ...). The intercepts travel as the
// "base_score" text in XGBoost's output space (a probability for logistic
// objectives); the model keeps them as margins, and the objective's loss
// converts between the two. The softmax objectives keep margins in both.
//
// Every failure is VelmarindError::ModelFormat.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "model/objective.h"
#include "objective/loss.h"

namespace velmarind::model::xgboost::objective {

using Loss = ::velmarind::objective::Loss;

// The objective object: "name" and at most one parameter block of strings.
// Only for objectives that XGBoost can hold (not the "dist:" family, not
// "rank:xendcg", not objectives known only by name).
json::Value objective_to_json(const ModelObjective& objective, double max_delta_step);

// The member `member` of the block `block` of `objective`; nullptr when
// `objective` is not an object or either is absent. A block that is not an
// object fails with "objective parameter block `{}` is not an object: {}".
const json::Value* objective_param(const json::Value& objective, std::string_view block, std::string_view member);

// The stored parameters of objective `name` read from the document's
// objective object (`objective` may be null: every default). Every member is
// read whatever the objective; a malformed one fails with
// "invalid `{member}` {value}".
StoredObjectiveParams objective_params_from_json(std::string_view name, const json::Value* objective);

// The loss of a model objective for `n_targets` targets; null for an
// objective known only by name. A refusal of the loss builder fails with
// "`num_target` {n}: {error}" for several targets, else "objective `{name}`:
// {error}".
std::shared_ptr<const Loss> build_objective(const ModelObjective& objective, std::size_t n_targets,
                                            double max_delta_step);

// "[v0,v1,...]": the base scores in XGBoost's space (converted by the loss,
// except for the softmax objectives), each the shortest positional decimal
// of its f32.
std::string format_base_score(std::span<const float> base_score, const Loss& loss);

// The base scores (one per output, in margin space) of the "base_score"
// text: a bracketed list of numbers, or one bare number ("5E-1", as older
// XGBoost releases write it). One value serves every output (up to 65536
// outputs); else one value per output. Converted to margins by `loss` when
// there is one.
std::vector<float> parse_base_score(std::string_view text, const Loss* loss, std::size_t n_outputs);

}  // namespace velmarind::model::xgboost::objective

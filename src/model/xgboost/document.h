// XGBoost learner documents: a model as the JSON value tree that XGBoost
// saves for a tree booster, and back. The same tree travels as JSON text or
// as UBJSON; only "gbtree" boosters are exchanged (a DART model travels as
// one with its tree weights in "weight_drop").
//
// Written documents carry "version" [3, 4, 2] and every object's members in
// ascending key order. Read documents may keep an iteration's trees in any
// order: "tree_info" alone says which output a tree feeds, and the trees
// are brought into the model's order (iteration by iteration, output by
// output, the parallel trees of one output together); the per-output count
// of each iteration becomes `num_parallel_tree`.
//
// Every failure of this module is VelmarindError::ModelFormat; failures of
// the objective rebuild and of the model's structural validation pass
// through unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "model/boosted_model.h"
#include "model/ubjson.h"

namespace velmarind::model::xgboost::document {

// The learner document of `model`: its trees up to the best iteration, the
// objective and the base scores in XGBoost's space.
json::Value model_to_value(const BoostedModel& model);

// The validated model of a learner document.
BoostedModel model_from_value(const json::Value& document);

struct TreeOrder {
  std::vector<std::size_t> order;   // document tree indices in model order
  std::size_t trees_per_group = 1;  // per output and iteration
};

// The model order of the `n_trees` trees of the gradient booster's "model"
// object for `n_groups` output groups.
TreeOrder iteration_tree_order(const json::Value& model, std::size_t n_trees, std::size_t n_groups);

// Refuses our own objectives that XGBoost models cannot carry (the "dist:"
// family and "rank:xendcg").
void reject_extension_objective(std::string_view name);

// The UBJSON element type in which the array member `key` of `object` is
// written, or none for a plain array.
std::optional<ubjson::ElementType> xgboost_typed_array(std::string_view key, const json::Value& object);

}  // namespace velmarind::model::xgboost::document

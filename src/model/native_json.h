// The native JSON model form: one model as a JSON object with fixed keys,
// holding the same content as the binary form.
//
// The model object has 15 keys, written in this order (the reader takes any
// order): trees, base_score, objective, objective_params, num_class,
// n_outputs, n_targets, n_features, best_iteration, tree_weights,
// num_parallel_tree, linear, shrinkage, boulevard, ebm. The writer always
// writes every key (null for an absent record, [] for unit tree weights,
// null for a non-finite number); the reader also takes documents without
// objective_params, best_iteration, shrinkage, boulevard or ebm and fills
// the parameters it does not find with the defaults of the stored
// objective's name.
//
// Any record may also be given as the array of its values in key order.
// Reading failures of the JSON layer are VelmarindError::Json with the line
// and column of the fault; the conversion into a model (objective, trees,
// structural validation) fails with the model's own errors.
//
// The same model object can be embedded in other documents: `serialize`
// writes it at the writer's current place, `deserialize` reads one from a
// parsed value and turns a conversion failure into a JSON error at the end
// of that value, so that it reaches the caller with a position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "model/boosted_model.h"
#include "model/objective.h"
#include "model/records.h"
#include "model/sections.h"
#include "tree/json.h"

namespace velmarind::model::native_json {

// The stored objective parameters as read: each one present or absent;
// `distribution` is absent, or present as a family or as null.
struct PartialStoredObjectiveParams {
  std::optional<double> scale_pos_weight;
  std::optional<double> max_delta_step;
  std::optional<double> tweedie_variance_power;
  std::optional<double> huber_slope;
  std::optional<std::uint64_t> lambdarank_num_pair_per_sample;
  std::optional<std::vector<double>> quantile_alpha;
  std::optional<std::vector<double>> expectile_alpha;
  std::optional<objective::AftDistribution> aft_loss_distribution;
  std::optional<double> aft_loss_distribution_scale;
  std::optional<objective::DistGradient> dist_gradient;
  std::optional<objective::DistSplitDirection> dist_split_direction;
  std::optional<std::optional<objective::DistFamily>> distribution;

  // The complete record for the objective `name`: present values kept,
  // absent ones at the defaults of that name.
  StoredObjectiveParams complete(std::string_view name) const;
};

// A model document as read, checked for JSON types only.
struct UncheckedBoostedModel {
  std::vector<tree::UncheckedRegTree> trees;
  std::vector<float> base_score;
  std::string objective;
  PartialStoredObjectiveParams objective_params;
  std::size_t num_class = 0;
  std::size_t n_outputs = 0;
  std::size_t n_targets = 0;
  std::size_t n_features = 0;
  std::optional<std::size_t> best_iteration;
  std::vector<float> tree_weights;
  std::size_t num_parallel_tree = 0;
  std::optional<LinearModel> linear;
  std::optional<Shrinkage> shrinkage;
  std::optional<BoulevardInfo> boulevard;
  std::optional<EbmInfo> ebm;

  static UncheckedBoostedModel read(const json::Value& v);
};

// Writes the model object at the writer's current place.
void serialize(const BoostedModel& model, json::Writer& w);
// Writes the member "models" (the writer being inside an object) holding
// one model object per model.
void serialize_models(std::span<const BoostedModel> models, json::Writer& w);

// The whole document, pretty-printed with a two-space indent and no final
// line feed.
std::string to_document(const BoostedModel& model);

// The model of a record, not validated: the objective rebuilt from the
// name and the completed parameters, the trees as read. Fails with
// "tree {} of a {}-output model does not state size_leaf_vector" and the
// failures of ModelObjective::from_stored.
BoostedModel assemble(UncheckedBoostedModel record);
// `assemble`, then the structural validation.
BoostedModel try_from(UncheckedBoostedModel record);

// One embedded model: a failure of `try_from` becomes a JSON error with the
// failure's display text at the end of `v`.
BoostedModel deserialize(const json::Value& v);
// An array of embedded models, element by element.
std::vector<BoostedModel> deserialize_list(const json::Value& v);

// A Boulevard truncation: null and every number equal to zero mean none.
std::optional<double> truncation_from_json(const json::Value& v);

// The "json" model format: the document parsed (only whitespace after the
// object), read and converted; conversion failures are returned as they
// are.
BoostedModel decode(ByteView bytes);

}  // namespace velmarind::model::native_json

/*
 * Decides whether a stored model may be trained further, or refreshed in place, under a training
 * configuration, and throws the first rule broken as a VelmarindError. check_continuation runs its
 * checks in a fixed order: sound structure, families that cannot continue, booster family,
 * objective, output count, feature and target counts, then parallel trees and leaf kind. It hands
 * off to check_update only when `process_type` is set. check_update compares the configuration
 * with a copy whose refresh-ignored settings are reset, so any non-default value among them is
 * refused. Neither function changes the model or the parameters.
 */
#include "training/continuation.h"

#include <string>

#include "error/error.h"

namespace velmarind::training::continuation {

namespace {

using config::BoosterType;

// A ModelFormat error contributes only its bare message, since check_continuation rethrows it
// under that same kind; any other kind contributes its display() text instead.
std::string inner_text(const VelmarindError& e) {
  return e.kind() == ErrorKind::ModelFormat ? e.message() : e.display();
}

// The configuration with every setting a refresh does not apply put back
// to its default.
config::TrainingParams refresh_reference(const config::TrainingParams& params) {
  // The copy keeps every setting that is not listed, so comparing it with `params` can only differ
  // in the listed ones. For example, subsample 0.8 becomes 1.0 here, differs, and is refused.
  config::TrainingParams r = params;
  r.subsample = 1.0;
  r.colsample_bytree = 1.0;
  r.colsample_bylevel = 1.0;
  r.colsample_bynode = 1.0;
  r.sampling_method = config::SamplingMethod::Uniform;
  r.balanced_bagging.reset();
  r.bagging_by_query.reset();
  r.extra_trees.reset();
  r.linear_tree.reset();
  r.use_quantized_grad.reset();
  r.path_smooth = 0.0;
  r.toad_penalty_feature = 0.0;
  r.toad_penalty_threshold = 0.0;
  r.langevin.reset();
  r.posterior_sampling = false;
  r.model_shrink.reset();
  // Symmetric growth is mapped to Depthwise so that asking for it shows up as a difference; any
  // other policy is copied unchanged and is never refused here.
  if (r.grow_policy == config::GrowPolicy::Symmetric) r.grow_policy = config::GrowPolicy::Depthwise;
  return r;
}

}  // namespace

void check_continuation(const model::BoostedModel& model, const config::TrainingParams& params,
                        const objective::Loss& loss, const data::DMatrix& dtrain, std::size_t num_boost_round) {
  // Structure is validated before anything else so that the later checks read a sound model. Its
  // error is rewrapped with the "invalid init model: " prefix.
  try {
    model.validate_structure();
  } catch (const VelmarindError& e) {
    throw model_format("invalid init model: " + inner_text(e));
  }
  // Shrinkage is refused on both sides: when the model records it, or when the configuration asks
  // for model shrinkage or posterior sampling. The model's record is checked first, so that
  // message names init_model.
  if (model.shrinkage) {
    throw VelmarindError::incompatible_model("init_model",
                                             "a model trained with model shrinkage cannot be trained further");
  }
  if (params.posterior_sampling || params.model_shrink) {
    throw invalid_parameter("model_shrink_rate", "model shrinkage is not supported with continued training");
  }
  const BoosterType booster = params.booster.type();
  // Boulevard and EBM are refused whether the model carries them or the configuration asks for
  // them.
  if (booster == BoosterType::Boulevard || model.boulevard) {
    throw VelmarindError::incompatible_model(
        "init_model",
        "Boulevard models average every round of one run and cannot be trained further, and `booster = boulevard` "
        "cannot continue another model");
  }
  if (booster == BoosterType::Ebm || model.ebm) {
    throw VelmarindError::incompatible_model(
        "init_model",
        "EBMs are boosted term by term in one run and cannot be trained further, and `booster = ebm` cannot "
        "continue another model");
  }
  // These two checks together require the booster family to match: a linear model needs gblinear,
  // and a tree model refuses it.
  if (model.linear && booster != BoosterType::Gblinear) {
    throw VelmarindError::incompatible_model("booster",
                                             "a gblinear model can only be trained further with booster=gblinear");
  }
  if (!model.linear && booster == BoosterType::Gblinear) {
    throw VelmarindError::incompatible_model("booster",
                                             "a tree model cannot be trained further with booster=gblinear");
  }
  // Objectives are compared by name string only.
  const std::string configured = params.objective.name();
  const std::string stored = model.objective().name();
  if (configured != stored) {
    throw VelmarindError::incompatible_model(
        "objective", "`" + configured + "` does not match the model's objective `" + stored + "`");
  }
  // Output counts come from the configured loss and the stored model; num_class appears in the
  // message only for context.
  if (loss.n_outputs() != model.n_outputs) {
    throw VelmarindError::incompatible_model(
        "num_class", "the objective's " + std::to_string(loss.n_outputs()) + " outputs do not match the model's " +
                         std::to_string(model.n_outputs) + " (num_class " + std::to_string(model.num_class) + ")");
  }
  if (dtrain.n_cols() != model.n_features) {
    throw VelmarindError::dimension_mismatch("continued-training feature count", model.n_features, dtrain.n_cols());
  }
  if (dtrain.n_targets() != model.n_targets) {
    throw VelmarindError::dimension_mismatch("continued-training label targets", model.n_targets,
                                             dtrain.n_targets());
  }
  // Skipped for linear models and for an empty tree list, because there is no tree to read the
  // leaf kind from. Only the first tree decides the model's leaf kind.
  if (!model.linear && !model.trees().empty()) {
    if (params.num_parallel_tree != model.num_parallel_tree) {
      throw VelmarindError::incompatible_model("num_parallel_tree",
                                               std::to_string(params.num_parallel_tree) +
                                                   " does not match the model's num_parallel_tree " +
                                                   std::to_string(model.num_parallel_tree));
    }
    const bool model_vector = model.trees()[0].size_leaf_vector > 1;
    // multi_output_tree only yields vector leaves with more than one output. So a single-output
    // objective with that strategy still matches a scalar-leaf model.
    const bool run_vector = params.multi_strategy == config::MultiStrategy::MultiOutputTree &&
                            booster != BoosterType::Gblinear && loss.n_outputs() > 1;
    if (model_vector != run_vector) {
      throw VelmarindError::incompatible_model(
          "multi_strategy",
          model_vector ? "a vector-leaf model can only be trained further with `multi_strategy=multi_output_tree`"
                       : "a one-output-per-tree model cannot be trained further with "
                         "`multi_strategy=multi_output_tree`");
    }
  }
  // The refresh rules apply on top of the continuation rules, and only when `process_type` is set.
  if (params.process_type) check_update(model, params, num_boost_round);
}

void check_update(const model::BoostedModel& model, const config::TrainingParams& params,
                  std::size_t num_boost_round) {
  if (params.booster.type() != BoosterType::Gbtree) {
    throw invalid_parameter("process_type", "`update` refreshes gbtree models only (booster=gbtree)");
  }
  const auto& trees = model.trees();
  // As above, only the first tree is inspected for vector leaves.
  if (!trees.empty() && trees[0].size_leaf_vector > 1) {
    throw VelmarindError::incompatible_model("process_type",
                                             "`update` cannot refresh vector-leaf trees (`multi_output_tree`)");
  }
  // Any per-tree weight not exactly 1.0f is refused. A per-tree list holding only ones passes.
  if (!trees.empty() && model.tree_weights.per_tree) {
    for (float w : *model.tree_weights.per_tree) {
      if (w != 1.0f) {
        throw VelmarindError::incompatible_model("process_type",
                                                 "`update` cannot refresh a model with DART tree weights");
      }
    }
  }
  for (config::Monotone m : params.monotone_constraints) {
    if (m != config::Monotone::None) {
      throw invalid_parameter("monotone_constraints",
                              "are not supported by the refresh updater (`process_type=update`)");
    }
  }
  // Every tree is checked, not just the first.
  for (const tree::RegTree& t : trees) {
    if (t.linear) {
      throw VelmarindError::incompatible_model("process_type",
                                               "`update` cannot refresh linear-leaf trees (`linear_tree`)");
    }
  }
  // This runs after the specific checks, so their clearer messages take precedence over the
  // generic refusal.
  params.refuse_changes_from(refresh_reference(params), "process_type",
                             "`update` keeps the existing splits and refreshes them from every row, so it applies "
                             "no sampling, growth, or split-search options");
  // Equality is allowed: a model of 10 rounds accepts 10 and refuses 11.
  const std::size_t iterations = model.num_boost_rounds();
  if (num_boost_round > iterations) {
    throw VelmarindError::incompatible_model(
        "num_boost_round", std::to_string(num_boost_round) + " exceeds the " + std::to_string(iterations) +
                               " iterations `process_type=update` can refresh");
  }
}

}  // namespace velmarind::training::continuation
